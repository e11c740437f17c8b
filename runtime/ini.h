// The settings reader: INI-style files of key=value lines under optional
// [section] headers, loaded into one process-wide tree.
#ifndef TESSEL_RUNTIME_INI_H
#define TESSEL_RUNTIME_INI_H

#include <cstdint>

// A section or entry of the tree.
struct IniNode {
  IniNode *pNext;   // next section, or next entry of the same section
  int32_t nType;    // INI_SECTION, INI_TEXT or INI_INT
  char szName[20];  // section name or key, at most 19 characters
  intptr_t pValue;  // section: first entry; text: its own copy; int: the value
};
constexpr int32_t INI_SECTION = 0;
constexpr int32_t INI_TEXT = 1;
constexpr int32_t INI_INT = 2;

// Ini_Load loads a file (".ini" appended unless path ends in it) into the
// tree, replacing it; name is not used. 0, or -1 when path is null or empty
// or the file is a directory or cannot be opened (the tree then holds only
// the root section).
int Ini_Load(const char *name, const char *path);
// Ini_GetInt returns the integer value of key in section (null or empty:
// the root section), or def. Decimal values outside 32 bits give the
// nearest 32-bit limit.
int32_t Ini_GetInt(const char *section, const char *key, int32_t def);
// Ini_GetString returns a new copy of the text value, or of def; the caller
// frees it with Mem_Free. Null when memory is exhausted or def is null and
// the key is missing.
char *Ini_GetString(const char *section, const char *key, const char *def);
// Ini_GetStringBuf copies the value (or def) into buf, cut at size - 1, and
// returns its full length; 0 with buf emptied when no copy could be made.
int Ini_GetStringBuf(const char *section, const char *key, const char *def, char *buf, int size);
// Ini_Save writes the tree to path; 0 or -1.
int Ini_Save(const char *path);
// Ini_Root returns the first section of the tree (the root), or null.
const IniNode *Ini_Root();

// Config_Init is the start-up step: reads "crypt_api.ini" beside the
// library and applies "logfile" and "loglevel" to the trace. When the
// library's path is unknown or longer than 260 characters no file is read
// and the trace keeps its path and mask. Once per process; returns 0.
int Config_Init();

#endif
