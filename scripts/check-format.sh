#!/usr/bin/env bash
# Checks that every C++ source of src/, tests/ and bench/ is formatted as
# .clang-format says (clang-format-14); lists the files that are not.
#   scripts/check-format.sh         check
#   scripts/check-format.sh --fix   format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format-14}"
mapfile -t files < <(find src tests bench -path '*/build' -prune -o \
                       -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sort)
if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
if ! report=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1); then
  echo "not formatted (scripts/check-format.sh --fix):" >&2
  printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/  \1/p' | sort -u >&2
  exit 1
fi
echo "formatting checked: ${#files[@]} files"
