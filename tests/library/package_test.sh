#!/usr/bin/env bash
# The Debian package made from the build tree holds the library beside the
# program: the shared library and its development link, the static library,
# the header, quavelin.pc and the CMake package, with a shlibs file naming
# libquavelin.so.0 and an ldconfig trigger.
# Arguments: the build tree's CPack configuration, work folder.
set -euo pipefail
config=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in /lib/libquavelin.so.0 /lib/libquavelin.so /lib/libquavelin.a /include/quavelin/quavelin.h \
  /lib/pkgconfig/quavelin.pc /lib/cmake/Quavelin/QuavelinConfig.cmake /bin/quavelin; do
  grep -q "$path\$" <<<"$contents" || grep -q "${path/\/lib\//\/lib\/[^/]*\/}\$" <<<"$contents" ||
    fail "$path is not in the package"
done
# The LV2 plugin's bundle, where the build tree made one.
if [ -d "$(dirname "$config")/lv2/quavelin.lv2" ]; then
  for file in quavelin_lv2.so manifest.ttl quavelin.ttl presets.ttl fonts_only.cfg; do
    grep -q "/lib/\(.*/\)\?lv2/quavelin.lv2/$file\$" <<<"$contents" || fail "the plugin's $file is not in the package"
  done
fi
dpkg-deb -e "$deb" "$work/control"
grep -qx 'libquavelin 0 quavelin (= [0-9.]*)' "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
echo "$(basename "$deb") holds the program and the library"
