// File-system services on POSIX.
#include "platform/platform_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The split is purely textual: "a/b" gives "a", "/x" gives "/", "x" gives ".", and "a/b/" gives
// "a/b".
std::string DirName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop continues with the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A rename survives a crash only once the directory holding the name is flushed too, which
// Plat_FsWriteAtomic does through this.
bool SyncDir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string Plat_FsHomeDir() {
  const char *home = getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd *result = nullptr;
  char buf[4096];
  // A zero return with a null result means the user has no entry. pw_dir points into buf, so it is
  // copied into the returned string.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && pw.pw_dir != nullptr)
    return pw.pw_dir;
  return std::string();
}

std::string Plat_FsDataDir() {
  std::string home = Plat_FsHomeDir();
  return home.empty() ? home : home + "/.local/share";
}

bool Plat_FsIsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Plat_FsIsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Plat_FsMakeDirs(const std::string &path) {
  if (path.empty()) return false;
  if (Plat_FsIsDir(path)) return true;
  std::string parent = DirName(path);
  // "/" and "." are their own parents; comparing parent with path ends the recursion there.
  if (parent != path && !Plat_FsIsDir(parent) && !Plat_FsMakeDirs(parent)) return false;
  if (mkdir(path.c_str(), 0700) == 0) return true;
  // Another process may have made the directory meanwhile, or a trailing slash had it made as its
  // own parent. A plain file also gives EEXIST, hence the second test.
  return errno == EEXIST && Plat_FsIsDir(path);
}

bool Plat_FsListDirs(const std::string &path, std::vector<std::string> *names) {
  names->clear();
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return false;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // stat follows links, so a symbolic link to a directory is listed as well.
    if (Plat_FsIsDir(path + "/" + e->d_name)) names->push_back(e->d_name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

bool Plat_FsReadFile(const std::string &path, std::vector<uint8_t> *data) {
  data->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes read before the error stay in data.
      ok = false;
      break;
    }
    if (n == 0) break;
    data->insert(data->end(), buf, buf + n);
  }
  close(fd);
  return ok;
}

bool Plat_FsWriteAtomic(const std::string &path, const std::string &temp, const void *pb, size_t cb) {
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  bool ok = WriteAll(fd, static_cast<const uint8_t *>(pb), cb) && fsync(fd) == 0;
  // close stands first so that the descriptor is released even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  return SyncDir(DirName(path));
}

bool Plat_FsRemoveTree(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself removed and its target stays. A
  // missing path counts as success.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return false;
    // Names are gathered first, so entries are not deleted during the scan and no directory stays
    // open during the recursion.
    std::vector<std::string> children;
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) children.push_back(e->d_name);
    }
    closedir(d);
    // Results of the children can be ignored: anything left behind makes the rmdir below fail.
    for (const std::string &c : children) Plat_FsRemoveTree(path + "/" + c);
    return rmdir(path.c_str()) == 0;
  }
  return unlink(path.c_str()) == 0;
}

// flock ties a lock to one open of the file, so each handle needs its own descriptor.
struct PlatFileLock {
  int fd;
};

PlatFileLock *Plat_FsLock(const std::string &path, bool bExclusive) {
  // A shared lock only reads the lock file, so that a store on a read-only
  // file system can be read; the file is made when it is missing.
  int fd = bExclusive ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  while (flock(fd, bExclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return nullptr;
    }
  }
  auto *lock = new (std::nothrow) PlatFileLock{fd};
  if (lock == nullptr) close(fd);
  return lock;
}

void Plat_FsUnlock(PlatFileLock *lock) {
  if (lock == nullptr) return;
  // Unlocking explicitly frees the lock even if a forked child still holds a copy of the
  // descriptor.
  flock(lock->fd, LOCK_UN);
  close(lock->fd);
  delete lock;
}
