// Vendor extensions: decryption with the container's encryption key, the CA
// certificate of a container, SM2 key pairs handed out or imported into the
// signing slot, and point arithmetic with a container key. Left out of
// libsoftskf-min.so.
#include <cstring>

#include "softskf/keyslot.h"

using namespace softskf;

namespace {

constexpr uint32_t kMaxEccPlain = 1024;

}  // namespace

SKF_ENTRY(SKF_RSADecrypt)(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen) {
  return Session_Run("SKF_RSADecrypt", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pbIn == nullptr || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    PkeyPtr key;
    if ((rc = KeySlot_Private(*c, CONTAINER_RSA, false, &key)) != SAR_OK) return rc;
    Secret plain;
    if ((rc = Rsa_DecryptType2(key.get(), pbIn, ulInLen, &plain)) != SAR_OK) return rc;
    return PutOutput(pbOut, pulOutLen, plain.data(), plain.size());
  });
}

SKF_ENTRY(SKF_ECCDecrypt)(HCONTAINER hContainer, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,
                          ULONG *pulPlainTextLen) {
  return Session_Run("SKF_ECCDecrypt", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pCipherText == nullptr || pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pCipherText->CipherLen == 0 || pCipherText->CipherLen > kMaxEccPlain) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    if ((rc = RequireUser(*c->app)) != SAR_OK) return rc;
    if (pbPlainText == nullptr || *pulPlainTextLen < pCipherText->CipherLen) {
      *pulPlainTextLen = pCipherText->CipherLen;
      return pbPlainText == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    PkeyPtr key;
    if ((rc = KeySlot_Private(*c, CONTAINER_SM2, false, &key)) != SAR_OK) return rc;
    Secret plain;
    if ((rc = Sm2_Decrypt(key.get(), pCipherText, &plain)) != SAR_OK) return rc;
    return PutOutput(pbPlainText, pulPlainTextLen, plain.data(), plain.size());
  });
}

// The container's CA certificate; the flag argument of the pick is unused.
static Bytes &CaCert(Container &c, BOOL) { return c.caCert; }

SKF_ENTRY(SKF_ImportCACertificate)(HCONTAINER hContainer, BYTE *pbCert, ULONG ulCertLen) {
  return Session_Run("SKF_ImportCACertificate",
                     [&]() -> ULONG { return Container_ImportCert(hContainer, FALSE, pbCert, ulCertLen, CaCert); });
}

SKF_ENTRY(SKF_ExportCACertificate)(HCONTAINER hContainer, BYTE *pbCert, ULONG *pulCertLen) {
  return Session_Run("SKF_ExportCACertificate",
                     [&]() -> ULONG { return Container_ExportCert(hContainer, FALSE, pbCert, pulCertLen, CaCert); });
}

// A key pair made by the token and handed out whole; the container's slots
// do not change.
SKF_ENTRY(SKF_GenECCKeyPairEx)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubBlob,
                               ECCPRIVATEKEYBLOB *pPriBlob) {
  return Session_Run("SKF_GenECCKeyPairEx", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pPubBlob == nullptr || pPriBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    PkeyPtr key = Key_GenerateSm2();
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    memset(&pri, 0, sizeof pri);
    pri.BitLen = 256;
    if (key == nullptr || !Sm2_ToPublicBlob(key.get(), &pub) || !Sm2_PrivateValue(key.get(), pri.PrivateKey + 32))
      return SAR_FAIL;
    memcpy(pPubBlob, &pub, sizeof pub);
    memcpy(pPriBlob, &pri, sizeof pri);
    OPENSSL_cleanse(&pri, sizeof pri);
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_ImportECCKeyPair2)(HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob) {
  return Session_Run("SKF_ImportECCKeyPair2", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    return ImportEnveloped(*c, pEnvelopedKeyBlob, true);
  });
}

// pOut = d·P + Q with d the private key of ulKeySpec (1 encryption, 2
// signing, 0 the number 1); a zero or null P is the base point, a zero or
// null Q the point at infinity. pK is not used.
SKF_ENTRY(SKF_ECCMultAdd)(HCONTAINER hContainer, ULONG ulKeySpec, ECCPRIVATEKEYBLOB *, ECCPUBLICKEYBLOB *pP,
                          ECCPUBLICKEYBLOB *pQ, ECCPUBLICKEYBLOB *pOut) {
  return Session_Run("SKF_ECCMultAdd", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pOut == nullptr) return SAR_INVALIDPARAMERR;
    if (ulKeySpec > 2) return SAR_KEYUSAGEERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    PkeyPtr key;
    if (ulKeySpec != 0 && (rc = KeySlot_Private(*c, CONTAINER_SM2, ulKeySpec == 2, &key)) != SAR_OK) return rc;
    ECCPUBLICKEYBLOB out;
    if ((rc = Sm2_MultAdd(key.get(), pP, pQ, &out)) != SAR_OK) return rc;
    memcpy(pOut, &out, sizeof out);
    return SAR_OK;
  });
}
