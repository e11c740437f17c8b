// Error codes and their message texts.
#ifndef TESSEL_RUNTIME_ERRORS_H
#define TESSEL_RUNTIME_ERRORS_H

#include <cstddef>
#include <cstdint>

#include "tessel/tessel_errors.h"

// Err_GetMessage writes the message text of code into buf (size bytes,
// text in the library's code page, cut at size - 1 bytes and terminated).
// Returns the length of the text: for a table text its full length, also
// when it was cut.
int Err_GetMessage(uint32_t code, char *buf, int size);

// Err_FormatMessage writes the text of code followed by "(0x%0X)" with the
// code, when that fits, and returns buf.
char *Err_FormatMessage(uint32_t code, char *buf, int size);

#endif
