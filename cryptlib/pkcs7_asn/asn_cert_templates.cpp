// The certificate table: X.509 structures, names and extensions, RSA keys,
// the SM2 signature and cipher structures, and the attribute set.
#include "cryptlib/pkcs7_asn/asn_templates.h"

using namespace asn_tpl;

const asn_stru asn_tpl::g_AsnAlgIdItems[2] = {
    Oid("algorithm"),
    Any("algparams", 0, static_cast<uint16_t>(kOpt | ASN_KEEP_EMPTY)),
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
    Octets("AttrValue2", 2, DER_TAG_OCTET_STRING),
    Octets("AttrValue3", 3, DER_TAG_NUMERIC_STRING),
    Octets("AttrValue4", 4, DER_TAG_PRINTABLE_STRING),
    Octets("AttrValue5", 5, DER_TAG_TELETEX_STRING),
    Octets("AttrValue6", 6, DER_TAG_VIDEOTEX_STRING),
    Octets("AttrValue7", 7, DER_TAG_IA5_STRING),
    Octets("AttrValue8", 8, DER_TAG_GRAPHIC_STRING),
    Octets("AttrValue9", 9, DER_TAG_VISIBLE_STRING),
    Octets("AttrValue10", 10, DER_TAG_GENERAL_STRING),
    Octets("AttrValue11", 11, DER_TAG_UNIVERSAL_STRING),
    Leaf("AttrValue12", DER_TAG_BMP_STRING, DER_BMPSTRING, Size<DerBlob>(), 12),
    Leaf("AttrValue13", DER_TAG_UTF8_STRING, DER_UTF8STRING, Size<DerBlob>(), 13),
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
    Octets("rfc822Name", Ctx(1), DER_TAG_IA5_STRING),
    Octets("dNSName", Ctx(2), DER_TAG_IA5_STRING),
    Octets("x400Address", Ctx(3), DER_TAG_IA5_STRING),
    Any("dirName", DER_TAG_SEQUENCE, CtxExplicit(4)),
    Seq("ediParty", Size<AsnEdiParty>(), kEdiPartyItems, Ctx(5)),
    Octets("URL", Ctx(6), DER_TAG_IA5_STRING),
    Octets("iPAddress", Ctx(7), DER_TAG_OCTET_STRING),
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
    Leaf("critical", DER_TAG_BOOLEAN, DER_BOOL, Size<uint32_t>(), ASN_DEFAULT | 0),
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
    Any("CertIssuer", DER_TAG_SEQUENCE, static_cast<uint16_t>(Ctx(1) | kOpt)),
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
    Any("ToBeSigned", DER_TAG_SEQUENCE),
    AlgId("SignAlgId"),
    Bits("Signature"),
};
const asn_stru kCert = Seq("Cert", Size<AsnCert>(), kCertItems);

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
// (UTCTime or GeneralizedTime, either form is accepted)
const asn_stru kValidityItems[] = {
    Leaf("NotBefore", DER_TAG_UTC_TIME, DER_UTCTIME, Size<CertTime>()),
    Leaf("NotAfter", DER_TAG_UTC_TIME, DER_UTCTIME, Size<CertTime>()),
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
      BigInt("SerialNum"), AlgId("SignAlgId"), Any("Issuer", DER_TAG_SEQUENCE),          \
      Seq("Vilidity", Size<AsnValidity>(), kValidityItems), Any("Subject", DER_TAG_SEQUENCE), \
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
    {ASN_CERT_CERT, &kCert},
    {ASN_CERT_TBSCERT_ALT, &kTbsCert},
    {ASN_CERT_TBSCERT, &kTbsCert},
    {ASN_CERT_TBSCERT_RAW, &kTbsCertRaw},
    {ASN_CERT_TBSCERTLIST, nullptr},  // TBSCertList
    {ASN_CERT_TBSCERTLIST_ALT, nullptr},  // TBSCertList
    {ASN_CERT_TBSCERTREQ, nullptr},  // TBSCertReq
    {ASN_CERT_RSA_PUBKEY, &kRsaPubKey},
    {ASN_CERT_RSA_PRIVKEY, &kRsaPrivateKey},
    {ASN_CERT_ALTNAME, &kAltName},
    {ASN_CERT_GENERALNAME, &kGeneralName},
    {ASN_CERT_DIGEST, &kDigest},
    {ASN_CERT_CONSTRAINTS2, nullptr},  // Constraints2
    {ASN_CERT_CAKEYID, &kCAkeyId},
    {ASN_CERT_CAKEYID2, nullptr},  // CAkeyId2
    {ASN_CERT_AUTHINFOACCESS, &kAuthInfAcces},
    {ASN_CERT_MULTIINT, &kMultiInt},
    {ASN_CERT_EXTENSIONS, &kExtensions},
    {ASN_CERT_NAME, &kName},
    {ASN_CERT_NAME2, &kName2},
    {ASN_CERT_CRLDISTPOINTS, &kCrlDistPoints},
    {ASN_CERT_EXTKEYUSAGE, &kExtKeyUsage},
    {ASN_CERT_CRLENTRY, nullptr},  // crlEntry
    {ASN_CERT_CRLENTRIES, nullptr},  // crlEntrys
    {ASN_CERT_ATTRIBUTES, &kAttributes},
    {ASN_CERT_OCSPRESP, nullptr},  // OCSPResp
    {ASN_CERT_REQCERT, nullptr},  // ReqCert
    {ASN_CERT_TBSOCSPREQ, nullptr},  // TBSOCSPReq
    {ASN_CERT_TBSOCSPREQ_ALT, nullptr},  // TBSOCSPReq
    {ASN_CERT_OCSPREQ, nullptr},  // OCSPReq
    {ASN_CERT_TBSOCSPRESP, nullptr},  // TBSOCSPResp
    {ASN_CERT_TBSOCSPRESP_ALT, nullptr},  // TBSOCSPResp
    {ASN_CERT_OCSPBASERESP, nullptr},  // OCSPBaseResp
    {ASN_CERT_SINGLERESP, nullptr},  // SingleResp
    {ASN_CERT_ECCSIGN, &kEccSign},
    {ASN_CERT_SM2CIPHER, &kSM2Cipher},
    {ASN_CERT_SM2ENVELOPK, nullptr},  // SM2EnvelopK
    {ASN_CERT_GENERALNAMES, &kGeneralNames},
};
static_assert(sizeof kCertTable / sizeof kCertTable[0] == 38, "the certificate table has 38 rows");

}  // namespace

const AsnStructEntry *ASN_CertTable(uint32_t *pcEntries) {
  if (pcEntries != nullptr) *pcEntries = sizeof kCertTable / sizeof kCertTable[0];
  return kCertTable;
}
