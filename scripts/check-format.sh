#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format
# says (`clang-format -i <file>` formats one). Generated and third-party
# files are not ours and are not listed by git under these folders.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/[format] not formatted: /' >&2
  echo "[format] run: clang-format -i <file> (the style is in .clang-format)" >&2
  exit 1
fi
echo "[format] clean (${#files[@]} files)"
