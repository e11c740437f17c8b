// The library's load and unload sequence.
#include "client/lifecycle.h"

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "network/resource_pool.h"
#include "platform/platform.h"
#include "runtime/ini.h"
#include "runtime/trace.h"

namespace {
void *gOwnModule = nullptr;
}

void Tessel_ProcessAttach() {
  Log_Print(LOG_NOTABLE, "***** crypt_api start.*****\n\n");
  gOwnModule = Plat_OwnModuleHandle();
  // Settings are loaded before Crypt_Initialize, which therefore starts with the configuration in
  // place.
  Config_Init();
  Crypt_Initialize(0);
}

void Tessel_ProcessDetach() {
  Crypt_Uninitialize(0);
  Log_Print(LOG_NOTABLE, "***** crypt_api end.*****\n\n");
}

void Tessel_Load() {
  ResourcePool_Construct(ResourcePool_Instance(), nullptr);
  Tessel_ProcessAttach();
}

void Tessel_Unload() {
  // Detach mirrors the load order: the pool was constructed before Crypt_Initialize ran, so it is
  // destroyed only after Crypt_Uninitialize has returned.
  Tessel_ProcessDetach();
  ResourcePool_Destroy(ResourcePool_Instance());
}
