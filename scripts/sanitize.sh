#!/usr/bin/env bash
# Builds a Debug tree (so the asserts run) with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own folder, and runs the unit tests there: the
# ones that need no peer. Extra arguments go to ctest (for example
# `scripts/sanitize.sh -R Json`). Exits non-zero on any failure or sanitizer report.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

install_packages build test
check_node

build_dir=${KAVO_SANITIZE_BUILD_DIR:-$KAVO_ROOT/build-sanitize}
build_tree "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address,undefined -DKAVO_BUILD_BENCH=OFF

# Any report fails the run: the build does not recover from a UBSan report and ASan
# never does; stack traces name the faulting line.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

jobs=${KAVO_TEST_JOBS:-$(nproc)}
cd "$build_dir"
ctest --output-on-failure --timeout 300 -j "$jobs" -L unit "$@"
