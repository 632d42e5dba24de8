// quavelin._quavelin: the C library (include/quavelin/quavelin.h) as a Python
// extension. A Synth holds one quavelin_synth; its calls take the object's
// lock with the GIL let go, so synthesizers on different threads render at
// once and one synthesizer is never entered twice. Renders write straight
// into NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quavelin/quavelin.h"

namespace py = pybind11;

namespace {

// Created in the module's init function before the classes are registered, so it is set by the
// time a binding can fail. The global keeps its own reference, because raise_error uses the type
// for as long as the process runs.
PyObject* error_type = nullptr;  // quavelin.Error, a RuntimeError

// Must run with the GIL held: it sets the Python error, and error_already_set then picks that
// error up to carry it through C++ frames back to the interpreter. Code that has let the GIL go
// therefore stores its error text in a string and raises after the scope has ended.
[[noreturn]] void raise_error(const std::string& text) {
  PyErr_SetString(error_type, text.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_missing(const std::string& text, const std::string& path) {
  // The three-part tuple becomes the exception's arguments, which Python's OSError family unpacks
  // into errno, strerror and filename, so callers can read the path without parsing the message.
  PyErr_SetObject(PyExc_FileNotFoundError,
                  py::make_tuple(ENOENT, text, path).ptr());
  throw py::error_already_set();
}

bool file_exists(const std::string& path) {
  // The test is an open for reading, so true means that the file could be opened, not just that a
  // directory entry has that name.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// The library's text for a file that is not there (its own, or the system's).
bool names_a_missing_file(const std::string& text) {
  // The library reports failures as text, so the reason has to be recognised by its wording. The
  // text may concern some other file than the one the caller named, which is why callers pair this
  // with file_exists on their own path.
  return text.find(std::strerror(ENOENT)) != std::string::npos || text.find("can't open") != std::string::npos;
}

struct OptionName {
  const char* name;
  int option;
};

// The names are the keys accepted in the options dict of the Synth constructor. A row here is all
// that option_number needs to accept another option.
constexpr OptionName option_names[] = {
    {"polyphony", QUAVELIN_OPT_POLYPHONY},
    {"amplification", QUAVELIN_OPT_AMPLIFICATION},
    {"control_ratio", QUAVELIN_OPT_CONTROL_RATIO},
    {"drum_channels", QUAVELIN_OPT_DRUM_CHANNELS},
    {"quiet_channels", QUAVELIN_OPT_QUIET_CHANNELS},
    {"antialiasing", QUAVELIN_OPT_ANTIALIASING},
    {"fast_decay", QUAVELIN_OPT_FAST_DECAY},
    {"fast_panning", QUAVELIN_OPT_FAST_PANNING},
    {"unload_instruments", QUAVELIN_OPT_UNLOAD_INSTRUMENTS},
    {"default_program", QUAVELIN_OPT_DEFAULT_PROGRAM},
    {"verbosity", QUAVELIN_OPT_VERBOSITY},
    {"event_queue", QUAVELIN_OPT_EVENT_QUEUE},
    {"font_voices", QUAVELIN_OPT_FONT_VOICES},
    {"bank_select", QUAVELIN_OPT_BANK_SELECT},
    {"interpolation", QUAVELIN_OPT_INTERPOLATION},
    {"reverb", QUAVELIN_OPT_REVERB},
    {"reverb_level", QUAVELIN_OPT_REVERB_LEVEL},
    {"chorus", QUAVELIN_OPT_CHORUS},
    {"chorus_level", QUAVELIN_OPT_CHORUS_LEVEL},
    {"limiter", QUAVELIN_OPT_LIMITER},
    {"song_in_step", QUAVELIN_OPT_SONG_IN_STEP},
};

int option_number(const std::string& name) {
  for (const OptionName& entry : option_names)
    if (name == entry.name) return entry.option;
  // A TypeError, as Python itself gives for an unexpected keyword argument.
  throw py::type_error("unknown option '" + name + "'");
}

// A song as given: a path (str or os.PathLike), bytes-like data, or a file
// object whose read() gives the bytes.
struct SongSource {
  // Set when the song is a path, and then data stays empty. Synth::open chooses between the file
  // call and the memory call by whether this holds a value, so empty data is still passed on as
  // data.
  std::optional<std::string> path;
  std::string data;
};

SongSource song_source(const py::object& song) {
  SongSource source;
  // The kinds are tried in order, and the first match wins: an object that offers both a buffer
  // and read(), such as an mmap, is taken through its buffer and its file position plays no part.
  if (py::isinstance<py::str>(song) || py::hasattr(song, "__fspath__")) {
    // os.fsdecode accepts str, bytes paths and os.PathLike objects alike and gives back a str, so
    // one cast serves them all.
    py::object path = py::module_::import("os").attr("fsdecode")(song);
    source.path = path.cast<std::string>();
  } else if (PyObject_CheckBuffer(song.ptr())) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(song).request();
    // The bytes are copied so that Synth::open can let the GIL go without depending on a Python
    // object that another thread might change meanwhile. The length is items times item size: 100
    // items of 2 bytes give 200 bytes.
    source.data.assign(static_cast<const char*>(info.ptr), size_t(info.size * info.itemsize));
  } else if (py::hasattr(song, "read")) {
    py::object content = song.attr("read")();
    // A file opened in text mode returns str from read(), which would already have been decoded,
    // so it is refused here.
    if (!py::isinstance<py::bytes>(content)) throw py::type_error("the song's file object must be opened in binary mode");
    source.data = content.cast<std::string>();
  } else {
    throw py::type_error("a song is a path, bytes or a binary file object");
  }
  return source;
}

// The mix as 32-bit mixed values: the stems' call with no stem asked for.
long render_values(quavelin_song* song, int32_t* mix, long count) {
  return quavelin_render_stems_s32(song, mix, nullptr, count);
}

// The song's labels so far as columns: channel ... status, each an array.
py::dict note_columns(quavelin_song* song) {
  // The first call passes no buffer and just asks how many notes there are; the second fills a
  // vector of that size. A negative count is treated as none, which gives columns of length 0 and
  // not an error.
  const long count = quavelin_song_notes(song, nullptr, 0);
  std::vector<quavelin_note> notes(size_t(std::max(count, 0L)));
  if (count > 0) quavelin_song_notes(song, notes.data(), count);
  py::dict columns;
  // Takes a pointer to a member of quavelin_note and copies that one field from every note,
  // widened to int64. All columns are built from the same vector, so row i describes the same note
  // in each of them.
  const auto column = [&](const char* name, auto field) {
    py::array_t<int64_t> values(py::ssize_t(notes.size()));
    auto out = values.mutable_unchecked<1>();
    for (size_t i = 0; i < notes.size(); i++) out(py::ssize_t(i)) = int64_t(notes[i].*field);
    columns[name] = values;
  };
  column("channel", &quavelin_note::channel);
  column("track", &quavelin_note::track);
  column("program", &quavelin_note::program);
  column("bank", &quavelin_note::bank);
  column("key", &quavelin_note::key);
  column("velocity", &quavelin_note::velocity);
  column("onset", &quavelin_note::onset);
  column("off", &quavelin_note::off);
  column("release", &quavelin_note::release);
  column("end", &quavelin_note::end);
  column("status", &quavelin_note::status);
  return columns;
}

class Synth;

// An open song of a synthesizer; closed with the object, or by close().
class Song {
 public:
  // Takes over the handle: from here on close() or the destructor hands it back to the library.
  // The owner is held by reference, so the Synth must outlive the Song.
  Song(Synth& owner, quavelin_song* song) : owner_(owner), song_(song) {}
  ~Song();
  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;
  quavelin_song* handle() const { return song_; }
  void close();

 private:
  Synth& owner_;
  quavelin_song* song_;
};

class Synth {
 public:
  Synth(unsigned rate, std::optional<std::string> soundfont_path, std::vector<std::string> soundfonts,
        std::optional<std::string> config, const py::dict& options) {
    std::vector<std::string> fonts = std::move(soundfonts);
    // The single font goes ahead of the list: "a" with ["b", "c"] is added as a, b, c. The
    // existence check runs over the merged list before the library is started, so a missing font
    // raises FileNotFoundError with no synthesizer created.
    if (soundfont_path) fonts.insert(fonts.begin(), *soundfont_path);
    for (const std::string& font : fonts)
      if (!file_exists(font)) raise_missing(font + ": no such SoundFont", font);
    {
      py::gil_scoped_release released;
      synth_ = quavelin_new(config ? config->c_str() : nullptr, rate, 0);
    }
    if (!synth_) {
      // There is no synthesizer to ask when creation failed, so the reason is read with a null
      // handle. A missing file is reported as the configuration only if that path itself cannot be
      // opened, since the text may be about another file.
      const std::string text = quavelin_error(nullptr);
      if (config && !file_exists(*config) && names_a_missing_file(text)) raise_missing(text, *config);
      raise_error(text);
    }
    rate_ = rate;
    for (auto item : options) {
      const std::string name = py::str(item.first);
      const long value = item.second.cast<long>();
      if (quavelin_set_option(synth_, option_number(name), value) != 0) fail();
    }
    // Fonts are added after all options have been set, in the order of the list. The first one
    // refused ends the construction with the library's reason.
    for (const std::string& font : fonts)
      if (quavelin_add_soundfont(synth_, font.c_str()) != 0) fail();
    soundfonts_ = fonts;
  }
  ~Synth() { quavelin_delete(synth_); }
  Synth(const Synth&) = delete;
  Synth& operator=(const Synth&) = delete;

  unsigned rate() const { return rate_; }
  const std::vector<std::string>& soundfonts() const { return soundfonts_; }
  std::mutex& lock() { return lock_; }

  // Raises, so it needs the GIL; error_text gives a copy of the same text and touches no Python
  // state, which makes it the one to use inside a scope that holds the lock with the GIL let go.
  [[noreturn]] void fail() { raise_error(quavelin_error(synth_)); }
  std::string error_text() const { return quavelin_error(synth_); }

  // Opens a song; the caller holds the GIL, this lets it go while reading.
  std::unique_ptr<Song> open(const py::object& song) {
    SongSource source = song_source(song);
    quavelin_song* opened = nullptr;
    std::string text;
    {
      // The GIL is let go before the lock is waited for, and on leaving the scope the lock is
      // freed before the GIL is taken back. No thread then waits for one while holding the other,
      // which would deadlock two threads sharing a synthesizer.
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(lock_);
      opened = source.path ? quavelin_open_file(synth_, source.path->c_str())
                           : quavelin_open_memory(synth_, source.data.data(), source.data.size());
      // Copied while the lock is still held, because another thread's call on this synthesizer
      // could replace the text as soon as it is freed.
      if (!opened) text = quavelin_error(synth_);
    }
    if (!opened) {
      if (source.path && !file_exists(*source.path) && names_a_missing_file(text))
        raise_missing(text, *source.path);
      raise_error(text);
    }
    return std::make_unique<Song>(*this, opened);
  }

  quavelin_synth* handle() const { return synth_; }

  // A call of the library on the synthesizer, with its lock held and the GIL let go.
  template <typename Call>
  auto locked(Call call) {
    // The same order as in open: GIL out first, lock in second, and the reverse on return. The
    // callable must not touch Python objects or raise Python errors, nor call locked() again,
    // since the mutex is not recursive.
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> held(lock_);
    return call();
  }
  // A result of 0 passes; -1 raises with the library's reason (a sender's own).
  void check(int result, bool sender = false) {
    if (result == 0) return;
    // Senders run without the lock, so their reason is read through a separate call from the text
    // that locked calls leave behind. The wording then selects the exception: a text with
    // "outside" in it becomes a ValueError, others quavelin.Error.
    const std::string text = sender ? quavelin_send_error(synth_) : quavelin_error(synth_);
    // The library's texts for an argument out of its range.
    for (const char* bad_argument : {"outside", "past the end", "is before"})
      if (text.find(bad_argument) != std::string::npos) throw py::value_error(text);
    raise_error(text);
  }

  py::object render(const py::object& song_object, const py::object& stems, const py::object& dtype);
  py::object render_file(const py::object& song_object, const std::string& path, const std::string& mode,
                         unsigned long long max_frames, bool labels, const py::object& stems);
  py::dict notes(const py::object& song_object);

 private:
  quavelin_synth* synth_ = nullptr;
  unsigned rate_ = 0;
  std::vector<std::string> soundfonts_;
  std::mutex lock_;
};

// close() takes the owner's lock and lets the GIL go, so a Song must be destroyed with the GIL
// held and the lock free. The render methods keep their Song outside the locked scope for this
// reason; ending it inside would wait forever on a mutex that its own thread holds.
Song::~Song() { close(); }

void Song::close() {
  // A second close, or the destructor after an explicit close, finds the null handle and does
  // nothing, so the library gets each handle back once.
  if (!song_) return;
  py::gil_scoped_release released;
  std::lock_guard<std::mutex> held(owner_.lock());
  quavelin_close(song_);
  song_ = nullptr;
}

// Frames to render into: a writable C-contiguous float32 array of shape (n, 2).
float* stereo_frames(py::array& out, long* count) {
  // The array is refused and not converted, because a converted copy would receive the frames and
  // leave the caller's array unchanged. Contiguous (n, 2) layout is what lets the library write
  // the pairs as one run of 2 * n floats.
  if (!py::isinstance<py::array_t<float>>(out) || out.ndim() != 2 || out.shape(1) != 2 ||
      !(out.flags() & py::array::c_style) || !out.writeable())
    throw py::type_error("frames go into a writable C-contiguous numpy.float32 array of shape (n, 2)");
  *count = long(out.shape(0));
  // With at least one frame of room, a render result of 0 cannot be down to an empty array.
  if (*count < 1) throw py::value_error("the array holds no frame");
  return static_cast<float*>(out.mutable_data());
}

// A song left open for song control and rendering a block at a time.
class OpenSong {
 public:
  OpenSong(Synth& synth, std::unique_ptr<Song> song) : synth_(synth), song_(std::move(song)) {}
  // Every method that needs the song goes through here before it enters locked(), since the error
  // for a closed song has to be raised with the GIL held.
  quavelin_song* handle() {
    if (!song_) raise_error("the song is closed");
    return song_->handle();
  }
  long render(py::array& out) {
    long count = 0;
    float* frames = stereo_frames(out, &count);
    quavelin_song* song = handle();
    const long n = synth_.locked([&] { return quavelin_render_f32(song, frames, count); });
    if (n < 0) synth_.fail();
    // The number of frames written, which the caller needs because the array may be filled just in
    // part.
    return n;
  }
  void set_tempo(double factor) {
    quavelin_song* song = handle();
    synth_.check(synth_.locked([&] { return quavelin_set_tempo(song, factor); }));
  }
  void set_transpose(int semitones) {
    quavelin_song* song = handle();
    synth_.check(synth_.locked([&] { return quavelin_set_transpose(song, semitones); }));
  }
  void mute_channel(int channel, bool on) {
    quavelin_song* song = handle();
    synth_.check(synth_.locked([&] { return quavelin_mute_channel(song, channel, on ? 1 : 0); }));
  }
  void set_loops(int count) {
    quavelin_song* song = handle();
    synth_.check(synth_.locked([&] { return quavelin_set_loops(song, count); }));
  }
  void set_loop_style(const std::string& style) {
    quavelin_song* song = handle();
    synth_.check(synth_.locked([&] { return quavelin_set_loop_style(song, style.c_str()); }));
  }
  void seek(unsigned long long frame) {
    quavelin_song* song = handle();
    synth_.check(synth_.locked([&] { return quavelin_seek(song, frame); }));
  }
  long long position_ms() {
    quavelin_song* song = handle();
    return synth_.locked([&] { return quavelin_position_ms(song); });
  }
  unsigned long long frames() {
    quavelin_song* song = handle();
    return synth_.locked([&] { return quavelin_song_frames(song); });
  }
  unsigned long long last_event() {
    quavelin_song* song = handle();
    return synth_.locked([&] { return quavelin_song_last_event(song); });
  }
  void close() { song_.reset(); }

 private:
  Synth& synth_;
  std::unique_ptr<Song> song_;
};

// The kinds of stems a render may give: none (0), one per channel
// (QUAVELIN_STEMS_BY_CHANNEL) or one per track (QUAVELIN_STEMS_BY_TRACK).
int wants_stems(const py::object& stems) {
  if (stems.is_none()) return 0;
  if (py::isinstance<py::str>(stems) && stems.cast<std::string>() == "channel") return QUAVELIN_STEMS_BY_CHANNEL;
  if (py::isinstance<py::str>(stems) && stems.cast<std::string>() == "track") return QUAVELIN_STEMS_BY_TRACK;
  throw py::value_error("stems is None, 'channel' or 'track'");
}

// Whether the frames asked for are 32-bit mixed values (else float32).
bool wants_mixed_values(const py::object& dtype) {
  // numpy.dtype normalises what was given, so numpy.float32, "float32" and "f4" compare equal.
  // None becomes float64 there and is therefore refused.
  py::object asked = py::module_::import("numpy").attr("dtype")(dtype);
  if (asked.equal(py::dtype::of<float>())) return false;
  if (asked.equal(py::dtype::of<int32_t>())) return true;
  throw py::value_error("dtype is numpy.float32 or numpy.int32");
}

// This is 2 to the 28th, so an int32 mixed value has room for peaks of nearly 8 times full scale
// before it runs out of range.
constexpr float MIX_FULL_SCALE = 268435456.0f;  // a mixed value at 16-bit full scale

// A mixed value as the library's float frames give it: the float at or
// below it, scaled to 1.0 at 16-bit full scale.
float float_frame(int32_t value) {
  float rounded = float(value);
  // Conversion to float rounds to nearest, which can go up: 16777219 becomes 16777220 and is
  // stepped back to 16777218. The comparison is in 64 bits because the largest int32 rounds to
  // 2147483648, which does not fit in 32. The division is by a power of two and loses nothing
  // further.
  if (int64_t(rounded) > int64_t(value)) rounded = std::nextafter(rounded, -HUGE_VALF);
  return rounded / MIX_FULL_SCALE;
}

// Frames rendered into a buffer of its own that grows in large steps; the
// array then takes it over, so the song is never copied. Bytes past what
// was written are never touched.
struct GrowingFrames {
  char* data = nullptr;
  size_t capacity = 0;  // frames
  size_t used = 0;
  // Two samples of 4 bytes each for float32 and int32 alike. It turns frame counts into byte
  // offsets, so it has to be set before the first reserve.
  size_t frame_bytes = 2 * sizeof(float);
  ~GrowingFrames() { std::free(data); }
  bool reserve(size_t frames) {
    if (frames <= capacity) return true;
    // On failure realloc leaves the old block alone, and data still points to it, so what has been
    // rendered so far remains owned and the destructor frees it.
    auto* bigger = static_cast<char*>(std::realloc(data, frames * frame_bytes));
    if (!bigger) return false;
    data = bigger;
    capacity = frames;
    return true;
  }
  bool room_for(size_t frames, size_t growth) {
    // Grows by the growth step or to the size needed, whichever is larger. An empty buffer asked
    // for 516384 frames with a growth of 1048576 gets 1048576; asked for 3016384 it gets exactly
    // that.
    return used + frames <= capacity || reserve(std::max(capacity + growth, used + frames));
  }
  py::array take(bool mixed_values) {
    char* out = data;
    // Ownership leaves the struct here, so its destructor has nothing to free. The capsule becomes
    // the array's base and frees the memory when the last array or view using it is gone.
    data = nullptr;
    if (used > 0)
      if (auto* fitted = static_cast<char*>(std::realloc(out, used * frame_bytes))) out = fitted;
    py::capsule owner(out, [](void* p) { std::free(p); });
    const py::ssize_t item = py::ssize_t(frame_bytes / 2);
    py::dtype type = mixed_values ? py::dtype::of<int32_t>() : py::dtype::of<float>();
    return py::array(type, {py::ssize_t(used), py::ssize_t(2)}, {2 * item, item}, out, owner);
  }
};

constexpr size_t RENDER_BLOCK = 1 << 16;   // frames per render call
constexpr size_t STEM_BLOCK = 1 << 14;     // frames per render call with stems
constexpr size_t GROWTH_FRAMES = 1 << 20;  // frames added when the song outruns its estimate

// Appends n frames of mixed values to a buffer, as floats or as they are.
void append_frames(GrowingFrames& frames, const int32_t* values, size_t n, bool mixed_values) {
  // Mixed values need no conversion, so they go over as raw bytes. The caller must have made room
  // for n frames first, as nothing is checked here.
  if (mixed_values) {
    std::memcpy(frames.data + frames.used * frames.frame_bytes, values, n * frames.frame_bytes);
  } else {
    auto* out = reinterpret_cast<float*>(frames.data + frames.used * frames.frame_bytes);
    for (size_t i = 0; i < 2 * n; i++) out[i] = float_frame(values[i]);
  }
  frames.used += n;
}

// A song's stems as they are rendered: the mix and each channel (or track)
// that has sounded, every buffer as long as the mix (a stem's starts with
// the silence before it first sounded).
struct StemRender {
  quavelin_song* song;
  bool mixed_values;
  int count;                   // stems: 16 channels, or the tracks
  const char* kind;            // "ch" or "tr", the start of the stems' keys
  // The mix lies in the first block and stem c in block c + 1. With 16 channels that is 17 * 16384
  // * 2 = 557056 values.
  std::vector<int32_t> block;  // (1 + count) blocks of STEM_BLOCK frames
  GrowingFrames mix;
  // Sized for the tracks and used for the channels too; just the first `count` entries take part.
  GrowingFrames channels[QUAVELIN_STEM_TRACKS];
  // One bit for each stem, set once it has sounded and not cleared again, so a stem that falls
  // silent is still carried on.
  unsigned sounded = 0;
  std::string failure;

  StemRender(quavelin_song* opened, bool values, int stems)
      : song(opened),
        mixed_values(values),
        count(stems == QUAVELIN_STEMS_BY_TRACK ? QUAVELIN_STEM_TRACKS : 16),
        kind(stems == QUAVELIN_STEMS_BY_TRACK ? "tr" : "ch") {
    block.resize(size_t(1 + count) * STEM_BLOCK * 2);
    mix.frame_bytes = 2 * (mixed_values ? sizeof(int32_t) : sizeof(float));
    for (GrowingFrames& stem : channels) stem.frame_bytes = mix.frame_bytes;
  }

  // The next frames, up to `limit`, appended; the count, 0 at the end, -1 on error.
  long step(size_t limit, size_t growth) {
    int32_t* stems[QUAVELIN_STEM_TRACKS];
    for (int c = 0; c < count; c++) stems[c] = block.data() + size_t(c + 1) * STEM_BLOCK * 2;
    // The limit is capped at STEM_BLOCK because each part of `block` holds no more than that;
    // callers that want more frames call step again.
    const long n = quavelin_render_stems_s32(song, block.data(), stems, long(std::min(limit, STEM_BLOCK)));
    if (n <= 0) return n;
    if (!mix.room_for(size_t(n), growth)) return fail("out of memory");
    const size_t before = mix.used;
    append_frames(mix, block.data(), size_t(n), mixed_values);
    // Bits are added to those from earlier steps, so a stem keeps receiving frames after its
    // channel goes quiet. After a full step each stem that has sounded is as long as the mix.
    sounded |= quavelin_stems_sounded(song);
    for (int c = 0; c < count; c++) {
      if (!(sounded >> c & 1u)) continue;
      GrowingFrames& stem = channels[c];
      if (!stem.room_for(mix.used - stem.used, growth)) return fail("out of memory");
      // A stem that first sounds in the third block of 16384 has used = 0 while before = 32768:
      // 32768 frames of zeros are written, then its 16384 frames, and it ends at 49152 like the
      // mix. Zero bytes are silence as float and as int32.
      if (stem.used < before) {  // the silence before the channel first sounded
        std::memset(stem.data + stem.used * stem.frame_bytes, 0, (before - stem.used) * stem.frame_bytes);
        stem.used = before;
      }
      append_frames(stem, stems[c], size_t(n), mixed_values);
    }
    return n;
  }
  // step runs with the GIL let go, so the reason is stored and not raised. A result of -1 with
  // this text empty means that the library failed, and the caller then fetches the library's
  // reason.
  long fail(const char* text) {
    failure = text;
    return -1;
  }
  py::dict take() {
    py::dict out;
    for (int c = 0; c < count; c++) {
      if (!(sounded >> c & 1u)) continue;
      char key[16];
      // Keys count from 1: bit 0 of the channels gives "ch01", bit 9 of the tracks "tr10". Stems
      // that have not sounded get no key, while "mix" is present in every result.
      std::snprintf(key, sizeof key, "%s%02d", kind, c + 1);
      out[key] = channels[c].take(mixed_values);
    }
    out["mix"] = mix.take(mixed_values);
    return out;
  }
};

py::object Synth::render(const py::object& song_object, const py::object& stems, const py::object& dtype) {
  // Both arguments are checked before the song is opened, so a wrong one costs no reading.
  const int stemmed = wants_stems(stems);
  const bool mixed_values = wants_mixed_values(dtype);
  std::unique_ptr<Song> song = open(song_object);
  if (stemmed) {
    // Stems are asked for before the first frame is rendered; the StemRender then relies on the
    // song having been set up for the same kind.
    if (quavelin_song_stems(song->handle(), stemmed) != 0) fail();
    StemRender render(song->handle(), mixed_values, stemmed);
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(lock_);
      // The extra frame means that even an estimate of 0 allocates something, so the array of an
      // empty song has a real pointer to own. A failure here needs no check, as step makes its own
      // room and reports if it cannot.
      render.mix.reserve(size_t(quavelin_song_frames(song->handle())) + 1);
      long n;
      while ((n = render.step(STEM_BLOCK, GROWTH_FRAMES)) > 0) {
      }
      if (n < 0 && render.failure.empty()) render.failure = quavelin_error(synth_);
    }
    if (!render.failure.empty()) raise_error(render.failure);
    return render.take();
  }
  GrowingFrames frames;
  frames.frame_bytes = 2 * (mixed_values ? sizeof(int32_t) : sizeof(float));
  std::string failure;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> held(lock_);
    // The estimate is exact for patches and at most the ten seconds of the
    // longest tail over for fonts; pages past the end are never touched.
    if (!frames.reserve(size_t(quavelin_song_frames(song->handle())) + 1)) failure = "out of memory";
    while (failure.empty()) {
      // Room for a full block is needed before each call, even near the end. For a song of 100000
      // frames the buffer starts at 100001; after 65536 frames another 65536 do not fit, so it
      // grows to 1148577, and take() cuts it back to 100000.
      if (!frames.room_for(RENDER_BLOCK, GROWTH_FRAMES)) {
        failure = "out of memory";
        break;
      }
      char* at = frames.data + frames.used * frames.frame_bytes;
      const long n = mixed_values ? render_values(song->handle(), reinterpret_cast<int32_t*>(at), long(RENDER_BLOCK))
                                  : quavelin_render_f32(song->handle(), reinterpret_cast<float*>(at), long(RENDER_BLOCK));
      if (n < 0) failure = quavelin_error(synth_);
      // 0 is the end of the song and a negative result an error; both leave the loop, and
      // `failure` tells them apart afterwards.
      if (n <= 0) break;
      frames.used += size_t(n);
    }
  }
  if (!failure.empty()) raise_error(failure);
  return frames.take(mixed_values);
}

py::object Synth::render_file(const py::object& song_object, const std::string& path, const std::string& mode,
                              unsigned long long max_frames, bool labels, const py::object& stems) {
  // Just the length is checked here; the letter itself goes to the library, with an empty mode
  // passed as 0.
  if (mode.size() > 1) throw py::value_error("a file mode is one letter: w, r, f, v or o");
  const int stemmed = wants_stems(stems);
  std::unique_ptr<Song> song = open(song_object);
  if (stemmed && quavelin_song_stems(song->handle(), stemmed) != 0) fail();
  // Labels are gathered while the song renders, so they have to be switched on before the render
  // call and read after it.
  if (labels && quavelin_song_labels(song->handle(), 1) != 0) fail();
  long long written = 0;
  std::string failure;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> held(lock_);
    written = quavelin_render_file(song->handle(), path.c_str(), mode.empty() ? 0 : mode[0], max_frames);
    if (written < 0) failure = quavelin_error(synth_);
  }
  if (written < 0) raise_error(failure);
  // The return type depends on `labels`: a plain frame count without them, otherwise a dict of the
  // note columns with "frames" and "last_event" added.
  if (!labels) return py::int_(written);
  py::dict columns = note_columns(song->handle());
  columns["frames"] = py::int_(written);
  columns["last_event"] = py::int_(quavelin_song_last_event(song->handle()));
  return columns;
}

py::dict Synth::notes(const py::object& song_object) {
  std::unique_ptr<Song> song = open(song_object);
  if (quavelin_song_labels(song->handle(), 1) != 0) fail();
  std::string failure;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> held(lock_);
    // The whole song is rendered just for its labels: each block overwrites the last in this
    // scratch space and no audio is kept, so memory stays the same for a long song.
    std::vector<float> scratch(RENDER_BLOCK * 2);
    long n;
    while ((n = quavelin_render_f32(song->handle(), scratch.data(), long(RENDER_BLOCK))) > 0) {
    }
    if (n < 0) failure = quavelin_error(synth_);
  }
  if (!failure.empty()) raise_error(failure);
  py::dict columns = note_columns(song->handle());
  columns["frames"] = py::int_(quavelin_song_frames(song->handle()));
  columns["last_event"] = py::int_(quavelin_song_last_event(song->handle()));
  return columns;
}

// Blocks of a song, for render_iter.
class Blocks {
 public:
  Blocks(Synth& synth, std::unique_ptr<Song> song, long frames, int stemmed, bool mixed_values)
      : synth_(synth), song_(std::move(song)), frames_(frames), mixed_values_(mixed_values) {
    if (stemmed) {
      if (quavelin_song_stems(song_->handle(), stemmed) != 0) synth_.fail();
      stems_ = std::make_unique<StemRender>(song_->handle(), mixed_values, stemmed);
    }
  }
  py::object next() {
    // Checked first, since after close() or the end of the song the StemRender still holds the old
    // handle and must not be stepped. Further calls keep raising StopIteration, as Python expects
    // of an iterator.
    if (!song_) throw py::stop_iteration();
    py::object block = stems_ ? next_stems() : next_mix();
    // None from the helpers means that no frame was left. The song is closed at once and not when
    // Python drops the iterator.
    if (block.is_none()) {
      song_.reset();
      throw py::stop_iteration();
    }
    return block;
  }
  void close() { song_.reset(); }

 private:
  py::object next_mix() {
    // Each block gets a buffer of its own that the returned array owns, so blocks kept by the
    // caller are not overwritten by later ones.
    GrowingFrames frames;
    frames.frame_bytes = 2 * (mixed_values_ ? sizeof(int32_t) : sizeof(float));
    if (!frames.reserve(size_t(frames_))) raise_error("out of memory");
    long n = 0;
    std::string failure;
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(synth_.lock());
      n = mixed_values_ ? render_values(song_->handle(), reinterpret_cast<int32_t*>(frames.data), frames_)
                        : quavelin_render_f32(song_->handle(), reinterpret_cast<float*>(frames.data), frames_);
      if (n < 0) failure = synth_.error_text();
    }
    if (n < 0) raise_error(failure);
    if (n == 0) return py::none();
    frames.used = size_t(n);
    return frames.take(mixed_values_);
  }
  py::object next_stems() {
    StemRender& render = *stems_;
    // take() gave the previous buffers to NumPy but left their counts in place, so every buffer
    // starts again from empty, with its frame size set anew. `sounded` is kept on purpose of the
    // loop below: a channel heard in an earlier block has a stem in this one even if it is silent
    // now.
    render.mix = GrowingFrames{};
    for (GrowingFrames& stem : render.channels) stem = GrowingFrames{};
    render.mix.frame_bytes = 2 * (mixed_values_ ? sizeof(int32_t) : sizeof(float));
    for (GrowingFrames& stem : render.channels) stem.frame_bytes = render.mix.frame_bytes;
    long n = 0;
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(synth_.lock());
      while (render.mix.used < size_t(frames_)) {
        // A step yields at most STEM_BLOCK frames, so a block of 40000 takes 16384, 16384 and
        // 7232. Passing the block size as growth allocates each buffer in full the first time.
        n = render.step(size_t(frames_) - render.mix.used, size_t(frames_));
        if (n <= 0) break;
      }
      if (n < 0 && render.failure.empty()) render.failure = synth_.error_text();
    }
    if (!render.failure.empty()) raise_error(render.failure);
    // If the song ends partway through, the shorter block is returned and the next call, finding
    // nothing, ends the iteration.
    if (render.mix.used == 0) return py::none();
    return render.take();
  }

  Synth& synth_;
  std::unique_ptr<Song> song_;
  long frames_;
  bool mixed_values_;
  std::unique_ptr<StemRender> stems_;
};

}  // namespace

PYBIND11_MODULE(_quavelin, module) {
  module.doc() = "The Quavelin synthesizer library: songs rendered to NumPy arrays and files.";
  error_type = PyErr_NewExceptionWithDoc("quavelin.Error",
                                         "A song, font or configuration the library could not read or render.",
                                         PyExc_RuntimeError, nullptr);
  module.add_object("Error", py::handle(error_type));

  // The constructor's arguments have no defaults, so Python code has to pass all five. Methods
  // that return an object tied to the synthesizer, open and blocks, use keep_alive<0, 1>, which
  // holds the Synth for as long as that object lives; their C++ side keeps plain references to it.
  py::class_<Synth>(module, "Synth")
      .def(py::init([](unsigned rate, std::optional<std::string> soundfont, std::vector<std::string> soundfonts,
                       std::optional<std::string> config, const py::dict& options) {
             return std::make_unique<Synth>(rate, std::move(soundfont), std::move(soundfonts), std::move(config),
                                            options);
           }),
           py::arg("rate"), py::arg("soundfont"), py::arg("soundfonts"), py::arg("config"), py::arg("options"))
      .def_property_readonly("rate", &Synth::rate)
      .def_property_readonly("soundfonts", &Synth::soundfonts)
      .def("render", &Synth::render, py::arg("song"), py::arg("stems") = py::none(),
           py::arg("dtype") = py::module_::import("numpy").attr("float32"))
      .def("render_file", &Synth::render_file, py::arg("song"), py::arg("path"), py::arg("mode") = "",
           py::arg("max_frames") = 0, py::arg("labels") = false, py::arg("stems") = py::none())
      .def("notes", &Synth::notes, py::arg("song"))
      .def(
          "open",
          [](Synth& synth, const py::object& song) { return std::make_unique<OpenSong>(synth, synth.open(song)); },
          py::arg("song"), py::keep_alive<0, 1>())
      .def("set_gain",
           [](Synth& synth, double gain) {
             synth.check(synth.locked([&] { return quavelin_set_gain(synth.handle(), gain); }));
           },
           py::arg("gain"))
      // The senders go through the library's queue, which neither side waits
      // on: no lock, and the GIL kept (each is a few stores).
      .def("send_midi",
           [](Synth& synth, const py::buffer& bytes, long frame) {
             py::buffer_info info = bytes.request();
             synth.check(quavelin_send_midi(synth.handle(), info.ptr, size_t(info.size * info.itemsize), frame), true);
           },
           py::arg("data"), py::arg("frame"))
      .def("note_on",
           [](Synth& synth, int channel, int note, int velocity, long frame) {
             synth.check(quavelin_note_on(synth.handle(), channel, note, velocity, frame), true);
           },
           py::arg("channel"), py::arg("note"), py::arg("velocity"), py::arg("frame"))
      .def("note_off",
           [](Synth& synth, int channel, int note, long frame) {
             synth.check(quavelin_note_off(synth.handle(), channel, note, frame), true);
           },
           py::arg("channel"), py::arg("note"), py::arg("frame"))
      .def("control",
           [](Synth& synth, int channel, int controller, int value, long frame) {
             synth.check(quavelin_control(synth.handle(), channel, controller, value, frame), true);
           },
           py::arg("channel"), py::arg("controller"), py::arg("value"), py::arg("frame"))
      .def("program",
           [](Synth& synth, int channel, int program, long frame) {
             synth.check(quavelin_program(synth.handle(), channel, program, frame), true);
           },
           py::arg("channel"), py::arg("program"), py::arg("frame"))
      .def("pitch_bend",
           [](Synth& synth, int channel, int bend, long frame) {
             synth.check(quavelin_pitch_bend(synth.handle(), channel, bend, frame), true);
           },
           py::arg("channel"), py::arg("bend"), py::arg("frame"))
      .def("events_lost", [](Synth& synth) { return quavelin_events_lost(synth.handle()); })
      .def("preload",
           [](Synth& synth) { synth.check(synth.locked([&] { return quavelin_preload(synth.handle()); })); })
      .def("render_live",
           [](Synth& synth, py::array& out) {
             long count = 0;
             float* frames = stereo_frames(out, &count);
             // Unlike the senders this takes the lock, so it waits for a song render in progress
             // on the same synthesizer.
             const long n = synth.locked([&] { return quavelin_render_live_f32(synth.handle(), frames, count); });
             if (n < 0) synth.fail();
             return n;
           },
           py::arg("out"))
      .def(
          "blocks",
          [](Synth& synth, const py::object& song, long frames, const py::object& stems, const py::object& dtype) {
            // A block of no frames would render 0, which next_mix reads as the end of the song.
            if (frames < 1) throw py::value_error("a block holds at least one frame");
            const int stemmed = wants_stems(stems);
            const bool mixed_values = wants_mixed_values(dtype);
            return std::make_unique<Blocks>(synth, synth.open(song), frames, stemmed, mixed_values);
          },
          py::arg("song"), py::arg("frames"), py::arg("stems"), py::arg("dtype"), py::keep_alive<0, 1>());

  // The Python class Song is the C++ OpenSong; the C++ Song is just the handle's owner and is not
  // exposed. No constructor is bound, so Python gets one through Synth.open.
  py::class_<OpenSong>(module, "Song")
      .def("render", &OpenSong::render, py::arg("out"))
      .def("set_tempo", &OpenSong::set_tempo, py::arg("factor"))
      .def("set_transpose", &OpenSong::set_transpose, py::arg("semitones"))
      .def("mute_channel", &OpenSong::mute_channel, py::arg("channel"), py::arg("on"))
      .def("set_loops", &OpenSong::set_loops, py::arg("count"))
      .def("set_loop_style", &OpenSong::set_loop_style, py::arg("style"))
      .def("seek", &OpenSong::seek, py::arg("frame"))
      .def("position_ms", &OpenSong::position_ms)
      .def("frames", &OpenSong::frames)
      .def("last_event", &OpenSong::last_event)
      .def("close", &OpenSong::close);

  // Also without a constructor: these come from Synth.blocks. __iter__ returns the object itself,
  // so a second loop goes on where the first one stopped.
  py::class_<Blocks>(module, "Blocks")
      .def("__iter__", [](Blocks& blocks) -> Blocks& { return blocks; })
      .def("__next__", &Blocks::next)
      .def("close", &Blocks::close);

  module.def("version", [] { return std::string(quavelin_version()); });
}
