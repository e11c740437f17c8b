/* Named error codes of the Tessel library. Every function returns one of
 * these 32-bit codes, 0 for success; CTessel::Err2Str gives its text. */
#ifndef TESSEL_TESSEL_ERRORS_H
#define TESSEL_TESSEL_ERRORS_H

/* General */
#define TESSEL_OK                      0x00u
/* The values are what callers compare and store, so an existing number must not be reassigned. The
   numbering has gaps, for example between 0x15 and 0x17, so do not use a code as an index without
   checking it. */
#define TESSEL_ERR_CANCELLED           0x01u
#define TESSEL_ERR_MEMORY              0x02u
#define TESSEL_ERR_INVALID_HANDLE      0x03u
#define TESSEL_ERR_INVALID_POINTER     0x04u
#define TESSEL_ERR_INPUT_DATA          0x05u
#define TESSEL_ERR_OUTPUT_POINTER      0x06u
#define TESSEL_ERR_INPUT_LENGTH        0x07u
#define TESSEL_ERR_BUFFER_TOO_SMALL    0x08u
#define TESSEL_ERR_DATA_LENGTH         0x09u
#define TESSEL_ERR_DATA_FORMAT         0x0Au
#define TESSEL_ERR_PARAMETER           0x0Bu
#define TESSEL_ERR_CALL_FAILED         0x0Cu
#define TESSEL_ERR_FILE_NOT_FOUND      0x0Du
#define TESSEL_ERR_FILE_OPEN           0x0Eu
#define TESSEL_ERR_FILE_READ           0x0Fu
#define TESSEL_ERR_FILE_WRITE          0x10u
#define TESSEL_ERR_MODULE_LOAD         0x11u
#define TESSEL_ERR_NOT_FOUND           0x12u
#define TESSEL_ERR_TIMEOUT             0x13u
#define TESSEL_ERR_UNKNOWN             0x14u
#define TESSEL_ERR_DATABASE            0x15u
#define TESSEL_ERR_NOT_IMPLEMENTED     0x17u

/* Cryptographic module and encoding */
#define TESSEL_ERR_CSP_NOT_INITIALISED 0x20u
#define TESSEL_ERR_CSP_INTERNAL        0x21u
#define TESSEL_ERR_NO_PROVIDER         0x22u
#define TESSEL_ERR_NOT_OPEN            0x23u
#define TESSEL_ERR_NO_CONTAINER        0x24u
#define TESSEL_ERR_NOT_LOGGED_IN       0x25u
#define TESSEL_ERR_ALREADY_LOGGED_IN   0x26u
#define TESSEL_ERR_VERIFY              0x27u
#define TESSEL_ERR_SIGNATURE           0x28u
#define TESSEL_ERR_BLOCK_LENGTH        0x29u
#define TESSEL_ERR_DEVICE              0x2Au
#define TESSEL_ERR_INVALID_KEY         0x2Bu
#define TESSEL_ERR_ALG_MISMATCH        0x2Cu
#define TESSEL_ERR_NO_PRIVATE_KEY      0x2Du
#define TESSEL_ERR_PRIVATE_KEY_EXISTS  0x2Eu
#define TESSEL_ERR_NO_KEY              0x2Fu
#define TESSEL_ERR_NO_HASH             0x30u
#define TESSEL_ERR_HASH_FINISHED       0x31u
#define TESSEL_ERR_PKCS1_BLOCK_TYPE    0x32u
#define TESSEL_ERR_PKCS1_LENGTH        0x33u
#define TESSEL_ERR_CODING              0x34u
#define TESSEL_ERR_DATA_TOO_SHORT      0x35u
#define TESSEL_ERR_NOT_NUMERIC         0x36u
#define TESSEL_ERR_TAG                 0x37u
#define TESSEL_ERR_ENCODING_FORMAT     0x38u
#define TESSEL_ERR_ALG_ID              0x39u
#define TESSEL_ERR_ALG_OID             0x3Au
#define TESSEL_ERR_CONTEXT             0x3Bu
#define TESSEL_ERR_ARGUMENT            0x3Cu
#define TESSEL_ERR_NO_CA_KEY           0x3Du
#define TESSEL_ERR_NO_CERT             0x3Eu
#define TESSEL_ERR_CERT_DAMAGED        0x3Fu

/* Key files, reader libraries, server exchange */
#define TESSEL_ERR_KEYFILE_WRITE       0x40u
/* The key file codes end at 0x43 and the exchange codes begin at 0x47. */
#define TESSEL_ERR_KEYFILE_READ        0x41u
#define TESSEL_ERR_KEYFILE_DAMAGED     0x42u
#define TESSEL_ERR_KEYFILE_MISSING     0x43u
#define TESSEL_ERR_SEND                0x47u
#define TESSEL_ERR_RECEIVE             0x48u
#define TESSEL_ERR_DECRYPT             0x49u

/* Authentication and certificates */
#define TESSEL_ERR_AUTH_FAILED         0x51u
#define TESSEL_ERR_PACKET_CHECK        0x54u
#define TESSEL_ERR_PACKET_LENGTH       0x55u
#define TESSEL_ERR_PACKET_FORMAT       0x56u
#define TESSEL_ERR_INVALID_COMMAND     0x57u
#define TESSEL_ERR_COMMAND_PARAMETER   0x58u
#define TESSEL_ERR_CERT_NOT_FOUND      0x60u
#define TESSEL_ERR_CERT_REVOKED        0x61u
#define TESSEL_ERR_CERT_NOT_YET_VALID  0x64u
#define TESSEL_ERR_CERT_EXPIRED        0x65u
#define TESSEL_ERR_CERT_VERIFY         0x68u
#define TESSEL_ERR_CERT_EXISTS         0x6Au
#define TESSEL_ERR_CA_UNTRUSTED        0x72u

/* Device status words: a wrong PIN is TESSEL_ERR_WRONG_PIN plus the
 * number of tries left (0 to 15). */
#define TESSEL_ERR_KEY_REMOVED         0x3810000Cu
/* The base value is itself a valid result: 0x381063C0 means a wrong PIN with no tries left.
   Comparing with == would match that case alone; use TESSEL_IS_WRONG_PIN. */
#define TESSEL_ERR_WRONG_PIN           0x381063C0u
/* Its low digit 3 is part of the status and not a count of tries. */
#define TESSEL_ERR_PIN_LOCKED          0x38106983u
#define TESSEL_ERR_NO_RIGHTS           0x38106982u
#define TESSEL_ERR_APP_LOCKED          0x38109303u

/* Clears the low four bits, which hold the tries, before comparing. 0x381063C5 becomes 0x381063C0
   and matches; TESSEL_ERR_PIN_LOCKED, 0x38106983, becomes 0x38106980 and does not. */
#define TESSEL_IS_WRONG_PIN(code) (((code) & 0xFFFFFFF0u) == TESSEL_ERR_WRONG_PIN)
/* 0x381063C5 gives 5. The macro does not check the kind of code: applied to TESSEL_ERR_PIN_LOCKED
   it would give a meaningless 3, so test with TESSEL_IS_WRONG_PIN first. */
#define TESSEL_PIN_TRIES_LEFT(code) ((code) & 0x0Fu)

#endif
