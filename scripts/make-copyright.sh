#!/usr/bin/env bash
# Writes the Debian copyright file (machine-readable format) from the licence
# the program itself carries (--license) and the home page its usage names.
#   scripts/make-copyright.sh BINARY OUTPUT
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY OUTPUT" >&2
  exit 2
fi
binary=$1 output=$2

licence=$("$binary" --license | tr -d '\r')
usage=$("$binary" --help | tr -d '\r')
homepage=$(sed -n 's/^.*home page[^<]*<\([^>]*\)>.*$/\1/p' <<<"$usage")
homepage=${homepage%%$'\n'*}
title=${licence%%$'\n'*}
holders=$(sed -n 's/^Copyright (c) //p' <<<"$licence")
holders=${holders%%$'\n'*}
case "$title" in
  "MIT License") name=Expat ;;  # Debian's name for this MIT variant
  *) echo "$0: unknown licence: $title" >&2; exit 1 ;;
esac
if [ -z "$holders" ] || [ -z "$homepage" ]; then
  echo "$0: no copyright line or no home page from $binary" >&2
  exit 1
fi

{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: halyx-proxy"
  echo "Source: $homepage"
  echo
  echo "Files: *"
  echo "Copyright: $holders"
  echo "License: $name"
  # The terms after the copyright line; an empty line is " ." in this format.
  printf '%s\n' "$licence" | sed -n '/^Copyright (c) /,$p' | tail -n +2 |
    sed -e '/./,$!d' -e 's/^$/./' -e 's/^/ /'
} > "$output.tmp"
mv "$output.tmp" "$output"
