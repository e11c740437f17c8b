// Conformance of an SKF library, driven only through its entry points:
// PINs, name lists and sizes, rights, handles, signatures, encryption and
// session keys checked against OpenSSL, persistence. $SKF_LIB selects the
// library (default: the built libsoftskf.so). Each test makes a fresh
// software-token device "dev1" in a temporary store; for another library,
// $SKF_DEVICE names an existing device whose factory authentication key is
// 1234567812345678 (the tests create and delete the application "app").
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <grp.h>
#include <sys/wait.h>
#endif

#include <functional>

#include "platform/platform_fs.h"
#include "softskf/pin.h"
#include "softskf/store.h"
#include "tests/softskf/skf_lib.h"

using namespace skftest;

namespace {

// The PINs and retry limits every application made by Open(true) starts with. The limits differ (5
// and 3), so a count read for the wrong PIN type shows up as a wrong number. Tests spell out
// values derived from them, such as 2 tries left after one wrong user PIN.
constexpr char kAdminPin[] = "admin-1234";
constexpr char kUserPin[] = "user-5678";
// The 16-byte SM2 signer ID. TokenE passes it to the token and the signature test passes it to
// OpenSSL; both hash it into Z, so the two sides must use the same bytes or every cross-check of a
// signature fails.
constexpr char kId[] = "1234567812345678";
constexpr ULONG kAdminRetries = 5;
constexpr ULONG kUserRetries = 3;

// The length has to be given explicitly: name lists hold a NUL after each name and another at the
// end, and a string built from the pointer alone would stop after the first name.
std::string ListText(const char *p, ULONG n) { return std::string(p, n); }

// Fixture that gives each test a loaded library, a connected device and a new application "app"
// with nobody logged in. Helpers that return a value use EXPECT, because the ASSERT macros return
// from the function and so compile only in void functions. An ASSERT failing inside a void helper
// such as Open ends that helper, not the test that called it.
class SkfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store_.path.empty());
    // Set before the library is loaded and connected, so that it finds the temporary store from
    // its first call.
    setenv("SOFTSKF_STORE", store_.path.c_str(), 1);
    const char *device = getenv("SKF_DEVICE");
    if (device != nullptr && *device != '\0') {
      device_ = device;
    } else {
      // The factory authentication key given here is the one the later DevAuth must answer with;
      // without a successful DevAuth, SKF_CreateApplication is refused.
      ASSERT_EQ(softskf::Store_CreateDevice(store_.path, device_, "test device", softskf::Store_FactoryDevAuthKey()), SAR_OK);
    }
    ASSERT_TRUE(lib_.Load(LibraryPath())) << LibraryPath();
    Open(true);
  }
  void TearDown() override {
    // An existing device outlives the test, so "app" has to be deleted or the
    // SKF_CreateApplication of the next SetUp would meet it again. A software-token device needs
    // no such step, since each test makes its own store. A null dev_ means that SetUp never got as
    // far as connecting.
    if (dev_ != nullptr && getenv("SKF_DEVICE") != nullptr) {
      DevAuth();
      lib_.SKF_DeleteApplication(dev_, const_cast<char *>("app"));
    }
    Close();
    lib_.Unload();
    unsetenv("SOFTSKF_STORE");
    // Some tests set fault rules. The environment belongs to the whole process, so a rule left
    // behind would make calls fail in the tests that follow.
    unsetenv("SOFTSKF_FAULTS");
  }

  // Connects and opens (or on first use creates) the application "app".
  void Open(bool create) {
    // The entry point takes a non-const char pointer, hence &device_[0] here and the const_casts
    // on literals throughout the tests.
    ASSERT_EQ(lib_.SKF_ConnectDev(&device_[0], &dev_), SAR_OK);
    if (create) {
      DevAuth();
      ASSERT_EQ(lib_.SKF_CreateApplication(dev_, const_cast<char *>("app"), const_cast<char *>(kAdminPin),
                                           kAdminRetries, const_cast<char *>(kUserPin), kUserRetries, 0x11, &app_),
                SAR_OK);
    } else {
      ASSERT_EQ(lib_.SKF_OpenApplication(dev_, const_cast<char *>("app"), &app_), SAR_OK);
    }
  }
  // Disconnects the device and forgets both handles. It can be called again without harm: a null
  // dev_ skips the disconnect, so TearDown works after a test that has already closed.
  void Close() {
    if (dev_ != nullptr) lib_.SKF_DisConnectDev(dev_);
    dev_ = app_ = nullptr;
  }
  // Simulates a restart of the process using the token: whatever the library held in memory is
  // gone, and only what reached the store remains. Logins and container handles do not survive it,
  // so callers log in and open their containers again. Changed environment settings, such as fault
  // rules, are put in place before this call.
  void Reload() {
    Close();
    lib_.Unload();
    ASSERT_TRUE(lib_.Load(LibraryPath()));
    Open(false);
  }

  // Answers the device's challenge. Only 8 random bytes are requested; the other half of the
  // 16-byte block stays zero, and the answer is computed over the whole block. The authentication
  // belongs to this connection, so it has to be repeated after each reconnect that needs it. It
  // also uses up one SKF_GenRandom call, which matters where fault rules count calls.
  void DevAuth() {
    BYTE challenge[16] = {};
    ASSERT_EQ(lib_.SKF_GenRandom(dev_, challenge, 8), SAR_OK);
    Bytes answer = DevAuthAnswer(challenge);
    ASSERT_EQ(lib_.SKF_DevAuth(dev_, answer.data(), 16), SAR_OK);
  }

  // Returns the result code instead of checking it, so that tests can use it for refused PINs as
  // well. The remaining tries are dropped here; tests that need them call SKF_VerifyPIN directly
  // or use TriesLeft.
  ULONG Login(const char *pin = kUserPin) {
    ULONG retry = 0;
    return lib_.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char *>(pin), &retry);
  }

  // Needs a prior user login, as creating a container is refused with SAR_USER_NOT_LOGGED_IN
  // otherwise. On failure the test is marked as failed and the null handle is returned.
  HCONTAINER NewContainer(const char *name) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(lib_.SKF_CreateContainer(app_, const_cast<char *>(name), &c), SAR_OK);
    return c;
  }

  // Makes the container's signing pair and returns its public half, the one SKF_ExportPublicKey
  // gives for TRUE. The encryption slot stays empty; ImportSm2Exchange fills it.
  ECCPUBLICKEYBLOB GenSm2(HCONTAINER c) {
    ECCPUBLICKEYBLOB pub;
    EXPECT_EQ(lib_.SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    return pub;
  }

  // e = SM3(Z || message) computed by the token's digest with the key and ID.
  Bytes TokenE(ECCPUBLICKEYBLOB *pub, const Bytes &msg) {
    HANDLE h = nullptr;
    // Passing the public key and the ID makes the digest start with Z, which binds the signer's
    // identity and key into e. With null for both, as in the plain digest test, the result is just
    // the hash of the message.
    EXPECT_EQ(lib_.SKF_DigestInit(dev_, SGD_SM3, pub, reinterpret_cast<BYTE *>(const_cast<char *>(kId)), 16, &h),
              SAR_OK);
    Bytes e(32);
    ULONG n = 32;
    EXPECT_EQ(lib_.SKF_Digest(h, const_cast<uint8_t *>(msg.data()), static_cast<ULONG>(msg.size()), e.data(), &n),
              SAR_OK);
    lib_.SKF_CloseHandle(h);
    return e;
  }

  // Puts an OpenSSL-made SM2 key pair into the container's encryption slot
  // the way a key-management centre does.
  PkeyPtr ImportSm2Exchange(HCONTAINER c, ECCPUBLICKEYBLOB signPub) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Bytes symm = Random(16);
    // The envelope ends in an SM2 ciphertext of variable length, so 16 bytes are added for the
    // encrypted SM4 key. The buffer starts zeroed, which leaves fields not set below at zero.
    Bytes envBuf(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(envBuf.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(key.get(), "priv", &d);
    // The private key field is 64 bytes wide while an SM2 key has 32, so the number is
    // right-aligned: bytes 0 to 31 stay zero and 32 to 63 hold d. BN_bn2binpad keeps leading
    // zeros; a plain conversion would shift a key that happens to be shorter.
    uint8_t plain[64] = {};
    BN_bn2binpad(d, plain + 32, 32);
    BN_free(d);
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(x, EVP_sm4_ecb(), nullptr, symm.data(), nullptr);
    // The 64 bytes are exactly four SM4 blocks. With padding left on, OpenSSL would plan a fifth
    // block, while the field takes just the four; without it the update call yields all the output
    // and no final call is needed.
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_EncryptUpdate(x, env->cbEncryptedPriKey, &len, plain, 64);
    EVP_CIPHER_CTX_free(x);
    env->PubKey = EccBlob(key.get());
    Bytes wrapped = CipherDerToBlob(OsslSm2Encrypt(EccPublicKey(signPub).get(), symm));
    // Copies the whole ciphertext structure, header and 16 encrypted bytes, over the end of the
    // envelope. It runs into the extra room reserved in envBuf, so the copy goes by the size of
    // the vector and not by the size of the structure.
    memcpy(&env->ECCCipherBlob, wrapped.data(), wrapped.size());
    EXPECT_EQ(lib_.SKF_ImportECCKeyPair(c, env), SAR_OK);
    return key;
  }

  // The software token's device file, read and written behind its back.
  std::string DevicePath() const { return store_.path + "/" + device_; }
  Bytes DeviceFile() const {
    Bytes data;
    EXPECT_TRUE(Plat_FsReadFile(DevicePath() + "/token.db", &data));
    return data;
  }
  // Replaces token.db as a whole by way of a temporary file in the same directory. The callers
  // follow it with Reload, so that the library starts from the new contents.
  void PutDeviceFile(const Bytes &data) {
    ASSERT_TRUE(Plat_FsWriteAtomic(DevicePath() + "/token.db", DevicePath() + "/copy.tmp", data.data(), data.size()));
  }

  // Reads a whole file of the application; the result code and the bytes.
  ULONG ReadAll(const char *name, Bytes *out) {
    out->assign(4096, 0);
    ULONG n = static_cast<ULONG>(out->size());
    ULONG rc = lib_.SKF_ReadFile(app_, const_cast<char *>(name), 0, n, out->data(), &n);
    out->resize(rc == SAR_OK ? n : 0);
    return rc;
  }

  // Reads the counter without presenting a PIN, so looking at it neither takes a try nor resets
  // the count.
  ULONG TriesLeft(ULONG type) {
    ULONG max = 0, left = 0;
    BOOL isDefault = FALSE;
    EXPECT_EQ(lib_.SKF_GetPINInfo(app_, type, &max, &left, &isDefault), SAR_OK);
    return left;
  }

  // Members are destroyed in reverse order, so the library object goes before the temporary
  // directory that holds its store.
  TempDir store_;
  std::string device_ = "dev1";
  SkfLib lib_;
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
};

// These structures cross a binary interface, so a changed field width or alignment would make
// caller and library read different bytes. The sizes follow from the fields: 132 is a 4-byte
// length and two 64-byte coordinates, and 164 is two coordinates, a 32-byte hash and a 4-byte
// length. Offset 198 is not a multiple of 4, so the field there depends on packing.
TEST(SkfLayout, StructuresHaveTheirPublishedSizes) {
  EXPECT_EQ(sizeof(RSAPUBLICKEYBLOB), 268u);
  EXPECT_EQ(sizeof(RSAPRIVATEKEYBLOB), 1164u);
  EXPECT_EQ(sizeof(ECCPUBLICKEYBLOB), 132u);
  EXPECT_EQ(sizeof(ECCPRIVATEKEYBLOB), 68u);
  EXPECT_EQ(sizeof(ECCSIGNATUREBLOB), 128u);
  EXPECT_EQ(offsetof(ECCCIPHERBLOB, Cipher), 164u);
  EXPECT_EQ(sizeof(BLOCKCIPHERPARAM), 44u);
  EXPECT_EQ(sizeof(FILEATTRIBUTE), 44u);
  EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), ENVELOPEDKEYBLOB_HEADER);
  EXPECT_EQ(offsetof(DEVINFO, AlgSymCap), 198u);
  EXPECT_EQ(sizeof(DEVINFO), 294u);
}

// Walks one user PIN through its life: counted failures, reset on success, lock, unblocking by the
// administrator and an ordinary change. A key made at the start must still sign after the
// unblocking, which shows that a new PIN does not cost the user the existing keys.
TEST_F(SkfTest, PinRetriesLockAndUnblockKeepTheKeys) {
  ULONG max = 0, left = 0, retry = 0;
  BOOL isDefault = FALSE;
  ASSERT_EQ(lib_.SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(max, kUserRetries);
  EXPECT_EQ(left, kUserRetries);
  EXPECT_TRUE(isDefault);

  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("c");
  ECCPUBLICKEYBLOB pub = GenSm2(c);

  // One failure takes the count from 3 to 2. The user was logged in at this point, so the call
  // also shows what a failed check does to an existing login.
  EXPECT_EQ(lib_.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char *>("wrong-pin"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  // A failed try logs out.
  Bytes e = Random(32);
  ECCSIGNATUREBLOB sig;
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
  // The count survives a restart of the library.
  Reload();
  ASSERT_EQ(lib_.SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, 2u);
  ASSERT_EQ(Login(), SAR_OK);
  ASSERT_EQ(lib_.SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, kUserRetries);

  EXPECT_EQ(lib_.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char *>("bad-1"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(lib_.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char *>("bad-2"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 1u);
  // The failure that uses up the last try already reports SAR_PIN_LOCKED and not
  // SAR_PIN_INCORRECT: the counts run 2, 1, 0. From then on the right PIN is refused too, as the
  // next call checks.
  EXPECT_EQ(lib_.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char *>("bad-3"), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(lib_.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char *>(kUserPin), &retry), SAR_PIN_LOCKED);

  EXPECT_EQ(lib_.SKF_UnblockPIN(app_, const_cast<char *>("not-admin"), const_cast<char *>("new-user-pin"), &retry),
            SAR_PIN_INCORRECT);
  // Unblocking checks the administrator's PIN and takes its tries, not the user's: 5 becomes 4.
  // The successful call further down restores it to 5.
  EXPECT_EQ(retry, kAdminRetries - 1);
  EXPECT_EQ(lib_.SKF_UnblockPIN(app_, const_cast<char *>("adm"), const_cast<char *>("x"), &retry), SAR_PIN_LEN_RANGE);
  ASSERT_EQ(lib_.SKF_UnblockPIN(app_, const_cast<char *>(kAdminPin), const_cast<char *>("new-user-pin"), &retry),
            SAR_OK);
  ASSERT_EQ(lib_.SKF_GetPINInfo(app_, ADMIN_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, kAdminRetries);
  ASSERT_EQ(Login("new-user-pin"), SAR_OK);
  ASSERT_EQ(lib_.SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_FALSE(isDefault);

  // The key made before the lock still signs.
  ASSERT_EQ(lib_.SKF_OpenContainer(app_, const_cast<char *>("c"), &c), SAR_OK);
  ASSERT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(lib_.SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_OK);

  ASSERT_EQ(lib_.SKF_ChangePIN(app_, USER_TYPE, const_cast<char *>("new-user-pin"), const_cast<char *>("third-pin"),
                               &retry),
            SAR_OK);
  EXPECT_EQ(Login("new-user-pin"), SAR_PIN_INCORRECT);
  EXPECT_EQ(Login("third-pin"), SAR_OK);
  // Both PINs are a single character, yet the expected error concerns the type: an unknown PIN
  // type is reported ahead of a bad PIN length.
  EXPECT_EQ(lib_.SKF_ChangePIN(app_, 7, const_cast<char *>("a"), const_cast<char *>("b"), &retry),
            SAR_USER_TYPE_INVALID);
}

// Checks the calling pattern shared by calls with variable output: a null buffer asks for the
// size, a short buffer gives SAR_BUFFER_TOO_SMALL and still stores the size needed, and a large
// enough one gets the data and its actual length.
TEST_F(SkfTest, NameListsAndSizeQueries) {
  ULONG size = 0;
  ASSERT_EQ(lib_.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  std::vector<char> list(size);
  ASSERT_EQ(lib_.SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  std::string devices = ListText(list.data(), size);
  EXPECT_EQ(devices.substr(devices.size() - 2), std::string("\0\0", 2));
  // A NUL is put in front so that every name, the first included, stands between two NULs. The
  // search then matches whole names only: looking for "dev1" does not accept a device called
  // "mydev1".
  EXPECT_NE((std::string(1, '\0') + devices).find('\0' + device_ + '\0'), std::string::npos);
  if (getenv("SKF_DEVICE") == nullptr) {
    EXPECT_EQ(devices, std::string("dev1\0\0", 6));
  }

  ASSERT_EQ(Login(), SAR_OK);
  ASSERT_EQ(lib_.SKF_EnumContainer(app_, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 2u);  // an empty list
  HCONTAINER c1 = NewContainer("c1");
  NewContainer("second");
  ASSERT_EQ(lib_.SKF_EnumContainer(app_, nullptr, &size), SAR_OK);
  // "c1" and "second" take 2 + 1 + 6 + 1 bytes with their terminators, and the closing NUL makes
  // 11. A buffer of 10 is thus short by exactly one byte.
  ASSERT_EQ(size, 11u);
  char buf[64];
  size = 10;
  EXPECT_EQ(lib_.SKF_EnumContainer(app_, buf, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 11u);
  size = sizeof buf;
  ASSERT_EQ(lib_.SKF_EnumContainer(app_, buf, &size), SAR_OK);
  EXPECT_EQ(ListText(buf, size), std::string("c1\0second\0\0", 11));
  size = 0;
  ASSERT_EQ(lib_.SKF_EnumApplication(dev_, nullptr, &size), SAR_OK);
  // One application named "app": three letters, its NUL and the closing NUL.
  EXPECT_EQ(size, 5u);

  // Public key and certificate: size query, short buffer, exact size.
  GenSm2(c1);
  ASSERT_EQ(lib_.SKF_ExportPublicKey(c1, TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, sizeof(ECCPUBLICKEYBLOB));
  size = 100;
  BYTE blob[300];
  EXPECT_EQ(lib_.SKF_ExportPublicKey(c1, TRUE, blob, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(ECCPUBLICKEYBLOB));
  // The second argument picks the pair: TRUE for signing, FALSE for encryption. GenSm2 filled only
  // the signing slot, so the other one reports a missing key even for a size query.
  EXPECT_EQ(lib_.SKF_ExportPublicKey(c1, FALSE, nullptr, &size), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(lib_.SKF_ExportCertificate(c1, TRUE, nullptr, &size), SAR_CERTNOTFOUNTERR);
  // Random bytes stand in for a certificate, so this also shows that the token stores what it is
  // given without parsing it.
  Bytes cert = Random(700);
  ASSERT_EQ(lib_.SKF_ImportCertificate(c1, TRUE, cert.data(), 700), SAR_OK);
  ASSERT_EQ(lib_.SKF_ExportCertificate(c1, TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 700u);
  Bytes out(699);
  size = 699;
  EXPECT_EQ(lib_.SKF_ExportCertificate(c1, TRUE, out.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 700u);
  out.resize(700);
  ASSERT_EQ(lib_.SKF_ExportCertificate(c1, TRUE, out.data(), &size), SAR_OK);
  EXPECT_EQ(out, cert);

  ULONG type = 9;
  ASSERT_EQ(lib_.SKF_GetContainerType(c1, &type), SAR_OK);
  EXPECT_EQ(type, CONTAINER_SM2);

  // Files: a read past the end is cut, an overlong write refused.
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("f"), 10, 0xFF, 0x11), SAR_OK);
  Bytes data = Random(10);
  ASSERT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>("f"), 0, data.data(), 10), SAR_OK);
  // The file has 10 bytes; 6 bytes from offset 5 would end at 11. The whole write is refused, and
  // the reads below still find the original data.
  EXPECT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>("f"), 5, data.data(), 6), SAR_INDATALENERR);
  // From offset 4 only 6 of the 10 bytes remain, so a request for 100 is answered with 6, both in
  // the size query and in the read itself.
  ASSERT_EQ(lib_.SKF_ReadFile(app_, const_cast<char *>("f"), 4, 100, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 6u);
  ASSERT_EQ(lib_.SKF_ReadFile(app_, const_cast<char *>("f"), 4, 100, out.data(), &size), SAR_OK);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, data.begin() + 4));
  FILEATTRIBUTE info;
  ASSERT_EQ(lib_.SKF_GetFileInfo(app_, const_cast<char *>("f"), &info), SAR_OK);
  EXPECT_STREQ(info.FileName, "f");
  EXPECT_EQ(ULONG{info.FileSize}, 10u);
  EXPECT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("f"), 10, 0xFF, 0x11), SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(lib_.SKF_ReadFile(app_, const_cast<char *>("none"), 0, 1, nullptr, &size), SAR_FILE_NOT_EXIST);
}

// Shows that the two roles are separate and neither includes the other: the administrator may
// write a file meant for the administrator but may not read the user's file or use the user's
// private keys. Missing rights are reported as SAR_USER_NOT_LOGGED_IN even when the other role is
// logged in.
TEST_F(SkfTest, RightsFollowTheLoggedInRole) {
  ASSERT_EQ(Login(), SAR_OK);
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("user-read"), 4, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
            SAR_OK);
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("open"), 4, SECURE_ANYONE_ACCOUNT, SECURE_NEVER_ACCOUNT),
            SAR_OK);
  HCONTAINER c = NewContainer("c");
  GenSm2(c);

  struct Case {
    const char *name;
    int role;  // -1 nobody, else the PIN type logged in
    const char *file;
    bool write;
    ULONG expected;
  };
  const Case cases[] = {
      {"nobody reads user file", -1, "user-read", false, SAR_USER_NOT_LOGGED_IN},
      {"user reads user file", USER_TYPE, "user-read", false, SAR_OK},
      {"user writes admin file", USER_TYPE, "user-read", true, SAR_USER_NOT_LOGGED_IN},
      {"admin writes admin file", ADMIN_TYPE, "user-read", true, SAR_OK},
      {"admin reads user file", ADMIN_TYPE, "user-read", false, SAR_USER_NOT_LOGGED_IN},
      {"nobody reads open file", -1, "open", false, SAR_OK},
      {"admin writes read-only file", ADMIN_TYPE, "open", true, SAR_USER_NOT_LOGGED_IN},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Drops the login left by the previous case. Otherwise a user logged in for one row could
    // still satisfy a later row that expects a refusal.
    ASSERT_EQ(lib_.SKF_ClearSecureState(app_), SAR_OK);
    ULONG retry = 0;
    if (k.role == USER_TYPE) {
      ASSERT_EQ(Login(), SAR_OK);
    }
    if (k.role == ADMIN_TYPE) {
      ASSERT_EQ(lib_.SKF_VerifyPIN(app_, ADMIN_TYPE, const_cast<char *>(kAdminPin), &retry), SAR_OK);
    }
    BYTE buf[4] = {1, 2, 3, 4};
    ULONG n = sizeof buf;
    ULONG rc = k.write ? lib_.SKF_WriteFile(app_, const_cast<char *>(k.file), 0, buf, 4)
                       : lib_.SKF_ReadFile(app_, const_cast<char *>(k.file), 0, 4, buf, &n);
    EXPECT_EQ(rc, k.expected);
  }

  // Private keys and user writes need the user PIN; the administrator's
  // does not do.
  ASSERT_EQ(lib_.SKF_ClearSecureState(app_), SAR_OK);
  Bytes e = Random(32);
  ECCSIGNATUREBLOB sig;
  HCONTAINER other = nullptr;
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(lib_.SKF_CreateContainer(app_, const_cast<char *>("x"), &other), SAR_USER_NOT_LOGGED_IN);
  ULONG retry = 0;
  ASSERT_EQ(lib_.SKF_VerifyPIN(app_, ADMIN_TYPE, const_cast<char *>(kAdminPin), &retry), SAR_OK);
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
  // Applications are created only after device authentication.
  DEVHANDLE dev2 = nullptr;
  HAPPLICATION app2 = nullptr;
  // A second connection to the same device. The first one, dev_, was authenticated in SetUp, so
  // the refusal below shows that device authentication counts for its own connection and is not
  // shared.
  ASSERT_EQ(lib_.SKF_ConnectDev(&device_[0], &dev2), SAR_OK);
  EXPECT_EQ(lib_.SKF_CreateApplication(dev2, const_cast<char *>("b"), const_cast<char *>(kAdminPin), 3,
                                       const_cast<char *>(kUserPin), 3, 0xFF, &app2),
            SAR_USER_NOT_LOGGED_IN);
  BYTE wrong[16] = {};
  BYTE challenge[8];
  // The challenge is requested first so that there is one outstanding and the wrong answer itself
  // is what gets judged.
  ASSERT_EQ(lib_.SKF_GenRandom(dev2, challenge, 8), SAR_OK);
  EXPECT_EQ(lib_.SKF_DevAuth(dev2, wrong, 16), SAR_FAIL);
  lib_.SKF_DisConnectDev(dev2);
}

TEST_F(SkfTest, InvalidHandlesAndNullArguments) {
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("c");
  HCONTAINER closed = NewContainer("d");
  ASSERT_EQ(lib_.SKF_CloseContainer(closed), SAR_OK);
  HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
  ULONG n = 0, type = 0;
  ECCPUBLICKEYBLOB pub;
  BYTE buf[300];
  struct Case {
    const char *name;
    ULONG rc;
    ULONG expected;
  };
  // The calls run while the table is being built, in the order of the rows, since a braced list is
  // evaluated from left to right. Several rows pass &c as the output handle and later rows use c
  // again, so the table also depends on failing calls leaving the output handle unchanged.
  const Case cases[] = {
      {"container type, closed handle", lib_.SKF_GetContainerType(closed, &type), SAR_INVALIDHANDLEERR},
      {"container type, app handle", lib_.SKF_GetContainerType(app_, &type), SAR_INVALIDHANDLEERR},
      {"export key, bogus", lib_.SKF_ExportPublicKey(bogus, TRUE, buf, &n), SAR_INVALIDHANDLEERR},
      {"gen key, null", lib_.SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &pub), SAR_INVALIDHANDLEERR},
      {"enum apps, device is app", lib_.SKF_EnumApplication(app_, nullptr, &n), SAR_INVALIDHANDLEERR},
      {"close handle, container", lib_.SKF_CloseHandle(c), SAR_INVALIDHANDLEERR},
      {"encrypt, bogus key", lib_.SKF_Encrypt(bogus, buf, 16, nullptr, &n), SAR_INVALIDHANDLEERR},
      {"digest init, null device", lib_.SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &c),
       SAR_INVALIDHANDLEERR},
      {"null size pointer", lib_.SKF_EnumContainer(app_, nullptr, nullptr), SAR_INVALIDPARAMERR},
      {"null output blob", lib_.SKF_GenECCKeyPair(c, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR},
      {"null before handle", lib_.SKF_GenECCKeyPair(bogus, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR},
      {"sign e of 20 bytes", lib_.SKF_ECCSignData(c, buf, 20, reinterpret_cast<ECCSIGNATUREBLOB *>(buf)),
       SAR_INDATALENERR},
      {"SM1 session key", lib_.SKF_SetSymmKey(dev_, buf, SGD_SM1_ECB, &c), SAR_NOTSUPPORTYETERR},
      {"key agreement", lib_.SKF_GenerateAgreementDataWithECC(c, SGD_SM2_2, &pub, buf, 16, &c),
       SAR_NOTSUPPORTYETERR},
      {"unknown device", lib_.SKF_ConnectDev(const_cast<char *>("nope"), &c), SAR_DEVICE_REMOVED},
      {"unknown application", lib_.SKF_OpenApplication(dev_, const_cast<char *>("nope"), &c),
       SAR_APPLICATION_NOT_EXISTS},
  };
  for (const Case &k : cases) EXPECT_EQ(k.rc, k.expected) << k.name;
}

// Signs e on the token and has OpenSSL check the signature against the message alone. It passes
// only if both sides agree on Z, on the hash and on the signature format. The lengths include an
// empty message and one longer than a hash block.
TEST_F(SkfTest, Sm2SignaturesOfEVerifyWithOpenSSL) {
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("sm2");
  ECCPUBLICKEYBLOB pub = GenSm2(c);
  PkeyPtr key = EccPublicKey(pub);
  ASSERT_NE(key, nullptr);
  for (size_t len : {0u, 1u, 64u, 1000u}) {
    Bytes msg = Random(len);
    Bytes e = TokenE(&pub, msg);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
    Bytes der = SigDer(sig);
    // OpenSSL computes Z and e itself from the message.
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // The ID has to be set before the verification is initialised, because it goes into Z, which
    // is hashed ahead of the message. A context attached this way stays the caller's, which is why
    // pctx is freed separately after md.
    EVP_PKEY_CTX_set1_id(pctx, kId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()), 1) << len;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    EXPECT_EQ(lib_.SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_OK);
    // A single flipped bit in e must turn the result into SAR_FAIL; this rules out a verify call
    // that accepts everything.
    e[0] ^= 1;
    EXPECT_EQ(lib_.SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_FAIL);
  }
}

TEST_F(SkfTest, RsaSignaturesVerifyWithOpenSSL) {
  ASSERT_EQ(Login(), SAR_OK);
  for (ULONG bits : {1024u, 2048u}) {
    HCONTAINER c = NewContainer(bits == 1024 ? "rsa1024" : "rsa2048");
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(lib_.SKF_GenRSAKeyPair(c, bits, &pub), SAR_OK);
    EXPECT_EQ(ULONG{pub.BitLen}, bits);
    PkeyPtr key = RsaPublicKey(pub);
    Bytes msg = Random(100);
    // DigestInfo of SHA-256, then block type 1 on the token.
    static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                      0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes info(kPrefix, kPrefix + sizeof kPrefix);
    info.resize(info.size() + 32);
    SHA256(msg.data(), msg.size(), info.data() + sizeof kPrefix);
    ULONG n = 0;
    ASSERT_EQ(lib_.SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), nullptr, &n), SAR_OK);
    EXPECT_EQ(n, bits / 8);
    Bytes sig(n);
    // One byte short on purpose. The failing call stores the required length in n, and the next
    // call relies on that: n is not set again in between.
    n = static_cast<ULONG>(sig.size() - 1);
    EXPECT_EQ(lib_.SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n),
              SAR_BUFFER_TOO_SMALL);
    ASSERT_EQ(lib_.SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n), SAR_OK);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()), 1) << bits;
    EVP_MD_CTX_free(md);
    EXPECT_EQ(lib_.SKF_RSAVerify(dev_, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), n), SAR_OK);
    sig[10] ^= 1;
    EXPECT_EQ(lib_.SKF_RSAVerify(dev_, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), n), SAR_FAIL);
  }
}

TEST_F(SkfTest, Sm2EncryptionInteroperatesWithOpenSSL) {
  // The token encrypts, OpenSSL decrypts.
  PkeyPtr ossl(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ECCPUBLICKEYBLOB osslPub = EccBlob(ossl.get());
  for (size_t len : {1u, 16u, 100u}) {
    Bytes plain = Random(len);
    // The ciphertext structure has a fixed header followed by as many encrypted bytes as there is
    // plaintext, so the buffer is sized from len. The result is converted to DER, the form OpenSSL
    // decrypts.
    Bytes blob(ECCCIPHERBLOB_SIZE(len));
    ASSERT_EQ(lib_.SKF_ExtECCEncrypt(dev_, &osslPub, plain.data(), static_cast<ULONG>(len),
                                     reinterpret_cast<ECCCIPHERBLOB *>(blob.data())),
              SAR_OK);
    EXPECT_EQ(ULONG{reinterpret_cast<ECCCIPHERBLOB *>(blob.data())->CipherLen}, len);
    EXPECT_EQ(OsslSm2Decrypt(ossl.get(), CipherBlobToDer(blob.data())), plain) << len;
  }

  // OpenSSL encrypts to the container's encryption key, the token decrypts.
  if (lib_.SKF_ECCDecrypt == nullptr) GTEST_SKIP() << "no SKF_ECCDecrypt";
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("enc");
  PkeyPtr exch = ImportSm2Exchange(c, GenSm2(c));
  ECCPUBLICKEYBLOB exchPub;
  ULONG n = sizeof exchPub;
  ASSERT_EQ(lib_.SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE *>(&exchPub), &n), SAR_OK);
  // Compares the first four bytes, the key length field, which must be the same for any SM2 key.
  // The coordinates differ, as these are two different keys.
  EXPECT_EQ(memcmp(&exchPub, &osslPub, 4), 0);
  PkeyPtr tokenExch = EccPublicKey(exchPub);
  for (size_t len : {1u, 32u, 255u}) {
    Bytes plain = Random(len);
    Bytes blob = CipherDerToBlob(OsslSm2Encrypt(tokenExch.get(), plain));
    auto *cb = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    ULONG size = 0;
    ASSERT_EQ(lib_.SKF_ECCDecrypt(c, cb, nullptr, &size), SAR_OK);
    // The size query may answer with an upper limit, so it is only required to be large enough.
    // The exact length comes from the call that decrypts, and out is cut to it before the
    // comparison.
    ASSERT_GE(size, len);
    Bytes out(size);
    ASSERT_EQ(lib_.SKF_ECCDecrypt(c, cb, out.data(), &size), SAR_OK);
    out.resize(size);
    EXPECT_EQ(out, plain) << len;
    blob[ECCCIPHERBLOB_HEADER] ^= 1;  // a damaged C2 fails the hash check
    size = static_cast<ULONG>(out.size());
    EXPECT_NE(lib_.SKF_ECCDecrypt(c, cb, out.data(), &size), SAR_OK);
  }
}

// SM4 with OpenSSL, PKCS#5 padding.
Bytes OsslSm4(bool cbc, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), cbc ? iv.data() : nullptr,
                    enc ? 1 : 0);
  // Padding adds between 1 and 16 bytes, a full block when the input already ends on a block
  // boundary, so 16 spare bytes are enough. In ECB mode the iv argument is ignored, which is why
  // some callers pass the key a second time.
  Bytes out(in.size() + 16);
  int a = 0, b = 0;
  EVP_CipherUpdate(c, out.data(), &a, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + a, &b);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

// Imports the same SM4 key that OpenSSL holds, then compares ciphertexts byte for byte. The
// lengths cover the padding cases: nothing, one byte short of a block, exactly one block, and many
// blocks with a remainder (300 = 18 * 16 + 12).
TEST_F(SkfTest, SessionKeysUnwrappedUnderSm2MatchOpenSSLSm4) {
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("enc");
  ImportSm2Exchange(c, GenSm2(c));
  ECCPUBLICKEYBLOB exchPub;
  ULONG n = sizeof exchPub;
  ASSERT_EQ(lib_.SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE *>(&exchPub), &n), SAR_OK);
  Bytes key = Random(16), iv = Random(16);
  Bytes wrapped = CipherDerToBlob(OsslSm2Encrypt(EccPublicKey(exchPub).get(), key));

  for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC}) {
    HANDLE h = nullptr;
    ASSERT_EQ(lib_.SKF_ImportSessionKey(c, alg, wrapped.data(), static_cast<ULONG>(wrapped.size()), &h), SAR_OK);
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    memcpy(p.IV, iv.data(), 16);
    p.IVLen = 16;
    p.PaddingType = 1;
    for (size_t len : {0u, 15u, 16u, 300u}) {
      SCOPED_TRACE(std::to_string(alg) + "/" + std::to_string(len));
      Bytes plain = Random(len);
      Bytes expected = OsslSm4(alg == SGD_SM4_CBC, key, iv, plain, true);
      // In pieces of 7 bytes, the way a caller streams.
      ASSERT_EQ(lib_.SKF_EncryptInit(h, p), SAR_OK);
      Bytes out(len + 32);
      size_t pos = 0;
      // Pieces of 7 never line up with the 16-byte blocks, so the token has to carry bytes over
      // between calls. Each call reports how much it wrote, which may be nothing; pos adds these
      // up and the remaining room is offered to the next call.
      for (size_t off = 0; off < len; off += 7) {
        ULONG piece = static_cast<ULONG>(std::min<size_t>(7, len - off)), got = static_cast<ULONG>(out.size() - pos);
        ASSERT_EQ(lib_.SKF_EncryptUpdate(h, plain.data() + off, piece, out.data() + pos, &got), SAR_OK);
        pos += got;
      }
      ULONG got = 0;
      ASSERT_EQ(lib_.SKF_EncryptFinal(h, nullptr, &got), SAR_OK);
      // The last step gives exactly one block for each length tried. For 16 bytes the updates give
      // the data block and this is a block of padding alone; for 15 it holds the tail and one pad
      // byte. The size query must not finish the operation, as the real call follows with got as
      // its capacity.
      EXPECT_EQ(got, 16u);
      ASSERT_EQ(lib_.SKF_EncryptFinal(h, out.data() + pos, &got), SAR_OK);
      out.resize(pos + got);
      EXPECT_EQ(out, expected);
      // In one step, with a size query and a short buffer first.
      ASSERT_EQ(lib_.SKF_DecryptInit(h, p), SAR_OK);
      ULONG size = 0;
      ASSERT_EQ(lib_.SKF_Decrypt(h, expected.data(), static_cast<ULONG>(expected.size()), nullptr, &size), SAR_OK);
      // The size query for a padded decryption gives the exact plaintext length, not the length of
      // the ciphertext. Neither it nor the short-buffer attempt after it may end the operation,
      // since the same ciphertext is passed again without a new SKF_DecryptInit.
      EXPECT_EQ(size, len);
      // The extra byte keeps the buffer non-empty for len 0; an empty vector may give a null
      // pointer, which the token would take for another size query.
      Bytes back(len + 1);
      if (len > 0) {
        size = static_cast<ULONG>(len - 1);
        EXPECT_EQ(lib_.SKF_Decrypt(h, expected.data(), static_cast<ULONG>(expected.size()), back.data(), &size),
                  SAR_BUFFER_TOO_SMALL);
      }
      size = static_cast<ULONG>(back.size());
      ASSERT_EQ(lib_.SKF_Decrypt(h, expected.data(), static_cast<ULONG>(expected.size()), back.data(), &size), SAR_OK);
      back.resize(size);
      EXPECT_EQ(back, plain);
    }
    ASSERT_EQ(lib_.SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(lib_.SKF_EncryptInit(h, p), SAR_INVALIDHANDLEERR);
  }

  // A corrupted last block fails the padding check.
  HANDLE h = nullptr;
  ASSERT_EQ(lib_.SKF_SetSymmKey(dev_, key.data(), SGD_SM4_ECB, &h), SAR_OK);
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  p.PaddingType = 1;
  // One block that decrypts to zeros: a pad byte of 0 is invalid.
  Bytes bad = OsslSm4(false, key, iv, Bytes(16, 0), true);
  // OpenSSL returns two blocks here, the encrypted zeros and a block of padding. Cutting to 16
  // bytes drops the padding block, so the token finds a zero where the pad length should be.
  bad.resize(16);
  ASSERT_EQ(lib_.SKF_DecryptInit(h, p), SAR_OK);
  Bytes out(32);
  n = 32;
  EXPECT_EQ(lib_.SKF_Decrypt(h, bad.data(), static_cast<ULONG>(bad.size()), out.data(), &n), SAR_DECRYPTPADERR);
  lib_.SKF_CloseHandle(h);
}

TEST_F(SkfTest, DigestsAndMacsMatchOpenSSL) {
  Bytes msg = Random(200);
  struct Case {
    ULONG alg;
    const EVP_MD *md;
  };
  for (const Case &k : {Case{SGD_SM3, EVP_sm3()}, Case{SGD_SHA1, EVP_sha1()}, Case{SGD_SHA256, EVP_sha256()}}) {
    HANDLE h = nullptr;
    ASSERT_EQ(lib_.SKF_DigestInit(dev_, k.alg, nullptr, nullptr, 0, &h), SAR_OK);
    // The message is split at 50 bytes, which is not a hash block boundary, while OpenSSL hashes
    // all 200 at once. Nobody logs in during this test, so digests and keys set with
    // SKF_SetSymmKey are shown to work without a PIN.
    ASSERT_EQ(lib_.SKF_DigestUpdate(h, msg.data(), 50), SAR_OK);
    ASSERT_EQ(lib_.SKF_DigestUpdate(h, msg.data() + 50, 150), SAR_OK);
    uint8_t out[64], ref[64];
    unsigned int refLen = 0;
    ULONG n = 0;
    ASSERT_EQ(lib_.SKF_DigestFinal(h, nullptr, &n), SAR_OK);
    ASSERT_EQ(n, static_cast<ULONG>(EVP_MD_get_size(k.md)));
    n = 64;
    ASSERT_EQ(lib_.SKF_DigestFinal(h, out, &n), SAR_OK);
    EVP_Digest(msg.data(), msg.size(), ref, &refLen, k.md, nullptr);
    EXPECT_EQ(Bytes(out, out + n), Bytes(ref, ref + refLen));
    // Fetching the digest ends the operation, whereas the size query before it did not. A handle
    // that is still open but finished answers with SAR_NOTINITIALIZEERR.
    EXPECT_EQ(lib_.SKF_DigestUpdate(h, msg.data(), 1), SAR_NOTINITIALIZEERR);
    lib_.SKF_CloseHandle(h);
  }

  // CBC-MAC with SM4: the last block of the CBC encryption.
  Bytes key = Random(16), iv = Random(16), data = Random(64);
  HANDLE hKey = nullptr, hMac = nullptr;
  ASSERT_EQ(lib_.SKF_SetSymmKey(dev_, key.data(), SGD_SM4_CBC, &hKey), SAR_OK);
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  memcpy(p.IV, iv.data(), 16);
  p.IVLen = 16;
  ASSERT_EQ(lib_.SKF_MacInit(hKey, &p, &hMac), SAR_OK);
  // The first 20 bytes end inside a block; the remaining 44 go into the closing call and complete
  // 64 bytes, four whole blocks, so the MAC needs no padding.
  ASSERT_EQ(lib_.SKF_MacUpdate(hMac, data.data(), 20), SAR_OK);
  uint8_t mac[16];
  ULONG n = 16;
  ASSERT_EQ(lib_.SKF_Mac(hMac, data.data() + 20, 44, mac, &n), SAR_OK);
  Bytes cbc = OsslSm4(true, key, iv, data, true);
  // OsslSm4 always pads, so its result has 80 bytes: 64 of data and a padding block. The last data
  // block, which is the MAC, is therefore bytes 48 to 63, from end - 32 to end - 16.
  EXPECT_EQ(Bytes(mac, mac + 16), Bytes(cbc.end() - 32, cbc.end() - 16));
  lib_.SKF_CloseHandle(hKey);
  // The MAC handle depends on the key it was made from: closing hKey makes hMac invalid as well.
  EXPECT_EQ(lib_.SKF_MacUpdate(hMac, data.data(), 16), SAR_INVALIDHANDLEERR);
}

// Follows an RSA encryption pair into the container and then uses it in both directions. The
// signing pair has 2048 bits and the imported one 1024, so the lengths tell which key was used: a
// value wrapped for signing has 256 bytes, one for encryption 128.
TEST_F(SkfTest, RsaEnvelopedImportDecryptsAndUnwrapsSessionKeys) {
  if (lib_.SKF_RSADecrypt == nullptr) GTEST_SKIP() << "no SKF_RSADecrypt";
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("rsa");
  RSAPUBLICKEYBLOB signPub;
  ASSERT_EQ(lib_.SKF_GenRSAKeyPair(c, 2048, &signPub), SAR_OK);
  RSAPRIVATEKEYBLOB pri;
  ASSERT_EQ(lib_.SKF_GenExtRSAKey(dev_, 1024, &pri), SAR_OK);
  Bytes symm = Random(16);
  // The session key under the signing key (block type 2), the blob padded
  // and encrypted with SM4-ECB.
  Bytes wrapped(256);
  size_t wl = wrapped.size();
  PkeyPtr sp = RsaPublicKey(signPub);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(sp.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &wl, symm.data(), 16), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes blob(reinterpret_cast<uint8_t *>(&pri), reinterpret_cast<uint8_t *>(&pri) + sizeof pri);
  Bytes enc = OsslSm4(false, symm, symm, blob, true);
  // 1164 is 72 * 16 + 12, so 4 bytes of padding bring it to 73 blocks, or 1168. Any other size
  // would mean that the private key structure has changed.
  ASSERT_EQ(enc.size(), 1168u);  // 1164 bytes and a block of padding
  ASSERT_EQ(lib_.SKF_ImportRSAKeyPair(c, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wl), enc.data(),
                                      static_cast<ULONG>(enc.size())),
            SAR_OK);
  RSAPUBLICKEYBLOB exchPub;
  ULONG n = sizeof exchPub;
  ASSERT_EQ(lib_.SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE *>(&exchPub), &n), SAR_OK);
  EXPECT_EQ(ULONG{exchPub.BitLen}, 1024u);
  EXPECT_EQ(memcmp(exchPub.Modulus, pri.Modulus, 256), 0);

  // OpenSSL encrypts to it; the token decrypts and unwraps.
  PkeyPtr ep = RsaPublicKey(exchPub);
  Bytes key = Random(16), ct(128);
  size_t cl = ct.size();
  ctx = EVP_PKEY_CTX_new(ep.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct.data(), &cl, key.data(), 16), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes out(128);
  n = 128;
  ASSERT_EQ(lib_.SKF_RSADecrypt(c, ct.data(), static_cast<ULONG>(cl), out.data(), &n), SAR_OK);
  out.resize(n);
  EXPECT_EQ(out, key);
  HANDLE h = nullptr;
  ASSERT_EQ(lib_.SKF_ImportSessionKey(c, SGD_SM4_ECB, ct.data(), static_cast<ULONG>(cl), &h), SAR_OK);
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  p.PaddingType = 1;
  ASSERT_EQ(lib_.SKF_EncryptInit(h, p), SAR_OK);
  Bytes plain = Random(40), ctOut(48);
  n = 48;
  ASSERT_EQ(lib_.SKF_Encrypt(h, plain.data(), 40, ctOut.data(), &n), SAR_OK);
  // 40 bytes pad to 48. Equal ciphertexts show that the imported handle holds the very key that
  // OpenSSL wrapped, without the token having to reveal it.
  EXPECT_EQ(ctOut, OsslSm4(false, key, key, plain, true));
  lib_.SKF_CloseHandle(h);

  // A session key made by the token and wrapped for the container's own
  // encryption key comes back out of SKF_RSADecrypt.
  ULONG wrappedLen = 0;
  // A size query first: the wrapped key is as long as the modulus of the key it is wrapped for,
  // 128 bytes for 1024 bits.
  ASSERT_EQ(lib_.SKF_RSAExportSessionKey(c, SGD_SM4_ECB, &exchPub, nullptr, &wrappedLen, &h), SAR_OK);
  EXPECT_EQ(wrappedLen, 128u);
  Bytes wrappedKey(wrappedLen);
  ASSERT_EQ(lib_.SKF_RSAExportSessionKey(c, SGD_SM4_ECB, &exchPub, wrappedKey.data(), &wrappedLen, &h), SAR_OK);
  Bytes unwrapped(128);
  n = 128;
  ASSERT_EQ(lib_.SKF_RSADecrypt(c, wrappedKey.data(), wrappedLen, unwrapped.data(), &n), SAR_OK);
  unwrapped.resize(n);
  ASSERT_EQ(unwrapped.size(), 16u);
  ASSERT_EQ(lib_.SKF_EncryptInit(h, p), SAR_OK);
  n = 48;
  ASSERT_EQ(lib_.SKF_Encrypt(h, plain.data(), 40, ctOut.data(), &n), SAR_OK);
  // The token chose this session key itself, so the only reference is what SKF_RSADecrypt
  // returned. Encrypting with the handle and with the unwrapped bytes must give the same result.
  EXPECT_EQ(ctOut, OsslSm4(false, unwrapped, unwrapped, plain, true));
  lib_.SKF_CloseHandle(h);
}

// The raw operations with a caller's key pair: the public one equals
// OpenSSL's, the private one inverts it.
TEST_F(SkfTest, ExternalRsaKeyOperationsMatchOpenSSL) {
  RSAPRIVATEKEYBLOB pri;
  ASSERT_EQ(lib_.SKF_GenExtRSAKey(dev_, 1024, &pri), SAR_OK);
  RSAPUBLICKEYBLOB pub;
  memset(&pub, 0, sizeof pub);
  pub.AlgID = pri.AlgID;
  pub.BitLen = pri.BitLen;
  memcpy(pub.Modulus, pri.Modulus, sizeof pub.Modulus);
  memcpy(pub.PublicExponent, pri.PublicExponent, sizeof pub.PublicExponent);
  Bytes x = Random(128);
  // Raw RSA works on numbers smaller than the modulus. A 1024-bit modulus has its top bit set, so
  // a leading zero byte puts x below it whatever the other bytes are. The comparison at the end
  // also shows that this leading zero comes back.
  x[0] = 0;  // below the modulus
  ULONG n = 0;
  ASSERT_EQ(lib_.SKF_ExtRSAPubKeyOperation(dev_, &pub, x.data(), 128, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 128u);
  Bytes y(128);
  n = 127;
  EXPECT_EQ(lib_.SKF_ExtRSAPubKeyOperation(dev_, &pub, x.data(), 128, y.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 128u);
  ASSERT_EQ(lib_.SKF_ExtRSAPubKeyOperation(dev_, &pub, x.data(), 128, y.data(), &n), SAR_OK);

  PkeyPtr key = RsaPublicKey(pub);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  // No padding, so OpenSSL computes the bare power of x just as the token does. With PKCS#1
  // padding the result would be random and could not be compared.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes expected(128);
  size_t el = expected.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, expected.data(), &el, x.data(), x.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(y, expected);

  Bytes back(128);
  n = 128;
  ASSERT_EQ(lib_.SKF_ExtRSAPriKeyOperation(dev_, &pri, y.data(), 128, back.data(), &n), SAR_OK);
  back.resize(n);
  EXPECT_EQ(back, x);
  EXPECT_EQ(lib_.SKF_ExtRSAPubKeyOperation(dev_, nullptr, x.data(), 128, y.data(), &n), SAR_INVALIDPARAMERR);
}

TEST_F(SkfTest, EccExportedSessionKeysOpenWithTheEncryptionKey) {
  if (lib_.SKF_ECCDecrypt == nullptr) GTEST_SKIP() << "no SKF_ECCDecrypt";
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("enc");
  ImportSm2Exchange(c, GenSm2(c));
  ECCPUBLICKEYBLOB exchPub;
  ULONG n = sizeof exchPub;
  ASSERT_EQ(lib_.SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE *>(&exchPub), &n), SAR_OK);
  Bytes blob(ECCCIPHERBLOB_SIZE(16));
  auto *cb = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  HANDLE h = nullptr;
  ASSERT_EQ(lib_.SKF_ECCExportSessionKey(c, SGD_SM4_CBC, &exchPub, cb, &h), SAR_OK);
  ASSERT_EQ(ULONG{cb->CipherLen}, 16u);
  Bytes key(16);
  n = 16;
  ASSERT_EQ(lib_.SKF_ECCDecrypt(c, cb, key.data(), &n), SAR_OK);
  // The handle encrypts with exactly that key; and importing the blob gives
  // a second handle to the same key.
  HANDLE h2 = nullptr;
  // The blob written by the export is accepted unchanged by the import, because the container
  // holds the private half of exchPub.
  ASSERT_EQ(lib_.SKF_ImportSessionKey(c, SGD_SM4_CBC, blob.data(), static_cast<ULONG>(blob.size()), &h2), SAR_OK);
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  p.IVLen = 16;
  p.PaddingType = 1;
  // The parameters were cleared and only IVLen was set, so the token uses an IV of 16 zero bytes;
  // iv here must be the same for OpenSSL. The 33 bytes of plaintext pad to 48.
  Bytes plain = Random(33), iv(16, 0);
  for (HANDLE k : {h, h2}) {
    Bytes out(48);
    ULONG len = 48;
    ASSERT_EQ(lib_.SKF_EncryptInit(k, p), SAR_OK);
    ASSERT_EQ(lib_.SKF_Encrypt(k, plain.data(), 33, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, OsslSm4(true, key, iv, plain, true));
    lib_.SKF_CloseHandle(k);
  }
}

TEST_F(SkfTest, CancelEndsAWaitForDeviceEvents) {
  char name[64];
  ULONG len = sizeof name, event = 9;
  // 0xFFFFFFFF marks a wait that has not returned yet. The value is atomic because the waiting
  // thread writes it while this one polls it.
  std::atomic<ULONG> rc{0xFFFFFFFFu};
  std::thread waiter([&] { rc = lib_.SKF_WaitForDevEvent(name, &len, &event); });
  // The cancel is repeated because the first one may come before the other thread has begun to
  // wait. The loop ends as soon as the call returns, or after 500 rounds of 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && rc == 0xFFFFFFFFu; ++i) {
    lib_.SKF_CancelWaitForDevEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc == 0xFFFFFFFFu) waiter.detach();  // keep the suite from hanging; the check below fails
  else waiter.join();
  EXPECT_EQ(rc, SAR_NOT_EVENTERR);
}

TEST_F(SkfTest, EccMultAddGivesTheBasePointThenThePublicKey) {
  if (lib_.SKF_ECCMultAdd == nullptr) GTEST_SKIP() << "no SKF_ECCMultAdd";
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("c");
  ECCPUBLICKEYBLOB pub = GenSm2(c), g, q;
  ECCPUBLICKEYBLOB zero;
  memset(&zero, 0, sizeof zero);
  // With selector 0, no factor and two zero points, the result is the curve's base point. It is
  // stored in g and used as the input of the next call.
  ASSERT_EQ(lib_.SKF_ECCMultAdd(c, 0, nullptr, &zero, &zero, &g), SAR_OK);
  static const uint8_t kGx[] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19};
  // Coordinates are 64 bytes wide with the 32-byte value right-aligned, so the number starts at
  // offset 32. The bytes compared are the first eight of the x coordinate of the SM2 base point.
  EXPECT_EQ(memcmp(g.XCoordinate + 32, kGx, sizeof kGx), 0);
  // Selector 2 multiplies by the container's signing key, and the private key times the base point
  // is the public key, so q must equal pub in full. Selector 1 asks for the encryption key, which
  // this container does not have, hence the error below.
  ASSERT_EQ(lib_.SKF_ECCMultAdd(c, 2, nullptr, &g, nullptr, &q), SAR_OK);
  EXPECT_EQ(memcmp(&q, &pub, sizeof pub), 0);
  EXPECT_EQ(lib_.SKF_ECCMultAdd(c, 1, nullptr, &g, nullptr, &q), SAR_KEYNOTFOUNTERR);
}

// Writes one of each kind of object, restarts the library and reads them back. The label,
// certificate and file are read before any login; only the signature at the end needs the user
// PIN.
TEST_F(SkfTest, EverythingPersistsAcrossUnloadAndReload) {
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("keep");
  ECCPUBLICKEYBLOB pub = GenSm2(c);
  Bytes cert = Random(500), data = Random(32);
  ASSERT_EQ(lib_.SKF_ImportCertificate(c, FALSE, cert.data(), 500), SAR_OK);
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("data"), 32, 0xFF, 0x10), SAR_OK);
  ASSERT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>("data"), 0, data.data(), 32), SAR_OK);
  ASSERT_EQ(lib_.SKF_SetLabel(dev_, const_cast<char *>("renamed")), SAR_OK);

  Reload();
  DEVINFO info;
  ASSERT_EQ(lib_.SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "renamed");
  // The braces copy each field into an ordinary ULONG. The check macros take their arguments by
  // reference, and a field of a packed structure cannot simply be bound to one.
  EXPECT_LT(ULONG{info.FreeSpace}, ULONG{info.TotalSpace});
  ASSERT_EQ(lib_.SKF_OpenContainer(app_, const_cast<char *>("keep"), &c), SAR_OK);
  Bytes out(500);
  ULONG n = 500;
  ASSERT_EQ(lib_.SKF_ExportCertificate(c, FALSE, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, cert);
  n = 32;
  ASSERT_EQ(lib_.SKF_ReadFile(app_, const_cast<char *>("data"), 0, 32, out.data(), &n), SAR_OK);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  ASSERT_EQ(Login(), SAR_OK);
  Bytes e = Random(32);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(lib_.SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig), SAR_OK);
}

TEST_F(SkfTest, InjectedFaultsFailTheChosenCall) {
  // Each rule names a call, the count at which it fails and the code to return. "3" fails the
  // third call only, so the fourth signature works again; "2+" fails the second call and all after
  // it. Reload opens the application without DevAuth, so it does not use up the one SKF_GenRandom
  // call that is to succeed.
  setenv("SOFTSKF_FAULTS", "SKF_ECCSignData:3:0x0A000023;SKF_GenRandom:2+:0x0A000012", 1);
  Reload();
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("c");
  GenSm2(c);
  Bytes e = Random(32);
  ECCSIGNATUREBLOB sig;
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_DEVICE_REMOVED);
  EXPECT_EQ(lib_.SKF_ECCSignData(c, e.data(), 32, &sig), SAR_OK);
  BYTE r[8];
  EXPECT_EQ(lib_.SKF_GenRandom(dev_, r, 8), SAR_OK);
  EXPECT_EQ(lib_.SKF_GenRandom(dev_, r, 8), SAR_GENRANDERR);
  EXPECT_EQ(lib_.SKF_GenRandom(dev_, r, 8), SAR_GENRANDERR);
}

// Plain byte search, used to tell whether contents appear unencrypted. The needle must not be
// empty, as an empty one is found in any non-empty data.
bool Contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Every PIN check takes its try and writes that before it judges the PIN,
// and gives the try back with a second write: a write that fails ends the
// check with the write error and nobody logged in, whatever the PIN.
TEST_F(SkfTest, PinChecksWriteTheTakenTryBeforeJudging) {
  if (getenv("SKF_DEVICE") != nullptr) GTEST_SKIP() << "software-token fault injection";
  ASSERT_EQ(Login(), SAR_OK);
  // Files that only a logged-in user or administrator can read show the login.
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("usr"), 4, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("adm"), 4, SECURE_ADM_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ULONG retry = 0;
  // These helpers return a call to be made later: the table is built before the faults are set,
  // and each case must run its PIN check only after its own Reload. They hold a reference to
  // retry, so they must not outlive the test.
  auto verify = [&](ULONG type, const char *pin) {
    return [this, type, pin, &retry] { return lib_.SKF_VerifyPIN(app_, type, const_cast<char *>(pin), &retry); };
  };
  auto change = [&](ULONG type, const char *pin) {
    return [this, type, pin, &retry] {
      return lib_.SKF_ChangePIN(app_, type, const_cast<char *>(pin), const_cast<char *>("next-pin-1"), &retry);
    };
  };
  auto unblock = [&] {
    return lib_.SKF_UnblockPIN(app_, const_cast<char *>(kAdminPin), const_cast<char *>("next-pin-1"), &retry);
  };
  struct Case {
    const char *name;
    const char *faults;
    ULONG type;  // the PIN that is judged
    std::function<ULONG()> call;
    ULONG left;  // its tries left afterwards
  };
  // The number in StoreWrite picks which write fails: 1 takes the try, 2 gives it back, 3 stores
  // the new PIN. If the first fails nothing was taken and the count stays full; if the second
  // fails the taken try is already stored and the count is one lower; if the third fails the try
  // has been returned and the count is full.
  const Case cases[] = {
      {"right user PIN, taking the try fails", "StoreWrite:1:0x0A000008", USER_TYPE, verify(USER_TYPE, kUserPin),
       kUserRetries},
      {"wrong user PIN, taking the try fails", "StoreWrite:1:0x0A000008", USER_TYPE, verify(USER_TYPE, "wrong-pin"),
       kUserRetries},
      {"right user PIN, giving the try back fails", "StoreWrite:2:0x0A000008", USER_TYPE,
       verify(USER_TYPE, kUserPin), kUserRetries - 1},
      {"right admin PIN, taking the try fails", "StoreWrite:1:0x0A000008", ADMIN_TYPE, verify(ADMIN_TYPE, kAdminPin),
       kAdminRetries},
      {"right admin PIN, giving the try back fails", "StoreWrite:2:0x0A000008", ADMIN_TYPE,
       verify(ADMIN_TYPE, kAdminPin), kAdminRetries - 1},
      {"change user PIN, taking the try fails", "StoreWrite:1:0x0A000008", USER_TYPE, change(USER_TYPE, kUserPin),
       kUserRetries},
      {"change user PIN, giving the try back fails", "StoreWrite:2:0x0A000008", USER_TYPE,
       change(USER_TYPE, kUserPin), kUserRetries - 1},
      {"change user PIN, writing the new PIN fails", "StoreWrite:3:0x0A000008", USER_TYPE,
       change(USER_TYPE, kUserPin), kUserRetries},
      {"change admin PIN, taking the try fails", "StoreWrite:1:0x0A000008", ADMIN_TYPE,
       change(ADMIN_TYPE, kAdminPin), kAdminRetries},
      {"unblock, taking the admin try fails", "StoreWrite:1:0x0A000008", ADMIN_TYPE, unblock, kAdminRetries},
      {"unblock, giving the admin try back fails", "StoreWrite:2:0x0A000008", ADMIN_TYPE, unblock,
       kAdminRetries - 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    setenv("SOFTSKF_FAULTS", k.faults, 1);
    // Loads the library afresh so that it counts writes from zero. Connecting and opening the
    // application write nothing, so the first write counted is that of the PIN check.
    Reload();
    EXPECT_EQ(k.call(), SAR_WRITEFILEERR);
    Bytes out;
    // Both files must stay closed: a right PIN whose try could not be recorded or returned logs
    // nobody in.
    EXPECT_EQ(ReadAll("usr", &out), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(ReadAll("adm", &out), SAR_USER_NOT_LOGGED_IN);
    unsetenv("SOFTSKF_FAULTS");
    Reload();
    EXPECT_EQ(TriesLeft(k.type), k.left);
    // No PIN changed; the right ones still log in (and give the tries back).
    EXPECT_EQ(lib_.SKF_VerifyPIN(app_, ADMIN_TYPE, const_cast<char *>(kAdminPin), &retry), SAR_OK);
    EXPECT_EQ(Login(), SAR_OK);
    EXPECT_EQ(ReadAll("usr", &out), SAR_OK);
  }
}

#if !defined(_WIN32)  // a child process of another user: fork and POSIX permissions
// A store the process cannot write: everything that only reads works, every
// write and every PIN check fails with the write error and takes no try,
// also when the lock file itself could be written.
TEST_F(SkfTest, AStoreThatCannotBeWrittenIsReadButJudgesNoPin) {
  if (getenv("SKF_DEVICE") != nullptr) GTEST_SKIP() << "a software-token store";
  ASSERT_EQ(Login(), SAR_OK);
  HCONTAINER c = NewContainer("c");
  ECCPUBLICKEYBLOB pub = GenSm2(c);
  Bytes cert = Random(300), data = Random(16);
  ASSERT_EQ(lib_.SKF_ImportCertificate(c, TRUE, cert.data(), 300), SAR_OK);
  ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("open"), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
            SAR_OK);
  ASSERT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>("open"), 0, data.data(), 16), SAR_OK);
  Close();

  const std::string dir = DevicePath();
  for (bool lockWritable : {false, true}) {
    SCOPED_TRACE(lockWritable ? "lock file writable" : "nothing writable");
    // The directories lose their write permission too. Replacing a file by renaming another over
    // it needs rights on the directory and not on the file, so a read-only token.db alone would
    // not stop a write.
    ASSERT_EQ(chmod(store_.path.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir + "/token.db").c_str(), 0444), 0);
    ASSERT_EQ(chmod((dir + "/token.lock").c_str(), lockWritable ? 0666 : 0444), 0);
    // Output still buffered would be copied into the child and printed twice, so it is flushed
    // before the fork.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // As root the permissions stop nobody: the child becomes another user.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                             setresuid(65534, 65534, 65534) != 0))
        _exit(3);
      // The store really cannot be written.
      int fd = open((dir + "/token.db").c_str(), O_WRONLY);
      int probe = open((dir + "/probe").c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0 || probe >= 0) _exit(4);
      DEVHANDLE dev = nullptr;
      HAPPLICATION app = nullptr;
      HCONTAINER h = nullptr;
      ULONG n = 0, retry = 0;
      EXPECT_EQ(lib_.SKF_ConnectDev(&device_[0], &dev), SAR_OK);
      DEVINFO info;
      EXPECT_EQ(lib_.SKF_GetDevInfo(dev, &info), SAR_OK);
      EXPECT_EQ(lib_.SKF_EnumApplication(dev, nullptr, &n), SAR_OK);
      EXPECT_EQ(lib_.SKF_OpenApplication(dev, const_cast<char *>("app"), &app), SAR_OK);
      EXPECT_EQ(lib_.SKF_OpenContainer(app, const_cast<char *>("c"), &h), SAR_OK);
      ECCPUBLICKEYBLOB got;
      n = sizeof got;
      EXPECT_EQ(lib_.SKF_ExportPublicKey(h, TRUE, reinterpret_cast<BYTE *>(&got), &n), SAR_OK);
      EXPECT_EQ(memcmp(&got, &pub, sizeof pub), 0);
      Bytes out(300);
      n = 300;
      EXPECT_EQ(lib_.SKF_ExportCertificate(h, TRUE, out.data(), &n), SAR_OK);
      EXPECT_EQ(out, cert);
      n = 16;
      EXPECT_EQ(lib_.SKF_ReadFile(app, const_cast<char *>("open"), 0, 16, out.data(), &n), SAR_OK);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));

      // A wrong and a right PIN get the same answer, since the write that takes the try fails
      // before the PIN is judged. The result therefore tells nothing about the PIN.
      EXPECT_EQ(lib_.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("wrong-pin"), &retry), SAR_WRITEFILEERR);
      EXPECT_EQ(lib_.SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &retry), SAR_WRITEFILEERR);
      Bytes e = Random(32);
      ECCSIGNATUREBLOB sig;
      EXPECT_EQ(lib_.SKF_ECCSignData(h, e.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
      EXPECT_EQ(lib_.SKF_SetLabel(dev, const_cast<char *>("renamed")), SAR_WRITEFILEERR);
      lib_.SKF_DisConnectDev(dev);
      fflush(stdout);
      // The child's failed checks are recorded only in its own memory, so the exit code carries
      // them to the parent. _exit skips the cleanup at exit, which belongs to the parent: the
      // child must not remove the store or run further tests. It flushes no buffers either, hence
      // the fflush before it.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The permissions are restored before the child's status is judged, so that a failed check
    // cannot leave a directory behind that the cleanup is unable to delete.
    ASSERT_EQ(chmod(store_.path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/token.db").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir + "/token.lock").c_str(), 0600), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a check failed in the reader, 3: no other user, 4: the store is writable";
  }
  Open(false);
  // The refused PIN checks in the two children left the count untouched: it is still 3, and the
  // label below is still the one given when the device was made.
  EXPECT_EQ(TriesLeft(USER_TYPE), kUserRetries);
  DEVINFO info;
  ASSERT_EQ(lib_.SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "test device");
}
#endif

// After a PIN is changed or set anew, an old copy of the device file opened
// with the old PIN does not open what is made afterwards: its PIN record,
// put into the current file, logs in, but the keys and sealed files made
// since do not open.
TEST_F(SkfTest, AnOldCopyWithTheOldPinDoesNotOpenWhatIsMadeAfterAPinChange) {
  if (getenv("SKF_DEVICE") != nullptr) GTEST_SKIP() << "a software-token store";
  constexpr char kNewPin[] = "changed-pin-1";
  struct Case {
    const char *name;
    ULONG type;  // the record that changes
    bool unblock;
  };
  const Case cases[] = {
      {"user changes the user PIN", USER_TYPE, false},
      {"administrator sets a new user PIN", USER_TYPE, true},
      {"administrator changes the admin PIN", ADMIN_TYPE, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Close();
    // Each case needs an application with its default PINs. The old one is deleted over a newly
    // authenticated connection, then Open(true) makes another; in the first round this replaces
    // the application from SetUp.
    Open(false);
    DevAuth();
    ASSERT_EQ(lib_.SKF_DeleteApplication(dev_, const_cast<char *>("app")), SAR_OK);
    Close();
    Open(true);
    ASSERT_EQ(Login(), SAR_OK);
    HCONTAINER before = NewContainer("before");
    ECCPUBLICKEYBLOB beforePub = GenSm2(before);
    // Taken after the first key exists but before the PIN changes, so the copy holds the PIN
    // record that the old PIN opens.
    Bytes oldCopy = DeviceFile();

    ULONG retry = 0;
    const char *oldPin = k.type == USER_TYPE ? kUserPin : kAdminPin;
    if (k.unblock) {
      ASSERT_EQ(lib_.SKF_UnblockPIN(app_, const_cast<char *>(kAdminPin), const_cast<char *>(kNewPin), &retry), SAR_OK);
    } else {
      ASSERT_EQ(lib_.SKF_ChangePIN(app_, k.type, const_cast<char *>(oldPin), const_cast<char *>(kNewPin), &retry),
                SAR_OK);
    }
    // Only the changed record gets the new PIN. When the administrator's PIN changes, the user
    // goes on logging in with the default one.
    const char *userPin = k.type == USER_TYPE ? kNewPin : kUserPin;
    ASSERT_EQ(Login(userPin), SAR_OK);
    HCONTAINER after = NewContainer("after");
    ECCPUBLICKEYBLOB afterPub = GenSm2(after);
    Bytes secret = Random(24);
    ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>("after"), 24, 0x11, 0x11), SAR_OK);
    ASSERT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>("after"), 0, secret.data(), 24), SAR_OK);
    // The keys from before the change still sign with the new PIN.
    Bytes e = Random(32);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(lib_.SKF_ECCSignData(before, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(lib_.SKF_ECCVerify(dev_, &beforePub, e.data(), 32, &sig), SAR_OK);
    ASSERT_EQ(lib_.SKF_ECCSignData(after, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(lib_.SKF_ECCVerify(dev_, &afterPub, e.data(), 32, &sig), SAR_OK);

    softskf::Device old, now;
    ASSERT_TRUE(softskf::Store_Decode(oldCopy, &old));
    ASSERT_TRUE(softskf::Store_Decode(DeviceFile(), &now));
    Bytes current = DeviceFile();
    // Only the one PIN record is taken from the old copy; keys, files and the other record stay as
    // they are now. The application is the only one in this store, hence index 0. The old PIN then
    // logs in, and what remains to be seen is whether it opens anything made later.
    auto &rec = k.type == USER_TYPE ? now.apps[0].user : now.apps[0].admin;
    rec = k.type == USER_TYPE ? old.apps[0].user : old.apps[0].admin;
    PutDeviceFile(softskf::Store_Encode(now));
    Reload();
    ASSERT_EQ(lib_.SKF_VerifyPIN(app_, k.type, const_cast<char *>(oldPin), &retry), SAR_OK);
    Bytes out;
    EXPECT_NE(ReadAll("after", &out), SAR_OK);
    // ReadAll empties its output on an error, so this check bites only if the read unexpectedly
    // succeeds.
    EXPECT_FALSE(Contains(out, secret));
    // Signing requires the user's login, so the key can be tried only when it was the user's
    // record that was put back. For the administrator the file is the whole test.
    if (k.type == USER_TYPE) {
      ASSERT_EQ(lib_.SKF_OpenContainer(app_, const_cast<char *>("after"), &after), SAR_OK);
      // The login itself is accepted, so the error is not SAR_USER_NOT_LOGGED_IN: the private key
      // cannot be opened with what the old record yields.
      EXPECT_EQ(lib_.SKF_ECCSignData(after, e.data(), 32, &sig), SAR_KEYNOTFOUNTERR);
    }
    // The current file opens all of it with the current PINs.
    PutDeviceFile(current);
    Reload();
    ASSERT_EQ(Login(userPin), SAR_OK);
    ASSERT_EQ(ReadAll("after", &out), SAR_OK);
    EXPECT_EQ(out, secret);
    ASSERT_EQ(lib_.SKF_OpenContainer(app_, const_cast<char *>("after"), &after), SAR_OK);
    EXPECT_EQ(lib_.SKF_ECCSignData(after, e.data(), 32, &sig), SAR_OK);
  }
}

// Files that not everyone may read are sealed in the device file, and read
// as written by those who may.
TEST_F(SkfTest, FilesNotEveryoneMayReadAreSealedInTheDeviceFile) {
  if (getenv("SKF_DEVICE") != nullptr) GTEST_SKIP() << "a software-token store";
  ASSERT_EQ(Login(), SAR_OK);
  struct Case {
    const char *name;
    ULONG readRights;
    int reader;  // -1 nobody logged in, else the PIN type
    bool clear;  // found as it is in the device file
  };
  const Case cases[] = {
      {"user", SECURE_USER_ACCOUNT, USER_TYPE, false},
      {"admin", SECURE_ADM_ACCOUNT, ADMIN_TYPE, false},
      {"either", SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT, USER_TYPE, false},
      {"never", SECURE_NEVER_ACCOUNT, USER_TYPE, false},
      {"everyone", SECURE_ANYONE_ACCOUNT, -1, true},
  };
  std::vector<Bytes> contents;
  for (const Case &k : cases) {
    contents.push_back(Random(48));
    ASSERT_EQ(lib_.SKF_CreateFile(app_, const_cast<char *>(k.name), 48, k.readRights, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>(k.name), 0, contents.back().data(), 48), SAR_OK);
    // A write into the middle keeps the rest.
    ASSERT_EQ(lib_.SKF_WriteFile(app_, const_cast<char *>(k.name), 40, contents.back().data(), 8), SAR_OK);
    std::copy(contents.back().begin(), contents.back().begin() + 8, contents.back().begin() + 40);
  }
  Bytes file = DeviceFile();
  Reload();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case &k = cases[i];
    SCOPED_TRACE(k.name);
    // Looks for the first 16 bytes, which the second write did not touch. They are random, so a
    // chance match is out of the question: finding them means that the contents are stored as they
    // are, which is expected only of the file everyone may read.
    EXPECT_EQ(Contains(file, Bytes(contents[i].begin(), contents[i].begin() + 16)), k.clear);
    FILEATTRIBUTE info;
    ASSERT_EQ(lib_.SKF_GetFileInfo(app_, const_cast<char *>(k.name), &info), SAR_OK);
    // The size reported is that of the contents, 48 bytes, whether or not the file is sealed.
    EXPECT_EQ(ULONG{info.FileSize}, 48u);
    ASSERT_EQ(lib_.SKF_ClearSecureState(app_), SAR_OK);
    ULONG retry = 0;
    if (k.reader == ADMIN_TYPE) {
      ASSERT_EQ(lib_.SKF_VerifyPIN(app_, ADMIN_TYPE, const_cast<char *>(kAdminPin), &retry), SAR_OK);
    }
    if (k.reader == USER_TYPE) {
      ASSERT_EQ(Login(), SAR_OK);
    }
    Bytes out;
    // Nobody may read this file, so even the logged-in user is refused. Its contents were still
    // checked above to be sealed in the device file.
    if (k.readRights == SECURE_NEVER_ACCOUNT) {
      EXPECT_EQ(ReadAll(k.name, &out), SAR_USER_NOT_LOGGED_IN);
      continue;
    }
    ASSERT_EQ(ReadAll(k.name, &out), SAR_OK);
    EXPECT_EQ(out, contents[i]);
  }
}

}  // namespace
