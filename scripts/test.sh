#!/usr/bin/env bash
# Installs the build and test dependencies, builds, starts the test peers, runs every
# test and stops the peers. Exits non-zero on any failure. Extra arguments go to ctest
# (for example `scripts/test.sh -R Session` or `scripts/test.sh -L unit`).
#
# Peers live in scripts/peers/NAME.sh: each defines peer_NAME_start (which exports the
# variables its tests read) and peer_NAME_stop, and may name extra package lists in
# PEER_PACKAGES.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

PEER_PACKAGES=()
PEERS=()
for peer in "$KAVO_ROOT"/scripts/peers/*.sh; do
  [ -e "$peer" ] || continue
  source "$peer"
  PEERS+=("$(basename "$peer" .sh)")
done

install_packages build test browser "${PEER_PACKAGES[@]}"
check_node

build_dir=${KAVO_TEST_BUILD_DIR:-$KAVO_ROOT/build-test}
build_tree "$build_dir"

KAVO_TEST_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavo-test.XXXXXXXX")
chmod 755 "$KAVO_TEST_WORK"
export KAVO_TEST_WORK
started=()
stop_peers() {
  local i
  for (( i=${#started[@]}-1; i>=0; i-- )); do
    "peer_${started[$i]}_stop" || true
  done
  rm -rf "$KAVO_TEST_WORK"
}
trap stop_peers EXIT

for peer in "${PEERS[@]}"; do
  say "starting test peer: $peer"
  "peer_${peer}_start"
  started+=("$peer")
done

jobs=${KAVO_TEST_JOBS:-$(nproc)}
cd "$build_dir"
KAVO_KEYRING_TIMEOUT=${KAVO_KEYRING_TIMEOUT:-2400} "$KAVO_ROOT/scripts/with-keyring.sh" ctest --output-on-failure --timeout 300 -j "$jobs" "$@"
