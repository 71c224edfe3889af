#!/usr/bin/env bash
# Every folder and file that docs/architecture.md names must exist, so the map cannot
# silently drift from the tree. A name with "*" (a module's header and source, a family
# of tests) must match at least one file. Names with a <placeholder> are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
missing=0 checked=0
while read -r name; do
  checked=$((checked + 1))
  if [[ $name == *'*'* ]]; then
    compgen -G "$name" >/dev/null || { echo "docs/architecture.md names $name, which matches nothing"; missing=1; }
  elif [ ! -e "$name" ]; then
    echo "docs/architecture.md names $name, which does not exist"
    missing=1
  fi
done < <(grep -oE '`(src|tests|web|bench|scripts|tools|docs)/[^` ]*`' docs/architecture.md | tr -d '`' | grep -v '<' | sort -u)
[ "$checked" -gt 20 ] || { echo "found only $checked paths in docs/architecture.md"; exit 1; }
[ "$missing" -eq 0 ] && echo "architecture map: $checked paths, all present"
exit "$missing"
