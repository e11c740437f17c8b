// On a 32-bit target the decoded structures have the sizes the structure
// catalogue gives, field for field as an application of the original
// library lays them out: through the templates the engine walks and through
// the layouts the library reads.
#include <gtest/gtest.h>

#include <cstdint>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/pkcs7_asn/asn_layouts.h"

namespace {

static_assert(sizeof(void *) == 4, "this test is built for 32-bit targets only");

enum class Table { kMessage, kCert };

struct TemplateCase {
  const char *name;
  Table table;
  uint32_t dwStructType;
  uint16_t cbExpected;
};

const TemplateCase kTemplates[] = {
    {"SignedData", Table::kMessage, ASN_MSG_SIGNEDDATA, 48},
    {"SM2SigedData", Table::kMessage, ASN_MSG_SM2SIGNEDDATA, 48},
    {"CLASigned2", Table::kMessage, ASN_MSG_CLASIGNED2, 48},
    {"EnvelopData", Table::kMessage, ASN_MSG_ENVELOPDATA, 36},
    {"SM2EnvlpData", Table::kMessage, ASN_MSG_SM2ENVLPDATA, 36},
    {"SignEnvData", Table::kMessage, ASN_MSG_SIGNENVDATA, 68},
    {"SM2SigEvData", Table::kMessage, ASN_MSG_SM2SIGEVDATA, 68},
    {"DigestData", Table::kMessage, ASN_MSG_DIGESTDATA, 36},
    {"EncryptData", Table::kMessage, ASN_MSG_ENCRYPTDATA, 28},
    {"contentInfo", Table::kMessage, ASN_MSG_CONTENTINFO, 12},
    {"signerInfo", Table::kMessage, ASN_MSG_SIGNERINFO, 68},
    {"Recipient", Table::kMessage, ASN_MSG_RECIPIENT, 40},
    {"ClientHello", Table::kMessage, ASN_MSG_CLIENTHELLO, 44},
    {"ServerHello", Table::kMessage, ASN_MSG_SERVERHELLO, 44},
    {"Cert", Table::kCert, ASN_CERT_CERT, 32},
    {"GeneralName (see the layouts below)", Table::kCert, ASN_CERT_GENERALNAME, 20},
    {"TBSCert", Table::kCert, ASN_CERT_TBSCERT, 112},
    {"TBSCert (raw)", Table::kCert, ASN_CERT_TBSCERT_RAW, 112},
    {"Name", Table::kCert, ASN_CERT_NAME, 8},
    {"CAkeyId", Table::kCert, ASN_CERT_CAKEYID, 24},
    {"AltName", Table::kCert, ASN_CERT_ALTNAME, 8},
    {"AuthInfAcces", Table::kCert, ASN_CERT_AUTHINFOACCESS, 8},
    {"CrlDistPoints", Table::kCert, ASN_CERT_CRLDISTPOINTS, 8},
    {"RsaPubKey", Table::kCert, ASN_CERT_RSA_PUBKEY, 16},
    {"RsaPvivateKey", Table::kCert, ASN_CERT_RSA_PRIVKEY, 68},
    {"Digest", Table::kCert, ASN_CERT_DIGEST, 20},
    {"Attributes", Table::kCert, ASN_CERT_ATTRIBUTES, 8},
    {"EccSign", Table::kCert, ASN_CERT_ECCSIGN, 16},
    {"SM2Cipher", Table::kCert, ASN_CERT_SM2CIPHER, 32},
};

const asn_stru *FindTemplate(Table table, uint32_t dwStructType) {
  uint32_t n = 0;
  const AsnStructEntry *rows = table == Table::kMessage ? ASN_MessageTable(&n) : ASN_CertTable(&n);
  for (uint32_t i = 0; i < n; ++i)
    if (rows[i].dwStructType == dwStructType) return rows[i].pTemplate;
  return nullptr;
}

TEST(StructSizes32, EveryCataloguedStructureTypeDecodesIntoItsSize) {
  for (const TemplateCase &c : kTemplates) {
    SCOPED_TRACE(c.name);
    const asn_stru *t = FindTemplate(c.table, c.dwStructType);
    ASSERT_NE(t, nullptr) << "structure type " << c.dwStructType << " has no template";
    EXPECT_EQ(t->cbSize, c.cbExpected);
  }
}

struct LayoutCase {
  const char *name;
  size_t cbLayout;
  size_t cbExpected;
};

// The shared sub-structures and the elements of repeated fields, which have
// no structure type of their own, through their layouts.
const LayoutCase kLayouts[] = {
    {"AlgId", sizeof(AsnAlgId), 12},
    {"issue_Serial", sizeof(AsnIssuerSerial), 16},
    {"encapContentInfo", sizeof(AsnEncapContentInfo), 12},
    {"encedContInf", sizeof(AsnEncedContInf), 24},
    {"signerInfo", sizeof(AsnSignerInfo), 68},
    {"Recipient", sizeof(AsnRecipient), 40},
    {"Extension", sizeof(AsnExtension), 16},
    {"RDNAttr", sizeof(AsnRDNAttr), 16},
    // The catalogue gives GeneralName 16 bytes (a selector and a 12-byte
    // slot), but its ediParty alternative holds two 8-byte fields: the slot
    // is 16 bytes so that it fits, and AccessDesc, which holds one, grows
    // with it.
    {"GeneralName", sizeof(AsnGeneralName), 20},
    {"AccessDesc", sizeof(AsnAccessDesc), 24},
    {"CrlDistPoint", sizeof(AsnCrlDistPoint), 32},
    {"Attribute", sizeof(AsnAttribute), 12},
    {"SignedData", sizeof(AsnSignedData), 48},
    {"EnvelopData", sizeof(AsnEnvelopData), 36},
    {"SignEnvData", sizeof(AsnSignEnvData), 68},
    {"DigestData", sizeof(AsnDigestData), 36},
    {"EncryptData", sizeof(AsnEncryptData), 28},
    {"ClientHello", sizeof(AsnClientHello), 44},
    {"ServerHello", sizeof(AsnServerHello), 44},
    {"Cert", sizeof(AsnCert), 32},
    {"TBSCert", sizeof(AsnTBSCert), 112},
    {"CAkeyId", sizeof(AsnCAkeyId), 24},
    {"RsaPubKey", sizeof(AsnRsaPubKey), 16},
    {"RsaPvivateKey", sizeof(AsnRsaPrivateKey), 68},
    {"Digest", sizeof(AsnDigest), 20},
    {"EccSign", sizeof(AsnEccSign), 16},
    {"SM2Cipher", sizeof(AsnSM2Cipher), 32},
};

TEST(StructSizes32, TheLayoutsHaveTheCataloguedSizes) {
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cbLayout, c.cbExpected);
  }
}

}  // namespace
