// What the Windows files of the platform layer share: the system headers
// at the version they are written for (Windows 7), and the one-time start
// of Winsock.
#ifndef TESSEL_PLATFORM_WIN32_PLAT_WIN32_H
#define TESSEL_PLATFORM_WIN32_PLAT_WIN32_H

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstddef>

namespace platwin {

// SystemText writes the system's text for an error number into buf
// (trailing line ends removed) and returns buf.
const char *SystemText(DWORD dwError, char *buf, size_t cbBuf);

}  // namespace platwin

#endif
