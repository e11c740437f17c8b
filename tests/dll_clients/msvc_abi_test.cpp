// Tessel.dll as an application built with Microsoft's compiler meets it:
// the DLL loaded with LoadLibraryA, CTessel's members found by their
// Microsoft-decorated names with GetProcAddress, called the Microsoft way
// (`this` in ECX, the callee removing the arguments) on an object that is
// nothing but 208 bytes laid out as that compiler lays out CTessel.
//
//   msvc_abi_test TESSEL_DLL SKF_LIBRARY CONTAINER PIN   (after the GoogleTest options)
//
// The test knows no GCC name and does not include Tessel.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/tessel_errors.h"

// ------------------------------------------- a call as Microsoft's code makes it

// One call through MsThisCall: fn gets `this` in ECX and argc 32-bit
// arguments on the stack, with ESP at the call misaligned by misalign
// bytes from 16 (Microsoft's code keeps the stack at 4-byte alignment
// only). What the callee leaves is recorded: EAX, the stack pointer after
// the return beside the one a callee that removed exactly its arguments
// leaves, and the registers it must keep (EBX, ESI, EDI loaded with known
// values before the call, EBP).
struct MsCall {
  const void *fn;
  void *self;
  const uint32_t *args;
  uint32_t argc;
  uint32_t misalign;
  uint32_t eax;
  uint32_t espAfter;
  uint32_t espExpected;
  uint32_t ebx, esi, edi;
  uint32_t ebpBefore, ebpAfter;
};
static_assert(offsetof(MsCall, eax) == 20 && offsetof(MsCall, ebx) == 32 && offsetof(MsCall, ebpAfter) == 48,
              "MsThisCall reads the record by these offsets");

constexpr uint32_t kEbxValue = 0x5ee0b0b0, kEsiValue = 0x5ee0c1c1, kEdiValue = 0x5ee0d2d2;

extern "C" {
// The record of the call under way, found again after the callee returns
// whatever it did to the registers.
MsCall *ms_current = nullptr;
void MsThisCall(MsCall *call);
}

__asm__(
    ".text\n"
    ".globl _MsThisCall\n"
    "_MsThisCall:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 8(%ebp), %edx\n"
    "  movl %edx, _ms_current\n"
    "  movl %ebp, 44(%edx)\n"
    // E, the stack pointer at the call: below this frame, E % 16 == misalign.
    "  movl 12(%edx), %ecx\n"
    "  leal 0(,%ecx,4), %eax\n"
    "  movl %esp, %ebx\n"
    "  subl %eax, %ebx\n"
    "  subl $32, %ebx\n"
    "  andl $-16, %ebx\n"
    "  addl 16(%edx), %ebx\n"
    "  leal (%ebx,%eax), %esi\n"
    "  movl %esi, 28(%edx)\n"
    "  movl %esi, %esp\n"
    // The arguments from the last to the first.
    "  movl 8(%edx), %esi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl 4(%edx), %ecx\n"
    "  movl (%edx), %eax\n"
    // kEbxValue, kEsiValue, kEdiValue.
    "  movl $0x5ee0b0b0, %ebx\n"
    "  movl $0x5ee0c1c1, %esi\n"
    "  movl $0x5ee0d2d2, %edi\n"
    "  call *%eax\n"
    "  movl _ms_current, %edx\n"
    "  movl %eax, 20(%edx)\n"
    "  movl %esp, 24(%edx)\n"
    "  movl %ebx, 32(%edx)\n"
    "  movl %esi, 36(%edx)\n"
    "  movl %edi, 40(%edx)\n"
    "  movl %ebp, 48(%edx)\n"
    "  movl 44(%edx), %ebp\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

namespace {

std::string gTesselDll, gSkfLibrary, gContainer, gPin;

// ------------------------------------------------ CTessel as Microsoft lays it out

// void *hProv; char szErrMsg[200]; int cbErrMsg; with guard bytes behind
// it that the library must leave alone.
constexpr size_t kObjectSize = 208, kErrMsgOffset = 4, kErrMsgSize = 200, kCbErrMsgOffset = 204;
constexpr size_t kGuardSize = 64;
constexpr unsigned char kFill = 0xa5;

struct alignas(4) MsObject {
  unsigned char bytes[kObjectSize + kGuardSize];
  MsObject() { memset(bytes, kFill, sizeof bytes); }
  void *self() { return bytes; }
  uint32_t hProv() const { return Word(0); }
  int32_t cbErrMsg() const { return static_cast<int32_t>(Word(kCbErrMsgOffset)); }
  const char *szErrMsg() const { return reinterpret_cast<const char *>(bytes + kErrMsgOffset); }
  bool GuardKept() const {
    for (size_t i = kObjectSize; i < sizeof bytes; ++i)
      if (bytes[i] != kFill) return false;
    return true;
  }
  uint32_t Word(size_t at) const {
    uint32_t w;
    memcpy(&w, bytes + at, 4);
    return w;
  }
};

// ------------------------------------------------ the decorated names

const char kConstruct[] = "??0CTessel@@QAE@XZ";
const char kDestroy[] = "??1CTessel@@QAE@XZ";
const char kOpenUsbkey[] = "?OpenUsbkey@CTessel@@QAEHPAD00@Z";
const char kCloseUsbkey[] = "?CloseUsbkey@CTessel@@QAEHXZ";
const char kDigestData[] = "?DigestData@CTessel@@QAEHPAEI0AAII@Z";
const char kSign[] = "?Sign@CTessel@@QAEHPAEI0AAII@Z";
const char kVerify[] = "?Verify@CTessel@@QAEHPAEI0I0III@Z";
const char kSignData[] = "?SignData@CTessel@@QAEHPAEI0AAIII@Z";
const char kVerifySign[] = "?VerifySign@CTessel@@QAEHPAEI0I0II@Z";
const char kEnvelopData[] = "?EnvelopData@CTessel@@QAEHPAEI0I0AAIIII@Z";
const char kUnEnvelopedData[] = "?UnEnvelopedData@CTessel@@QAEHPAEI0AAI0I@Z";
const char kClientHello[] = "?ClientHello@CTessel@@QAEHPAEAAII@Z";
const char kClientAuth[] = "?ClientAuth@CTessel@@QAEHPAEI0AAI@Z";
const char kReadCert[] = "?ReadCert@CTessel@@QAEHPAEAAII@Z";
const char kGetCertInfo[] = "?GetCertInfo@CTessel@@QAEHPAEIIPADAAI@Z";
const char kVerifyPin[] = "?VerifyPin@CTessel@@QAEHPAD@Z";
const char kChangePin[] = "?ChangePin@CTessel@@QAEHPAD0@Z";
const char kErr2Str[] = "?Err2Str@CTessel@@QAEPADH@Z";
const char kFnTessel[] = "?fnTessel@@YAHXZ";
const char kNTessel[] = "?nTessel@@3HA";

// The member functions with the Microsoft convention; references are the
// pointers the caller passes.
#define MSTHIS __attribute__((thiscall))
typedef void *(MSTHIS *PFN_Construct)(void *self);
typedef void(MSTHIS *PFN_Destroy)(void *self);
typedef int(MSTHIS *PFN_OpenUsbkey)(void *self, char *pwd, char *pszContainer, char *pszProvider);
typedef int(MSTHIS *PFN_CloseUsbkey)(void *self);
typedef int(MSTHIS *PFN_Sign)(void *self, unsigned char *pbData, unsigned int cbData, unsigned char *pbSignature,
                              unsigned int *pcbSignature, unsigned int dwSignAlgId);
typedef int(MSTHIS *PFN_Verify)(void *self, unsigned char *pbData, unsigned int cbData, unsigned char *pbSignature,
                                unsigned int cbSignature, unsigned char *pbPubKeyInfo, unsigned int cbPubKeyInfo,
                                unsigned int dwKeySpec, unsigned int dwSignAlgId);
typedef int(MSTHIS *PFN_ReadCert)(void *self, unsigned char *pbCert, unsigned int *pcbCert, unsigned int dwCertNum);
typedef char *(MSTHIS *PFN_Err2Str)(void *self, int code);

class MsvcClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dll_ = LoadLibraryA(gTesselDll.c_str()); }
  void SetUp() override { ASSERT_NE(dll_, nullptr) << "LoadLibraryA(" << gTesselDll << "): " << GetLastError(); }

  template <class F>
  static F Entry(const char *name) {
    return reinterpret_cast<F>(Address(name));
  }
  static void *Address(const char *name) { return reinterpret_cast<void *>(GetProcAddress(dll_, name)); }

  static HMODULE dll_;
};
HMODULE MsvcClient::dll_ = nullptr;

// Sign, ReadCert: the length first, then the bytes.
int SignOnce(PFN_Sign sign, void *self, std::string msg, std::vector<unsigned char> *sig) {
  auto *pb = reinterpret_cast<unsigned char *>(&msg[0]);
  unsigned int cb = 0;
  int rc = sign(self, pb, static_cast<unsigned>(msg.size()), nullptr, &cb, 0x17);
  if (rc != 0) return rc;
  sig->assign(cb, 0);
  rc = sign(self, pb, static_cast<unsigned>(msg.size()), sig->data(), &cb, 0x17);
  sig->resize(cb);
  return rc;
}

int ReadCertOnce(PFN_ReadCert readCert, void *self, unsigned int n, std::vector<unsigned char> *cert) {
  unsigned int cb = 0;
  int rc = readCert(self, nullptr, &cb, n);
  if (rc != 0) return rc;
  cert->assign(cb, 0);
  rc = readCert(self, cert->data(), &cb, n);
  cert->resize(cb);
  return rc;
}

TEST_F(MsvcClient, OpensSignsVerifiesAndClosesThroughTheDecoratedNames) {
  auto construct = Entry<PFN_Construct>(kConstruct);
  auto destroy = Entry<PFN_Destroy>(kDestroy);
  auto open = Entry<PFN_OpenUsbkey>(kOpenUsbkey);
  auto close = Entry<PFN_CloseUsbkey>(kCloseUsbkey);
  auto sign = Entry<PFN_Sign>(kSign);
  auto verify = Entry<PFN_Verify>(kVerify);
  auto readCert = Entry<PFN_ReadCert>(kReadCert);
  auto err2Str = Entry<PFN_Err2Str>(kErr2Str);
  ASSERT_TRUE(construct && destroy && open && close && sign && verify && readCert && err2Str);

  MsObject obj;
  ASSERT_EQ(construct(obj.self()), obj.self()) << "the constructor gives the object back in EAX";
  EXPECT_EQ(obj.hProv(), 0u);
  EXPECT_EQ(obj.cbErrMsg(), static_cast<int32_t>(kErrMsgSize));
  EXPECT_EQ(std::string(obj.szErrMsg(), kErrMsgSize), std::string(kErrMsgSize, '\0'));

  std::string pin = gPin, container = gContainer, lib = gSkfLibrary;
  ASSERT_EQ(open(obj.self(), &pin[0], &container[0], &lib[0]), 0);
  EXPECT_NE(obj.hProv(), 0u) << "the handle lies in the first four bytes";

  const std::string msg = "signed by an application of Microsoft's compiler";
  std::vector<unsigned char> sig, cert;
  ASSERT_EQ(SignOnce(sign, obj.self(), msg, &sig), 0);
  ASSERT_EQ(ReadCertOnce(readCert, obj.self(), 2, &cert), 0);
  ASSERT_FALSE(cert.empty());
  struct Case {
    const char *name;
    std::string msg;
    int rc;
  };
  const Case cases[] = {
      {"the signed message", msg, 0},
      {"another message", msg + "!", static_cast<int>(TESSEL_ERR_VERIFY)},
  };
  for (const Case &c : cases) {
    std::string m = c.msg;
    std::vector<unsigned char> s = sig, k = cert;
    EXPECT_EQ(verify(obj.self(), reinterpret_cast<unsigned char *>(&m[0]), static_cast<unsigned>(m.size()),
                     s.data(), static_cast<unsigned>(s.size()), k.data(), static_cast<unsigned>(k.size()), 0x20, 0x17),
              c.rc)
        << c.name;
  }

  char *text = err2Str(obj.self(), static_cast<int>(TESSEL_ERR_VERIFY));
  EXPECT_EQ(text, obj.szErrMsg()) << "the text is built in the object's own buffer";
  const std::string t = text;
  EXPECT_GT(t.size(), strlen("(0x27)"));
  EXPECT_EQ(t.substr(t.size() - strlen("(0x27)")), "(0x27)");
  EXPECT_EQ(obj.cbErrMsg(), static_cast<int32_t>(kErrMsgSize));

  EXPECT_EQ(close(obj.self()), 0);
  EXPECT_EQ(obj.hProv(), 0u);
  EXPECT_EQ(SignOnce(sign, obj.self(), msg, &sig), static_cast<int>(TESSEL_ERR_NOT_OPEN));
  destroy(obj.self());
  EXPECT_TRUE(obj.GuardKept()) << "nothing is written past the 208 bytes";
}

TEST_F(MsvcClient, TheDestructorClosesAnOpenToken) {
  auto construct = Entry<PFN_Construct>(kConstruct);
  auto destroy = Entry<PFN_Destroy>(kDestroy);
  auto open = Entry<PFN_OpenUsbkey>(kOpenUsbkey);
  ASSERT_TRUE(construct && destroy && open);
  MsObject obj;
  construct(obj.self());
  std::string pin = gPin, container = gContainer, lib = gSkfLibrary;
  ASSERT_EQ(open(obj.self(), &pin[0], &container[0], &lib[0]), 0);
  ASSERT_NE(obj.hProv(), 0u);
  destroy(obj.self());
  EXPECT_EQ(obj.hProv(), 0u) << "the destructor ran CloseUsbkey, which forgets the handle";
  EXPECT_TRUE(obj.GuardKept());
}

TEST_F(MsvcClient, FnTesselAndNTessel) {
  auto fn = Entry<int(__cdecl *)()>(kFnTessel);
  auto *n = static_cast<const int *>(Address(kNTessel));
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(*n, 0);
}

// A function of the caller-cleans convention leaves its arguments behind,
// and MsThisCall sees it.
extern "C" __attribute__((cdecl, noinline)) int LeavesItsArguments(int a, int b) { return a - b; }

TEST(MsThisCall, SeesArgumentsLeftOnTheStack) {
  const uint32_t args[] = {50, 8};
  MsCall call{};
  call.fn = reinterpret_cast<const void *>(&LeavesItsArguments);
  call.args = args;
  call.argc = 2;
  MsThisCall(&call);
  EXPECT_EQ(call.eax, 42u);
  EXPECT_EQ(call.espExpected - call.espAfter, 8u);
}

// Every decorated function, called on a closed object with ESP at each
// 4-byte misalignment from 16: it removes exactly its own arguments, keeps
// EBX, ESI, EDI and EBP, and answers in EAX.
TEST_F(MsvcClient, EveryEntryRemovesItsArgumentsAndKeepsTheRegisters) {
  unsigned char buf[64] = {1, 2, 3, 4};
  unsigned int len = sizeof buf;
  char pin[] = "123456", container[] = "/SoftKey/DEMO/SM2", provider[] = "NoSuchProvider";
  char info[64] = "";
  auto p = [](const void *q) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q)); };
  constexpr uint32_t kNotOpen = TESSEL_ERR_NOT_OPEN;
  constexpr uint32_t kSelf = 0xffffffffu;     // the result is the object's address
  constexpr uint32_t kErrMsg = 0xfffffffeu;   // the result is the address of szErrMsg
  constexpr uint32_t kNothing = 0xfffffffdu;  // no result (void)
  struct Case {
    const char *name;
    std::vector<uint32_t> args;
    uint32_t result;
  };
  // The constructor first, the destructor last.
  const std::vector<Case> cases = {
      {kConstruct, {}, kSelf},
      {kOpenUsbkey, {p(pin), p(container), p(provider)}, TESSEL_ERR_NO_PROVIDER},
      {kCloseUsbkey, {}, 0},
      {kDigestData, {p(buf), 4, p(buf), p(&len), 1}, kNotOpen},
      {kSign, {p(buf), 4, p(buf), p(&len), 0x17}, kNotOpen},
      // Where a method reads its input before it needs the token, the
      // 4 bytes of buf are refused first: not a signature, not DER, not a
      // server hello.
      {kVerify, {p(buf), 4, p(buf), 4, p(buf), 4, 0x20, 0x17}, TESSEL_ERR_SIGNATURE},
      {kSignData, {p(buf), 4, p(buf), p(&len), 0, 0}, kNotOpen},
      {kVerifySign, {p(buf), 4, p(buf), 4, p(buf), 4, 0}, TESSEL_ERR_ENCODING_FORMAT},
      {kEnvelopData, {p(buf), 4, p(buf), 4, p(buf), p(&len), 0, 0, 0}, kNotOpen},
      {kUnEnvelopedData, {p(buf), 4, p(buf), p(&len), p(buf), 4}, TESSEL_ERR_ENCODING_FORMAT},
      {kClientHello, {p(buf), p(&len), 0}, kNotOpen},
      {kClientAuth, {p(buf), 4, p(buf), p(&len)}, TESSEL_ERR_INPUT_LENGTH},
      {kReadCert, {p(buf), p(&len), 2}, kNotOpen},
      // An unknown information type is refused before the certificate is read.
      {kGetCertInfo, {p(buf), 4, 0xffff, p(info), p(&len)}, TESSEL_ERR_ARGUMENT},
      {kVerifyPin, {p(pin)}, kNotOpen},
      {kChangePin, {p(pin), p(pin)}, kNotOpen},
      {kErr2Str, {TESSEL_ERR_VERIFY}, kErrMsg},
      {kFnTessel, {}, 42},
      {kDestroy, {}, kNothing},
  };
  for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
    MsObject obj;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with ESP % 16 == " + std::to_string(misalign));
      len = sizeof buf;
      MsCall call{};
      call.fn = Address(c.name);
      ASSERT_NE(call.fn, nullptr);
      call.self = obj.self();
      call.args = c.args.data();
      call.argc = static_cast<uint32_t>(c.args.size());
      call.misalign = misalign;
      MsThisCall(&call);
      EXPECT_EQ(call.espAfter, call.espExpected)
          << "the callee left " << static_cast<int32_t>(call.espExpected - call.espAfter)
          << " bytes of its arguments on the stack";
      EXPECT_EQ(call.ebx, kEbxValue);
      EXPECT_EQ(call.esi, kEsiValue);
      EXPECT_EQ(call.edi, kEdiValue);
      EXPECT_EQ(call.ebpAfter, call.ebpBefore);
      if (c.result == kSelf) {
        EXPECT_EQ(call.eax, p(obj.self()));
      } else if (c.result == kErrMsg) {
        EXPECT_EQ(call.eax, p(obj.szErrMsg()));
      } else if (c.result != kNothing) {
        EXPECT_EQ(call.eax, c.result);
      }
    }
    EXPECT_TRUE(obj.GuardKept());
  }
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 5) {
    fprintf(stderr, "usage: %s [GoogleTest options] TESSEL_DLL SKF_LIBRARY CONTAINER PIN\n", argv[0]);
    return 2;
  }
  gTesselDll = argv[1];
  gSkfLibrary = argv[2];
  gContainer = argv[3];
  gPin = argv[4];
  return RUN_ALL_TESTS();
}
