#!/usr/bin/env bash
# Builds what the 32-bit Windows build links and that Debian does not ship
# for mingw-w64: OpenSSL's libcrypto (static, from Debian's openssl source
# package) and GoogleTest (from /usr/src/googletest).
#
#   scripts/win-deps.sh CACHE_DIR
#
# Installs both below CACHE_DIR/prefix. Each is built once: a stamp file
# records what was built (the source version and the options), and a later
# run with the same stamp does nothing, so rebuilding the project does not
# rebuild OpenSSL.
source "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || die "usage: $0 CACHE_DIR"
mkdir -p "$1"
CACHE=$(cd "$1" && pwd)
PREFIX=$CACHE/prefix
TRIPLE=i686-w64-mingw32
# no-module puts the legacy provider (RC4) into libcrypto itself. (OpenSSL
# pins the DLL it is linked into, so Tessel.dll and softskf.dll stay loaded
# until the process ends: without the pin, code of an unloaded softskf.dll
# ran at the exit of tessel-token.exe.) no-asm
# because the x86 assembler that this OpenSSL generates for mingw carries
# ELF relocations that the COFF assembler rejects.
OPENSSL_OPTIONS=(mingw no-shared no-tests no-module no-engine no-asm "--cross-compile-prefix=$TRIPLE-")

# openssl_versions prints the versions of the source package that the
# deb-src entries offer, newest first.
openssl_versions() {
  apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -Vr | uniq
}

# fetch_openssl DIR: downloads the newest source package that a mirror
# serves (a mirror may lag behind its index) into DIR; prints its version.
fetch_openssl() {
  local dir=$1 v
  for v in $(openssl_versions); do
    if [ -f "$dir/openssl_$v.dsc" ] || (cd "$dir" && apt-get source --download-only -qq "openssl=$v" >/dev/null 2>&1); then
      echo "$v"
      return 0
    fi
    echo "openssl $v could not be downloaded, trying an older one" >&2
  done
  return 1
}

build_openssl() {
  local version stamp want
  local dl=$CACHE/openssl-download src=$CACHE/openssl-src
  mkdir -p "$dl"
  stamp=$PREFIX/openssl.stamp
  if [ -f "$stamp" ] && [ -f "$PREFIX/lib/libcrypto.a" ] && [ "$(cut -d' ' -f3- "$stamp")" = "${OPENSSL_OPTIONS[*]}" ]; then
    step "OpenSSL for $TRIPLE: cached ($(cut -d' ' -f2 "$stamp"))"
    return 0
  fi
  [ -n "$(openssl_versions)" ] || die "apt knows no openssl source package (is there a deb-src entry?)"
  version=$(fetch_openssl "$dl") || die "could not download the openssl source package"
  want="openssl $version ${OPENSSL_OPTIONS[*]}"
  step "building OpenSSL $version (libcrypto, static) for $TRIPLE"
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && dpkg-source --no-check -x "$dl/openssl_$version.dsc" tree >/dev/null) \
    || die "could not unpack openssl_$version.dsc"
  (cd "$src/tree" && ./Configure "${OPENSSL_OPTIONS[@]}" --prefix="$PREFIX" >"$src/configure.log" 2>&1) \
    || { tail -30 "$src/configure.log"; die "OpenSSL Configure failed"; }
  (cd "$src/tree" && make -j "$JOBS" build_generated >"$src/make.log" 2>&1 && make -j "$JOBS" libcrypto.a >>"$src/make.log" 2>&1) \
    || { grep -m20 -E "error|Error" "$src/make.log"; die "OpenSSL build failed"; }
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  rm -rf "$PREFIX/include/openssl"
  cp -r "$src/tree/include/openssl" "$PREFIX/include/"
  cp "$src/tree/libcrypto.a" "$PREFIX/lib/"
  echo "$want" >"$stamp"
  rm -rf "$src"
}

build_googletest() {
  local stamp=$PREFIX/googletest.stamp want
  want="googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    step "GoogleTest for $TRIPLE: cached"
    return 0
  fi
  step "building GoogleTest for $TRIPLE"
  local bld=$CACHE/googletest-build
  rm -rf "$bld"
  cmake -S /usr/src/googletest -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    >"$CACHE/googletest.log" 2>&1 \
    && cmake --build "$bld" -j "$JOBS" >>"$CACHE/googletest.log" 2>&1 \
    && cmake --install "$bld" >>"$CACHE/googletest.log" 2>&1 \
    || { tail -30 "$CACHE/googletest.log"; die "GoogleTest build failed"; }
  echo "$want" >"$stamp"
  rm -rf "$bld"
}

build_openssl
build_googletest
