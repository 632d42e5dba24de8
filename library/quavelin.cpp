// The C API (include/quavelin/quavelin.h): each quavelin_synth owns a Synth
// (engine/synth.h) and binds it to the calling thread for the length of every
// call; a song is played through the engine's song steps (engine/song_steps.h).
// Every call checks its handles against those given out, so a closed song or a
// deleted synthesizer is refused rather than followed.
#include "quavelin/quavelin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/files.h"
#include "base/message.h"
#include "driver/driver.h"  // load_config: the program's configuration reader
#include "engine/song_steps.h"
#include "engine/synth.h"

namespace {

constexpr size_t ERROR_SIZE = 512;  // bytes of an error text, with its zero
constexpr const char* DEFAULT_CONFIG = "quavelin.cfg";
constexpr const char* MEMORY_SONG_NAME = "(memory)";
constexpr long MAX_VERBOSITY = 4;

static_assert(int(QUAVELIN_OPT_POLYPHONY) == int(SETTING_POLYPHONY) &&
                  int(QUAVELIN_OPT_DEFAULT_PROGRAM) == int(SETTING_DEFAULT_PROGRAM),
              "the options below verbosity are the engine's settings, number for number");

}  // namespace

struct quavelin_song {
  quavelin_synth* owner;
  SongSteps* steps;
  const int16_t* pending;  // frames of the last step not yet handed over
  long pending_frames;
  int ended;  // 1 once the steps ended
};

struct quavelin_synth {
  Synth* synth;
  MessageTarget messages;  // to this record: the last error and the callback
  quavelin_song* song;     // the open song, or null
  quavelin_message_callback callback;
  void* user;
  int verbosity;
  char error[ERROR_SIZE];
};

namespace {

thread_local char thread_error[ERROR_SIZE];

// Handles given out and not yet freed.
std::mutex live_mutex;
std::unordered_set<const void*> live_handles;

void add_live(const void* handle) {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_handles.insert(handle);
}
void remove_live(const void* handle) {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_handles.erase(handle);
}
bool is_live(const void* handle) {
  if (!handle) return false;
  std::lock_guard<std::mutex> lock(live_mutex);
  return live_handles.count(handle) != 0;
}

[[gnu::format(printf, 2, 3)]] void set_error(quavelin_synth* synth, const char* format, ...) {
  char* target = synth ? synth->error : thread_error;
  va_list args;
  va_start(args, format);
  std::vsnprintf(target, ERROR_SIZE, format, args);
  va_end(args);
}

// The messages of a synthesizer: errors become its last error, what passes
// its verbosity goes to its callback.
int synth_message(void* context, int type, int level, const char* format, va_list args) {
  auto* synth = static_cast<quavelin_synth*>(context);
  char text[ERROR_SIZE];
  std::vsnprintf(text, sizeof text, format, args);
  const int shown = type == MSG_FATAL ? MSG_ERROR : type;
  if (shown == MSG_ERROR) std::snprintf(synth->error, ERROR_SIZE, "%s", text);
  const bool filtered = type == MSG_INFO || type == MSG_WARNING || type == MSG_TEXT;
  if (filtered && level > synth->verbosity) return 0;
  if (synth->callback) synth->callback(synth->user, shown, text);
  return 0;
}

void release_song(quavelin_song* song) {
  song->owner->song = nullptr;
  remove_live(song);
  song_steps_close(song->steps);
  std::free(song);
}

quavelin_song* open_stream(quavelin_synth* synth, InputStream* input, const char* name) {
  SongSteps* steps = song_steps_open(input, name);
  if (!steps) {
    if (synth->error[0] == '\0') set_error(synth, "%s: not a song", name);
    return nullptr;
  }
  auto* song = static_cast<quavelin_song*>(std::calloc(1, sizeof(quavelin_song)));
  if (!song) {
    song_steps_close(steps);
    set_error(synth, "out of memory");
    return nullptr;
  }
  song->owner = synth;
  song->steps = steps;
  synth->song = song;
  add_live(song);
  return song;
}

bool may_open(quavelin_synth* synth) {
  if (!is_live(synth)) {
    set_error(nullptr, "not a synthesizer (null, or deleted)");
    return false;
  }
  synth->error[0] = '\0';
  if (synth->song) {
    set_error(synth, "a song is open: close it first");
    return false;
  }
  return true;
}

bool song_usable(quavelin_song* song, const void* frames, long count) {
  if (!is_live(song)) {
    set_error(nullptr, "not a song (null, or closed)");
    return false;
  }
  if (!frames || count < 0) {
    set_error(song->owner, "no frames to render into");
    return false;
  }
  return true;
}

using Store = void (*)(const int16_t* values, long count, void* frames, long offset);

void store_s16(const int16_t* values, long count, void* frames, long offset) {
  std::memcpy(static_cast<int16_t*>(frames) + offset, values, size_t(count) * sizeof(int16_t));
}
void store_f32(const int16_t* values, long count, void* frames, long offset) {
  float* out = static_cast<float*>(frames) + offset;
  for (long i = 0; i < count; i++) out[i] = float(values[i]) / 32768.0f;
}

// Hands over up to count frames, taking steps of the song as they are needed.
long render(quavelin_song* song, long count, Store store, void* frames) {
  SynthScope bound(song->owner->synth);
  long done = 0;
  while (done < count) {
    if (song->pending_frames == 0) {
      if (song->ended) break;
      song->pending_frames = song_steps_next(song->steps, &song->pending);
      if (song->pending_frames == 0) song->ended = 1;
      continue;
    }
    const long n = song->pending_frames < count - done ? song->pending_frames : count - done;
    store(song->pending, n * 2, frames, done * 2);
    song->pending += n * 2;
    song->pending_frames -= n;
    done += n;
  }
  return done;
}

}  // namespace

extern "C" {

quavelin_synth* quavelin_new(const char* config_file, unsigned rate, unsigned flags) {
  thread_error[0] = '\0';
  if (rate < unsigned(SYNTH_MIN_RATE) || rate > unsigned(SYNTH_MAX_RATE)) {
    set_error(nullptr, "rate %u is outside %d..%d", rate, SYNTH_MIN_RATE, SYNTH_MAX_RATE);
    return nullptr;
  }
  if (flags != 0) {
    set_error(nullptr, "unknown flags 0x%x", flags);
    return nullptr;
  }
  auto* synth = static_cast<quavelin_synth*>(std::calloc(1, sizeof(quavelin_synth)));
  Synth* engine = synth ? new_library_synth(int32_t(rate)) : nullptr;
  if (!engine) {
    std::free(synth);
    set_error(nullptr, "out of memory");
    return nullptr;
  }
  synth->synth = engine;
  synth->messages = MessageTarget{synth_message, synth};
  set_synth_messages(engine, &synth->messages);
  const char* name = config_file ? config_file : DEFAULT_CONFIG;
  int read;
  {
    SynthScope bound(engine);
    ConfigLoad load{synth_settings_of(engine), synth_files_of(engine), synth_banks_of(engine)};
    read = load_config(load, name);
    if (read == 0) prepare_synth();
  }
  if (read != 0) {
    set_error(nullptr, "%s: %s", name, synth->error[0] ? synth->error : "can't read the configuration");
    delete_synth(engine);
    std::free(synth);
    return nullptr;
  }
  add_live(synth);
  return synth;
}

const char* quavelin_error(const quavelin_synth* synth) {
  if (!synth) return thread_error;
  if (!is_live(synth)) return "not a synthesizer (deleted)";
  return synth->error;
}

int quavelin_set_option(quavelin_synth* synth, int option, long value) {
  if (!is_live(synth)) {
    set_error(nullptr, "not a synthesizer (null, or deleted)");
    return -1;
  }
  if (option == QUAVELIN_OPT_VERBOSITY) {
    if (value < 0 || value > MAX_VERBOSITY) {
      set_error(synth, "verbosity %ld is outside 0..%ld", value, MAX_VERBOSITY);
      return -1;
    }
    synth->verbosity = int(value);
    return 0;
  }
  SynthScope bound(synth->synth);
  if (synth_set_setting(option, value) != 0) {
    set_error(synth, "option %d: unknown, or %ld is out of its range", option, value);
    return -1;
  }
  return 0;
}

int quavelin_add_soundfont(quavelin_synth* synth, const char* path) {
  if (!is_live(synth)) {
    set_error(nullptr, "not a synthesizer (null, or deleted)");
    return -1;
  }
  if (!path || !*path) {
    set_error(synth, "no SoundFont name");
    return -1;
  }
  SynthScope bound(synth->synth);
  synth_add_soundfont(path);
  return 0;
}

void quavelin_set_message_callback(quavelin_synth* synth, quavelin_message_callback callback, void* user) {
  if (!is_live(synth)) return;
  synth->callback = callback;
  synth->user = user;
}

quavelin_song* quavelin_open_file(quavelin_synth* synth, const char* path) {
  if (!may_open(synth)) return nullptr;
  if (!path || !*path) {
    set_error(synth, "no file name");
    return nullptr;
  }
  SynthScope bound(synth->synth);
  InputStream* input = locate_and_open(synth_files, path, 1, 2);
  if (!input) {
    if (synth->error[0] == '\0') set_error(synth, "%s: can't open", path);
    return nullptr;
  }
  return open_stream(synth, input, path);
}

quavelin_song* quavelin_open_memory(quavelin_synth* synth, const void* data, size_t size) {
  if (!may_open(synth)) return nullptr;
  if (!data || size == 0) {
    set_error(synth, "no song data");
    return nullptr;
  }
  if (size > ALLOC_LIMIT) {
    set_error(synth, "a song in memory is at most %zu bytes (open larger ones as files)", ALLOC_LIMIT);
    return nullptr;
  }
  SynthScope bound(synth->synth);
  std::snprintf(synth_files->last_opened_name, NAME_BUFFER_SIZE, "%s", MEMORY_SONG_NAME);
  InputStream* input = memory_input(data, size);
  if (!input) {
    set_error(synth, "%s: can't read", MEMORY_SONG_NAME);
    return nullptr;
  }
  return open_stream(synth, input, MEMORY_SONG_NAME);
}

long quavelin_render_s16(quavelin_song* song, int16_t* frames, long count) {
  if (!song_usable(song, frames, count)) return -1;
  return render(song, count, store_s16, frames);
}

long quavelin_render_f32(quavelin_song* song, float* frames, long count) {
  if (!song_usable(song, frames, count)) return -1;
  return render(song, count, store_f32, frames);
}

int quavelin_seek(quavelin_song* song, unsigned long long frame) {
  if (!is_live(song)) {
    set_error(nullptr, "not a song (null, or closed)");
    return -1;
  }
  const unsigned long long total = song_steps_frames(song->steps);
  if (frame > total) {
    set_error(song->owner, "frame %llu is past the end (%llu)", frame, total);
    return -1;
  }
  SynthScope bound(song->owner->synth);
  if (song_steps_seek(song->steps, frame) != 0) return -1;
  song->pending_frames = 0;
  song->ended = 0;
  return 0;
}

unsigned long long quavelin_song_frames(const quavelin_song* song) {
  return is_live(song) ? song_steps_frames(song->steps) : 0;
}

void quavelin_close(quavelin_song* song) {
  if (!is_live(song)) return;
  SynthScope bound(song->owner->synth);
  release_song(song);
}

void quavelin_delete(quavelin_synth* synth) {
  if (!is_live(synth)) return;
  if (synth->song) {
    SynthScope bound(synth->synth);
    release_song(synth->song);
  }
  remove_live(synth);
  delete_synth(synth->synth);
  std::free(synth);
}

const char* quavelin_version(void) { return QUAVELIN_VERSION; }

}  // extern "C"
