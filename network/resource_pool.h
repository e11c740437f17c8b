// The pool of TCP connections to one configured server, built when the
// library is loaded and torn down when it is unloaded.
#ifndef TESSEL_NETWORK_RESOURCE_POOL_H
#define TESSEL_NETWORK_RESOURCE_POOL_H

#include <cstdint>

#include "platform/platform.h"

enum ResourceState : int32_t { RESOURCE_IDLE = 0, RESOURCE_CONNECTING = 1, RESOURCE_FREE = 2 };

// One pooled connection.
template <class T>
struct Resource {
  char ip[16];
  int32_t port;
  int32_t connect_timeout;
  int32_t recv_timeout;
  int32_t send_timeout;
  int32_t idle_timeout;
  T handle;
  int32_t state;
  PlatMutex *mutex;
};

struct PoolSettings {
  char ip[16];
  int32_t port;
  int32_t connect_timeout;
  int32_t recv_timeout;
  int32_t send_timeout;
  int32_t idle_timeout;
  int32_t max;
  int32_t min;
  int32_t KeepAlive;
  int32_t CheckPeriod;
};

struct ResourcePool {
  PoolSettings settings;
  Resource<PlatSocket> **records;
  int32_t recordCount;
  PlatMutex *mutex;
  int32_t PoolCapacity;  // records whose state is not 0
  int32_t PoolFree;      // records in state 2
  int32_t PoolUsed;      // all other records
};

// ResourcePool_Construct builds the pool from "ResourcePool.ini" in
// pszDirectory (the host program's directory when null) and traces to
// "ResourcePool.log" there. When that directory is unknown, empty, or too
// long for the log's path to fit the trace's, neither file is used.
void ResourcePool_Construct(ResourcePool *pool, const char *pszDirectory);
// ResourcePool_Destroy closes every pooled socket and frees the array.
void ResourcePool_Destroy(ResourcePool *pool);

// The process-wide pool of the library.
ResourcePool *ResourcePool_Instance();

#endif
