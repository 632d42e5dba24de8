# Shared set-up for scripts/test, scripts/demo and scripts/bench: packages,
# patch set, build.
# Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
PATCH_DIR="$ROOT/data/freepats"

# Debian packages the build and the tests need: rsvg-convert draws the icons,
# mandoc and groff check the manual pages, desktop-file-validate the desktop entry.
PACKAGES=(cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev gzip
  librsvg2-bin mandoc groff-base desktop-file-utils
  libasound2-dev                                       # the sound device output
  libsndfile1-dev                                      # the panel's media player, FLAC and Ogg files
  libvorbis-dev                                        # compressed SoundFonts' samples
  timgm6mb-soundfont fluid-soundfont-gm musescore-general-soundfont  # the font tests
  pulseaudio pulseaudio-utils libasound2-plugins       # the tests' private sound server, parec
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 libgl-dev  # the control panel
  jackd2 libjack-jackd2-dev                            # JACK audio and MIDI, the tests' dummy server
  dbus playerctl                                       # the panel on a private session bus
  python3-dev pybind11-dev python3-numpy python3-pytest strace      # the Python package and its tests
  python3-venv python3-pip python3-setuptools                      # its offline pip install
  python3-dask python3-distributed                                 # corpus rendering on a cluster
  xvfb xauth x11-utils imagemagick openbox sox xdotool # scripts/screenshot, the panel on a real X server
  libbenchmark-dev                                     # cmake --preset bench, scripts/bench
  fluidsynth python3-numpy                             # the font voices' reference renders, compared
  dpkg-dev file binutils                               # the library's package and exports tests
  lv2-dev liblilv-dev lilv-utils sordi jalv)           # the LV2 plugin, its validation and its host tests
# What bench/compare.sh needs besides (it installs them): the two peer renderers and a
# General MIDI font to compare with, callgrind for instruction counts, time and python3 to
# measure.
BENCH_PACKAGES=(wildmidi fluidsynth fluid-soundfont-gm valgrind time python3)
# What `cpack -G DEB` needs besides: dpkg-shlibdeps finds the library dependencies.
PACKAGE_TOOLS=(dpkg-dev file)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
}

install_packages() {
  local missing=()
  for package in "${PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt_update_once
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

# The patch set: only the package's patch tree is unpacked, into data/freepats.
fetch_patches() {
  if [ -d "$PATCH_DIR/Tone_000" ] && [ -d "$PATCH_DIR/Drum_000" ]; then return; fi
  echo "Fetching the patch set into $PATCH_DIR"
  local work
  work="$(mktemp -d)"
  if ! (cd "$work" && apt-get download freepats >/dev/null 2>&1); then
    apt_update_once
    (cd "$work" && apt-get download freepats >/dev/null)
  fi
  dpkg-deb -x "$work"/freepats_*.deb "$work/unpacked"
  rm -rf "$PATCH_DIR"
  mkdir -p "$(dirname "$PATCH_DIR")"
  mv "$work/unpacked/usr/share/midi/freepats" "$PATCH_DIR"
  rm -rf "$work"
}

build_project() {
  cmake --preset default >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
}
