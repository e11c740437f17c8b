// The in-memory layouts of decoded structures. Each struct mirrors one
// template of the catalogue field for field; the template's cbSize is the
// struct's sizeof, so a decoded block can be read through these types.
#ifndef TESSEL_CRYPTLIB_PKCS7_ASN_ASN_LAYOUTS_H
#define TESSEL_CRYPTLIB_PKCS7_ASN_ASN_LAYOUTS_H

#include <cstddef>
#include <cstdint>

#include "cryptlib/pkcs7_asn/der.h"

// A choice: the selector (0 when absent), then the chosen alternative at
// the next pointer-aligned offset.
struct AsnChoiceBlob {
  uint32_t dwChoice;
  DerBlob v;
};
constexpr size_t kAsnChoiceValueOffset = kDerAlign;

// ------------------------------------------------------------ shared parts

struct AsnAlgId {
  char *algorithm;
  DerBlob algparams;  // the whole parameters element, or empty
};

// issue_Serial; the user-identifier form upid&skid has the same layout
// (userPid, syskid).
struct AsnIssuerSerial {
  DerBlob Issuer;     // the issuer Name as DER
  DerBlob SerialNum;  // magnitude bytes
};

// encapContentInfo, and the inner contentInfo (contentType, content) whose
// second field holds a whole element.
struct AsnEncapContentInfo {
  char *eContentType;
  DerBlob eContent;
};
typedef AsnEncapContentInfo AsnContentInfo;

struct AsnEncedContInf {
  char *contentType;
  AsnAlgId contEncAlg;
  DerBlob encedContent;
};

// signerInfo in both forms: issue_Serial or upid&skid; encedDigest is the
// octet-string contents, or in the user-identifier form the whole
// signature element.
struct AsnSignerInfo {
  uint32_t Version;
  AsnIssuerSerial issue_Serial;
  AsnAlgId digestAlg;
  DerBlob authAttrs;    // the whole [0] element, or empty
  AsnAlgId digestEncAlg;
  DerBlob encedDigest;
  DerBlob unAuthAttrs;  // the whole [1] element, or empty
};

struct AsnRecipient {
  uint32_t Version;
  AsnIssuerSerial issue_Serial;
  AsnAlgId keyEncAlg;
  DerBlob EncedKey;
};

// ------------------------------------------------------------- messages

// SignedData, SM2SigedData, SignedData2 (third field: AsnContentInfo),
// CLASigned2 (certificates named sysPids).
struct AsnSignedData {
  uint32_t Version;
  DerArray digestAlgs;  // AsnAlgId
  AsnEncapContentInfo encapContentInfo;
  DerArray certificates;  // DerBlob, whole certificates
  DerArray crls;          // DerBlob
  DerArray signerInfos;   // AsnSignerInfo
};

// EnvelopData, SM2EnvlpData, CLAEnveloped.
struct AsnEnvelopData {
  uint32_t Version;
  DerArray recipInfos;  // AsnRecipient
  AsnEncedContInf encedContInf;
};

// SignEnvData, SM2SigEvData, CLASignEnved.
struct AsnSignEnvData {
  uint32_t Version;
  DerArray recipInfos;
  DerArray digestAlgs;
  AsnEncedContInf encedContInf;
  DerArray certificates;
  DerArray crls;
  DerArray signerInfos;
};

struct AsnDigestData {
  uint32_t Version;
  AsnAlgId digestAlg;
  AsnEncapContentInfo encapContentInfo;
  DerBlob Digest;
};

struct AsnEncryptData {
  uint32_t Version;
  AsnEncedContInf encedContInf;
};

struct AsnClientHello {
  uint32_t Version;
  DerBlob Issuer;
  DerBlob SerialNum;
  DerBlob random;
  DerBlob session_id;
  DerArray cipher_suites;  // uint32_t
};

struct AsnServerHello {
  uint32_t Version;
  DerBlob s_random;
  DerBlob c_random;
  DerBlob session_id;
  DerBlob keyx_cert;
  DerArray cipher_suites;  // uint32_t
};

// ---------------------------------------------------------- certificates

struct AsnCert {
  DerBlob ToBeSigned;  // the whole TBSCertificate element
  AsnAlgId SignAlgId;
  DerBitString Signature;
};

struct AsnValidity {
  CertTime NotBefore;
  CertTime NotAfter;
};

struct AsnPKInfo {
  AsnAlgId algorithm;
  DerBitString PublicKey;
};

struct AsnTBSCert {
  uint32_t Version;
  DerBlob SerialNum;
  AsnAlgId SignAlgId;
  DerBlob Issuer;
  AsnValidity Vilidity;
  DerBlob Subject;
  AsnPKInfo PKInfo;
  DerBitString IssuerUid;
  DerBitString SubjectUid;
  DerArray Extensions;  // AsnExtension (ASN_CERT_TBSCERT), empty for ASN_CERT_TBSCERT_RAW
};

struct AsnExtension {
  char *extnID;
  uint32_t critical;
  DerBlob extnValue;
};

// RDNAttr: value.dwChoice 1 (ANY) to 13; 12 (BMPString) and 13
// (UTF8String) hold converted text.
struct AsnRDNAttr {
  char *type;
  AsnChoiceBlob value;
};

struct AsnOtherName {
  char *type_id;
  DerBlob value;  // the element inside the [0] wrapper
};

struct AsnEdiParty {
  DerBlob nameAssigner;
  DerBlob partyName;
};

// GeneralName: dwChoice is the context tag number plus 1.
struct AsnGeneralName {
  uint32_t dwChoice;
  union {
    AsnOtherName otherName;  // 1
    DerBlob rfc822Name;      // 2
    DerBlob dNSName;         // 3
    DerBlob x400Address;     // 4
    DerBlob dirName;         // 5, the Name element
    AsnEdiParty ediParty;    // 6
    DerBlob URL;             // 7
    DerBlob iPAddress;       // 8
    char *registeredID;      // 9
  } u;
};

struct AsnCAkeyId {
  DerBlob keyId;
  DerBlob CertIssuer;
  DerBlob CertSerial;
};

struct AsnAccessDesc {
  char *AccessMethod;
  AsnGeneralName accessLocation;
};

// distPoint: dwChoice 1 fullName (AsnGeneralName), 2 IssuerRDN (AsnRDNAttr).
struct AsnDistPointName {
  uint32_t dwChoice;
  DerArray names;
};

struct AsnCrlDistPoint {
  AsnDistPointName distPoint;
  DerBitString reasons;
  DerArray cRLIssuer;  // AsnGeneralName
};

struct AsnRsaPubKey {
  DerBlob modulus;
  DerBlob pubExp;
};

struct AsnRsaPrivateKey {
  uint32_t Version;
  DerBlob modulus;
  DerBlob pubExp;
  DerBlob privExp;
  DerBlob prime1;
  DerBlob prime2;
  DerBlob exponent1;
  DerBlob exponent2;
  DerBlob coefficient;
};

struct AsnDigest {
  AsnAlgId HashAlgId;
  DerBlob HashBlob;
};

struct AsnAttribute {
  char *type;
  DerArray values;  // DerBlob, whole elements
};

struct AsnEccSign {
  DerBlob r;
  DerBlob s;
};

struct AsnSM2Cipher {
  DerBlob x;
  DerBlob y;
  DerBlob Hash;
  DerBlob CipherText;
};

static_assert(offsetof(AsnChoiceBlob, v) == kAsnChoiceValueOffset, "choice value offset");
static_assert(offsetof(AsnGeneralName, u) == kAsnChoiceValueOffset, "choice value offset");
static_assert(offsetof(AsnDistPointName, names) == kAsnChoiceValueOffset, "choice value offset");
static_assert(offsetof(DerArray, pItems) == kDerAlign, "repeated field layout");

#endif
