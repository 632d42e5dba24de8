// The C API (include/quavelin/quavelin.h): each quavelin_synth owns a Synth
// (engine/synth.h) and binds it to the calling thread for the length of every
// call; a song is played through the engine's song steps (engine/song_steps.h).
// Handles are not addresses: each names a slot of a table the library owns and
// never frees (index, generation and type), so a deleted, forged or mistyped
// handle is refused without being followed. Every entry catches what a failed
// allocation throws inside it (base/files.h: unwind_allocation_failures) and
// turns it into an error: nothing unwinds into the host.
#include "quavelin/quavelin.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "base/files.h"
#include "base/message.h"
#include "base/message_ring.h"
#include "driver/driver.h"  // load_config: the program's configuration reader
#include "engine/engine.h"
#include "engine/song_steps.h"
#include "engine/synth.h"
#include "library/library_internal.h"
#include "output/output.h"

namespace {

constexpr size_t ERROR_SIZE = 512;  // bytes of an error text, with its zero
// What quavelin_new(NULL, ...) reads: the installed configuration, wherever
// the host runs (the program also looks in its current folder first).
constexpr const char* INSTALLED_CONFIG = QUAVELIN_DATA_DIR "/quavelin.cfg";
constexpr const char* MEMORY_SONG_NAME = "(memory)";
// The largest song taken in memory (it is copied): room for any song the MIDI
// reader takes, whose events are at least two bytes each.
constexpr size_t MAX_MEMORY_SONG = size_t(64) << 20;
constexpr long MAX_VERBOSITY = 4;
// A host's rate: beyond the program's -s range, up to the studio rates.
constexpr int LIBRARY_MAX_RATE = 192000;
constexpr const char* NOT_A_SYNTH = "not a synthesizer (null, deleted, or not from this library)";
constexpr const char* NOT_A_SONG = "not a song (null, closed, or not from this library)";

#define QUAVELIN_TEXT(x) #x
#define QUAVELIN_NUMBER_TEXT(x) QUAVELIN_TEXT(x)
constexpr const char HEADER_VERSION[] = QUAVELIN_NUMBER_TEXT(QUAVELIN_VERSION_MAJOR) "." QUAVELIN_NUMBER_TEXT(
    QUAVELIN_VERSION_MINOR) "." QUAVELIN_NUMBER_TEXT(QUAVELIN_VERSION_PATCH);
constexpr bool same_text(const char* a, const char* b) {
  for (; *a && *a == *b; a++, b++) {
  }
  return *a == *b;
}
static_assert(same_text(HEADER_VERSION, QUAVELIN_VERSION), "the header's version macros are the build's version");

static_assert(int(QUAVELIN_OPT_POLYPHONY) == int(SETTING_POLYPHONY) &&
                  int(QUAVELIN_OPT_DEFAULT_PROGRAM) == int(SETTING_DEFAULT_PROGRAM),
              "the options below verbosity are the engine's settings, number for number");
static_assert(int(QUAVELIN_OPT_FONT_VOICES) == int(SETTING_FONT_VOICES) &&
                  int(QUAVELIN_OPT_INTERPOLATION) == int(SETTING_INTERPOLATION),
              "and those after it");
static_assert(int(QUAVELIN_OPT_REVERB) == int(SETTING_REVERB) && int(QUAVELIN_OPT_LIMITER) == int(SETTING_LIMITER),
              "the effects' options are the engine's settings, number for number");

}  // namespace

// The records behind the handles (library/library_internal.h names SynthRecord).
struct SongRecord {
  SynthRecord* owner;
  quavelin_song* handle;
  SongSteps* steps;
  const int16_t* pending;  // frames of the last step not yet handed over
  const int32_t* pending_mix;  // the same frames as mixed
  long pending_frames;
  int ended;  // 1 once the steps ended
  char name[NAME_BUFFER_SIZE];  // as it was opened: a file mode's tags and stream number
  int started;  // 1 once frames were rendered
  int stems;    // while stems are on: 1 by channel, QUAVELIN_STEMS_BY_TRACK by track
  int labels;   // 1 while labels are on
};

struct SynthRecord {
  Synth* synth;
  quavelin_synth* handle;
  MessageTarget messages;  // to this record: the last error and the callback
  MessageRing notices;      // raised while rendering, for the next call that is not a render
  SongRecord* song;        // the open song, or null
  LiveEvents* live;        // events sent to play at once (library/live_events.cpp)
  quavelin_message_callback callback;
  void* user;
  int verbosity;
  char error[ERROR_SIZE];
};

namespace {

thread_local char thread_error[ERROR_SIZE];

// ---- Handles ----
// A handle's bits, high to low: HANDLE_MARK (8), type (8), generation (24),
// slot index (24). A user-space address has its top bits clear, so a real
// pointer passed as a handle never decodes; a handle of a slot given back
// has an old generation. Generations wrap after 2^24 reuses of one slot.
enum HandleType : uint8_t { HANDLE_FREE = 0, HANDLE_SYNTH = 0x5E, HANDLE_SONG = 0x50 };
static_assert(sizeof(uintptr_t) == 8, "a handle packs its slot, generation and type into 64 bits");
constexpr uint64_t HANDLE_MARK = 0xA7;
constexpr int MARK_SHIFT = 56;
constexpr int TYPE_SHIFT = 48;
constexpr int GENERATION_SHIFT = 24;
constexpr uint64_t FIELD_MASK = (uint64_t{1} << 24) - 1;  // generation and index
constexpr uint32_t SLOT_COUNT = uint32_t{1} << 16;        // handles alive at once

struct Slot {
  std::atomic<uint64_t> key{0};  // generation << 8 | type; type HANDLE_FREE while free
  std::atomic<void*> record{nullptr};
  uint32_t next_free = 0;        // 1 + the next free slot's index, 0: none (under slot_lock)
};

// Never freed: a handle stays safe to look up for as long as the library is loaded.
Slot slots[SLOT_COUNT];
std::mutex slot_lock;      // taking and giving back slots; looking one up takes no lock
uint32_t first_free = 0;   // 1 + the index of a slot given back, 0: none
uint32_t slots_taken = 0;  // slots ever taken: the ones above are free in order

struct HandleFields {
  uint32_t index;
  uint32_t generation;
  uint8_t type;
};

HandleFields decode(const void* handle) {
  const auto bits = uint64_t(reinterpret_cast<uintptr_t>(handle));
  if ((bits >> MARK_SHIFT) != HANDLE_MARK) return {0, 0, HANDLE_FREE};
  return {uint32_t(bits & FIELD_MASK), uint32_t((bits >> GENERATION_SHIFT) & FIELD_MASK),
          uint8_t(bits >> TYPE_SHIFT)};
}

void* encode(HandleFields fields) {
  const uint64_t bits = HANDLE_MARK << MARK_SHIFT | uint64_t(fields.type) << TYPE_SHIFT |
                        uint64_t(fields.generation) << GENERATION_SHIFT | fields.index;
  return reinterpret_cast<void*>(uintptr_t(bits));
}

uint64_t slot_key(uint32_t generation, uint8_t type) { return uint64_t(generation) << 8 | type; }

// A handle for record in a free slot; null when every slot is in use.
void* take_slot(HandleType type, void* record) {
  std::lock_guard<std::mutex> lock(slot_lock);
  uint32_t index;
  if (first_free != 0) {
    index = first_free - 1;
    first_free = slots[index].next_free;
  } else if (slots_taken < SLOT_COUNT) {
    index = slots_taken++;
  } else {
    return nullptr;
  }
  Slot& slot = slots[index];
  uint32_t generation = uint32_t((slot.key.load(std::memory_order_relaxed) >> 8) + 1) & uint32_t(FIELD_MASK);
  if (generation == 0) generation = 1;  // 0 never names a slot in use
  slot.record.store(record, std::memory_order_relaxed);
  slot.key.store(slot_key(generation, type), std::memory_order_release);
  return encode({index, generation, type});
}

// The record of a handle of the type, or null for any other value.
void* find_slot(const void* handle, HandleType type) {
  const HandleFields fields = decode(handle);
  if (fields.type != type || fields.generation == 0 || fields.index >= SLOT_COUNT) return nullptr;
  const Slot& slot = slots[fields.index];
  if (slot.key.load(std::memory_order_acquire) != slot_key(fields.generation, type)) return nullptr;
  return slot.record.load(std::memory_order_acquire);
}

void give_back_slot(const void* handle) {
  const HandleFields fields = decode(handle);
  std::lock_guard<std::mutex> lock(slot_lock);
  Slot& slot = slots[fields.index];
  slot.key.store(slot_key(fields.generation, HANDLE_FREE), std::memory_order_release);
  slot.record.store(nullptr, std::memory_order_relaxed);
  slot.next_free = first_free;
  first_free = fields.index + 1;
}

SynthRecord* find_synth(const quavelin_synth* handle) {
  return static_cast<SynthRecord*>(find_slot(handle, HANDLE_SYNTH));
}
SongRecord* find_song(const quavelin_song* handle) {
  return static_cast<SongRecord*>(find_slot(handle, HANDLE_SONG));
}

// ---- Errors ----

void set_error_list(SynthRecord* synth, const char* format, va_list args) {
  std::vsnprintf(synth ? synth->error : thread_error, ERROR_SIZE, format, args);
}

[[gnu::format(printf, 2, 3)]] void set_error(SynthRecord* synth, const char* format, ...) {
  va_list args;
  va_start(args, format);
  set_error_list(synth, format, args);
  va_end(args);
}

// What a handle that is not a synthesizer's is, for the thread's error.
void refuse_synth(const quavelin_synth* handle) {
  const bool a_song = find_slot(handle, HANDLE_SONG) != nullptr;
  set_error(nullptr, "%s", a_song ? "a song, where a synthesizer is wanted" : NOT_A_SYNTH);
}

void refuse_song(const quavelin_song* handle) {
  const bool a_synth = find_slot(handle, HANDLE_SYNTH) != nullptr;
  set_error(nullptr, "%s", a_synth ? "a synthesizer, where a song is wanted" : NOT_A_SONG);
}

// Runs an entry's body with allocation failures unwinding to it: what it
// throws becomes the error of the synthesizer (or of the thread) and the
// failed result. The body leaves the records as they were or complete.
template <typename Result, typename Body>
Result guarded(SynthRecord* synth, Result failed, Body&& body) {
  unwind_allocation_failures();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_error(synth, "out of memory");
  } catch (const std::exception& error) {
    set_error(synth, "internal error: %s", error.what());
  } catch (...) {
    set_error(synth, "internal error");
  }
  return failed;
}

// The messages of a synthesizer: errors become its last error, what passes
// its verbosity goes to its callback.
int synth_message(void* context, int type, int level, const char* format, va_list args) {
  auto* synth = static_cast<SynthRecord*>(context);
  const bool filtered = type == MSG_INFO || type == MSG_WARNING || type == MSG_TEXT;
  if (filtered && level > synth->verbosity) return 0;  // not formatted: loading raises many
  char text[ERROR_SIZE];
  std::vsnprintf(text, sizeof text, format, args);
  const int shown = type == MSG_FATAL ? MSG_ERROR : type;
  if (shown == MSG_ERROR) std::snprintf(synth->error, ERROR_SIZE, "%s", text);
  if (synth->callback) synth->callback(synth->user, shown, text);
  return 0;
}

void release_song(SongRecord* song) {
  if (song->labels) set_engine_labels(*synth_engine_of(song->owner->synth), false);
  if (song->stems) set_engine_stems(*synth_engine_of(song->owner->synth), false, nullptr);
  song->owner->song = nullptr;
  give_back_slot(song->handle);
  song_steps_close(song->steps);
  std::free(song);
}

quavelin_song* open_stream(SynthRecord* synth, InputStream* input, const char* name) {
  SongSteps* steps = song_steps_open(*synth_engine_of(synth->synth), input, name);
  if (!steps) {
    if (synth->error[0] == '\0') set_error(synth, "%s: not a song", name);
    return nullptr;
  }
  auto* song = static_cast<SongRecord*>(std::calloc(1, sizeof(SongRecord)));
  auto* handle = song ? static_cast<quavelin_song*>(take_slot(HANDLE_SONG, song)) : nullptr;
  if (!handle) {
    song_steps_close(steps);
    set_error(synth, song ? "too many songs and synthesizers at once" : "out of memory");
    std::free(song);
    return nullptr;
  }
  song->owner = synth;
  song->handle = handle;
  song->steps = steps;
  std::snprintf(song->name, sizeof song->name, "%s", name);
  synth->song = song;
  return handle;
}

// The synthesizer of a handle, ready to open a song; null after setting the error.
SynthRecord* synth_to_open(quavelin_synth* handle) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) {
    refuse_synth(handle);
    return nullptr;
  }
  synth->error[0] = '\0';
  if (synth->song) {
    set_error(synth, "a song is open: close it first");
    return nullptr;
  }
  return synth;
}

SongRecord* song_to_render(quavelin_song* handle, const void* frames, long count) {
  SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return nullptr;
  }
  if (!frames || count < 1) {
    set_error(song->owner, frames ? "a render needs a count of at least 1 frame (0 is the end of the song)"
                                  : "no frames to render into");
    return nullptr;
  }
  return song;
}

using Store = void (*)(const int16_t* values, const int32_t* mix, long count, void* frames, long offset);

void store_s16(const int16_t* values, const int32_t*, long count, void* frames, long offset) {
  std::memcpy(static_cast<int16_t*>(frames) + offset, values, size_t(count) * sizeof(int16_t));
}
// A mixed value as the float at or below it: every multiple of the 16-bit
// step is a float, so the 16-bit value stays floor(x * 32768), clipped, even
// where the mix has more bits than a float holds.
float float_at_or_below(int32_t value) {
  float rounded = float(value);
  if (int64_t(rounded) > int64_t(value)) rounded = std::nextafter(rounded, -HUGE_VALF);
  return rounded;
}

// Floats from the mix itself: 13 bits more than the 16-bit values, and what
// goes past full scale is kept rather than clipped.
void store_f32(const int16_t*, const int32_t* mix, long count, void* frames, long offset) {
  float* out = static_cast<float*>(frames) + offset;
  for (long i = 0; i < count; i++) out[i] = float_at_or_below(mix[i]) / STEP_MIX_FULL_SCALE;
}

// Hands over up to count frames, taking steps of the song as they are needed.
// While a render call runs, the synthesizer's messages wait in its ring:
// nothing of the render path prints or calls back.
}  // namespace

LibraryNoticesHeld::LibraryNoticesHeld(SynthRecord* synth) : synth_(synth) {
  message_ring_keep_up_to(&synth->notices, synth->verbosity);
  set_synth_messages(synth->synth, message_ring_target(&synth->notices));
}
LibraryNoticesHeld::~LibraryNoticesHeld() { set_synth_messages(synth_->synth, &synth_->messages); }

namespace {

// What the last render calls raised, to the callback and the last error.
void hand_on_notices(SynthRecord* synth) { message_ring_drain(&synth->notices, &synth->messages); }

// The frames a step may render: all of a mixing block, or in step with the
// call, up to the next live event or the call's end.
long step_room(SynthRecord* synth, bool in_step, long done, long count) {
  if (!in_step) return STEP_MAX_FRAMES;
  const long next = apply_live_events_due(synth, done);
  const long until = next < count ? next : count;
  return until - done < STEP_MAX_FRAMES ? until - done : STEP_MAX_FRAMES;
}

long render(SongRecord* song, long count, Store store, void* frames) {
  LibraryNoticesHeld held(song->owner);
  song->started = 1;
  const bool in_step = live_song_call_start(song->owner);
  if (!in_step) apply_live_events_due(song->owner, LONG_MAX);
  long done = 0;
  while (done < count) {
    if (song->pending_frames == 0) {
      if (song->ended) break;
      const long room = step_room(song->owner, in_step, done, count);
      song->pending_frames = song_steps_next_within(song->steps, int32_t(room), &song->pending);
      song->pending_mix = song_steps_mix(song->steps);
      if (song->pending_frames == 0) song->ended = 1;
      continue;
    }
    const long n = song->pending_frames < count - done ? song->pending_frames : count - done;
    store(song->pending, song->pending_mix, n * 2, frames, done * 2);
    song->pending += n * 2;
    song->pending_mix += n * 2;
    song->pending_frames -= n;
    done += n;
  }
  live_song_call_end(song->owner);
  return done;
}

// Reads the configuration into a new synthesizer; 0, or -1 with the reason in
// the thread's error. An allocation failure inside leaves nothing behind.
int configure(SynthRecord* synth, const char* name) {
  int read = -1;
  try {
    ConfigLoad load{synth_settings_of(synth->synth), synth_files_of(synth->synth), synth_banks_of(synth->synth)};
    read = load_config(load, name);
    if (read == 0) prepare_synth(*synth_engine_of(synth->synth));
  } catch (...) {
    delete_synth(synth->synth);
    throw;
  }
  if (read == 0) return 0;
  set_error(nullptr, "%s: %s", name, synth->error[0] ? synth->error : "can't read the configuration");
  delete_synth(synth->synth);
  return -1;
}

quavelin_synth* new_synth_handle(const char* config_file, unsigned rate) {
  auto* synth = static_cast<SynthRecord*>(std::calloc(1, sizeof(SynthRecord)));
  Synth* engine = synth ? new_library_synth(int32_t(rate)) : nullptr;
  if (!engine) {
    std::free(synth);
    set_error(nullptr, "out of memory");
    return nullptr;
  }
  synth->synth = engine;
  synth->live = new_live_events(LIVE_QUEUE_DEFAULT);
  if (!synth->live) {
    delete_synth(engine);
    std::free(synth);
    set_error(nullptr, "out of memory");
    return nullptr;
  }
  synth->messages = MessageTarget{synth_message, synth};
  message_ring_init(&synth->notices);
  set_synth_messages(engine, &synth->messages);
  int configured = -1;
  try {
    configured = configure(synth, config_file ? config_file : INSTALLED_CONFIG);
  } catch (...) {
    std::free(synth);
    throw;
  }
  if (configured != 0) {
    delete_live_events(synth->live);
    std::free(synth);
    return nullptr;
  }
  auto* handle = static_cast<quavelin_synth*>(take_slot(HANDLE_SYNTH, synth));
  if (!handle) {
    set_error(nullptr, "too many songs and synthesizers at once");
    delete_live_events(synth->live);
    delete_synth(engine);
    std::free(synth);
    return nullptr;
  }
  synth->handle = handle;
  return handle;
}

quavelin_song* open_file(SynthRecord* synth, const char* path) {
  if (!path || !*path) {
    set_error(synth, "no file name");
    return nullptr;
  }
  InputStream* input = locate_and_open(synth_files_of(synth->synth), path, 1, 2);
  if (!input) {
    if (synth->error[0] == '\0') set_error(synth, "%s: can't open", path);
    return nullptr;
  }
  return open_stream(synth, input, path);
}

quavelin_song* open_memory(SynthRecord* synth, const void* data, size_t size) {
  if (!data || size == 0) {
    set_error(synth, "no song data");
    return nullptr;
  }
  if (size > MAX_MEMORY_SONG) {
    set_error(synth, "a song in memory is at most %zu bytes (open larger ones as files)", MAX_MEMORY_SONG);
    return nullptr;
  }
  std::snprintf(synth_files_of(synth->synth)->last_opened_name, NAME_BUFFER_SIZE, "%s", MEMORY_SONG_NAME);
  InputStream* input = memory_input(data, size);
  if (!input) {
    set_error(synth, "%s: can't read", MEMORY_SONG_NAME);
    return nullptr;
  }
  return open_stream(synth, input, MEMORY_SONG_NAME);
}

int set_option(SynthRecord* synth, int option, long value) {
  if (option == QUAVELIN_OPT_VERBOSITY) {
    if (value < 0 || value > MAX_VERBOSITY) {
      set_error(synth, "verbosity %ld is outside 0..%ld", value, MAX_VERBOSITY);
      return -1;
    }
    synth->verbosity = int(value);
    return 0;
  }
  if (option == QUAVELIN_OPT_EVENT_QUEUE) return resize_live_queue(synth, value);
  if (option == QUAVELIN_OPT_SONG_IN_STEP) return set_songs_in_step(synth, value);
  if (synth_set_setting(*synth_engine_of(synth->synth), option, value) != 0) {
    set_error(synth, "option %d: unknown, or %ld is out of its range", option, value);
    return -1;
  }
  return 0;
}

int seek(SongRecord* song, unsigned long long frame) {
  const unsigned long long total = song_steps_frames(song->steps);
  if (frame > total) {
    set_error(song->owner, "frame %llu is past the end (%llu)", frame, total);
    return -1;
  }
  if (song_steps_seek(song->steps, frame) != 0) return -1;
  song->pending_frames = 0;
  song->ended = 0;
  return 0;
}

// ---- Files ----
// A render into a file goes through a copy of the program's file mode, fed
// the same 32-bit mixed frames the program's player hands its mode.

struct FileModeChoice {
  int letter;
  const char* ending;  // of a file name that picks the mode; null: by letter only
  const OutputMode* start;
};

const FileModeChoice file_modes[] = {
    {'f', ".flac", &flac_output}, {'v', ".ogg", &vorbis_output}, {'v', ".oga", &vorbis_output},
    {'o', ".opus", &opus_output}, {'r', ".raw", &raw_output},    {'w', nullptr, &wave_output},
};

bool name_ends_with(const char* name, const char* ending) {
  const size_t length = std::strlen(name), tail = std::strlen(ending);
  return length >= tail && strcasecmp(name + length - tail, ending) == 0;
}

const OutputMode* file_mode_for(const char* path, int letter) {
  for (const FileModeChoice& choice : file_modes) {
    if (letter != 0 && choice.letter == letter) return choice.start;
    if (letter == 0 && (!choice.ending || name_ends_with(path, choice.ending))) return choice.start;
  }
  return nullptr;
}

// The name a file is written under until it is complete: beside it, and of
// this process and call alone.
std::string_view part_name(char (&name)[NAME_BUFFER_SIZE + 64], const char* path, const void* call) {
  std::snprintf(name, sizeof name, "%s.%ld.%lx.part", path, long(getpid()),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(call) & 0xFFFFFF));
  return name;
}

// Feeds the rest of the song to an opened mode, up to max_frames (0: all);
// the frames written, or -1 once the limit is passed.
long long write_song(SongRecord* song, OutputMode& mode, unsigned long long max_frames) {
  int32_t block[STEP_MAX_FRAMES * 2];
  long long written = 0;
  for (;;) {
    const int16_t* frames = nullptr;
    const int32_t count = song->ended ? 0 : song_steps_next(song->steps, &frames);
    if (count == 0) break;
    if (max_frames != 0 && static_cast<unsigned long long>(written + count) > max_frames) {
      set_error(song->owner, "longer than %llu frames: stopped there", max_frames);
      return -1;
    }
    std::memcpy(block, song_steps_mix(song->steps), sizeof(int32_t) * size_t(count) * 2);
    mode.write_samples(&mode, block, count);  // may overwrite what it is given
    if (mode.write_error != 0) break;
    written += count;
  }
  return written;
}

// With stems on: BASE.chNN.EXT beside the mix's file, fed by the engine as it
// renders; null when memory runs out (the mix is written without them).
StemFiles* stem_files_beside(SongRecord* song, const OutputMode& mix, const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(path, '.');
  const size_t base_length = dot && (!slash || dot > slash) ? size_t(dot - path) : std::strlen(path);
  char base[NAME_BUFFER_SIZE];
  std::snprintf(base, sizeof base, "%.*s", int(base_length), path);
  StemFiles* files = new_stem_files(&mix, base, path + base_length, song->stems == QUAVELIN_STEMS_BY_TRACK);
  const StemSink sink{files, write_stem_files};
  if (files && set_engine_stems(*synth_engine_of(song->owner->synth), true, &sink) != 0) {
    delete_stem_files(files, false);
    return nullptr;
  }
  set_stems_by_track(*synth_engine_of(song->owner->synth), song->stems == QUAVELIN_STEMS_BY_TRACK);
  return files;
}

long long render_file(SongRecord* song, const char* path, int letter, unsigned long long max_frames) {
  const OutputMode* start = file_mode_for(path, letter);
  if (!start) {
    set_error(song->owner, "no file mode '%c' (w, r, f, v or o)", letter);
    return -1;
  }
  const bool to_standard_output = std::strcmp(path, "-") == 0;
  char part[NAME_BUFFER_SIZE + 64];
  OutputMode mode = *start;
  mode.file = {};
  mode.sample_rate = synth_output_mode(song->owner->synth)->sample_rate;
  mode.file_name = to_standard_output ? path : part_name(part, path, &mode).data();
  mode.file.final_name = path;
  mode.messages = &song->owner->messages;
  if (mode.open(&mode) != 0) {
    if (song->owner->error[0] == '\0') set_error(song->owner, "%s: can't write", path);
    return -1;
  }
  set_output_song(&mode, song->name, song_steps_title(song->steps), song_steps_copyright(song->steps));
  StemFiles* stems = song->stems ? stem_files_beside(song, mode, path) : nullptr;
  const long long written = write_song(song, mode, max_frames);
  song->ended = 1;
  song->pending_frames = 0;
  mode.drain(&mode);
  mode.close(&mode);
  hand_on_notices(song->owner);
  const bool complete = written >= 0 && mode.write_error == 0;
  if (stems) {
    set_engine_stems(*synth_engine_of(song->owner->synth), true, nullptr);
    set_stems_by_track(*synth_engine_of(song->owner->synth), song->stems == QUAVELIN_STEMS_BY_TRACK);
    const int stems_error = delete_stem_files(stems, complete);
    if (stems_error && complete) {
      set_error(song->owner, "%s: a stem's file: %s", path, std::strerror(stems_error));
      if (!to_standard_output) unlink(part);
      return -1;
    }
  }
  if (complete && !to_standard_output && std::rename(part, path) != 0) {
    set_error(song->owner, "%s: %s", path, std::strerror(errno));
    unlink(part);
    return -1;
  }
  if (!complete && !to_standard_output) unlink(part);
  if (mode.write_error != 0) set_error(song->owner, "%s: %s", path, std::strerror(mode.write_error));
  return complete ? written : -1;
}

// ---- Stems ----

static_assert(QUAVELIN_STEM_TRACKS == STEM_BUSES, "a track stem for each of the engine's buses");
static_assert(STEM_FILE_CHANNELS == STEM_BUSES, "a file for each of the engine's buses");

int song_stems(SongRecord* song, int on) {
  if (song->started) {
    set_error(song->owner, "stems are turned on or off before the song's first frames");
    return -1;
  }
  if (on < 0 || on > QUAVELIN_STEMS_BY_TRACK) {
    set_error(song->owner, "stems are 0 (off), 1 (by channel) or 2 (by track), not %d", on);
    return -1;
  }
  EngineState& engine = *synth_engine_of(song->owner->synth);
  if (set_engine_stems(engine, on != 0, nullptr) != 0) {
    set_error(song->owner, "out of memory");
    return -1;
  }
  set_stems_by_track(engine, on == QUAVELIN_STEMS_BY_TRACK);
  if (on && prepare_stems(engine) != 0) {
    set_engine_stems(engine, false, nullptr);
    set_error(song->owner, "out of memory");
    return -1;
  }
  song->stems = on;
  return 0;
}

int song_labels(SongRecord* song, int on) {
  if (song->started) {
    set_error(song->owner, "labels are turned on or off before the song's first frames");
    return -1;
  }
  EngineState& engine = *synth_engine_of(song->owner->synth);
  if (set_engine_labels(engine, on != 0) != 0 || (on && prepare_labels(engine) != 0)) {
    set_engine_labels(engine, false);
    set_error(song->owner, "out of memory");
    return -1;
  }
  song->labels = on != 0;
  return 0;
}

long song_notes(const SongRecord* song, quavelin_note* notes, long max) {
  int32_t count = 0;
  const NoteLabel* labels = engine_labels(*synth_engine_of(song->owner->synth), &count);
  for (long i = 0; i < count && i < max; i++) {
    const NoteLabel& l = labels[i];
    notes[i] = {l.channel + 1, l.track >= 0 ? l.track + 1 : -1, l.program, l.bank, l.key, l.velocity, l.onset, l.off, l.release, l.end, l.status};
  }
  return count;
}

// As render, with each channel's values beside the mix's.
long render_stems(SongRecord* song, int32_t* mix, int32_t* const* stems, long count) {
  LibraryNoticesHeld held(song->owner);
  song->started = 1;
  const EngineState& engine = *synth_engine_of(song->owner->synth);
  long done = 0;
  while (done < count) {
    if (song->pending_frames == 0) {
      if (song->ended) break;
      song->pending_frames = song_steps_next(song->steps, &song->pending);
      song->pending_mix = song_steps_mix(song->steps);
      if (song->pending_frames == 0) song->ended = 1;
      continue;
    }
    const long n = song->pending_frames < count - done ? song->pending_frames : count - done;
    const ptrdiff_t offset = song->pending_mix - song_steps_mix(song->steps);
    std::memcpy(mix + done * 2, song->pending_mix, size_t(n) * 2 * sizeof(int32_t));
    const int stem_count = song->stems == QUAVELIN_STEMS_BY_TRACK ? QUAVELIN_STEM_TRACKS : STEM_CHANNELS;
    for (int channel = 0; stems && channel < stem_count; channel++)
      if (stems[channel])
        std::memcpy(stems[channel] + done * 2, engine_stem_block(engine, channel) + offset,
                    size_t(n) * 2 * sizeof(int32_t));
    song->pending += n * 2;
    song->pending_mix += n * 2;
    song->pending_frames -= n;
    done += n;
  }
  return done;
}

void delete_synth_record(SynthRecord* synth) {
  if (synth->song) {
    release_song(synth->song);
  }
  give_back_slot(synth->handle);
  delete_live_events(synth->live);
  delete_synth(synth->synth);
  std::free(synth);
}

}  // namespace

// ---- The song control entries' view (library/library_internal.h) ----

LibraryTarget library_song_target_const(const quavelin_song* handle) {
  SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return {nullptr, nullptr, nullptr, 0};
  }
  song->owner->error[0] = '\0';
  return {synth_engine_of(song->owner->synth), song->steps, song->owner, song->pending_frames};
}

LibraryTarget library_song_target(quavelin_song* handle) {
  const LibraryTarget target = library_song_target_const(handle);
  if (target.owner) hand_on_notices(static_cast<SynthRecord*>(target.owner));
  return target;
}

LibraryTarget library_synth_target(quavelin_synth* handle) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) {
    refuse_synth(handle);
    return {nullptr, nullptr, nullptr, 0};
  }
  synth->error[0] = '\0';
  hand_on_notices(synth);
  return {synth_engine_of(synth->synth), nullptr, synth, 0};
}

void library_error(const LibraryTarget& target, const char* format, ...) {
  auto* synth = static_cast<SynthRecord*>(target.owner);
  char* into = synth ? synth->error : thread_error;
  va_list args;
  va_start(args, format);
  std::vsnprintf(into, ERROR_SIZE, format, args);
  va_end(args);
}

int library_add_font_bytes(const LibraryTarget& target, const void* data, size_t size) {
  auto* synth = static_cast<SynthRecord*>(target.owner);
  return guarded(synth, -1, [&] { return synth_add_soundfont_bytes(*target.engine, data, size); });
}

extern "C" {

quavelin_synth* quavelin_new(const char* config_file, unsigned rate, unsigned flags) {
  thread_error[0] = '\0';
  if (rate < unsigned(SYNTH_MIN_RATE) || rate > unsigned(LIBRARY_MAX_RATE)) {
    set_error(nullptr, "rate %u is outside %d..%d", rate, SYNTH_MIN_RATE, LIBRARY_MAX_RATE);
    return nullptr;
  }
  if (flags != 0) {
    set_error(nullptr, "unknown flags 0x%x", flags);
    return nullptr;
  }
  return guarded(nullptr, static_cast<quavelin_synth*>(nullptr),
                 [&] { return new_synth_handle(config_file, rate); });
}

const char* quavelin_error(const quavelin_synth* handle) {
  if (!handle) return thread_error;
  const SynthRecord* synth = find_synth(handle);
  return synth ? synth->error : NOT_A_SYNTH;
}

int quavelin_set_option(quavelin_synth* handle, int option, long value) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) {
    refuse_synth(handle);
    return -1;
  }
  hand_on_notices(synth);
  return guarded(synth, -1, [&] { return set_option(synth, option, value); });
}

int quavelin_set_tuning(quavelin_synth* handle, const char* scale_path, const char* map_path) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) {
    refuse_synth(handle);
    return -1;
  }
  hand_on_notices(synth);
  return guarded(synth, -1, [&] {
    if (synth_set_tuning(*synth_engine_of(synth->synth), scale_path, map_path) == 0) return 0;
    set_error(synth, "%s: not a tuning this library can use (a message names the line)", scale_path);
    return -1;
  });
}

int quavelin_add_soundfont(quavelin_synth* handle, const char* path) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) {
    refuse_synth(handle);
    return -1;
  }
  if (!path || !*path) {
    set_error(synth, "no SoundFont name");
    return -1;
  }
  hand_on_notices(synth);
  return guarded(synth, -1, [&] {
    synth_add_soundfont(*synth_engine_of(synth->synth), path);
    return 0;
  });
}

void quavelin_set_message_callback(quavelin_synth* handle, quavelin_message_callback callback, void* user) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) return;
  synth->callback = callback;
  synth->user = user;
}

quavelin_song* quavelin_open_file(quavelin_synth* handle, const char* path) {
  SynthRecord* synth = synth_to_open(handle);
  if (!synth) return nullptr;
  hand_on_notices(synth);
  return guarded(synth, static_cast<quavelin_song*>(nullptr), [&] { return open_file(synth, path); });
}

quavelin_song* quavelin_open_memory(quavelin_synth* handle, const void* data, size_t size) {
  SynthRecord* synth = synth_to_open(handle);
  if (!synth) return nullptr;
  hand_on_notices(synth);
  return guarded(synth, static_cast<quavelin_song*>(nullptr), [&] { return open_memory(synth, data, size); });
}

long quavelin_render_s16(quavelin_song* handle, int16_t* frames, long count) {
  SongRecord* song = song_to_render(handle, frames, count);
  if (!song) return -1;
  return guarded(song->owner, -1L, [&] { return render(song, count, store_s16, frames); });
}

long quavelin_render_f32(quavelin_song* handle, float* frames, long count) {
  SongRecord* song = song_to_render(handle, frames, count);
  if (!song) return -1;
  return guarded(song->owner, -1L, [&] { return render(song, count, store_f32, frames); });
}

int quavelin_seek(quavelin_song* handle, unsigned long long frame) {
  SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return -1;
  }
  hand_on_notices(song->owner);
  return guarded(song->owner, -1, [&] { return seek(song, frame); });
}

unsigned long long quavelin_song_frames(const quavelin_song* handle) {
  const SongRecord* song = find_song(handle);
  return song ? song_steps_frames(song->steps) : 0;
}

long long quavelin_render_file(quavelin_song* handle, const char* path, int mode, unsigned long long max_frames) {
  SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return -1;
  }
  if (!path || !*path) {
    set_error(song->owner, "no file name");
    return -1;
  }
  hand_on_notices(song->owner);
  song->owner->error[0] = '\0';
  return guarded(song->owner, -1LL, [&] { return render_file(song, path, mode, max_frames); });
}

int quavelin_song_stems(quavelin_song* handle, int on) {
  SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return -1;
  }
  hand_on_notices(song->owner);
  return guarded(song->owner, -1, [&] { return song_stems(song, on); });
}

long quavelin_render_stems_s32(quavelin_song* handle, int32_t* mix, int32_t* const* stems, long count) {
  SongRecord* song = song_to_render(handle, mix, count);
  if (!song) return -1;
  if (stems && !song->stems) {
    set_error(song->owner, "stems are off for this song (quavelin_song_stems)");
    return -1;
  }
  return guarded(song->owner, -1L, [&] { return render_stems(song, mix, stems, count); });
}

unsigned quavelin_stems_sounded(const quavelin_song* handle) {
  const SongRecord* song = find_song(handle);
  return song ? unsigned(engine_stems_sounded(*synth_engine_of(song->owner->synth))) : 0;
}

int quavelin_song_labels(quavelin_song* handle, int on) {
  SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return -1;
  }
  hand_on_notices(song->owner);
  return guarded(song->owner, -1, [&] { return song_labels(song, on); });
}

long quavelin_song_notes(const quavelin_song* handle, quavelin_note* notes, long max) {
  const SongRecord* song = find_song(handle);
  if (!song) {
    refuse_song(handle);
    return -1;
  }
  if (!notes && max > 0) {
    set_error(song->owner, "no notes to copy into");
    return -1;
  }
  return song_notes(song, notes, max);
}

unsigned long long quavelin_song_last_event(const quavelin_song* handle) {
  const SongRecord* song = find_song(handle);
  return song ? song_steps_last_event(song->steps) : 0;
}

void quavelin_close(quavelin_song* handle) {
  SongRecord* song = find_song(handle);
  if (!song) return;
  hand_on_notices(song->owner);
  guarded(song->owner, 0, [&] {
    release_song(song);
    return 0;
  });
}

void quavelin_delete(quavelin_synth* handle) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) return;
  hand_on_notices(synth);
  guarded(nullptr, 0, [&] {
    delete_synth_record(synth);
    return 0;
  });
}

const char* quavelin_version(void) { return QUAVELIN_VERSION; }

}  // extern "C"

// ---- For the library's other files (library/library_internal.h) ----

SynthRecord* library_find_synth(const quavelin_synth* handle) {
  SynthRecord* synth = find_synth(handle);
  if (!synth) refuse_synth(handle);
  return synth;
}
Synth* library_synth_of(SynthRecord* synth) { return synth->synth; }
LiveEvents* library_live_events_of(SynthRecord* synth) { return synth->live; }
bool library_song_open(const SynthRecord* synth) { return synth->song != nullptr; }

void library_set_error(SynthRecord* synth, const char* format, ...) {
  va_list args;
  va_start(args, format);
  set_error_list(synth, format, args);
  va_end(args);
}

void library_hand_on_notices(SynthRecord* synth) { hand_on_notices(synth); }

long library_guarded(SynthRecord* synth, long failed, long (*body)(void* context), void* context) {
  return guarded(synth, failed, [&] { return body(context); });
}
