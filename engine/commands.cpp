// Player commands from the interface, and moving the playing position: a seek
// resets every channel and replays the controller events before the new position.
#include "base/settings.h"
#include "engine/engine_internal.h"
#include "output/output.h"

namespace {

int no_command(void*, int*) { return CMD_NONE; }
void show_nothing(void*) {}
void show_no_name(void*, const char*) {}
void show_no_value(void*, int) {}
void show_no_pair(void*, int, int) {}

}  // namespace

// The start value: nothing shown, no commands.
constexpr PlayerCallbacks silent_player_callbacks = {
    .context = nullptr,
    .poll_command = no_command,
    .refresh = show_nothing,
    .reset_display = show_nothing,
    .show_file_name = show_no_name,
    .show_total_time = show_no_value,
    .show_current_time = show_no_value,
    .show_note = show_no_value,
    .show_master_volume = show_no_value,
    .show_program = show_no_pair,
    .show_volume = show_no_pair,
    .show_expression = show_no_pair,
    .show_panning = show_no_pair,
    .show_sustain = show_no_pair,
    .show_pitch_bend = show_no_pair,
};

namespace {

constexpr int RESTART_WINDOW_SECONDS = 2;  // CMD_PREVIOUS within this goes to the previous file

// A sample position from a 64-bit sum, kept inside 0 .. INT32_MAX.
int32_t clamp_position(int64_t position) {
  if (position < 0) return 0;
  return position > INT32_MAX ? INT32_MAX : int32_t(position);
}

void change_volume(EngineState& engine, int value) {
  int64_t percent = int64_t(engine.settings->amplification) + value;
  if (percent < 0) percent = 0;
  if (percent > MAX_AMPLIFICATION) percent = MAX_AMPLIFICATION;
  engine.settings->amplification = int(percent);
  update_master_gain(engine);
  const int limit = voice_slots(engine);
  for (int voice = 0; voice < limit; voice++) {
    if (engine.voices[voice].state == VS_IDLE) continue;
    update_voice_gains(engine, voice);  // released and dying voices too
    refresh_levels(engine, voice);
  }
  engine.player_callbacks->show_master_volume(engine.player_callbacks->context, engine.settings->amplification);
}

}  // namespace

void set_player_callbacks(EngineState& engine, const PlayerCallbacks* callbacks) {
  engine.player_callbacks = callbacks ? callbacks : &silent_player_callbacks;
}

const char* cmd_name(int command) {
  switch (command) {
    case CMD_NONE: return "CMD_NONE";
    case CMD_QUIT: return "CMD_QUIT";
    case CMD_NEXT: return "CMD_NEXT";
    case CMD_PREVIOUS: return "CMD_PREVIOUS";
    case CMD_FORWARD: return "CMD_FORWARD";
    case CMD_BACK: return "CMD_BACK";
    case CMD_JUMP: return "CMD_JUMP";
    case CMD_RESTART: return "CMD_RESTART";
    case CMD_PREVIOUS_FILE: return "CMD_PREVIOUS_FILE";
    case CMD_VOLUME: return "CMD_VOLUME";
    case CMD_LOAD_FILE: return "CMD_LOAD_FILE";
    case CMD_TUNE_END: return "CMD_TUNE_END";
    default: return "?";
  }
}

int service_commands(EngineState& engine) {
  bool moved = false;
  for (;;) {
    int value = 0;
    const int command = engine.player_callbacks->poll_command(engine.player_callbacks->context, &value);
    switch (command) {
      case CMD_NONE:
        return moved ? CMD_JUMP : CMD_NONE;
      case CMD_QUIT:
      case CMD_NEXT:
      case CMD_PREVIOUS_FILE:
      case CMD_LOAD_FILE: discard_output(*engine.output); return command;
      case CMD_PREVIOUS:
        discard_output(*engine.output);
        return engine.play_position < RESTART_WINDOW_SECONDS * output_rate(engine)
                   ? CMD_PREVIOUS_FILE
                   : CMD_RESTART;
      case CMD_FORWARD: {
        const int32_t t = clamp_position(int64_t(engine.play_position) + value);
        if (t >= engine.song_length) return CMD_NEXT;  // queued audio stays: no discard
        seek_to(engine, t);
        moved = true;
        break;
      }
      case CMD_BACK:
        seek_to(engine,
                engine.play_position > value ? clamp_position(int64_t(engine.play_position) - value) : 0);
        moved = true;
        break;
      case CMD_JUMP:
        discard_output(*engine.output);
        if (value >= engine.song_length) return CMD_NEXT;
        seek_to(engine, clamp_position(value));
        return CMD_JUMP;
      case CMD_RESTART:
        seek_to(engine, 0);
        discard_output(*engine.output);
        moved = true;
        break;
      case CMD_VOLUME: change_volume(engine, value); break;
      default:
        break;  // unassigned codes and results that are no commands
    }
  }
}

void seek_to(EngineState& engine, int32_t t) {
  if (engine.play_position > t) engine.play_position = 0;
  reset_all_channels(engine);
  reset_effects(engine);  // nothing rings on across a jump
  if (engine.stems) reset_stem_effects(engine);
  if (engine.labels) restart_labels(engine);  // the labels start afresh from the seek
  engine.buffered_frames = 0;  // rendered frames not yet written are dropped
  engine.written_frames = 0;
  engine.written_peak = 0;
  engine.buffer_cursor = engine.mix_buffer;
  engine.event_cursor = engine.event_list;
  if (t != 0) replay_controls(engine, t);
  update_master_gain(engine);  // a font song's master volume, as the events before t left it
  engine.player_callbacks->reset_display(engine.player_callbacks->context);
}

void replay_controls(EngineState& engine, int32_t t) {
  clear_voices(engine);
  while (engine.event_cursor->time < t) {
    if (engine.event_cursor->type == PE_END) {
      engine.play_position = engine.event_cursor->time;  // the song ends before t: stay on PE_END
      return;
    }
    update_channel_state(engine, *engine.event_cursor);  // without sound or display
    engine.event_cursor++;
  }
  // The last event before t is dispatched again by the loop, with sound: a
  // note that started just before t sounds from t on.
  if (engine.event_cursor != engine.event_list) engine.event_cursor--;
  engine.play_position = t;
}
