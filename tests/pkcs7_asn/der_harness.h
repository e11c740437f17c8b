// Test helpers for the DER decoders: hexadecimal, a small DER tree, the
// prefix harness and the trailing-data harness.
#ifndef TESSEL_TESTS_PKCS7_ASN_DER_HARNESS_H
#define TESSEL_TESTS_PKCS7_ASN_DER_HARNESS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace testder {

using Bytes = std::vector<uint8_t>;

using testutil::FromHex;

// The DER tests spell expected encodings in upper case.
inline std::string ToHex(const uint8_t *p, size_t n) { return testutil::ToHex(p, n, testutil::HexCase::kUpper); }
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

// A heap copy of exactly the given bytes, so that the address sanitizer
// reports any read past its end.
struct ExactBuffer {
  explicit ExactBuffer(const uint8_t *p, size_t n) : size(n), data(static_cast<uint8_t *>(malloc(n ? n : 1))) {
    if (n) memcpy(data, p, n);
  }
  ~ExactBuffer() { free(data); }
  ExactBuffer(const ExactBuffer &) = delete;
  ExactBuffer &operator=(const ExactBuffer &) = delete;
  size_t size;
  uint8_t *data;
};

// A parsed DER element (definite lengths, single-byte tags only).
struct Node {
  uint8_t tag = 0;
  size_t offset = 0;  // in the original input
  Bytes content;      // primitive contents
  std::vector<Node> children;
  bool constructed() const { return (tag & 0x20) != 0; }
};

inline bool ParseNodes(const uint8_t *p, size_t n, size_t base, std::vector<Node> *out) {
  size_t at = 0;
  while (at < n) {
    if (n - at < 2) return false;
    Node node;
    node.tag = p[at];
    node.offset = base + at;
    size_t len = p[at + 1];
    size_t hdr = 2;
    if (len & 0x80) {
      size_t k = len & 0x7F;
      if (k == 0 || k > 4 || n - at < 2 + k) return false;
      len = 0;
      for (size_t i = 0; i < k; i++) len = (len << 8) | p[at + 2 + i];
      hdr += k;
    }
    if (n - at - hdr < len) return false;
    const uint8_t *c = p + at + hdr;
    if (node.constructed()) {
      if (!ParseNodes(c, len, base + at + hdr, &node.children)) return false;
    } else {
      node.content.assign(c, c + len);
    }
    out->push_back(std::move(node));
    at += hdr + len;
  }
  return true;
}

inline void PutLength(Bytes *out, size_t len) {
  if (len < 0x80) {
    out->push_back(static_cast<uint8_t>(len));
    return;
  }
  uint8_t tmp[4];
  int k = 0;
  while (len) {
    tmp[k++] = static_cast<uint8_t>(len);
    len >>= 8;
  }
  out->push_back(static_cast<uint8_t>(0x80 + k));
  while (k) out->push_back(tmp[--k]);
}

// Serialises a node; the node whose index in pre-order is `inject` gets
// one 0x00 byte appended to its contents.
inline Bytes Serialize(const Node &n, int *counter, int inject) {
  int me = (*counter)++;
  Bytes body;
  if (n.constructed()) {
    for (const Node &c : n.children) {
      Bytes b = Serialize(c, counter, inject);
      body.insert(body.end(), b.begin(), b.end());
    }
  } else {
    body = n.content;
  }
  if (me == inject) body.push_back(0x00);
  Bytes out{n.tag};
  PutLength(&out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline void Flatten(const Node &n, std::vector<const Node *> *all) {
  all->push_back(&n);
  for (const Node &c : n.children) Flatten(c, all);
}

// Decoder under test: returns the error code; must leave nothing behind on
// failure.
using DecodeFn = std::function<uint32_t(const uint8_t *, uint32_t)>;

struct Span {
  size_t offset;
  size_t length;
};

// Variants of a DER element with one byte injected at the end of each
// constructed element, skipping elements that start inside an opaque span
// (fields the decoder keeps whole). Returns {label, bytes}.
inline std::vector<std::pair<std::string, Bytes>> TrailingVariants(const Bytes &der,
                                                                   const std::vector<Span> &opaque = {}) {
  std::vector<std::pair<std::string, Bytes>> out;
  std::vector<Node> roots;
  if (!ParseNodes(der.data(), der.size(), 0, &roots) || roots.size() != 1) return out;
  std::vector<const Node *> all;
  Flatten(roots[0], &all);
  for (size_t i = 0; i < all.size(); i++) {
    const Node *n = all[i];
    if (!n->constructed()) continue;
    bool skip = false;
    for (const Span &s : opaque)
      if (n->offset >= s.offset && n->offset < s.offset + s.length) skip = true;
    if (skip) continue;
    int counter = 0;
    Bytes v = Serialize(roots[0], &counter, static_cast<int>(i));
    char label[64];
    snprintf(label, sizeof label, "element at offset %zu tag 0x%02X", n->offset, n->tag);
    out.emplace_back(label, std::move(v));
  }
  return out;
}

// Round-trips the tree (proves the parser and serialiser agree with the
// input).
inline bool Reserializes(const Bytes &der) {
  std::vector<Node> roots;
  if (!ParseNodes(der.data(), der.size(), 0, &roots) || roots.size() != 1) return false;
  int counter = 0;
  return Serialize(roots[0], &counter, -1) == der;
}

}  // namespace testder

#endif
