// The certificate table: X.509 structures, names and extensions, RSA keys,
// the SM2 signature and cipher structures, and the attribute set.
#include "cryptlib/pkcs7_asn/asn_templates.h"

using namespace asn_tpl;

const asn_stru asn_tpl::g_AsnAlgIdItems[2] = {
    Oid("algorithm"),
    Any("algparams", 0, kOpt),
};

namespace {

// -------------------------------------------------------------- names

// AttributeTypeAndValue ::= SEQUENCE {
//   type   OBJECT IDENTIFIER,
//   value  CHOICE {            -- chosen by the element's tag
//     ANY, OCTET STRING, NumericString, PrintableString, TeletexString,
//     VideotexString, IA5String, GraphicString, VisibleString,
//     GeneralString, UniversalString, BMPString, UTF8String } }
// BMPString and UTF8String values are converted to library text.
const asn_stru kRdnValueAlts[] = {
    Any("AttrValue1", 0, 1),
    Octets("AttrValue2", 2, 0x04),
    Octets("AttrValue3", 3, 0x12),
    Octets("AttrValue4", 4, 0x13),
    Octets("AttrValue5", 5, 0x14),
    Octets("AttrValue6", 6, 0x15),
    Octets("AttrValue7", 7, 0x16),
    Octets("AttrValue8", 8, 0x19),
    Octets("AttrValue9", 9, 0x1A),
    Octets("AttrValue10", 10, 0x1B),
    Octets("AttrValue11", 11, 0x1C),
    Leaf("AttrValue12", 0x1E, DER_BMPSTRING, Size<DerBlob>(), 12),
    Leaf("AttrValue13", 0x0C, DER_UTF8STRING, Size<DerBlob>(), 13),
};
const asn_stru kRdnAttrItems[] = {
    Oid("type"),
    Choice("value", ASN_CHOICE_TAG, Size<AsnChoiceBlob>(), kRdnValueAlts),
};
const asn_stru kRdnAttr = Seq("RDNAttr", Size<AsnRDNAttr>(), kRdnAttrItems);
// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
const asn_stru kRdn = SetOf("RDN", kRdnAttr);
// Name ::= SEQUENCE OF RelativeDistinguishedName
const asn_stru kName = SeqOf("Name", kRdn);
// Names ::= SEQUENCE OF Name
const asn_stru kName2 = SeqOf("Name2", kName);

// ------------------------------------------------------- general names

// OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }
const asn_stru kOtherNameItems[] = {
    Oid("type-id"),
    Any("value", 0, CtxExplicit(0)),
};
// EDIPartyName ::= SEQUENCE { nameAssigner [0] ANY OPTIONAL, partyName [1] ANY }
const asn_stru kEdiPartyItems[] = {
    Any("nameAssigner", 0, static_cast<uint16_t>(Ctx(0) | kOpt)),
    Any("partyName", 0, Ctx(1)),
};
// GeneralName ::= CHOICE {
//   otherName      [0] IMPLICIT OtherName,
//   rfc822Name     [1] IMPLICIT IA5String,
//   dNSName        [2] IMPLICIT IA5String,
//   x400Address    [3] IMPLICIT IA5String,
//   directoryName  [4] EXPLICIT Name,
//   ediPartyName   [5] IMPLICIT EDIPartyName,
//   URI            [6] IMPLICIT IA5String,
//   iPAddress      [7] IMPLICIT OCTET STRING,
//   registeredID   [8] IMPLICIT OBJECT IDENTIFIER }
const asn_stru kGeneralNameAlts[] = {
    Seq("otherName", Size<AsnOtherName>(), kOtherNameItems, Ctx(0)),
    Octets("rfc822Name", Ctx(1), 0x16),
    Octets("dNSName", Ctx(2), 0x16),
    Octets("x400Address", Ctx(3), 0x16),
    Any("dirName", 0x30, CtxExplicit(4)),
    Seq("ediParty", Size<AsnEdiParty>(), kEdiPartyItems, Ctx(5)),
    Octets("URL", Ctx(6), 0x16),
    Octets("iPAddress", Ctx(7), 0x04),
    Oid("registeredID", Ctx(8)),
};
const asn_stru kGeneralName = Choice("GeneralName", ASN_CHOICE_POS, Size<AsnGeneralName>(), kGeneralNameAlts);
// GeneralNames ::= SEQUENCE OF GeneralName
const asn_stru kGeneralNames = SeqOf("GeneralNames", kGeneralName);
// SubjectAltName ::= GeneralNames
const asn_stru kAltName = SeqOf("AltName", kGeneralName);

// ---------------------------------------------------------- extensions

// Extension ::= SEQUENCE {
//   extnID     OBJECT IDENTIFIER,
//   critical   BOOLEAN DEFAULT FALSE,
//   extnValue  OCTET STRING }
const asn_stru kExtensionItems[] = {
    Oid("extnID"),
    Leaf("critical", 0x01, DER_BOOL, Size<uint32_t>(), ASN_DEFAULT | 0),
    Octets("extnValue"),
};
const asn_stru kExtension = Seq("Extension", Size<AsnExtension>(), kExtensionItems);
// Extensions ::= SEQUENCE OF Extension
const asn_stru kExtensions = SeqOf("Extensions", kExtension);

// AuthorityKeyIdentifier ::= SEQUENCE {
//   keyIdentifier              [0] IMPLICIT OCTET STRING OPTIONAL,
//   authorityCertIssuer        [1] IMPLICIT GeneralNames OPTIONAL,
//   authorityCertSerialNumber  [2] IMPLICIT INTEGER OPTIONAL }
const asn_stru kCAkeyIdItems[] = {
    Octets("keyId", static_cast<uint16_t>(Ctx(0) | kOpt)),
    Any("CertIssuer", 0x30, static_cast<uint16_t>(Ctx(1) | kOpt)),
    BigInt("CertSerial", static_cast<uint16_t>(Ctx(2) | kOpt)),
};
const asn_stru kCAkeyId = Seq("CAkeyId", Size<AsnCAkeyId>(), kCAkeyIdItems);

// AccessDescription ::= SEQUENCE {
//   accessMethod    OBJECT IDENTIFIER,
//   accessLocation  GeneralName }
const asn_stru kAccessDescFields[] = {
    Oid("AccessMethod"),
    Choice("accessLocation", ASN_CHOICE_POS, Size<AsnGeneralName>(), kGeneralNameAlts),
};
const asn_stru kAccessDesc = Seq("AccessDesc", Size<AsnAccessDesc>(), kAccessDescFields);
// AuthorityInfoAccessSyntax ::= SEQUENCE OF AccessDescription
const asn_stru kAuthInfAcces = SeqOf("AuthInfAcces", kAccessDesc);

// DistributionPointName ::= CHOICE {
//   fullName                 [0] IMPLICIT GeneralNames,
//   nameRelativeToCRLIssuer  [1] IMPLICIT RelativeDistinguishedName }
const asn_stru kDistPointAlts[] = {
    SeqOf("fullName", kGeneralName, Ctx(0)),
    SetOf("IssuerRDN", kRdnAttr, Ctx(1)),
};
// DistributionPoint ::= SEQUENCE {
//   distributionPoint  [0] EXPLICIT DistributionPointName OPTIONAL,
//   reasons            [1] IMPLICIT ReasonFlags OPTIONAL,
//   cRLIssuer          [2] IMPLICIT GeneralNames OPTIONAL }
const asn_stru kCrlDistPointItems[] = {
    Choice("distPoint", ASN_CHOICE_POS, Size<AsnDistPointName>(), kDistPointAlts,
           static_cast<uint16_t>(CtxExplicit(0) | kOpt)),
    Bits("reasons", static_cast<uint16_t>(Ctx(1) | kOpt)),
    SeqOf("cRLIssuer", kGeneralName, static_cast<uint16_t>(Ctx(2) | kOpt)),
};
const asn_stru kCrlDistPoint = Seq("CrlDistPoint", Size<AsnCrlDistPoint>(), kCrlDistPointItems);
// CRLDistributionPoints ::= SEQUENCE OF DistributionPoint
const asn_stru kCrlDistPoints = SeqOf("CrlDistPoints", kCrlDistPoint);

// ExtKeyUsageSyntax ::= SEQUENCE OF KeyPurposeId (OBJECT IDENTIFIER)
const asn_stru kKeyPurpose = Oid("KeyPurposeId");
const asn_stru kExtKeyUsage = SeqOf("ExtKeyUsage", kKeyPurpose);

// -------------------------------------------------------- certificates

// Certificate ::= SEQUENCE {
//   tbsCertificate      TBSCertificate,   -- kept as DER
//   signatureAlgorithm  AlgorithmIdentifier,
//   signatureValue      BIT STRING }
const asn_stru kCertItems[] = {
    Any("ToBeSigned", 0x30),
    AlgId("SignAlgId"),
    Bits("Signature"),
};
const asn_stru kCert = Seq("Cert", Size<AsnCert>(), kCertItems);

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
// (UTCTime or GeneralizedTime, either form is accepted)
const asn_stru kValidityItems[] = {
    Leaf("NotBefore", 0x17, DER_UTCTIME, Size<CertTime>()),
    Leaf("NotAfter", 0x17, DER_UTCTIME, Size<CertTime>()),
};
// SubjectPublicKeyInfo ::= SEQUENCE {
//   algorithm         AlgorithmIdentifier,
//   subjectPublicKey  BIT STRING }
const asn_stru kPKInfoItems[] = {
    AlgId("algorithm"),
    Bits("PublicKey"),
};

// TBSCertificate ::= SEQUENCE {
//   version               [0] EXPLICIT Version DEFAULT v1,
//   serialNumber          CertificateSerialNumber,
//   signature             AlgorithmIdentifier,
//   issuer                Name,              -- kept as DER
//   validity              Validity,
//   subject               Name,              -- kept as DER
//   subjectPublicKeyInfo  SubjectPublicKeyInfo,
//   issuerUniqueID        [1] IMPLICIT UniqueIdentifier OPTIONAL,
//   subjectUniqueID       [2] IMPLICIT UniqueIdentifier OPTIONAL,
//   extensions            [3] EXPLICIT Extensions OPTIONAL }
#define TBS_CERT_FIELDS                                                      \
  Uint("Version", static_cast<uint16_t>(CtxExplicit(0) | kOpt | ASN_DEFAULT)), \
      BigInt("SerialNum"), AlgId("SignAlgId"), Any("Issuer", 0x30),          \
      Seq("Vilidity", Size<AsnValidity>(), kValidityItems), Any("Subject", 0x30), \
      Seq("PKInfo", Size<AsnPKInfo>(), kPKInfoItems),                        \
      Bits("IssuerUid", static_cast<uint16_t>(Ctx(1) | kOpt)),               \
      Bits("SubjectUid", static_cast<uint16_t>(Ctx(2) | kOpt))
const asn_stru kTbsCertItems[] = {
    TBS_CERT_FIELDS,
    SeqOf("Extensions", kExtension, static_cast<uint16_t>(CtxExplicit(3) | kOpt)),
};
// The same without decoding the extensions: the field stays zero.
const asn_stru kTbsCertRawItems[] = {
    TBS_CERT_FIELDS,
    Skipped("Extensions", Size<DerArray>(), static_cast<uint16_t>(CtxExplicit(3) | kOpt)),
};
#undef TBS_CERT_FIELDS
const asn_stru kTbsCert = Seq("TBSCert", Size<AsnTBSCert>(), kTbsCertItems);
const asn_stru kTbsCertRaw = Seq("TBSCert", Size<AsnTBSCert>(), kTbsCertRawItems);

// -------------------------------------------------------- RSA, digests

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
const asn_stru kRsaPubKeyItems[] = {
    BigInt("modulus"),
    BigInt("pubExp"),
};
const asn_stru kRsaPubKey = Seq("RsaPubKey", Size<AsnRsaPubKey>(), kRsaPubKeyItems);

// RSAPrivateKey ::= SEQUENCE {
//   version, modulus, publicExponent, privateExponent, prime1, prime2,
//   exponent1, exponent2, coefficient  -- all INTEGER }
const asn_stru kRsaPrivateKeyItems[] = {
    Uint("Version"),      BigInt("modulus"),   BigInt("pubExp"),    BigInt("privExp"),     BigInt("prime1"),
    BigInt("prime2"),     BigInt("exponent1"), BigInt("exponent2"), BigInt("coefficient"),
};
const asn_stru kRsaPrivateKey = Seq("RsaPvivateKey", Size<AsnRsaPrivateKey>(), kRsaPrivateKeyItems);

// DigestInfo ::= SEQUENCE {
//   digestAlgorithm  AlgorithmIdentifier,
//   digest           OCTET STRING }
const asn_stru kDigestItems[] = {
    AlgId("HashAlgId"),
    Octets("HashBlob"),
};
const asn_stru kDigest = Seq("Digest", Size<AsnDigest>(), kDigestItems);

// A lone INTEGER.
const asn_stru kMultiInt = BigInt("MultiInt");

// ------------------------------------------------------------ attributes

// Attribute ::= SEQUENCE {
//   type    OBJECT IDENTIFIER,
//   values  SET OF ANY }
const asn_stru kAttrValue = Any("value");
const asn_stru kAttributeItems[] = {
    Oid("type"),
    SetOf("values", kAttrValue),
};
const asn_stru kAttribute = Seq("Attribute", Size<AsnAttribute>(), kAttributeItems);
// Attributes ::= SET OF Attribute
const asn_stru kAttributes = SetOf("Attributes", kAttribute);

// ------------------------------------------------------------------ SM2

// SM2Signature ::= SEQUENCE { r INTEGER, s INTEGER }
const asn_stru kEccSignItems[] = {
    BigInt("r"),
    BigInt("s"),
};
const asn_stru kEccSign = Seq("EccSign", Size<AsnEccSign>(), kEccSignItems);

// SM2Cipher ::= SEQUENCE {
//   XCoordinate INTEGER, YCoordinate INTEGER,
//   HASH OCTET STRING, CipherText OCTET STRING }
const asn_stru kSM2CipherItems[] = {
    BigInt("x"),
    BigInt("y"),
    Octets("Hash"),
    Octets("CipherText"),
};
const asn_stru kSM2Cipher = Seq("SM2Cipher", Size<AsnSM2Cipher>(), kSM2CipherItems);

// Named in the table without a field list; no operation uses them.
const AsnStructEntry kCertTable[] = {
    {1, &kCert},
    {2, &kTbsCert},
    {102, &kTbsCert},
    {116, &kTbsCertRaw},
    {3, nullptr},    // TBSCertList
    {103, nullptr},  // TBSCertList
    {4, nullptr},    // TBSCertReq
    {19, &kRsaPubKey},
    {43, &kRsaPrivateKey},
    {12, &kAltName},
    {100, &kGeneralName},
    {101, &kDigest},
    {15, nullptr},  // Constraints2
    {9, &kCAkeyId},
    {31, nullptr},  // CAkeyId2
    {32, &kAuthInfAcces},
    {28, &kMultiInt},
    {5, &kExtensions},
    {7, &kName},
    {118, &kName2},
    {35, &kCrlDistPoints},
    {36, &kExtKeyUsage},
    {104, nullptr},  // crlEntry
    {105, nullptr},  // crlEntrys
    {48, &kAttributes},
    {112, nullptr},  // OCSPResp
    {106, nullptr},  // ReqCert
    {108, nullptr},  // TBSOCSPReq
    {109, nullptr},  // TBSOCSPReq
    {110, nullptr},  // OCSPReq
    {113, nullptr},  // TBSOCSPResp
    {114, nullptr},  // TBSOCSPResp
    {111, nullptr},  // OCSPBaseResp
    {115, nullptr},  // SingleResp
    {201, &kEccSign},
    {203, &kSM2Cipher},
    {204, nullptr},  // SM2EnvelopK
    {117, &kGeneralNames},
};
static_assert(sizeof kCertTable / sizeof kCertTable[0] == 38, "the certificate table has 38 rows");

}  // namespace

const AsnStructEntry *ASN_CertTable(uint32_t *pcEntries) {
  if (pcEntries != nullptr) *pcEntries = sizeof kCertTable / sizeof kCertTable[0];
  return kCertTable;
}
