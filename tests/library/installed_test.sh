#!/usr/bin/env bash
# Installs the library component of the build tree into a temporary prefix and
# uses it as a user would, from C99: the C test built through pkg-config and
# through the CMake package (shared and static), the examples built through the
# CMake package. The test and the WAVE example must give exactly the program's
# render of the same song.
# Arguments: source folder, build folder, build-tree program, work folder,
# CMake generator, C compiler.
set -euo pipefail
source_dir=$1 build_dir=$2 program=$3 work=$4 generator=$5 c_compiler=$6
song=$source_dir/tests/data/smf_gm_percussion_all.mid
rate=22050

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
prefix=$work/prefix
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$prefix" --component library >/dev/null

[ -f "$prefix/include/quavelin/quavelin.h" ] || fail "quavelin.h not installed"
pc=$(find "$prefix" -name quavelin.pc)
[ -n "$pc" ] || fail "quavelin.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
for file in libquavelin.so.0 libquavelin.so libquavelin.a cmake/Quavelin/QuavelinConfig.cmake \
  cmake/Quavelin/QuavelinTargets.cmake; do
  [ -e "$libdir/$file" ] || fail "$file not installed in $libdir"
done
[ -L "$libdir/libquavelin.so" ] || fail "libquavelin.so is not the development link"
[ ! -e "$prefix/bin" ] || fail "the library component installed the program"

cd "$source_dir/data"  # where quavelin.cfg names the patch set
"$program" -idq -Ow -s $rate -o "$work/program.wav" "$song" || fail "the program's render failed"

# pkg-config, with the prefix moved from where the build tree would install it.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion quavelin)" = "$(sed -n 's/^Version: //p' "$pc")" ] || fail "pkg-config version"
# shellcheck disable=SC2046  # the flags are words
"$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "$source_dir/tests/library/c_api_test.c" \
  $(pkg-config --cflags --libs quavelin) -Wl,-rpath,"$(pkg-config --variable=libdir quavelin)" \
  -o "$work/c_api_test_pkgconfig" || fail "the C test does not build through pkg-config"
linked=$(ldd "$work/c_api_test_pkgconfig" | awk '/libquavelin/ { print $3 }')
[ "$(readlink -f "$linked")" = "$(readlink -f "$libdir/libquavelin.so.0")" ] ||
  fail "linked to $linked, not to the installed library"
"$work/c_api_test_pkgconfig" "$song" "$work/program.wav" $rate || fail "the C test through pkg-config"

# The CMake package.
cmake -S "$source_dir/tests/library/consumer" -B "$work/consumer" -G "$generator" \
  -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLES_DIR="$source_dir/examples" >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "find_package(Quavelin) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the CMake package's users do not build"; }
"$work/consumer/c_api_test" "$song" "$work/program.wav" $rate || fail "the C test through the CMake package"
"$work/consumer/c_api_test_static" "$song" "$work/program.wav" $rate || fail "the C test linked statically"
"$work/consumer/examples/render_to_wave" "$song" "$work/example.wav" $rate quavelin.cfg || fail "render_to_wave failed"
cmp "$work/example.wav" "$work/program.wav" || fail "render_to_wave's file is not the program's"
"$work/consumer/examples/two_threads" "$song" "$source_dir/tests/data/smf_c_major_scale.mid" quavelin.cfg ||
  fail "two_threads failed"
echo "installed library: pkg-config and CMake package users render the program's samples"
