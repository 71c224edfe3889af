#!/usr/bin/env bash
# End-to-end test of the desktop shell: runs the real application with its built
# interface in its self-test mode under a virtual X server, in a private data directory,
# and checks its report and screenshots (kept in OUT_DIR). Usage: e2e.sh KAVO_VELTO OUT_DIR
set -euo pipefail
app=$1
out=$2
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing: run scripts/test.sh (it installs xvfb and xauth)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-e2e.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export KAVO_DB_PATH=$work/kavo-velto.db NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1280x1024x24" "$app" --self-test "$out"
grep -q '"ok": true' "$out/self-test.json"
shots=(main-window.png tool-window.png)
for tool in markdown api database network ssh json developer; do shots+=("tool-$tool.png" "tool-$tool-dark-en.png"); done
for shot in "${shots[@]}"; do
  head -c 8 "$out/$shot" | od -An -tx1 | grep -q '89 50 4e 47 0d 0a 1a 0a'
  echo "screenshot: $out/$shot"
done
