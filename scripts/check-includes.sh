#!/usr/bin/env bash
# Checks that every include in src/ runs downward through the layers listed
# in cmake/layers.txt (bottom first): a file may include its own folder and
# the folders listed above it, never one listed below it. A folder named with
# an outside header folder (a second word, such as "libssh") is the only one
# that may include <that/...>. Every folder of src/ must be listed, and every
# project include must name a listed folder.
#   scripts/check-includes.sh [ROOT]   (ROOT: the tree to check, default: this one)
# Prints each violation and exits with status 1 when there is any.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
layers="$root/cmake/layers.txt"
src="$root/src"
if [ ! -f "$layers" ] || [ ! -d "$src" ]; then
  echo "check-includes: no $layers or $src" >&2
  exit 2
fi

# Every source folder, as "dir <path>", then every include, as
# "<file>:<line>:<include directive>".
{
  (cd "$src" && find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -printf 'dir %h\n' |
     sed 's|^dir \./|dir |; s|^dir \.$|dir .|' | sort -u)
  (cd "$src" && grep -rnH -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' \
     --include='*.cpp' --include='*.hpp' --include='*.h' . | sed 's|^\./||')
} | awk -v layers="$layers" '
function folderOf(path,    best, name) {
    best = ""
    for (name in rank) {
        if ((path == name || index(path, name "/") == 1) && length(name) > length(best)) {
            best = name
        }
    }
    return best
}
function dirOf(path) {
    if (path !~ /\//) {
        return "."
    }
    sub(/\/[^\/]*$/, "", path)
    return path
}
function report(text) {
    print "check-includes: " text
    failures++
}
BEGIN {
    count = 0
    while ((getline line < layers) > 0) {
        sub(/#.*/, "", line)
        n = split(line, word, /[[:space:]]+/)
        first = 1
        while (first <= n && word[first] == "") first++
        if (first > n) continue
        name = word[first]
        if (name in rank) {
            report("cmake/layers.txt lists " name " twice")
            continue
        }
        rank[name] = count++
        if (first + 1 <= n && word[first + 1] != "") owner[word[first + 1]] = name
    }
    if (count == 0) report("cmake/layers.txt lists no folder")
}
$1 == "dir" {
    if (folderOf($2) == "") report("src/" $2 " is in no layer of cmake/layers.txt")
    next
}
{
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    lineNo = rest; sub(/:.*/, "", lineNo)
    directive = substr(rest, length(lineNo) + 2)
    mine = folderOf(dirOf(file))
    if (mine == "") next  # reported with its folder
    if (match(directive, /"[^"]*"/)) {
        target = substr(directive, RSTART + 1, RLENGTH - 2)
        theirs = folderOf(dirOf(target))
        if (theirs == "") {
            report("src/" file ":" lineNo ": \"" target "\" names no folder of cmake/layers.txt")
        } else if (rank[theirs] > rank[mine]) {
            report("src/" file ":" lineNo ": upward include of \"" target "\": " theirs \
                   " is a layer above " mine)
        }
        edges++
        edgeFile[edges] = file; edgeLine[edges] = lineNo
        edgeTarget[edges] = target; edgeFolder[edges] = mine
    } else if (match(directive, /<[^>]*>/)) {
        target = substr(directive, RSTART + 1, RLENGTH - 2)
        top = target; sub(/\/.*/, "", top)
        if (target ~ /\// && (top in owner)) {
            if (owner[top] != mine) {
                report("src/" file ":" lineNo ": <" target "> is for " owner[top] " alone")
            } else {
                exposes[file] = top
            }
        }
    }
}
END {
    # A header exposes an outside library when it includes it, or includes a
    # header that exposes it; only the owning folder may include such headers.
    do {
        changed = 0
        for (k = 1; k <= edges; k++) {
            if ((edgeTarget[k] in exposes) && !(edgeFile[k] in exposes)) {
                exposes[edgeFile[k]] = exposes[edgeTarget[k]]
                changed = 1
            }
        }
    } while (changed)
    for (k = 1; k <= edges; k++) {
        lib = exposes[edgeTarget[k]]
        if (lib != "" && owner[lib] != edgeFolder[k]) {
            report("src/" edgeFile[k] ":" edgeLine[k] ": \"" edgeTarget[k] "\" brings <" lib \
                   "/...> outside " owner[lib])
        }
    }
    if (failures > 0) {
        print "check-includes: " failures " violation(s)"
        exit 1
    }
    print "check-includes: " edges " includes run down the " count " layers"
}'
