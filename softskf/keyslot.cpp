// Container key slots and sealed files.
#include "softskf/keyslot.h"

#include <cstring>

#include "softskf/pin.h"

namespace softskf {

namespace {

// Seals private keys and restricted files under an application's token key, opens them again, and
// moves certificates in and out of containers. KeySlot_Put keeps the public half as a plain blob
// beside the sealed private half, so KeySlot_Public needs no login while KeySlot_Get does. Sealed
// data is bound to a purpose string built from names, which must be identical when it is opened.
// App_RotateTokenKey changes the records in memory only; storing them and the new key is left to
// its caller.
constexpr size_t kSealOverhead = 12 + 16;  // nonce and tag

// The associated data binding a sealed key to its place.
std::string Purpose(const std::string &app, const Container &c, bool bSign) {
  // A sealed key copied to another slot, container or application fails to open, and so does one
  // whose container or application is renamed without resealing.
  return "softskf key\n" + app + "\n" + c.name + (bSign ? "\nsign" : "\nexch");
}

std::string FilePurpose(const App &a, const File &f) { return "softskf file\n" + a.name + "\n" + f.name; }

}  // namespace

uint32_t RequireUser(const AppObj &app) {
  // The role is tested as well as the key, because the administrator's PIN opens the same token
  // key.
  return app.role == kRoleUser && !app.tokenKey.empty() ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
}

uint32_t KeySlot_Private(const ContainerObj &c, uint32_t type, bool bSign, PkeyPtr *key) {
  uint32_t rc = RequireUser(*c.app);
  if (rc != SAR_OK) return rc;
  return WithContainer(c, false, [&](App &, Container &k, bool &) -> uint32_t {
    // An RSA request on an SM2 container counts as a missing key, so callers need not tell the two
    // cases apart.
    if (k.type != type) return SAR_KEYNOTFOUNTERR;
    return KeySlot_Get(*c.app, k, bSign, key);
  });
}

uint32_t Container_ImportCert(HCONTAINER h, BOOL bSign, const BYTE *pbCert, ULONG ulCertLen, CertPick pick) {
  std::shared_ptr<ContainerObj> c;
  if (pbCert == nullptr) return SAR_INVALIDPARAMERR;
  if (ulCertLen == 0 || ulCertLen > kMaxCert) return SAR_INDATALENERR;
  uint32_t rc = Session_Get(h, &c);
  if (rc != SAR_OK) return rc;
  if ((rc = RequireUser(*c->app)) != SAR_OK) return rc;
  return WithApp(*c->app, true, [&](Device &d, App &a, bool &dirty) -> uint32_t {
    Container *k = FindContainer(a, c->name);
    if (k == nullptr) return SAR_INVALIDHANDLEERR;
    Bytes &cert = pick(*k, bSign);
    // The old certificate's bytes are taken off first, since it is replaced: with 1000 bytes used,
    // 400 of them the old certificate, a new one of 600 needs 1200 in total.
    if (Store_UsedSpace(d) - cert.size() + ulCertLen > kTotalSpace) return SAR_NO_ROOM;
    cert.assign(pbCert, pbCert + ulCertLen);
    // Without this flag WithDevice would skip the commit and the change would be lost.
    dirty = true;
    return SAR_OK;
  });
}

uint32_t Container_ExportCert(HCONTAINER h, BOOL bSign, BYTE *pbCert, ULONG *pulCertLen, CertPick pick) {
  std::shared_ptr<ContainerObj> c;
  if (pulCertLen == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t rc = Session_Get(h, &c);
  if (rc != SAR_OK) return rc;
  return WithContainer(*c, false, [&](App &, Container &k, bool &) -> uint32_t {
    const Bytes &cert = pick(k, bSign);
    if (cert.empty()) return SAR_CERTNOTFOUNTERR;
    return PutOutput(pbCert, pulCertLen, cert.data(), cert.size());
  });
}

uint32_t KeySlot_Put(const AppObj &app, Container &c, bool bSign, EVP_PKEY *key) {
  uint32_t rc = RequireUser(app);
  if (rc != SAR_OK) return rc;
  bool rsa = Key_IsRsa(key);
  uint32_t type = rsa ? CONTAINER_RSA : CONTAINER_SM2;
  // A container left without keys may change algorithm; one with a key in either slot may not.
  if (c.type != CONTAINER_EMPTY && c.type != type && (c.sign.Present() || c.exch.Present()))
    return SAR_KEYINFOTYPEERR;
  Bytes pub;
  if (rsa) {
    RSAPUBLICKEYBLOB blob;
    if (!Rsa_ToPublicBlob(key, &blob)) return SAR_FAIL;
    pub.assign(reinterpret_cast<uint8_t *>(&blob), reinterpret_cast<uint8_t *>(&blob) + sizeof blob);
  } else {
    ECCPUBLICKEYBLOB blob;
    if (!Sm2_ToPublicBlob(key, &blob)) return SAR_FAIL;
    pub.assign(reinterpret_cast<uint8_t *>(&blob), reinterpret_cast<uint8_t *>(&blob) + sizeof blob);
  }
  Secret der;
  Bytes sealed;
  // Both halves are built before the slot is touched, so a failure up to here leaves the container
  // as it was.
  if (!Key_ToDer(key, &der) || !Seal(app.tokenKey, der.data(), der.size(), Purpose(app.name, c, bSign), &sealed))
    return SAR_FAIL;
  KeySlot &slot = bSign ? c.sign : c.exch;
  slot.publicBlob = std::move(pub);
  slot.sealedPrivate = std::move(sealed);
  if (c.type != type) {
    // A container that changes algorithm keeps no key of the old one.
    (bSign ? c.exch : c.sign) = KeySlot();
    c.type = type;
  }
  return SAR_OK;
}

uint32_t KeySlot_Get(const AppObj &app, const Container &c, bool bSign, PkeyPtr *key) {
  uint32_t rc = RequireUser(app);
  if (rc != SAR_OK) return rc;
  const KeySlot &slot = bSign ? c.sign : c.exch;
  if (!slot.Present()) return SAR_KEYNOTFOUNTERR;
  Secret der;
  // A sealed key that does not open is reported just like an empty slot.
  if (!Unseal(app.tokenKey, slot.sealedPrivate, Purpose(app.name, c, bSign), &der)) return SAR_KEYNOTFOUNTERR;
  *key = Key_FromDer(der);
  return *key != nullptr ? SAR_OK : SAR_KEYNOTFOUNTERR;
}

bool File_IsSealed(const File &f) { return f.readRights != SECURE_ANYONE_ACCOUNT; }

size_t File_Size(const File &f) {
  if (!File_IsSealed(f)) return f.data.size();
  // GCM ciphertext is as long as its plaintext, so 128 stored bytes mean 100 of content. Data no
  // longer than the overhead counts as empty, which avoids an unsigned wrap.
  return f.data.size() > kSealOverhead ? f.data.size() - kSealOverhead : 0;
}

uint32_t File_Read(const App &a, const File &f, const Secret &tokenKey, Secret *content) {
  if (!File_IsSealed(f)) {
    content->assign(f.data.begin(), f.data.end());
    return SAR_OK;
  }
  if (tokenKey.empty()) return SAR_USER_NOT_LOGGED_IN;
  return Unseal(tokenKey, f.data, FilePurpose(a, f), content) ? SAR_OK : SAR_FILEERR;
}

uint32_t File_Write(const App &a, File &f, const Secret &tokenKey, const Secret &content) {
  if (!File_IsSealed(f)) {
    f.data.assign(content.begin(), content.end());
    return SAR_OK;
  }
  if (tokenKey.empty()) return SAR_USER_NOT_LOGGED_IN;
  Bytes sealed;
  // Sealing goes into a separate buffer, so the old content survives a failure.
  if (!Seal(tokenKey, content.data(), content.size(), FilePurpose(a, f), &sealed)) return SAR_FAIL;
  f.data = std::move(sealed);
  return SAR_OK;
}

// A failure part way leaves some records under the new key and *newKey unset, so the caller must
// not store the application then.
uint32_t App_RotateTokenKey(App &a, const Secret &oldKey, Secret *newKey) {
  Secret next = RandomSecret(kTokenKeyLen);
  if (next.empty()) return SAR_GENRANDERR;
  for (Container &c : a.containers) {
    for (bool bSign : {true, false}) {
      KeySlot &slot = bSign ? c.sign : c.exch;
      if (!slot.Present()) continue;
      // The names do not change here, so one purpose string serves both opening and resealing.
      std::string purpose = Purpose(a.name, c, bSign);
      Secret der;
      Bytes sealed;
      if (!Unseal(oldKey, slot.sealedPrivate, purpose, &der) || !Seal(next, der.data(), der.size(), purpose, &sealed))
        return SAR_FAIL;
      slot.sealedPrivate = std::move(sealed);
    }
  }
  for (File &f : a.files) {
    if (!File_IsSealed(f)) continue;
    Secret content;
    uint32_t rc = File_Read(a, f, oldKey, &content);
    if (rc == SAR_OK) rc = File_Write(a, f, next, content);
    if (rc != SAR_OK) return rc;
  }
  *newKey = std::move(next);
  return SAR_OK;
}

uint32_t KeySlot_Public(const Container &c, bool bSign, PkeyPtr *key) {
  const KeySlot &slot = bSign ? c.sign : c.exch;
  if (!slot.Present()) return SAR_KEYNOTFOUNTERR;
  // The size must match the blob type exactly, or the copy below would read past the stored bytes.
  if (c.type == CONTAINER_RSA && slot.publicBlob.size() == sizeof(RSAPUBLICKEYBLOB)) {
    RSAPUBLICKEYBLOB blob;
    memcpy(&blob, slot.publicBlob.data(), sizeof blob);
    *key = Rsa_FromPublicBlob(blob);
  } else if (c.type == CONTAINER_SM2 && slot.publicBlob.size() == sizeof(ECCPUBLICKEYBLOB)) {
    ECCPUBLICKEYBLOB blob;
    memcpy(&blob, slot.publicBlob.data(), sizeof blob);
    *key = Sm2_FromPublicBlob(blob);
  }
  return *key != nullptr ? SAR_OK : SAR_KEYNOTFOUNTERR;
}

}  // namespace softskf
