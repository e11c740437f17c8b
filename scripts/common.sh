# Shared by demo.sh, test.sh and .ci/run: package installation and the build.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

die() { echo "error: $*" >&2; exit 1; }
step() { echo "==> $*"; }

# Everything the build, the tests, the fuzzers and the demo need.
PACKAGES=(build-essential cmake pkg-config libssl-dev openssl libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev libgcrypt20-dev
          python3 python3-cryptography-vectors python3-asn1crypto ca-certificates)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" \
    || die "could not install ${missing[*]}"
}

# build DIR [cmake options...]; BUILD_TARGET names one target to build.
build() {
  local dir=$1; shift
  step "configuring $dir"
  cmake -S "$TOP" -B "$TOP/$dir" "$@" >/dev/null || die "cmake configure of $dir failed"
  step "building $dir"
  cmake --build "$TOP/$dir" -j "$JOBS" ${BUILD_TARGET:+--target "$BUILD_TARGET"} || die "build of $dir failed"
}
