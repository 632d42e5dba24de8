// Program driver: settings, start-up and command line, file access and memory,
// configuration files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

constexpr size_t ALLOC_LIMIT = 2097152;     // largest single allocation, bytes
constexpr int NAME_BUFFER_SIZE = 1024;      // last_opened_name: 1023 characters and a zero
constexpr int PATCH_NAME_SIZE = 256;        // default_patch_file: 255 characters and a zero
constexpr int MAX_POLYPHONY = 48;
constexpr int EXIT_OUTPUT_FAILURE = 2;     // the output did not open, or a write to it failed
constexpr int EXIT_ALLOC_FAILURE = 10;
constexpr int EXIT_SIGNAL_BASE = 128;      // + the number of the signal that stopped the run

// ---- Settings, written during start-up ----
extern int polyphony;             // voices the engine may sound at once, 1..48
extern int control_ratio;         // output samples per control update, 1..255; 0 = derive from rate
extern int amplification;         // master amplification, percent
extern uint32_t drum_channels;    // bit n-1: MIDI channel n plays from the drum sets
extern uint32_t quiet_channels;   // bit n-1: events of MIDI channel n are dropped
extern int default_program;       // 0..127; -1 while the default patch replaces every program
extern char default_patch_file[PATCH_NAME_SIZE];
extern int antialiasing;
extern int fast_decay;
extern int fast_panning;
extern int unload_instruments;
extern const char* program_name;  // argument 0 after its last '/'

// Restores every setting to its start value.
void reset_settings();

// ---- Start-up and command line ----
// The whole program: returns the exit status (0, 1, 2, 3, or 128 + a stop signal).
int quavelin_main(int argc, char** argv);
void print_usage();
// Stores value and returns 0 when low <= value <= high; else reports and returns -1.
int check_range(int* destination, long value, long low, long high, const char* label);
// 0 clears the mask, 1..16 sets a channel, -1..-16 clears one; else reports and returns -1.
int apply_channel_option(uint32_t* mask, long value, const char* label);
int select_output_mode(const char* text);  // 0, or 1 on error
int select_interface(const char* text);    // 0, or 1 on error

// ---- File access ----
struct SearchPathEntry {
  char* directory;
  SearchPathEntry* next;
};
extern SearchPathEntry* search_path;        // first entry is the most recently added
extern char last_opened_name[NAME_BUFFER_SIZE];

// A sequential byte stream: a plain file, a decompressor's pipe, standard input,
// or bytes in memory. No seeking: skipping is reading.
struct InputStream {
  FILE* file;
  pid_t child;   // decompressor process of a pipe, else 0
  int borrowed;  // 1: not ours to close (standard input)
  void* bytes;   // copy behind a memory stream, freed on close
  int error;     // errno of the first failed read, 0 while none failed
};

void prepend_search_dir(const char* directory);
// noise: 0 reports nothing, 1 failures other than "not found", 2 also "not found".
InputStream* locate_and_open(const char* name, int decompress, int noise);
InputStream* open_maybe_compressed(const char* path, int decompress);
void close_input(InputStream* stream);
void skip_input(InputStream* stream, long count);
// Reads up to size bytes; returns the number read (short at end of stream or on error).
size_t read_input(InputStream* stream, void* buffer, size_t size);
// The errno of the stream's first failed read, or 0 when it simply ended.
int input_error(const InputStream* stream);
// Streams over standard input and over a copy of bytes in memory (tests, fuzzing).
InputStream* stdin_input();
InputStream* memory_input(const void* bytes, size_t size);
// The system's text for an error number, "Unexpected end of file" for 0.
const char* error_text(int error_number);

// Allocates size bytes; ends the program (status 10) above ALLOC_LIMIT or on exhaustion.
void* checked_alloc(size_t size);

// Forgets every directory added to the search path.
void reset_search_path();

// ---- Stopping on SIGINT and SIGTERM ----
// Installs the handlers: the first of these signals asks the player to stop at
// the next block (stop_signal() then gives its number), a second one ends the
// program at once. release_stop_signals puts the earlier handlers back.
void catch_stop_signals();
void release_stop_signals();
int stop_signal();  // 0 while no stop was asked for
void reset_stop_signal();

// ---- Configuration files ----
extern int source_depth;
// 0 when the whole file was read, -1 when it could not be opened or nesting is
// too deep, -2 when reading stopped at an error.
int load_config(const char* name);
