// The template walk: encoding, tag checks and decoding of one template.
#include <cstring>
#include <utility>

#include "cryptlib/pkcs7_asn/asn1.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

// Turns C structures into DER and back by walking asn_stru tables recursively. On the way out,
// EncodeItem measures a field, decides whether it is left out, has EncodeBody write it and then
// applies the context tag. On the way in, DecodeItem clears the slot, CheckTag matches the next
// element and DecodeElement stores it, calling back into DecodeItem for nested fields. With null
// output pointers the same walk yields sizes alone, so callers can measure first and fill second.
// LoopLevel is shared by all calls and is read here just for trace lines.
std::atomic<int> LoopLevel{0};

namespace {

// Plain loads and stores: the counter needs no read-modify-write.
void LevelUp() { LoopLevel.store(LoopLevel.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
void LevelDown() { LoopLevel.store(LoopLevel.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }
int Level() { return LoopLevel.load(std::memory_order_relaxed); }

// The templates are acyclic and a few levels deep; this bound only guards
// the recursion against a damaged table.
constexpr int kMaxDepth = 32;
constexpr uint32_t kTraceBytes = 64;

uint8_t LowTag(const asn_stru *t) { return static_cast<uint8_t>(t->wType & 0xFF); }
// The high byte marks ANY; the low byte may still name one required tag, and zero there lets
// CheckTag accept whatever tag it finds.
bool IsAny(const asn_stru *t) { return (t->wType & 0xFF00) == ASN_ANY; }
bool IsChoice(const asn_stru *t) {
  return !IsAny(t) && (t->wType == ASN_CHOICE_POS || t->wType == ASN_CHOICE_TAG);
}
bool IsConstructed(const asn_stru *t) { return !IsAny(t) && !IsChoice(t) && (t->wType & DER_TAG_CONSTRUCTED) != 0; }
// For these fields wCount is a marker, not a number of sub-items: pSubItems then points at the one
// template shared by all items.
bool IsRepeated(const asn_stru *t) { return t->wCount == ASN_REPEATED; }
bool IsTime(uint32_t tag) { return tag == DER_TAG_UTC_TIME || tag == DER_TAG_GENERALIZED_TIME; }
uint8_t TagNum(const asn_stru *t) { return static_cast<uint8_t>(t->wFlags & ASN_TAGNUM_MASK); }
bool HasContext(const asn_stru *t) { return (t->wFlags & ASN_CONTEXT) != 0; }
bool IsExplicit(const asn_stru *t) { return HasContext(t) && (t->wFlags & ASN_EXPLICIT) != 0; }

// Sub-items sit at their natural alignment, as the fields of the matching
// C struct do: pointer-sized for values holding pointers, 4 otherwise.
size_t SlotAlign(const asn_stru *t) { return t->cbSize % kDerAlign == 0 ? kDerAlign : 4; }
// Rounds n up to a multiple of a, which must be a power of two. With kDerAlign 8, a 4-byte field
// at offset 0 followed by a 16-byte one puts the second at AlignTo(4, 8) = 8.
size_t AlignTo(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// ChoiceMatch says whether alternative alt (index i) of choice c takes an
// element with tag found, and gives its selector.
bool ChoiceMatch(const asn_stru *c, uint32_t i, uint8_t found, uint32_t *pdwSelector) {
  const asn_stru *alt = &c->pSubItems[i];
  // This kind compares the whole wType and reports the tag number itself as selector, without
  // adding 1.
  if (c->wType == ASN_CHOICE_TAG) {
    if (alt->wType != found) return false;
    *pdwSelector = TagNum(alt);
    return true;
  }
  // Both the primitive and the constructed context form match. Tag [2] gives selector 3 whatever i
  // is, while EncodeBody turns selector 3 into index 2, so a context alternative must sit at the
  // index equal to its tag number to survive a round trip.
  if (HasContext(alt)) {
    if (found != DER_TAG_CONTEXT + TagNum(alt) && found != DER_TAG_CONTEXT_CONSTRUCTED + TagNum(alt)) return false;
    *pdwSelector = TagNum(alt) + 1u;
    return true;
  }
  if (LowTag(alt) != found) return false;
  *pdwSelector = i + 1;
  return true;
}

// The first matching alternative wins, so order matters where two could take the same tag. The
// outputs mean something only when true is returned.
bool FindAlternative(const asn_stru *c, uint8_t found, uint32_t *pIndex, uint32_t *pdwSelector) {
  if (c->pSubItems == nullptr) return false;
  for (uint32_t i = 0; i < c->wCount; i++) {
    if (ChoiceMatch(c, i, found, pdwSelector)) {
      *pIndex = i;
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------- encoding

uint32_t EncodeItem(const asn_stru *t, uint8_t *pv, uint8_t *pbOut, uint32_t cbAvail, uint32_t *pcbLen, int depth);

// The body: the element without any context wrapper.
uint32_t EncodeBody(const asn_stru *t, uint8_t *pv, uint8_t *pbOut, uint32_t cbAvail, uint32_t *pcbLen, int depth) {
  *pcbLen = 0;
  if (IsChoice(t)) {
    uint32_t sel = *reinterpret_cast<const uint32_t *>(pv);
    // Selector 0 means no alternative was chosen. An optional choice then reports length 0, which
    // Dropped turns into an omitted field.
    if (sel == 0) return (t->wFlags & ASN_OPTIONAL) ? TESSEL_OK : TESSEL_ERR_ENCODING_FORMAT;
    const asn_stru *alt = nullptr;
    // Positional selectors count from 1, so the range check against wCount must come before the
    // index sel - 1 is used.
    if (t->pSubItems != nullptr && t->wType == ASN_CHOICE_POS && sel <= t->wCount) alt = &t->pSubItems[sel - 1];
    for (uint32_t i = 0; alt == nullptr && t->pSubItems != nullptr && t->wType == ASN_CHOICE_TAG && i < t->wCount; i++)
      if (TagNum(&t->pSubItems[i]) == sel) alt = &t->pSubItems[i];
    if (alt == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
    // Going through EncodeItem rather than EncodeBody lets the alternative apply its own context
    // tag.
    return EncodeItem(alt, pv + kAsnChoiceValueOffset, pbOut, cbAvail, pcbLen, depth + 1);
  }
  if (IsAny(t)) {
    if (t->pType == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
    // cb carries the room available into the type's encoder and the element length out of it. In
    // the measuring pass pbOut is null and the room is 0.
    uint32_t cb = cbAvail;
    uint32_t rc = t->pType->pfnEncode(DER_TAG_ANY, pv, pbOut, &cb);
    *pcbLen = cb;
    return rc;
  }
  if (!IsConstructed(t)) {
    if (t->pType == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
    const DerType *type = t->pType;
    uint32_t tag = LowTag(t);
    // A UTCTime field that is not implicitly tagged reads either time form
    // (the Time CHOICE of X.509 and CMS); a time that the two-digit year
    // cannot carry is written there as GeneralizedTime.
    if (type == &g_DerTypes[DER_UTCTIME] && !(HasContext(t) && !IsExplicit(t)) &&
        !DER_UTCTimeCarries(reinterpret_cast<const CertTime *>(pv))) {
      type = &g_DerTypes[DER_GENERALTIME];
      tag = 0x18;
    }
    uint32_t cb = cbAvail;
    uint32_t rc = type->pfnEncode(tag, pv, pbOut, &cb);
    *pcbLen = cb;
    return rc;
  }
  // Constructed: the items of a repeated field, or the sub-items in order.
  const asn_stru *items = t->pSubItems;
  uint32_t count = t->wCount;
  uint8_t *base = pv;
  // The slot of a repeated field holds just a DerArray; the items lie elsewhere, packed one cbSize
  // apart.
  if (IsRepeated(t)) {
    const DerArray *arr = reinterpret_cast<const DerArray *>(pv);
    count = arr->cItems;
    base = static_cast<uint8_t *>(arr->pItems);
    // An empty array may have a null item pointer, since no slot is then touched.
    if (count != 0 && (base == nullptr || items == nullptr)) return TESSEL_ERR_ARGUMENT;
  } else if (count != 0 && items == nullptr) {
    return TESSEL_ERR_ENCODING_FORMAT;
  }
  // Gives the template and address of item i. For sub-items the offset builds up from call to
  // call, so they must be visited in order from 0, with off reset before each pass.
  auto slot = [&](uint32_t i, size_t *off) -> std::pair<const asn_stru *, uint8_t *> {
    if (IsRepeated(t)) return {items, base + size_t(i) * items->cbSize};
    *off = AlignTo(*off, SlotAlign(&items[i]));
    uint8_t *p = base + *off;
    *off += items[i].cbSize;
    return {&items[i], p};
  };
  // The first pass only adds up lengths, because the DER length field precedes the contents and
  // must be known before anything is written.
  uint64_t sum = 0;
  size_t off = 0;
  for (uint32_t i = 0; i < count; i++) {
    auto s = slot(i, &off);
    uint32_t cb = 0;
    uint32_t rc = EncodeItem(s.first, s.second, nullptr, 0, &cb, depth + 1);
    if (rc != TESSEL_OK) return rc;
    sum += cb;
    // The bound leaves room for the header: 0xFFFFFF00 of content plus one tag byte and five
    // length bytes is 0xFFFFFF06, which still fits 32 bits.
    if (sum > 0xFFFFFF00u) return TESSEL_ERR_ENCODING_FORMAT;
  }
  uint32_t cbContent = static_cast<uint32_t>(sum);
  // One tag byte, the length bytes, then the contents: 200 bytes of content need two length bytes
  // and give 203.
  uint32_t total = 1 + Der_LengthSize(cbContent) + cbContent;
  *pcbLen = total;
  if (pbOut == nullptr) return TESSEL_OK;
  if (cbAvail < total) return TESSEL_ERR_BUFFER_TOO_SMALL;
  uint32_t at = Der_WriteHeader(pbOut, LowTag(t), cbContent);
  off = 0;
  // The second pass visits the same slots and hands each item what is left of total, so the
  // structure must not change between the passes.
  for (uint32_t i = 0; i < count; i++) {
    auto s = slot(i, &off);
    uint32_t cb = 0;
    uint32_t rc = EncodeItem(s.first, s.second, pbOut + at, total - at, &cb, depth + 1);
    if (rc != TESSEL_OK) return rc;
    at += cb;
  }
  return TESSEL_OK;
}

// A DEFAULT value is kept for BOOLEAN and INTEGER fields only.
bool HasDefaultValue(const asn_stru *t) {
  // The tag test matters because the default is compared and stored as a uint32_t at the start of
  // the slot.
  return (t->wFlags & ASN_DEFAULT) && (LowTag(t) == DER_TAG_BOOLEAN || LowTag(t) == DER_TAG_INTEGER);
}
// The default shares wFlags with the option bits, so it is limited to what ASN_DEFAULT_VALUE_MASK
// can hold.
uint32_t DefaultValue(const asn_stru *t) { return t->wFlags & ASN_DEFAULT_VALUE_MASK; }

// Whether an element of length cb is left out of the encoding.
bool Dropped(const asn_stru *t, const uint8_t *pv, uint32_t cb) {
  // A DER element has at least a tag and a length byte, so anything shorter stands for an absent
  // value, such as an unset optional choice.
  if (cb < 2) return true;
  // Two bytes are a tag with length zero. ASN_KEEP_EMPTY is for optional fields where empty and
  // absent must stay distinct.
  if (cb == 2 && (t->wFlags & ASN_OPTIONAL) && !(t->wFlags & ASN_KEEP_EMPTY)) return true;
  // Three bytes mean a single content byte. An INTEGER 0 encodes as 02 01 00 and is left out when
  // the default is 0; a value needing two content bytes is written.
  if (cb == 3 && HasDefaultValue(t) && *reinterpret_cast<const uint32_t *>(pv) == DefaultValue(t)) return true;
  return false;
}

// Measures with a null output first, then writes if pbOut is given. *pcbLen receives the full
// length including any wrapper, and success with length 0 means the field was omitted.
uint32_t EncodeItem(const asn_stru *t, uint8_t *pv, uint8_t *pbOut, uint32_t cbAvail, uint32_t *pcbLen, int depth) {
  *pcbLen = 0;
  // Checked before LevelUp, so this early return leaves the counter balanced.
  if (depth > kMaxDepth) return TESSEL_ERR_ENCODING_FORMAT;
  LevelUp();
  uint32_t body = 0;
  uint32_t rc = EncodeBody(t, pv, nullptr, 0, &body, depth);
  uint32_t total = 0;
  // The decision uses the body alone, before any wrapper is added, so an omitted explicit field
  // leaves no empty wrapper behind.
  if (rc == TESSEL_OK && !Dropped(t, pv, body)) {
    // For a body 02 01 02 under explicit [0], the wrapper header A0 03 takes 2 bytes and total
    // becomes 5.
    uint32_t wrap = IsExplicit(t) ? 1 + Der_LengthSize(body) : 0;
    total = body + wrap;
    // total is already set here, so the caller still learns how much room is needed.
    if (pbOut != nullptr && cbAvail < total) {
      rc = TESSEL_ERR_BUFFER_TOO_SMALL;
    } else if (pbOut != nullptr) {
      if (wrap != 0) Der_WriteHeader(pbOut, static_cast<uint8_t>(DER_TAG_CONTEXT_CONSTRUCTED + TagNum(t)), body);
      uint32_t written = 0;
      rc = EncodeBody(t, pv, pbOut + wrap, total - wrap, &written, depth);
      // Implicit tagging replaces the tag byte after the body is written but keeps its constructed
      // bit: under [1] a SEQUENCE 0x30 becomes 0xA1 and an OCTET STRING 0x04 becomes 0x81.
      if (rc == TESSEL_OK && HasContext(t) && !IsExplicit(t))
        pbOut[0] = static_cast<uint8_t>(DER_TAG_CONTEXT + TagNum(t) + (pbOut[0] & DER_TAG_CONSTRUCTED));
      if (rc == TESSEL_OK && Log_Enabled(LOG_ASN)) {
        Log_Print(LOG_ASN, "LoopLevel=%d tag=0x%x Ans_Name=%s *pcbEncoded=%d\n", Level(), t->wType,
                  t->Ans_Name, static_cast<int>(total));
        // The dump is capped by cbSize so that it does not read past a small slot such as a 4-byte
        // integer.
        Log_Dump(LOG_ASN, "value", pv, t->cbSize < 16 ? t->cbSize : 16);
        Log_Dump(LOG_ASN, "encoded", pbOut, total < kTraceBytes ? total : kTraceBytes);
      }
    }
  }
  *pcbLen = total;
  // Reached on success and failure alike; a return added between LevelUp and this line would leave
  // the trace depth too high.
  LevelDown();
  return rc;
}

// ------------------------------------------------------------- tag check

struct TagInfo {
  uint32_t cbOffset;   // explicit wrapper header
  uint32_t cbAvail;    // bytes available to the element behind the wrapper
  DerHeader inner;     // header of that element
};

// Reads the header at pb and compares it with the template without storing any value.
// TESSEL_ERR_TAG is kept for a well-formed element with another tag, since DecodeItem may read
// that as an absent field; the other errors end the decode.
uint32_t CheckTag(const asn_stru *t, const uint8_t *pb, uint32_t cbAvail, TagInfo *ti) {
  DerHeader h{};
  uint32_t rc = Der_ReadHeader(DerCursor{pb, cbAvail}, &h);
  if (rc != TESSEL_OK) return rc;
  if (Der_ElementLength(h) > cbAvail) return TESSEL_ERR_DATA_TOO_SHORT;
  ti->cbOffset = 0;
  ti->cbAvail = cbAvail;
  ti->inner = h;
  // An implicit tag hides the underlying type, so either context form is accepted and ti->inner
  // keeps the context tag as found.
  if (HasContext(t) && !IsExplicit(t)) {
    if (h.bTag != DER_TAG_CONTEXT + TagNum(t) && h.bTag != DER_TAG_CONTEXT_CONSTRUCTED + TagNum(t))
      return TESSEL_ERR_TAG;
    return TESSEL_OK;
  }
  if (IsExplicit(t)) {
    if (h.bTag != DER_TAG_CONTEXT_CONSTRUCTED + TagNum(t)) return TESSEL_ERR_TAG;
    DerHeader in{};
    // The inner header is read within the wrapper's contents, not within cbAvail, so it cannot
    // reach into the element that follows.
    rc = Der_ReadHeader(DerCursor{pb + h.cbHeader, h.cbContent}, &in);
    // A wrapper with 0 or 1 content bytes cannot hold a header and is reported as short data
    // rather than bad format.
    if (rc != TESSEL_OK) return rc == TESSEL_ERR_ENCODING_FORMAT && h.cbContent < 2 ? TESSEL_ERR_DATA_TOO_SHORT : rc;
    if (Der_ElementLength(in) > h.cbContent) return TESSEL_ERR_DATA_TOO_SHORT;
    ti->cbOffset = h.cbHeader;
    ti->cbAvail = h.cbContent;
    ti->inner = in;
  }
  uint8_t found = ti->inner.bTag;
  uint32_t expected = LowTag(t);
  if (IsAny(t) && expected == 0) expected = found;
  // Either time form satisfies a time field, matching the switch to GeneralizedTime that
  // EncodeBody can make.
  if (!IsAny(t) && IsTime(expected) && IsTime(found)) expected = found;
  if (IsAny(t) || !IsChoice(t)) return found == expected ? TESSEL_OK : TESSEL_ERR_TAG;
  uint32_t index = 0, sel = 0;
  // index and sel are thrown away; DecodeElement repeats the search when it needs them.
  return FindAlternative(t, found, &index, &sel) ? TESSEL_OK : TESSEL_ERR_ENCODING_FORMAT;
}

// ------------------------------------------------------------- decoding

struct DecodeOut {
  uint32_t cbConsumed;
  uint32_t cbUsed;  // variable area, a multiple of kDerAlign
};

// What stays the same through one decode: the caller's flags, and whether
// the engine's trace is on (looked at once per structure).
struct DecodeCtx {
  uint32_t dwFlags;
  bool bTrace;
};

// bSlotZero: the slot at pv lies inside a structure that its parent has
// just cleared.
uint32_t DecodeItem(const asn_stru *t, const uint8_t *pb, uint32_t cbAvail, const DecodeCtx &ctx, uint8_t *pv,
                    uint8_t *pbBuffer, uint32_t cbBuffer, DecodeOut *out, int depth, bool bSlotZero);

// Decodes the sub-items (or the repeated items) of a constructed field from
// its contents, which they must use up.
uint32_t DecodeContents(const asn_stru *t, DerCursor content, const DecodeCtx &ctx, uint8_t *pv, uint8_t *pbBuffer,
                        uint32_t cbBuffer, uint32_t *pcbUsed, int depth) {
  *pcbUsed = 0;
  if (t->wCount == 0) return TESSEL_OK;  // a field kept only as a skipped element
  if (t->pSubItems == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
  uint64_t used = 0;  // 64-bit: a count of elements times their size
  uint32_t count = t->wCount;
  uint8_t *base = pv;
  if (IsRepeated(t)) {
    count = 0;
    // Counts the elements by their headers alone, because the item array has to be reserved ahead
    // of the items' own variable data.
    for (DerCursor c = content; c.len > 0; count++) {
      DerHeader h{};
      if (Der_ReadHeader(c, &h) != TESSEL_OK || Der_ElementLength(h) > c.len) return TESSEL_ERR_ENCODING_FORMAT;
      c.data += Der_ElementLength(h);
      c.len -= static_cast<size_t>(Der_ElementLength(h));
    }
    // The array is rounded up so that the data behind it starts aligned: with kDerAlign 8, three
    // 4-byte items take 12 bytes and reserve 16.
    uint64_t reserve = (uint64_t(count) * t->pSubItems->cbSize + kDerAlign - 1) & ~uint64_t(kDerAlign - 1);
    if (reserve > 0xFFFFFFF0u) return TESSEL_ERR_ENCODING_FORMAT;
    if (pbBuffer != nullptr && reserve > cbBuffer) return TESSEL_ERR_BUFFER_TOO_SMALL;
    // In a sizing run this is null, so every item slot below is null too and only lengths are
    // gathered.
    base = pbBuffer;
    if (pv != nullptr) {
      DerArray *arr = reinterpret_cast<DerArray *>(pv);
      arr->cItems = count;
      // An empty list gets a null pointer, not the address of space that belongs to the next
      // field.
      arr->pItems = count != 0 ? pbBuffer : nullptr;
    }
    used = reserve;
  }
  size_t off = 0;
  for (uint32_t i = 0; i < count; i++) {
    const asn_stru *sub = IsRepeated(t) ? t->pSubItems : &t->pSubItems[i];
    uint8_t *slot = nullptr;
    bool bSlotZero = false;
    if (IsRepeated(t)) {
      slot = base != nullptr ? base + size_t(i) * sub->cbSize : nullptr;
    } else {
      off = AlignTo(off, SlotAlign(sub));
      slot = base != nullptr ? base + off : nullptr;
      off += sub->cbSize;
      // A sub-item within t->cbSize was covered by the clearing of the parent slot. Array items
      // live in pbBuffer, which nobody has cleared, so for them the flag stays false and
      // DecodeItem clears each one.
      bSlotZero = off <= t->cbSize;
    }
    if (used > 0xFFFFFFF0u) return TESSEL_ERR_ENCODING_FORMAT;
    // Must precede the call below, where cbBuffer - used would wrap if used were larger.
    if (pbBuffer != nullptr && used > cbBuffer) return TESSEL_ERR_BUFFER_TOO_SMALL;
    DecodeOut o{};
    // Each sub-item is offered all remaining contents. An absent one consumes 0 bytes, so the next
    // sub-item tries the same element.
    uint32_t rc = DecodeItem(sub, content.data, static_cast<uint32_t>(content.len), ctx, slot,
                             pbBuffer != nullptr ? pbBuffer + used : nullptr,
                             pbBuffer != nullptr ? static_cast<uint32_t>(cbBuffer - used) : 0, &o, depth + 1,
                             bSlotZero);
    if (rc != TESSEL_OK) return rc;
    content.data += o.cbConsumed;
    content.len -= o.cbConsumed;
    used += o.cbUsed;
  }
  // Content left over after the last sub-item is not part of the structure.
  if (content.len != 0) return TESSEL_ERR_ENCODING_FORMAT;
  if (used > 0xFFFFFFF0u) return TESSEL_ERR_ENCODING_FORMAT;
  *pcbUsed = static_cast<uint32_t>(used);
  return TESSEL_OK;
}

// Stores an element that CheckTag has accepted; ti must come from that check of the same pb and
// template, since lengths are not tested again here.
uint32_t DecodeElement(const asn_stru *t, const uint8_t *pb, const TagInfo &ti, const DecodeCtx &ctx, uint8_t *pv,
                       uint8_t *pbBuffer, uint32_t cbBuffer, DecodeOut *out, int depth) {
  const uint8_t *elem = pb + ti.cbOffset;
  uint32_t cbElem = static_cast<uint32_t>(Der_ElementLength(ti.inner));
  if (IsChoice(t)) {
    uint32_t index = 0, sel = 0;
    if (!FindAlternative(t, ti.inner.bTag, &index, &sel)) return TESSEL_ERR_ENCODING_FORMAT;
    if (pv != nullptr) *reinterpret_cast<uint32_t *>(pv) = sel;
    DecodeOut o{};
    // The alternative starts at the element's own header and goes through its own tag check, its
    // value landing behind the selector.
    uint32_t rc = DecodeItem(&t->pSubItems[index], elem, ti.cbAvail, ctx,
                             pv != nullptr ? pv + kAsnChoiceValueOffset : nullptr, pbBuffer, cbBuffer, &o, depth + 1,
                             kAsnChoiceValueOffset + t->pSubItems[index].cbSize <= t->cbSize);
    if (rc != TESSEL_OK) return rc;
    // Also catches an alternative that was treated as absent, since it would have consumed 0
    // bytes.
    if (o.cbConsumed != cbElem) return TESSEL_ERR_ENCODING_FORMAT;
    out->cbUsed = o.cbUsed;
  } else if (IsConstructed(t)) {
    DerCursor content{elem + ti.inner.cbHeader, ti.inner.cbContent};
    uint32_t rc = DecodeContents(t, content, ctx, pv, pbBuffer, cbBuffer, &out->cbUsed, depth);
    if (rc != TESSEL_OK) return rc;
  } else {
    if (t->pType == nullptr) return TESSEL_ERR_ENCODING_FORMAT;
    // Both lengths go in as limits and come back as the bytes read and the variable space used.
    uint32_t cb = ti.cbAvail;
    uint32_t cbVar = cbBuffer;
    uint32_t rc = t->pType->pfnDecode(ti.inner.bTag, elem, &cb, ctx.dwFlags, pv, pbBuffer, &cbVar);
    if (rc != TESSEL_OK) return rc;
    if (cb != cbElem) return TESSEL_ERR_ENCODING_FORMAT;
    out->cbUsed = static_cast<uint32_t>(Der_AlignUp(cbVar));
    // Rounding up can pass the end of a buffer whose size is not a multiple of kDerAlign: 13 bytes
    // used of 13 would give 16, so the figure is held at 13.
    if (pbBuffer != nullptr && out->cbUsed > cbBuffer) out->cbUsed = cbBuffer;
  }
  out->cbConsumed = ti.cbOffset + cbElem;
  // An explicit wrapper holds exactly one element.
  if (ti.cbOffset != 0 && cbElem != ti.cbAvail) return TESSEL_ERR_ENCODING_FORMAT;
  return TESSEL_OK;
}

// Decodes one field, or finds it absent, which is success with cbConsumed 0. The caller moves on
// by cbConsumed and cbUsed, so both are set to zero before any return.
uint32_t DecodeItem(const asn_stru *t, const uint8_t *pb, uint32_t cbAvail, const DecodeCtx &ctx, uint8_t *pv,
                    uint8_t *pbBuffer, uint32_t cbBuffer, DecodeOut *out, int depth, bool bSlotZero) {
  out->cbConsumed = 0;
  out->cbUsed = 0;
  if (depth > kMaxDepth) return TESSEL_ERR_ENCODING_FORMAT;
  // Clearing comes before the input tests, so an absent field reads as zeros and null pointers.
  if (pv != nullptr && !bSlotZero) memset(pv, 0, t->cbSize);
  if (cbAvail == 0) return TESSEL_OK;
  // One byte cannot hold both a tag and a length.
  if (cbAvail == 1) return TESSEL_ERR_ENCODING_FORMAT;
  // The depth only indents the trace.
  if (ctx.bTrace) LevelUp();
  if (ctx.bTrace) {
    Log_Print(LOG_ASN, "LoopLevel=%d Ans_Name=%s dwFlags=0x%x\n", Level(), t->Ans_Name, ctx.dwFlags);
    Log_Dump(LOG_ASN, "input", pb, cbAvail < kTraceBytes ? cbAvail : kTraceBytes);
  }
  TagInfo ti{};
  uint32_t rc = CheckTag(t, pb, cbAvail, &ti);
  // Another tag means this field is missing: a default is filled in, an optional field stays zero,
  // and a required one fails. Nothing is consumed in either accepted case.
  if (rc == TESSEL_ERR_TAG) {
    rc = TESSEL_ERR_ENCODING_FORMAT;
    if (HasDefaultValue(t)) {
      if (pv != nullptr) *reinterpret_cast<uint32_t *>(pv) = DefaultValue(t);
      rc = TESSEL_OK;
    } else if (t->wFlags & ASN_OPTIONAL) {
      rc = TESSEL_OK;
    }
  } else if (rc == TESSEL_OK) {
    if (ctx.bTrace)
      Log_Print(LOG_ASN, "TAG=0x%x codeLen=0x%x expectTag=0x%x\n", ti.inner.bTag,
                static_cast<uint32_t>(Der_ElementLength(ti.inner)), t->wType);
    rc = DecodeElement(t, pb, ti, ctx, pv, pbBuffer, cbBuffer, out, depth);
    // Drops partial counts, so a failed field reports neither input nor buffer space used.
    if (rc != TESSEL_OK) *out = DecodeOut{};
  }
  if (ctx.bTrace) {
    Log_Print(LOG_ASN, " LoopLevel=%d rc=0x%x\n", Level(), rc);
    // bTrace is fixed for the whole decode, so this always pairs with the LevelUp above even if
    // the log setting changes midway.
    LevelDown();
  }
  return rc;
}

}  // namespace

// With pbEncoded null this is a size query and the incoming *pcbEncoded is ignored; otherwise it
// is the room available.
uint32_t ASN_EncodeObject(const asn_stru *pTemplate, void *pvStructInfo, uint8_t *pbEncoded, uint32_t *pcbEncoded) {
  if (pTemplate == nullptr || pvStructInfo == nullptr || pcbEncoded == nullptr) return TESSEL_ERR_ARGUMENT;
  LogScope traceScope;
  uint32_t cb = 0;
  uint32_t rc = EncodeItem(pTemplate, static_cast<uint8_t *>(pvStructInfo), pbEncoded,
                           pbEncoded != nullptr ? *pcbEncoded : 0, &cb, 0);
  // A short buffer also returns the length needed; other errors leave *pcbEncoded as it was.
  if (rc == TESSEL_OK || rc == TESSEL_ERR_BUFFER_TOO_SMALL) *pcbEncoded = cb;
  return rc;
}

// Lets a caller test an element without decoding it. *pcbOffset is the size of the explicit
// wrapper header, or 0 when there is none or the check fails.
uint32_t ASN_CheckTag(const asn_stru *pTemplate, const uint8_t *pbEncoded, uint32_t cbEncoded, uint32_t *pcbOffset) {
  if (pTemplate == nullptr || pbEncoded == nullptr || pcbOffset == nullptr) return TESSEL_ERR_ARGUMENT;
  TagInfo ti{};
  uint32_t rc = CheckTag(pTemplate, pbEncoded, cbEncoded, &ti);
  *pcbOffset = rc == TESSEL_OK ? ti.cbOffset : 0;
  return rc;
}

// Decodes one element from the front of the input; bytes after it are no error, and *pcbEncoded
// tells how many were used. A null pbBuffer asks for the variable space needed, returned in
// *pcbBuffer. On failure of the decode both counts are 0, even for a short buffer.
uint32_t ASN_DecodeObject(const asn_stru *pTemplate, const uint8_t *pbEncoded, uint32_t *pcbEncoded, uint32_t dwFlags,
                          void *pvStructInfo, uint8_t *pbBuffer, uint32_t *pcbBuffer) {
  if (pTemplate == nullptr || pbEncoded == nullptr || pcbEncoded == nullptr || pcbBuffer == nullptr)
    return TESSEL_ERR_ARGUMENT;
  LogScope traceScope;
  // Both limits are saved before the same variables are zeroed for output.
  uint32_t cbAvail = *pcbEncoded;
  uint32_t cbBuffer = pbBuffer != nullptr ? *pcbBuffer : 0;
  *pcbEncoded = 0;
  *pcbBuffer = 0;
  DecodeOut out{};
  const DecodeCtx ctx{dwFlags, Log_Enabled(LOG_ASN)};
  uint32_t rc = DecodeItem(pTemplate, pbEncoded, cbAvail, ctx, static_cast<uint8_t *>(pvStructInfo), pbBuffer,
                           cbBuffer, &out, 0, false);
  if (rc != TESSEL_OK) return rc;
  *pcbEncoded = out.cbConsumed;
  *pcbBuffer = out.cbUsed;
  return TESSEL_OK;
}
