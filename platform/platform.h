// The operating-system layer. Every call into the operating system goes
// through these functions; no other folder includes system headers such as
// <dlfcn.h>, socket headers or iconv. One implementation per OS lives in a
// folder of its own (posix/, later win32/).
#ifndef TESSEL_PLATFORM_PLATFORM_H
#define TESSEL_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- modules

// Plat_ModuleSuffix returns the file suffix of loadable modules (".so",
// ".dll" on Windows).
const char *Plat_ModuleSuffix();
// Plat_ModulePrefix returns what the file names of the project's own
// modules start with ("lib"; nothing on Windows).
const char *Plat_ModulePrefix();
// Plat_LoadModule loads a module by path (system search order when the path
// has no directory part); null on failure.
void *Plat_LoadModule(const char *pszPath);
// Plat_GetSymbol looks up an exported symbol; null when it is missing.
void *Plat_GetSymbol(void *hModule, const char *pszName);
// Plat_FreeModule unloads a module; a null handle is ignored.
void Plat_FreeModule(void *hModule);
// Plat_ModuleError returns the loader's text for the last failure (never null).
const char *Plat_ModuleError();

// ------------------------------------------------------------------ paths

// Plat_PathSeparator is the directory separator of file paths ('/', '\\' on
// Windows).
char Plat_PathSeparator();
// Plat_SettingsDumpPath is the file that the settings reader writes the
// tree it read to: "/debugcheck.ini", "\debugcheck.ini" on Windows (the
// root of the current drive).
const char *Plat_SettingsDumpPath();
// Plat_FailureLogPath is the file that module-loading failures are
// appended to: "QTX_Simple.log" in the current directory, "d:\QTX_Simple.log"
// on Windows.
const char *Plat_FailureLogPath();
// Plat_OwnModulePath writes the file path of the module that contains this
// code (the library, or the program when statically linked). Returns the
// length, or 0 when it cannot be found or does not fit.
size_t Plat_OwnModulePath(char *pszBuf, size_t cbBuf);
// Plat_OwnModuleHandle returns an identifier of the module that contains
// this code (its load address).
void *Plat_OwnModuleHandle();
// Plat_HostProgramPath writes the file path of the process's main program.
size_t Plat_HostProgramPath(char *pszBuf, size_t cbBuf);
// Plat_GetEnv returns an environment variable, or null.
const char *Plat_GetEnv(const char *pszName);
// Plat_SetEnv sets an environment variable of the process, or removes it
// when pszValue is null; 0, or -1 on failure.
int Plat_SetEnv(const char *pszName, const char *pszValue);
// Plat_PathExists tells whether something exists at the path (one system
// call, no file opened).
bool Plat_PathExists(const char *pszPath);

// ---------------------------------------------------------------- mutexes

// An unnamed, process-local, non-recursive mutex.
struct PlatMutex;
// Plat_MutexCreate returns a new mutex, or null when out of memory.
PlatMutex *Plat_MutexCreate();
void Plat_MutexLock(PlatMutex *m);
void Plat_MutexUnlock(PlatMutex *m);
// Plat_MutexDestroy frees a mutex; null is ignored.
void Plat_MutexDestroy(PlatMutex *m);

// ------------------------------------------------------------------- time

struct PlatLocalTime {
  int year;         // four digits
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..60
  int millisecond;  // 0..999
};
// Plat_LocalTime fills the local date and time with milliseconds.
void Plat_LocalTime(PlatLocalTime *pTime);
// Plat_MonotonicMs returns a monotonic clock in milliseconds.
uint64_t Plat_MonotonicMs();

// ------------------------------------------------------- threads, random

// A per-thread value whose destroy function runs, for a value that is not
// null, when its thread ends. (Use it for thread caches that own memory: on
// Windows, with mingw-w64, a thread_local object's destructor may run after
// the thread's storage is gone.)
struct PlatThreadKey;
// Plat_ThreadKeyCreate makes a key; null on failure. Keys live as long as
// the process, and from the first one on, so does the module (library or
// program) that holds this code: destroy functions run at thread end, when
// the program may have unloaded it.
PlatThreadKey *Plat_ThreadKeyCreate(void (*destroy)(void *));
// Plat_ThreadKeyGet returns the calling thread's value (null when unset).
void *Plat_ThreadKeyGet(PlatThreadKey *key);
// Plat_ThreadKeySet sets the calling thread's value; 0, or -1 on failure.
int Plat_ThreadKeySet(PlatThreadKey *key, void *value);

// Plat_ThreadId returns one 32-bit value per thread of the process.
uint32_t Plat_ThreadId();
// Plat_RandomBytes fills pb with cb bytes from the system's secure random
// generator; returns 0, or -1 when the generator fails.
int Plat_RandomBytes(void *pb, size_t cb);

// ------------------------------------------------------- registry (read)

// The machine registry, read only. On Windows it is the system's registry
// (HKEY_LOCAL_MACHINE). On POSIX it is an INI-style file whose
// section names are full key paths ("SOFTWARE\vazad\Provider\SoftToken") and
// whose entries are string values. Its path is $TESSEL_REGISTRY, else
// /etc/tessel/registry.ini. Key paths and value names compare without regard
// to case; subkeys enumerate in file order. The file is read again at every
// Plat_RegOpenKey.
struct PlatRegKey;
// Plat_RegistryPath returns the path of the registry file in use
// ("HKEY_LOCAL_MACHINE" on Windows).
const char *Plat_RegistryPath();
// Results of the registry functions: the Windows system codes.
constexpr int PLAT_ERROR_FILE_NOT_FOUND = 2;
constexpr int PLAT_ERROR_MORE_DATA = 234;
constexpr int PLAT_ERROR_NO_MORE_ITEMS = 259;
// Plat_RegOpenKey opens a key below HKEY_LOCAL_MACHINE. A key exists when a
// section carries its path or a path below it. Returns 0, or
// PLAT_ERROR_FILE_NOT_FOUND when the key does not exist.
int Plat_RegOpenKey(const char *pszPath, PlatRegKey **phKey);
// Plat_RegEnumSubKey writes the name of subkey dwIndex. Returns 0,
// PLAT_ERROR_NO_MORE_ITEMS when there are no more subkeys, or
// PLAT_ERROR_MORE_DATA when the buffer is too small.
int Plat_RegEnumSubKey(PlatRegKey *hKey, uint32_t dwIndex, char *pszName, uint32_t cbName);
// Plat_RegQueryString copies a string value with its terminating zero;
// *pcbData is in the buffer size, out the size needed. A null buffer only
// asks for the size. Returns 0, PLAT_ERROR_FILE_NOT_FOUND when the value is
// missing, PLAT_ERROR_MORE_DATA when the buffer is too small.
int Plat_RegQueryString(PlatRegKey *hKey, const char *pszValue, char *pszData, uint32_t *pcbData);
void Plat_RegCloseKey(PlatRegKey *hKey);

// ----------------------------------------------------------- code pages

// Code pages of the conversions: the library's text code page (GBK unless
// $TESSEL_CODEPAGE names another, read once) and UTF-8. Wide text is UTF-16
// in host byte order. On Windows a code page is named like iconv names it
// ("GBK", "UTF-8") or by number ("CP1252", "936").
enum PlatCodePage { PLAT_CP_ANSI = 0, PLAT_CP_UTF8 = 65001 };
// Plat_AnsiCodePageName returns the iconv name of the text code page.
const char *Plat_AnsiCodePageName();
// Plat_AnsiIsGbk says whether the text code page is GBK (code page 936).
bool Plat_AnsiIsGbk();
// Plat_MultiByteToWide converts cbSrc bytes (no terminator implied) to
// UTF-16. With pwOut null it returns the number of units needed; otherwise
// it writes at most cchOut units and returns the number written. Returns -1
// on invalid input or a too small output.
int Plat_MultiByteToWide(PlatCodePage cp, const char *pbSrc, size_t cbSrc, uint16_t *pwOut, size_t cchOut);
// Plat_WideToMultiByte is the reverse conversion, with the same rules.
int Plat_WideToMultiByte(PlatCodePage cp, const uint16_t *pwSrc, size_t cchSrc, char *pbOut, size_t cbOut);
// Plat_ConvertText converts between two iconv code-page names with the
// rules of Plat_MultiByteToWide, counted in bytes.
int Plat_ConvertText(const char *pszTo, const char *pszFrom, const char *pbSrc, size_t cbSrc, char *pbOut, size_t cbOut);
// Plat_TerminalCodePageName returns the code page of the user's terminal
// (from the locale environment; "UTF-8" when it names none).
const char *Plat_TerminalCodePageName();

// ---------------------------------------------------------------- sockets

// Sockets report Winsock error numbers.
enum {
  PLAT_WSAEINTR = 10004,
  PLAT_WSAEBADF = 10009,
  PLAT_WSAEACCES = 10013,
  PLAT_WSAEFAULT = 10014,
  PLAT_WSAEINVAL = 10022,
  PLAT_WSAEMFILE = 10024,
  PLAT_WSAEWOULDBLOCK = 10035,
  PLAT_WSAEINPROGRESS = 10036,
  PLAT_WSAEALREADY = 10037,
  PLAT_WSAENOTSOCK = 10038,
  PLAT_WSAEAFNOSUPPORT = 10047,
  PLAT_WSAEADDRINUSE = 10048,
  PLAT_WSAEADDRNOTAVAIL = 10049,
  PLAT_WSAENETDOWN = 10050,
  PLAT_WSAENETUNREACH = 10051,
  PLAT_WSAECONNABORTED = 10053,
  PLAT_WSAECONNRESET = 10054,
  PLAT_WSAENOBUFS = 10055,
  PLAT_WSAEISCONN = 10056,
  PLAT_WSAENOTCONN = 10057,
  PLAT_WSAESHUTDOWN = 10058,
  PLAT_WSAETIMEDOUT = 10060,
  PLAT_WSAECONNREFUSED = 10061,
  PLAT_WSAEHOSTUNREACH = 10065,
};
typedef intptr_t PlatSocket;
constexpr PlatSocket PLAT_INVALID_SOCKET = -1;

// Plat_SockStartup starts the socket library at the given version (major
// in the low byte); 0 or a Winsock error. (On Windows the other socket
// functions also start it once, at version 2.2, for the programs that use
// them without the pool.)
int Plat_SockStartup(uint16_t wVersion);
// Plat_SockLastError returns the last socket error as a Winsock number.
int Plat_SockLastError();
// Plat_SockErrorText returns the system's text for a Winsock number.
const char *Plat_SockErrorText(int nError);
// Plat_SockCreateTcp creates an IPv4 TCP stream socket.
PlatSocket Plat_SockCreateTcp();
// Plat_SockSetBlocking switches a socket between blocking and non-blocking.
int Plat_SockSetBlocking(PlatSocket s, bool bBlocking);
// Plat_SockConnect connects to an IPv4 address (network order) and a port
// (host order); 0 or a Winsock error (10035 when a non-blocking connect is
// under way).
int Plat_SockConnect(PlatSocket s, uint32_t dwAddr, uint16_t wPort);
// Plat_SockWaitConnected waits up to dwMilliseconds for a non-blocking
// connect to finish: 0 when connected, 10060 when the time ran out, else
// the Winsock error of the failed connect or of the wait.
int Plat_SockWaitConnected(PlatSocket s, uint32_t dwMilliseconds);
// Plat_SockShutdownClose shuts a socket down both ways and closes it;
// errors are ignored.
void Plat_SockShutdownClose(PlatSocket s);
// Plat_InetAddr converts a dotted-decimal IPv4 address; 0xFFFFFFFF if it
// is not one.
uint32_t Plat_InetAddr(const char *psz);
// Plat_ResolveIPv4 looks a host name up and returns the first IPv4 address
// of its list (IPv6 addresses before it are passed over) in network order,
// or 0xFFFFFFFF when it has none.
uint32_t Plat_ResolveIPv4(const char *pszHost);

// Stream sockets of small servers (tools and test fixtures).
// Plat_SockListen binds an IPv4 TCP socket to an address (network order)
// and a port (host order; 0 picks a free one) and listens; the socket, or
// PLAT_INVALID_SOCKET (the reason in Plat_SockLastError).
PlatSocket Plat_SockListen(uint32_t dwAddr, uint16_t wPort);
// Plat_SockLocalPort returns the port (host order) a socket is bound to, or 0.
uint16_t Plat_SockLocalPort(PlatSocket s);
// Plat_SockAccept waits for a connection; PLAT_INVALID_SOCKET on failure.
PlatSocket Plat_SockAccept(PlatSocket s);
// Plat_SockSendAll sends all cb bytes; 0 or a Winsock error.
int Plat_SockSendAll(PlatSocket s, const void *pb, size_t cb);
// Plat_SockRecvAll receives exactly cb bytes; 0, PLAT_WSAESHUTDOWN when
// the peer closed first, or a Winsock error.
int Plat_SockRecvAll(PlatSocket s, void *pb, size_t cb);

#endif
