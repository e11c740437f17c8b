// Helpers of the signed-data tests.
#include "tests/crypt_msg/msg_test_util.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "runtime/mem.h"
#include "tests/integration/soft_token.h"

// Wraps the calls the signed-data tests repeat: opening the token, signing, verifying and taking a
// message apart. SignData and VerifySign copy their const inputs into local buffers, because
// CTessel is handed mutable pointers. ReadMsg turns a finished message into plain values for
// comparison, while EditSignedData and FilterAttrs decode, change and encode again to give a test
// an altered message. Calls that return bytes are made twice, first with a null buffer for the
// length.
int OpenToken(CTessel &obj, const char *container) {
  std::string p = kUserPin, c = container, v = "SoftToken";
  return obj.OpenUsbkey(&p[0], &c[0], &v[0]);
}

// A failed login closes the device here, so a caller has something to close only when the result
// is not null.
HPROV OpenProv(const char *container) {
  HPROV h = nullptr;
  if (Crypt_OpenDevice(&h, container, "SoftToken", PROV_SKF, 0) != 0) return nullptr;
  if (Crypt_Login(h, kUserPin) != 0) {
    Crypt_CloseDevice(h);
    return nullptr;
  }
  return h;
}

// The first call yields the room needed and the second the bytes; the last resize trims to the
// length that call stored. An empty result means that either call failed.
Bytes ReadTokenCert(CTessel &obj, unsigned n) {
  unsigned cb = 0;
  if (obj.ReadCert(nullptr, cb, n) != 0) return {};
  Bytes der(cb);
  if (obj.ReadCert(der.data(), cb, n) != 0) return {};
  der.resize(cb);
  return der;
}

// *rc holds the code of the last call made: if the size query fails, the signing call is skipped
// and *rc is the query's code. *pcbQuery is stored even then.
Bytes SignData(CTessel &obj, const Bytes &data, unsigned flags, unsigned alg, int *rc, unsigned *pcbQuery) {
  Bytes d = data;
  unsigned cb = 0;
  *rc = obj.SignData(d.empty() ? nullptr : d.data(), static_cast<unsigned>(d.size()), nullptr, cb, flags, alg);
  if (pcbQuery != nullptr) *pcbQuery = cb;
  if (*rc != 0) return {};
  Bytes out(cb);
  *rc = obj.SignData(d.data(), static_cast<unsigned>(d.size()), out.data(), cb, flags, alg);
  if (*rc != 0) return {};
  out.resize(cb);
  return out;
}

// Empty data or an empty certificate is passed as a null pointer with length 0, which is how a
// test says that it hands in none.
int VerifySign(CTessel &obj, const Bytes &p7, const Bytes &data, const Bytes &cert, unsigned flags) {
  Bytes m = p7, d = data, c = cert;
  return obj.VerifySign(m.data(), static_cast<unsigned>(m.size()), d.empty() ? nullptr : d.data(),
                        static_cast<unsigned>(d.size()), c.empty() ? nullptr : c.data(),
                        static_cast<unsigned>(c.size()), flags);
}

namespace {

struct MsgFree {
  void operator()(Pkcs7Msg *p) const { PKCS7_MsgFree(p); }
};

// *present tells an element that is absent from one that is there with no bytes, since both give
// an empty result.
Bytes Param(const Pkcs7Msg *m, uint32_t param, uint32_t index, bool *present = nullptr) {
  const uint8_t *pb = nullptr;
  uint32_t cb = 0;
  if (PKCS7_MsgGetParam(m, param, index, PKCS7_PARAM_BY_POINTER, &pb, &cb) != 0 || pb == nullptr) {
    if (present != nullptr) *present = false;
    return {};
  }
  if (present != nullptr) *present = true;
  return Bytes(pb, pb + cb);
}

uint32_t ParamU32(const Pkcs7Msg *m, uint32_t param) {
  uint32_t v = 0, cb = 4;
  if (PKCS7_MsgGetParam(m, param, 0, 0, &v, &cb) != 0) return 0xFFFFFFFFu;
  return v;
}

}  // namespace

bool ReadMsg(const Bytes &p7, MsgView *v) {
  Pkcs7Msg *raw = nullptr;
  if (PKCS7_MsgDecode(p7.data(), static_cast<uint32_t>(p7.size()), DER_FLAG_NOCOPY, &raw) != 0) return false;
  std::unique_ptr<Pkcs7Msg, MsgFree> m(raw);
  *v = MsgView{};
  v->type = ParamU32(raw, PKCS7_PARAM_TYPE);
  v->content = Param(raw, PKCS7_PARAM_CONTENT, 0, &v->hasContent);
  v->signers = ParamU32(raw, PKCS7_PARAM_SIGNER_COUNT);
  v->certs = ParamU32(raw, PKCS7_PARAM_CERT_COUNT);
  for (uint32_t i = 0; i < v->certs; i++) v->certList.push_back(Param(raw, PKCS7_PARAM_CERT, i));
  // Without a signer there is nothing to ask the signer parameters for; those fields keep the zero
  // and empty values of a fresh MsgView.
  if (v->signers == 0) return true;
  v->hashAlg = ParamU32(raw, PKCS7_PARAM_SIGNER_HASH_ALG);
  v->signAlg = ParamU32(raw, PKCS7_PARAM_SIGNER_SIGN_ALG);
  v->authAttrs = Param(raw, PKCS7_PARAM_SIGNER_AUTH_ATTR, 0);
  v->signature = Param(raw, PKCS7_PARAM_SIGNER_SIGNATURE, 0);
  if (!v->authAttrs.empty()) {
    Bytes set = v->authAttrs;
    // The attributes are carried under the [0] tag, but the decoder is asked for a plain SET OF.
    // Only the tag byte changes, A0 to 31; length and contents stay. The change is made in a copy,
    // so v->authAttrs keeps the bytes of the message.
    set[0] = 0x31;
    void *pv = nullptr;
    uint32_t cb = static_cast<uint32_t>(set.size());
    if (X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, set.data(), &cb, 0, &pv) != 0) return false;
    const DerArray *list = static_cast<const DerArray *>(pv);
    const AsnAttribute *a = static_cast<const AsnAttribute *>(list->pItems);
    for (uint32_t i = 0; i < list->cItems; i++) v->attrTypes.push_back(a[i].type);
    Mem_Free(&pv);
  }
  return true;
}

// Pointers that edit stores in the structure must stay valid until this function returns, because
// both encoding calls read them after edit is done.
Bytes EditSignedData(const Bytes &p7, uint32_t structType, const std::function<void(AsnSignedData &)> &edit) {
  void *outer = nullptr;
  uint32_t cb = static_cast<uint32_t>(p7.size());
  if (PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_CONTENTINFO, p7.data(), &cb, DER_FLAG_NOCOPY, &outer) != 0)
    return {};
  const AsnContentInfo *ci = static_cast<const AsnContentInfo *>(outer);
  void *inner = nullptr;
  uint32_t cbInner = ci->eContent.cb;
  uint32_t rc = PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_SIGNEDDATA, ci->eContent.pb, &cbInner, 0, &inner);
  // The inner bytes are reached through ci, so outer may be freed only once they are decoded.
  Mem_Free(&outer);
  if (rc != 0) return {};
  edit(*static_cast<AsnSignedData *>(inner));
  uint32_t cbOut = 0;
  Bytes out;
  if (PKCS7_EncodeContents(ASN_ENCODING_TYPE, structType, inner, nullptr, &cbOut) == 0) {
    out.resize(cbOut);
    if (PKCS7_EncodeContents(ASN_ENCODING_TYPE, structType, inner, out.data(), &cbOut) != 0) out.clear();
    out.resize(cbOut);
  }
  Mem_Free(&inner);
  return out;
}

// Attrs must not be empty, as its first byte is overwritten with the SET OF tag.
Bytes FilterAttrs(const Bytes &attrs, const std::function<bool(const AsnAttribute &)> &keep) {
  Bytes set = attrs;
  set[0] = 0x31;
  void *pv = nullptr;
  uint32_t cb = static_cast<uint32_t>(set.size());
  if (X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, set.data(), &cb, 0, &pv) != 0) return {};
  DerArray *list = static_cast<DerArray *>(pv);
  AsnAttribute *a = static_cast<AsnAttribute *>(list->pItems);
  uint32_t n = 0;
  // Packs the kept attributes to the front in place. n never passes i, so no unread entry is
  // overwritten: with three entries and the second refused, a[2] moves to a[1] and n ends as 2.
  for (uint32_t i = 0; i < list->cItems; i++)
    if (keep(a[i])) a[n++] = a[i];
  list->cItems = n;
  uint32_t cbOut = 0;
  Bytes out;
  if (X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, pv, nullptr, &cbOut) == 0) {
    out.resize(cbOut);
    if (X509_EncodeObject(ASN_ENCODING_TYPE, ASN_CERT_ATTRIBUTES, pv, out.data(), &cbOut) != 0) out.clear();
  }
  Mem_Free(&pv);
  return out;
}

bool RunOk(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string CertPem(const Bytes &der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy of the start address.
  const unsigned char *p = der.data();
  std::unique_ptr<X509, void (*)(X509 *)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (x == nullptr) return "";
  std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), x.get());
  char *text = nullptr;
  long n = BIO_get_mem_data(bio.get(), &text);
  // The text lies in the BIO's own memory and has no end mark to rely on, so it is copied by
  // length before the BIO is freed.
  return std::string(text, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY *key) {
  std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // With no cipher and no passphrase the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char *text = nullptr;
  long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(n));
}
