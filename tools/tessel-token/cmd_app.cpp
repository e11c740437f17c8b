// tessel-token create-app: an application with its two PINs.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "softskf/store.h"
#include "tools/tessel-token/token.h"

namespace {

// Device authentication: the token's random challenge encrypted with the
// device key (SM4-ECB, the challenge padded with zeros to 16 bytes).
int DevAuth(token::Skf &skf, DEVHANDLE dev, const std::string &keyText) {
  if (keyText.size() != 16) return cli::Fail("the device authentication key must have 16 bytes");
  if (skf.SKF_GenRandom == nullptr || skf.SKF_DevAuth == nullptr) return cli::Fail("no SKF_DevAuth in the library");
  DEVINFO info;
  memset(&info, 0, sizeof info);
  if (skf.SKF_GetDevInfo != nullptr && skf.SKF_GetDevInfo(dev, &info) == SAR_OK && info.DevAuthAlgId != SGD_SM4_ECB) {
    char alg[16];
    snprintf(alg, sizeof alg, "0x%08X", ULONG{info.DevAuthAlgId});
    return cli::Fail(std::string("the device authenticates with algorithm ") + alg + "; only SM4-ECB is supported");
  }
  BYTE challenge[16] = {};
  ULONG rc = skf.SKF_GenRandom(dev, challenge, 8);
  if (rc != SAR_OK) return token::SkfFail("SKF_GenRandom", rc);
  token::Bytes key(keyText.begin(), keyText.end()), answer;
  if (!token::Sm4Ecb(key, challenge, 16, false, &answer)) return cli::Fail("SM4 failed");
  rc = skf.SKF_DevAuth(dev, answer.data(), 16);
  if (rc != SAR_OK) return token::SkfFail("SKF_DevAuth", rc);
  return 0;
}

int RunCreateApp(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device", "app", "admin-pin-file", "user-pin-file"})) return 2;
  uint32_t adminRetries = 10, userRetries = 5;
  if ((args.Has("admin-retries") && !cli::ParseNumber(args.Get("admin-retries"), &adminRetries)) ||
      (args.Has("user-retries") && !cli::ParseNumber(args.Get("user-retries"), &userRetries)))
    return cli::UsageError("retry counts are numbers");
  std::string adminPin, userPin, authKey = softskf::Store_FactoryDevAuthKey();
  if (!token::ReadPin(args, "admin-pin-file", &adminPin) || !token::ReadPin(args, "user-pin-file", &userPin)) return 1;
  if (args.Has("dev-auth-key-file") && !token::ReadPin(args, "dev-auth-key-file", &authKey)) return 1;
  token::Skf skf;
  if (!token::LoadSkf(args.Get("lib"), &skf)) return 1;
  if (skf.SKF_CreateApplication == nullptr) return cli::Fail("no SKF_CreateApplication in the library");
  token::Session s;
  int rc = token::OpenSession(skf, args.Get("device"), "", nullptr, &s);
  if (rc != 0) return rc;
  if ((rc = DevAuth(skf, s.dev, authKey)) != 0) return rc;
  HAPPLICATION app = nullptr;
  std::string name = args.Get("app");
  ULONG r = skf.SKF_CreateApplication(s.dev, &name[0], &adminPin[0], adminRetries, &userPin[0], userRetries,
                                      SECURE_USER_ACCOUNT | SECURE_ADM_ACCOUNT, &app);
  OPENSSL_cleanse(&adminPin[0], adminPin.size());
  OPENSSL_cleanse(&userPin[0], userPin.size());
  if (r != SAR_OK) return token::SkfFail("SKF_CreateApplication(" + name + ")", r);
  skf.SKF_CloseApplication(app);
  printf("created application %s on %s\n", name.c_str(), args.Get("device").c_str());
  return 0;
}

TOOL_COMMAND(cli::Command{
    "create-app", "create an application with its administrator and user PINs",
    "--lib PATH --device NAME --app NAME --admin-pin-file F --user-pin-file F\n"
    "       [--admin-retries N] [--user-retries N] [--dev-auth-key-file F]\n\n"
    "PINs are read from the first line of their files. Retries default to 10 and 5. The device\n"
    "authentication key (16 bytes) defaults to $SOFTSKF_DEVAUTH_KEY, else the customary factory key.",
    {}, RunCreateApp});

}  // namespace
