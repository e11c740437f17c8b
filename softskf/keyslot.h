// Container key slots: sealing a generated or imported key pair into a
// slot, unsealing it for a private-key operation.
#ifndef TESSEL_SOFTSKF_KEYSLOT_H
#define TESSEL_SOFTSKF_KEYSLOT_H

#include "softskf/crypto.h"
#include "softskf/session.h"

namespace softskf {

// RequireUser: private-key use and user-rights writes need the user PIN.
uint32_t RequireUser(const AppObj &app);
// KeySlot_Put seals key into the signing or the encryption slot and sets the
// container type. SAR_KEYINFOTYPEERR when the container already holds keys
// of the other algorithm.
uint32_t KeySlot_Put(const AppObj &app, Container &c, bool bSign, EVP_PKEY *key);
// KeySlot_Get unseals a slot's private key (SAR_KEYNOTFOUNTERR when empty;
// the user must be logged in).
uint32_t KeySlot_Get(const AppObj &app, const Container &c, bool bSign, PkeyPtr *key);
// KeySlot_Public gives a slot's public key (SAR_KEYNOTFOUNTERR when empty).
uint32_t KeySlot_Public(const Container &c, bool bSign, PkeyPtr *key);
// ImportEnveloped imports an ENVELOPEDKEYBLOB into the encryption slot (or
// the signing slot): its symmetric key is unwrapped with the container's
// signing key.
uint32_t ImportEnveloped(ContainerObj &c, ENVELOPEDKEYBLOB *env, bool bIntoSign);

}  // namespace softskf

#endif
