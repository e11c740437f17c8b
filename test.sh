#!/usr/bin/env bash
# Installs what is missing, checks the layer rules of the includes, builds,
# and runs every test; then builds for 32-bit Windows and runs the tests and
# a session of the programs under Wine (TESSEL_WINDOWS=0 leaves that out).
source "$(dirname "$0")/scripts/common.sh"
install_packages
step "checking the layer rules"
python3 "$TOP/scripts/check_layers.py" "$TOP" || die "an include breaks the layer rules"
build build
step "running the tests"
ctest --test-dir "$TOP/build" --output-on-failure -j "$JOBS" || die "tests failed"
step "all tests passed"

if [ "${TESSEL_WINDOWS:-1}" != 0 ]; then
  install_windows_packages
  "$TOP/scripts/win-deps.sh" "$TOP/build-win/deps" || die "the Windows dependencies could not be built"
  build build-win -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/mingw-i686.cmake" -DTESSEL_WIN_DEPS="$TOP/build-win/deps/prefix" \
    -DTESSEL_BENCH=OFF
  "$TOP/scripts/win-test.sh" "$TOP/build-win" "$TOP/build" || die "the Windows build failed under Wine"
  step "all tests passed under Wine"
fi
