// The client side of the authentication exchange: the hello and
// authentication messages in their DER and binary encodings, and the
// per-thread record that joins a client hello to the answer of the server.
#ifndef TESSEL_CRYPTLIB_CRYPT_AUTH_CRYPT_AUTH_H
#define TESSEL_CRYPTLIB_CRYPT_AUTH_CRYPT_AUTH_H

#include <cstdint>

#include "cryptlib/crypt_ext/crypt_prov.h"

// The 16-byte ASCII tags of the binary messages (no terminator is sent).
constexpr uint32_t AUTH_TAG_BYTES = 16;
extern const char AUTH_TAG_SERVER_HELLO2[];  // "AUTHSERVERHELLO2"
extern const char AUTH_TAG_SERVER_HELLO4[];  // "AUTHSERVERHELLO4"
extern const char AUTH_TAG_CLIENT_AUTH2[];   // "AUTHCLIENTAUTH_2"

// Hello flags.
constexpr uint32_t AUTH_FLAG_RANDOM = 0x1;   // client random; the server signs and echoes it
constexpr uint32_t AUTH_FLAG_KEYX = 0x2;     // session id; a fresh key enveloped to the server
constexpr uint32_t AUTH_FLAG_NO_SIGN = 0x4;  // only in the value 6: the envelope is not signed
constexpr uint32_t AUTH_FLAGS_KEYX_UNSIGNED = 6;

// Bit of Crypt_ClientAuthEx's cbServerHello: sign without the certificate.
constexpr uint32_t AUTH_LEN_FLAG_NO_CERT = 0x10000;

// Sizes of the exchange.
constexpr uint32_t AUTH_RANDOM_BYTES = 20;
constexpr uint32_t AUTH_SESSION_ID_BYTES = 16;
constexpr uint32_t AUTH_SESSION_KEY_BYTES = 16;
constexpr uint32_t AUTH_SIGN_BLOCK_BYTES = AUTH_SESSION_ID_BYTES + AUTH_RANDOM_BYTES;        // 36
constexpr uint32_t AUTH_KEYX_BLOCK_BYTES = AUTH_SIGN_BLOCK_BYTES + AUTH_SESSION_KEY_BYTES;  // 52
constexpr uint32_t AUTH_KEYX_CERT_MAX = 2048;
constexpr uint32_t AUTH_CIPHER_SUITES_MAX = 10;
constexpr uint32_t AUTH_DEFAULT_SUITE = 0x402;  // SM4 in CBC mode

// The binary server hello: a 32-byte header, then four fields.
constexpr uint32_t AUTH_HELLO2_HEADER_BYTES = 32;
// The binary client authentication: a 42-byte header, the certificate
// index of kind 32, the data area.
constexpr uint32_t AUTH_AUTH2_HEADER_BYTES = 42;
constexpr uint32_t AUTH_CERT_INDEX_BYTES = 44;
constexpr uint32_t AUTH_INDEX_KIND_CERT = 32;  // the index is present
constexpr uint32_t AUTH_INDEX_KIND_NONE = 64;  // no index

// The fields of a binary server hello, in message order.
enum : uint32_t {
  HELLO2_SERVER_RANDOM = 0,
  HELLO2_CLIENT_RANDOM = 1,  // the client random as the server echoes it
  HELLO2_SIGNATURE = 2,      // the server's signature over the echoed random
  HELLO2_CERT = 3,           // the server's certificate
  HELLO2_FIELDS = 4,
};

// A parsed binary server hello; the fields point into the message.
struct ServerHello2View {
  uint16_t wVersion;
  uint32_t dwSignAlgId;
  uint32_t cbField[HELLO2_FIELDS];
  const uint8_t *pbField[HELLO2_FIELDS];
};

// One waiting hello: what the client sent, for the same thread's
// authentication. seq orders the records by age for the list's bound.
struct ClientInfo {
  uint8_t randomHead[4];    // bytes 0 to 3 of the client random (the time)
  uint8_t sessionId[AUTH_SESSION_ID_BYTES];
  uint8_t sessionKey[AUTH_SESSION_KEY_BYTES];
  uint8_t randomTail[16];   // bytes 4 to 19 of the client random
  uint32_t dwFlags;         // the hello flags after reduction
  uint32_t dwThreadId;      // the list key
  uint64_t seq;
};

// The most hellos that wait for their authentication; a further hello of a
// new thread drops the oldest.
constexpr int32_t CLIENT_LIST_MAX = 1024;

// ---------------------------------------------------------------- messages

// ClientHello_Encode encodes a DER client hello; empty random and session
// id are left out. Output convention.
[[nodiscard]] uint32_t ClientHello_Encode(uint32_t dwVersion, const uint8_t *pbIssuer, uint32_t cbIssuer,
                                          const uint8_t *pbSerial, uint32_t cbSerial, const uint8_t *pbRandom,
                                          uint32_t cbRandom, const uint8_t *pbSessionId, uint32_t cbSessionId,
                                          const uint32_t *pdwSuites, uint32_t cSuites, uint8_t *pbOut,
                                          uint32_t *pcbOut);
// ServerHello_Decode decodes the content of a DER server hello into the
// caller's buffers (output convention each; an absent field has length 0).
// More cipher suites than *pcSuites store the count and fail with
// TESSEL_ERR_BUFFER_TOO_SMALL.
[[nodiscard]] uint32_t ServerHello_Decode(const uint8_t *pbContent, uint32_t cbContent, uint8_t *pbSRandom,
                                          uint32_t *pcbSRandom, uint8_t *pbCRandom, uint32_t *pcbCRandom,
                                          uint8_t *pbSessionId, uint32_t *pcbSessionId, uint8_t *pbKeyxCert,
                                          uint32_t *pcbKeyxCert, uint32_t *pdwSuites, uint32_t *pcSuites);
// ServerHello2_Parse reads a binary server hello: TESSEL_ERR_ENCODING_FORMAT
// for another tag, a data length beyond the message or fields beyond the
// data; TESSEL_ERR_INPUT_LENGTH for a message without data.
[[nodiscard]] uint32_t ServerHello2_Parse(const uint8_t *pbMsg, uint32_t cbMsg, ServerHello2View *pView);
// ClientAuth2_Build builds "AUTHCLIENTAUTH_2" (output convention). A
// random of 36 bytes carries a 16-byte extension for versions from 3.
// TESSEL_ERR_COMMAND_PARAMETER for an unknown index kind,
// TESSEL_ERR_INPUT_LENGTH for parts too long for the 16-bit fields.
[[nodiscard]] uint32_t ClientAuth2_Build(uint32_t dwVersion, const uint8_t *pbA, uint32_t cbA, const uint8_t *pbB,
                                         uint32_t cbB, const uint8_t *pbRandom, uint32_t cbRandom,
                                         uint32_t dwSignAlgId, uint32_t dwKind, const uint8_t *pbSignature,
                                         uint32_t cbSignature, const uint8_t *pbCert, uint32_t cbCert,
                                         uint8_t *pbOut, uint32_t *pcbOut);
// CalcCRC is the first four bytes of the MD5 digest, little-endian.
uint32_t CalcCRC(const uint8_t *pbData, uint32_t cbData);
// CipherSuite_Choose returns the first offered symmetric suite that is
// accepted, else AUTH_DEFAULT_SUITE.
uint32_t CipherSuite_Choose(const uint32_t *pdwSuites, uint32_t cSuites);
// CipherSuite_PkAlg returns the last public-key entry (1, 0x10, 0x1040), or 0.
uint32_t CipherSuite_PkAlg(const uint32_t *pdwSuites, uint32_t cSuites);

// ---------------------------------------------------------------- sessions

// ClientList_InsertItem puts a record under its thread id; an earlier
// record of the thread is freed, and when the list is full the oldest
// record goes. The list owns the record from here: 0 inserted, -1 replaced,
// TESSEL_ERR_MEMORY (then the record is freed too).
int32_t ClientList_InsertItem(ClientInfo *pInfo);
// ClientList_RemoveItem removes the record with pInfo's thread id and frees it.
int32_t ClientList_RemoveItem(const ClientInfo *pInfo);
// ClientList_Take moves the record of dwThreadId into *pOut and frees it;
// false when the thread has none.
bool ClientList_Take(uint32_t dwThreadId, ClientInfo *pOut);
// ClientList_Size is the number of waiting hellos.
int32_t ClientList_Size();
// ClientList_Init creates the list (also done on first use).
void ClientList_Init();

[[nodiscard]] uint32_t DoClientHello(HPROV hProv, uint32_t dwFlags, const uint8_t *pbSessionIdSource,
                                     uint8_t *pbHello, uint32_t *pcbHello);
[[nodiscard]] uint32_t DoClientAuth(HPROV hProv, ClientInfo *pInfo, const uint8_t *pbServerHello,
                                    uint32_t cbServerHello, uint8_t *pbAuth, uint32_t *pcbAuth);
[[nodiscard]] uint32_t DoClientAuth2(HPROV hProv, ClientInfo *pInfo, const uint8_t *pbServerHello,
                                     uint32_t cbServerHello, uint8_t *pbAuth, uint32_t *pcbAuth);
// Auth_SignAlgId gives the signature algorithm for a public-key algorithm
// (0: the token's signing key): RSA 1 gives SHA1withRSA 6, 5 and 6 stay,
// anything else SM2 with SM3 (0x17).
uint32_t Auth_SignAlgId(HPROV hProv, uint32_t dwPkAlgId);
// Crypt_GetPkAlgId gives the public-key algorithm of a certificate
// (nDataType 3); TESSEL_ERR_COMMAND_PARAMETER for a null result or another
// type, 0x69 when the certificate's key cannot be told.
[[nodiscard]] uint32_t Crypt_GetPkAlgId(const uint8_t *pbData, uint32_t cbData, uint32_t nDataType,
                                        uint32_t *pdwPkAlgId);

// Slots 46 and 48 of a module that takes over whole operations.
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ClientHello)(CRYPT_HANDLE hBackend, uint32_t dwFlags, uint8_t *pbHello,
                                                    uint32_t *pcbHello);
typedef uint32_t(CRYPT_CALL *PFN_Crypt_ClientAuthEx)(CRYPT_HANDLE hBackend, const uint8_t *pbServerHello,
                                                     uint32_t cbServerHello, uint8_t *pbAuth, uint32_t *pcbAuth);

#endif
