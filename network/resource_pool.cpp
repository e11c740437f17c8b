// The connection pool.
#include "network/resource_pool.h"

#include <cstdio>
#include <cstring>

#include "network/net_socket.h"
#include "runtime/ini.h"
#include "runtime/mem.h"
#include "runtime/trace.h"

namespace {

constexpr size_t kPathMax = 260;
constexpr char kPoolLog[] = "ResourcePool.log";

// Settings before any file is read.
constexpr PoolSettings kInitial = {"", 0, 3000, 30000, 30000, 0, 0, 0, 0, 0};

// Without a usable ip the function returns before touching s, which keeps the initial settings.
// Their max is 0, so the pool then opens no connection.
void ReadSettings(PoolSettings &s) {
  char ip[16] = "";
  int len = Ini_GetStringBuf("", "ip", "", ip, sizeof ip);
  if (len < 1 || len > 15) return;  // no usable server: every other key is ignored
  memcpy(s.ip, ip, sizeof ip);
  s.port = Ini_GetInt("", "port", 0);
  s.connect_timeout = Ini_GetInt("", "connect_timeout", 10000);
  s.recv_timeout = Ini_GetInt("", "recv_timeout", 30000);
  s.send_timeout = Ini_GetInt("", "send_timeout", 30000);
  s.idle_timeout = Ini_GetInt("", "idle_timeout", 600000);
  s.max = Ini_GetInt("", "max", 0);
  s.min = Ini_GetInt("", "min", 0);
  s.KeepAlive = Ini_GetInt("", "KeepAlive", 0);
  // Must be read after idle_timeout, from which its default derives: 600000 / 2 = 300000.
  s.CheckPeriod = Ini_GetInt("", "CheckPeriod", s.idle_timeout / 2);

  char logfile[kPathMax] = "";
  Ini_GetStringBuf("", "logfile", "", logfile, sizeof logfile);
  int32_t loglevel = Ini_GetInt("", "loglevel", 0);
  Log_Print(LOG_ALWAYS, "ip=%s\n", s.ip);
  Log_Print(LOG_ALWAYS, "port=%d\n", s.port);
  Log_Print(LOG_ALWAYS, "connect_timeout=%d\n", s.connect_timeout);
  Log_Print(LOG_ALWAYS, "send_timeout=%d\n", s.send_timeout);
  Log_Print(LOG_ALWAYS, "recv_timeout=%d\n", s.recv_timeout);
  Log_Print(LOG_ALWAYS, "idle_timeout=%d\n", s.idle_timeout);
  Log_Print(LOG_ALWAYS, "max=%d\n", s.max);
  Log_Print(LOG_ALWAYS, "min=%d\n", s.min);
  Log_Print(LOG_ALWAYS, "KeepAlive=%d\n", s.KeepAlive);
  Log_Print(LOG_ALWAYS, "CheckPeriod=%d\n", s.CheckPeriod);
  Log_Print(LOG_ALWAYS, "logfile=%s\n", logfile);
  Log_Print(LOG_ALWAYS, "logLevel=0x%x\n", static_cast<unsigned>(loglevel));
  Log_Print(LOG_ALWAYS, "\n");
  // Switched only after the settings have been printed, so they land in the log that was open
  // before and later lines go to the configured one.
  if (logfile[0] != '\0') Log_SetFile(logfile);
  Log_SetMask(static_cast<uint32_t>(loglevel));
}

// Leaves the record either RESOURCE_FREE with an open socket or RESOURCE_IDLE with
// PLAT_INVALID_SOCKET; RESOURCE_CONNECTING lasts only for the attempt. The clean-up code relies on
// this pairing to decide whether there is a socket to close.
void Connect(Resource<PlatSocket> &r) {
  r.handle = PLAT_INVALID_SOCKET;
  r.state = RESOURCE_IDLE;
  uint32_t addr = Net_ResolveHost(r.ip);
  if (addr == 0xFFFFFFFFu) return;
  PlatSocket s = Plat_SockCreateTcp();
  if (s == PLAT_INVALID_SOCKET) {
    fprintf(stderr, "create socket failed: %s\n", Plat_SockErrorText(Plat_SockLastError()));
    return;
  }
  r.handle = s;
  r.state = RESOURCE_CONNECTING;
  if (Net_ConnectTimeout(s, addr, static_cast<uint16_t>(r.port), static_cast<uint32_t>(r.connect_timeout)) != 0) {
    Net_CloseSocket(s);
    r.handle = PLAT_INVALID_SOCKET;
    r.state = RESOURCE_IDLE;
    return;
  }
  r.state = RESOURCE_FREE;
}

// A failed connection still yields a record, in state RESOURCE_IDLE; null means that memory ran
// out. The caller owns the record until Append succeeds.
Resource<PlatSocket> *NewRecord(const PoolSettings &s) {
  Resource<PlatSocket> *r = nullptr;
  if (Mem_Alloc(&r, sizeof *r) != 0) return nullptr;
  memcpy(r->ip, s.ip, sizeof r->ip);
  r->port = s.port;
  r->connect_timeout = s.connect_timeout;
  r->recv_timeout = s.recv_timeout;
  r->send_timeout = s.send_timeout;
  r->idle_timeout = s.idle_timeout;
  r->mutex = Plat_MutexCreate();
  Connect(*r);
  return r;
}

// Takes over r only on success. On failure recordCount is unchanged and the caller must release r.
bool Append(ResourcePool *pool, Resource<PlatSocket> *r) {
  if (Mem_Realloc(&pool->records, sizeof(*pool->records) * static_cast<size_t>(pool->recordCount + 1)) != 0)
    return false;
  pool->records[pool->recordCount++] = r;
  return true;
}

}  // namespace

// Overwrites *pool without releasing anything, so a live pool must go through ResourcePool_Destroy
// first. Connections are opened one after another under the pool's lock: with max 10 and a
// connect_timeout of 10000 the connects alone can take 100 seconds.
void ResourcePool_Construct(ResourcePool *pool, const char *pszDirectory) {
  memset(pool, 0, sizeof *pool);
  pool->settings = kInitial;
  pool->mutex = Plat_MutexCreate();
  Plat_MutexLock(pool->mutex);
  WinsockStartup();

  // The pool's files lie in dir. When that directory is unknown or its
  // file paths do not fit, neither file is used: a bare name would be
  // looked up in the current directory.
  char dir[kPathMax + 1] = "";
  bool haveDir = false;
  if (pszDirectory != nullptr) {
    size_t len = strlen(pszDirectory);
    // A length of 259 is still accepted: with the added separator and the terminator it fills the
    // 261 bytes of dir exactly.
    if (len > 0 && len < kPathMax) {
      memcpy(dir, pszDirectory, len + 1);
      haveDir = true;
    }
  } else if (Plat_HostProgramPath(dir, sizeof dir) > 0) {
    char *slash = strrchr(dir, Plat_PathSeparator());
    if (slash != nullptr) {
      // Cuts the program's name but keeps the separator: /opt/app/tool becomes /opt/app/.
      slash[1] = '\0';
      haveDir = true;
    }
  }
  size_t n = strlen(dir);
  // haveDir is tested first because an empty dir would make the index n - 1 wrap.
  if (haveDir && dir[n - 1] != Plat_PathSeparator()) {
    dir[n++] = Plat_PathSeparator();  // fits: n < kPathMax
    dir[n] = '\0';
  }
  // The log's path must fit the trace's path, which would cut it, and
  // ResourcePool.ini is as long.
  if (n + strlen(kPoolLog) > LOG_PATH_MAX) haveDir = false;

  char path[kPathMax];
  if (haveDir) {
    snprintf(path, sizeof path, "%s%s", dir, kPoolLog);
    Log_SetFile(path);
  }
  Log_SetMask(LOG_ALWAYS);
  Log_Print(LOG_ALWAYS, "***** ResourcePool start *****\n");
  if (haveDir) {
    // The extension is left out because Ini_Load is given the bare path; the message adds it for
    // the reader.
    snprintf(path, sizeof path, "%sResourcePool", dir);
    Log_Print(LOG_ALWAYS, "Read ConfigInfo form: '%s.ini'\n", path);
    if (Ini_Load("qtxpool", path) == 0) ReadSettings(pool->settings);
  } else {
    Log_Print(LOG_ALWAYS, "Read ConfigInfo form: none, the program's directory is unknown or too long\n");
  }

  int32_t created = 0;
  for (int32_t i = 0; i < pool->settings.max; ++i) {
    Resource<PlatSocket> *r = NewRecord(pool->settings);
    // Running out of memory is not fatal: the records made so far stay in the pool.
    if (r == nullptr) break;
    if (!Append(pool, r)) {
      // The record is not in the array, so ResourcePool_Destroy would never find it; its socket,
      // mutex and memory are released here.
      if (r->state != RESOURCE_IDLE) Net_CloseSocket(r->handle);
      Plat_MutexDestroy(r->mutex);
      Mem_Free(&r);
      break;
    }
    ++created;
  }
  Log_Print(LOG_ALWAYS, "new %d Resource<SOCKET>\n", created);
  // With three records of which two connected, this gives PoolCapacity 2, PoolFree 2 and PoolUsed
  // 1; free and used add up to recordCount.
  for (int32_t i = 0; i < pool->recordCount; ++i) {
    int32_t st = pool->records[i]->state;
    if (st != RESOURCE_IDLE) ++pool->PoolCapacity;
    if (st == RESOURCE_FREE) ++pool->PoolFree;
    else ++pool->PoolUsed;
  }
  Log_Print(LOG_ALWAYS, "PoolMax: %d ,PoolCapacity: %d , PoolFree: %d , PoolUsed: %d , \n", pool->settings.max,
            pool->PoolCapacity, pool->PoolFree, pool->PoolUsed);
  Log_Print(LOG_ALWAYS, "\n");
  Plat_MutexUnlock(pool->mutex);
}

void ResourcePool_Destroy(ResourcePool *pool) {
  // A null mutex marks a pool that was never constructed or is already destroyed, so a repeated
  // call does nothing.
  if (pool == nullptr || pool->mutex == nullptr) return;
  Plat_MutexLock(pool->mutex);
  for (int32_t i = 0; i < pool->recordCount; ++i) {
    Resource<PlatSocket> *r = pool->records[i];
    if (r->handle != PLAT_INVALID_SOCKET && r->state != RESOURCE_IDLE) Net_CloseSocket(r->handle);
    r->handle = PLAT_INVALID_SOCKET;
    r->state = RESOURCE_IDLE;
    // Once the array is gone nothing can reach a record: free it too.
    Plat_MutexDestroy(r->mutex);
    Mem_Free(&pool->records[i]);
  }
  // Unlocked before it is destroyed. No other thread may still be using the pool or waiting for
  // this lock.
  Plat_MutexUnlock(pool->mutex);
  Plat_MutexDestroy(pool->mutex);
  pool->mutex = nullptr;
  Mem_Free(&pool->records);
  pool->recordCount = 0;
}

// Returns zeroed static storage without constructing it; the caller must run
// ResourcePool_Construct on it before use.
ResourcePool *ResourcePool_Instance() {
  static ResourcePool pool;
  return &pool;
}
