// The components that the library prepares once per process.
#ifndef TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_INIT_H
#define TESSEL_CRYPTLIB_CRYPT_EXT_CRYPT_INIT_H

// Crypt_InitComponents runs, in order, the one-time set-up of the trusted-CA
// list, the Base64 decoding table and the default authenticated-attribute
// text. Called by Crypt_Initialize after the library mutex exists.
void Crypt_InitComponents();

#endif
