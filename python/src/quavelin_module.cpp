// quavelin._quavelin: the C library (include/quavelin/quavelin.h) as a Python
// extension. A Synth holds one quavelin_synth; its calls take the object's
// lock with the GIL let go, so synthesizers on different threads render at
// once and one synthesizer is never entered twice. Renders write straight
// into NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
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

PyObject* error_type = nullptr;  // quavelin.Error, a RuntimeError

[[noreturn]] void raise_error(const std::string& text) {
  PyErr_SetString(error_type, text.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_missing(const std::string& text, const std::string& path) {
  PyErr_SetObject(PyExc_FileNotFoundError,
                  py::make_tuple(ENOENT, text, path).ptr());
  throw py::error_already_set();
}

bool file_exists(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// The library's text for a file that is not there (its own, or the system's).
bool names_a_missing_file(const std::string& text) {
  return text.find(std::strerror(ENOENT)) != std::string::npos || text.find("can't open") != std::string::npos;
}

struct OptionName {
  const char* name;
  int option;
};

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
};

int option_number(const std::string& name) {
  for (const OptionName& entry : option_names)
    if (name == entry.name) return entry.option;
  throw py::type_error("unknown option '" + name + "'");
}

// A song as given: a path (str or os.PathLike), bytes-like data, or a file
// object whose read() gives the bytes.
struct SongSource {
  std::optional<std::string> path;
  std::string data;
};

SongSource song_source(const py::object& song) {
  SongSource source;
  if (py::isinstance<py::str>(song) || py::hasattr(song, "__fspath__")) {
    py::object path = py::module_::import("os").attr("fsdecode")(song);
    source.path = path.cast<std::string>();
  } else if (PyObject_CheckBuffer(song.ptr())) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(song).request();
    source.data.assign(static_cast<const char*>(info.ptr), size_t(info.size * info.itemsize));
  } else if (py::hasattr(song, "read")) {
    py::object content = song.attr("read")();
    if (!py::isinstance<py::bytes>(content)) throw py::type_error("the song's file object must be opened in binary mode");
    source.data = content.cast<std::string>();
  } else {
    throw py::type_error("a song is a path, bytes or a binary file object");
  }
  return source;
}

class Synth;

// An open song of a synthesizer; closed with the object, or by close().
class Song {
 public:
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
    if (soundfont_path) fonts.insert(fonts.begin(), *soundfont_path);
    for (const std::string& font : fonts)
      if (!file_exists(font)) raise_missing(font + ": no such SoundFont", font);
    {
      py::gil_scoped_release released;
      synth_ = quavelin_new(config ? config->c_str() : nullptr, rate, 0);
    }
    if (!synth_) {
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

  [[noreturn]] void fail() { raise_error(quavelin_error(synth_)); }
  std::string error_text() const { return quavelin_error(synth_); }

  // Opens a song; the caller holds the GIL, this lets it go while reading.
  std::unique_ptr<Song> open(const py::object& song) {
    SongSource source = song_source(song);
    quavelin_song* opened = nullptr;
    std::string text;
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(lock_);
      opened = source.path ? quavelin_open_file(synth_, source.path->c_str())
                           : quavelin_open_memory(synth_, source.data.data(), source.data.size());
      if (!opened) text = quavelin_error(synth_);
    }
    if (!opened) {
      if (source.path && !file_exists(*source.path) && names_a_missing_file(text))
        raise_missing(text, *source.path);
      raise_error(text);
    }
    return std::make_unique<Song>(*this, opened);
  }

  py::array_t<float> render(const py::object& song_object, const py::object& stems);
  long long render_file(const py::object& song_object, const std::string& path, const std::string& mode,
                        unsigned long long max_frames);

 private:
  quavelin_synth* synth_ = nullptr;
  unsigned rate_ = 0;
  std::vector<std::string> soundfonts_;
  std::mutex lock_;
};

Song::~Song() { close(); }

void Song::close() {
  if (!song_) return;
  py::gil_scoped_release released;
  std::lock_guard<std::mutex> held(owner_.lock());
  quavelin_close(song_);
  song_ = nullptr;
}

void refuse_stems(const py::object& stems) {
  if (!stems.is_none()) throw py::value_error("stems are not rendered by this version of the library");
}

// Frames rendered into a buffer of its own that grows in large steps; the
// array then takes it over, so the song is never copied.
struct GrowingFrames {
  float* data = nullptr;
  size_t capacity = 0;  // frames
  size_t used = 0;
  ~GrowingFrames() { std::free(data); }
  bool reserve(size_t frames) {
    if (frames <= capacity) return true;
    auto* bigger = static_cast<float*>(std::realloc(data, frames * 2 * sizeof(float)));
    if (!bigger) return false;
    data = bigger;
    capacity = frames;
    return true;
  }
  float* release() {
    float* out = data;
    data = nullptr;
    return out;
  }
};

constexpr size_t RENDER_BLOCK = 1 << 16;  // frames per render call
constexpr size_t GROWTH_FRAMES = 1 << 20; // frames added when the song outruns its estimate

py::array_t<float> Synth::render(const py::object& song_object, const py::object& stems) {
  refuse_stems(stems);
  std::unique_ptr<Song> song = open(song_object);
  GrowingFrames frames;
  std::string failure;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> held(lock_);
    // The estimate is exact for patches and at most the ten seconds of the
    // longest tail over for fonts; pages past the end are never touched.
    if (!frames.reserve(size_t(quavelin_song_frames(song->handle())) + 1)) failure = "out of memory";
    while (failure.empty()) {
      if (frames.used + RENDER_BLOCK > frames.capacity && !frames.reserve(frames.capacity + GROWTH_FRAMES)) {
        failure = "out of memory";
        break;
      }
      const long room = long(std::min(RENDER_BLOCK, frames.capacity - frames.used));
      const long n = quavelin_render_f32(song->handle(), frames.data + frames.used * 2, room);
      if (n < 0) failure = quavelin_error(synth_);
      if (n <= 0) break;
      frames.used += size_t(n);
    }
  }
  if (!failure.empty()) raise_error(failure);
  const size_t used = frames.used;
  float* data = frames.release();
  if (used > 0) {
    if (auto* fitted = static_cast<float*>(std::realloc(data, used * 2 * sizeof(float)))) data = fitted;
  }
  py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array_t<float>({py::ssize_t(used), py::ssize_t(2)}, {py::ssize_t(2 * sizeof(float)), py::ssize_t(sizeof(float))},
                            data, owner);
}

long long Synth::render_file(const py::object& song_object, const std::string& path, const std::string& mode,
                             unsigned long long max_frames) {
  if (mode.size() > 1) throw py::value_error("a file mode is one letter: w, r, f, v or o");
  std::unique_ptr<Song> song = open(song_object);
  long long written = 0;
  std::string failure;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> held(lock_);
    written = quavelin_render_file(song->handle(), path.c_str(), mode.empty() ? 0 : mode[0], max_frames);
    if (written < 0) failure = quavelin_error(synth_);
  }
  if (written < 0) raise_error(failure);
  return written;
}

// Blocks of a song, for render_iter.
class Blocks {
 public:
  Blocks(Synth& synth, std::unique_ptr<Song> song, long frames) : synth_(synth), song_(std::move(song)), frames_(frames) {}
  py::array_t<float> next() {
    if (!song_) throw py::stop_iteration();
    py::array_t<float> block({py::ssize_t(frames_), py::ssize_t(2)});
    float* data = block.mutable_data();
    long n = 0;
    std::string failure;
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(synth_.lock());
      n = quavelin_render_f32(song_->handle(), data, frames_);
      if (n < 0) failure = synth_.error_text();
    }
    if (n < 0) raise_error(failure);
    if (n == 0) {
      song_.reset();
      throw py::stop_iteration();
    }
    if (n < frames_) block.resize({py::ssize_t(n), py::ssize_t(2)}, false);
    return block;
  }
  void close() { song_.reset(); }

 private:
  Synth& synth_;
  std::unique_ptr<Song> song_;
  long frames_;
};

}  // namespace

PYBIND11_MODULE(_quavelin, module) {
  module.doc() = "The Quavelin synthesizer library: songs rendered to NumPy arrays and files.";
  error_type = PyErr_NewExceptionWithDoc("quavelin.Error",
                                         "A song, font or configuration the library could not read or render.",
                                         PyExc_RuntimeError, nullptr);
  module.add_object("Error", py::handle(error_type));

  py::class_<Synth>(module, "Synth")
      .def(py::init([](unsigned rate, std::optional<std::string> soundfont, std::vector<std::string> soundfonts,
                       std::optional<std::string> config, const py::dict& options) {
             return std::make_unique<Synth>(rate, std::move(soundfont), std::move(soundfonts), std::move(config),
                                            options);
           }),
           py::arg("rate"), py::arg("soundfont"), py::arg("soundfonts"), py::arg("config"), py::arg("options"))
      .def_property_readonly("rate", &Synth::rate)
      .def_property_readonly("soundfonts", &Synth::soundfonts)
      .def("render", &Synth::render, py::arg("song"), py::arg("stems") = py::none())
      .def("render_file", &Synth::render_file, py::arg("song"), py::arg("path"), py::arg("mode") = "",
           py::arg("max_frames") = 0)
      .def(
          "blocks",
          [](Synth& synth, const py::object& song, long frames) {
            if (frames < 1) throw py::value_error("a block holds at least one frame");
            return std::make_unique<Blocks>(synth, synth.open(song), frames);
          },
          py::arg("song"), py::arg("frames"), py::keep_alive<0, 1>());

  py::class_<Blocks>(module, "Blocks")
      .def("__iter__", [](Blocks& blocks) -> Blocks& { return blocks; })
      .def("__next__", &Blocks::next)
      .def("close", &Blocks::close);

  module.def("version", [] { return std::string(quavelin_version()); });
}
