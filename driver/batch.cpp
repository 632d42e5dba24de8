// Batch rendering (--jobs): songs rendered N at a time, each by a synthesizer
// of its own on a thread of its own, each into its own file in a directory.
// Every synthesizer writes through its own copy of the file mode's record, so
// the jobs' files share nothing but the mode's operations.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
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
#include "output/output.h"

namespace {

// A job's messages wait until its song ends, then go out together under one
// lock: each song's lines stay whole and together.
std::mutex message_lock;

struct HeldMessage {
  int type;
  int level;
  std::string text;
  const char* format;  // warnings and errors of one format are said once a song
  int repeats;         // how many more of its format came
};

struct JobMessages {
  MessageTarget target;
  std::vector<HeldMessage> held;
};

bool is_problem(int type) { return type == MSG_WARNING || type == MSG_ERROR; }

int hold_message(void* context, int type, int level, const char* format, va_list args) {
  auto* messages = static_cast<JobMessages*>(context);
  if (is_problem(type)) {
    for (HeldMessage& held : messages->held)
      if (held.format == format) {
        held.repeats++;
        return 0;
      }
  }
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(size_t(length > 0 ? length : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  messages->held.push_back({type, level, std::move(text), is_problem(type) ? format : nullptr, 0});
  return 0;
}

[[gnu::format(printf, 3, 4)]] void pass_on(int type, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  send_to_sink(type, level, format, args);
  va_end(args);
}

// Messages go out under the lock; on a terminal the progress line is cleared first.
void release_messages(JobMessages& messages, bool clear_progress) {
  std::lock_guard lock(message_lock);
  if (clear_progress && !messages.held.empty()) {
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
  for (const HeldMessage& held : messages.held) {
    if (held.repeats > 0) {
      pass_on(held.type, held.level, "%s (and %d more like it)", held.text.c_str(), held.repeats);
    } else {
      pass_on(held.type, held.level, "%s", held.text.c_str());
    }
  }
  messages.held.clear();
}

// A song's base name without its last extension.
std::string song_stem(const char* song) {
  std::string name = std::strcmp(song, "-") == 0 ? "stdin" : song;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

// DIR/NAME.EXT for every song, in order; a name a song before it took gets
// -2, -3 ... (and the message says so): no render overwrites another.
std::vector<std::string> output_paths(const char* directory, const char* extension, int count, char** songs) {
  std::string folder = directory;
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::vector<std::string> paths;
  std::set<std::string> taken;
  for (int i = 0; i < count; i++) {
    const std::string stem = song_stem(songs[i]);
    std::string name = stem + extension;
    for (int n = 2; !taken.insert(name).second; n++) name = stem + "-" + std::to_string(n) + extension;
    if (name != stem + extension)
      message(nullptr, MSG_WARNING, LVL_NORMAL, "%s: written as %s (an earlier song has its name)", songs[i],
              name.c_str());
    paths.push_back(folder + name);
  }
  return paths;
}

struct Batch {
  const std::vector<std::string>& paths;
  const BatchFiles& files;
  int period;  // frames per render call; 0: whole blocks
  char** songs;
  int count;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  bool progress_in_place;  // standard output is a terminal: one progress line, rewritten
};

struct JobResult {
  int failed_songs = 0;
  int write_error = 0;
};

// "[37/200] song.mid" as each song starts: rewritten in place on a
// terminal, one line each otherwise.
void show_progress(const Batch& batch, int index) {
  std::lock_guard lock(message_lock);
  const int started = index + 1;
  const char* song = batch.songs[index];
  if (batch.progress_in_place) {
    std::fprintf(stdout, "\r\033[K[%d/%d] %s", started, batch.count, song);
  } else {
    std::fprintf(stdout, "[%d/%d] %s\n", started, batch.count, song);
  }
  std::fflush(stdout);
}

// ---- Labels ----
// NAME.notes.csv and NAME.json beside the song's file; 0, or -1.
int write_song_labels(Synth* synth, const Batch& batch, int index, uint64_t frames) {
  EngineState& engine = *synth_engine_of(synth);
  const std::string& path = batch.paths[size_t(index)];
  const OutputMode& mode = *synth_output_of(synth)->current_output;
  const std::string base = path.substr(0, path.size() - std::strlen(batch_file_extension(mode.letter)));
  int32_t count = 0;
  const NoteLabel* notes = engine_labels(engine, &count);
  const char* fonts[64];
  const int font_count = std::min(read_soundfont_paths(synth_banks_of(synth), fonts, 64), 64);
  const RenderRecord record{batch.songs[index], path.c_str(), mode.sample_rate, frames,
                            engine_song_length(engine), count, fonts, font_count,
                            synth_settings_of(synth), mode.letter, batch.files.stems,
                            batch.files.stems_by_track};
  if (write_note_labels(base + ".notes.csv", notes, count) != 0) return -1;
  return write_render_record(base + ".json", record);
}

// Each song starts from a fresh reader and engine, so that its file is the
// same whichever job renders it, and after whichever song. It is written as
// NAME.part and takes its name once complete: a failed or stopped render
// leaves nothing that looks like a whole file.
void render_song(Synth* synth, const Batch& batch, int index, JobResult& result) {
  EngineState& engine = *synth_engine_of(synth);
  const std::string& path = batch.paths[size_t(index)];
  const std::string part = path + ".part";
  OutputMode* mode = synth_output_of(synth)->current_output;
  mode->file_name = part.c_str();
  mode->file.final_name = path.c_str();
  mode->handle = -1;
  if (mode->open(mode) < 0) {
    if (!result.write_error) result.write_error = EIO;
    return;
  }
  reset_midi_reader(synth_reader_of(synth));
  reset_engine(engine);
  set_song_render_period(engine, batch.period);
  StemFiles* stems = nullptr;
  if (batch.files.stems) {
    const char* extension = batch_file_extension(mode->letter);
    stems = new_stem_files(mode, path.substr(0, path.size() - std::strlen(extension)).c_str(), extension,
                           batch.files.stems_by_track);
    const StemSink sink{stems, write_stem_files};
    if (stems && set_engine_stems(engine, true, &sink) != 0) {
      delete_stem_files(stems, false);
      stems = nullptr;
    }
    set_stems_by_track(engine, batch.files.stems_by_track);
  }
  const bool labelled = batch.files.labels && set_engine_labels(engine, true) == 0;
  const uint64_t frames_before = synth_output_of(synth)->frames_written;
  const int failed_before = failed_song_count(engine);
  const int played = play_one_file(engine, batch.songs[index]);
  result.failed_songs += failed_song_count(engine) - failed_before;
  mode->close(mode);
  const bool complete = played >= 0 && mode->write_error == 0 && stop_signal() == 0 &&
                        failed_song_count(engine) == failed_before;
  if (labelled && complete && write_song_labels(synth, batch, index, synth_output_of(synth)->frames_written -
                                                                          frames_before) != 0 &&
      !result.write_error)
    result.write_error = EIO;
  if (labelled) set_engine_labels(engine, false);
  if (stems) {
    set_engine_stems(engine, false, nullptr);
    const int stems_error = delete_stem_files(stems, complete);
    if (stems_error && !result.write_error) result.write_error = stems_error;
  }
  if (!complete || std::rename(part.c_str(), path.c_str()) != 0) unlink(part.c_str());
  if (mode->write_error && !result.write_error) result.write_error = mode->write_error;
  mode->write_error = 0;
  mode->file_name = "";
  mode->file.final_name = nullptr;
}

void run_job(Synth* synth, Batch& batch, JobResult& result) {
  JobMessages messages{{hold_message, nullptr}, {}};
  messages.target.context = &messages;
  set_synth_messages(synth, &messages.target);
  EngineState& engine = *synth_engine_of(synth);
  prepare_synth(engine);
  open_named_soundfonts(synth_banks_of(synth), loading_of(engine));
  release_messages(messages, batch.progress_in_place);
  for (;;) {
    if (stop_signal() != 0) break;
    int index = batch.next.fetch_add(1);
    if (index >= batch.count) break;
    show_progress(batch, index);
    const int failed_before = result.failed_songs;
    render_song(synth, batch, index, result);
    if (result.failed_songs != failed_before) batch.failed.fetch_add(1);
    batch.done.fetch_add(1);
    release_messages(messages, batch.progress_in_place);
  }
  set_synth_messages(synth, nullptr);
}

// The end of a batch: how many songs were rendered and failed, and how fast.
void show_summary(const Batch& batch, double seconds) {
  const int done = batch.done.load(), failed = batch.failed.load();
  if (batch.progress_in_place) std::fputs("\r\033[K", stdout);
  std::fprintf(stdout, "Rendered %d of %d songs (%d failed) in %.2f s: %.1f songs per second\n", done - failed,
               batch.count, failed, seconds, seconds > 0 ? double(done) / seconds : 0.0);
  std::fflush(stdout);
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

int render_batch(Synth* program, int jobs, const char* directory, int period, int count, char** songs,
                 const BatchFiles& files) {
  const OutputMode& template_mode = *synth_output_of(program)->current_output;
  const char* extension = batch_file_extension(template_mode.letter);
  if (!extension) return EXIT_ERROR;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> paths = output_paths(directory, extension, count, songs);
  Batch batch{paths, files, period, songs, count, {0}, {0}, {0}, isatty(STDOUT_FILENO) != 0};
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
  show_summary(batch, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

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
