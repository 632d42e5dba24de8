// The console interface: messages and progress lines on a terminal stream.
#include <cstdio>

#include "base/stop_signals.h"
#include "engine/engine.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

// Where messages and progress lines go while the interface is open: standard
// output, or standard error when the audio itself goes to standard output.
FILE* message_stream = stdout;
// The output rate of the engine shown, for times in seconds.
int32_t shown_rate = 0;

int console_start(EngineState& engine, int, int using_stdout) {
  message_stream = using_stdout ? stderr : stdout;
  shown_rate = engine_output(engine).current_output->sample_rate;
  console_interface.opened = 1;
  return 0;
}

void console_stop() {
  std::fflush(message_stream);
  console_interface.opened = 0;
}

int console_poll_command(void*, int*) { return CMD_NONE; }

int console_message(int type, int level, const char* format, va_list args) {
  if (!message_passes(&console_interface, type, level)) return 0;
  FILE* stream = console_interface.opened ? message_stream : stderr;
  std::vfprintf(stream, format, args);
  std::fputc('\n', stream);
  return 0;
}

// A stop signal or a failed write ends the list too: the song it came in may
// have ended (in its tail) without stopping.
void console_run_playlist(EngineState& engine, int count, char** names) {
  shown_rate = engine_output(engine).current_output->sample_rate;
  for (int index = count > 0 ? 0 : -1;
       index >= 0 && stop_signal() == 0 && output_write_error(engine_output(engine)) == 0;)
    index = next_playlist_index(index, count, play_one_file(engine, names[index]));
}

const InterfaceMode& console_of(void* context) { return *static_cast<const InterfaceMode*>(context); }

void console_show_file_name(void* context, const char* name) {
  const InterfaceMode& console = console_of(context);
  if (console.verbosity >= 0 || console.trace_playing)
    std::fprintf(message_stream, "Playing %s\n", name);
}

// Whole seconds of output in a count of samples.
int seconds_of(int samples) {
  const int rate = shown_rate;
  return rate > 0 ? samples / rate : 0;
}

void console_show_total_time(void* context, int samples) {
  if (!console_of(context).trace_playing) return;
  int seconds = seconds_of(samples);
  std::fprintf(message_stream, "Total playing time: %3d min %02d s\n", seconds / 60, seconds % 60);
}

void console_show_current_time(void* context, int samples) {
  if (!console_of(context).trace_playing) return;
  int seconds = seconds_of(samples);
  std::fprintf(message_stream, "\r%3d:%02d", seconds / 60, seconds % 60);
  std::fflush(message_stream);
}

void nothing(void*) {}
void nothing_int(void*, int) {}
void nothing_pair(void*, int, int) {}

constexpr InterfaceMode start_values = {
    .name = "dumb interface",
    .letter = 'd',
    .verbosity = 1,
    .trace_playing = 0,
    .opened = 0,
    .start = console_start,
    .run_playlist = console_run_playlist,
    .stop = console_stop,
    .message = console_message,
    .player =
        {
            .context = &console_interface,
            .poll_command = console_poll_command,
            .refresh = nothing,
            .reset_display = nothing,
            .show_file_name = console_show_file_name,
            .show_total_time = console_show_total_time,
            .show_current_time = console_show_current_time,
            .show_note = nothing_int,
            .show_master_volume = nothing_int,
            .show_program = nothing_pair,
            .show_volume = nothing_pair,
            .show_expression = nothing_pair,
            .show_panning = nothing_pair,
            .show_sustain = nothing_pair,
            .show_pitch_bend = nothing_pair,
        },
};
}  // namespace

InterfaceMode console_interface = start_values;

int next_playlist_index(int index, int count, int result) {
  if (result == CMD_QUIT) return -1;
  if (result == CMD_PREVIOUS_FILE) return index > 0 ? index - 1 : 0;
  return index + 1 < count ? index + 1 : -1;
}

void reset_console_interface() {
  console_interface = start_values;
  message_stream = stdout;
  shown_rate = 0;
}
