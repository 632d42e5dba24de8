// The sound file, JACK and Ogg Vorbis libraries, opened when first used.
//
// Most runs render MIDI to a WAVE file or the sound device and need none of
// them, yet linking them maps a dozen libraries (their own dependencies
// included) and costs the loader more work at every start than a short
// render. So the program defines the functions it calls itself: each one
// opens its library on the first call, takes every function the program uses
// from it at once (so that later calls, the JACK process callback's included,
// only load a pointer), and passes the call on. A library that is missing
// makes its functions fail as the library reports failures: no file, no
// client, no decoder, with the loader's reason as sf_strerror's text.
//
// The definitions are hidden: the libraries' own calls to these names never
// come back here, and users of the C library can link the real ones beside.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>
#pragma GCC visibility pop

// Implements LazyLibrary and uses it for three libraries. The constructor stores pointers to the
// names without copying them, so they must outlive the object, as string literals do, and the
// caller must keep within MAX_FUNCTIONS. The first function() or failure() call runs open(), which
// either fills in every pointer or leaves them all null with a reason. The C functions further
// down ask for their pointer on each call and forward to it, or return what their library would
// use for a failure or for nothing to do.
LazyLibrary::LazyLibrary(const char* soname, std::initializer_list<const char*> names)
    : soname_(soname) {
  for (const char* name : names) names_[count_++] = name;
}

// Threads that arrive during the first call wait in call_once until open() has finished, and its
// effects are visible to them afterwards, so functions_ is read without a lock. The index is not
// checked; it has to come from the enum built from the same list as the names.
void* LazyLibrary::function(int index) {
  std::call_once(opened_, [this] { open(); });
  return functions_[index];
}

// Asking for the reason opens the library if nothing has yet, so this is also a test of whether it
// can be used. An empty failure_ marks success.
const char* LazyLibrary::failure() {
  std::call_once(opened_, [this] { open(); });
  return failure_[0] ? failure_ : nullptr;
}

// Runs once per object, through call_once. A failure returns normally and so counts as done: it is
// not tried again, even if the library is installed while the program runs.
void LazyLibrary::open() {
  // RTLD_NOW resolves the library's symbols here, so an unresolved function shows up as a failed
  // open and not in the middle of a later call. RTLD_LOCAL keeps its names out of the lookups of
  // libraries loaded afterwards.
  void* handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // The text is copied because a later dl call may overwrite dlerror's buffer; a message over
    // 255 characters is cut.
    std::snprintf(failure_, sizeof failure_, "%s", dlerror());
    return;
  }
  for (int i = 0; i < count_; i++) {
    functions_[i] = dlsym(handle, names_[i]);
    if (!functions_[i]) {
      std::snprintf(failure_, sizeof failure_, "%s: no function %s", soname_, names_[i]);
      // If the fourth name is missing, the first three pointers are already set. Clearing them
      // makes every wrapper take its fallback, so callers do not meet a library that opens a file
      // but cannot read it.
      for (void*& f : functions_) f = nullptr;  // all or nothing
      return;
    }
  }
}

namespace {

#define SNDFILE_FUNCTIONS(X) \
  X(sf_open) X(sf_open_virtual) X(sf_close) X(sf_readf_short) X(sf_writef_short) X(sf_seek) \
  X(sf_set_string) X(sf_strerror)
// Numbers the list in order: I_sf_open is 0, I_sf_strerror is 7 and SNDFILE_COUNT is 8. The name
// array below has the same order, which is what makes an index find its function.
enum { SNDFILE_FUNCTIONS(LAZY_INDEX) SNDFILE_COUNT };
static_assert(SNDFILE_COUNT <= LazyLibrary::MAX_FUNCTIONS);
LazyLibrary sndfile("libsndfile.so.1", {SNDFILE_FUNCTIONS(LAZY_NAME)});

#define VORBISFILE_FUNCTIONS(X) X(ov_open_callbacks) X(ov_info) X(ov_pcm_total) X(ov_read) X(ov_clear)
enum { VORBISFILE_FUNCTIONS(LAZY_INDEX) VORBISFILE_COUNT };
static_assert(VORBISFILE_COUNT <= LazyLibrary::MAX_FUNCTIONS);
LazyLibrary vorbisfile("libvorbisfile.so.3", {VORBISFILE_FUNCTIONS(LAZY_NAME)});

// Thirty names, within the 40 slots. One that the installed JACK library lacks disables them all,
// so a new entry raises what the program demands of that library.
#define JACK_FUNCTIONS(X)                                                                         \
  X(jack_client_open) X(jack_client_close) X(jack_activate) X(jack_deactivate) X(jack_connect)    \
  X(jack_get_ports) X(jack_free) X(jack_get_buffer_size) X(jack_get_sample_rate) X(jack_get_time) \
  X(jack_frames_to_time) X(jack_last_frame_time) X(jack_on_shutdown)                              \
  X(jack_set_process_callback) X(jack_set_xrun_callback) X(jack_port_register)                    \
  X(jack_port_unregister) X(jack_port_get_buffer) X(jack_port_name)                               \
  X(jack_midi_get_event_count) X(jack_midi_event_get) X(jack_ringbuffer_create)                   \
  X(jack_ringbuffer_free) X(jack_ringbuffer_read) X(jack_ringbuffer_read_advance)                 \
  X(jack_ringbuffer_read_space) X(jack_ringbuffer_write) X(jack_ringbuffer_write_space)         \
  X(jack_cpu_load) X(jack_client_thread_id)
enum { JACK_FUNCTIONS(LAZY_INDEX) JACK_COUNT };
static_assert(JACK_COUNT <= LazyLibrary::MAX_FUNCTIONS);
LazyLibrary jack("libjack.so.0", {JACK_FUNCTIONS(LAZY_NAME)});

}  // namespace

// The LazyLibrary objects are private to this file, so other files learn the reason through these
// two functions.
const char* jack_library_failure() { return jack.failure(); }
const char* vorbisfile_library_failure() { return vorbisfile.failure(); }

extern "C" {

// ---- Sound files ----

SNDFILE* sf_open(const char* path, int mode, SF_INFO* info) {
  auto f = LAZY_REAL(sndfile, sf_open);
  return f ? f(path, mode, info) : nullptr;
}

SNDFILE* sf_open_virtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* user_data) {
  auto f = LAZY_REAL(sndfile, sf_open_virtual);
  return f ? f(io, mode, info, user_data) : nullptr;
}

int sf_close(SNDFILE* file) {
  auto f = LAZY_REAL(sndfile, sf_close);
  // Zero is the library's success value: with no library no file was opened, so there is nothing
  // to close.
  return f ? f(file) : 0;
}

sf_count_t sf_readf_short(SNDFILE* file, short* frames, sf_count_t count) {
  auto f = LAZY_REAL(sndfile, sf_readf_short);
  // Zero frames is what a reader sees at the end of a file, so reading loops stop.
  return f ? f(file, frames, count) : 0;
}

sf_count_t sf_writef_short(SNDFILE* file, const short* frames, sf_count_t count) {
  auto f = LAZY_REAL(sndfile, sf_writef_short);
  return f ? f(file, frames, count) : 0;
}

sf_count_t sf_seek(SNDFILE* file, sf_count_t frames, int whence) {
  auto f = LAZY_REAL(sndfile, sf_seek);
  // Position 0 is a valid result, so failure has to be -1.
  return f ? f(file, frames, whence) : -1;
}

int sf_set_string(SNDFILE* file, int type, const char* text) {
  auto f = LAZY_REAL(sndfile, sf_set_string);
  // Zero would mean that the text was stored, so a nonzero error code is returned.
  return f ? f(file, type, text) : SF_ERR_UNSUPPORTED_ENCODING;
}

const char* sf_strerror(SNDFILE* file) {
  auto f = LAZY_REAL(sndfile, sf_strerror);
  return f ? f(file) : sndfile.failure();
}

// ---- Ogg Vorbis decoding ----

int ov_open_callbacks(void* source, OggVorbis_File* file, const char* initial, long initial_bytes,
                      ov_callbacks callbacks) {
  auto f = LAZY_REAL(vorbisfile, ov_open_callbacks);
  // None of the callbacks has been called at this point, so the source is still open and remains
  // the caller's to close.
  return f ? f(source, file, initial, initial_bytes, callbacks) : OV_EFAULT;
}

vorbis_info* ov_info(OggVorbis_File* file, int link) {
  auto f = LAZY_REAL(vorbisfile, ov_info);
  return f ? f(file, link) : nullptr;
}

ogg_int64_t ov_pcm_total(OggVorbis_File* file, int link) {
  auto f = LAZY_REAL(vorbisfile, ov_pcm_total);
  return f ? f(file, link) : OV_EINVAL;
}

long ov_read(OggVorbis_File* file, char* buffer, int length, int big_endian, int word, int sign,
             int* section) {
  auto f = LAZY_REAL(vorbisfile, ov_read);
  // Zero from ov_read means the end of the stream; the negative code keeps a missing library from
  // looking like a finished one.
  return f ? f(file, buffer, length, big_endian, word, sign, section) : OV_EFAULT;
}

int ov_clear(OggVorbis_File* file) {
  auto f = LAZY_REAL(vorbisfile, ov_clear);
  return f ? f(file) : 0;
}

// ---- JACK ----

jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  auto f = LAZY_REAL(jack, jack_client_open);
  if (!f) {
    // The status is optional. Setting both bits lets a caller that examines it see a failure, as
    // it would from the library itself.
    if (status) *status = jack_status_t(JackFailure | JackInitFailure);
    return nullptr;
  }
  // The server name is there to be read only when this option is set; without it va_arg would
  // fetch an argument nobody passed. jack_client_open_shared passes JackNoStartServer alone and so
  // takes this short way.
  if (!(options & JackServerName)) return f(name, options, status);
  va_list rest;
  va_start(rest, status);
  // Variable arguments cannot be handed on as they came, so the one expected here is taken out and
  // passed again.
  const char* server = va_arg(rest, const char*);
  va_end(rest);
  return f(name, options, status, server);
}

int jack_client_close(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_client_close);
  return f ? f(client) : -1;
}

int jack_activate(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_activate);
  return f ? f(client) : -1;
}

int jack_deactivate(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_deactivate);
  return f ? f(client) : -1;
}

int jack_connect(jack_client_t* client, const char* source, const char* destination) {
  auto f = LAZY_REAL(jack, jack_connect);
  return f ? f(client, source, destination) : -1;
}

const char** jack_get_ports(jack_client_t* client, const char* name_pattern, const char* type_pattern,
                            unsigned long flags) {
  auto f = LAZY_REAL(jack, jack_get_ports);
  // Null is also the library's answer when no port matches, so callers need one test for both.
  return f ? f(client, name_pattern, type_pattern, flags) : nullptr;
}

void jack_free(void* pointer) {
  // The lists freed here come from jack_get_ports, which gives null when the library is missing,
  // so skipping the call leaks nothing.
  if (auto f = LAZY_REAL(jack, jack_free)) f(pointer);
}

jack_nframes_t jack_get_buffer_size(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_get_buffer_size);
  return f ? f(client) : 0;
}

jack_nframes_t jack_get_sample_rate(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_get_sample_rate);
  // jack_period_us divides by this rate, but the 0 does not reach it: without the library no
  // client opens, and it returns early.
  return f ? f(client) : 0;
}

jack_time_t jack_get_time() {
  auto f = LAZY_REAL(jack, jack_get_time);
  // The process callback calls this twice per cycle, by which time the library is open and the
  // lookup is a pointer read.
  return f ? f() : 0;
}

jack_time_t jack_frames_to_time(const jack_client_t* client, jack_nframes_t frames) {
  auto f = LAZY_REAL(jack, jack_frames_to_time);
  return f ? f(client, frames) : 0;
}

float jack_cpu_load(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_cpu_load);
  return f ? f(client) : 0.0f;
}

jack_native_thread_t jack_client_thread_id(jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_client_thread_id);
  // This empty value identifies no thread. jack_cycle_figures asks only with an open client, and
  // so with the library present.
  return f ? f(client) : jack_native_thread_t{};
}

jack_nframes_t jack_last_frame_time(const jack_client_t* client) {
  auto f = LAZY_REAL(jack, jack_last_frame_time);
  return f ? f(client) : 0;
}

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* argument) {
  // There is no result to report a failure with; the caller has already learned of it from
  // jack_client_open.
  if (auto f = LAZY_REAL(jack, jack_on_shutdown)) f(client, callback, argument);
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* argument) {
  auto f = LAZY_REAL(jack, jack_set_process_callback);
  return f ? f(client, callback, argument) : -1;
}

int jack_set_xrun_callback(jack_client_t* client, JackXRunCallback callback, void* argument) {
  auto f = LAZY_REAL(jack, jack_set_xrun_callback);
  return f ? f(client, callback, argument) : -1;
}

jack_port_t* jack_port_register(jack_client_t* client, const char* name, const char* type,
                                unsigned long flags, unsigned long buffer_size) {
  auto f = LAZY_REAL(jack, jack_port_register);
  return f ? f(client, name, type, flags, buffer_size) : nullptr;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
  auto f = LAZY_REAL(jack, jack_port_unregister);
  return f ? f(client, port) : -1;
}

void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames) {
  auto f = LAZY_REAL(jack, jack_port_get_buffer);
  return f ? f(port, frames) : nullptr;
}

const char* jack_port_name(const jack_port_t* port) {
  auto f = LAZY_REAL(jack, jack_port_name);
  // An empty string and not null, so the result can be printed or compared without a test.
  return f ? f(port) : "";
}

uint32_t jack_midi_get_event_count(void* port_buffer) {
  auto f = LAZY_REAL(jack, jack_midi_get_event_count);
  // Zero events keeps a loop over the count from reaching jack_midi_event_get, which would leave
  // its event unwritten.
  return f ? f(port_buffer) : 0;
}

int jack_midi_event_get(jack_midi_event_t* event, void* port_buffer, uint32_t index) {
  auto f = LAZY_REAL(jack, jack_midi_event_get);
  return f ? f(event, port_buffer, index) : -1;
}

jack_ringbuffer_t* jack_ringbuffer_create(size_t size) {
  auto f = LAZY_REAL(jack, jack_ringbuffer_create);
  // The caller owns the ring and gives it back through jack_ringbuffer_free.
  return f ? f(size) : nullptr;
}

void jack_ringbuffer_free(jack_ringbuffer_t* ring) {
  if (auto f = LAZY_REAL(jack, jack_ringbuffer_free)) f(ring);
}

size_t jack_ringbuffer_read(jack_ringbuffer_t* ring, char* destination, size_t count) {
  auto f = LAZY_REAL(jack, jack_ringbuffer_read);
  // The count may be less than asked for, so callers must go by the result; 0 means that nothing
  // was copied.
  return f ? f(ring, destination, count) : 0;
}

void jack_ringbuffer_read_advance(jack_ringbuffer_t* ring, size_t count) {
  if (auto f = LAZY_REAL(jack, jack_ringbuffer_read_advance)) f(ring, count);
}

size_t jack_ringbuffer_read_space(const jack_ringbuffer_t* ring) {
  auto f = LAZY_REAL(jack, jack_ringbuffer_read_space);
  return f ? f(ring) : 0;
}

size_t jack_ringbuffer_write(jack_ringbuffer_t* ring, const char* source, size_t count) {
  auto f = LAZY_REAL(jack, jack_ringbuffer_write);
  return f ? f(ring, source, count) : 0;
}

size_t jack_ringbuffer_write_space(const jack_ringbuffer_t* ring) {
  auto f = LAZY_REAL(jack, jack_ringbuffer_write_space);
  // With the read space also 0, a ring would look full and empty at once, so a loop waiting for
  // either would not end. A null from jack_ringbuffer_create has to be caught before that.
  return f ? f(ring) : 0;
}

}  // extern "C"
