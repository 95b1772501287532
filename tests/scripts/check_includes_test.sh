#!/usr/bin/env bash
# The include check on a copy of the tree: it passes on the copy as it is, and
# fails, naming the file and the rule, on each violation planted in it.
#   tests/scripts/check_includes_test.sh ROOT
set -euo pipefail
root="$1"
check="$root/scripts/check-includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/cmake"
  cp -r "$root/src" "$work/tree/src"
  cp "$root/cmake/layers.txt" "$work/tree/cmake/"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_violation NAME EXPECTED-TEXT: the check fails and says EXPECTED-TEXT.
expect_violation() {
  local name="$1" expected="$2" output
  if output=$("$check" "$work/tree" 2>&1); then
    fail "$name: the check passed"
    return
  fi
  if ! grep -qF -- "$expected" <<<"$output"; then
    fail "$name: expected \"$expected\" in:"
    echo "$output"
  fi
}

fresh_copy
if ! output=$("$check" "$work/tree" 2>&1); then
  fail "the unchanged copy: $output"
fi

# A low layer includes a high one.
fresh_copy
printf '#include "console/shutdown.hpp"\n' >> "$work/tree/src/common/result.cpp"
expect_violation "upward include" \
  'src/common/result.cpp:'
expect_violation "upward include names the layers" \
  'upward include of "console/shutdown.hpp": console is a layer above common'

# A sub-folder includes the folder above it (gateway's wiring sits above its parts).
fresh_copy
printf '#include "gateway/gateway.hpp"\n' >> "$work/tree/src/gateway/registry/registry.cpp"
expect_violation "include of the wiring from below" \
  'upward include of "gateway/gateway.hpp": gateway is a layer above gateway/registry'

# libssh outside the SSH side, directly and through a header.
fresh_copy
printf '#include <libssh/libssh.h>\n' >> "$work/tree/src/gateway/session/session.cpp"
expect_violation "libssh outside its folder" '<libssh/libssh.h> is for gateway/ssh alone'
fresh_copy
printf '#include "gateway/ssh/libssh_handles.hpp"\n' >> "$work/tree/src/gateway/session/pumps.cpp"
expect_violation "a header that brings libssh" \
  '"gateway/ssh/libssh_handles.hpp" brings <libssh/...> outside gateway/ssh'

# A folder the order does not know, and an include of one.
fresh_copy
mkdir -p "$work/tree/src/extras"
printf '// nothing\n' > "$work/tree/src/extras/extra.hpp"
expect_violation "an unlisted folder" 'src/extras is in no layer of cmake/layers.txt'
fresh_copy
printf '#include "extras/extra.hpp"\n' >> "$work/tree/src/telnet/negotiation.cpp"
expect_violation "an include of an unlisted folder" \
  '"extras/extra.hpp" names no folder of cmake/layers.txt'

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "include check: every planted violation was caught"
