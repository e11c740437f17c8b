// The token's store: a directory ($SOFTSKF_STORE, else
// ~/.local/share/softskf) with one subdirectory per device. A device is one
// file, token.db, replaced atomically on every change under the lock file
// token.lock, so that a crash leaves the old or the new state and two
// processes serialise.
#ifndef TESSEL_SOFTSKF_STORE_H
#define TESSEL_SOFTSKF_STORE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "softskf/secret.h"

namespace softskf {

// A PIN kept as a salted PBKDF2 hash. The token key reaches it through a
// key pair of the record's own: the private key is sealed under a key
// derived from the PIN and the token key is encrypted to the public key, so
// that a new token key can be given to the record without its PIN.
struct PinRecord {
  uint32_t iterations = 0;
  Bytes salt;
  Bytes verifier;
  Bytes wrapPublic;       // ECCPUBLICKEYBLOB of the record's SM2 key pair
  Bytes wrapSealed;       // its private key, sealed under the PIN's key
  Bytes wrappedTokenKey;  // the token key encrypted to wrapPublic (ECCCIPHERBLOB)
  uint32_t maxRetries = 0;
  uint32_t remaining = 0;
  bool isDefault = true;
};

// One key pair: its public-key blob in the clear, the private key (the DER
// that i2d_PrivateKey writes: PKCS#1 RSAPrivateKey for RSA, SEC 1
// ECPrivateKey for SM2) sealed under the application's token key.
struct KeySlot {
  Bytes publicBlob;
  Bytes sealedPrivate;
  bool Present() const { return !publicBlob.empty(); }
};

struct Container {
  std::string name;
  uint32_t type = 0;  // 0 empty, 1 RSA, 2 SM2
  KeySlot sign;
  KeySlot exch;
  Bytes signCert;
  Bytes exchCert;
  Bytes caCert;
};

struct File {
  std::string name;
  uint32_t readRights = 0;
  uint32_t writeRights = 0;
  // The file's whole size, fixed at creation; sealed under the token key
  // (File_IsSealed) unless everyone may read it.
  Bytes data;
};

struct App {
  std::string name;
  PinRecord admin;
  PinRecord user;
  uint32_t createFileRights = 0;
  std::vector<File> files;
  std::vector<Container> containers;
};

struct Device {
  uint64_t generation = 0;
  std::string label;
  std::string serial;
  Bytes devAuthKey;
  std::vector<App> apps;
};

// Capacity of a device, as reported by SKF_GetDevInfo.
constexpr uint32_t kTotalSpace = 1u << 20;
constexpr size_t kMaxApps = 8;
constexpr size_t kMaxContainers = 32;
constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxCert = 16384;  // bytes of one certificate
// Length of the device authentication key.
constexpr size_t kDevAuthKeyLen = 16;

// Store_Root returns the store directory: $SOFTSKF_STORE, else
// ~/.local/share/softskf. Empty when neither is known.
std::string Store_Root();
// Store_ValidDeviceName says whether a name can be a device directory.
bool Store_ValidDeviceName(const std::string &name);
// Store_DevicePath joins root and device name.
std::string Store_DevicePath(const std::string &root, const std::string &name);
// Store_ListDevices lists the devices of a store (directories holding a
// device file), sorted by name.
std::vector<std::string> Store_ListDevices(const std::string &root);
// Store_FactoryDevAuthKey returns the device authentication key that new
// devices get: $SOFTSKF_DEVAUTH_KEY when it holds 16 bytes, else the
// customary factory key of such tokens.
std::string Store_FactoryDevAuthKey();
// Store_CreateDevice creates an empty device whose device authentication
// key is devAuthKey (16 bytes): 0, SAR_FILE_ALREADY_EXIST, SAR_NAMELENERR
// for a bad name or label, SAR_INVALIDPARAMERR for a key of another
// length, SAR_WRITEFILEERR.
uint32_t Store_CreateDevice(const std::string &root, const std::string &name, const std::string &label,
                            const std::string &devAuthKey);
// Store_UsedSpace counts the bytes of files, certificates and keys.
uint32_t Store_UsedSpace(const Device &dev);

// Store_Transact runs fn on the device's current state under the device
// lock (exclusive when bWrite). When fn sets dirty, the state is written
// back atomically (also when fn fails, so that retry counters count).
// Returns fn's result, SAR_DEVICE_REMOVED when the device is gone,
// SAR_FILEERR for a damaged device file, SAR_WRITEFILEERR when it cannot be
// written (a write transaction on a store that cannot be written fails so
// before fn runs, when the lock cannot be taken for writing).
using TxnFn = std::function<uint32_t(Device &dev, bool &dirty)>;
uint32_t Store_Transact(const std::string &devPath, bool bWrite, const TxnFn &fn);
// Store_TransactSteps is a write transaction that writes in steps: fn calls
// commit to write the device as it stands now (0 or SAR_WRITEFILEERR), as
// often as it needs, all under one exclusive lock. Nothing is written
// unless fn commits.
using CommitFn = std::function<uint32_t()>;
using StepFn = std::function<uint32_t(Device &dev, const CommitFn &commit)>;
uint32_t Store_TransactSteps(const std::string &devPath, const StepFn &fn);

// Encoding of a device file, exposed for tests of damaged files.
Bytes Store_Encode(const Device &dev);
bool Store_Decode(const Bytes &data, Device *dev);

}  // namespace softskf

#endif
