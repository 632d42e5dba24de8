// The reverb: a feedback delay network of eight lines mixed by a Hadamard
// matrix, fed through a low-pass, a pre-delay and four allpass diffusers.
// Each line decays through a first-order shelf whose gains give the set
// decay times below 250 Hz and above 4 kHz; the lines' delays swing slowly
// by a few samples, each at its own phase, so no mode rings for long.
//
//   in -> low-pass -> pre-delay -> 4 allpasses --+--> line 0 -> shelf --+
//                                                 |   ...                |--> H8 --+
//                                                 +--> line 7 -> shelf --+         |
//                                                       ^------------------------- +
//   out L, R = two orthogonal sign patterns of the lines' outputs
//
// The delay characters replace the network by a delay line a side, with
// feedback (from one side to the other for the panning delay).
#include <cmath>
#include <complex>
#include <cstring>

#include "engine/effects.h"

namespace {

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
// Output and input sign patterns: the two outputs orthogonal, so the sides
// decorrelate, and each spread evenly over the matrix's rows, so no line's
// round trip shows in the output's autocorrelation.
constexpr float LEFT_TAPS[REVERB_LINES] = {-1, 1, -1, -1, -1, -1, 1, -1, 1, -1, -1, -1, 1, 1, 1, -1};
constexpr float RIGHT_TAPS[REVERB_LINES] = {1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, 1, -1, 1, 1, 1};
constexpr float INPUT_TAPS[REVERB_LINES] = {-1, 1, 1, -1, 1, -1, 1, -1, -1, -1, 1, 1, -1, -1, -1, -1};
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
  r->chunk = REVERB_CHUNK;
  for (int i = 0; i < REVERB_LINES; i++) {
    int32_t length = int32_t(std::lround(LINE_SECONDS[i] * s.size * rate));
    length = length < 2 ? 2 : length > REVERB_LINE_SIZE - 1 ? REVERB_LINE_SIZE - 1 : length;
    r->length[i] = length;
    if (length < r->chunk) r->chunk = length;  // a step reads nothing it writes
    const float actual = float(length) / rate;
    ShelfFilter f = decay_shelf(pass_gain(actual, s.time_low), pass_gain(actual, s.time_high), rate);
    f.b0 *= HADAMARD_SCALE;
    f.b1 *= HADAMARD_SCALE;
    r->shelf[i] = f;
  }
  for (int i = 0; i < REVERB_DIFFUSERS; i++) {
    const int32_t n = int32_t(std::lround(DIFFUSER_SECONDS[i] * (0.6f + 0.4f * s.size) * rate));
    r->diffuser_length[i] = n < 1 ? 1 : n >= REVERB_DIFFUSER_SIZE ? REVERB_DIFFUSER_SIZE - 1 : n;
  }
  const int32_t pre = int32_t(std::lround(s.pre_delay * rate));
  r->pre_delay_length = pre < 0 ? 0 : pre >= REVERB_PRE_DELAY_SIZE ? REVERB_PRE_DELAY_SIZE - 1 : pre;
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

// Input conditioning, one mono value: low-pass, pre-delay and diffusion.
inline float condition_input(ReverbState* r, float x) {
  r->lowpass_y = flushed(r->lowpass_y + r->lowpass_coef * (x - r->lowpass_y));
  float* pre = r->pre_delay.data();
  constexpr int32_t pre_mask = REVERB_PRE_DELAY_SIZE - 1;
  pre[r->pre_delay_write] = r->lowpass_y;
  float v = pre[(r->pre_delay_write - r->pre_delay_length) & pre_mask];
  r->pre_delay_write = (r->pre_delay_write + 1) & pre_mask;
  const float g = r->settings.diffusion;
  constexpr int32_t mask = REVERB_DIFFUSER_SIZE - 1;
  for (int k = 0; k < REVERB_DIFFUSERS; k++) {
    float* line = r->diffusers.data() + k * REVERB_DIFFUSER_SIZE;
    const float delayed = line[(r->diffuser_write - r->diffuser_length[k]) & mask];
    const float w = flushed(v + g * delayed);
    line[r->diffuser_write] = w;
    v = delayed - g * w;
  }
  r->diffuser_write = (r->diffuser_write + 1) & mask;
  return v;
}

// Copies count values of a ring (size a power of two) from `from` on.
void read_ring(float* __restrict to, const float* __restrict ring, int32_t from, int32_t count, int32_t size) {
  from &= size - 1;
  const int32_t first = from + count <= size ? count : size - from;
  for (int32_t n = 0; n < first; n++) to[n] = ring[from + n];
  for (int32_t n = first; n < count; n++) to[n] = ring[n - first];
}

void write_ring(float* __restrict ring, const float* __restrict from, int32_t at, int32_t count, int32_t size) {
  at &= size - 1;
  const int32_t first = at + count <= size ? count : size - at;
  for (int32_t n = 0; n < first; n++) ring[at + n] = from[n];
  for (int32_t n = first; n < count; n++) ring[n - first] = from[n];
}

// One step of the network over n <= chunk frames: no line is shorter, so
// every value read was written before the step. u: the conditioned input.
// Returns the largest magnitude of its output (before the level).
float network_step(ReverbState* r, const float* u, float* out, int32_t n) {
  alignas(32) float s[REVERB_LINES][REVERB_CHUNK];
  alignas(32) float f[REVERB_LINES][REVERB_CHUNK];
  float* lines = r->lines.data();
  for (int i = 0; i < REVERB_LINES; i++)
    read_ring(s[i], lines + i * REVERB_LINE_SIZE, r->write - r->length[i], n, REVERB_LINE_SIZE);
  // The shelves, the sixteen side by side.
  float x1[REVERB_LINES], y1[REVERB_LINES], b0[REVERB_LINES], b1[REVERB_LINES], a1[REVERB_LINES];
  for (int i = 0; i < REVERB_LINES; i++) {
    x1[i] = r->shelf_x[i];
    y1[i] = r->shelf_y[i];
    b0[i] = r->shelf[i].b0;
    b1[i] = r->shelf[i].b1;
    a1[i] = r->shelf[i].a1;
  }
  for (int32_t k = 0; k < n; k++)
    for (int i = 0; i < REVERB_LINES; i++) {
      const float y = b0[i] * s[i][k] + b1[i] * x1[i] - a1[i] * y1[i];
      x1[i] = s[i][k];
      y1[i] = y;
      f[i][k] = y;
    }
  for (int i = 0; i < REVERB_LINES; i++) {
    r->shelf_x[i] = x1[i];
    r->shelf_y[i] = flushed(y1[i]);
  }
  float left[REVERB_CHUNK] = {}, right[REVERB_CHUNK] = {};
  for (int i = 0; i < REVERB_LINES; i++)
    for (int32_t k = 0; k < n; k++) {
      left[k] += LEFT_TAPS[i] * s[i][k];
      right[k] += RIGHT_TAPS[i] * s[i][k];
    }
  // Fast 16-point Hadamard transform, frames side by side (its scale is in the shelves).
  for (int h = 1; h < REVERB_LINES; h <<= 1)
    for (int i = 0; i < REVERB_LINES; i += 2 * h)
      for (int j = i; j < i + h; j++)
        for (int32_t k = 0; k < n; k++) {
          const float a = f[j][k], b = f[j + h][k];
          f[j][k] = a + b;
          f[j + h][k] = a - b;
        }
  for (int i = 0; i < REVERB_LINES; i++) {
    for (int32_t k = 0; k < n; k++) f[i][k] += INPUT_TAPS[i] * u[k];
    write_ring(lines + i * REVERB_LINE_SIZE, f[i], r->write, n, REVERB_LINE_SIZE);
  }
  r->write = (r->write + n) & (REVERB_LINE_SIZE - 1);
  const float gain = r->return_gain;
  float peak = 0.0f;
  for (int32_t k = 0; k < n; k++) {
    out[2 * k] += gain * left[k];
    out[2 * k + 1] += gain * right[k];
    peak = larger(peak, larger(std::fabs(left[k]), std::fabs(right[k])));
  }
  return peak;
}

float process_network(ReverbState* r, const float* in, float* out, int32_t frames, bool input_live) {
  float peak = 0.0f;
  float u[REVERB_CHUNK];
  for (int32_t at = 0; at < frames; at += r->chunk) {
    const int32_t n = frames - at < r->chunk ? frames - at : r->chunk;
    for (int32_t k = 0; k < n; k++)
      u[k] = input_live ? condition_input(r, 0.5f * (in[2 * (at + k)] + in[2 * (at + k) + 1])) : 0.0f;
    peak = larger(peak, network_step(r, u, out + 2 * at, n));
  }
  return peak;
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

bool is_silent(const float* values, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (!(values[i] < EFFECTS_SILENT && values[i] > -EFFECTS_SILENT)) return false;
  return true;
}

}  // namespace

void reverb_clear(ReverbState* r) {
  if (r->idle && r->input_clear) return;  // nothing written since the last time
  clear_input_stage(r);
  r->lines.fill(0.0f);
  r->echo_lines.fill(0.0f);
  for (int i = 0; i < REVERB_LINES; i++) r->shelf_x[i] = r->shelf_y[i] = 0.0f;
  r->quiet_frames = 0;
  r->idle = true;
}

void reverb_set(ReverbState* r, const ReverbSettings& settings) {
  r->settings = settings;
  r->settings.diffusion = clampf(settings.diffusion, 0.0f, 0.75f);
  r->settings.echo_feedback = clampf(settings.echo_feedback, 0.0f, 0.95f);
  configure_lines(r);
}

void reverb_init(ReverbState* r, int32_t rate, const ReverbSettings& settings) {
  r->rate = rate < 1000 ? 1000 : rate > EFFECTS_MAX_RATE ? EFFECTS_MAX_RATE : rate;
  r->write = r->pre_delay_write = r->diffuser_write = r->echo_write = 0;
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
  const bool quiet_in = is_silent(in, 2 * frames);
  if (r->idle && quiet_in) return;
  r->idle = false;
  // The input stage holds nothing once its input was silent for longer than
  // it is long: it is emptied then and skipped while the tail rings.
  r->input_quiet_frames = quiet_in ? r->input_quiet_frames + frames : 0;
  const bool input_live = r->input_quiet_frames <= input_span(r);
  if (input_live) {
    r->input_clear = false;
  } else if (!r->input_clear) {
    clear_input_stage(r);
  }
  const float peak = r->settings.echo ? process_echo(r, in, out, frames)
                                      : process_network(r, in, out, frames, input_live);
  // Silence in and (nearly) out for longer than any path: the lines are
  // emptied, so what follows is exact zeros and costs nothing.
  r->quiet_frames = quiet_in && peak < EFFECTS_SILENT ? r->quiet_frames + frames : 0;
  if (r->quiet_frames > longest_path(r)) reverb_clear(r);
}
