// File-system services on Windows. Paths may use '/' or '\' between names.
#include "platform/platform_fs.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/win32/plat_win32.h"

namespace {

// Carries out directory, file and lock operations through the Win32 ANSI calls. Handle and Listing
// release their system handles when they leave scope, so early returns need no clean-up.
// Plat_FsMakeDirs recurses up the path and Plat_FsRemoveTree down the tree. Plat_FsWriteAtomic
// fills a temporary file and renames it over the target. Plat_FsLock hands out an object that the
// caller must give back to Plat_FsUnlock.
bool IsSep(char c) { return c == '/' || c == '\\'; }

// The directory part of a path; a drive root ("C:\") stays itself.
std::string DirName(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  // A bare name such as "a" lies in ".", while "C:" is returned unchanged.
  if (slash == std::string::npos) return path.size() == 2 && path[1] == ':' ? path : ".";
  // "C:\a" has its slash at index 2 and gives "C:\"; without the slash, "C:" would mean the
  // current directory of that drive.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string Join(const std::string &dir, const char *name) {
  if (!dir.empty() && IsSep(dir.back())) return dir + name;
  return dir + "\\" + name;
}

DWORD Attributes(const std::string &path) { return GetFileAttributesA(path.c_str()); }

// A handle that closes itself.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (Valid()) CloseHandle(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  // CreateFileA reports failure as INVALID_HANDLE_VALUE while other Win32 calls use null, so
  // neither counts as open.
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Close closes now and tells whether closing worked.
  bool Close() {
    bool ok = CloseHandle(h_) != 0;
    // Keeps the destructor from closing the handle again, when its value might already belong to
    // something else.
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// A directory listing that closes itself.
class Listing {
 public:
  explicit Listing(const std::string &dir) : h_(FindFirstFileA(Join(dir, "*").c_str(), &data_)) {}
  ~Listing() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  Listing(const Listing &) = delete;
  Listing &operator=(const Listing &) = delete;
  bool Open() const { return h_ != INVALID_HANDLE_VALUE; }
  const WIN32_FIND_DATAA &Entry() const { return data_; }
  bool Next() { return FindNextFileA(h_, &data_) != 0; }

 private:
  // Must stay declared before h_: members are initialised in this order, so data_ is zeroed before
  // FindFirstFileA puts the first entry into it.
  WIN32_FIND_DATAA data_{};
  HANDLE h_;
};

bool WriteAll(HANDLE h, const uint8_t *p, size_t n) {
  while (n > 0) {
    // WriteFile counts in 32 bits, so a large buffer goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n), done = 0;
    // A write that succeeds with no bytes done counts as a failure; otherwise the loop might never
    // end.
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

std::string EnvDir(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string();
}

}  // namespace

std::string Plat_FsHomeDir() {
  std::string home = EnvDir("USERPROFILE");
  if (!home.empty()) return home;
  std::string drive = EnvDir("HOMEDRIVE"), path = EnvDir("HOMEPATH");
  // The two variables are halves of one path, such as "C:" and "\Users\x", so one without the
  // other gives an empty result.
  return drive.empty() || path.empty() ? std::string() : drive + path;
}

std::string Plat_FsDataDir() {
  std::string local = EnvDir("LOCALAPPDATA");
  if (!local.empty()) return local;
  std::string home = Plat_FsHomeDir();
  return home.empty() ? home : home + "\\AppData\\Local";
}

bool Plat_FsIsDir(const std::string &path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Plat_FsIsFile(const std::string &path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool Plat_FsMakeDirs(const std::string &path) {
  if (path.empty()) return false;
  if (Plat_FsIsDir(path)) return true;
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsSep(trimmed.back())) trimmed.pop_back();
  std::string parent = DirName(trimmed);
  // At a root the parent equals the path itself ("C:" gives "C:"), which ends the recursion. For
  // "C:\a\b\c" with only "C:\a" present, the inner call makes b and this one then makes c.
  if (parent != trimmed && !Plat_FsIsDir(parent) && !Plat_FsMakeDirs(parent)) return false;
  if (CreateDirectoryA(trimmed.c_str(), nullptr)) return true;
  // Someone else may create the directory between the check and the call; that is success, as long
  // as it is a directory and not a file.
  return GetLastError() == ERROR_ALREADY_EXISTS && Plat_FsIsDir(trimmed);
}

bool Plat_FsListDirs(const std::string &path, std::vector<std::string> *names) {
  names->clear();
  if (!Plat_FsIsDir(path)) return false;
  Listing list(path);
  // A drive root has no "." entry, so an empty one finds nothing at all; that is an empty list,
  // not an error.
  if (!list.Open()) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const WIN32_FIND_DATAA &e = list.Entry();
    // Drops "." and "..", and with them other names that begin with a dot.
    if (e.cFileName[0] == '.') continue;
    if ((e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) names->push_back(e.cFileName);
  } while (list.Next());
  std::sort(names->begin(), names->end());
  return true;
}

bool Plat_FsReadFile(const std::string &path, std::vector<uint8_t> *data) {
  data->clear();
  Handle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return false;
  uint8_t buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return false;
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data->insert(data->end(), buf, buf + n);
  }
  return true;
}

// The temporary file must be on the same volume as the target, because MoveFileExA without
// MOVEFILE_COPY_ALLOWED does not move across volumes.
bool Plat_FsWriteAtomic(const std::string &path, const std::string &temp, const void *pb, size_t cb) {
  bool ok;
  {
    Handle h(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return false;
    // The data is flushed before the rename, so that the final name does not come to stand for
    // content that is not yet on the disk.
    ok = WriteAll(h.get(), static_cast<const uint8_t *>(pb), cb) && FlushFileBuffers(h.get()) != 0;
    // Close stands on the left so that it runs even after a failed write. The file was opened
    // without sharing, so it has to be closed before it can be renamed or deleted.
    ok = h.Close() && ok;
  }
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
  if (ok) ok = MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

bool Plat_FsRemoveTree(const std::string &path) {
  DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    // A path that is already gone counts as removed.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  // Windows refuses to delete what is marked read-only, so the mark goes first.
  if ((a & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesA(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileA(path.c_str()) != 0;
  // A link to a directory goes without what it points to.
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::vector<std::string> children;
    {
      // The names are gathered and the search is closed before anything is deleted, because an
      // open search handle can keep the directory from being removed.
      Listing list(path);
      if (list.Open()) {
        do {
          std::string n = list.Entry().cFileName;
          if (n != "." && n != "..") children.push_back(n);
        } while (list.Next());
      }
    }
    // A child that cannot be removed is not reported here; it leaves the directory non-empty, and
    // RemoveDirectoryA then fails.
    for (const std::string &c : children) Plat_FsRemoveTree(Join(path, c.c_str()));
  }
  return RemoveDirectoryA(path.c_str()) != 0;
}

struct PlatFileLock {
  HANDLE h;
};

PlatFileLock *Plat_FsLock(const std::string &path, bool bExclusive) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // A shared lock only reads the lock file, so that a store on a read-only
  // medium can be read; the file is made when it is missing.
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!bExclusive)
    h = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // The whole range, beyond the end of the (empty) file; locks belong to the
  // handle, so two handles of one process exclude each other too.
  OVERLAPPED ov{};
  // Waits until the lock is free, as LOCKFILE_FAIL_IMMEDIATELY is not set.
  if (!LockFileEx(h, bExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &ov)) {
    CloseHandle(h);
    return nullptr;
  }
  auto *lock = new (std::nothrow) PlatFileLock{h};
  if (lock == nullptr) {
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(h);
  }
  return lock;
}

void Plat_FsUnlock(PlatFileLock *lock) {
  if (lock == nullptr) return;
  OVERLAPPED ov{};
  // Unlocking names the same range as Plat_FsLock did. It comes before CloseHandle because Windows
  // may release the locks of a closed handle only some time later.
  UnlockFileEx(lock->h, 0, MAXDWORD, MAXDWORD, &ov);
  CloseHandle(lock->h);
  delete lock;
}
