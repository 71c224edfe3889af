#!/usr/bin/env bash
# Installs what the benchmarks need, builds them, starts the test peers and runs one
# benchmark program with the given arguments, for example
#   scripts/bench.sh mysql_query_bench --benchmark_repetitions=3
#   scripts/bench.sh capture_proxy_bench
#   scripts/bench.sh json_page_bench --runs 8
# The benchmarks are never part of scripts/test.sh: their figures go to the README.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

[ $# -ge 1 ] || { say "usage: scripts/bench.sh BENCH_NAME [benchmark arguments...]"; exit 2; }
bench=$1; shift

load_peers

install_packages build test bench "${PEER_PACKAGES[@]}"
check_node

build_dir=${KAVO_BENCH_BUILD_DIR:-$KAVO_ROOT/build-bench}
build_tree "$build_dir"

# Page benchmarks are Node scripts under web/bench/ that drive the built interface in
# Chromium; they need no peers.
if [ -f "$KAVO_ROOT/web/bench/$bench.mjs" ]; then
  exec node "$KAVO_ROOT/web/bench/$bench.mjs" --dist "$build_dir/web-dist" "$@"
fi

start_peers bench

# The benchmarks that open windows get a virtual display when there is none.
if { [ "$bench" = cold_start_bench ] || [ "$bench" = window_weight_bench ] || [ "$bench" = terminal_window_bench ]; } && [ -z "${DISPLAY:-}" ]; then
  # Not exec: the peers are stopped when this script exits.
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build_dir/bench/$bench" "$@"
  exit
fi
"$build_dir/bench/$bench" "$@"
