// The reverb: a feedback delay network of sixteen lines mixed by a Hadamard
// matrix, fed through a low-pass, a pre-delay and four allpass diffusers.
// Each line decays through a first-order shelf whose gains give the set
// decay times below 250 Hz and above 4 kHz.
//
//   in -> low-pass -> pre-delay -> 4 allpasses --+--> line 0 -> shelf --+
//                                                 |   ...                |--> H16 --+
//                                                 +--> line 15 -> shelf -+          |
//                                                       ^--------------------------+
//   out L, R = two orthogonal sign patterns of the lines' outputs
//
// The network runs a chunk of REVERB_CHUNK frames at a time, in vector lanes
// (engine/reverb_network_body.h); its output comes a chunk late, which the
// input makes up for by going into the lines a chunk back.
// The delay characters replace the network by a delay line a side, with
// feedback (from one side to the other for the panning delay).
#include <cmath>
#include <complex>
#include <cstring>

#include "engine/effects.h"
#include "engine/voice_kernels.h"

#define REVERB_LANES 4
#define REVERB_NETWORK_STEP reverb_network_step4
#define REVERB_PEAK effects_peak
#define EFFECTS_TAKE effects_take
#define EFFECTS_PLAY effects_play
#define REVERB_DIFFUSE reverb_diffuse4
#include "engine/reverb_network_body.h"

namespace {

constexpr int LANES_MAX = 8;  // the widest step's vector
// The input goes into each line a chunk back, so that it comes out as soon
// after it went in as the line is long, at every rate: the output plays a
// chunk late, and a chunk is a different time at each rate (which would
// move the whole reverb against the dry sound, and the partials of a note
// and of its reverb would add or cancel differently). It is read no
// earlier than the next chunk.
constexpr int32_t SHORTEST_LINE = 2 * REVERB_CHUNK + 1;
constexpr float SIZE_MOST = 1.0f;        // the largest size a character has
constexpr float PRE_DELAY_MOST = 0.127f;  // s: the GS pre-delay's top

constexpr float PI = 3.14159265358979f;
constexpr float HIGH_BAND = 4000.0f;  // Hz: the high one here and above
constexpr float SHELF_CENTRE = 1400.0f;  // Hz: the shelf's turn, nearer 4 kHz than 250 Hz in octaves

// A hall's line delays in seconds, spread over 15..59 ms: the first round
// trips fill the response's first tens of milliseconds.
constexpr float LINE_SECONDS[REVERB_LINES] = {0.0151f, 0.0173f, 0.0199f, 0.0223f, 0.0251f, 0.0277f,
                                              0.0307f, 0.0331f, 0.0359f, 0.0389f, 0.0419f, 0.0443f,
                                              0.0479f, 0.0509f, 0.0541f, 0.0587f};
// Short, so that their own ringing (a period each) has died before the tail.
constexpr float DIFFUSER_SECONDS[REVERB_DIFFUSERS] = {0.00143f, 0.00217f, 0.00331f, 0.00477f};
constexpr float HADAMARD_SCALE = 0.25f;  // 1/sqrt(16)

float clampf(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }

// x, or 0 once it is far below anything audible: a decaying recursion never
// reaches the subnormal numbers, which are slow. Branch-free.
constexpr float FLUSH_OFFSET = 1e-18f;
inline float flushed(float x) { return (x + FLUSH_OFFSET) - FLUSH_OFFSET; }
inline float larger(float a, float b) { return a > b ? a : b; }  // std::fmax is a call

// The bilinear transform of a first-order analogue shelf from gain `low` at
// DC to `high` at Nyquist, its turn at the geometric mean of its corners.
ShelfFilter shelf_of(float low, float high, float rate) {
  const float k = 2.0f * rate;
  const float wc = 2.0f * rate * std::tan(PI * SHELF_CENTRE / rate);
  const float ratio = std::sqrt(low / high);
  const float wz = wc * ratio, wp = wc / ratio;  // zero over pole = low / high
  ShelfFilter f;
  f.b0 = high * (k + wz) / (k + wp);
  f.b1 = high * (wz - k) / (k + wp);
  f.a1 = (wp - k) / (k + wp);
  return f;
}

float shelf_gain(const ShelfFilter& f, float hertz, float rate) {
  const std::complex<float> z1 = std::polar(1.0f, -2.0f * PI * hertz / rate);  // z^-1
  return std::abs((f.b0 + f.b1 * z1) / (1.0f + f.a1 * z1));
}

// A shelf with the low gain at DC and the high one at HIGH_BAND: its gain
// at Nyquist is moved until it is there. (Moving the DC gain up instead to
// meet LOW_BAND exactly could take it to unity, where the lowest modes
// would never decay.)
ShelfFilter decay_shelf(float low, float high, float rate) {
  const float high_band = HIGH_BAND < 0.4f * rate ? HIGH_BAND : 0.4f * rate;
  float end_high = std::log(high);
  ShelfFilter f = shelf_of(low, high, rate);
  for (int i = 0; i < 8; i++) {
    end_high += std::log(high) - std::log(shelf_gain(f, high_band, rate));
    f = shelf_of(low, std::exp(end_high), rate);
  }
  return f;
}

// Gain per pass of a line `seconds` long for a decay to -60 dB in `time`.
float pass_gain(float seconds, float time) { return std::pow(10.0f, -3.0f * seconds / time); }

void configure_lines(ReverbState* r) {
  const ReverbSettings& s = r->settings;
  const float rate = float(r->rate);
  for (int i = 0; i < REVERB_LINES; i++) {
    int32_t length = int32_t(std::lround(LINE_SECONDS[i] * s.size * rate));
    // A step reads nothing it writes.
    length = length < SHORTEST_LINE ? SHORTEST_LINE : length > r->line_kept - 1 ? r->line_kept - 1 : length;
    r->length[i] = length;
    const float actual = float(length) / rate;
    const ShelfFilter f = decay_shelf(pass_gain(actual, s.time_low), pass_gain(actual, s.time_high), rate);
    // (b0 + b1 z^-1) / (1 + a1 z^-1) = direct + smooth / (1 - pole z^-1).
    float pole = -f.a1;
    if (std::fabs(pole) < 1e-3f) {  // a rate too low for the shelf's turn: a plain gain
      pole = 0.0f;
      r->shelf_pole[i] = 0.0f;
      r->shelf_direct[i] = HADAMARD_SCALE * (f.b0 + f.b1);
      r->shelf_smooth[i] = 0.0f;
      continue;
    }
    r->shelf_pole[i] = pole;
    r->shelf_direct[i] = HADAMARD_SCALE * (-f.b1 / pole);
    r->shelf_smooth[i] = HADAMARD_SCALE * (f.b0 + f.b1 / pole);
  }
  for (int i = 0; i < REVERB_DIFFUSERS; i++) {
    const int32_t n = int32_t(std::lround(DIFFUSER_SECONDS[i] * (0.6f + 0.4f * s.size) * rate));
    // No shorter than a chunk, so that each takes the chunk at once.
    r->diffuser_length[i] = n < REVERB_CHUNK ? REVERB_CHUNK : n >= r->diffuser_kept ? r->diffuser_kept - 1 : n;
  }
  const int32_t pre = int32_t(std::lround(s.pre_delay * rate));
  r->pre_delay_length = pre < 0 ? 0 : pre >= r->pre_delay_kept ? r->pre_delay_kept - 1 : pre;
  const int32_t echo = int32_t(std::lround(s.echo_time * rate));
  r->echo_length = echo < 1 ? 1 : echo >= ECHO_SIZE ? ECHO_SIZE - 1 : echo;
  const float cutoff = clampf(s.input_cutoff, 100.0f, 0.45f * rate);
  r->lowpass_coef = 1.0f - std::exp(-2.0f * PI * cutoff / rate);
}

// The longest a sound takes through the input to the output: once input
// and output were silent this long, the lines hold nothing audible.
int32_t longest_path(const ReverbState* r) {
  int32_t n = r->pre_delay_length + (r->settings.echo ? r->echo_length : 0);
  for (int i = 0; i < REVERB_DIFFUSERS; i++) n += r->diffuser_length[i];
  int32_t longest = 0;
  for (int i = 0; i < REVERB_LINES; i++) longest = r->length[i] > longest ? r->length[i] : longest;
  return n + longest;
}

// Frames the input stage (pre-delay and diffusers) holds a sound for, at most.
int32_t input_span(const ReverbState* r) {
  int32_t n = r->pre_delay_length + 1;
  for (int i = 0; i < REVERB_DIFFUSERS; i++) n += 64 * r->diffuser_length[i];  // the allpasses ring on
  return n;
}

void clear_input_stage(ReverbState* r) {
  r->diffusers.fill(0.0f);
  r->pre_delay.fill(0.0f);
  r->lowpass_y = 0.0f;
  r->input_quiet_frames = 0;
  r->input_clear = true;
}

// A straight run about to be written past `size`: its last `kept` values
// move to its start, and writing goes on from there.
void move_back(float* run, int32_t* write, int32_t kept) {
  std::memmove(run, run + *write - kept, sizeof(float) * size_t(kept));
}

bool wide_lanes() {
  const char* set = voice_kernels().name;
  return std::strcmp(set, "avx2") == 0 || std::strcmp(set, "avx512") == 0;
}

// Input conditioning of a chunk of mono values into u: low-pass, pre-delay
// and diffusion. The low-pass goes four frames at a time (as the shelves
// do); the diffusers are no shorter than a chunk, so each takes it at once.
void condition_input(ReverbState* r, const float* in, float* __restrict u) {
  float* pre = r->pre_delay.data();
  if (r->pre_delay_write + REVERB_CHUNK > REVERB_PRE_DELAY_SIZE) {
    move_back(pre, &r->pre_delay_write, r->pre_delay_kept);
    r->pre_delay_write = r->pre_delay_kept;
  }
  float* __restrict to = pre + r->pre_delay_write;
  const float a = r->lowpass_coef, c = 1.0f - a, c2 = c * c, c4 = c2 * c2;
  float y = r->lowpass_y;
  for (int32_t k = 0; k < REVERB_CHUNK; k += 4) {
    const float x0 = a * in[k], x1 = a * in[k + 1], x2 = a * in[k + 2], x3 = a * in[k + 3];
    const float y0 = x0 + c * y, y1 = x1 + c * y0, y2 = x2 + c * y1;
    const float y3 = ((x3 + c * x2) + c2 * (x1 + c * x0)) + c4 * y;
    to[k] = y0;
    to[k + 1] = y1;
    to[k + 2] = y2;
    to[k + 3] = y3;
    y = y3;
  }
  r->lowpass_y = flushed(y);
  const float* __restrict late = to - r->pre_delay_length;
  for (int32_t k = 0; k < REVERB_CHUNK; k++) u[k] = late[k];
  r->pre_delay_write += REVERB_CHUNK;
  float* lines = r->diffusers.data();
  if (r->diffuser_write + REVERB_CHUNK > REVERB_DIFFUSER_SIZE) {
    for (int k = 0; k < REVERB_DIFFUSERS; k++) {
      int32_t w = r->diffuser_write;
      move_back(lines + k * REVERB_DIFFUSER_STRIDE, &w, r->diffuser_kept);
    }
    r->diffuser_write = r->diffuser_kept;
  }
  (wide_lanes() ? reverb_diffuse8 : reverb_diffuse4)(r, u);
  r->diffuser_write += REVERB_CHUNK;
}

float peak_of(const float* values, int32_t count) {
  const int32_t whole = count & ~3;
  float peak = effects_peak(values, whole);
  for (int32_t i = whole; i < count; i++) peak = larger(peak, std::fabs(values[i]));
  return peak;
}

bool is_silent(const float* values, int32_t count) { return peak_of(values, count) < EFFECTS_SILENT; }

void clear_network(ReverbState* r) {
  clear_input_stage(r);
  r->lines.fill(0.0f);
  for (int i = 0; i < REVERB_LINES; i++) r->shelf_state[i] = 0.0f;
  std::memset(r->pending_in, 0, sizeof r->pending_in);
  r->pending_peak = 0.0f;
  std::memset(r->pending_left, 0, sizeof r->pending_left);
  std::memset(r->pending_right, 0, sizeof r->pending_right);
  r->quiet_frames = 0;
  r->idle = true;
}

// The network over the chunk just filled: its output waits in the pending
// runs. Whether the input stage runs and when the network falls idle are
// counted in chunks too, so they come at the same frames however the
// render is split.
void process_chunk(ReverbState* r) {
  const bool quiet_in = r->pending_peak < EFFECTS_SILENT;
  r->pending_peak = 0.0f;
  if (r->idle && quiet_in) return;  // idle, and the chunk took silence: nothing to play
  r->idle = false;
  // The input stage holds nothing once its input was silent for longer than
  // it is long: it is emptied then and skipped while the tail rings.
  r->input_quiet_frames = quiet_in ? r->input_quiet_frames + REVERB_CHUNK : 0;
  alignas(32) float u[REVERB_CHUNK];
  if (r->input_quiet_frames <= r->input_span) {
    r->input_clear = false;
    condition_input(r, r->pending_in, u);
  } else {
    if (!r->input_clear) clear_input_stage(r);
    std::memset(u, 0, sizeof u);
  }
  if (r->write + REVERB_CHUNK > REVERB_LINE_SIZE) {
    for (int i = 0; i < REVERB_LINES; i++) {
      int32_t w = r->write;
      move_back(r->lines.data() + i * REVERB_LINE_STRIDE, &w, r->line_kept);
    }
    r->write = r->line_kept;
  }
  (wide_lanes() ? reverb_network_step8 : reverb_network_step4)(r, u, r->pending_left, r->pending_right);
  r->write += REVERB_CHUNK;
  for (int i = 0; i < REVERB_LINES; i++) r->shelf_state[i] = flushed(r->shelf_state[i]);
  const float peak = larger(peak_of(r->pending_left, REVERB_CHUNK), peak_of(r->pending_right, REVERB_CHUNK));
  // Silence in and (nearly) out for longer than any path: the lines are
  // emptied, so what follows is exact zeros and costs nothing.
  r->quiet_frames = quiet_in && peak < EFFECTS_SILENT ? r->quiet_frames + REVERB_CHUNK : 0;
  if (r->quiet_frames > r->longest_path) clear_network(r);
}

// Plays the pending output and takes the input, a chunk at a time.
void process_network(ReverbState* r, const float* in, float* out, int32_t frames) {
  const float gain = r->return_gain;
  for (int32_t at = 0; at < frames;) {
    const int32_t m = frames - at < REVERB_CHUNK - r->fill ? frames - at : REVERB_CHUNK - r->fill;
    r->pending_peak = larger(r->pending_peak, effects_take(in + 2 * at, r->pending_in + r->fill, m));
    effects_play(out + 2 * at, r->pending_left + r->fill, r->pending_right + r->fill, gain, m);
    r->fill += m;
    at += m;
    if (r->fill == REVERB_CHUNK) {
      r->fill = 0;
      process_chunk(r);
    }
  }
}

float process_echo(ReverbState* r, const float* in, float* out, int32_t frames) {
  constexpr int32_t mask = ECHO_SIZE - 1;
  float* left_line = r->echo_lines.data();
  float* right_line = left_line + ECHO_SIZE;
  const float fb = r->settings.echo_feedback;
  const float gain = r->return_gain;
  float peak = 0.0f;
  for (int32_t n = 0; n < frames; n++) {
    r->lowpass_y = flushed(r->lowpass_y + r->lowpass_coef * (0.5f * (in[2 * n] + in[2 * n + 1]) - r->lowpass_y));
    const int32_t at = (r->echo_write - r->echo_length) & mask;
    const float l = left_line[at], rr = right_line[at];
    if (r->settings.ping_pong) {
      left_line[r->echo_write] = r->lowpass_y + fb * rr;
      right_line[r->echo_write] = fb * l;
    } else {
      left_line[r->echo_write] = r->lowpass_y + fb * l;
      right_line[r->echo_write] = r->lowpass_y + fb * rr;
    }
    r->echo_write = (r->echo_write + 1) & mask;
    out[2 * n] += gain * l;
    out[2 * n + 1] += gain * rr;
    peak = larger(peak, larger(std::fabs(l), std::fabs(rr)));
  }
  return peak;
}

}  // namespace

void reverb_clear(ReverbState* r) {
  if (r->idle && r->input_clear) return;  // nothing written since the last time
  clear_network(r);
  r->echo_lines.fill(0.0f);
}

void reverb_set(ReverbState* r, const ReverbSettings& settings) {
  r->settings = settings;
  r->settings.diffusion = clampf(settings.diffusion, 0.0f, 0.75f);
  r->settings.echo_feedback = clampf(settings.echo_feedback, 0.0f, 0.95f);
  configure_lines(r);
  r->longest_path = longest_path(r);
  r->input_span = input_span(r);
}

void reverb_init(ReverbState* r, int32_t rate, const ReverbSettings& settings) {
  r->rate = rate < 1000 ? 1000 : rate > EFFECTS_MAX_RATE ? EFFECTS_MAX_RATE : rate;
  // What each run keeps when it moves: its longest delay at this rate, whatever the settings.
  const auto kept = [r](float seconds, int32_t most) {
    const int32_t n = int32_t(std::ceil(seconds * float(r->rate))) + 2 * LANES_MAX;
    return n < most ? n : most;
  };
  r->line_kept = kept(LINE_SECONDS[REVERB_LINES - 1] * SIZE_MOST, REVERB_LINE_KEPT);
  r->pre_delay_kept = kept(PRE_DELAY_MOST, REVERB_PRE_DELAY_KEPT);
  r->diffuser_kept = kept(DIFFUSER_SECONDS[REVERB_DIFFUSERS - 1], REVERB_DIFFUSER_KEPT);
  r->write = r->line_kept;
  r->pre_delay_write = r->pre_delay_kept;
  r->diffuser_write = r->diffuser_kept;
  r->echo_write = 0;
  r->fill = 0;
  reverb_set(r, settings);
  r->return_gain = 0.0f;
  r->idle = false;
  r->input_clear = false;
  reverb_clear(r);
}

void reverb_set_level(ReverbState* r, int level) {
  level = level < 0 ? 0 : level > 127 ? 127 : level;
  r->return_gain = float(level) / 127.0f;
}

void reverb_process(ReverbState* r, const float* in, float* out, int32_t frames) {
  if (!r->settings.echo) {
    process_network(r, in, out, frames);
    return;
  }
  const bool quiet_in = is_silent(in, 2 * frames);
  if (r->idle && quiet_in) return;
  r->idle = false;
  r->input_clear = false;
  const float peak = process_echo(r, in, out, frames);
  r->quiet_frames = quiet_in && peak < EFFECTS_SILENT ? r->quiet_frames + frames : 0;
  if (r->quiet_frames > r->longest_path) reverb_clear(r);
}

void reverb_skip(ReverbState* r, int32_t frames) {
  // The frames' places in the chunk hold silence (at most a chunk of them).
  for (int32_t k = 0; k < frames && k < REVERB_CHUNK; k++) r->pending_in[(r->fill + k) % REVERB_CHUNK] = 0.0f;
  r->fill = int32_t((int64_t(r->fill) + frames) % REVERB_CHUNK);
}

bool reverb_silent(const ReverbState* r) { return r->idle && r->pending_peak < EFFECTS_SILENT; }
