// tessel-token list: devices, applications, containers, keys, certificates.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_compat.h"
#include "tools/tessel-token/token.h"

namespace {

using token::Bytes;

// Splits a list of NUL-terminated names that ends with an empty one: "A\0BC\0\0" gives A and BC,
// with i going 0, 2, 5. Each name is read up to its NUL, so the buffer must end in one; ListOf
// sees to that.
std::vector<std::string> Names(const std::vector<char> &list) {
  std::vector<std::string> names;
  for (size_t i = 0; i < list.size() && list[i] != '\0';) {
    std::string n(&list[i]);
    names.push_back(n);
    i += n.size() + 1;
  }
  return names;
}

// Calls a name-list entry point twice: the size, then the list.
template <class F>
ULONG ListOf(F call, std::vector<std::string> *out) {
  ULONG size = 0;
  ULONG rc = call(nullptr, &size);
  if (rc != SAR_OK) return rc;
  // The two spare bytes are zero and the second call is told only size, so the list stays
  // terminated even if the library writes no final NULs. A size of 0 gives an empty list.
  std::vector<char> list(size + 2, '\0');
  rc = call(list.data(), &size);
  // On failure *out is left as it was, which for the callers here means empty.
  if (rc == SAR_OK) *out = Names(list);
  return rc;
}

// Fetches a certificate in two calls, size first. which is 2 for signing, 1 for encryption and 0
// for the CA. For 0 the caller must first make sure that the library has SKF_ExportCACertificate.
// A missing certificate and a failed call both give false.
bool Export(token::Skf &skf, HCONTAINER c, int which, Bytes *der) {
  ULONG size = 0;
  auto call = [&](BYTE *p, ULONG *n) -> ULONG {
    if (which == 0) return skf.SKF_ExportCACertificate(c, p, n);
    return skf.SKF_ExportCertificate(c, which == 2 ? TRUE : FALSE, p, n);
  };
  if (call(nullptr, &size) != SAR_OK || size == 0) return false;
  der->resize(size);
  if (call(der->data(), &size) != SAR_OK) return false;
  // The second call may report fewer bytes than the first announced, so the buffer is cut to the
  // real length.
  der->resize(size);
  return true;
}

// Reads the CA certificate from the application file that enroll writes when the library has no
// call for it: four length bytes, most significant first, then the DER.
bool ReadCaFile(token::Skf &skf, HAPPLICATION app, const std::string &container, Bytes *der) {
  std::string name = container + "Cert0";
  BYTE len[4];
  ULONG n = 4;
  if (skf.SKF_ReadFile(app, &name[0], 0, 4, len, &n) != SAR_OK || n != 4) return false;
  // Widened before shifting, so that a high first byte does not land in the sign bit of an int.
  // The bytes 00 00 02 BC give 700.
  ULONG size = (ULONG(len[0]) << 24) | (ULONG(len[1]) << 16) | (ULONG(len[2]) << 8) | len[3];
  der->resize(size);
  n = size;
  // The DER starts after the four length bytes. A file that yields less than its prefix promises
  // counts as having no certificate.
  if (skf.SKF_ReadFile(app, &name[0], 4, size, der->data(), &n) != SAR_OK || n != size) return false;
  return true;
}

const char *TypeName(ULONG type) {
  switch (type) {
    case CONTAINER_RSA: return "RSA";
    case CONTAINER_SM2: return "SM2";
    default: return "empty";
  }
}

// Lists a container; false when it cannot be opened.
bool ListContainer(token::Skf &skf, HAPPLICATION app, const std::string &name) {
  HCONTAINER c = nullptr;
  ULONG rc = skf.SKF_OpenContainer(app, const_cast<char *>(name.c_str()), &c);
  if (rc != SAR_OK) {
    token::SkfFail("container " + name + ": SKF_OpenContainer", rc);
    return false;
  }
  ULONG type = 0;
  skf.SKF_GetContainerType(c, &type);
  std::string bits;
  BYTE blob[sizeof(RSAPUBLICKEYBLOB)];
  ULONG n = sizeof blob;
  // Only RSA containers get a size, read from the signing key's public blob; the SM2 curve has a
  // single key size.
  if (type == CONTAINER_RSA && skf.SKF_ExportPublicKey(c, TRUE, blob, &n) == SAR_OK)
    bits = " " + std::to_string(reinterpret_cast<RSAPUBLICKEYBLOB *>(blob)->BitLen);
  printf("    container %s: %s%s\n", name.c_str(), TypeName(type), bits.c_str());
  static const char *const kLabels[] = {"CA", "encryption", "signing"};
  // Prints signing, encryption and CA in that order. The numbers index kLabels and are also the
  // values that Export expects, so the two must stay in step.
  for (int which : {2, 1, 0}) {
    Bytes der;
    bool found = which == 0 ? (skf.SKF_ExportCACertificate != nullptr ? Export(skf, c, 0, &der)
                                                                        : ReadCaFile(skf, app, name, &der))
                            : Export(skf, c, which, &der);
    if (found) printf("      %s certificate: %s\n", kLabels[which], token::Describe(der).c_str());
  }
  skf.SKF_CloseContainer(c);
  return true;
}

// Lists everything; the status is 1 when any store, device, application
// or container could not be read.
int RunList(const cli::Args &args) {
  if (!token::Required(args, {"lib"})) return 2;
  bool failed = false;
  std::string store = args.Has("store") ? args.Get("store") : token::StoreRoot(args);
  struct stat st;
  // Only a store named by option or environment has to exist. The default one may not have been
  // created yet, and that is not treated as an error here.
  if ((args.Has("store") || getenv("SOFTSKF_STORE") != nullptr) && stat(store.c_str(), &st) != 0)
    return cli::Fail(store + ": " + strerror(errno));
  token::Skf skf;
  if (!token::LoadSkf(args, &skf)) return 1;
  std::vector<std::string> devices;
  ULONG rc = ListOf([&](char *p, ULONG *n) { return skf.SKF_EnumDev(TRUE, p, n); }, &devices);
  if (rc != SAR_OK) return token::SkfFail("SKF_EnumDev", rc);
  if (devices.empty()) printf("no devices\n");
  for (const std::string &d : devices) {
    token::Session s;
    // A device that cannot be opened sets the status but does not stop the listing of the others.
    if (token::OpenSession(skf, d, "", nullptr, &s) != 0) {
      failed = true;
      continue;
    }
    DEVINFO info;
    // Zeroed so that label and serial number print as empty when the library has no
    // SKF_GetDevInfo.
    memset(&info, 0, sizeof info);
    if (skf.SKF_GetDevInfo != nullptr && (rc = skf.SKF_GetDevInfo(s.dev, &info)) != SAR_OK) {
      token::SkfFail("device " + d + ": SKF_GetDevInfo", rc);
      failed = true;
      continue;
    }
    // The precision bounds the read, since a completely filled 32-byte field need not end in a
    // NUL.
    printf("device %s: label \"%.32s\", serial %.32s\n", d.c_str(), info.Label, info.SerialNumber);
    std::vector<std::string> apps;
    rc = ListOf([&](char *p, ULONG *n) { return skf.SKF_EnumApplication(s.dev, p, n); }, &apps);
    if (rc != SAR_OK) {
      token::SkfFail("device " + d + ": SKF_EnumApplication", rc);
      failed = true;
      continue;
    }
    for (const std::string &a : apps) {
      HAPPLICATION app = nullptr;
      if ((rc = skf.SKF_OpenApplication(s.dev, const_cast<char *>(a.c_str()), &app)) != SAR_OK) {
        token::SkfFail("application " + a + ": SKF_OpenApplication", rc);
        failed = true;
        continue;
      }
      printf("  application %s\n", a.c_str());
      std::vector<std::string> containers;
      rc = ListOf([&](char *p, ULONG *n) { return skf.SKF_EnumContainer(app, p, n); }, &containers);
      // No continue here: the list is then empty, the loop below does nothing, and the application
      // is still closed.
      if (rc != SAR_OK) {
        token::SkfFail("application " + a + ": SKF_EnumContainer", rc);
        failed = true;
      }
      // ListContainer stands on the left of || so that it runs for each container. The other way
      // round, the first failure would skip the rest.
      for (const std::string &c : containers) failed = !ListContainer(skf, app, c) || failed;
      skf.SKF_CloseApplication(app);
    }
  }
  return failed ? 1 : 0;
}

TOOL_COMMAND(cli::Command{"list", "list devices, applications, containers and certificates",
                          "--lib PATH [--store DIR]\n\n"
                          "Subjects are shown as UTF-8 text. The status is 1 when a store, device, application\n"
                          "or container cannot be read.",
                          {}, RunList, token::WithStore({"lib"})});

}  // namespace
