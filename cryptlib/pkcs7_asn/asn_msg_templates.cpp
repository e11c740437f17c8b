// The message table: PKCS#7 content structures in their RSA and SM2 forms
// and in the user-identifier variant, and the authentication hellos.
#include "cryptlib/pkcs7_asn/asn_templates.h"

using namespace asn_tpl;

namespace {

// IssuerAndSerialNumber ::= SEQUENCE {
//   issuer        Name,       -- kept as DER
//   serialNumber  CertificateSerialNumber }
const asn_stru kIssuerSerialItems[] = {
    Any("Issuer", DER_TAG_SEQUENCE),
    BigInt("SerialNum"),
};
// UserIdAndKeyId ::= SEQUENCE {
//   userPid  SEQUENCE { ... },   -- kept as DER
//   syskid   [0] IMPLICIT OCTET STRING OPTIONAL }
const asn_stru kUpidSkidItems[] = {
    Any("userPid", DER_TAG_SEQUENCE),
    Octets("syskid", static_cast<uint16_t>(Ctx(0) | kOpt)),
};
constexpr asn_stru IssuerSerial() { return Seq("issue_Serial", Size<AsnIssuerSerial>(), kIssuerSerialItems); }
constexpr asn_stru UpidSkid() { return Seq("upid&skid", Size<AsnIssuerSerial>(), kUpidSkidItems); }

// EncapsulatedContentInfo ::= SEQUENCE {
//   eContentType  ContentType,
//   eContent      [0] EXPLICIT OCTET STRING OPTIONAL }
const asn_stru kEncapItems[] = {
    Oid("eContentType"),
    Octets("eContent", static_cast<uint16_t>(CtxExplicit(0) | kOpt)),
};
constexpr asn_stru Encap() { return Seq("encapContentInfo", Size<AsnEncapContentInfo>(), kEncapItems); }

// ContentInfo ::= SEQUENCE {
//   contentType  ContentType,
//   content      [0] EXPLICIT ANY DEFINED BY contentType }
const asn_stru kContentInfoItems[] = {
    Oid("contentType"),
    Any("content", 0, CtxExplicit(0)),
};
constexpr asn_stru InnerContentInfo() { return Seq("contentInfo", Size<AsnContentInfo>(), kContentInfoItems); }

// EncryptedContentInfo ::= SEQUENCE {
//   contentType                 ContentType,
//   contentEncryptionAlgorithm  AlgorithmIdentifier,
//   encryptedContent            [0] IMPLICIT OCTET STRING OPTIONAL }
const asn_stru kEncedContInfItems[] = {
    Oid("contentType"),
    AlgId("contEncAlg"),
    Octets("encedContent", static_cast<uint16_t>(Ctx(0) | kOpt)),
};
constexpr asn_stru EncedContInf() { return Seq("encedContInf", Size<AsnEncedContInf>(), kEncedContInfItems); }

// certificates  [0] IMPLICIT SET OF Certificate OPTIONAL  -- each kept as DER
// crls          [1] IMPLICIT SET OF CertificateRevocationList OPTIONAL
const asn_stru kCertificate = Any("certificate");
const asn_stru kCrl = Any("crl");
constexpr asn_stru Certificates(const char *name) {
  return SetOf(name, kCertificate, static_cast<uint16_t>(Ctx(0) | kOpt));
}
constexpr asn_stru Crls() { return SetOf("crls", kCrl, static_cast<uint16_t>(Ctx(1) | kOpt)); }
// digestAlgorithms  SET OF DigestAlgorithmIdentifier
const asn_stru kDigestAlg = AlgId("digestAlg");
constexpr asn_stru DigestAlgs() { return SetOf("digestAlgs", kDigestAlg); }

// SignerInfo ::= SEQUENCE {
//   version                    Version,
//   issuerAndSerialNumber      IssuerAndSerialNumber,
//   digestAlgorithm            DigestAlgorithmIdentifier,
//   authenticatedAttributes    [0] IMPLICIT Attributes OPTIONAL,  -- kept as DER
//   digestEncryptionAlgorithm  DigestEncryptionAlgorithmIdentifier,
//   encryptedDigest            EncryptedDigest,
//   unauthenticatedAttributes  [1] IMPLICIT Attributes OPTIONAL } -- kept as DER
const asn_stru kSignerInfoItems[] = {
    Uint("Version"),
    IssuerSerial(),
    AlgId("digestAlg"),
    Any("authAttrs", DER_TAG_SET, static_cast<uint16_t>(Ctx(0) | kOpt)),
    AlgId("digestEncAlg"),
    Octets("encedDigest"),
    Any("unAuthAttrs", DER_TAG_SET, static_cast<uint16_t>(Ctx(1) | kOpt)),
};
const asn_stru kSignerInfo = Seq("signerInfo", Size<AsnSignerInfo>(), kSignerInfoItems);
// The user-identifier form: the signer named by upid&skid, the signature a
// SEQUENCE kept as DER.
const asn_stru kClaSignerInfoItems[] = {
    Uint("Version"),
    UpidSkid(),
    AlgId("digestAlg"),
    Any("signedAttrs", DER_TAG_SET, static_cast<uint16_t>(Ctx(0) | kOpt)),
    AlgId("digestEncAlg"),
    Any("signature", DER_TAG_SEQUENCE),
    Any("unsignedAttrs", DER_TAG_SET, static_cast<uint16_t>(Ctx(1) | kOpt)),
};
const asn_stru kClaSignerInfo = Seq("signerInfo", Size<AsnSignerInfo>(), kClaSignerInfoItems);
// The user-identifier form of signed-and-enveloped data: an octet string.
const asn_stru kClaEnvSignerInfoItems[] = {
    Uint("Version"),
    UpidSkid(),
    AlgId("digestAlg"),
    Any("signedAttrs", DER_TAG_SET, static_cast<uint16_t>(Ctx(0) | kOpt)),
    AlgId("digestEncAlg"),
    Octets("encedSign"),
    Any("unsignedAttrs", DER_TAG_SET, static_cast<uint16_t>(Ctx(1) | kOpt)),
};
const asn_stru kClaEnvSignerInfo = Seq("signerInfo", Size<AsnSignerInfo>(), kClaEnvSignerInfoItems);

// RecipientInfo ::= SEQUENCE {
//   version                 Version,
//   issuerAndSerialNumber   IssuerAndSerialNumber,
//   keyEncryptionAlgorithm  KeyEncryptionAlgorithmIdentifier,
//   encryptedKey            EncryptedKey }
const asn_stru kRecipientItems[] = {
    Uint("Version"),
    IssuerSerial(),
    AlgId("keyEncAlg"),
    Octets("EncedKey"),
};
const asn_stru kRecipient = Seq("Recipient", Size<AsnRecipient>(), kRecipientItems);
// The user-identifier form: upid&skid, the wrapped key a SEQUENCE kept as DER.
const asn_stru kClaRecipientItems[] = {
    Uint("Version"),
    UpidSkid(),
    AlgId("keyEncAlg"),
    Any("EncedKey", DER_TAG_SEQUENCE),
};
const asn_stru kClaRecipient = Seq("Recipient", Size<AsnRecipient>(), kClaRecipientItems);

// SignedData ::= SEQUENCE {
//   version           Version,
//   digestAlgorithms  DigestAlgorithmIdentifiers,
//   contentInfo       ContentInfo,
//   certificates      [0] IMPLICIT ExtendedCertificatesAndCertificates OPTIONAL,
//   crls              [1] IMPLICIT CertificateRevocationLists OPTIONAL,
//   signerInfos       SignerInfos }
// SignedData and SM2SigedData encode the content as an OCTET STRING.
const asn_stru kSignedDataItems[] = {
    Uint("Version"), DigestAlgs(), Encap(), Certificates("certificates"), Crls(),
    SetOf("signerInfos", kSignerInfo),
};
const asn_stru kSignedData = Seq("SignedData", Size<AsnSignedData>(), kSignedDataItems);
const asn_stru kSM2SignedData = Seq("SM2SigedData", Size<AsnSignedData>(), kSignedDataItems);
// SignedData2 keeps the content as the element inside the [0] wrapper.
const asn_stru kSignedData2Items[] = {
    Uint("Version"), DigestAlgs(), InnerContentInfo(), Certificates("certificates"), Crls(),
    SetOf("signerInfos", kSignerInfo),
};
const asn_stru kSignedData2 = Seq("SignedData2", Size<AsnSignedData>(), kSignedData2Items);
// The user-identifier form.
const asn_stru kClaSigned2Items[] = {
    Uint("Version"), DigestAlgs(), InnerContentInfo(), Certificates("sysPids"), Crls(),
    SetOf("signerInfos", kClaSignerInfo),
};
const asn_stru kClaSigned2 = Seq("CLASigned2", Size<AsnSignedData>(), kClaSigned2Items);

// EnvelopedData ::= SEQUENCE {
//   version               Version,
//   recipientInfos        RecipientInfos,
//   encryptedContentInfo  EncryptedContentInfo }
const asn_stru kEnvelopDataItems[] = {
    Uint("Version"),
    SetOf("recipInfos", kRecipient),
    EncedContInf(),
};
const asn_stru kEnvelopData = Seq("EnvelopData", Size<AsnEnvelopData>(), kEnvelopDataItems);
const asn_stru kSM2EnvlpData = Seq("SM2EnvlpData", Size<AsnEnvelopData>(), kEnvelopDataItems);
const asn_stru kClaEnvelopedItems[] = {
    Uint("Version"),
    SetOf("recipInfos", kClaRecipient),
    EncedContInf(),
};
const asn_stru kClaEnveloped = Seq("CLAEnveloped", Size<AsnEnvelopData>(), kClaEnvelopedItems);

// SignedAndEnvelopedData ::= SEQUENCE {
//   version               Version,
//   recipientInfos        RecipientInfos,
//   digestAlgorithms      DigestAlgorithmIdentifiers,
//   encryptedContentInfo  EncryptedContentInfo,
//   certificates          [0] IMPLICIT ExtendedCertificatesAndCertificates OPTIONAL,
//   crls                  [1] IMPLICIT CertificateRevocationLists OPTIONAL,
//   signerInfos           SignerInfos }
const asn_stru kSignEnvDataItems[] = {
    Uint("Version"),   SetOf("recipInfos", kRecipient),    DigestAlgs(), EncedContInf(),
    Certificates("certificates"), Crls(), SetOf("signerInfos", kSignerInfo),
};
const asn_stru kSignEnvData = Seq("SignEnvData", Size<AsnSignEnvData>(), kSignEnvDataItems);
const asn_stru kSM2SigEvData = Seq("SM2SigEvData", Size<AsnSignEnvData>(), kSignEnvDataItems);
const asn_stru kClaSignEnvedItems[] = {
    Uint("Version"),   SetOf("recipInfos", kClaRecipient), DigestAlgs(), EncedContInf(),
    Certificates("syspids"), Crls(), SetOf("signerInfos", kClaEnvSignerInfo),
};
const asn_stru kClaSignEnved = Seq("CLASignEnved", Size<AsnSignEnvData>(), kClaSignEnvedItems);

// DigestedData ::= SEQUENCE {
//   version          Version,
//   digestAlgorithm  DigestAlgorithmIdentifier,
//   contentInfo      ContentInfo,
//   digest           Digest }
const asn_stru kDigestDataItems[] = {
    Uint("Version"),
    AlgId("digestAlg"),
    Encap(),
    Octets("Digest"),
};
const asn_stru kDigestData = Seq("DigestData", Size<AsnDigestData>(), kDigestDataItems);

// EncryptedData ::= SEQUENCE {
//   version               Version,
//   encryptedContentInfo  EncryptedContentInfo }
const asn_stru kEncryptDataItems[] = {
    Uint("Version"),
    EncedContInf(),
};
const asn_stru kEncryptData = Seq("EncryptData", Size<AsnEncryptData>(), kEncryptDataItems);

// The outer wrapper of every message.
const asn_stru kContentInfo = Seq("contentInfo", Size<AsnContentInfo>(), kContentInfoItems);

// ClientHello ::= SEQUENCE {
//   version        INTEGER,
//   issuer         Name,                            -- kept as DER
//   serialNumber   INTEGER,
//   random         [0] EXPLICIT OCTET STRING OPTIONAL,
//   session_id     [1] EXPLICIT OCTET STRING OPTIONAL,
//   cipher_suites  [2] EXPLICIT SET OF INTEGER OPTIONAL }
const asn_stru kCipherSuite = Uint("cipher_suite");
const asn_stru kClientHelloItems[] = {
    Uint("Version"),
    Any("Issuer", DER_TAG_SEQUENCE),
    BigInt("SerialNum"),
    Octets("random", static_cast<uint16_t>(CtxExplicit(0) | kOpt)),
    Octets("session_id", static_cast<uint16_t>(CtxExplicit(1) | kOpt)),
    SetOf("cipher_suites", kCipherSuite, static_cast<uint16_t>(CtxExplicit(2) | kOpt)),
};
const asn_stru kClientHello = Seq("ClientHello", Size<AsnClientHello>(), kClientHelloItems);

// ServerHello ::= SEQUENCE {
//   version        INTEGER,
//   s_random       OCTET STRING,
//   c_random       [0] EXPLICIT OCTET STRING OPTIONAL,
//   session_id     [1] EXPLICIT OCTET STRING OPTIONAL,
//   keyx_cert      [2] EXPLICIT OCTET STRING OPTIONAL,
//   cipher_suites  [3] EXPLICIT SET OF INTEGER OPTIONAL }
const asn_stru kServerHelloItems[] = {
    Uint("Version"),
    Octets("s_random"),
    Octets("c_random", static_cast<uint16_t>(CtxExplicit(0) | kOpt)),
    Octets("session_id", static_cast<uint16_t>(CtxExplicit(1) | kOpt)),
    Octets("keyx_cert", static_cast<uint16_t>(CtxExplicit(2) | kOpt)),
    SetOf("cipher_suites", kCipherSuite, static_cast<uint16_t>(CtxExplicit(3) | kOpt)),
};
const asn_stru kServerHello = Seq("ServerHello", Size<AsnServerHello>(), kServerHelloItems);

// Named in the table without a field list; no operation uses them.
const AsnStructEntry kMessageTable[] = {
    {ASN_MSG_SIGNEDDATA, &kSignedData},
    {ASN_MSG_SIGNEDDATA2, &kSignedData2},
    {ASN_MSG_ENVELOPDATA, &kEnvelopData},
    {ASN_MSG_SIGNENVDATA, &kSignEnvData},
    {ASN_MSG_SM9SIGNEDDATA, nullptr},  // SM9SigedData: its messages decode with ASN_MSG_SIGNEDDATA2
    {ASN_MSG_SM2SIGNEDDATA, &kSM2SignedData},
    {ASN_MSG_SM2ENVLPDATA, &kSM2EnvlpData},
    {ASN_MSG_SM2SIGEVDATA, &kSM2SigEvData},
    {ASN_MSG_CLASIGNED, nullptr},  // CLASigned: its messages decode with ASN_MSG_CLASIGNED2
    {ASN_MSG_CLASIGNED2, &kClaSigned2},
    {ASN_MSG_CLAENVELOPED, &kClaEnveloped},
    {ASN_MSG_CLASIGNENVED, &kClaSignEnved},
    {ASN_MSG_DIGESTDATA, &kDigestData},
    {ASN_MSG_ENCRYPTDATA, &kEncryptData},
    {ASN_MSG_SIGNERINFO, &kSignerInfo},
    {ASN_MSG_RECIPIENT, &kRecipient},
    {ASN_MSG_CONTENTINFO, &kContentInfo},
    {ASN_MSG_CLIENTHELLO, &kClientHello},
    {ASN_MSG_SERVERHELLO, &kServerHello},
    {ASN_MSG_CLIENTAUTH, nullptr},  // ClientAuth
    {ASN_MSG_SPCINDIRDATA, nullptr},  // SpcIndirData
    {ASN_MSG_SPCSPOPUS, nullptr},  // SpcSpOpus
};
static_assert(sizeof kMessageTable / sizeof kMessageTable[0] == 22, "the message table has 22 rows");

}  // namespace

const AsnStructEntry *ASN_MessageTable(uint32_t *pcEntries) {
  if (pcEntries != nullptr) *pcEntries = sizeof kMessageTable / sizeof kMessageTable[0];
  return kMessageTable;
}
