#!/usr/bin/env bash
# The folder check itself: a tree with one include running back up (base/
# including engine/) and one running down must fail, naming only the first.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/base" "$tree/engine"
echo '#include "engine/engine.h"' >"$tree/base/files.cpp"
echo '#include "base/files.h"' >"$tree/engine/voices.cpp"
if output="$("$check" "$tree")"; then
  echo "the check passed a tree with a back edge:"; echo "$output"; exit 1
fi
grep -q 'back edge: base/files.cpp includes engine/' <<<"$output" || { echo "$output"; exit 1; }
if grep -q 'engine/voices.cpp' <<<"$output"; then echo "downward include reported: $output"; exit 1; fi
echo "back edge caught"
