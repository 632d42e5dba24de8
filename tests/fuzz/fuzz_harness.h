// What every fuzz target sets up: an interface that formats each message
// without showing it, an output record for the sample rate, the one
// synthesizer of the run, and a check that stops the run where libFuzzer sees
// it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/synth.h"
#include "output/output.h"
#include "ui/ui.h"

using FuzzMessage = int (*)(int type, int level, const char* format, va_list args);

// Formats every message, so that each format string meets its arguments.
inline int formatting_message(int, int, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  return 0;
}

inline void ignore_note(void*, int) {}

inline InterfaceMode fuzz_interface;
inline OutputMode fuzz_output;

// Makes the fuzz records current (once per process): every message goes to
// take_message, at every level; the output runs at 44100 Hz until a target
// chooses another rate.
inline void install_fuzz_records(FuzzMessage take_message = formatting_message) {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_interface.name = "fuzz";
  fuzz_interface.verbosity = LVL_TRACE;
  fuzz_interface.message = take_message;
  fuzz_interface.player.show_note = ignore_note;
  fuzz_output.sample_rate = 44100;
  current_interface = &fuzz_interface;
  connect_current_interface();
}

// The synthesizer a target reads into, its current output fuzz_output itself
// (so a target may choose the rate there); its records by name.
struct FuzzSynth {
  Synth* synth;
  Settings& settings;
  FileState& files;
  BankState& banks;
  ReaderState& reader;
  OutputState& output;
};

inline FuzzSynth make_fuzz_synth() {
  Synth* synth = new_synth(&fuzz_output);
  if (!synth) std::abort();
  synth_output_of(synth)->current_output = &fuzz_output;
  return {synth,
          *synth_settings_of(synth),
          *synth_files_of(synth),
          *synth_banks_of(synth),
          *synth_reader_of(synth),
          *synth_output_of(synth)};
}

// Made on first use (after install_fuzz_records), kept for the whole run.
inline FuzzSynth& fuzz_synth() {
  static FuzzSynth made = make_fuzz_synth();
  return made;
}

// A scratch directory of the target's own, made once and removed with all
// it holds when the run ends. pattern ends in XXXXXX (mkdtemp) and is filled
// in; aborts when none can be made.
inline void make_scratch_directory(char* pattern) {
  static std::string made;
  if (!mkdtemp(pattern)) std::abort();
  made = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
}

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}
