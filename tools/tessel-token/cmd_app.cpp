// tessel-token create-app: an application with its two PINs.
#include <openssl/crypto.h>

#include <cstdio>

#include "softskf/store.h"
#include "tools/tessel-token/token.h"

namespace {

// Gathers the PINs and the device key, loads the library, authenticates to the device and then
// creates the application. Input is read first, so a bad retry count or an unreadable PIN file
// ends the run before the library is loaded. The session stays at device level, because the
// application does not exist until the creation call succeeds.
int RunCreateApp(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device", "app"})) return 2;
  uint32_t adminRetries = 10, userRetries = 5;
  if ((args.Has("admin-retries") && !cli::ParseNumber(args.Get("admin-retries"), &adminRetries)) ||
      (args.Has("user-retries") && !cli::ParseNumber(args.Get("user-retries"), &userRetries)))
    return cli::UsageError("retry counts are numbers");
  // The default device key stands unless --dev-auth-key-file is given, in which case ReadKeyFile
  // replaces it.
  std::string adminPin, userPin, authKey = softskf::Store_FactoryDevAuthKey();
  if (!token::ReadPin(args, "admin-pin-file", &adminPin) || !token::ReadPin(args, "user-pin-file", &userPin)) return 1;
  if (args.Has("dev-auth-key-file") && !token::ReadKeyFile(args, "dev-auth-key-file", &authKey)) return 1;
  token::Skf skf;
  if (!token::LoadSkf(args, &skf)) return 1;
  if (skf.SKF_CreateApplication == nullptr) return cli::Fail("no SKF_CreateApplication in the library");
  token::Session s;
  int rc = token::OpenSession(skf, args.Get("device"), "", nullptr, &s);
  if (rc != 0) return rc;
  // Device authentication has to precede the creation call, which is made on the device handle
  // rather than inside an application.
  if ((rc = token::DevAuth(skf, s.dev, authKey)) != 0) return rc;
  HAPPLICATION app = nullptr;
  std::string name = args.Get("app");
  // The name and PINs are passed as &s[0] because the interface takes writable, NUL-terminated
  // strings. The rights mask admits both the user and the administrator.
  ULONG r = skf.SKF_CreateApplication(s.dev, &name[0], &adminPin[0], adminRetries, &userPin[0], userRetries,
                                      SECURE_USER_ACCOUNT | SECURE_ADM_ACCOUNT, &app);
  // Both PINs are wiped before the result is looked at, so a refused creation clears them too.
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
    "       [--admin-retries N] [--user-retries N] [--dev-auth-key-file F] [--store DIR]\n\n"
    "PINs are read from the first line of their files (private to their owner), else asked for\n"
    "on the terminal. Retries default to 10 and 5. The device\n"
    "authentication key (16 bytes) defaults to $SOFTSKF_DEVAUTH_KEY, else the customary factory key.",
    {}, RunCreateApp,
    token::WithStore({"lib", "device", "app", "admin-pin-file", "user-pin-file", "admin-retries", "user-retries",
                      "dev-auth-key-file"})});

}  // namespace
