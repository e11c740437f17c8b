// Load and unload hooks of the shared library. The static core library has
// none of this: programs that link it run the sequence themselves.
#include "client/lifecycle.h"

namespace {

__attribute__((constructor)) void TesselLibraryLoad() {
  try {
    Tessel_Load();
  } catch (...) {
    // Loading must never take the host process down.
  }
}

__attribute__((destructor)) void TesselLibraryUnload() {
  try {
    Tessel_Unload();
  } catch (...) {
  }
}

}  // namespace
