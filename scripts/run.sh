#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kavo Velto.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

install_packages build
build_tree "$KAVO_ROOT/build" -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=OFF
exec "$KAVO_ROOT/build/kavo-velto" "$@"
