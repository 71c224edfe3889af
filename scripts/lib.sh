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
  fi
  cmake -S "$KAVO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  ninja -C "$dir"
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
