// Builders for the constant template records of the catalogue, and the
// templates shared by the message and the certificate tables.
#ifndef TESSEL_CRYPTLIB_PKCS7_ASN_ASN_TEMPLATES_H
#define TESSEL_CRYPTLIB_PKCS7_ASN_ASN_TEMPLATES_H

#include <cstddef>

#include "cryptlib/pkcs7_asn/asn1.h"

namespace asn_tpl {

template <class T>
constexpr uint16_t Size() {
  static_assert(sizeof(T) <= 0xFFFF, "template value too large");
  return static_cast<uint16_t>(sizeof(T));
}

constexpr uint16_t Ctx(uint16_t n) { return static_cast<uint16_t>(ASN_CONTEXT | n); }
constexpr uint16_t CtxExplicit(uint16_t n) { return static_cast<uint16_t>(ASN_CONTEXT | ASN_EXPLICIT | n); }
constexpr uint16_t kOpt = ASN_OPTIONAL;

// A leaf of a primitive type.
constexpr asn_stru Leaf(const char *name, uint16_t tag, DerTypeIndex type, uint16_t size, uint16_t flags = 0) {
  return asn_stru{name, tag, size, flags, 0, nullptr, &g_DerTypes[type]};
}
constexpr asn_stru Oid(const char *name, uint16_t flags = 0) {
  return Leaf(name, DER_TAG_OID, DER_OBJECTID, Size<char *>(), flags);
}
constexpr asn_stru Uint(const char *name, uint16_t flags = 0) {
  return Leaf(name, DER_TAG_INTEGER, DER_UINT, Size<uint32_t>(), flags);
}
constexpr asn_stru BigInt(const char *name, uint16_t flags = 0) {
  return Leaf(name, DER_TAG_INTEGER, DER_MULTIBYTEUINT, Size<DerBlob>(), flags);
}
constexpr asn_stru Octets(const char *name, uint16_t flags = 0, uint16_t tag = DER_TAG_OCTET_STRING) {
  return Leaf(name, tag, DER_OCTETS, Size<DerBlob>(), flags);
}
constexpr asn_stru Bits(const char *name, uint16_t flags = 0) {
  return Leaf(name, DER_TAG_BIT_STRING, DER_BITSTRING, Size<DerBitString>(), flags);
}
// ANY: the whole element, which must carry tag (0: any tag).
constexpr asn_stru Any(const char *name, uint16_t tag = 0, uint16_t flags = 0) {
  return asn_stru{name, static_cast<uint16_t>(ASN_ANY | tag), Size<DerBlob>(), flags, 0, nullptr, &g_DerTypes[DER_ANY]};
}
// SEQUENCE or SET with the given sub-items.
template <size_t N>
constexpr asn_stru Seq(const char *name, uint16_t size, const asn_stru (&items)[N], uint16_t flags = 0,
                       uint16_t tag = DER_TAG_SEQUENCE) {
  return asn_stru{name, tag, size, flags, static_cast<uint16_t>(N), items, nullptr};
}
// SEQUENCE (or SET) whose contents are skipped and leave the field zero.
constexpr asn_stru Skipped(const char *name, uint16_t size, uint16_t flags = 0, uint16_t tag = DER_TAG_SEQUENCE) {
  return asn_stru{name, tag, size, flags, 0, nullptr, nullptr};
}
// SEQUENCE OF / SET OF elem.
constexpr asn_stru SeqOf(const char *name, const asn_stru &elem, uint16_t flags = 0,
                         uint16_t tag = DER_TAG_SEQUENCE) {
  return asn_stru{name, tag, Size<DerArray>(), flags, ASN_REPEATED, &elem, nullptr};
}
constexpr asn_stru SetOf(const char *name, const asn_stru &elem, uint16_t flags = 0) {
  return SeqOf(name, elem, flags, DER_TAG_SET);
}
template <size_t N>
constexpr asn_stru Choice(const char *name, uint16_t code, uint16_t size, const asn_stru (&alts)[N],
                          uint16_t flags = 0) {
  return asn_stru{name, code, size, flags, static_cast<uint16_t>(N), alts, nullptr};
}

// AlgorithmIdentifier ::= SEQUENCE {
//   algorithm   OBJECT IDENTIFIER,
//   parameters  ANY DEFINED BY algorithm OPTIONAL }
// NULL parameters (05 00) are written (ASN_KEEP_EMPTY). Its sub-items are
// shared by both tables (defined with the certificate table); a field of
// this type is built with AlgId().
extern const asn_stru g_AsnAlgIdItems[2];
constexpr asn_stru AlgId(const char *name, uint16_t flags = 0) {
  return Seq(name, Size<AsnAlgId>(), g_AsnAlgIdItems, flags);
}

}  // namespace asn_tpl

#endif
