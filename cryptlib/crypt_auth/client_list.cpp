// The waiting hellos, one per thread, in a keyed container keyed by the
// thread id. The list is bounded: a hello of a new thread when the list is
// full drops the oldest record, so that threads that never authenticate
// cannot grow it without end.
#include <atomic>
#include <cstring>
#include <mutex>

#include "cryptlib/crypt_auth/crypt_auth.h"
#include "runtime/keyed_container.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr int32_t kBuckets = 16;
constexpr int32_t kKeyLength = 4;
constexpr int32_t kGrowStep = 100;

KeyedContainer g_list;
std::atomic<bool> g_ready{false};
std::mutex g_initLock;
// Held by every insertion and removal: the walk that finds the oldest
// record reads elements outside the container's own mutex, and the bound
// must hold for concurrent hellos.
std::mutex g_insertLock;
std::atomic<uint64_t> g_nextSeq{1};

int CompareThread(const void *key, const void *const *slot) {
  const auto *info = static_cast<const ClientInfo *>(*slot);
  return memcmp(key, &info->dwThreadId, kKeyLength);
}

bool EnsureList() {
  if (g_ready.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g_initLock);
  if (g_ready.load(std::memory_order_relaxed)) return true;
  if (kc::create(&g_list, kBuckets, kKeyLength, kGrowStep, CompareThread) != 0) return false;
  g_ready.store(true, std::memory_order_release);
  return true;
}

// Frees the record inserted longest ago.
void DropOldest() {
  int32_t cursor = 0;
  void *element = nullptr;
  ClientInfo *oldest = nullptr;
  while (kc::next(&g_list, &cursor, &element) >= 0 && element != nullptr) {
    auto *info = static_cast<ClientInfo *>(element);
    if (oldest == nullptr || info->seq < oldest->seq) oldest = info;
  }
  if (oldest == nullptr) return;
  const uint32_t dwThreadId = oldest->dwThreadId;
  void *taken = nullptr;
  if (kc::take(&g_list, &dwThreadId, &taken) == 0) {
    Mem_Cleanse(taken, sizeof(ClientInfo));
    Mem_Free(&taken);
  }
}

// The list is made when the library is loaded, or on first use when that
// failed.
struct ListAtLoad {
  ListAtLoad() { EnsureList(); }
} g_listAtLoad;

}  // namespace

void ClientList_Init() { EnsureList(); }

int32_t ClientList_InsertItem(ClientInfo *pInfo) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "ClientList_InsertItem", "    item=%p\n", static_cast<void *>(pInfo));
  int32_t rc = TESSEL_ERR_MEMORY;
  if (pInfo != nullptr && EnsureList()) {
    pInfo->seq = g_nextSeq.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_insertLock);
    void *existing = nullptr;
    kc::find(&g_list, &pInfo->dwThreadId, &existing);
    if (existing == nullptr && kc::size(&g_list) >= CLIENT_LIST_MAX) DropOldest();
    rc = kc::putFree(&g_list, &pInfo->dwThreadId, pInfo);
    if (rc == TESSEL_ERR_MEMORY) Mem_Free(&pInfo);
  } else {
    Mem_Free(&pInfo);
  }
  Log_Call(LOG_CRYPT, static_cast<uint32_t>(rc), LOG_EXIT, "ClientList_InsertItem",
           "   cur_items=%d , client_info_count=%d \n", static_cast<int>(kc::size(&g_list)), 0);
  return rc;
}

int32_t ClientList_RemoveItem(const ClientInfo *pInfo) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "ClientList_RemoveItem", "    item=%p\n",
           static_cast<const void *>(pInfo));
  if (pInfo != nullptr && EnsureList()) {
    const uint32_t dwThreadId = pInfo->dwThreadId;
    std::lock_guard<std::mutex> lock(g_insertLock);
    void *taken = nullptr;
    if (kc::take(&g_list, &dwThreadId, &taken) == 0) {
      Mem_Cleanse(taken, sizeof(ClientInfo));
      Mem_Free(&taken);
    }
  }
  Log_Call(LOG_CRYPT, 0, LOG_EXIT, "ClientList_RemoveItem", "   cur_items=%d , client_info_count=%d \n",
           static_cast<int>(kc::size(&g_list)), 0);
  return 0;
}

bool ClientList_Take(uint32_t dwThreadId, ClientInfo *pOut) {
  if (!EnsureList()) return false;
  std::lock_guard<std::mutex> lock(g_insertLock);
  void *taken = nullptr;
  if (kc::take(&g_list, &dwThreadId, &taken) != 0 || taken == nullptr) return false;
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "ClientList_RemoveItem", "    item=%p\n", taken);
  memcpy(pOut, taken, sizeof *pOut);
  Mem_Cleanse(taken, sizeof(ClientInfo));
  Mem_Free(&taken);
  Log_Call(LOG_CRYPT, 0, LOG_EXIT, "ClientList_RemoveItem", "   cur_items=%d , client_info_count=%d \n",
           static_cast<int>(kc::size(&g_list)), 0);
  return true;
}

int32_t ClientList_Size() { return EnsureList() ? kc::size(&g_list) : 0; }
