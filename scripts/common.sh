# Shared by demo.sh, test.sh and .ci/run: package installation and the build.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

die() { echo "error: $*" >&2; exit 1; }
step() { echo "==> $*"; }

# The walkthrough's steps. A step prints what it does, runs, shows its
# output indented and ends "passed" (counted) or stops the run. When
# DEMO_PASSED names a file, each passed step adds a line to it, so that the
# caller can count the steps of several scripts.
# demo_use_setup SCRIPT WORKDIR BUILDDIR: the start of a demo script that
# uses the token demo-token.sh made: sets work, build, T (the tool) and pin
# (the user PIN file), points the token and the registry at WORKDIR, and
# makes every file written from here on private (PIN files must be).
demo_use_setup() {
  [ $# -eq 3 ] || { echo "usage: $1 WORKDIR BUILDDIR" >&2; exit 2; }
  work=$(cd "$2" && pwd)
  build=$(cd "$3" && pwd)
  T=$build/bin/tessel
  [ -f "$work/registry.ini" ] || { echo "error: run scripts/demo-token.sh $2 $3 first" >&2; exit 1; }
  export SOFTSKF_STORE=$work/store TESSEL_REGISTRY=$work/registry.ini
  DEMO_WORK=$work
  umask 077
  pin=$work/user.pin
}

DEMO_STEPS=0
demo_passed() {
  DEMO_STEPS=$((DEMO_STEPS + 1))
  echo "    passed: $1"
  if [ -n "${DEMO_PASSED:-}" ]; then echo "$1" >>"$DEMO_PASSED"; fi
}

# demo_show COMMAND...: the command line, with the directories of the build
# and of the token's work directory left out.
demo_show() {
  local line="$*"
  [ -z "${DEMO_WORK:-}" ] || line=${line//"$DEMO_WORK/"/}
  line=${line//"$TOP/"/}
  echo "    \$ $line"
}

# demo_capture COMMAND...: runs the command in this shell (a function may
# set variables), shows its output indented and keeps it in DEMO_OUT.
DEMO_OUT=
demo_capture() {
  local tmp rc=0
  tmp=$(mktemp)
  "$@" >"$tmp" 2>&1 || rc=$?
  DEMO_OUT=$(cat "$tmp")
  rm -f "$tmp"
  [ -z "$DEMO_OUT" ] || printf '%s\n' "$DEMO_OUT" | sed 's/^/    | /'
  return "$rc"
}

# demo_run TITLE COMMAND...: the command must succeed.
demo_run() {
  local title=$1; shift
  echo "--> $title"
  demo_show "$@"
  local rc=0
  demo_capture "$@" || rc=$?
  [ "$rc" -eq 0 ] || die "step failed (exit status $rc): $title"
  demo_passed "$title"
}

# demo_expect_code CODE TITLE COMMAND...: an expected outcome. The command
# must fail and report the library code CODE (decimal or 0x hexadecimal);
# the code is looked for as a number, in hexadecimal or decimal, not in the
# wording around it.
demo_expect_code() {
  local code=$1 title=$2; shift 2
  echo "--> $title (expected outcome: library code $code)"
  demo_show "$@"
  local out rc=0
  demo_capture "$@" || rc=$?
  out=$DEMO_OUT
  [ "$rc" -ne 0 ] || die "step succeeded where code $code was expected: $title"
  local dec hex
  dec=$(printf '%u' "$code") hex=$(printf '%x' "$code")
  printf '%s\n' "$out" | grep -Eqi "0x0*${hex}([^0-9a-f]|\$)|code ${dec}([^0-9]|\$)" \
    || die "step did not report code $code: $title"
  demo_passed "$title (code $code seen)"
}

# demo_summary: the count of this script's steps.
demo_summary() { echo "$(basename "$0"): $DEMO_STEPS steps passed"; }

# Everything the build, the tests, the fuzzers and the demo need.
PACKAGES=(build-essential cmake pkg-config libssl-dev openssl libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev libgcrypt20-dev
          python3 python3-cryptography-vectors python3-asn1crypto ca-certificates valgrind)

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

# What the 32-bit Windows build and its run under Wine need: the
# posix-threads mingw-w64 compiler, Wine with its 32-bit half (architecture
# i386), GoogleTest's sources, and Debian's OpenSSL source package (through a
# deb-src entry made from the system's own Debian entries).
WIN_PACKAGES=(g++-mingw-w64-i686-posix wine wine32:i386 googletest dpkg-dev xz-utils)

# win_deb_src_file prints the deb-src entries for the Debian entries of
# /etc/apt/sources.list.d/*.sources: every stanza of Types deb becomes one of
# Types deb-src with the same URIs, suites and components.
win_deb_src_file() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in */tessel-deb-src.sources) continue ;; esac
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ && /URIs:[^\n]*debian/ {
           gsub(/(^|\n)#[^\n]*/, "")
           sub(/Types:[^\n]*/, "Types: deb-src")
           print
         }' "$f"
  done
}

install_windows_packages() {
  local sudo=() update=0 missing=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    step "adding the i386 architecture (for wine32)"
    "${sudo[@]}" dpkg --add-architecture i386 || die "could not add the i386 architecture"
    update=1
  fi
  local src=/etc/apt/sources.list.d/tessel-deb-src.sources
  if ! grep -Eqs '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/*; then
    step "adding deb-src entries ($src) for the OpenSSL source package"
    local entries
    entries=$(win_deb_src_file)
    [ -n "$entries" ] || die "no Debian entries in /etc/apt/sources.list.d to make deb-src entries from"
    printf '%s\n' "$entries" | "${sudo[@]}" tee "$src" >/dev/null || die "could not write $src"
    update=1
  fi
  for p in "${WIN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] && update=1
  if [ "$update" -eq 1 ]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed"
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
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
