// Shared pieces of tessel-token: binding, names, sessions, keys and blobs.
#include "tools/tessel-token/token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>


#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_compat.h"
#include "softskf/store.h"

namespace token {

// Gives the verbs their common steps: choosing the store, binding the SKF library, opening a
// session, and moving keys between OpenSSL objects and SKF blobs. A verb normally checks its
// options with Required, calls LoadSkf, then OpenSession, and may call DevAuth on the connected
// device. The store choice travels through the process environment, so it is made before the
// library is loaded. Helpers that return an int have already printed their message when the result
// is not 0, and the caller passes that on as the exit status.
std::vector<std::string> WithStore(std::vector<std::string> values) {
  values.push_back("store");
  return values;
}

void UseStore(const cli::Args &args) {
  if (args.Has("store")) Plat_SetEnv("SOFTSKF_STORE", args.Get("store").c_str());
}

// Applies --store to the environment first, because Store_Root takes no argument through which the
// option could reach it. The call therefore changes the environment of the whole process.
std::string StoreRoot(const cli::Args &args) {
  UseStore(args);
  return softskf::Store_Root();
}

bool LoadSkf(const cli::Args &args, Skf *skf) {
  UseStore(args);
  std::string path = args.Get("lib");
  if (!skf->Load(path)) {
    cli::Fail("cannot load " + path + ": " + Plat_ModuleError());
    return false;
  }
  // Only these five are checked here. Code that uses another entry point has to test its pointer
  // for null first, as DevAuth does.
  const void *needed[] = {reinterpret_cast<void *>(skf->SKF_EnumDev), reinterpret_cast<void *>(skf->SKF_ConnectDev),
                          reinterpret_cast<void *>(skf->SKF_DisConnectDev),
                          reinterpret_cast<void *>(skf->SKF_OpenApplication),
                          reinterpret_cast<void *>(skf->SKF_VerifyPIN)};
  for (const void *p : needed) {
    if (p == nullptr) {
      cli::Fail(path + " does not export the SKF entry points");
      return false;
    }
  }
  return true;
}

const char *SarName(ULONG rc) {
  static const struct {
    ULONG code;
    const char *name;
  } kNames[] = {
      {SAR_OK, "SAR_OK"}, {SAR_FAIL, "SAR_FAIL"}, {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
      {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"}, {SAR_FILEERR, "SAR_FILEERR"},
      {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"}, {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
      {SAR_READFILEERR, "SAR_READFILEERR"}, {SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
      {SAR_NAMELENERR, "SAR_NAMELENERR"}, {SAR_KEYUSAGEERR, "SAR_KEYUSAGEERR"},
      {SAR_MODULUSLENERR, "SAR_MODULUSLENERR"}, {SAR_NOTINITIALIZEERR, "SAR_NOTINITIALIZEERR"},
      {SAR_OBJERR, "SAR_OBJERR"}, {SAR_MEMORYERR, "SAR_MEMORYERR"}, {SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
      {SAR_INDATALENERR, "SAR_INDATALENERR"}, {SAR_INDATAERR, "SAR_INDATAERR"},
      {SAR_GENRANDERR, "SAR_GENRANDERR"}, {SAR_HASHOBJERR, "SAR_HASHOBJERR"}, {SAR_HASHERR, "SAR_HASHERR"},
      {SAR_GENRSAKEYERR, "SAR_GENRSAKEYERR"}, {SAR_RSAMODULUSLENERR, "SAR_RSAMODULUSLENERR"},
      {SAR_CSPIMPRTPUBKEYERR, "SAR_CSPIMPRTPUBKEYERR"}, {SAR_RSAENCERR, "SAR_RSAENCERR"},
      {SAR_RSADECERR, "SAR_RSADECERR"}, {SAR_HASHNOTEQUALERR, "SAR_HASHNOTEQUALERR"},
      {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR"}, {SAR_CERTNOTFOUNTERR, "SAR_CERTNOTFOUNTERR"},
      {SAR_NOTEXPORTERR, "SAR_NOTEXPORTERR"}, {SAR_DECRYPTPADERR, "SAR_DECRYPTPADERR"},
      {SAR_MACLENERR, "SAR_MACLENERR"}, {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
      {SAR_KEYINFOTYPEERR, "SAR_KEYINFOTYPEERR"}, {SAR_NOT_EVENTERR, "SAR_NOT_EVENTERR"},
      {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"}, {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
      {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"}, {SAR_PIN_INVALID, "SAR_PIN_INVALID"},
      {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE"}, {SAR_USER_ALREADY_LOGGED_IN, "SAR_USER_ALREADY_LOGGED_IN"},
      {SAR_USER_PIN_NOT_INITIALIZED, "SAR_USER_PIN_NOT_INITIALIZED"},
      {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
      {SAR_APPLICATION_NAME_INVALID, "SAR_APPLICATION_NAME_INVALID"},
      {SAR_APPLICATION_EXISTS, "SAR_APPLICATION_EXISTS"}, {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
      {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
      {SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST"}, {SAR_NO_ROOM, "SAR_NO_ROOM"},
      {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"}, {SAR_REACH_MAX_CONTAINER_COUNT, "SAR_REACH_MAX_CONTAINER_COUNT"},
  };
  // A linear search is enough, since this runs only to build a message. The returned text is a
  // string literal, so the caller must not free it.
  for (const auto &n : kNames) {
    if (n.code == rc) return n.name;
  }
  return "unknown result";
}

std::string SarText(ULONG rc) {
  // The text takes 11 bytes for a 32-bit code: "0x", eight digits and the terminating zero.
  char code[16];
  snprintf(code, sizeof code, "0x%08X", rc);
  return std::string(SarName(rc)) + " (" + code + ")";
}

int SkfFail(const std::string &what, ULONG rc) { return cli::Fail(what + ": " + SarText(rc)); }

// The option name also picks the prompt: "admin-pin-file" asks for the administrator's PIN, and
// every other name asks for the user's.
bool ReadPin(const cli::Args &args, const char *option, std::string *pin) {
  std::string prompt = strcmp(option, "admin-pin-file") == 0 ? "Administrator PIN" : "User PIN";
  return cli::ReadPin(args, option, prompt, pin);
}

bool ReadKeyFile(const cli::Args &args, const char *option, std::string *key) {
  return cli::ReadPinFile(args.Get(option), key);
}

bool ReplaceFile(const std::string &path, const std::string &data, unsigned mode, bool keepMode) {
  struct stat st;
  // The old mode is taken before the rename, while the old file can still be examined. If stat
  // fails, as it does for a new file, the caller's mode stands.
  if (keepMode && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  size_t slash = path.find_last_of('/');
  // The directory is needed for the sync at the end: "reg" gives ".", "/reg" gives "/" and
  // "a/b/reg" gives "a/b".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. mkstemp replaces the six X characters in place.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return false;
  const char *p = data.data();
  size_t left = data.size();
  // mkstemp creates the file for its owner alone, so the wanted mode is set explicitly; fchmod is
  // not subject to the umask.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  // write may take only part of the data, so the loop moves on by what was accepted. A call
  // interrupted by a signal is repeated.
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  ok = ok && fsync(fd) == 0;
  int err = errno;
  ok = close(fd) == 0 && ok;
  ok = ok && Plat_RenameReplace(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    err = errno != 0 ? errno : err;
    // unlink may change errno, so the reason for the failure is saved before it and put back after
    // it for the caller's message.
    unlink(temp.c_str());
    errno = err;
    return false;
  }
  // Syncing the directory makes the rename itself durable. Its result is ignored, since the new
  // file is already in place by then.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

bool Required(const cli::Args &args, std::initializer_list<const char *> names) {
  for (const char *n : names) {
    // An option given with an empty value counts as missing. Names are passed without the leading
    // dashes, and the check stops at the first one that is absent.
    if (!args.Has(n) || args.Get(n).empty()) {
      cli::UsageError(std::string("--") + n + " is required");
      return false;
    }
  }
  return true;
}

// The Session borrows the library, which must therefore stay loaded until the Session is gone.
Session::~Session() {
  if (skf != nullptr && dev != nullptr) skf->SKF_DisConnectDev(dev);
}

int OpenSession(Skf &skf, const std::string &device, const std::string &app, const std::string *userPin,
                Session *s) {
  // Set before connecting, so that once dev is filled in, the destructor can disconnect even when
  // a later step fails.
  s->skf = &skf;
  ULONG rc = skf.SKF_ConnectDev(const_cast<char *>(device.c_str()), &s->dev);
  if (rc != SAR_OK) return SkfFail("SKF_ConnectDev(" + device + ")", rc);
  // An empty application name asks for the device alone, and a null PIN further down asks for an
  // application without login. Both count as success.
  if (app.empty()) return 0;
  rc = skf.SKF_OpenApplication(s->dev, const_cast<char *>(app.c_str()), &s->app);
  if (rc != SAR_OK) return SkfFail("SKF_OpenApplication(" + app + ")", rc);
  if (userPin == nullptr) return 0;
  ULONG retry = 0;
  rc = skf.SKF_VerifyPIN(s->app, USER_TYPE, const_cast<char *>(userPin->c_str()), &retry);
  if (rc == SAR_PIN_INCORRECT) return cli::Fail("wrong user PIN, " + std::to_string(retry) + " tries left");
  if (rc != SAR_OK) return SkfFail("SKF_VerifyPIN", rc);
  return 0;
}

// Device authentication: the token's random challenge encrypted with the
// device key (SM4-ECB, the challenge padded with zeros to 16 bytes).
int DevAuth(Skf &skf, DEVHANDLE dev, const std::string &keyText) {
  if (keyText.size() != 16) return cli::Fail("the device authentication key must have 16 bytes");
  if (skf.SKF_GenRandom == nullptr || skf.SKF_DevAuth == nullptr) return cli::Fail("no SKF_DevAuth in the library");
  DEVINFO info;
  memset(&info, 0, sizeof info);
  // The algorithm is checked only if the library can report it. Without SKF_GetDevInfo, or when
  // that call fails, SM4-ECB is assumed.
  if (skf.SKF_GetDevInfo != nullptr && skf.SKF_GetDevInfo(dev, &info) == SAR_OK && info.DevAuthAlgId != SGD_SM4_ECB) {
    char alg[16];
    snprintf(alg, sizeof alg, "0x%08X", ULONG{info.DevAuthAlgId});
    return cli::Fail(std::string("the device authenticates with algorithm ") + alg + "; only SM4-ECB is supported");
  }
  // Only the first 8 bytes are random; the other 8 stay zero. The full block is encrypted without
  // padding, so 16 bytes go in and 16 come out.
  BYTE challenge[16] = {};
  ULONG rc = skf.SKF_GenRandom(dev, challenge, 8);
  if (rc != SAR_OK) return SkfFail("SKF_GenRandom", rc);
  Bytes key(keyText.begin(), keyText.end()), answer;
  if (!Sm4Ecb(key, challenge, 16, false, &answer)) return cli::Fail("SM4 failed");
  rc = skf.SKF_DevAuth(dev, answer.data(), 16);
  if (rc != SAR_OK) return SkfFail("SKF_DevAuth", rc);
  return 0;
}

// Names must match exactly, in lower case: "rsa1024" gives sm2 = false and bits = 1024. On false,
// *alg is left unchanged.
bool ParseAlg(const std::string &text, Alg *alg) {
  if (text == "sm2") {
    alg->sm2 = true;
    alg->bits = 256;
  } else if (text == "rsa1024" || text == "rsa2048") {
    alg->sm2 = false;
    alg->bits = text == "rsa1024" ? 1024 : 2048;
  } else {
    return false;
  }
  return true;
}

PkeyPtr GenerateKey(const Alg &alg) {
  if (alg.sm2) return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  // The cast matters: this argument is variadic, and OpenSSL reads the RSA size as a size_t. The
  // result is null if generation fails.
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(alg.bits)));
}

namespace {

// Builds a public key from the collected parameters, or returns null. The builder remains the
// caller's to free; the parameter array and context are freed here on every path.
PkeyPtr FromParams(const char *type, OSSL_PARAM_BLD *bld) {
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return PkeyPtr(key);
}

}  // namespace

PkeyPtr FromEccBlob(const ECCPUBLICKEYBLOB &blob) {
  // An uncompressed point is the byte 4, then X and Y: 1 + 32 + 32 = 65 bytes. The blob's
  // coordinates are right-aligned, so the 32 significant bytes start at offset 32.
  uint8_t oct[65];
  oct[0] = 4;
  memcpy(oct + 1, blob.XCoordinate + 32, 32);
  memcpy(oct + 33, blob.YCoordinate + 32, 32);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  PkeyPtr key;
  if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct) == 1)
    key = FromParams("SM2", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

ECCPUBLICKEYBLOB ToEccBlob(EVP_PKEY *key) {
  ECCPUBLICKEYBLOB blob;
  memset(&blob, 0, sizeof blob);
  blob.BitLen = 256;
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // BN_bn2binpad adds leading zeros, so a coordinate with a short value still fills its 32 bytes
  // and stays right-aligned as FromEccBlob expects.
  if (x != nullptr) BN_bn2binpad(x, blob.XCoordinate + 32, 32);
  if (y != nullptr) BN_bn2binpad(y, blob.YCoordinate + 32, 32);
  BN_free(x);
  BN_free(y);
  return blob;
}

PkeyPtr FromRsaBlob(const RSAPUBLICKEYBLOB &blob) {
  // The offset below relies on this check, since a longer modulus would make 256 - k wrap around.
  // For 1024 bits k is 128, and reading starts at Modulus + 128.
  if (blob.BitLen == 0 || blob.BitLen > 2048 || blob.BitLen % 8 != 0) return nullptr;
  size_t k = blob.BitLen / 8;
  BIGNUM *n = BN_bin2bn(blob.Modulus + 256 - k, static_cast<int>(k), nullptr);
  BIGNUM *e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  PkeyPtr key;
  if (bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
    key = FromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  // The numbers are freed only after FromParams has run, because the builder refers to them until
  // it is turned into parameters.
  BN_free(n);
  BN_free(e);
  return key;
}

bool ToRsaPrivateBlob(EVP_PKEY *key, RSAPRIVATEKEYBLOB *blob) {
  memset(blob, 0, sizeof *blob);
  blob->AlgID = SGD_RSA;
  blob->BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
  struct Field {
    const char *name;
    uint8_t *dst;
    int size;
  } fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, blob->Modulus, 256},
      {OSSL_PKEY_PARAM_RSA_E, blob->PublicExponent, 4},
      {OSSL_PKEY_PARAM_RSA_D, blob->PrivateExponent, 256},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, blob->Prime1, 128},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, blob->Prime2, 128},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob->Prime1Exponent, 128},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob->Prime2Exponent, 128},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob->Coefficient, 128},
  };
  for (const Field &f : fields) {
    BIGNUM *v = nullptr;
    // Each value is right-aligned with leading zeros: 65537 becomes 00 01 00 01 in the 4-byte
    // exponent. A value too large for its field makes the function return false, with the blob
    // partly filled.
    bool ok = EVP_PKEY_get_bn_param(key, f.name, &v) == 1 && BN_bn2binpad(v, f.dst, f.size) == f.size;
    // Most of these numbers are private, so the temporary copy is wiped as it is freed.
    BN_clear_free(v);
    if (!ok) return false;
  }
  return true;
}

bool Sm4Ecb(const Bytes &key, const uint8_t *in, size_t cb, bool pad, Bytes *out) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  // Padding can add a whole block: 16 bytes give 32 with pad and 16 without. Without pad, cb must
  // be a multiple of 16, or the final step fails and *out ends up empty. The key must hold 16
  // bytes.
  out->assign(cb + 16, 0);
  int a = 0, b = 0;
  bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0) == 1 &&
            EVP_EncryptUpdate(c, out->data(), &a, in, static_cast<int>(cb)) == 1 &&
            EVP_EncryptFinal_ex(c, out->data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(c);
  out->resize(ok ? static_cast<size_t>(a + b) : 0);
  return ok;
}

bool ParseHex(const std::string &hex, Bytes *out) {
  out->clear();
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // strtoul alone would also accept a sign or leading space, as in "+5", so both characters are
    // checked first. The cast is needed because isxdigit is undefined for negative char values.
    if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    unsigned long v = strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace token
