// One-time set-up of the library's components, in the order they need.
#include "cryptlib/crypt_ext/crypt_init.h"

void Crypt_InitComponents() {
  // Each component that keeps process-wide state adds its set-up call here,
  // in this order: trusted-CA list, Base64 decoding table, default
  // authenticated-attribute text. None of them is in this build yet.
}
