// tessel digest: digests of files in the form of sha256sum.
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cryptlib/algs/hash.h"
#include "tessel/Tessel.h"
#include "tools/common/cli.h"
#include "tools/tessel/token_session.h"

namespace {

const std::map<std::string, uint32_t> kAlgorithms = {
    {"sm3", HASH_SM3}, {"sha1", HASH_SHA1}, {"sha256", HASH_SHA256}, {"md5", HASH_MD5}, {"md5sha1", HASH_MD5_SHA1},
};

bool ReadStdin(std::vector<uint8_t> *data) {
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) data->insert(data->end(), buf, buf + n);
  return ferror(stdin) == 0;
}

// The digests through a token's CTessel::DigestData.
int DigestOnToken(const cli::Args &args) {
  uint32_t alg = 0;
  if (!toolsession::ParseHashAlg(args.Get("alg", "sm3"), &alg))
    return cli::UsageError("unknown --alg '" + args.Get("alg") + "'");
  CTessel token;
  if (int rc = toolsession::Open(args, args.Has("pin-file"), &token)) return rc;
  for (const std::string &path : args.positional) {
    std::vector<uint8_t> data;
    bool ok = path == "-" ? ReadStdin(&data) : cli::ReadFile(path, &data);
    if (!ok) return cli::Fail("cannot read " + path);
    if (data.size() > UINT32_MAX) return cli::Fail(path + " is larger than 4 GiB");
    unsigned char digest[64];
    unsigned cb = sizeof digest;
    int rc = token.DigestData(data.data(), static_cast<unsigned>(data.size()), digest, cb, alg);
    if (rc != 0) return cli::FailCode("DigestData of " + path, static_cast<uint32_t>(rc));
    printf("%s  %s\n", cli::Hex(digest, cb).c_str(), path.c_str());
  }
  return 0;
}

int DigestFiles(const cli::Args &args) {
  if (args.positional.empty()) return cli::UsageError("expected at least one FILE");
  if (args.Has("provider")) return DigestOnToken(args);
  auto alg = kAlgorithms.find(args.Get("alg", "sm3"));
  if (alg == kAlgorithms.end()) return cli::UsageError("unknown --alg '" + args.Get("alg") + "'");
  for (const std::string &path : args.positional) {
    std::vector<uint8_t> data;
    bool ok = path == "-" ? ReadStdin(&data) : cli::ReadFile(path, &data);
    if (!ok) return cli::Fail("cannot read " + path);
    if (data.size() > UINT32_MAX) return cli::Fail(path + " is larger than 4 GiB");
    uint8_t digest[64];
    uint32_t cb = sizeof digest;
    uint32_t rc = Hash_Compute(data.data(), static_cast<uint32_t>(data.size()), alg->second, digest, &cb);
    if (rc != 0) return cli::FailCode("digest of " + path, rc);
    printf("%s  %s\n", cli::Hex(digest, cb).c_str(), path.c_str());
  }
  return 0;
}

int RunDigest(const cli::Args &args) {
  try {
    return DigestFiles(args);
  } catch (const std::bad_alloc &) {
    return cli::Fail("out of memory");
  }
}

TOOL_COMMAND(cli::Command{"digest", "print file digests (the form of sha256sum)",
                          "[--alg sm3|sha1|sha256|md5|md5sha1] FILE...   (- reads standard input; default sm3)\n"
                          "       tessel digest --provider NAME|PATH [--container STRING] [--pin-file FILE] "
                          "[--alg ALG] FILE...   (through the token)", {},
                          RunDigest});

}  // namespace
