#!/usr/bin/env bash
# The plugin's bundle, in the build tree and as installed: lv2_validate checks
# its descriptions against the LV2 schemas (sord_validate), lv2info lists the
# plugin with its ports, presets and extensions, and the module exports only
# the LV2 entry point.
# Arguments: the build tree's bundle, a work folder, the build folder.
# Exits 77 (skipped) where the LV2 tools are missing.
set -euo pipefail
bundle=$1 work=$2 build_dir=$3
uri=urn:quavelin:synth

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in lv2_validate lv2info sord_validate; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done

validate() {
  local output
  output=$(lv2_validate "$1"/*.ttl 2>&1) || fail "lv2_validate failed on $1: $output"
  grep -q "Found 0 errors" <<<"$output" || fail "lv2_validate on $1: $(grep -v '^Skipping' <<<"$output")"
  if grep -q "^warning" <<<"$output"; then fail "lv2_validate warns on $1: $(grep '^warning' <<<"$output")"; fi
}

describe() {
  local info
  info=$(LV2_PATH=$(dirname "$1"):/usr/lib/lv2 lv2info "$uri" 2>&1) || fail "lv2info does not know $uri in $1: $info"
  grep -q "Class: *Instrument" <<<"$info" || fail "not an instrument: $info"
  for symbol in events notify out_left out_right gain reverb chorus voices; do
    grep -q "Symbol: *$symbol\$" <<<"$info" || fail "port $symbol missing"
  done
  for preset in Plain Room Quiet "Few voices"; do
    grep -qE "^[[:space:]]*$preset" <<<"$info" || fail "preset $preset not listed"
  done
  grep -q "ext/state#interface" <<<"$info" || fail "no state interface"
  grep -q "ext/worker#interface" <<<"$info" || fail "no worker interface"
  grep -q "lv2/midnam#interface" <<<"$info" || fail "no interface for bank and program names"
}

exports() {
  local symbols
  symbols=$(nm -D --defined-only "$1"/quavelin_lv2.so | awk '$2 ~ /[TDBR]/ {print $3}')
  [ "$symbols" = lv2_descriptor ] || fail "the module exports more than lv2_descriptor: $symbols"
}

for check in validate describe exports; do "$check" "$bundle"; done

rm -rf "$work"
cmake --install "$build_dir" --prefix "$work/prefix" --component plugin >/dev/null
installed=$(find "$work/prefix" -type d -name quavelin.lv2)
[ -n "$installed" ] || fail "the bundle was not installed"
for file in manifest.ttl quavelin.ttl presets.ttl fonts_only.cfg quavelin_lv2.so; do
  [ -f "$installed/$file" ] || fail "$file not installed in $installed"
done
for check in validate describe exports; do "$check" "$installed"; done
echo "the bundle is valid, in the build tree and installed"
