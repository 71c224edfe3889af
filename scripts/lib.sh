# Shared by scripts/run.sh and scripts/test.sh. Source it; do not run it.

KAVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '%s\n' "$*" >&2; }

# Installs every package named in the given lists (scripts/packages/NAME.txt) that is
# not installed yet.
install_packages() {
  local wanted=() missing=() list pkg
  for list in "$@"; do
    while read -r pkg; do
      pkg=${pkg%%#*}
      pkg=$(echo "$pkg" | tr -d '[:space:]')
      [ -n "$pkg" ] && wanted+=("$pkg")
    done < "$KAVO_ROOT/scripts/packages/$list.txt"
  done
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The web interface is built with Node.js (Vite 8 wants 20.19+ or 22.12+) and npm.
# Debian 12's own nodejs package is too old; say so plainly instead of failing deep
# inside the build.
check_node() {
  local version major minor
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    say "Kavo Velto's interface is built with Node.js and npm, and this machine lacks $(command -v node >/dev/null 2>&1 && echo npm || echo Node.js)."
    say "Install Node.js 20.19 or later (20.19+, or 22.12+) with npm, then run this script again."
    exit 1
  fi
  version=$(node --version 2>/dev/null)
  version=${version#v}
  major=${version%%.*}
  minor=${version#*.}
  minor=${minor%%.*}
  if ! [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] ||
     (( major < 20 || (major == 20 && minor < 19) || major == 21 || (major == 22 && minor < 12) )); then
    say "Node.js $version is too old to build Kavo Velto's interface: it needs 20.19 or later (20.19+, or 22.12+)."
    say "Install a newer Node.js with npm, then run this script again."
    exit 1
  fi
}

# Configures and builds into the given folder.
build_tree() {
  local dir=$1; shift
  local launcher=()
  # ccache keeps compiled objects between a session's builds and its CI run.
  # Paths are hashed relative to the checkout, so another clone of the same sources
  # (a worktree, CI's fresh clone) hits the same cache.
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$KAVO_ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    # Without these ccache refuses every compile that loads the precompiled header.
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  fi
  cmake -S "$KAVO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  # KAVO_BUILD_JOBS caps the parallel compiles (several checkouts building on one machine).
  ninja -C "$dir" ${KAVO_BUILD_JOBS:+-j "$KAVO_BUILD_JOBS"}
}

# A TCP port below the ephemeral range that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( (RANDOM % 20000) + 10000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# The test peers (scripts/peers/NAME.sh): each defines peer_NAME_start (which exports the
# variables its tests read) and peer_NAME_stop, and may name extra package lists in
# PEER_PACKAGES. load_peers sources them all into PEERS and PEER_PACKAGES.
load_peers() {
  PEER_PACKAGES=()
  PEERS=()
  local peer
  for peer in "$KAVO_ROOT"/scripts/peers/*.sh; do
    [ -e "$peer" ] || continue
    source "$peer"
    PEERS+=("$(basename "$peer" .sh)")
  done
}

# Starts every loaded peer in a fresh KAVO_TEST_WORK folder (named after $1) and stops
# them, newest first, when the script exits.
start_peers() {
  KAVO_TEST_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavo-$1.XXXXXXXX")
  chmod 755 "$KAVO_TEST_WORK"
  export KAVO_TEST_WORK
  STARTED_PEERS=()
  trap stop_peers EXIT
  local peer
  for peer in "${PEERS[@]}"; do
    say "starting test peer: $peer"
    "peer_${peer}_start"
    STARTED_PEERS+=("$peer")
  done
}

stop_peers() {
  local i
  for (( i=${#STARTED_PEERS[@]}-1; i>=0; i-- )); do
    "peer_${STARTED_PEERS[$i]}_stop" || true
  done
  rm -rf "$KAVO_TEST_WORK"
}
