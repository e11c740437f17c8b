// File-system services beyond stdio: directories, whole-file atomic
// replacement with flushing, advisory whole-file locks, the home directory.
// Used by the software token's store and its tools.
#ifndef TESSEL_PLATFORM_PLATFORM_FS_H
#define TESSEL_PLATFORM_PLATFORM_FS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Plat_FsHomeDir returns the user's home directory ($HOME, else the
// password database; %USERPROFILE% on Windows); empty when unknown.
std::string Plat_FsHomeDir();
// Plat_FsDataDir returns the directory of the user's application data:
// $HOME/.local/share; %LOCALAPPDATA% on Windows. Empty when unknown.
std::string Plat_FsDataDir();
// Plat_FsIsDir says whether a path names an existing directory.
bool Plat_FsIsDir(const std::string &path);
// Plat_FsIsFile says whether a path names an existing regular file.
bool Plat_FsIsFile(const std::string &path);
// Plat_FsMakeDirs creates a directory and its missing parents (mode 0700);
// true when it exists afterwards.
bool Plat_FsMakeDirs(const std::string &path);
// Plat_FsListDirs lists the names of the subdirectories of a directory,
// sorted; names starting with '.' are left out. False when it cannot be read.
bool Plat_FsListDirs(const std::string &path, std::vector<std::string> *names);
// Plat_FsReadFile reads a whole file. False when it cannot be opened or read.
bool Plat_FsReadFile(const std::string &path, std::vector<uint8_t> *data);
// Plat_FsWriteAtomic replaces a file so that readers and a crash see either
// the old or the new content: the bytes go to temp (a path in the same
// directory), are flushed to the disk, then renamed over path, and the
// directory is flushed. Mode 0600. False on any failure (path unchanged).
bool Plat_FsWriteAtomic(const std::string &path, const std::string &temp, const void *pb, size_t cb);
// Plat_FsRemoveTree removes a file or a directory with everything in it;
// true when nothing is left.
bool Plat_FsRemoveTree(const std::string &path);

// An exclusive or shared advisory lock on a whole file (created when
// missing), held until Plat_FsUnlock. Locks of different handles exclude
// each other also inside one process. A shared lock opens an existing lock
// file for reading only, so it works where the file cannot be written.
struct PlatFileLock;
// Plat_FsLock blocks until the lock is held; null on failure.
PlatFileLock *Plat_FsLock(const std::string &path, bool bExclusive);
// Plat_FsUnlock releases and frees a lock; null is ignored.
void Plat_FsUnlock(PlatFileLock *lock);

#endif
