// Display texts of a certificate's fields, one table row per information
// type: the property that supplies the bytes and the form they print in.
#include "certinfo/cert_info_text.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cryptlib/x509/x509.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// How the bytes of a property print.
enum class Form {
  kVersion,   // 4-byte integer as encoded, printed plus one
  kAlgId,     // 4-byte algorithm identifier, "0x%x"
  kHex,       // upper-case hexadecimal digits
  kTime,      // CertTime record
  kText,      // NUL-terminated text in the library's code page
  kUtf8Text,  // NUL-terminated UTF-8 text, converted to the library's code page
  kName,      // CertNameInfo record, its non-empty fields
  kRawText,   // text without a terminator
};

struct InfoRow {
  uint32_t dwInfoType;
  uint32_t dwPropId;
  Form form;
};

constexpr InfoRow kRows[] = {
    {CERT_INFO_VERSION, CERT_PROP_VERSION, Form::kVersion},
    {CERT_INFO_SERIAL, CERT_PROP_SERIAL, Form::kHex},
    {CERT_INFO_SIGN_ALG, CERT_PROP_SIGN_ALG, Form::kAlgId},
    {CERT_INFO_ISSUER_DER, CERT_PROP_ISSUER, Form::kHex},
    {CERT_INFO_NOT_BEFORE, CERT_PROP_NOT_BEFORE, Form::kTime},
    {CERT_INFO_NOT_AFTER, CERT_PROP_NOT_AFTER, Form::kTime},
    {CERT_INFO_SUBJECT_DER, CERT_PROP_SUBJECT, Form::kHex},
    {CERT_INFO_PUBLIC_KEY_BITS, CERT_PROP_PUBLIC_KEY_BITS, Form::kHex},
    {CERT_INFO_ISSUER_UID, CERT_PROP_ISSUER_UID, Form::kHex},
    {CERT_INFO_SUBJECT_UID, CERT_PROP_SUBJECT_UID, Form::kHex},
    {CERT_INFO_ISSUER_NAME, CERT_PROP_ISSUER_NAME, Form::kName},
    {CERT_INFO_SUBJECT_NAME, CERT_PROP_SUBJECT_NAME, Form::kName},
    {CERT_INFO_KEY_VALUE, CERT_PROP_KEY_VALUE, Form::kHex},
    {CERT_INFO_RSA_EXPONENT, CERT_PROP_RSA_EXPONENT, Form::kHex},
    {CERT_INFO_CRL_URL, CERT_PROP_CRL_URL, Form::kText},
    {CERT_INFO_OCSP_URL, CERT_PROP_OCSP_URL, Form::kText},
    {CERT_INFO_AUTH_KEY_ID, CERT_PROP_AUTH_KEY_ID, Form::kHex},
    {CERT_INFO_SUBJECT_KEY_ID, CERT_PROP_SUBJECT_KEY_ID, Form::kHex},
    {CERT_INFO_UPN, CERT_PROP_UPN, Form::kUtf8Text},
    {CERT_INFO_PRIVATE_TEXT, CERT_PROP_PRIVATE_TEXT, Form::kText},
    {CERT_INFO_PK_ALG, CERT_PROP_PK_ALG, Form::kAlgId},
    {CERT_INFO_PK_PARAMS, CERT_PROP_PK_PARAMS, Form::kHex},
    {CERT_INFO_PUBLIC_KEY_BITS2, CERT_PROP_PUBLIC_KEY_BITS2, Form::kHex},
    {CERT_INFO_SIGN_ALG_NAME, CERT_PROP_SIGN_ALG_NAME, Form::kRawText},
};

// The fields of a name record with their labels, indexed by CertNameField - 1.
struct NameField {
  const char *label;
  size_t offset;
  size_t width;
};
#define NAME_FIELD(f) {#f, offsetof(CertNameInfo, f), sizeof(CertNameInfo::f)}
constexpr NameField kNameFields[] = {
    NAME_FIELD(CN), NAME_FIELD(SN), NAME_FIELD(G),  NAME_FIELD(C), NAME_FIELD(ST),    NAME_FIELD(L),  NAME_FIELD(STREET),
    NAME_FIELD(O),  NAME_FIELD(OU), NAME_FIELD(T),  NAME_FIELD(I), NAME_FIELD(Email), NAME_FIELD(DC),
};
#undef NAME_FIELD
constexpr uint32_t kNameFieldCount = sizeof kNameFields / sizeof kNameFields[0];

const InfoRow *FindRow(uint32_t dwInfoType) {
  for (const InfoRow &r : kRows)
    if (r.dwInfoType == dwInfoType) return &r;
  return nullptr;
}

// The name record field of a field type (1201..1213, 1301..1313): the
// record's property and the field, or false.
bool NameFieldOf(uint32_t dwInfoType, uint32_t *pdwPropId, const NameField **ppField) {
  uint32_t base = 0;
  if (dwInfoType > CERT_INFO_ISSUER_FIELD && dwInfoType <= CERT_INFO_ISSUER_FIELD + kNameFieldCount) {
    base = CERT_INFO_ISSUER_FIELD;
    *pdwPropId = CERT_PROP_ISSUER_NAME;
  } else if (dwInfoType > CERT_INFO_SUBJECT_FIELD && dwInfoType <= CERT_INFO_SUBJECT_FIELD + kNameFieldCount) {
    base = CERT_INFO_SUBJECT_FIELD;
    *pdwPropId = CERT_PROP_SUBJECT_NAME;
  } else {
    return false;
  }
  *ppField = &kNameFields[dwInfoType - base - 1];
  return true;
}

// The bytes of one property: the size first, then the copy.
uint32_t ReadProperty(const AsnTBSCert *pTBS, uint32_t dwPropId, Bytes *pOut) {
  uint32_t cb = 0;
  uint32_t rc = Cert_GetTBSProperty(pTBS, dwPropId, nullptr, &cb);
  if (rc != TESSEL_OK) return rc;
  pOut->assign(cb, 0);
  if (cb == 0) return TESSEL_OK;
  rc = Cert_GetTBSProperty(pTBS, dwPropId, pOut->data(), &cb);
  if (rc != TESSEL_OK) return rc;
  pOut->resize(cb);
  return TESSEL_OK;
}

std::string HexText(const Bytes &b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 0x0F];
  }
  return s;
}

uint32_t U32Of(const Bytes &b) {
  uint32_t v = 0;
  if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
  return v;
}

std::string TimeText(const Bytes &b) {
  CertTime t{};
  if (b.size() == sizeof t) memcpy(&t, b.data(), sizeof t);
  char buf[48];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.wYear}, unsigned{t.bMonth}, unsigned{t.bDay},
           unsigned{t.bHour}, unsigned{t.bMinute}, unsigned{t.bSecond});
  return buf;
}

// Text up to its terminator (or the end of the bytes).
std::string TerminatedText(const char *p, size_t max) {
  if (max == 0) return std::string();  // an empty property has no data pointer
  return std::string(p, strnlen(p, max));
}

std::string FieldText(const Bytes &record, const NameField &f) {
  if (record.size() != sizeof(CertNameInfo)) return std::string();
  return TerminatedText(reinterpret_cast<const char *>(record.data()) + f.offset, f.width);
}

// The non-empty fields of a name record, "LABEL=value" in record order,
// separated by ", ". Values are shown as they stand, without escaping.
std::string NameText(const Bytes &record) {
  std::string s;
  for (const NameField &f : kNameFields) {
    std::string value = FieldText(record, f);
    if (value.empty()) continue;
    if (!s.empty()) s += ", ";
    s += f.label;
    s += '=';
    s += value;
  }
  return s;
}

// UTF-8 text in the library's code page; TESSEL_ERR_ENCODING_FORMAT when it
// does not convert.
uint32_t Utf8ToAnsi(const std::string &utf8, std::string *pText) {
  if (utf8.empty()) {
    pText->clear();
    return TESSEL_OK;
  }
  int n = Plat_ConvertText(Plat_AnsiCodePageName(), "UTF-8", utf8.data(), utf8.size(), nullptr, 0);
  if (n < 0) return TESSEL_ERR_ENCODING_FORMAT;
  pText->assign(static_cast<size_t>(n), '\0');
  if (n > 0 && Plat_ConvertText(Plat_AnsiCodePageName(), "UTF-8", utf8.data(), utf8.size(), &(*pText)[0],
                                pText->size()) != n)
    return TESSEL_ERR_ENCODING_FORMAT;
  return TESSEL_OK;
}

uint32_t FormatBytes(Form form, const Bytes &b, std::string *pText) {
  const char *chars = reinterpret_cast<const char *>(b.data());
  switch (form) {
    case Form::kVersion:
      *pText = std::to_string(uint64_t{U32Of(b)} + 1);
      return TESSEL_OK;
    case Form::kAlgId: {
      char buf[16];
      snprintf(buf, sizeof buf, "0x%x", U32Of(b));
      *pText = buf;
      return TESSEL_OK;
    }
    case Form::kHex:
      *pText = HexText(b);
      return TESSEL_OK;
    case Form::kTime:
      *pText = TimeText(b);
      return TESSEL_OK;
    case Form::kText:
      *pText = TerminatedText(chars, b.size());
      return TESSEL_OK;
    case Form::kUtf8Text:
      return Utf8ToAnsi(TerminatedText(chars, b.size()), pText);
    case Form::kName:
      *pText = NameText(b);
      return TESSEL_OK;
    case Form::kRawText:
      *pText = b.empty() ? std::string() : std::string(chars, b.size());
      return TESSEL_OK;
  }
  return TESSEL_ERR_ARGUMENT;
}

}  // namespace

bool CertInfo_IsType(uint32_t dwInfoType) {
  uint32_t prop = 0;
  const NameField *field = nullptr;
  return FindRow(dwInfoType) != nullptr || NameFieldOf(dwInfoType, &prop, &field);
}

uint32_t CertInfo_Text(const AsnTBSCert *pTBS, uint32_t dwInfoType, std::string *pText) {
  if (pTBS == nullptr || pText == nullptr) return TESSEL_ERR_ARGUMENT;
  Bytes b;
  uint32_t prop = 0;
  const NameField *field = nullptr;
  if (NameFieldOf(dwInfoType, &prop, &field)) {
    uint32_t rc = ReadProperty(pTBS, prop, &b);
    if (rc != TESSEL_OK) return rc;
    *pText = FieldText(b, *field);
    return TESSEL_OK;
  }
  const InfoRow *row = FindRow(dwInfoType);
  if (row == nullptr) return TESSEL_ERR_ARGUMENT;
  uint32_t rc = ReadProperty(pTBS, row->dwPropId, &b);
  if (rc != TESSEL_OK) return rc;
  return FormatBytes(row->form, b, pText);
}

uint32_t CertInfo_GetText(const uint8_t *pbCert, uint32_t cbCert, uint32_t dwInfoType, std::string *pText) {
  if (pText == nullptr || !CertInfo_IsType(dwInfoType)) return TESSEL_ERR_ARGUMENT;
  MemBlock<AsnTBSCert> tbs;
  uint32_t rc = Cert_DecodeCertInfo(pbCert, cbCert, tbs.out());
  if (rc != TESSEL_OK) return rc;
  return CertInfo_Text(tbs.get(), dwInfoType, pText);
}
