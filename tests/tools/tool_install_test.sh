#!/usr/bin/env bash
# The install round trip: cmake --install into a prefix and, staged with
# DESTDIR, into another one that is then moved; from each, a small external
# program built through pkg-config and through find_package(Tessel) links
# the library and runs, and the installed programs run.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
: "${TESSEL_BUILD_DIR:?}" "${TESSEL_SOURCE_DIR:?}"
flags=()
[ "$TESSEL_SANITIZE" = 1 ] && flags=(-fsanitize=address,undefined)

cat >"$dir/app.cpp" <<'CPP'
// An application outside the tree: the error text of a wrong PIN.
#include <cstdio>
#include <cstring>

#include "tessel/Tessel.h"

int main() {
  CTessel t;
  const char *text = t.Err2Str(0x381063C3);
  printf("fnTessel %d, %s\n", fnTessel(), strstr(text, "(0x381063C3)") != nullptr ? "text with code" : text);
  return 0;
}
CPP
mkdir "$dir/cmake-app"
cp "$dir/app.cpp" "$dir/cmake-app/"
cat >"$dir/cmake-app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(TesselApp CXX)
find_package(Tessel 0.1 REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE Tessel::tessel)
CMAKE

# check PREFIX: the files, the two external builds and the programs.
check() {
  local prefix=$1 libdir
  for f in bin/tessel bin/tessel-token include/tessel/Tessel.h include/tessel/skf.h; do
    [ -e "$prefix/$f" ] || fail "$prefix: no $f"
  done
  libdir=$(dirname "$(find "$prefix" -name libtessel.so | head -1)")
  [ -d "$libdir" ] || { fail "$prefix: no libtessel.so"; return; }
  for f in libsoftskf.so libsoftskf-min.so pkgconfig/tessel.pc cmake/Tessel/TesselConfig.cmake; do
    [ -e "$libdir/$f" ] || fail "$prefix: no $f beside libtessel.so"
  done
  local want="fnTessel 42, text with code"
  # pkg-config, the prefix found from where the file lies.
  [ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=prefix tessel)" -ef "$prefix" ] ||
    fail "$prefix: pkg-config prefix $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=prefix tessel)"
  # shellcheck disable=SC2046
  g++ -std=c++17 "${flags[@]}" "$dir/app.cpp" -o "$dir/app-pc" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs tessel) || fail "$prefix: pkg-config build"
  [ "$(LD_LIBRARY_PATH=$libdir "$dir/app-pc")" = "$want" ] || fail "$prefix: the pkg-config program"
  # find_package(Tessel).
  rm -rf "$dir/cmake-build"
  cmake -S "$dir/cmake-app" -B "$dir/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" >"$dir/cmake.log" 2>&1 &&
    cmake --build "$dir/cmake-build" >>"$dir/cmake.log" 2>&1 || { fail "$prefix: find_package build"; cat "$dir/cmake.log"; }
  [ "$(LD_LIBRARY_PATH=$libdir "$dir/cmake-build/app")" = "$want" ] || fail "$prefix: the find_package program"
  # The installed programs.
  "$prefix/bin/tessel" version | grep -q "^tessel " || fail "$prefix: tessel version"
  mkdir -p "$dir/store"
  "$prefix/bin/tessel-token" init --store "$dir/store" --device I$RANDOM >/dev/null || fail "$prefix: tessel-token init"
  "$prefix/bin/tessel-token" list --store "$dir/store" --lib "$libdir/libsoftskf.so" | grep -q "^device I" ||
    fail "$prefix: tessel-token list through the installed libsoftskf.so"
}

cmake --install "$TESSEL_BUILD_DIR" --prefix "$dir/p1" >/dev/null || fail "cmake --install --prefix"
check "$dir/p1"

DESTDIR=$dir/stage cmake --install "$TESSEL_BUILD_DIR" --prefix /opt/tessel >/dev/null || fail "DESTDIR install"
[ -e "$dir/stage/opt/tessel/include/tessel/Tessel.h" ] || fail "DESTDIR: nothing under the stage"
mv "$dir/stage/opt/tessel" "$dir/moved"
check "$dir/moved"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "tool install: all checks passed"
