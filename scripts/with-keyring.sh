#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring, so that Secret Service code can be exercised without a
# desktop session and without touching the user's real keyrings.
#
#   scripts/with-keyring.sh CMD [ARGS...]
#
# The exit status is the command's. KAVO_KEYRING_TIMEOUT (seconds, default
# 300) bounds the whole run, daemon included.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon timeout od; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring: '$tool' not found (packages: dbus gnome-keyring coreutils)" >&2
    exit 127
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/kavo-keyring.XXXXXXXX")
cleanup() {
  # The daemon may still be writing into the folder for a moment after the
  # bus went away; a second attempt covers that.
  rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root"; }
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$root/home" "$root/data" "$root/cache" "$root/config"
mkdir -m 700 "$root/runtime"

# gnome-keyring refuses to create the login keyring with an empty password
# (it would want a prompt on a display), so every run gets a random one.
pw=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')

set +e
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$root/home" \
  XDG_DATA_HOME="$root/data" \
  XDG_CACHE_HOME="$root/cache" \
  XDG_CONFIG_HOME="$root/config" \
  XDG_RUNTIME_DIR="$root/runtime" \
  KAVO_KEYRING_PW="$pw" \
  timeout --kill-after=10 "${KAVO_KEYRING_TIMEOUT:-300}" \
  dbus-run-session -- sh -c '
    pw=$KAVO_KEYRING_PW
    unset KAVO_KEYRING_PW
    if ! printf %s "$pw" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
      echo "with-keyring: gnome-keyring-daemon did not start" >&2
      exit 125
    fi
    exec "$@"' with-keyring "$@"
rc=$?
set -e
if [ "$rc" -eq 124 ]; then
  echo "with-keyring: timed out after ${KAVO_KEYRING_TIMEOUT:-300}s" >&2
fi
exit "$rc"
