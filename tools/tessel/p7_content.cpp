// Moving the encrypted content of an enveloped message out and back in.
#include "tools/tessel/p7_content.h"

#include <cstddef>

#include "cryptlib/pkcs7_asn/der.h"

namespace p7content {

namespace {

constexpr uint8_t kTagContent = 0x80;           // [0] IMPLICIT OCTET STRING
constexpr uint8_t kTagContentConstructed = 0xA0;  // the same in constructed (BER) form
constexpr uint8_t kTagExplicit0 = 0xA0;

// One element inside a buffer: where it starts, its header and contents.
struct Element {
  size_t start = 0;
  DerHeader h{};
  size_t ContentStart() const { return start + h.cbHeader; }
  size_t End() const { return start + h.cbHeader + h.cbContent; }
};

// Reads the element at pos, which must lie within [pos, limit).
bool ReadAt(const Bytes &b, size_t pos, size_t limit, Element *e) {
  if (pos >= limit || limit > b.size()) return false;
  if (Der_ReadHeader(DerCursor{b.data() + pos, limit - pos}, &e->h) != 0) return false;
  e->start = pos;
  return Der_ElementLength(e->h) <= limit - pos;
}

// The children of a constructed element, in order.
bool Children(const Bytes &b, const Element &parent, std::vector<Element> *out) {
  out->clear();
  for (size_t pos = parent.ContentStart(); pos < parent.End();) {
    Element e;
    if (!ReadAt(b, pos, parent.End(), &e)) return false;
    out->push_back(e);
    pos = e.End();
  }
  return true;
}

// The chain ContentInfo, [0], the inner message, its encrypted-content
// info: the first SEQUENCE after the version and the SETs of recipients
// and digest algorithms.
bool FindChain(const Bytes &msg, std::vector<Element> *chain) {
  Element info, explicit0, inner;
  if (!ReadAt(msg, 0, msg.size(), &info) || info.h.bTag != DER_TAG_SEQUENCE || info.End() != msg.size())
    return false;
  std::vector<Element> kids;
  if (!Children(msg, info, &kids) || kids.size() != 2 || kids[1].h.bTag != kTagExplicit0) return false;
  explicit0 = kids[1];
  if (!Children(msg, explicit0, &kids) || kids.size() != 1 || kids[0].h.bTag != DER_TAG_SEQUENCE) return false;
  inner = kids[0];
  if (!Children(msg, inner, &kids)) return false;
  for (const Element &k : kids) {
    if (k.h.bTag == DER_TAG_SEQUENCE) {
      *chain = {info, explicit0, inner, k};
      return true;
    }
  }
  return false;
}

void AppendHeader(Bytes *out, uint8_t tag, size_t cbContent) {
  uint8_t header[8];
  uint32_t n = Der_WriteHeader(header, tag, static_cast<uint32_t>(cbContent));
  out->insert(out->end(), header, header + n);
}

// Rebuilds msg with the bytes [from, to) of the innermost element of chain
// replaced by replacement, every enclosing length adjusted.
Bytes Splice(const Bytes &msg, const std::vector<Element> &chain, size_t from, size_t to, const Bytes &replacement) {
  Bytes inside(msg.begin() + static_cast<long>(chain.back().ContentStart()), msg.begin() + static_cast<long>(from));
  inside.insert(inside.end(), replacement.begin(), replacement.end());
  inside.insert(inside.end(), msg.begin() + static_cast<long>(to), msg.begin() + static_cast<long>(chain.back().End()));
  size_t innerStart = chain.back().start, innerEnd = chain.back().End();
  for (size_t i = chain.size(); i-- > 0;) {
    const Element &e = chain[i];
    Bytes element;
    AppendHeader(&element, e.h.bTag, inside.size());
    element.insert(element.end(), inside.begin(), inside.end());
    if (i == 0) return element;
    const Element &parent = chain[i - 1];
    Bytes outer(msg.begin() + static_cast<long>(parent.ContentStart()), msg.begin() + static_cast<long>(innerStart));
    outer.insert(outer.end(), element.begin(), element.end());
    outer.insert(outer.end(), msg.begin() + static_cast<long>(innerEnd), msg.begin() + static_cast<long>(parent.End()));
    inside.swap(outer);
    innerStart = parent.start;
    innerEnd = parent.End();
  }
  return inside;
}

}  // namespace

bool Detach(const Bytes &msg, Bytes *without, Bytes *content) {
  std::vector<Element> chain, kids;
  if (!FindChain(msg, &chain) || !Children(msg, chain.back(), &kids)) return false;
  if (kids.size() != 3 || kids[2].h.bTag != kTagContent) return false;
  const Element &c = kids[2];
  content->assign(msg.begin() + static_cast<long>(c.ContentStart()), msg.begin() + static_cast<long>(c.End()));
  *without = Splice(msg, chain, c.start, c.End(), {});
  return true;
}

bool Attach(const Bytes &msg, const Bytes &content, Bytes *with) {
  std::vector<Element> chain, kids;
  if (!FindChain(msg, &chain) || !Children(msg, chain.back(), &kids)) return false;
  if (kids.size() != 2) return false;
  for (const Element &k : kids)
    if (k.h.bTag == kTagContent || k.h.bTag == kTagContentConstructed) return false;
  Bytes element;
  AppendHeader(&element, kTagContent, content.size());
  element.insert(element.end(), content.begin(), content.end());
  *with = Splice(msg, chain, chain.back().End(), chain.back().End(), element);
  return true;
}

}  // namespace p7content
