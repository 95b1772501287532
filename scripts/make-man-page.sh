#!/usr/bin/env bash
# Writes the manual page: the hand-written template with its OPTIONS taken
# from the usage text the program itself prints.
#   scripts/make-man-page.sh BINARY TEMPLATE VERSION OUTPUT [SOURCE_DIR]
# The page's date is SOURCE_DATE_EPOCH's when set, else the last commit's in
# SOURCE_DIR, else today's. Fails when the usage text lists no option or no
# home page, so a changed layout cannot slip into an empty page.
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 BINARY TEMPLATE VERSION OUTPUT [SOURCE_DIR]" >&2
  exit 2
fi
binary=$1 template=$2 version=$3 output=$4 source_dir=${5:-}

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
elif [ -n "$source_dir" ] && date=$(git -C "$source_dir" log -1 --format=%cs 2>/dev/null) &&
     [ -n "$date" ]; then
  :
else
  date=$(date -u +%Y-%m-%d)
fi

usage=$("$binary" --help | tr -d '\r')

# One .TP entry per option: "--name <kind>" in bold with the kind in italics,
# then the help text, its continuation lines filled into one paragraph.
options=$(printf '%s\n' "$usage" | awk '
  # Option names in the text keep their hyphens and are never hyphenated.
  function roff_text(text,    words, n, i, out) {
    gsub(/\\/, "\\e", text)
    n = split(text, words, " ")
    out = ""
    for (i = 1; i <= n; i++) {
      if (words[i] ~ /--/) {
        gsub(/-/, "\\-", words[i])
        words[i] = "\\%" words[i]
      }
      out = out (i > 1 ? " " : "") words[i]
    }
    if (out ~ /^[.'\'']/) out = "\\&" out
    return out
  }
  function roff_name(name) {
    gsub(/-/, "\\-", name)
    return name
  }
  /^Usage for / { listing = 1; next }
  !listing { next }
  /^  --/ {
    entry = substr($0, 3)
    split_at = match(entry, /   */)
    head = split_at ? substr(entry, 1, split_at - 1) : entry
    text = split_at ? substr(entry, split_at + RLENGTH) : ""
    n = split(head, parts, " ")
    print ".TP"
    if (n > 1) {
      kind = parts[2]
      gsub(/[<>]/, "", kind)
      printf ".BI \"%s \" %s\n", roff_name(parts[1]), kind
    } else {
      printf ".B %s\n", roff_name(parts[1])
    }
    if (text != "") print roff_text(text)
    count++
    next
  }
  /^      +[^ ]/ && count {
    sub(/^ +/, "")
    print roff_text($0)
    next
  }
  END { if (!count) exit 1 }
') || { echo "$0: no options in the usage text of $binary" >&2; exit 1; }

homepage=$(sed -n 's/^.*home page[^<]*<\([^>]*\)>.*$/\1/p' <<<"$usage")
homepage=${homepage%%$'\n'*}
if [ -z "$homepage" ]; then
  echo "$0: no home page in the usage text of $binary" >&2
  exit 1
fi

options_file=$(mktemp)
trap 'rm -f "$options_file"' EXIT
printf '%s\n' "$options" > "$options_file"
awk -v version="$version" -v date="$date" -v homepage="$homepage" -v options="$options_file" '
  $0 == "@OPTIONS@" {
    while ((getline line < options) > 0) print line
    next
  }
  {
    gsub(/@VERSION@/, version)
    gsub(/@DATE@/, date)
    gsub(/@HOMEPAGE@/, homepage)
    print
  }
' "$template" > "$output.tmp"
mv "$output.tmp" "$output"
