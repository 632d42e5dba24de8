// Playback engine, public face: playing one file, the player commands an
// interface sends, and the engine's reset. Channels, voices, the event loop,
// the resampler and the mixer are declared in engine/engine_internal.h.
// Threads: everything here runs on the player thread; the engine's records
// (channels, voices, buffers) belong to that thread alone.
#pragma once

enum PlayerCommand {
  CMD_NONE = 0,
  CMD_QUIT = 1,
  CMD_NEXT = 2,
  CMD_PREVIOUS = 3,
  CMD_FORWARD = 4,   // value: samples
  CMD_BACK = 5,      // value: samples
  CMD_JUMP = 6,      // value: sample position
  CMD_RESTART = 8,
  CMD_PREVIOUS_FILE = 11,
  CMD_VOLUME = 12,   // value: percent to add
  CMD_LOAD_FILE = 13,
  CMD_TUNE_END = 14,
};
const char* cmd_name(int command);

// Plays one MIDI file ("-": standard input) through the current output mode;
// returns a PlayerCommand code telling the play list what comes next, or -1
// when the file could not be read.
int play_one_file(const char* name);
// Songs play_one_file could not play since the start (or the engine's reset):
// unreadable, not a MIDI file, or not one instrument for their notes.
extern int failed_songs;

// Returns channels, voices, counters and playback state to their start values.
void reset_engine();
