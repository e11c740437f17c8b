// The demo token for the benchmarks: scripts/demo-token.sh enrols an SM2
// and an RSA container in a directory of its own, beside the benchmark's
// build (bin/ and lib/ of the same build directory).
#ifndef TESSEL_BENCH_TOKEN_BENCH_H
#define TESSEL_BENCH_TOKEN_BENCH_H

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace benchtoken {

// The build directory of the running benchmark (its bin/ holds it).
inline std::string BuildDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("no executable path");
  std::string exe(path, static_cast<size_t>(n));
  std::string bin = exe.substr(0, exe.rfind('/'));
  return bin.substr(0, bin.rfind('/'));
}

// Enrols the demo token once and points the library and the token at it.
// Returns the user PIN.
inline std::string PrepareDemoToken() {
  static const std::string pin = [] {
    const std::string build = BuildDir();
    const std::string work = build + "/bench-token";
    const std::string cmd = std::string(TESSEL_SOURCE_DIR) + "/scripts/demo-token.sh '" + work + "' '" + build +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("scripts/demo-token.sh failed");
    setenv("SOFTSKF_STORE", (work + "/store").c_str(), 1);
    setenv("TESSEL_REGISTRY", (work + "/registry.ini").c_str(), 1);
    return std::string("demo-user-pin");
  }();
  return pin;
}

inline std::string SoftSkfPath() { return BuildDir() + "/lib/libsoftskf.so"; }

}  // namespace benchtoken

#endif
