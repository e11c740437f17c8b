// The device file: encoding, decoding, atomic replacement under the lock.
#include "softskf/store.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/platform_fs.h"
#include "tessel/skf.h"

namespace softskf {

namespace {

// Turns a Device into one checksummed byte string and back, and runs callbacks on it under a lock.
// A write goes from Store_Transact to Store_TransactSteps, which takes the lock, loads and decodes
// the file, calls the callback and, on commit, encodes the whole device and replaces the file. A
// read takes the shared lock and never saves. Store_Encode and Store_Decode must handle the same
// fields in the same order, because the format carries no field names or tags.
constexpr char kMagic[4] = {'S', 'S', 'K', 'F'};
// Decoding accepts exactly this version. A change to the fields or their order needs a new number,
// or existing files would be read with shifted fields.
constexpr uint32_t kFormatVersion = 2;
constexpr char kDbName[] = "token.db";
constexpr char kTempName[] = "token.db.tmp";
// The lock has a file of its own because token.db is replaced on each save; a lock on the replaced
// file would not keep out a process that opens the new one.
constexpr char kLockName[] = "token.lock";
// No single field of a device file is larger than this.
constexpr uint32_t kMaxField = 4u << 20;

// A file or folder in dir, with the system's separator.
std::string Join(const std::string &dir, const char *name) { return dir + Plat_PathSeparator() + name; }

// The device lock, held for the object's life (Held() says whether it was
// taken).
class DeviceLock {
 public:
  DeviceLock(const std::string &devPath, bool bExclusive) : lock_(Plat_FsLock(Join(devPath, kLockName), bExclusive)) {}
  ~DeviceLock() { Plat_FsUnlock(lock_); }
  // A copy would release the same lock a second time in its destructor.
  DeviceLock(const DeviceLock &) = delete;
  DeviceLock &operator=(const DeviceLock &) = delete;
  bool Held() const { return lock_ != nullptr; }

 private:
  PlatFileLock *lock_;
};

// Numbers are written low byte first whatever the machine's byte order, and strings and blobs
// follow a four-byte length. U32(258) gives 02 01 00 00, and Str("ab") gives 02 00 00 00 61 62.
class Writer {
 public:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  // The length is not limited here, but Reader::Blob refuses more than kMaxField, so a larger
  // field would make a file that cannot be loaded.
  void Blob(const uint8_t *p, size_t n) {
    U32(static_cast<uint32_t>(n));
    out_.insert(out_.end(), p, p + n);
  }
  void Blob(const Bytes &b) { Blob(b.data(), b.size()); }
  void Str(const std::string &s) { Blob(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }
  Bytes &Out() { return out_; }

 private:
  Bytes out_;
};

// A bounded reader; after one failure every read fails.
class Reader {
 public:
  // The reader does not own the bytes, which must outlive it; Blob and Str hand out copies.
  Reader(const uint8_t *p, size_t n) : p_(p), left_(n) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && left_ == 0; }
  // Returns 0 once the input has run out, so callers can read a whole record and test for failure
  // afterwards.
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
    Skip(4);
    return v;
  }
  uint64_t U64() {
    // The low half is read in a statement of its own, because the order in which the two operands
    // of an operator are evaluated is not fixed.
    uint64_t lo = U32();
    return lo | (static_cast<uint64_t>(U32()) << 32);
  }
  Bytes Blob() {
    uint32_t n = U32();
    // An oversized length fails before Need is asked, so no buffer is allocated for it.
    if (n > kMaxField) ok_ = false;
    if (!Need(n)) return Bytes();
    Bytes b(p_, p_ + n);
    Skip(n);
    return b;
  }
  std::string Str() {
    Bytes b = Blob();
    return std::string(b.begin(), b.end());
  }
  // Bool reads 0 or 1; anything else makes the file invalid.
  bool Bool() {
    uint32_t v = U32();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  // Count reads a number of following records, bounded by what is left.
  uint32_t Count() {
    uint32_t n = U32();
    // Each record takes at least one byte, so a count above the bytes left must be wrong.
    // Returning 0 then keeps the caller's loop from starting.
    if (n > left_) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  // The flag is never set back to true, and Skip may run only after this has succeeded, or left_
  // would wrap.
  bool Need(size_t n) {
    if (!ok_ || left_ < n) ok_ = false;
    return ok_;
  }
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t *p_;
  size_t left_;
  bool ok_ = true;
};

// The order here is part of the file format and must match GetPin. The flag is written as 0 or 1,
// the only values Reader::Bool accepts.
void PutPin(Writer &w, const PinRecord &p) {
  w.U32(p.iterations);
  w.Blob(p.salt);
  w.Blob(p.verifier);
  w.Blob(p.wrapPublic);
  w.Blob(p.wrapSealed);
  w.Blob(p.wrappedTokenKey);
  w.U32(p.maxRetries);
  w.U32(p.remaining);
  w.U32(p.isDefault ? 1 : 0);
}

void GetPin(Reader &r, PinRecord *p) {
  p->iterations = r.U32();
  p->salt = r.Blob();
  p->verifier = r.Blob();
  p->wrapPublic = r.Blob();
  p->wrapSealed = r.Blob();
  p->wrappedTokenKey = r.Blob();
  p->maxRetries = r.U32();
  p->remaining = r.U32();
  p->isDefault = r.Bool();
}

void PutSlot(Writer &w, const KeySlot &k) {
  w.Blob(k.publicBlob);
  w.Blob(k.sealedPrivate);
}

void GetSlot(Reader &r, KeySlot *k) {
  k->publicBlob = r.Blob();
  k->sealedPrivate = r.Blob();
}

void Digest(const uint8_t *p, size_t n, uint8_t out[32]) { SHA256(p, n, out); }

// Reads and decodes the device file (the caller holds the lock).
uint32_t Load(const std::string &devPath, Device *dev) {
  Bytes data;
  // A missing or unreadable file counts as a removed device, while one that reads but does not
  // decode gives SAR_FILEERR.
  if (!Plat_FsReadFile(Join(devPath, kDbName), &data)) return SAR_DEVICE_REMOVED;
  return Store_Decode(data, dev) ? SAR_OK : SAR_FILEERR;
}

// Writes the device as its next generation (the caller holds the lock
// exclusively).
uint32_t Save(const std::string &devPath, Device &dev) {
  // Raised before encoding so that the file carries the new number. It counts saves, not
  // transactions: two commits starting from generation 7 leave 9.
  ++dev.generation;
  Bytes out = Store_Encode(dev);
  return Plat_FsWriteAtomic(Join(devPath, kDbName), Join(devPath, kTempName), out.data(), out.size()) ? SAR_OK
                                                                                           : SAR_WRITEFILEERR;
}

}  // namespace

std::string Store_Root() {
  const char *env = Plat_GetEnv("SOFTSKF_STORE");
  // A variable that is set but empty is treated as unset.
  if (env != nullptr && *env != '\0') return env;
  std::string data = Plat_FsDataDir();
  // Without this check, joining an empty folder name would give a path directly under the file
  // system's root.
  if (data.empty()) return std::string();
  return Join(data, "softskf");
}

bool Store_ValidDeviceName(const std::string &name) {
  // The leading-dot rule excludes "." and "..", and together with the separator test below keeps
  // the device folder inside the store. The limit counts bytes, so 21 characters of three UTF-8
  // bytes each just fit.
  if (name.empty() || name.size() > 63 || name[0] == '.') return false;
  for (char c : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // taken for control characters.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string Store_DevicePath(const std::string &root, const std::string &name) { return Join(root, name.c_str()); }

std::vector<std::string> Store_ListDevices(const std::string &root) {
  std::vector<std::string> dirs, devices;
  if (!Plat_FsListDirs(root, &dirs)) return devices;
  for (const std::string &d : dirs) {
    // Folders without a device file are skipped, such as one left by a creation that failed
    // midway. The order is the one Plat_FsListDirs delivers.
    if (Store_ValidDeviceName(d) && Plat_FsIsFile(Join(Store_DevicePath(root, d), kDbName))) devices.push_back(d);
  }
  return devices;
}

std::string Store_FactoryDevAuthKey() {
  const char *env = Plat_GetEnv("SOFTSKF_DEVAUTH_KEY");
  // A value of another length is ignored without an error, and the default below is used.
  if (env != nullptr && strlen(env) == kDevAuthKeyLen) return env;
  return "1234567812345678";
}

uint32_t Store_CreateDevice(const std::string &root, const std::string &name, const std::string &label,
                            const std::string &devAuthKey) {
  if (!Store_ValidDeviceName(name) || label.size() > 31) return SAR_NAMELENERR;
  if (devAuthKey.size() != kDevAuthKeyLen) return SAR_INVALIDPARAMERR;
  std::string path = Store_DevicePath(root, name);
  // The folder comes first because the lock file lives in it. An existing folder without a device
  // file can be reused.
  if (!Plat_FsMakeDirs(path)) return SAR_WRITEFILEERR;
  DeviceLock lock(path, true);
  if (!lock.Held()) return SAR_WRITEFILEERR;
  // Tested under the exclusive lock, so of two processes creating the same device the second finds
  // the file and does not overwrite it.
  if (Plat_FsIsFile(Join(path, kDbName))) return SAR_FILE_ALREADY_EXIST;
  Device dev;
  dev.label = label.empty() ? name : label;
  uint8_t serial[8];
  if (Plat_RandomBytes(serial, sizeof serial) != 0) return SAR_GENRANDERR;
  static const char kHex[] = "0123456789ABCDEF";
  for (uint8_t b : serial) {
    // High half first, two digits per byte: 0x3F becomes "3F", and the eight bytes make a serial
    // of 16 digits.
    dev.serial += kHex[b >> 4];
    dev.serial += kHex[b & 15];
  }
  dev.devAuthKey.assign(devAuthKey.begin(), devAuthKey.end());
  // Encoded directly and not through Save, so a new device starts at generation 0 and its first
  // change makes it 1.
  Bytes data = Store_Encode(dev);
  return Plat_FsWriteAtomic(Join(path, kDbName), Join(path, kTempName), data.data(), data.size()) ? SAR_OK
                                                                                        : SAR_WRITEFILEERR;
}

// Sizes are taken as stored, so sealed data counts with its sealed length. Names and PIN records
// are not counted.
uint32_t Store_UsedSpace(const Device &dev) {
  size_t used = 0;
  for (const App &a : dev.apps) {
    for (const File &f : a.files) used += f.data.size();
    for (const Container &c : a.containers) {
      used += c.signCert.size() + c.exchCert.size() + c.caCert.size();
      used += c.sign.publicBlob.size() + c.sign.sealedPrivate.size();
      used += c.exch.publicBlob.size() + c.exch.sealedPrivate.size();
    }
  }
  // The cap means that subtracting the result from kTotalSpace cannot go below zero.
  return used > kTotalSpace ? kTotalSpace : static_cast<uint32_t>(used);
}

Bytes Store_Encode(const Device &dev) {
  Writer w;
  w.Out().insert(w.Out().end(), kMagic, kMagic + 4);
  w.U32(kFormatVersion);
  w.U64(dev.generation);
  w.Str(dev.label);
  w.Str(dev.serial);
  w.Blob(dev.devAuthKey);
  w.U32(static_cast<uint32_t>(dev.apps.size()));
  for (const App &a : dev.apps) {
    w.Str(a.name);
    PutPin(w, a.admin);
    PutPin(w, a.user);
    w.U32(a.createFileRights);
    w.U32(static_cast<uint32_t>(a.files.size()));
    for (const File &f : a.files) {
      w.Str(f.name);
      w.U32(f.readRights);
      w.U32(f.writeRights);
      w.Blob(f.data);
    }
    w.U32(static_cast<uint32_t>(a.containers.size()));
    for (const Container &c : a.containers) {
      w.Str(c.name);
      w.U32(c.type);
      PutSlot(w, c.sign);
      PutSlot(w, c.exch);
      w.Blob(c.signCert);
      w.Blob(c.exchCert);
      w.Blob(c.caCert);
    }
  }
  uint8_t digest[32];
  // The digest covers all that precedes it, magic and version included, so it has to be computed
  // after the last field.
  Digest(w.Out().data(), w.Out().size(), digest);
  w.Out().insert(w.Out().end(), digest, digest + 32);
  // Out returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.Out());
}

bool Store_Decode(const Bytes &data, Device *dev) {
  // The minimum of 40 bytes is magic, version and digest; it keeps both subtractions below from
  // wrapping. A file of exactly 40 bytes passes here but fails later, as its fields are missing.
  if (data.size() < 4 + 4 + 32 || memcmp(data.data(), kMagic, 4) != 0) return false;
  size_t body = data.size() - 32;
  uint8_t digest[32];
  Digest(data.data(), body, digest);
  if (memcmp(digest, data.data() + body, 32) != 0) return false;
  Reader r(data.data() + 4, body - 4);
  if (r.U32() != kFormatVersion) return false;
  Device d;
  d.generation = r.U64();
  d.label = r.Str();
  d.serial = r.Str();
  d.devAuthKey = r.Blob();
  uint32_t apps = r.Count();
  // Testing Ok on each round stops the loop at the first damaged record. A partly filled record
  // may still be appended, but d is then thrown away.
  for (uint32_t i = 0; i < apps && r.Ok(); ++i) {
    App a;
    a.name = r.Str();
    GetPin(r, &a.admin);
    GetPin(r, &a.user);
    a.createFileRights = r.U32();
    uint32_t files = r.Count();
    for (uint32_t j = 0; j < files && r.Ok(); ++j) {
      File f;
      f.name = r.Str();
      f.readRights = r.U32();
      f.writeRights = r.U32();
      f.data = r.Blob();
      a.files.push_back(std::move(f));
    }
    uint32_t containers = r.Count();
    for (uint32_t j = 0; j < containers && r.Ok(); ++j) {
      Container c;
      c.name = r.Str();
      c.type = r.U32();
      GetSlot(r, &c.sign);
      GetSlot(r, &c.exch);
      c.signCert = r.Blob();
      c.exchCert = r.Blob();
      c.caCert = r.Blob();
      a.containers.push_back(std::move(c));
    }
    d.apps.push_back(std::move(a));
  }
  // This one test covers all the reads above, since a failure sticks, and also refuses leftover
  // bytes. The caller's device is assigned only after it.
  if (!r.AtEnd()) return false;
  *dev = std::move(d);
  return true;
}

uint32_t Store_Transact(const std::string &devPath, bool bWrite, const TxnFn &fn) {
  if (bWrite) {
    return Store_TransactSteps(devPath, [&](Device &dev, const CommitFn &commit) -> uint32_t {
      bool dirty = false;
      uint32_t rc = fn(dev, dirty);
      // Without a change nothing is written and the generation stays the same.
      if (!dirty) return rc;
      uint32_t written = commit();
      // A failed save outranks the callback's own result, since the caller must not believe in a
      // change that was not stored.
      return written != SAR_OK ? written : rc;
    });
  }
  // Tested before locking, so that a missing device is told apart from a lock that cannot be
  // taken.
  if (!Plat_FsIsDir(devPath)) return SAR_DEVICE_REMOVED;
  DeviceLock lock(devPath, false);
  if (!lock.Held()) return SAR_DEVICE_REMOVED;
  Device dev;
  uint32_t rc = Load(devPath, &dev);
  if (rc != SAR_OK) return rc;
  bool dirty = false;
  rc = fn(dev, dirty);
  return dirty ? SAR_UNKNOWNERR : rc;  // a read-only transaction must not change the device
}

uint32_t Store_TransactSteps(const std::string &devPath, const StepFn &fn) {
  if (!Plat_FsIsDir(devPath)) return SAR_DEVICE_REMOVED;
  // The directory is there: a lock that cannot be taken for writing means
  // a store that cannot be written.
  DeviceLock lock(devPath, true);
  if (!lock.Held()) return SAR_WRITEFILEERR;
  Device dev;
  uint32_t rc = Load(devPath, &dev);
  if (rc != SAR_OK) return rc;
  // The commit function refers to this call's dev and devPath, so fn must not keep it after
  // returning. The lock is released only on return, so no other writer gets in between two
  // commits.
  return fn(dev, [&]() -> uint32_t { return Save(devPath, dev); });
}

}  // namespace softskf
