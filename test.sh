#!/usr/bin/env bash
# Installs what is missing, checks the layer rules of the includes, builds,
# and runs every test.
source "$(dirname "$0")/scripts/common.sh"
install_packages
step "checking the layer rules"
python3 "$TOP/scripts/check_layers.py" "$TOP" || die "an include breaks the layer rules"
build build
step "running the tests"
ctest --test-dir "$TOP/build" --output-on-failure -j "$JOBS" || die "tests failed"
step "all tests passed"
