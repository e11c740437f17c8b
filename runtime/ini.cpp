// The settings reader and the start-up step that applies "crypt_api.ini".
#include "runtime/ini.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_fs.h"
#include "runtime/mem.h"
#include "runtime/trace.h"

namespace {

// Reads key=value settings into a linked tree, answers lookups from it and applies the log
// settings at start-up. gTree heads a list of sections, and each section's pValue heads its list
// of entries; the nameless root comes first and takes the lines before any header. Ini_Load
// rebuilds the tree through ParseLine and then writes it out with Ini_Save, while the getters go
// through FindEntry. Config_Init drives these steps for the file beside the library. No lock
// guards the tree here, and a load frees its nodes, so node pointers must not be kept across one.
constexpr size_t kLineMax = 499;
constexpr size_t kNameMax = 19;
constexpr size_t kPathMax = 260;

IniNode *gTree = nullptr;
bool gConfigDone = false;

void FreeTree() {
  IniNode *sec = gTree;
  while (sec != nullptr) {
    IniNode *entry = reinterpret_cast<IniNode *>(sec->pValue);
    while (entry != nullptr) {
      IniNode *next = entry->pNext;
      // Only a text entry owns a second block; for INI_INT pValue is the number itself and must
      // not reach free.
      if (entry->nType == INI_TEXT) free(reinterpret_cast<char *>(entry->pValue));
      free(entry);
      entry = next;
    }
    IniNode *next = sec->pNext;
    free(sec);
    sec = next;
  }
  gTree = nullptr;
}

IniNode *NewNode(int32_t type, const char *name, size_t nameLen) {
  auto *n = static_cast<IniNode *>(calloc(1, sizeof(IniNode)));
  if (n == nullptr) return nullptr;
  n->nType = type;
  // szName has 20 bytes, zeroed by calloc, so copying at most 19 leaves it terminated. FindEntry
  // compares the caller's whole name, so a longer name is found only by its first 19 characters.
  if (nameLen > kNameMax) nameLen = kNameMax;
  memcpy(n->szName, name, nameLen);
  return n;
}

// Appends a section; returns it, or null when memory ran out.
IniNode *AddSection(const char *name, size_t len) {
  IniNode *sec = NewNode(INI_SECTION, name, len);
  if (sec == nullptr) return nullptr;
  // Sections keep file order. A repeated header gets a second node, whose entries FindEntry does
  // not reach, though Ini_Save still writes them.
  IniNode **tail = &gTree;
  while (*tail != nullptr) tail = &(*tail)->pNext;
  *tail = sec;
  return sec;
}

void AddEntry(IniNode *sec, const char *key, size_t keyLen, const char *value, size_t valueLen) {
  // sec is null when even the root section could not be allocated; the entry is then dropped.
  if (sec == nullptr) return;
  IniNode *e = NewNode(INI_TEXT, key, keyLen);
  if (e == nullptr) return;
  char *copy = static_cast<char *>(malloc(valueLen + 1));
  if (copy == nullptr) {
    free(e);
    return;
  }
  memcpy(copy, value, valueLen);
  copy[valueLen] = '\0';
  e->pValue = reinterpret_cast<intptr_t>(copy);
  // The section's pValue serves as the first link of the list, so an empty list needs no case of
  // its own. A repeated key lands behind the earlier one, and lookups return the earlier.
  IniNode **tail = reinterpret_cast<IniNode **>(&sec->pValue);
  while (*tail != nullptr) tail = &(*tail)->pNext;
  *tail = e;
}

// Bounds [b, e) of s with spaces removed at both ends.
void TrimSpaces(const char *&b, const char *&e) {
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
}

void ParseLine(char *line, IniNode *&current) {
  size_t len = strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ')) line[--len] = '\0';
  // A ';' marks a comment only in the first column; leading spaces have not been removed yet.
  if (len == 0 || line[0] == ';') return;
  // Tested before '=', so a '[' anywhere in the line makes it a header. Without a ']' the name is
  // empty.
  if (char *open = strchr(line, '[')) {
    const char *b = open + 1;
    const char *close = strchr(b, ']');
    const char *e = close != nullptr ? close : b;
    TrimSpaces(b, e);
    if (IniNode *sec = AddSection(b, static_cast<size_t>(e - b))) current = sec;
    return;
  }
  // The first '=' splits the line: "k = a=b" gives key "k" and value "a=b".
  char *eq = strchr(line, '=');
  if (eq == nullptr) return;
  const char *kb = line;
  const char *ke = eq;
  const char *vb = eq + 1;
  const char *ve = line + len;
  TrimSpaces(kb, ke);
  TrimSpaces(vb, ve);
  // An empty value is not stored, so "logfile=" behaves like a missing key and the getters return
  // their default.
  if (vb == ve) return;
  AddEntry(current, kb, static_cast<size_t>(ke - kb), vb, static_cast<size_t>(ve - vb));
}

const IniNode *FindEntry(const char *section, const char *key) {
  if (key == nullptr) return nullptr;
  const char *want = section != nullptr ? section : "";
  for (const IniNode *sec = gTree; sec != nullptr; sec = sec->pNext) {
    if (strcasecmp(sec->szName, want) != 0) continue;
    for (auto *e = reinterpret_cast<const IniNode *>(sec->pValue); e != nullptr; e = e->pNext)
      if (strcasecmp(e->szName, key) == 0) return e;
    return nullptr;  // the first matching section counts
  }
  return nullptr;
}

bool EndsWithIni(const char *path) {
  size_t n = strlen(path);
  // The length test must come first, or path + n - 4 would point before a short string.
  return n >= 4 && strcasecmp(path + n - 4, ".ini") == 0;
}

void WriteLine(FILE *f, const char *text) {
  Rt_WriteText(f, text, strlen(text));
  Rt_WriteText(f, "\n", 1);
}

}  // namespace

int Ini_Load(const char *, const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  size_t n = strlen(path);
  // Room for the path, the four characters of ".ini" and the terminator.
  char *file = static_cast<char *>(malloc(n + 5));
  if (file == nullptr) return -1;
  memcpy(file, path, n + 1);
  if (!EndsWithIni(path)) memcpy(file + n, ".ini", 5);

  // From here on the old tree is gone, even if the open fails; the returns above leave it
  // untouched.
  FreeTree();
  IniNode *current = AddSection("", 0);
  // A directory opens as a stream on POSIX but has no lines to read.
  FILE *f = Plat_FsIsDir(file) ? nullptr : fopen(file, "rb");
  if (f == nullptr) {
    Log_PrintTime(LOG_ALWAYS, "open %s failed!\n", file);
    free(file);
    return -1;
  }
  // fgets takes at most 499 characters at a time, so the rest of a longer line is parsed as a line
  // of its own.
  char line[kLineMax + 1];
  while (fgets(line, sizeof line, f) != nullptr) ParseLine(line, current);
  fclose(f);
  free(file);
  // The dump's result is ignored: failing to write it does not fail the load.
  Ini_Save(Plat_SettingsDumpPath());
  return 0;
}

int32_t Ini_GetInt(const char *section, const char *key, int32_t def) {
  const IniNode *e = FindEntry(section, key);
  if (e == nullptr) return def;
  if (e->nType == INI_INT) return static_cast<int32_t>(e->pValue);
  if (e->nType != INI_TEXT) return def;
  const char *v = reinterpret_cast<const char *>(e->pValue);
  if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    // Parsed as unsigned so that all 32 bits can be given: "0xFFFFFFFF" becomes -1. A "0x" with no
    // hex digit after it yields def.
    unsigned int x = 0;
    if (sscanf(v + 2, "%x", &x) != 1) return def;
    return static_cast<int32_t>(x);
  }
  // Out-of-range values saturate at the 32-bit limits, as strtol does where
  // long has 32 bits.
  long n = strtol(v, nullptr, 10);
  // With a 64-bit long, "3000000000" parses in full and is cut here to 2147483647. Text that does
  // not start with a number has given 0, not def.
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

char *Ini_GetString(const char *section, const char *key, const char *def) {
  const IniNode *e = FindEntry(section, key);
  const char *v = (e != nullptr && e->nType == INI_TEXT) ? reinterpret_cast<const char *>(e->pValue) : def;
  if (v == nullptr) return nullptr;
  char *copy = nullptr;
  if (Mem_Alloc(&copy, strlen(v) + 1) != 0) return nullptr;
  memcpy(copy, v, strlen(v) + 1);
  return copy;
}

int Ini_GetStringBuf(const char *section, const char *key, const char *def, char *buf, int size) {
  const IniNode *e = FindEntry(section, key);
  const char *v = (e != nullptr && e->nType == INI_TEXT) ? reinterpret_cast<const char *>(e->pValue) : def;
  if (buf == nullptr || size <= 0) return 0;
  if (v == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = strlen(v);
  // With size 4, "abcdef" is stored as "abc" and 6 is returned, so a result of size or more tells
  // the caller that the value was cut.
  size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
  memcpy(buf, v, n);
  buf[n] = '\0';
  return static_cast<int>(len);
}

int Ini_Save(const char *path) {
  if (path == nullptr) return -1;
  FILE *f = fopen(path, "wb");
  if (f == nullptr) return -1;
  bool wroteAny = false;
  for (const IniNode *sec = gTree; sec != nullptr; sec = sec->pNext) {
    // The root has no name and gets no header. Its entries must stay first in the file, or a later
    // load would put them under another section.
    if (sec->szName[0] != '\0') {
      if (wroteAny) WriteLine(f, "");
      char header[32];
      snprintf(header, sizeof header, "[%s]", sec->szName);
      WriteLine(f, header);
      wroteAny = true;
    }
    for (auto *e = reinterpret_cast<const IniNode *>(sec->pValue); e != nullptr; e = e->pNext) {
      Rt_WriteText(f, e->szName, strlen(e->szName));
      Rt_WriteText(f, "=", 1);
      if (e->nType == INI_INT) {
        char num[16];
        snprintf(num, sizeof num, "%d", static_cast<int>(e->pValue));
        WriteLine(f, num);
      } else {
        WriteLine(f, reinterpret_cast<const char *>(e->pValue));
      }
      wroteAny = true;
    }
  }
  fclose(f);
  return 0;
}

const IniNode *Ini_Root() { return gTree; }

int Config_Init() {
  if (gConfigDone) return 0;
  // The settings file lies beside the library. When the library's path is
  // unknown or does not fit, no file is read: a bare name would be looked
  // up in the current directory.
  char base[kPathMax + 16] = "";
  char own[kPathMax + 1] = "";
  bool haveDir = false;
  if (Plat_OwnModulePath(own, sizeof own) > 0) {
    char *slash = strrchr(own, Plat_PathSeparator());
    if (slash != nullptr) {
      // Cuts after the separator, not at it: "/opt/x/lib.so" becomes "/opt/x/", ready for
      // "crypt_api" to follow.
      slash[1] = '\0';
      haveDir = true;
    }
  }
  char logfile[kPathMax] = "";
  // Taken before the file is read, so the present mask is the default when "loglevel" is missing.
  int32_t level = static_cast<int32_t>(Log_GetMask());
  if (haveDir) {
    snprintf(base, sizeof base, "%scrypt_api", own);
    // The result needs no check: after a failed open the tree has no entries, so logfile stays
    // empty and level keeps its default.
    Ini_Load("crypt_api", base);
    Ini_GetStringBuf("", "logfile", "", logfile, sizeof logfile);
    level = Ini_GetInt("", "loglevel", level);
    if (logfile[0] != '\0') Log_SetFile(logfile);
  }

  // The start lines are printed under this mask; the configured level replaces it only after them.
  Log_SetMask(LOG_ALWAYS);
  Log_PrintTime(LOG_NOTABLE, "***** crypt_api start.*****\n");
  if (haveDir) {
    Log_PrintTime(LOG_NOTABLE, "config file: %s.ini\n", base);
  } else {
    Log_PrintTime(LOG_NOTABLE, "config file: none, the library's path is unknown or longer than %u characters\n",
                  static_cast<unsigned>(kPathMax));
  }
  Log_PrintTime(LOG_NOTABLE, "logfile: %s\n", logfile);
  Log_PrintTime(LOG_NOTABLE, "loglevel: %d\n", level);
  Log_SetMask(static_cast<uint32_t>(level));
  gConfigDone = true;
  Log_Call(LOG_CRYPT, 0, LOG_EXIT, "Init_Crypt_Api", "\n");
  return 0;
}
