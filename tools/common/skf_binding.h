// Run-time binding of an SKF library: the module loaded by path and every
// entry point of the token interface looked up by name. tessel-token drives
// whatever token library --lib names through it, and the token tests drive
// the software token through it.
#ifndef TESSEL_TOOLS_COMMON_SKF_BINDING_H
#define TESSEL_TOOLS_COMMON_SKF_BINDING_H

#include <string>

#include "tessel/skf.h"

namespace skfbind {

// The entry points of a loaded library (null where it exports none). The
// library stays loaded until Unload or the end of the object.
struct Library {
  void *module = nullptr;
#define SKFBIND_SLOT(name, params) PFN_##name name = nullptr;
  SKF_STANDARD_FUNCTIONS(SKFBIND_SLOT)
  SKF_EXTENSION_FUNCTIONS(SKFBIND_SLOT)
#undef SKFBIND_SLOT

  Library() = default;
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  ~Library() { Unload(); }

  // Load unloads what was loaded before, then loads path and binds every
  // entry point; false when the module cannot be loaded (Plat_ModuleError
  // says why).
  bool Load(const std::string &path);
  // Unload unloads the module and clears every entry point.
  void Unload();
};

}  // namespace skfbind

#endif
