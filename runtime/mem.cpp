// Memory helpers, output-buffer convention, simple file log.
#include "runtime/mem.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tessel/tessel_errors.h"

// Allocates, resizes, frees and wipes heap blocks through a pointer slot the caller owns, copies
// results out under the output-size convention, and appends lines to a log file. Blocks from the
// allocating and resizing calls go back through Mem_Free, which nulls the slot so that a second
// free does nothing. CheckAndCopyData leaves the decision whether to write to CheckBufferLength
// and passes its result on.
uint32_t Mem_Alloc(void **pp, size_t size) {
  if (pp == nullptr) return TESSEL_ERR_PARAMETER;
  *pp = calloc(1, size == 0 ? 1 : size);
  return *pp == nullptr ? TESSEL_ERR_MEMORY : TESSEL_OK;
}

void Mem_Free(void **pp) {
  if (pp == nullptr || *pp == nullptr) return;
  free(*pp);
  *pp = nullptr;
}

uint32_t Mem_Realloc(void **pp, size_t size) {
  if (pp == nullptr) return TESSEL_ERR_PARAMETER;
  // A size of 0 is raised to 1 because realloc with 0 may free the block and return null, which
  // would read as a failure while *pp still pointed at freed memory.
  void *p = realloc(*pp, size == 0 ? 1 : size);
  if (p == nullptr) return TESSEL_ERR_MEMORY;
  *pp = p;
  return TESSEL_OK;
}

void Mem_Cleanse(void *p, size_t size) {
  if (p != nullptr && size != 0) OPENSSL_cleanse(p, size);
}

uint32_t CheckAndCopyData(void *pbOut, uint32_t *pcbOut, const void *pbData, uint32_t cbData) {
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbData);
  if (!check.bWrite) return check.dwResult;
  // memmove permits source and output to overlap, and the test for zero keeps a null pbData away
  // from it when there is nothing to copy.
  if (cbData != 0) memmove(pbOut, pbData, cbData);
  return TESSEL_OK;
}

void SimpleLog_Append(const char *pszFile, const char *pszText, bool bWithTime) {
  if (pszFile == nullptr) return;
  FILE *f = fopen(pszFile, "ab");
  if (f == nullptr) return;
  if (bWithTime) {
    PlatLocalTime t{};
    Plat_LocalTime(&t);
    fprintf(f, "%4d-%02d-%02d %02d:%02d:%02d \t", t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  fprintf(f, "%s\n", pszText != nullptr ? pszText : "");
  fclose(f);
}
