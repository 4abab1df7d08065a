#!/usr/bin/env bash
# Checks that every project include under src/ points down the layers:
#   platform → storage → ai → identity, tree → server → shell
# (identity and tree may use ai, not each other; the window backend under
# platform/gtk is reached only by the program's entry points). Inside server,
# the parts point down too: http → tools → search. Prints each include that
# points the wrong way and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers each one may include, itself included.
declare -A allowed=(
  [platform]="platform"
  [storage]="platform storage"
  [ai]="platform storage ai"
  [identity]="platform storage ai identity"
  [tree]="platform storage ai tree"
  [server]="platform storage ai identity tree server"
  [shell]="platform storage ai identity tree server shell"
)

bad=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  from=${rel%%/*}
  [ "$from" = "$rel" ] && continue  # the entry points (src/*.cpp) may include anything
  while IFS=: read -r line target; do
    to=${target%%/*}
    ok=0
    for layer in ${allowed[$from]:-}; do
      [ "$layer" = "$to" ] && ok=1
    done
    # The window backend belongs to the entry points, not to the layers.
    if [[ "$target" == platform/gtk/* && "$rel" != platform/gtk/* ]]; then ok=0; fi
    # Inside server: search uses neither tools nor http; tools do not use http.
    if [[ "$rel" == server/search/* && "$target" =~ ^server/(tools|http)/ ]]; then ok=0; fi
    if [[ "$rel" == server/tools/* && "$target" == server/http/* ]]; then ok=0; fi
    if [ $ok -eq 0 ]; then
      echo "src/$rel:$line: $from includes \"$target\"" >&2
      bad=1
    fi
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/' |
           grep -E ':(platform|storage|ai|identity|tree|server|shell)/' || true)
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ $bad -ne 0 ]; then
  echo "[check-includes] includes must point down: platform → storage → ai → identity, tree → server → shell" >&2
  exit 1
fi
echo "[check-includes] every include points down the layers"
