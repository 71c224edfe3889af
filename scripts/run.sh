#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kavo Velto. Without a display (no
# $DISPLAY and no $WAYLAND_DISPLAY) it runs under a virtual X server and says so.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

install_packages build display
check_node
build_tree "$KAVO_ROOT/build" -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  say "no display found: running Kavo Velto under xvfb-run (a virtual X server; nothing will be visible)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$KAVO_ROOT/build/kavo-velto" "$@"
fi
exec "$KAVO_ROOT/build/kavo-velto" "$@"
