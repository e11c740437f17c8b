// Text encodings of binary data: classification of a buffer as DER,
// hexadecimal or Base64 text, the hexadecimal and Base64 decoders, and a
// DER plausibility check.
#ifndef TESSEL_CRYPTLIB_ALGS_TEXT_ENCODINGS_H
#define TESSEL_CRYPTLIB_ALGS_TEXT_ENCODINGS_H

#include <cstdint>

#include "cryptlib/pkcs7_asn/der.h"

// Format codes of StringToBinary_Classify and StringToBinary_Decode.
constexpr uint32_t TEXT_FORMAT_BINARY = 0x00;
constexpr uint32_t TEXT_FORMAT_HEX = 0x10;
constexpr uint32_t TEXT_FORMAT_BASE64 = 0x40;

// Base64_InitTable builds the Base64 value and membership tables once per
// process; safe to call from any number of threads, and again.
void Base64_InitTable();

// Crypt_StringToBinary turns hexadecimal or Base64 text in pBlob into its
// binary form in place (pBlob->cb becomes the decoded length); binary data,
// an empty blob and a null data pointer are left alone. TESSEL_OK, or the
// decoder's
// error (the text of which is also printed to standard output).
[[nodiscard]] uint32_t Crypt_StringToBinary(DerBlob *pBlob);

// StringToBinary_Classify returns TEXT_FORMAT_HEX for text made only of
// hexadecimal digits and white space, TEXT_FORMAT_BASE64 for text that also
// holds other Base64 characters, and TEXT_FORMAT_BINARY for anything else.
uint32_t StringToBinary_Classify(const uint8_t *pbData, uint32_t cbData);

// StringToBinary_Decode decodes cbData bytes of text of format dwFormat
// into pbOut under the output convention; pbOut may equal pbData.
// TESSEL_ERR_PARAMETER for a format that is neither hexadecimal nor Base64 (*pcbOut then 0).
[[nodiscard]] uint32_t StringToBinary_Decode(const uint8_t *pbData, uint32_t cbData, uint32_t dwFormat, uint8_t *pbOut,
                                             uint32_t *pcbOut);

// Base64_DecodeText decodes NUL-terminated Base64 text, ignoring white
// space and bytes outside ASCII, using at most cchMax Base64 characters.
// TESSEL_ERR_DATA_FORMAT for malformed text, TESSEL_ERR_BUFFER_TOO_SMALL for
// a short output (needed length stored).
[[nodiscard]] uint32_t Base64_DecodeText(const char *szText, uint32_t cchMax, uint8_t *pbOut, uint32_t *pcbOut);

// Base64_Decode decodes cchText Base64 characters (groups of four, "="
// only as one or two padding characters at the very end).
// TESSEL_ERR_DATA_FORMAT for a malformed text; a failure in a later group leaves the earlier groups
// written and *pcbOut set to the full expected length.
[[nodiscard]] uint32_t Base64_Decode(const char *pchText, uint32_t cchText, uint8_t *pbOut, uint32_t *pcbOut);

// Hex_DecodeText decodes NUL-terminated hexadecimal text, dropping every
// character below '0' (white space, punctuation, bytes from 0x80 up) and
// using at most cchMax of the rest; an odd last digit is ignored.
[[nodiscard]] uint32_t Hex_DecodeText(const char *szText, uint32_t cchMax, uint8_t *pbOut, uint32_t *pcbOut);

// Hex_Decode converts min(strlen(szHex) / 2, cbOut) digit pairs into pbOut,
// zero-fills the rest of the cbOut bytes and returns the pair count. A
// character that is not a hexadecimal digit counts as the nibble 0.
uint32_t Hex_Decode(const char *szHex, uint8_t *pbOut, uint32_t cbOut);

// DER_CheckStructure checks that pbData holds a plausible chain of DER
// elements: TESSEL_OK, TESSEL_ERR_DATA_LENGTH for an empty input,
// TESSEL_ERR_INVALID_POINTER for a null pointer, TESSEL_ERR_DATA_FORMAT for
// a malformed header or an element past the end. With bFirstOnly set, bytes
// after the first complete element are not looked at.
[[nodiscard]] uint32_t DER_CheckStructure(const uint8_t *pbData, uint32_t cbData, int bFirstOnly);

#endif
