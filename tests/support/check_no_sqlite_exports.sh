#!/usr/bin/env bash
# Fails when any executable built in the tree exports a dynamic sqlite3_ symbol.
set -euo pipefail
root=$1
checked=0
while IFS= read -r -d '' bin; do
  if file -b "$bin" 2>/dev/null | grep -q ELF || head -c4 "$bin" | grep -q ELF; then
    checked=$((checked + 1))
    if nm -D --defined-only "$bin" 2>/dev/null | grep -E '\bsqlite3_' ; then
      echo "FAIL: $bin exports sqlite3_ symbols"
      exit 1
    fi
  fi
done < <(find "$root/src" "$root/tests" "$root/bench" -maxdepth 2 -path '*/CMakeFiles' -prune -o -type f -perm -u+x ! -name '*.sh' -print0)
if [ "$checked" -eq 0 ]; then
  echo "FAIL: no binaries found under $root"
  exit 1
fi
echo "checked $checked binaries: no sqlite3_ exports"
