#!/usr/bin/env bash
# Installs what the benchmarks need, builds them, starts the test peers and runs one
# benchmark program with the given arguments, for example
#   scripts/bench.sh mysql_query_bench --benchmark_repetitions=3
#   scripts/bench.sh capture_proxy_bench
# The benchmarks are never part of scripts/test.sh: their figures go to the README.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

[ $# -ge 1 ] || { say "usage: scripts/bench.sh BENCH_NAME [benchmark arguments...]"; exit 2; }
bench=$1; shift

PEER_PACKAGES=()
PEERS=()
for peer in "$KAVO_ROOT"/scripts/peers/*.sh; do
  [ -e "$peer" ] || continue
  source "$peer"
  PEERS+=("$(basename "$peer" .sh)")
done

install_packages build test bench "${PEER_PACKAGES[@]}"
check_node

build_dir=${KAVO_BENCH_BUILD_DIR:-$KAVO_ROOT/build-bench}
build_tree "$build_dir"

KAVO_TEST_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavo-bench.XXXXXXXX")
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

"$build_dir/bench/$bench" "$@"
