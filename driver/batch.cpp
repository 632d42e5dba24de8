// Batch rendering (--jobs): songs rendered N at a time, each by a synthesizer
// of its own on a thread of its own, each into its own file in a directory.
// Every synthesizer writes through its own copy of the file mode's record, so
// the jobs' files share nothing but the mode's operations.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "driver/driver.h"
#include "engine/engine.h"
#include "engine/synth.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "midi/midi.h"

namespace {

// A job's messages wait until its song ends, then go out together under one
// lock: each song's lines stay whole and together.
std::mutex message_lock;

struct HeldMessage {
  int type;
  int level;
  std::string text;
};

struct JobMessages {
  MessageTarget target;
  std::vector<HeldMessage> held;
};

int hold_message(void* context, int type, int level, const char* format, va_list args) {
  auto* messages = static_cast<JobMessages*>(context);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(size_t(length > 0 ? length : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  messages->held.push_back({type, level, std::move(text)});
  return 0;
}

[[gnu::format(printf, 3, 4)]] void pass_on(int type, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  send_to_sink(type, level, format, args);
  va_end(args);
}

void release_messages(JobMessages& messages) {
  std::lock_guard lock(message_lock);
  for (const HeldMessage& held : messages.held) pass_on(held.type, held.level, "%s", held.text.c_str());
  messages.held.clear();
}

// DIR/NAME.EXT for a song: its base name without its last extension.
std::string output_path(const char* directory, const char* song, const char* extension) {
  std::string name = std::strcmp(song, "-") == 0 ? "stdin" : song;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name + extension;
}

struct Batch {
  const char* directory;
  const char* extension;
  int period;  // frames per render call; 0: whole blocks
  char** songs;
  int count;
  std::atomic<int> next{0};
};

struct JobResult {
  int failed_songs = 0;
  int write_error = 0;
};

// Each song starts from a fresh reader and engine, so that its file is the
// same whichever job renders it, and after whichever song.
void render_song(Synth* synth, const Batch& batch, const char* song, JobResult& result) {
  EngineState& engine = *synth_engine_of(synth);
  std::string path = output_path(batch.directory, song, batch.extension);
  OutputMode* mode = synth_output_of(synth)->current_output;
  mode->file_name = path.c_str();
  mode->handle = -1;
  if (mode->open(mode) < 0) {
    if (!result.write_error) result.write_error = EIO;
    return;
  }
  reset_midi_reader(synth_reader_of(synth));
  reset_engine(engine);
  set_song_render_period(engine, batch.period);
  const int played = play_one_file(engine, song);
  result.failed_songs += failed_song_count(engine);
  mode->close(mode);
  if (played < 0) unlink(path.c_str());  // an unreadable song leaves no file
  if (mode->write_error && !result.write_error) result.write_error = mode->write_error;
  mode->write_error = 0;
  mode->file_name = "";
}

void run_job(Synth* synth, Batch& batch, JobResult& result) {
  JobMessages messages{{hold_message, nullptr}, {}};
  messages.target.context = &messages;
  set_synth_messages(synth, &messages.target);
  EngineState& engine = *synth_engine_of(synth);
  prepare_synth(engine);
  open_named_soundfonts(synth_banks_of(synth), loading_of(engine));
  release_messages(messages);
  for (;;) {
    if (stop_signal() != 0) break;
    int index = batch.next.fetch_add(1);
    if (index >= batch.count) break;
    render_song(synth, batch, batch.songs[index], result);
    release_messages(messages);
  }
  set_synth_messages(synth, nullptr);
}

}  // namespace

const char* batch_file_extension(char mode_letter) {
  struct Ending {
    char letter;
    const char* extension;
  };
  static constexpr Ending endings[] = {
      {'w', ".wav"}, {'r', ".raw"}, {'f', ".flac"}, {'v', ".ogg"}, {'o', ".opus"}};
  for (const Ending& e : endings)
    if (e.letter == mode_letter) return e.extension;
  return nullptr;
}

int render_batch(Synth* program, int jobs, const char* directory, int period, int count, char** songs) {
  const OutputMode& template_mode = *synth_output_of(program)->current_output;
  const char* extension = batch_file_extension(template_mode.letter);
  if (!extension) return EXIT_ERROR;
  Batch batch{directory, extension, period, songs, count};
  const int threads = jobs < count ? jobs : count;
  std::vector<Synth*> synths;
  for (int i = 0; i < threads; i++) {
    Synth* synth = new_synth(&template_mode);
    if (!synth) break;
    copy_synth_setup(synth, program);
    synths.push_back(synth);
  }
  std::vector<JobResult> results(synths.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < synths.size(); i++)
    workers.emplace_back(run_job, synths[i], std::ref(batch), std::ref(results[i]));
  for (std::thread& worker : workers) worker.join();
  for (Synth* synth : synths) delete_synth(synth);
  if (synths.empty()) return EXIT_OUTPUT_FAILURE;

  int failed = 0;
  int write_error = 0;
  for (const JobResult& result : results) {
    failed += result.failed_songs;
    if (!write_error) write_error = result.write_error;
  }
  if (stop_signal() != 0) return EXIT_SIGNAL_BASE + stop_signal();
  if (write_error) return EXIT_OUTPUT_FAILURE;
  return failed != 0 ? EXIT_ERROR : 0;
}
