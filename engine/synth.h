// A synthesizer: the records of every layer that make one instance (its
// settings, file access, messages, reader, banks and instruments, output and
// engine), owned by one handle. The layers reach the records of the
// synthesizer bound to the calling thread (synth_settings, synth_engine ...);
// while none is bound they reach the program's own.
// Threads: a synthesizer is bound to one thread at a time; different
// synthesizers may run on different threads at once. What stays process-wide
// is read-only after start (tables, kernel choice) or the program's alone
// (stop signals, the interfaces, the sound device).
#pragma once

#include "base/files.h"
#include "base/message.h"
#include "base/settings.h"
#include "output/output.h"

struct ReaderState;
struct BankState;
struct EngineState;

struct Synth;

// A synthesizer with start settings, only the data folder on its search path,
// empty banks, and output for the given mode (copied, not opened); null when
// memory runs out.
Synth* new_synth(const OutputMode* output);
// Frees every record, table, instrument and font of the synthesizer. It must
// not be bound to any thread.
void delete_synth(Synth* synth);
// Gives the synthesizer the setup of the one bound to the calling thread:
// its settings, search path, bank and drum set definitions and font names
// (nothing loaded). For synthesizers that play what the program would.
void copy_synth_setup(Synth* to);
// The last steps before the bound synthesizer plays, once its configuration
// and options are read: the control ratio from the output rate (unless one
// was set) and the default patch, when one is named.
void prepare_synth();
// The control ratio from the output rate, unless one was set.
void derive_control_ratio();
// The synthesizer's own records (for reading a configuration into them).
Settings* synth_settings_of(Synth* synth);
FileState* synth_files_of(Synth* synth);
BankState* synth_banks_of(Synth* synth);
ReaderState* synth_reader_of(Synth* synth);
OutputState* synth_output_of(Synth* synth);
EngineState* synth_engine_of(Synth* synth);
// The synthesizer's output mode (its own copy).
OutputMode* synth_output_mode(Synth* synth);
// Sends the synthesizer's messages to target instead of the installed sink
// (nullptr: the sink). The target must outlive the synthesizer's use of it.
void set_synth_messages(Synth* synth, const MessageTarget* target);

// The records a thread reaches: what bind_synth replaces and gives back.
struct SynthBinding {
  Settings* settings;
  FileState* files;
  const MessageTarget* messages;
  ReaderState* reader;
  BankState* banks;
  OutputState* output;
  EngineState* engine;
};
// Binds the synthesizer to the calling thread; returns the binding it replaced.
SynthBinding bind_synth(Synth* synth);
void restore_binding(const SynthBinding& binding);

// Binds a synthesizer for the life of the scope, then puts back what was bound.
class SynthScope {
 public:
  explicit SynthScope(Synth* synth) : saved_(bind_synth(synth)) {}
  ~SynthScope() { restore_binding(saved_); }
  SynthScope(const SynthScope&) = delete;
  SynthScope& operator=(const SynthScope&) = delete;

 private:
  SynthBinding saved_;
};
