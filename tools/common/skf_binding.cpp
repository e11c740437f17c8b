// Run-time binding of an SKF library.
#include "tools/common/skf_binding.h"

#include "platform/platform.h"

namespace skfbind {

// A symbol the module lacks leaves its pointer null and Load still returns true, so test an
// optional entry point before calling it.
bool Library::Load(const std::string &path) {
  Unload();
  module = Plat_LoadModule(path.c_str());
  if (module == nullptr) return false;
#define SKFBIND_BIND(name, params) name = reinterpret_cast<PFN_##name>(Plat_GetSymbol(module, #name));
  SKF_STANDARD_FUNCTIONS(SKFBIND_BIND)
  SKF_EXTENSION_FUNCTIONS(SKFBIND_BIND)
#undef SKFBIND_BIND
  return true;
}

// A second call finds module null and only clears pointers, so Load and the destructor can both
// call it unconditionally.
void Library::Unload() {
  if (module != nullptr) Plat_FreeModule(module);
  module = nullptr;
#define SKFBIND_CLEAR(name, params) name = nullptr;
  SKF_STANDARD_FUNCTIONS(SKFBIND_CLEAR)
  SKF_EXTENSION_FUNCTIONS(SKFBIND_CLEAR)
#undef SKFBIND_CLEAR
}

}  // namespace skfbind
