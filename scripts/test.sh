#!/usr/bin/env bash
# Installs the build and test dependencies, builds, starts the test peers, runs every
# test and stops the peers. Exits non-zero on any failure. Extra arguments go to ctest
# (for example `scripts/test.sh -R Session` or `scripts/test.sh -L unit`).
#
# The peers live in scripts/peers/ (see load_peers in lib.sh).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

load_peers

install_packages build test browser "${PEER_PACKAGES[@]}"
check_node

build_dir=${KAVO_TEST_BUILD_DIR:-$KAVO_ROOT/build-test}
build_tree "$build_dir"

start_peers test

jobs=${KAVO_TEST_JOBS:-$(nproc)}
cd "$build_dir"
KAVO_KEYRING_TIMEOUT=${KAVO_KEYRING_TIMEOUT:-2400} "$KAVO_ROOT/scripts/with-keyring.sh" ctest --output-on-failure --timeout 300 -j "$jobs" "$@"
