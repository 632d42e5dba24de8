// Program driver: start-up and command line, configuration files. The
// settings block, file access and stop requests, which every subsystem uses,
// are in the base folder: base/settings.h, base/files.h, base/stop_signals.h.
// Threads: main thread only, before the interface starts and after it stops.
#pragma once

#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/settings.h"
#include "base/stop_signals.h"

constexpr int EXIT_ERROR = 1;           // a command-line or configuration error, or a song not played
constexpr int EXIT_OUTPUT_FAILURE = 2;  // the output did not open, or a write to it failed
constexpr int EXIT_SOURCE_FAILURE = 4;  // --live: a source could not be opened
constexpr int EXIT_SIGNAL_BASE = 128;   // + the number of the signal that stopped the run

// ---- Start-up and command line ----
// The whole program, played by the program's synthesizer: returns the exit
// status (0, 1, 2, 3, or 128 + a stop signal).
struct Synth;
int quavelin_main(Synth* synth, int argc, char** argv);
void print_usage();
// Stores value and returns 0 when low <= value <= high; else reports and returns -1.
int check_range(int* destination, long value, long low, long high, const char* label);
// 0 clears the mask, 1..16 sets a channel, -1..-16 clears one; else reports and returns -1.
int apply_channel_option(uint32_t* mask, long value, const char* label);
// The value of --reverb and --chorus (on, off, or a return level 0..127: on
// at that level) or, with level null, of --limiter (on or off): 0 after
// setting *mode (1 on, 0 off) and *level, or -1 for anything else.
int parse_effect_switch(const char* text, int* mode, int* level);
int select_output_mode(Synth* synth, const char* text);  // 0, or 1 on error
int select_interface(const char* text);    // 0, or 1 on error
// The song control options (--tempo, --transpose, --loop, --loop-style): 0,
// or -1 after saying what is wrong on standard error.
struct EngineState;
int apply_tempo_option(EngineState& engine, const char* text);
int apply_transpose_option(EngineState& engine, long semitones);
int apply_loop_option(EngineState& engine, long count);
int apply_loop_style_option(EngineState& engine, const char* name);

// ---- Batch rendering ----
// The ending of a batch's files for the file mode of the letter (".wav" for
// 'w', ".raw", ".flac", ".ogg", ".opus"), or null for a mode that is no file.
const char* batch_file_extension(char mode_letter);
// What a batch writes besides each song's mix: stems, one file per channel
// that sounds (NAME.chNN.EXT).
struct BatchFiles {
  bool stems;
  bool stems_by_track;  // NAME.trNN.EXT, one file per track that sounds
  bool labels;  // NAME.notes.csv and NAME.json (driver/note_files.cpp)
};
// How a song's file was made, for NAME.json.
struct NoteLabel;
struct RenderRecord {
  const char* song;
  const char* file;
  int rate;
  uint64_t frames;
  int64_t last_event_frame;
  int notes;
  const char* const* fonts;
  int font_count;
  const Settings* settings;
  char mode_letter;
  bool stems;
  bool stems_by_track;
};
// 0, or -1 (nothing left at path).
int write_note_labels(const std::string& path, const NoteLabel* notes, int32_t count);
int write_render_record(const std::string& path, const RenderRecord& record);
// Renders the songs jobs at a time, each by a synthesizer of its own with the
// program's setup, into DIRECTORY/NAME.EXT (the current file mode's ending),
// every file the same as the song rendered alone. Returns the exit status.
int render_batch(Synth* program, int jobs, const char* directory, int period, int count, char** songs,
                 const BatchFiles& files);

// ---- Configuration files ----
constexpr int MAX_SOURCE_DEPTH = 50;  // nesting of "source" above this is refused
struct BankState;
// A file being read, as the file system knows it.
struct ConfigFile {
  dev_t device;
  ino_t inode;
};
// One reading of a configuration and the files it sources: the records it
// fills (settings, search path, bank tables and font names) and the files
// being read, the outermost first: a file met again further down the source
// chain is a loop and is not read again.
struct ConfigLoad {
  Settings* settings;
  FileState* files;
  BankState* banks;
  int depth = 0;  // files being read inside the outermost
  bool failed = false;  // a line too long or a source loop: the whole reading fails at its end
  ConfigFile reading[MAX_SOURCE_DEPTH + 2] = {};
};
// 0 when the whole file was read, -1 when it could not be opened, -2 when
// reading stopped at an error or went on past a line too long or a source
// loop; for a sourced file, CONFIG_SOURCE_LOOP when it is one already being
// read further up and CONFIG_TOO_DEEP beyond MAX_SOURCE_DEPTH (both reported
// by the line that sourced it).
constexpr int CONFIG_SOURCE_LOOP = -3;
constexpr int CONFIG_TOO_DEEP = -4;
int load_config(ConfigLoad& load, const char* name);
