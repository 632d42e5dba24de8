// The ALSA library, opened when the sound device or the sequencer is first
// used: a render to a file, the most common run, then maps neither it nor
// its configuration. The same scheme as the other optional libraries
// (lazy_libraries.cpp): hidden definitions of the functions the program
// calls, each passing the call on. When the library cannot be opened every
// call fails with MISSING, and snd_strerror gives the loader's reason.
#include <cerrno>

#include "platform/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <alsa/asoundlib.h>
#pragma GCC visibility pop

namespace {

// Stands in for the ALSA functions the program calls: each definition fetches the real function
// from one LazyLibrary by index and passes its arguments on unchanged. Whichever is called first
// opens the library and looks up the whole list; later calls read a stored pointer. If that fails
// every pointer is null, and each definition returns a fallback suited to its result type. MISSING
// serves most of them because ALSA reports errors as negative errno values, so a caller's usual
// test for a negative result catches it.
constexpr int MISSING = -ENOENT;

// A wrapper whose name is not in this list does not compile, for LAZY_REAL needs its I_ index.
// Each name listed must also exist in the installed library: LazyLibrary::open gives up the whole
// library when one is absent.
#define ALSA_FUNCTIONS(X)                                                                        \
  X(snd_pcm_open) X(snd_pcm_close) X(snd_pcm_prepare) X(snd_pcm_start) X(snd_pcm_drop)           \
  X(snd_pcm_pause) X(snd_pcm_resume) X(snd_pcm_state) X(snd_pcm_delay) X(snd_pcm_writei)         \
  X(snd_pcm_hw_params) X(snd_pcm_hw_params_any) X(snd_pcm_hw_params_sizeof)                      \
  X(snd_pcm_hw_params_can_pause) X(snd_pcm_hw_params_set_access) X(snd_pcm_hw_params_set_format) \
  X(snd_pcm_hw_params_set_channels) X(snd_pcm_hw_params_set_rate)                                \
  X(snd_pcm_hw_params_set_period_size_near) X(snd_pcm_hw_params_set_buffer_size_near)            \
  X(snd_pcm_sw_params_sizeof) X(snd_pcm_sw_params_current) X(snd_pcm_sw_params)                  \
  X(snd_pcm_sw_params_set_start_threshold) X(snd_pcm_sw_params_set_avail_min)                    \
  X(snd_seq_open) X(snd_seq_close) X(snd_seq_set_client_name) X(snd_seq_client_id)               \
  X(snd_seq_create_simple_port) X(snd_seq_connect_from) X(snd_seq_parse_address)                 \
  X(snd_seq_poll_descriptors) X(snd_seq_event_input)                                             \
  X(snd_lib_error_set_handler) X(snd_strerror)
// The enum and the name array expand from the same list, so index and name agree: I_snd_pcm_open
// is 0, I_snd_strerror is 35 and ALSA_COUNT is 36.
enum { ALSA_FUNCTIONS(LAZY_INDEX) ALSA_COUNT };
// The LazyLibrary constructor does not check its count, so this keeps a longer list from running
// past its 40 slots.
static_assert(ALSA_COUNT <= LazyLibrary::MAX_FUNCTIONS);
// Constructing this stores names and opens nothing; the library is loaded by the first call below.
LazyLibrary alsa("libasound.so.2", {ALSA_FUNCTIONS(LAZY_NAME)});

}  // namespace

extern "C" {

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  // LAZY_REAL uses this function's own name just for its type and index, so the call goes to the
  // pointer found by dlsym and does not recurse. When the library is missing, *pcm is left
  // unwritten, so the result must be tested before the handle is used.
  auto f = LAZY_REAL(alsa, snd_pcm_open);
  return f ? f(pcm, name, stream, mode) : MISSING;
}

int snd_pcm_close(snd_pcm_t* pcm) {
  auto f = LAZY_REAL(alsa, snd_pcm_close);
  return f ? f(pcm) : MISSING;
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
  auto f = LAZY_REAL(alsa, snd_pcm_prepare);
  return f ? f(pcm) : MISSING;
}

int snd_pcm_start(snd_pcm_t* pcm) {
  auto f = LAZY_REAL(alsa, snd_pcm_start);
  return f ? f(pcm) : MISSING;
}

int snd_pcm_drop(snd_pcm_t* pcm) {
  auto f = LAZY_REAL(alsa, snd_pcm_drop);
  return f ? f(pcm) : MISSING;
}

int snd_pcm_pause(snd_pcm_t* pcm, int enable) {
  auto f = LAZY_REAL(alsa, snd_pcm_pause);
  return f ? f(pcm, enable) : MISSING;
}

int snd_pcm_resume(snd_pcm_t* pcm) {
  auto f = LAZY_REAL(alsa, snd_pcm_resume);
  return f ? f(pcm) : MISSING;
}

// The result is a state and not an error code, so MISSING would be no valid answer; a disconnected
// device is the state that tells callers it cannot be used.
snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) {
  auto f = LAZY_REAL(alsa, snd_pcm_state);
  return f ? f(pcm) : SND_PCM_STATE_DISCONNECTED;
}

int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay) {
  auto f = LAZY_REAL(alsa, snd_pcm_delay);
  // On MISSING the delay is not written, so the caller's variable keeps its earlier value.
  return f ? f(pcm, delay) : MISSING;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  auto f = LAZY_REAL(alsa, snd_pcm_writei);
  // MISSING widens to the signed frame count and stays negative, so it cannot pass for a number of
  // frames written.
  return f ? f(pcm, buffer, size) : MISSING;
}

int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params);
  return f ? f(pcm, params) : MISSING;
}

int snd_pcm_hw_params_any(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_any);
  return f ? f(pcm, params) : MISSING;
}

// The result is unsigned, so a negative code would turn into an enormous size. ALSA's alloca
// macros reserve this many bytes on the stack; with 0 they reserve nothing, and the parameter
// calls that follow fail with MISSING without touching the block.
size_t snd_pcm_hw_params_sizeof(void) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_sizeof);
  return f ? f() : 0;
}

// A yes or no answer: MISSING is nonzero and would read as yes, so the fallback is 0, cannot
// pause.
int snd_pcm_hw_params_can_pause(const snd_pcm_hw_params_t* params) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_can_pause);
  return f ? f(params) : 0;
}

int snd_pcm_hw_params_set_access(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                 snd_pcm_access_t access) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_set_access);
  return f ? f(pcm, params, access) : MISSING;
}

int snd_pcm_hw_params_set_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                 snd_pcm_format_t format) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_set_format);
  return f ? f(pcm, params, format) : MISSING;
}

int snd_pcm_hw_params_set_channels(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                   unsigned int channels) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_set_channels);
  return f ? f(pcm, params, channels) : MISSING;
}

int snd_pcm_hw_params_set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int rate,
                               int direction) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_set_rate);
  return f ? f(pcm, params, rate, direction) : MISSING;
}

// frames is both input and output: the real call replaces the wish with the size it chose. On
// MISSING it still holds the wish, which must not be taken for the device's period. The buffer
// size call below works the same way.
int snd_pcm_hw_params_set_period_size_near(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                           snd_pcm_uframes_t* frames, int* direction) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_set_period_size_near);
  return f ? f(pcm, params, frames, direction) : MISSING;
}

int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                           snd_pcm_uframes_t* frames) {
  auto f = LAZY_REAL(alsa, snd_pcm_hw_params_set_buffer_size_near);
  return f ? f(pcm, params, frames) : MISSING;
}

size_t snd_pcm_sw_params_sizeof(void) {
  auto f = LAZY_REAL(alsa, snd_pcm_sw_params_sizeof);
  // Zero for the same reason as in snd_pcm_hw_params_sizeof.
  return f ? f() : 0;
}

int snd_pcm_sw_params_current(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
  auto f = LAZY_REAL(alsa, snd_pcm_sw_params_current);
  return f ? f(pcm, params) : MISSING;
}

int snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
  auto f = LAZY_REAL(alsa, snd_pcm_sw_params);
  return f ? f(pcm, params) : MISSING;
}

int snd_pcm_sw_params_set_start_threshold(snd_pcm_t* pcm, snd_pcm_sw_params_t* params,
                                          snd_pcm_uframes_t frames) {
  auto f = LAZY_REAL(alsa, snd_pcm_sw_params_set_start_threshold);
  return f ? f(pcm, params, frames) : MISSING;
}

int snd_pcm_sw_params_set_avail_min(snd_pcm_t* pcm, snd_pcm_sw_params_t* params,
                                    snd_pcm_uframes_t frames) {
  auto f = LAZY_REAL(alsa, snd_pcm_sw_params_set_avail_min);
  return f ? f(pcm, params, frames) : MISSING;
}

// This counts as a first use too: setting a handler loads the library even if no device is opened
// afterwards.
int snd_lib_error_set_handler(snd_lib_error_handler_t handler) {
  auto f = LAZY_REAL(alsa, snd_lib_error_set_handler);
  return f ? f(handler) : MISSING;
}

int snd_seq_open(snd_seq_t** seq, const char* name, int streams, int mode) {
  auto f = LAZY_REAL(alsa, snd_seq_open);
  // As with snd_pcm_open, the handle is not written when the library is missing.
  return f ? f(seq, name, streams, mode) : MISSING;
}

int snd_seq_close(snd_seq_t* seq) {
  auto f = LAZY_REAL(alsa, snd_seq_close);
  return f ? f(seq) : MISSING;
}

int snd_seq_set_client_name(snd_seq_t* seq, const char* name) {
  auto f = LAZY_REAL(alsa, snd_seq_set_client_name);
  return f ? f(seq, name) : MISSING;
}

// Client numbers are not negative, so MISSING cannot be mistaken for one.
int snd_seq_client_id(snd_seq_t* seq) {
  auto f = LAZY_REAL(alsa, snd_seq_client_id);
  return f ? f(seq) : MISSING;
}

int snd_seq_create_simple_port(snd_seq_t* seq, const char* name, unsigned int capabilities,
                               unsigned int type) {
  auto f = LAZY_REAL(alsa, snd_seq_create_simple_port);
  return f ? f(seq, name, capabilities, type) : MISSING;
}

int snd_seq_connect_from(snd_seq_t* seq, int port, int source_client, int source_port) {
  auto f = LAZY_REAL(alsa, snd_seq_connect_from);
  return f ? f(seq, port, source_client, source_port) : MISSING;
}

// On MISSING the address is left unfilled, so it may be used only after a result of 0.
int snd_seq_parse_address(snd_seq_t* seq, snd_seq_addr_t* address, const char* text) {
  auto f = LAZY_REAL(alsa, snd_seq_parse_address);
  return f ? f(seq, address, text) : MISSING;
}

// The result is the number of descriptors filled in, so the fallback is 0: a caller that polls
// that many entries then looks at none of the unwritten ones.
int snd_seq_poll_descriptors(snd_seq_t* seq, struct pollfd* descriptors, unsigned int space,
                             short events) {
  auto f = LAZY_REAL(alsa, snd_seq_poll_descriptors);
  return f ? f(seq, descriptors, space, events) : 0;
}

int snd_seq_event_input(snd_seq_t* seq, snd_seq_event_t** event) {
  auto f = LAZY_REAL(alsa, snd_seq_event_input);
  return f ? f(seq, event) : MISSING;
}

const char* snd_strerror(int code) {
  auto f = LAZY_REAL(alsa, snd_strerror);
  // Without the library the code is ignored and each one gives the same text. That text is not
  // null here, because a null f means open() failed and left its reason.
  return f ? f(code) : alsa.failure();
}

}  // extern "C"
