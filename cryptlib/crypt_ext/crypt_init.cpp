// One-time set-up of the library's components, in the order they need.
#include "cryptlib/crypt_ext/crypt_init.h"

#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_msg/crypt_msg.h"
#include "runtime/trace.h"

void Crypt_InitComponents() {
  // Each component that keeps process-wide state has its set-up call here,
  // in this order: trusted-CA list, Base64 decoding table, default
  // authenticated-attribute text. A trusted-CA list
  // that cannot be made now is made by the first CA added.
  if (TrustCAList_Init() != 0) LOG_LOCATION(LOG_CRYPT);
  Base64_InitTable();
  PKCS7_InitAuthAttrText();
}
