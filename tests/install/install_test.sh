#!/usr/bin/env bash
# Builds the program for a temporary prefix with the patch set at data/freepats,
# installs it, checks the installed files, and renders a corpus song from an
# unrelated folder with no -L or -c: the WAVE must equal the build tree's render
# made with data/quavelin.cfg and the General MIDI font the installed
# configuration names after it.
# Arguments: source folder, build-tree program, work folder, CMake generator,
# build type, C compiler, C++ compiler.
set -euo pipefail
source_dir=$1 tree_program=$2 work=$3 generator=$4 build_type=$5 c_compiler=$6 cxx_compiler=$7
song=$source_dir/tests/data/gm_freedoom_e1m1.mid
patch_dir=$source_dir/data/freepats
SKIP=77

if [ ! -d "$patch_dir/Tone_000" ] || [ ! -d "$patch_dir/Drum_000" ]; then
  echo "data/freepats not fetched"
  exit $SKIP
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
mkdir -p "$work"
cmake -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DQUAVELIN_PATCH_DIR="$patch_dir" -DQUAVELIN_TESTS=OFF >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
rm -rf "$prefix"
cmake --install "$work/build" >/dev/null

installed=(
  bin/quavelin share/quavelin/quavelin.cfg share/man/man1/quavelin.1 share/man/man5/quavelin.cfg.5
  share/applications/quavelin.desktop share/icons/hicolor/scalable/apps/quavelin.svg
)
for file in "${installed[@]}"; do
  [ -f "$prefix/$file" ] || fail "$file not installed"
done
[ -x "$prefix/bin/quavelin" ] || fail "bin/quavelin is not executable"
grep -qx "dir $patch_dir" "$prefix/share/quavelin/quavelin.cfg" ||
  fail "the installed quavelin.cfg does not name $patch_dir"
grep -qx "soundfont /usr/share/sounds/sf2/default-GM.sf2" "$prefix/share/quavelin/quavelin.cfg" ||
  fail "the installed quavelin.cfg does not name the General MIDI font"

# Each PNG icon is as wide and high as the folder it sits in says.
for size in 16 22 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/quavelin.png
  [ -f "$png" ] || fail "${size}x${size} icon not installed"
  read -r width height < <(od -An -j16 -N8 -tu1 "$png" |
    awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
  [ "$width" = "$size" ] && [ "$height" = "$size" ] ||
    fail "${size}x${size} icon is ${width}x${height}"
done

elsewhere=$(mktemp -d)
trap 'rm -rf "$elsewhere"' EXIT
cd "$elsewhere"

# The installed configuration is found through the compiled-in data folder:
# nothing goes to standard error.
version_err=$("$prefix/bin/quavelin" --version 2>&1 >/dev/null) || fail "--version failed"
[ -z "$version_err" ] || fail "--version from an unrelated folder: $version_err"

"$prefix/bin/quavelin" -id -Ow -o installed.wav "$song" >installed.log 2>&1 ||
  { cat installed.log; fail "the installed program failed"; }
printf 'dir %s\nsource quavelin.cfg\nsoundfont /usr/share/sounds/sf2/default-GM.sf2\n' \
  "$source_dir/data" >tree.cfg
"$tree_program" -id -Ow -o tree.wav -c "$elsewhere/tree.cfg" "$song" >tree.log 2>&1 ||
  { cat tree.log; fail "the build-tree program failed"; }
grep -i "can't\|couldn't" installed.log && fail "the installed program reported errors"
[ "$(stat -c %s tree.wav)" -gt 100000 ] || fail "the build-tree render is too short"
cmp installed.wav tree.wav || fail "the installed program renders differently"
echo "installed render equals the build-tree render: $(stat -c %s installed.wav) bytes"
