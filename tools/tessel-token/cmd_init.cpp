// tessel-token init: a new, empty software-token device in a store.
#include <openssl/crypto.h>

#include <cstdio>

#include "softskf/store.h"
#include "tools/tessel-token/token.h"

namespace {

// Creates the device directly in the store directory, without loading a token library or opening a
// session. The store, name, label and key are all checked before Store_CreateDevice is called, so
// a refused argument leaves the store untouched.
int RunInit(const cli::Args &args) {
  if (!token::Required(args, {"device"})) return 2;
  std::string store = token::StoreRoot(args), device = args.Get("device"), label = args.Get("label");
  if (store.empty()) return cli::Fail("no store: give --store or set SOFTSKF_STORE");
  if (!softskf::Store_ValidDeviceName(device)) return cli::UsageError("'" + device + "' cannot name a device");
  // The limit counts bytes, not characters, so an accented letter in UTF-8 takes two. It leaves
  // room for a final NUL in a 32-byte label field.
  if (label.size() > 31) return cli::UsageError("the label has more than 31 bytes");
  std::string authKey = softskf::Store_FactoryDevAuthKey();
  if (args.Has("dev-auth-key-file") && !token::ReadKeyFile(args, "dev-auth-key-file", &authKey)) return 1;
  // The length is tested here whichever source the key came from, the default or the file.
  if (authKey.size() != softskf::kDevAuthKeyLen) return cli::UsageError("the device authentication key has 16 bytes");
  ULONG rc = softskf::Store_CreateDevice(store, device, label, authKey);
  // Wiped before rc is looked at, so both failure returns below leave no key behind in this
  // string.
  OPENSSL_cleanse(&authKey[0], authKey.size());
  if (rc == SAR_FILE_ALREADY_EXIST) return cli::Fail("device '" + device + "' already exists in " + store);
  if (rc != SAR_OK) return token::SkfFail("creating the device", rc);
  printf("created device %s in %s\n", device.c_str(), store.c_str());
  return 0;
}

TOOL_COMMAND(cli::Command{"init", "create an empty software-token device",
                          "--device NAME [--store DIR] [--label TEXT] [--dev-auth-key-file F]\n\n"
                          "Creates DIR/NAME (DIR: --store, else $SOFTSKF_STORE, else ~/.local/share/softskf).\n"
                          "Every verb takes --store DIR, or point the token at the store with SOFTSKF_STORE=DIR.\n"
                          "The device authentication key (16 bytes, first line of F) defaults to\n"
                          "$SOFTSKF_DEVAUTH_KEY, else the customary factory key.",
                          {}, RunInit, token::WithStore({"device", "label", "dev-auth-key-file"})});

}  // namespace
