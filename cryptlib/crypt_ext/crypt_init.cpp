// One-time set-up of the library's components, in the order they need.
#include "cryptlib/crypt_ext/crypt_init.h"

#include "cryptlib/algs/text_encodings.h"

void Crypt_InitComponents() {
  // Each component that keeps process-wide state has its set-up call here,
  // in this order: trusted-CA list (not in this build yet), Base64
  // decoding table, default authenticated-attribute text (not in this
  // build yet).
  Base64_InitTable();
}
