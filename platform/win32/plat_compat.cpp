// The parts of platform/posix_compat.h that need the system's headers.
#include "platform/posix_compat.h"

#include "platform/win32/plat_win32.h"

// Supplies a whole-file flock and a replacing rename through Win32 calls, turning failures into
// errno and -1 as POSIX callers expect.
int flock(int fd, int op) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED ov{};
  // LOCK_UN is tested first, and without LOCK_EX the lock is shared. Locking waits, since
  // LOCKFILE_FAIL_IMMEDIATELY is not given. Unlocking must name the same range as locking: offset
  // 0 and the largest length.
  BOOL ok = (op & LOCK_UN) != 0 ? UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov)
                                : LockFileEx(h, (op & LOCK_EX) != 0 ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD,
                                             MAXDWORD, &ov);
  if (!ok) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int Plat_RenameReplace(const char *from, const char *to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    // A file another program holds open is refused, as rename's EACCES.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    default: errno = EIO; break;
  }
  return -1;
}
