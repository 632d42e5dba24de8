# The benchmark scripts' common start (sourced): where the project is, the
# program under test, a scratch folder removed at exit, a pinned core for
# single-core timings, and medians.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DATA="$ROOT/data"  # holds quavelin.cfg and the patch set

# bench_program [preset]: BIN is $QUAVELIN when given; otherwise the preset's
# build of the program (bench: build-bench, default: build), built first.
bench_program() {
  local preset="${1:-bench}" folder=build
  [ "$preset" = bench ] && folder=build-bench
  if [ -n "${QUAVELIN:-}" ]; then
    BIN="$QUAVELIN"
    return
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build "$ROOT/$folder" --target quavelin -j 2 >/dev/null
  BIN="$ROOT/$folder/quavelin"
}

# bench_needs_patches name: ends the script, naming it, without the patch set.
bench_needs_patches() {
  if [ ! -f "$DATA/quavelin.cfg" ] || [ ! -d "$DATA/freepats" ]; then
    echo "$1: $DATA/quavelin.cfg and $DATA/freepats are needed (scripts/demo fetches the patches)" >&2
    exit 1
  fi
}

# A scratch folder, removed at exit after whatever BENCH_AT_EXIT says to do.
WORK="$(mktemp -d)"
BENCH_AT_EXIT=":"
trap 'eval "$BENCH_AT_EXIT"; rm -rf "$WORK"' EXIT

PIN=()
if command -v taskset >/dev/null; then PIN=(taskset -c 0); fi

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
