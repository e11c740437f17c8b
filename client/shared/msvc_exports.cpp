// The constructor of CTessel as Microsoft's compiler calls it (the export
// "??0CTessel@@QAE@XZ" of msvc_exports.def): `this` in ECX, and the same
// address back in EAX, where the caller of a new-expression or of a
// temporary takes it from. GCC's constructor returns nothing.
#define TESSEL_BUILDING 1
#include "tessel/Tessel.h"

#include <new>

// An application built with Microsoft's compiler allocates CTessel with its
// own idea of the layout: a 4-byte handle, the 200-byte message buffer and
// its 4-byte size, no padding, no virtual table.
static_assert(sizeof(CTessel) == 208, "CTessel no longer has the size that applications allocate");
static_assert(alignof(CTessel) == 4, "CTessel no longer has the alignment that applications give it");

extern "C" __attribute__((thiscall)) CTessel *TesselMsvcConstruct(CTessel *self) noexcept {
  return ::new (static_cast<void *>(self)) CTessel();
}
