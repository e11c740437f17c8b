#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
source "$(dirname "$0")/scripts/common.sh"
install_packages
build build
step "running the tests"
ctest --test-dir "$TOP/build" --output-on-failure -j "$JOBS" || die "tests failed"
step "all tests passed"
