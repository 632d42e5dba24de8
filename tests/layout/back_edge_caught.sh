#!/usr/bin/env bash
# The folder check itself: a tree with one include running back up (base/
# including engine/) and one running down must fail, naming only the first;
# the plugin including a source folder (it has the public C API alone) fails too.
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
mkdir -p "$tree/plugin"
echo '#include "quavelin/quavelin.h"' >"$tree/plugin/plugin.cpp"
echo '#include "engine/engine.h"' >"$tree/plugin/inside.cpp"
output="$("$check" "$tree" || true)"
grep -q 'back edge: plugin/inside.cpp includes engine/' <<<"$output" || { echo "$output"; exit 1; }
if grep -q 'plugin/plugin.cpp' <<<"$output"; then echo "the public header reported: $output"; exit 1; fi
echo "back edge caught"
