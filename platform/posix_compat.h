// The POSIX file calls of the command-line tools, on every system. On
// POSIX this is the system's own headers; on Windows the C run-time has
// open/read/write/fstat/mkstemp, and this header adds what it lacks: whole-
// file locks (flock, through LockFileEx), fsync, a rename that replaces its
// target, the terminal calls (there is no /dev/tty: opening it fails, so the
// tools ask for PIN files instead), and permission bits that mean something.
#ifndef TESSEL_PLATFORM_POSIX_COMPAT_H
#define TESSEL_PLATFORM_POSIX_COMPAT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>

// Every file the tools open is opened with O_CLOEXEC: on Windows that is
// also where it gets binary mode (no CR LF translation, no end at ^Z).
#ifndef O_CLOEXEC
#define O_CLOEXEC (O_NOINHERIT | O_BINARY)
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0  // a directory does not open as a file on Windows
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_UN 8

// flock locks the whole of an open file, exclusive or shared, blocking.
int flock(int fd, int op);

// Windows files carry access lists, not mode bits: a new file in the
// user's folders is the user's. (The run-time's stat reports the owner's
// bits copied to group and others, so they say nothing.)
inline int fchmod(int, unsigned) { return 0; }
inline bool Plat_ModeLetsOthersRead(unsigned) { return false; }

inline int fsync(int fd) { return _commit(fd); }

#define lstat(path, st) stat(path, st)

// The run-time's rename fails when the target exists; this one replaces it.
int Plat_RenameReplace(const char *from, const char *to);

typedef unsigned tcflag_t;
struct termios {
  tcflag_t c_lflag;
};
#define ECHO 0x8
#define TCSAFLUSH 2
inline int tcgetattr(int, struct termios *) {
  errno = ENOTTY;
  return -1;
}
inline int tcsetattr(int, int, const struct termios *) {
  errno = ENOTTY;
  return -1;
}

#else
#include <sys/file.h>
#include <termios.h>

inline bool Plat_ModeLetsOthersRead(unsigned mode) { return (mode & (S_IRGRP | S_IROTH)) != 0; }
inline int Plat_RenameReplace(const char *from, const char *to) { return rename(from, to); }
#endif

#endif
