// tessel-token delete-container, delete-app, delete-device.
#include <openssl/crypto.h>


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix_compat.h"
#include "softskf/store.h"
#include "tools/tessel-token/token.h"

namespace {

// Removes a container; the user PIN logs in.
int RunDeleteContainer(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device", "app", "container"})) return 2;
  std::string pin;
  if (!token::ReadPin(args, "user-pin-file", &pin)) return 1;
  token::Skf skf;
  if (!token::LoadSkf(args, &skf)) return 1;
  // Checked before the session is opened, so a library without this entry point is refused before
  // any login is tried.
  if (skf.SKF_DeleteContainer == nullptr) return cli::Fail("no SKF_DeleteContainer in the library");
  token::Session s;
  // With the application name and the PIN given, the session comes back with s.app open and the
  // user logged in.
  int rc = token::OpenSession(skf, args.Get("device"), args.Get("app"), &pin, &s);
  // Wiped before rc is examined, so a failed login clears the PIN as well.
  OPENSSL_cleanse(&pin[0], pin.size());
  if (rc != 0) return rc;
  std::string name = args.Get("container");
  ULONG r = skf.SKF_DeleteContainer(s.app, &name[0]);
  if (r != SAR_OK) return token::SkfFail("SKF_DeleteContainer(" + name + ")", r);
  printf("deleted container %s of %s/%s\n", name.c_str(), args.Get("device").c_str(), args.Get("app").c_str());
  return 0;
}

// Removes an application: the administrator PIN proves the right to it,
// device authentication the right to delete.
int RunDeleteApp(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device", "app"})) return 2;
  std::string pin, authKey = softskf::Store_FactoryDevAuthKey();
  if (!token::ReadPin(args, "admin-pin-file", &pin)) return 1;
  if (args.Has("dev-auth-key-file") && !token::ReadKeyFile(args, "dev-auth-key-file", &authKey)) return 1;
  token::Skf skf;
  if (!token::LoadSkf(args, &skf)) return 1;
  if (skf.SKF_DeleteApplication == nullptr) return cli::Fail("no SKF_DeleteApplication in the library");
  std::string name = args.Get("app");
  token::Session s;
  // No PIN is passed, since this would be the user login; the administrator PIN is verified
  // separately below.
  int rc = token::OpenSession(skf, args.Get("device"), name, nullptr, &s);
  if (rc != 0) return rc;
  ULONG retry = 0;
  // retry receives the number of tries left, which the message for a wrong PIN reports.
  ULONG r = skf.SKF_VerifyPIN(s.app, ADMIN_TYPE, &pin[0], &retry);
  OPENSSL_cleanse(&pin[0], pin.size());
  // The application is closed before the PIN result is judged, so each outcome passes through here
  // and it is no longer open when it is deleted.
  skf.SKF_CloseApplication(s.app);
  // Cleared so that the session no longer holds a handle that has already been closed.
  s.app = nullptr;
  if (r == SAR_PIN_INCORRECT) return cli::Fail("wrong administrator PIN, " + std::to_string(retry) + " tries left");
  if (r != SAR_OK) return token::SkfFail("SKF_VerifyPIN(administrator)", r);
  // This comes after the PIN check: a wrong administrator PIN ends the run before the device key
  // is used.
  if ((rc = token::DevAuth(skf, s.dev, authKey)) != 0) return rc;
  // Deletion goes by device handle and name, which is why the application handle could be given up
  // earlier.
  r = skf.SKF_DeleteApplication(s.dev, &name[0]);
  if (r != SAR_OK) return token::SkfFail("SKF_DeleteApplication(" + name + ")", r);
  printf("deleted application %s of %s\n", name.c_str(), args.Get("device").c_str());
  return 0;
}

// Removes a software-token device from its store, under the device's lock,
// after device authentication through the token library.
int RunDeleteDevice(const cli::Args &args) {
  if (!token::Required(args, {"lib", "device"})) return 2;
  std::string device = args.Get("device"), authKey = softskf::Store_FactoryDevAuthKey();
  // The name becomes a directory below the store root, and files there are unlinked later, so it
  // is checked before any path is built from it.
  if (!softskf::Store_ValidDeviceName(device)) return cli::UsageError("'" + device + "' cannot name a device");
  if (args.Has("dev-auth-key-file") && !token::ReadKeyFile(args, "dev-auth-key-file", &authKey)) return 1;
  std::string root = token::StoreRoot(args);
  if (root.empty()) return cli::Fail("no store: give --store or set SOFTSKF_STORE");
  token::Skf skf;
  if (!token::LoadSkf(args, &skf)) return 1;
  {
    // The session lives only in this block and is gone before the files are touched. It serves
    // just to prove, through the library, that the caller has the device key.
    token::Session s;
    int rc = token::OpenSession(skf, device, "", nullptr, &s);
    if (rc != 0) return rc;
    if ((rc = token::DevAuth(skf, s.dev, authKey)) != 0) return rc;
  }
  std::string dir = softskf::Store_DevicePath(root, device);
  std::string lockPath = dir + "/token.lock";
  // Without O_CREAT a missing lock file is an error and is not created. LOCK_EX without LOCK_NB
  // waits until other holders of the lock have finished.
  int lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    if (lock >= 0) close(lock);
    return cli::Fail(lockPath + ": " + strerror(err));
  }
  bool ok = true;
  std::string failed;
  // token.db.tmp need not exist, so ENOENT is no failure. After a failure the loop still tries the
  // other file, but the message keeps the first error.
  for (const char *file : {"token.db", "token.db.tmp"}) {
    std::string path = dir + "/" + file;
    if (unlink(path.c_str()) != 0 && errno != ENOENT && ok) {
      ok = false;
      failed = path + ": " + strerror(errno);
    }
  }
  // The lock file goes last of the three, while the lock is still held, and only if the database
  // files are gone. After a failure above it stays, so the command can be run again and take the
  // lock.
  if (ok && unlink(lockPath.c_str()) != 0) failed = lockPath + ": " + strerror(errno), ok = false;
  close(lock);
  // rmdir removes only an empty directory, so a device directory that holds other files is left in
  // place and reported.
  if (ok && rmdir(dir.c_str()) != 0) failed = dir + ": " + strerror(errno), ok = false;
  if (!ok) return cli::Fail(failed);
  printf("deleted device %s from %s\n", device.c_str(), root.c_str());
  return 0;
}

TOOL_COMMAND(cli::Command{"delete-container", "delete a container with its keys and certificates",
                          "--lib PATH --device NAME --app NAME --container NAME [--user-pin-file F] [--store DIR]\n\n"
                          "The user PIN (first line of F, else asked for on the terminal) logs in.",
                          {}, RunDeleteContainer,
                          token::WithStore({"lib", "device", "app", "container", "user-pin-file"})});
// Neither this verb nor delete-container removes anything from the store directly; both go through
// the library. Only delete-device works on the files.
TOOL_COMMAND(cli::Command{"delete-app", "delete an application with everything it holds",
                          "--lib PATH --device NAME --app NAME [--admin-pin-file F] [--dev-auth-key-file F]\n"
                          "       [--store DIR]\n\n"
                          "The administrator PIN (first line of F, else asked for on the terminal) must be right;\n"
                          "then the device is authenticated with its key (as for create-app) and the application\n"
                          "deleted.",
                          {}, RunDeleteApp,
                          token::WithStore({"lib", "device", "app", "admin-pin-file", "dev-auth-key-file"})});
TOOL_COMMAND(cli::Command{"delete-device", "delete a software-token device from its store",
                          "--lib PATH --device NAME [--dev-auth-key-file F] [--store DIR]\n\n"
                          "The device is authenticated with its key through the library, then its directory is\n"
                          "removed from the store (--store, else $SOFTSKF_STORE, else the default).",
                          {}, RunDeleteDevice, token::WithStore({"lib", "device", "dev-auth-key-file"})});

}  // namespace
