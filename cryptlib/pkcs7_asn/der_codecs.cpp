// The primitive codecs: one encoder and one decoder per leaf type.
#include <cstdio>
#include <cstring>

#include "cryptlib/pkcs7_asn/der.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr size_t kMaxOidText = 100;
constexpr size_t kMaxOidArcs = 16;
constexpr uint32_t kMinOidContents = 2;
constexpr uint32_t kMaxOidContents = 30;
constexpr uint32_t kMaxTimeContents = 20;
bool AllDigits(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

uint32_t TwoDigits(const uint8_t *p) { return (p[0] - '0') * 10u + (p[1] - '0'); }

// UTF8String values up to this length are converted without a heap block.
constexpr size_t kStackUtf8 = 256;

bool BlobEmpty(const DerBlob *b) { return b == nullptr || b->cb == 0 || b->pb == nullptr; }

// An absent value encodes to nothing: zero bytes, success.
uint32_t EncodeNothing(uint32_t *pcbOut) {
  if (pcbOut != nullptr) *pcbOut = 0;
  return TESSEL_OK;
}

// SetBlob hands a decoded span out through the caller's DerBlob, if any.
void SetBlob(void *pvStructInfo, uint8_t *pb, uint32_t cb) {
  if (pvStructInfo == nullptr) return;
  DerBlob *out = static_cast<DerBlob *>(pvStructInfo);
  out->cb = cb;
  out->pb = pb;
}

// Contents of the element at pbEncoded, any tag, as a span of the input:
// DER_DecodeContent without an expected tag in no-copy mode, written out
// here because every leaf of every decode starts with it.
uint32_t Contents(const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t *pdwTag, const uint8_t **ppb,
                  uint32_t *pcb) {
  *pdwTag = 0;
  if (pbEncoded == nullptr || pcbEncoded == nullptr) return TESSEL_ERR_ARGUMENT;
  DerCursor c{pbEncoded, *pcbEncoded};
  DerHeader h{};
  uint32_t rc = Der_ReadHeader(c, &h);
  if (rc != TESSEL_OK) return rc;
  *pdwTag = h.bTag;
  if (Der_ElementLength(h) > c.len) return TESSEL_ERR_DATA_TOO_SHORT;
  *pcbEncoded = h.cbHeader + h.cbContent;
  *ppb = pbEncoded + h.cbHeader;
  *pcb = h.cbContent;
  return TESSEL_OK;
}

// The contents of an INTEGER without a leading zero byte (the sign byte of
// a positive value), as a span of the input; empty contents are refused.
uint32_t UnsignedContents(const uint8_t *pbEncoded, uint32_t *pcbEncoded, const uint8_t **ppb, uint32_t *pcb) {
  uint32_t tag = 0;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, ppb, pcb);
  if (rc != TESSEL_OK) return rc;
  // X.690 8.3.1: an INTEGER has at least one contents octet.
  if (*pcb == 0) return TESSEL_ERR_ENCODING_FORMAT;
  if (*pcb > 1 && (*ppb)[0] == 0x00) {
    ++*ppb;
    --*pcb;
  }
  return TESSEL_OK;
}

// PutVariable places cb bytes in the variable area (or only counts them
// when pbBuffer is null) and returns where they went.
uint32_t PutVariable(const uint8_t *pbSrc, uint32_t cb, uint8_t *pbBuffer, uint32_t *pcbBuffer, uint8_t **ppDst) {
  if (pcbBuffer == nullptr) return TESSEL_ERR_ARGUMENT;
  *ppDst = nullptr;
  if (pbBuffer == nullptr) {
    *pcbBuffer = cb;
    return TESSEL_OK;
  }
  if (*pcbBuffer < cb) {
    *pcbBuffer = cb;
    return TESSEL_ERR_BUFFER_TOO_SMALL;
  }
  if (cb != 0) memcpy(pbBuffer, pbSrc, cb);
  *pcbBuffer = cb;
  *ppDst = pbBuffer;
  return TESSEL_OK;
}

// A blob value: a span of the input (no-copy) or a copy in the variable area.
uint32_t StoreBlob(const uint8_t *pb, uint32_t cb, uint32_t dwFlags, void *pvStructInfo, uint8_t *pbBuffer,
                   uint32_t *pcbBuffer) {
  if (pcbBuffer == nullptr) return TESSEL_ERR_ARGUMENT;
  uint8_t *dst = const_cast<uint8_t *>(pb);
  if (dwFlags & DER_FLAG_NOCOPY) {
    *pcbBuffer = 0;
  } else if (cb == 0) {
    *pcbBuffer = 0;
    dst = nullptr;
  } else {
    uint32_t rc = PutVariable(pb, cb, pbBuffer, pcbBuffer, &dst);
    if (rc != TESSEL_OK) return rc;
  }
  SetBlob(pvStructInfo, dst, cb);
  return TESSEL_OK;
}

uint32_t EncodeUnsigned(uint32_t dwTag, DerBlob *b, bool bSignPad, uint8_t *pbOut, uint32_t *pcbOut) {
  if (BlobEmpty(b)) return EncodeNothing(pcbOut);
  if (bSignPad) {
    // An unsigned magnitude: leading zero bytes carry nothing (the sign
    // byte is put back below when the top bit needs it).
    while (b->cb > 1 && b->pb[0] == 0x00) {
      b->pb++;
      b->cb--;
    }
  } else {
    // Two's complement: X.690 8.3.2 minimal form.
    while (b->cb > 1 && (b->pb[0] == 0x00 || b->pb[0] == 0xFF) && ((b->pb[0] ^ b->pb[1]) & 0x80) == 0) {
      b->pb++;
      b->cb--;
    }
  }
  static const uint8_t kZero = 0;
  DerBlob pieces[2] = {{0, nullptr}, {b->cb, b->pb}};
  if (bSignPad && (b->pb[0] & 0x80)) pieces[0] = {1, const_cast<uint8_t *>(&kZero)};
  return DER_EncodeElementList(dwTag, pieces, 2, pbOut, pcbOut);
}

// Base-128 digits of one subidentifier, most significant group first.
uint32_t PutSubId(uint64_t v, uint8_t *out) {
  uint8_t tmp[10];
  uint32_t n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return n;
}

bool ParseArc(const char **pp, uint64_t *pv) {
  const char *p = *pp;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
    p++;
  }
  *pp = p;
  *pv = v;
  return true;
}

// Appends v in decimal at text + at (room for 20 digits) and returns the
// new length; object identifiers are decoded for every field, so this
// stays off the formatted-output path.
size_t PutDecimal(uint64_t v, char *text, size_t at) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) text[at++] = digits[--n];
  return at;
}

// Base-128 groups of one subidentifier fit 64 bits up to this many bytes.
constexpr size_t kMaxSmallSubId = 9;

// Appends the subidentifier whose base-128 bytes are pb[0..cb) in decimal,
// less `minus` (which it is known to exceed), for one of more than 63 bits
// (a UUID arc 2.25.n has 128). 32-bit limbs, least significant first; the
// 30 contents bytes of an OID hold at most 210 bits.
size_t PutBigDecimal(const uint8_t *pb, size_t cb, uint32_t minus, char *text, size_t at) {
  uint32_t limb[(kMaxOidContents * 7 + 31) / 32] = {0};
  const size_t nLimbs = sizeof limb / sizeof limb[0];
  for (size_t i = 0; i < cb; i++) {
    uint64_t carry = pb[i] & 0x7Fu;
    for (size_t k = 0; k < nLimbs; k++) {
      uint64_t x = (uint64_t(limb[k]) << 7) | carry;
      limb[k] = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
  }
  uint64_t borrow = minus;
  for (size_t k = 0; k < nLimbs && borrow != 0; k++) {
    uint64_t x = limb[k];
    limb[k] = static_cast<uint32_t>(x - borrow);
    borrow = x < borrow ? 1 : 0;
  }
  // Nine decimal digits at a time, least significant group first; 2^210
  // has 64 digits.
  uint32_t groups[8];
  size_t nGroups = 0;
  for (;;) {
    bool zero = true;
    uint64_t rem = 0;
    for (size_t k = nLimbs; k-- > 0;) {
      uint64_t x = (rem << 32) | limb[k];
      limb[k] = static_cast<uint32_t>(x / 1000000000u);
      rem = x % 1000000000u;
      zero = zero && limb[k] == 0;
    }
    groups[nGroups++] = static_cast<uint32_t>(rem);
    if (zero) break;
  }
  at = PutDecimal(groups[--nGroups], text, at);
  while (nGroups > 0) {
    uint32_t g = groups[--nGroups];
    for (uint32_t div = 100000000u; div != 0; div /= 10) text[at++] = static_cast<char>('0' + g / div % 10);
  }
  return at;
}

uint32_t StoreText(const char *text, size_t len, void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint8_t *dst = nullptr;
  uint32_t rc = PutVariable(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(len + 1), pbBuffer,
                            pcbBuffer, &dst);
  if (rc != TESSEL_OK) return rc;
  if (pvStructInfo != nullptr) *static_cast<char **>(pvStructInfo) = reinterpret_cast<char *>(dst);
  return TESSEL_OK;
}

// A subidentifier of k bytes has at most 3k digits; with a dot before each
// and the first arc's digit, 30 contents bytes need at most 121 characters.
constexpr size_t kMaxOidTextOut = kMaxOidContents * 4 + 4;

// OidToText writes the dotted text of OID contents (kMinOidContents to
// kMaxOidContents bytes) to text, NUL-terminated, and its length to *pLen.
uint32_t OidToText(const uint8_t *contents, uint32_t cb, char *text, size_t *pLen) {
  DerCursor c{contents, cb};
  size_t len = 0;
  size_t arcs = 0;
  while (c.len > 0) {
    const uint8_t *start = c.data;
    uint8_t b = 0;
    size_t n = 0;
    do {
      if (!Der_ReadU8(&c, &b)) return TESSEL_ERR_ENCODING_FORMAT;
      n++;
    } while (b & 0x80);
    // X.690 8.19.2: no leading 0x80 byte, or one value would have several
    // encodings.
    if (start[0] == 0x80) return TESSEL_ERR_ENCODING_FORMAT;
    uint64_t v = 0;
    if (n <= kMaxSmallSubId)
      for (size_t i = 0; i < n; i++) v = (v << 7) | (start[i] & 0x7Fu);
    if (arcs == 0) {
      // X.690 8.19.4: the first two arcs share a subidentifier; a large one
      // belongs to arc 2.
      uint32_t first = n > kMaxSmallSubId ? 2 : v < 40 ? 0 : v < 80 ? 1 : 2;
      len = PutDecimal(first, text, len);
      text[len++] = '.';
      len = n > kMaxSmallSubId ? PutBigDecimal(start, n, 80, text, len) : PutDecimal(v - 40u * first, text, len);
      arcs = 2;
    } else {
      if (++arcs > kMaxOidArcs) return TESSEL_ERR_ENCODING_FORMAT;
      text[len++] = '.';
      len = n > kMaxSmallSubId ? PutBigDecimal(start, n, 0, text, len) : PutDecimal(v, text, len);
    }
  }
  text[len] = '\0';
  *pLen = len;
  return TESSEL_OK;
}

// Object identifiers that certificates, names and messages carry on every
// decode: their texts are looked up instead of being computed each time.
// The table is made once from the texts below, each encoded and then
// decoded by the general code above, so an entry holds exactly what that
// code gives for its bytes.
constexpr const char *kKnownOidTexts[] = {
    // name attributes
    "2.5.4.3", "2.5.4.4", "2.5.4.5", "2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.9", "2.5.4.10", "2.5.4.11",
    "2.5.4.12", "2.5.4.42", "1.2.840.113549.1.9.1", "0.9.2342.19200300.100.1.25",
    // certificate extensions
    "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18", "2.5.29.19", "2.5.29.31", "2.5.29.32", "2.5.29.35",
    "2.5.29.37", "1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.48.1", "1.3.6.1.5.5.7.48.2", "1.3.6.1.4.1.311.20.2.3",
    "1.3.6.1.4.1.5315.100.5.1", "2.16.840.1.113730.1.13",
    // key and signature algorithms
    "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.10045.2.1", "1.2.840.10045.3.1.7",
    "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.3.132.0.34", "1.2.156.10197.1.301", "1.2.156.10197.1.501",
    // digests and ciphers
    "1.2.156.10197.1.401", "2.16.840.1.101.3.4.2.1", "1.3.14.3.2.26", "1.2.840.113549.2.5", "1.2.156.10197.1.104",
    "1.2.840.113549.3.7",
    // message content types and attributes
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3", "1.2.156.10197.6.1.4.2.1",
    "1.2.156.10197.6.1.4.2.2", "1.2.156.10197.6.1.4.2.3", "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5",
};
constexpr size_t kKnownOidCount = sizeof kKnownOidTexts / sizeof kKnownOidTexts[0];
constexpr size_t kMaxKnownContents = 16;
constexpr size_t kMaxKnownText = 40;

struct KnownOid {
  uint8_t contents[kMaxKnownContents];
  uint32_t cbContents;
  char text[kMaxKnownText];
  uint32_t cbText;
};

class KnownOids {
 public:
  static const KnownOids &Get() {
    static const KnownOids table;
    return table;
  }
  // Find returns the entry with exactly these contents, or null.
  const KnownOid *Find(const uint8_t *pb, uint32_t cb) const {
    if (cb > kMaxKnownContents) return nullptr;
    for (size_t probe = 0, slot = Hash(pb, cb); probe < kSlots; probe++, slot = (slot + 1) % kSlots) {
      int16_t i = slots_[slot];
      if (i < 0) return nullptr;
      const KnownOid &e = entries_[i];
      if (e.cbContents == cb && memcmp(e.contents, pb, cb) == 0) return &e;
    }
    return nullptr;
  }

 private:
  static constexpr size_t kSlots = 256;  // a power of two, well above the entry count
  static_assert(kSlots > kKnownOidCount * 2, "the known-OID table stays sparse");

  static size_t Hash(const uint8_t *pb, uint32_t cb) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < cb; i++) h = (h ^ pb[i]) * 16777619u;
    return (h ^ (h >> 16)) % kSlots;
  }

  KnownOids() {
    for (int16_t &s : slots_) s = -1;
    for (const char *oid : kKnownOidTexts) {
      KnownOid e{};
      uint8_t der[kMaxKnownContents + 2];
      uint32_t cbDer = sizeof der;
      const char *text = oid;
      size_t len = 0;
      char out[kMaxOidTextOut];
      // An entry that does not encode and decode back to itself is left
      // out, and its OID takes the general way.
      if (DER_EncodeObjectId(DER_TAG_OID, &text, der, &cbDer) != TESSEL_OK || cbDer < 2 + kMinOidContents ||
          der[1] != cbDer - 2)
        continue;
      if (OidToText(der + 2, cbDer - 2, out, &len) != TESSEL_OK || len >= kMaxKnownText || strcmp(out, oid) != 0)
        continue;
      memcpy(e.contents, der + 2, cbDer - 2);
      e.cbContents = cbDer - 2;
      memcpy(e.text, out, len + 1);
      e.cbText = static_cast<uint32_t>(len);
      size_t slot = Hash(e.contents, e.cbContents);
      while (slots_[slot] >= 0) slot = (slot + 1) % kSlots;
      slots_[slot] = count_;
      entries_[count_++] = e;
    }
  }

  KnownOid entries_[kKnownOidCount] = {};
  int16_t slots_[kSlots];
  int16_t count_ = 0;
};

}  // namespace

// ------------------------------------------------------------------- ANY

uint32_t DER_EncodeAny(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const DerBlob *b = static_cast<const DerBlob *>(pvValue);
  if (b == nullptr || b->cb == 0) return EncodeNothing(pcbOut);
  // A length without bytes can still be measured (an element that is
  // only encoded later).
  if (b->pb == nullptr) {
    if (pbOut != nullptr) return TESSEL_ERR_ARGUMENT;
    if (pcbOut != nullptr) *pcbOut = b->cb;
    return TESSEL_OK;
  }
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, b->cb);
  if (!check.bWrite) return check.dwResult;
  memmove(pbOut, b->pb, b->cb);
  if (dwTag != DER_TAG_ANY) pbOut[0] = static_cast<uint8_t>(dwTag);
  return TESSEL_OK;
}

uint32_t DER_DecodeAny(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                       void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  return StoreBlob(pbEncoded, *pcbEncoded, dwFlags, pvStructInfo, pbBuffer, pcbBuffer);
}

// -------------------------------------------------------------- ObjectId

uint32_t DER_EncodeObjectId(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const char *text = pvValue != nullptr ? *static_cast<char *const *>(pvValue) : nullptr;
  if (text == nullptr) return EncodeNothing(pcbOut);
  if (strnlen(text, kMaxOidText + 1) > kMaxOidText) return TESSEL_ERR_ENCODING_FORMAT;
  uint64_t arcs[kMaxOidArcs];
  size_t n = 0;
  const char *p = text;
  for (;;) {
    if (n == kMaxOidArcs) return TESSEL_ERR_ENCODING_FORMAT;
    if (!ParseArc(&p, &arcs[n])) return TESSEL_ERR_ENCODING_FORMAT;
    n++;
    if (*p == '\0') break;
    if (*p != '.') return TESSEL_ERR_ENCODING_FORMAT;
    p++;
  }
  if (n < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return TESSEL_ERR_ENCODING_FORMAT;
  uint8_t contents[kMaxOidArcs * 5 + 5];
  uint32_t cb = PutSubId(arcs[0] * 40 + arcs[1], contents);
  for (size_t i = 2; i < n; i++) cb += PutSubId(arcs[i], contents + cb);
  return DER_EncodeElement(dwTag, contents, cb, pbOut, pcbOut);
}

uint32_t DER_DecodeObjectId(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t, void *pvStructInfo,
                            uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  if (cb < kMinOidContents || cb > kMaxOidContents) return TESSEL_ERR_CODING;
  if (const KnownOid *known = KnownOids::Get().Find(contents, cb))
    return StoreText(known->text, known->cbText, pvStructInfo, pbBuffer, pcbBuffer);
  char text[kMaxOidTextOut];
  size_t len = 0;
  rc = OidToText(contents, cb, text, &len);
  if (rc != TESSEL_OK) return rc;
  return StoreText(text, len, pvStructInfo, pbBuffer, pcbBuffer);
}

// ------------------------------------------------------------------ time

bool DER_UTCTimeCarries(const CertTime *pTime) {
  return pTime != nullptr && pTime->wYear >= kMinUTCTimeYear && pTime->wYear <= kMaxUTCTimeYear;
}

uint32_t DER_EncodeUTCTime(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const CertTime *t = static_cast<const CertTime *>(pvValue);
  if (t == nullptr) return TESSEL_ERR_ARGUMENT;
  // Its two-digit year stands for 1950 to 2049 only.
  if (!DER_UTCTimeCarries(t)) return TESSEL_ERR_ENCODING_FORMAT;
  char text[32];
  int n = snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", t->wYear % 100u, t->bMonth, t->bDay, t->bHour,
                   t->bMinute, t->bSecond);
  return DER_EncodeElement(dwTag, reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(n), pbOut, pcbOut);
}

uint32_t DER_EncodeGeneralTime(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const CertTime *t = static_cast<const CertTime *>(pvValue);
  if (t == nullptr) return TESSEL_ERR_ARGUMENT;
  char text[40];
  int n = snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", t->wYear, t->bMonth, t->bDay, t->bHour,
                   t->bMinute, t->bSecond);
  if (t->bFraction != 0) {
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%u", t->bFraction);
    while (text[n - 1] == '0') n--;
    if (text[n - 1] == '.') n--;
  }
  text[n++] = 'Z';
  return DER_EncodeElement(dwTag, reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(n), pbOut, pcbOut);
}

uint32_t DER_DecodeTime(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t, void *pvStructInfo,
                        uint8_t *, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  if ((tag != 0x17 && tag != 0x18) || cb == 0 || cb > kMaxTimeContents) return TESSEL_ERR_ENCODING_FORMAT;
  if (pcbBuffer != nullptr) *pcbBuffer = 0;
  // The usual forms, YYMMDDhhmmssZ and YYYYMMDDhhmmssZ, read directly: the
  // same fields as the text below gives, without a fraction.
  const uint32_t cbDigits = tag == 0x17 ? 12 : 14;
  if (cb == cbDigits + 1 && contents[cbDigits] == 'Z' && AllDigits(contents, cbDigits)) {
    const uint8_t *d = contents;
    CertTime t{};
    uint32_t year = tag == 0x17 ? (d[0] < '5' ? 2000u : 1900u) + TwoDigits(d) : TwoDigits(d) * 100u + TwoDigits(d + 2);
    d += cbDigits - 10;
    t.wYear = static_cast<uint16_t>(year);
    t.bMonth = static_cast<uint8_t>(TwoDigits(d));
    t.bDay = static_cast<uint8_t>(TwoDigits(d + 2));
    t.bHour = static_cast<uint8_t>(TwoDigits(d + 4));
    t.bMinute = static_cast<uint8_t>(TwoDigits(d + 6));
    t.bSecond = static_cast<uint8_t>(TwoDigits(d + 8));
    if (pvStructInfo != nullptr) memcpy(pvStructInfo, &t, sizeof t);
    return TESSEL_OK;
  }
  char text[kMaxTimeContents + 3] = {0};
  size_t n = 0;
  if (tag == 0x17) {
    // Two-digit years (RFC 5280 4.1.2.5.1): 50 to 99 are 1950 to 1999,
    // 00 to 49 are 2000 to 2049.
    memcpy(text, contents[0] < '5' ? "20" : "19", 2);
    memcpy(text + 2, contents, cb - 1);
    n = 2 + cb - 1;
  } else {
    memcpy(text, contents, cb);
    n = cb;
    if (n >= 1 && text[n - 1] == 'Z')
      n -= 1;
    else if (n >= 2 && text[n - 2] == 'Z')
      n -= 2;
  }
  text[n] = '\0';
  CertTime t{};
  CertTime_Parse(text, &t);
  if (pvStructInfo != nullptr) memcpy(pvStructInfo, &t, sizeof t);
  if (pcbBuffer != nullptr) *pcbBuffer = 0;
  return TESSEL_OK;
}

// ---------------------------------------------------------------- Octets

uint32_t DER_EncodeOctets(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const DerBlob *b = static_cast<const DerBlob *>(pvValue);
  if (BlobEmpty(b)) return EncodeNothing(pcbOut);
  return DER_EncodeElement(dwTag, b->pb, b->cb, pbOut, pcbOut);
}

uint32_t DER_DecodeOctets(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                          void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  return StoreBlob(contents, cb, dwFlags, pvStructInfo, pbBuffer, pcbBuffer);
}

// ------------------------------------------------------------- Bool, Null

uint32_t DER_EncodeBool(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pvValue == nullptr) return TESSEL_ERR_ARGUMENT;
  uint8_t b = *static_cast<const uint32_t *>(pvValue) != 0 ? 0xFF : 0x00;
  return DER_EncodeElement(dwTag, &b, 1, pbOut, pcbOut);
}

uint32_t DER_DecodeBool(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t, void *pvStructInfo,
                        uint8_t *, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  // X.690 8.2.1: a BOOLEAN is one contents octet.
  if (cb != 1) return TESSEL_ERR_ENCODING_FORMAT;
  if (pvStructInfo != nullptr) *static_cast<uint32_t *>(pvStructInfo) = contents[0] != 0 ? 1 : 0;
  if (pcbBuffer != nullptr) *pcbBuffer = 0;
  return TESSEL_OK;
}

uint32_t DER_EncodeNull(uint32_t dwTag, void *, uint8_t *pbOut, uint32_t *pcbOut) {
  return DER_EncodeElement(dwTag, nullptr, 0, pbOut, pcbOut);
}

uint32_t DER_DecodeNull(uint32_t dwTag, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t,
                        void *pvStructInfo, uint8_t *, uint32_t *pcbBuffer) {
  if (pbEncoded == nullptr || pcbEncoded == nullptr) return TESSEL_ERR_ARGUMENT;
  DerCursor c{pbEncoded, *pcbEncoded};
  uint8_t tag = 0, len = 0;
  if (!Der_ReadU8(&c, &tag) || !Der_ReadU8(&c, &len) || tag != dwTag || len != 0)
    return TESSEL_ERR_ENCODING_FORMAT;
  *pcbEncoded = 2;
  if (pvStructInfo != nullptr) *static_cast<uint32_t *>(pvStructInfo) = 0;
  if (pcbBuffer != nullptr) *pcbBuffer = 0;
  return TESSEL_OK;
}

// -------------------------------------------------------------- integers

uint32_t DER_EncodeMultibyteUint(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  return EncodeUnsigned(dwTag, static_cast<DerBlob *>(pvValue), true, pbOut, pcbOut);
}

uint32_t DER_EncodeTSreqNonce(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  return EncodeUnsigned(dwTag, static_cast<DerBlob *>(pvValue), false, pbOut, pcbOut);
}

uint32_t DER_EncodeUint(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  if (pvValue == nullptr) return TESSEL_ERR_ARGUMENT;
  uint32_t v = *static_cast<const uint32_t *>(pvValue);
  uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v)};
  DerBlob b{4, be};
  return DER_EncodeMultibyteUint(dwTag, &b, pbOut, pcbOut);
}

uint32_t DER_DecodeMultibyteUint(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                                 void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint32_t cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = UnsignedContents(pbEncoded, pcbEncoded, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  return StoreBlob(contents, cb, dwFlags, pvStructInfo, pbBuffer, pcbBuffer);
}

uint32_t DER_DecodeUint(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t, void *pvStructInfo,
                        uint8_t *, uint32_t *pcbBuffer) {
  if (pvStructInfo != nullptr) *static_cast<uint32_t *>(pvStructInfo) = 0;
  uint32_t cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = UnsignedContents(pbEncoded, pcbEncoded, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  if (cb > 4) return TESSEL_ERR_ENCODING_FORMAT;
  uint32_t v = 0;
  for (uint32_t i = 0; i < cb; i++) v = (v << 8) | contents[i];
  if (pvStructInfo != nullptr) *static_cast<uint32_t *>(pvStructInfo) = v;
  if (pcbBuffer != nullptr) *pcbBuffer = 0;
  return TESSEL_OK;
}

// ------------------------------------------------------------- BitString

uint32_t DER_EncodeBitString(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const DerBitString *b = static_cast<const DerBitString *>(pvValue);
  if (b == nullptr || b->cb == 0 || b->pb == nullptr) return EncodeNothing(pcbOut);
  uint8_t unused = static_cast<uint8_t>(b->cUnusedBits);
  // A lone zero byte stands for the empty bit string.
  if (b->cb == 1 && b->pb[0] == 0x00) return DER_EncodeElement(dwTag, b->pb, 1, pbOut, pcbOut);
  DerBlob pieces[2] = {{1, &unused}, {b->cb, b->pb}};
  return DER_EncodeElementList(dwTag, pieces, 2, pbOut, pcbOut);
}

uint32_t DER_DecodeBitString(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                             void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  // X.690 8.6.2: the initial octet counts 0 to 7 unused bits.
  if (cb == 0 || contents[0] > 7) return TESSEL_ERR_ENCODING_FORMAT;
  DerBlob bits{};
  rc = StoreBlob(contents + 1, cb - 1, dwFlags, &bits, pbBuffer, pcbBuffer);
  if (rc != TESSEL_OK) return rc;
  if (pvStructInfo != nullptr) {
    DerBitString *out = static_cast<DerBitString *>(pvStructInfo);
    out->cb = bits.cb;
    out->pb = bits.pb;
    out->cUnusedBits = contents[0];
  }
  return TESSEL_OK;
}

// ------------------------------------------------------- converted text

uint32_t DER_EncodeBMPString(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const DerBlob *b = static_cast<const DerBlob *>(pvValue);
  if (BlobEmpty(b)) return EncodeNothing(pcbOut);
  uint16_t *wide = nullptr;
  uint32_t cw = 0;
  uint32_t rc = Der_AnsiToWide(b->pb, b->cb, &wide, &cw);
  if (rc != TESSEL_OK) return rc;
  for (uint32_t i = 0; i < cw; i++) {
    uint16_t u = wide[i];
    uint8_t *p = reinterpret_cast<uint8_t *>(&wide[i]);
    p[0] = static_cast<uint8_t>(u >> 8);
    p[1] = static_cast<uint8_t>(u);
  }
  rc = DER_EncodeElement(dwTag, reinterpret_cast<uint8_t *>(wide), cw * 2, pbOut, pcbOut);
  Mem_Free(&wide);
  return rc;
}

uint32_t DER_DecodeBMPString(uint32_t, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t,
                             void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  uint32_t cw = cb / 2;
  uint16_t *wide = nullptr;
  if (Mem_Alloc(&wide, size_t(cw) * 2 + 2) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  DerCursor c{contents, size_t(cw) * 2};
  for (uint32_t i = 0; i < cw; i++) {
    const uint8_t *p = nullptr;
    if (!Der_ReadSpan(&c, 2, &p)) break;
    wide[i] = static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  char *text = nullptr;
  uint32_t len = 0;
  rc = Der_WideToAnsi(wide, cw, &text, &len);
  Mem_Free(&wide);
  if (rc != TESSEL_OK) return rc;
  uint8_t *dst = nullptr;
  rc = PutVariable(reinterpret_cast<uint8_t *>(text), len + 1, pbBuffer, pcbBuffer, &dst);
  Mem_Free(&text);
  if (rc != TESSEL_OK) return rc;
  SetBlob(pvStructInfo, dst, len);
  return TESSEL_OK;
}

uint32_t DER_EncodeUTF8String(uint32_t dwTag, void *pvValue, uint8_t *pbOut, uint32_t *pcbOut) {
  const DerBlob *b = static_cast<const DerBlob *>(pvValue);
  if (BlobEmpty(b)) return EncodeNothing(pcbOut);
  char *ansi = nullptr;
  if (Mem_Alloc(&ansi, size_t(b->cb) + 1) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  memcpy(ansi, b->pb, b->cb);
  uint32_t cbUtf8 = 0;
  uint8_t *utf8 = nullptr;
  uint32_t rc = StrToUTF8str(ansi, nullptr, &cbUtf8);
  if (rc == TESSEL_OK) rc = Mem_Alloc(&utf8, cbUtf8);
  if (rc == TESSEL_OK) rc = StrToUTF8str(ansi, utf8, &cbUtf8);
  // The converter's size counts two terminating NULs; the string's
  // contents are the text alone.
  if (rc == TESSEL_OK) rc = DER_EncodeElement(dwTag, utf8, cbUtf8 - 2, pbOut, pcbOut);
  Mem_Free(&utf8);
  Mem_Free(&ansi);
  return rc;
}

uint32_t DER_DecodeUTF8String(uint32_t dwTag, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                              void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  if (Log_Enabled(LOG_ASN))
    Log_Print(LOG_ASN,
              "  dwTag=%d  pbEncoded=%p  *pcbEncoded=%d   dwFlags=%d  pvStructInfo=%p pbBuffer=%p *pcbBuffer=%d \n",
              static_cast<int>(dwTag), static_cast<const void *>(pbEncoded),
              pcbEncoded != nullptr ? static_cast<int>(*pcbEncoded) : 0, static_cast<int>(dwFlags), pvStructInfo,
              static_cast<void *>(pbBuffer), pcbBuffer != nullptr ? static_cast<int>(*pcbBuffer) : 0);
  if (pcbBuffer == nullptr) return TESSEL_ERR_ARGUMENT;
  uint32_t tag = 0, cb = 0;
  const uint8_t *contents = nullptr;
  uint32_t rc = Contents(pbEncoded, pcbEncoded, &tag, &contents, &cb);
  if (rc != TESSEL_OK) return rc;
  // The converter reads NUL-terminated text: short values (names) are
  // terminated on the stack, longer ones in a temporary block.
  char stackText[kStackUtf8];
  MemBlock<char> heapText;
  char *utf8 = stackText;
  if (size_t(cb) + 1 > sizeof stackText) {
    if (Mem_Alloc(heapText.out(), size_t(cb) + 1) != TESSEL_OK) return TESSEL_ERR_MEMORY;
    utf8 = heapText.get();
  }
  memcpy(utf8, contents, cb);
  utf8[cb] = '\0';
  // One conversion: it measures without a buffer, and with one it writes
  // or reports the size it needs.
  uint32_t cbText = pbBuffer != nullptr ? *pcbBuffer : 0;
  rc = UTF8strTostr(utf8, pbBuffer, &cbText);
  *pcbBuffer = rc == TESSEL_OK || rc == TESSEL_ERR_BUFFER_TOO_SMALL ? cbText : 0;
  if (rc != TESSEL_OK) return rc;
  SetBlob(pvStructInfo, pbBuffer, cbText);
  return TESSEL_OK;
}

// ----------------------------------------------------------------- table

const DerType g_DerTypes[DER_TYPE_COUNT] = {
    {"ANY", DER_EncodeAny, DER_DecodeAny},
    {"ObjectId", DER_EncodeObjectId, DER_DecodeObjectId},
    {"UTCTime", DER_EncodeUTCTime, DER_DecodeTime},
    {"GeneralTime", DER_EncodeGeneralTime, DER_DecodeTime},
    {"Octets", DER_EncodeOctets, DER_DecodeOctets},
    {"Bool", DER_EncodeBool, DER_DecodeBool},
    {"Null", DER_EncodeNull, DER_DecodeNull},
    {"Uint", DER_EncodeUint, DER_DecodeUint},
    {"MultibyteUint", DER_EncodeMultibyteUint, DER_DecodeMultibyteUint},
    {"BitString", DER_EncodeBitString, DER_DecodeBitString},
    {"BMPString", DER_EncodeBMPString, DER_DecodeBMPString},
    {"UTF8String", DER_EncodeUTF8String, DER_DecodeUTF8String},
    {"TSreqNonce", DER_EncodeTSreqNonce, DER_DecodeMultibyteUint},
};
