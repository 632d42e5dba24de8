#!/bin/sh
# The package installed by pip into a virtual environment without a network:
# a copy of python/ built against the build tree's static library, then a
# song rendered with it from outside the source tree.
# Usage: pip_install_test.sh REPOSITORY BUILD_DIR WORK_DIR
set -eu
repository=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cp -r "$repository/python" "$work/source"
rm -rf "$work/source/build" "$work/source"/*.egg-info
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
QUAVELIN_LIBRARY="$build/libquavelin.a" QUAVELIN_INCLUDE="$repository/include" \
  "$work/venv/bin/pip" install -q --no-build-isolation --no-index --no-cache-dir "$work/source"
cd "$repository/data"
env -u PYTHONPATH "$work/venv/bin/python" -c '
import sys, quavelin
assert quavelin.__file__.startswith(sys.argv[1]), quavelin.__file__
frames = quavelin.Synth(rate=22050, config="quavelin.cfg").render("joplin_maple_leaf_rag.mid")
assert frames.shape[0] > 22050 * 60 and frames.shape[1] == 2
print("installed:", quavelin.__file__, frames.shape)
' "$work/venv"
