#!/usr/bin/env bash
# Builds a Debug tree (so the asserts run) with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer in its own folder, starts the test peers and
# runs the native tests there: the unit tests and those that need sshd, PostgreSQL,
# MariaDB or the Secret Service, so the SSH, SFTP, database and capture code runs under
# the sanitizers too. The page and window tests are left out (they drive the
# interface, not new native paths). Extra arguments go to ctest (for example
# `scripts/sanitize.sh -R Json`). Exits non-zero on any failure or sanitizer report.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

load_peers

install_packages build test "${PEER_PACKAGES[@]}"
check_node

build_dir=${KAVO_SANITIZE_BUILD_DIR:-$KAVO_ROOT/build-sanitize}
build_tree "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address,undefined -DKAVO_BUILD_BENCH=OFF

start_peers sanitize

# Any report fails the run: the build does not recover from a UBSan report and ASan
# never does; stack traces name the faulting line.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# The tests that measure the process's own memory (suites named *Memory) are left out:
# ASan keeps freed memory in quarantine and adds its shadow, so their bounds measure the
# sanitizer, not the code. So is the capture's descriptor-flood test: it runs the
# process out of descriptors on purpose, and UBSan's check of an object's type then
# cannot open the pipe it probes memory through, and reports a valid object as having
# an invalid vptr. They all run in the normal build.
jobs=${KAVO_TEST_JOBS:-$(nproc)}
cd "$build_dir"
KAVO_KEYRING_TIMEOUT=${KAVO_KEYRING_TIMEOUT:-2400} "$KAVO_ROOT/scripts/with-keyring.sh" \
  ctest --output-on-failure --timeout 600 -j "$jobs" -LE 'browser|display' -E 'Memory\.|ADescriptorFlood' "$@"
