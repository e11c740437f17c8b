// What the token key protects: container key slots (sealing a generated or
// imported key pair into a slot, unsealing it for a private-key operation)
// and the content of files that not everyone may read.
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
// KeySlot_Private unseals a private key of a container of the given type
// for the logged-in user (SAR_USER_NOT_LOGGED_IN, SAR_KEYNOTFOUNTERR when
// the container holds no such key).
uint32_t KeySlot_Private(const ContainerObj &c, uint32_t type, bool bSign, PkeyPtr *key);
// KeySlot_Public gives a slot's public key (SAR_KEYNOTFOUNTERR when empty).
uint32_t KeySlot_Public(const Container &c, bool bSign, PkeyPtr *key);
// ImportEnveloped imports an ENVELOPEDKEYBLOB into the encryption slot (or
// the signing slot): its symmetric key is unwrapped with the container's
// signing key.
uint32_t ImportEnveloped(ContainerObj &c, ENVELOPEDKEYBLOB *env, bool bIntoSign);

// File_IsSealed says whether a file's content is sealed under the token key:
// every file whose read rights exclude someone.
bool File_IsSealed(const File &f);
// File_Size is the size of a file's content.
size_t File_Size(const File &f);
// File_Read opens a file's content. SAR_USER_NOT_LOGGED_IN when a sealed
// file is read without a token key, SAR_FILEERR when it does not open.
uint32_t File_Read(const App &a, const File &f, const Secret &tokenKey, Secret *content);
// File_Write replaces a file's whole content, sealed when the file is
// (SAR_USER_NOT_LOGGED_IN without a token key).
uint32_t File_Write(const App &a, File &f, const Secret &tokenKey, const Secret &content);
// App_RotateTokenKey seals every private key and sealed file of an
// application again under a new random token key, *newKey.
uint32_t App_RotateTokenKey(App &a, const Secret &oldKey, Secret *newKey);

// The certificates of a container, picked by the caller.
using CertPick = Bytes &(*)(Container &c, BOOL bSign);
// Container_ImportCert stores a certificate of 1 to 16384 bytes in the
// picked place (user PIN needed; the device must have room once the old
// certificate is gone).
uint32_t Container_ImportCert(HCONTAINER h, BOOL bSign, const BYTE *pbCert, ULONG ulCertLen, CertPick pick);
// Container_ExportCert copies it out under the output convention;
// SAR_CERTNOTFOUNTERR when the place is empty.
uint32_t Container_ExportCert(HCONTAINER h, BOOL bSign, BYTE *pbCert, ULONG *pulCertLen, CertPick pick);

}  // namespace softskf

#endif
