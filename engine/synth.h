// A synthesizer: the records of every layer that make one instance (its
// settings, file access, messages, reader, banks and instruments, output and
// engine), owned by one object. Every layer's functions take the record they
// work on; a synthesizer hands out its own.
// Threads: a synthesizer is used by one thread at a time (the threads it
// starts are given it); different synthesizers may run on different threads
// at once. What stays process-wide is read-only after start (tables, kernel
// choice) or the program's alone (stop signals, the interfaces, the sound
// device).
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
// empty banks, and output through its own copy of the given mode (not opened);
// null when memory runs out.
Synth* new_synth(const OutputMode* output);
// Frees every record, table, instrument and font of the synthesizer.
void delete_synth(Synth* synth);
// Gives the synthesizer the setup of another: its settings, search path, bank
// and drum set definitions and font names (nothing loaded). For synthesizers
// that play what the program would.
void copy_synth_setup(Synth* to, Synth* from);
// The last steps before the engine plays, once its configuration and options
// are read: the control ratio from the output rate (unless one was set) and
// the default patch, when one is named.
void prepare_synth(EngineState& engine);
// The control ratio from the output rate, unless one was set.
void derive_control_ratio(EngineState& engine);
// The synthesizer's own records.
Settings* synth_settings_of(Synth* synth);
FileState* synth_files_of(Synth* synth);
BankState* synth_banks_of(Synth* synth);
ReaderState* synth_reader_of(Synth* synth);
OutputState* synth_output_of(Synth* synth);
EngineState* synth_engine_of(Synth* synth);
// The synthesizer's own copy of the mode it was made with.
OutputMode* synth_output_mode(Synth* synth);
// Sends the synthesizer's messages to target instead of the installed sink
// (nullptr: the sink). The target must outlive the synthesizer's use of it.
void set_synth_messages(Synth* synth, const MessageTarget* target);
// Makes mode the synthesizer's output (the program's mode chosen by -O),
// with the synthesizer's messages.
void select_synth_output(Synth* synth, OutputMode* mode);
