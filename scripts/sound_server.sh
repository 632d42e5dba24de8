# A private sound server for the tests: a PulseAudio daemon with one null sink
# (quavelin_test, 44100 Hz stereo, recordable exactly through its monitor),
# in its own runtime folder and under a process name of its own, so that it
# never meets another daemon and what stops "pulseaudio" elsewhere on the
# machine (another user's session, pulseaudio --kill, killall) leaves it be.
# Sourced, not run:
#   start_sound_server   # exports XDG_RUNTIME_DIR, PULSE_SERVER, ... for what follows
#   ensure_sound_server  # before a sound test: starts it again, once, if it has gone
#   stop_sound_server

SOUND_SINK=quavelin_test

SOUND_SCRIPT="$(readlink -f "${BASH_SOURCE[0]}")"

# The daemon, started from a copy of another name: its process is
# "quavelin-sound", not "pulseaudio".
launch_sound_daemon() {
  cp "$(command -v pulseaudio)" "$SOUND_DIR/quavelin-sound"  # a copy: the daemon runs itself again by its own path
  # As root, without a session bus: no D-Bus, no default script, nothing that
  # lets the daemon end by itself.
  "$SOUND_DIR/quavelin-sound" --daemonize=yes -n --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-null-sink sink_name=$SOUND_SINK rate=44100 channels=2 norewinds=1" \
    --log-target=file:"$SOUND_DIR/daemon.log" 2>/dev/null
  local tries=0
  until pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 50 ]; then
      echo "The test sound server did not start; see $SOUND_DIR/daemon.log" >&2
      return 1
    fi
    sleep 0.1
  done
  pactl set-default-sink "$SOUND_SINK"
  pactl set-sink-volume "$SOUND_SINK" 100%
}

start_sound_server() {
  SOUND_DIR="$(mktemp -d "${TMPDIR:-/tmp}/quavelin-sound-XXXXXX")"
  mkdir -p "$SOUND_DIR/state"
  printf 'autospawn = no\n' >"$SOUND_DIR/client.conf"
  export SOUND_DIR
  export XDG_RUNTIME_DIR="$SOUND_DIR"
  export PULSE_STATE_PATH="$SOUND_DIR/state"
  export PULSE_CLIENTCONFIG="$SOUND_DIR/client.conf"
  export PULSE_SERVER="unix:$SOUND_DIR/pulse/native"
  export QUAVELIN_TEST_SINK="$SOUND_SINK"
  export QUAVELIN_SOUND_SCRIPT="$SOUND_SCRIPT"
  launch_sound_daemon
}

# 0 when the server answers; one that has gone is started again in its folder
# (said on standard error), and 1 when that fails too.
ensure_sound_server() {
  [ -n "${SOUND_DIR:-}" ] || return 1
  pactl info >/dev/null 2>&1 && return 0
  echo "The test sound server had gone: starting it again" >&2
  launch_sound_daemon
}

stop_sound_server() {
  [ -n "${SOUND_DIR:-}" ] || return 0
  local pid
  pid="$(cat "$SOUND_DIR/pulse/pid" 2>/dev/null || true)"
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$SOUND_DIR"
  unset SOUND_DIR XDG_RUNTIME_DIR PULSE_STATE_PATH PULSE_CLIENTCONFIG PULSE_SERVER QUAVELIN_TEST_SINK \
    QUAVELIN_SOUND_SCRIPT
}
