// What the library does when a process loads and unloads it.
#ifndef TESSEL_CLIENT_LIFECYCLE_H
#define TESSEL_CLIENT_LIFECYCLE_H

// Tessel_Load runs the whole load sequence: the connection pool (from the
// host program's directory), then Tessel_ProcessAttach.
void Tessel_Load();
// Tessel_Unload runs Tessel_ProcessDetach, then tears the pool down.
void Tessel_Unload();

// The entry function's process attach: start line, own module, settings,
// Crypt_Initialize.
void Tessel_ProcessAttach();
// The entry function's process detach: Crypt_Uninitialize, end line.
void Tessel_ProcessDetach();

#endif
