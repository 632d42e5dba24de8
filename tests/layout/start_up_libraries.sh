#!/bin/sh
# What a render loads at start: the program and the C library need no Qt (the
# panel is a module) and no ALSA, sound file, JACK or Ogg Vorbis library
# (opened when first used). Each argument is a binary to check.
set -eu
status=0
for binary in "$@"; do
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for library in $needed; do
    case "$library" in
      libQt*|libasound*|libsndfile*|libjack*|libvorbis*|libFLAC*|libogg*|libopus*)
        echo "$binary needs $library at start" >&2
        status=1 ;;
    esac
  done
done
exit $status
