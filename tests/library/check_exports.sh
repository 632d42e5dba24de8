#!/usr/bin/env bash
# The shared library exports the C API and nothing else: every defined dynamic
# symbol is a quavelin_* function, and the API's core calls are among them.
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sed 's/@.*//')
others=$(grep -v '^quavelin_' <<<"$symbols" || true)
if [ -n "$others" ]; then
  echo "exported besides the API:"; echo "$others"; exit 1
fi
for name in quavelin_new quavelin_error quavelin_open_file quavelin_open_memory quavelin_render_s16 \
  quavelin_render_f32 quavelin_seek quavelin_song_frames quavelin_close quavelin_delete quavelin_version; do
  grep -qx "$name" <<<"$symbols" || { echo "$name is not exported"; exit 1; }
done
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libquavelin.so.0 ] || { echo "SONAME is '$soname'"; exit 1; }
echo "$(wc -l <<<"$symbols") symbols, all quavelin_*; SONAME $soname"
