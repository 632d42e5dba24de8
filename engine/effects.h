// Send effects and the master limiter, inside view: a stereo reverb (a
// feedback delay network), a chorus (modulated delay lines) and a look-ahead
// limiter, their state records, and the tables that turn the GS and GM2
// parameters of a song into their settings.
// Threads: player thread only, like everything in the engine. Nothing here
// allocates, locks or makes a system call: every delay line is sized once,
// for the highest rate, in the record itself.
#pragma once

#include <array>
#include <cstdint>

struct EngineState;

constexpr int32_t EFFECTS_MAX_RATE = 192000;   // Hz: delay lines hold this rate's longest delays
constexpr int EFFECTS_BLOCK = 2048;             // frames one process call may take (a mixing block)
constexpr float EFFECTS_SILENT = 256.0f;        // a value under this (1/32 of a 16-bit step, -120 dBFS) is silence
constexpr int EFFECT_LEVEL_DEFAULT = 64;        // the return level a song starts with, 0..127
constexpr int EFFECT_AUTO = -1;                 // setting: on for songs that play font voices
constexpr int REVERB_SEND_DEFAULT = 40;         // CC 91 at the start of a song and after a reset
constexpr int CHORUS_SEND_DEFAULT = 0;          // CC 93 likewise

// ---- Reverb ----

constexpr int REVERB_LINES = 16;
constexpr int REVERB_LINE_SIZE = 1 << 14;       // samples per line: 85 ms at the highest rate
constexpr int REVERB_LINE_STRIDE = REVERB_LINE_SIZE + 16;  // apart in memory: a cache line more, so that
                                                           // the lines' writes fall in different cache sets
constexpr int REVERB_LINE_KEPT = 12288;         // samples a line keeps when it moves: 64 ms at the highest rate
constexpr int REVERB_CHUNK = 32;                // frames the network takes at once: its output's latency
constexpr int REVERB_DIFFUSERS = 4;
constexpr int REVERB_DIFFUSER_SIZE = 1 << 12;   // samples: 21 ms at the highest rate
constexpr int REVERB_DIFFUSER_STRIDE = REVERB_DIFFUSER_SIZE + 16;
constexpr int REVERB_DIFFUSER_KEPT = 1024;      // samples: 5.3 ms at the highest rate
constexpr int REVERB_PRE_DELAY_SIZE = 1 << 15;  // samples: 0.17 s
constexpr int REVERB_PRE_DELAY_KEPT = 25600;    // samples: 0.133 s
constexpr int ECHO_SIZE = 1 << 17;              // samples per side of the delay characters: 0.68 s

// How the reverb sounds: what the GS and GM2 parameters become.
struct ReverbSettings {
  float time_low;     // s: decay to -60 dB at 250 Hz and below
  float time_high;    // s: the same at 4 kHz and above
  float size;         // delay lengths relative to a hall's
  float pre_delay;    // s before the first reflection
  float input_cutoff; // Hz: low-pass on the input (the pre-LPF)
  float diffusion;    // 0..0.75: allpass coefficient of the input diffusers
  bool echo;          // a delay instead of a room: echo_time apart, echo_feedback each time
  bool ping_pong;     // the echoes alternate between the sides
  float echo_time;    // s
  float echo_feedback;  // 0..0.95
};

struct ShelfFilter {  // one pole, one zero: y = b0 x + b1 x1 - a1 y1
  float b0, b1, a1;
};

struct ReverbState {
  int32_t rate;
  ReverbSettings settings;
  // The network: sixteen lines read at write - length, their decay shelves,
  // mixed by a scaled 16-point Hadamard matrix. Each line's shelf is taken
  // as direct x + smooth p, p a one-pole low-pass of x (p = x + pole p1).
  // The lines are kept in a straight run, not a ring: once a step would
  // write past the end, the last line_kept values (the longest delay at the
  // rate, REVERB_LINE_KEPT at most) move to the start. Likewise the
  // pre-delay and the diffusers.
  int32_t line_kept, pre_delay_kept, diffuser_kept;
  int32_t longest_path;                 // frames a sound takes through, at most
  int32_t input_span;                   // frames the input stage holds a sound for, at most
  int32_t write;                        // the shared write index
  int32_t length[REVERB_LINES];         // samples, more than REVERB_CHUNK
  // The network takes whole chunks, their starts a chunk apart from the
  // first frame on (so a render split anywhere gives the same floats): the
  // input waits for its chunk to fill, and the output of the last chunk is
  // played meanwhile.
  int32_t fill;                         // frames of the chunk taken so far
  float pending_peak;                   // the largest magnitude of the chunk's input so far
  alignas(32) float pending_in[REVERB_CHUNK];  // mono
  alignas(32) float pending_left[REVERB_CHUNK];
  alignas(32) float pending_right[REVERB_CHUNK];
  alignas(32) float shelf_pole[REVERB_LINES];
  alignas(32) float shelf_direct[REVERB_LINES];
  alignas(32) float shelf_smooth[REVERB_LINES];
  alignas(32) float shelf_state[REVERB_LINES];
  // Input: low-pass, pre-delay, then allpass diffusers in series (straight
  // runs likewise).
  float lowpass_coef, lowpass_y;
  int32_t pre_delay_write, pre_delay_length;
  int32_t diffuser_write;
  int32_t diffuser_length[REVERB_DIFFUSERS];
  // The delay characters: two lines, one a side.
  int32_t echo_write, echo_length;
  float return_gain;                    // the level applied to the output
  int32_t quiet_frames;                 // frames of silent input and output in a row
  int32_t input_quiet_frames;           // frames of silent input in a row
  bool input_clear;                     // the input stage holds zeros
  bool idle;                            // every line holds zeros: nothing to compute
  std::array<float, REVERB_LINES * REVERB_LINE_STRIDE> lines;
  std::array<float, REVERB_DIFFUSERS * REVERB_DIFFUSER_STRIDE> diffusers;
  std::array<float, REVERB_PRE_DELAY_SIZE> pre_delay;
  std::array<float, 2 * ECHO_SIZE> echo_lines;
};

// One step of the network (engine/reverb_network_body.h) for each vector
// width: the same floats from either; the wider runs when the voice kernels
// in use are AVX2 or wider.
void reverb_network_step4(ReverbState* reverb, const float* u, float* left, float* right);
void reverb_network_step8(ReverbState* reverb, const float* u, float* left, float* right);
// The input's allpass diffusers over a chunk of u, in place.
void reverb_diffuse4(ReverbState* reverb, float* u);
void reverb_diffuse8(ReverbState* reverb, float* u);
// The largest magnitude of count values (count a multiple of 4).
float effects_peak(const float* values, int32_t count);
// A bus's m stereo frames taken as mono (their mean); returns their largest magnitude.
float effects_take(const float* in, float* mono, int32_t m);
// out (m stereo frames) += gain times the two sides.
void effects_play(float* out, const float* left, const float* right, float gain, int32_t m);

// Sets the reverb up for a rate (up to EFFECTS_MAX_RATE) and settings, silent.
void reverb_init(ReverbState* reverb, int32_t rate, const ReverbSettings& settings);
// New settings from the next frame on; what rings keeps ringing.
void reverb_set(ReverbState* reverb, const ReverbSettings& settings);
// Return level: 0..127 as the GS level, 127 = unity gain of the network's output.
void reverb_set_level(ReverbState* reverb, int level);
// Adds `frames` stereo frames of the reverb of `in` (stereo pairs) into `out`.
// An idle reverb with silent input costs a scan of the input.
void reverb_process(ReverbState* reverb, const float* in, float* out, int32_t frames);
// Empties every line.
void reverb_clear(ReverbState* reverb);
// `frames` frames of silence in and nothing out: the chunks keep their places.
void reverb_skip(ReverbState* reverb, int32_t frames);
// Idle, and nothing waits in the chunk being taken.
bool reverb_silent(const ReverbState* reverb);

// ---- Chorus ----

constexpr int CHORUS_VOICES = 3;
constexpr int CHORUS_LINE_SIZE = 1 << 15;  // samples: 0.17 s at the highest rate
constexpr int CHORUS_LINE_KEPT = 1 << 14;  // samples the line keeps when it moves, at most
constexpr int CHORUS_CHUNK = 32;           // frames taken at once: the output's latency

struct ChorusSettings {
  float rate;          // Hz of the modulation
  float depth;         // s, peak to peak swing of each voice's delay
  float delay;         // s, the delay at the centre of the swing
  float feedback;      // 0..0.95 of the first voice fed back into the line
  bool triangle;       // triangle modulation, else sine
  int voices;          // 1..CHORUS_VOICES
  float send_to_reverb;  // 0..1 of the chorus's output sent on to the reverb
};

// Like the reverb, the chorus takes whole chunks at fixed places, playing
// the last chunk's output while the next fills. Within a chunk each voice's
// delay moves in a straight line between its values at the chunk's ends.
struct ChorusState {
  int32_t rate;
  ChorusSettings settings;
  int32_t write;        // into the line, a straight run moved back when full
  int32_t line_kept;    // values the line keeps when it moves: its longest delay at the rate
  float phase;          // 0..1 of the first voice's modulation period, at the chunk's start
  float phase_step;     // per frame
  float centre, swing;  // samples: delay at the centre and half the swing
  float highpass_coef, highpass_x, highpass_y;  // the input's bass is kept out
  float feedback_value;  // the first voice's last output
  float return_gain;
  int32_t quiet_frames;
  bool idle;
  int32_t fill;         // frames of the chunk taken so far
  float pending_peak;   // the largest magnitude of the chunk's input so far
  alignas(32) float pending_in[CHORUS_CHUNK];  // mono
  alignas(32) float pending_left[CHORUS_CHUNK];
  alignas(32) float pending_right[CHORUS_CHUNK];
  std::array<float, CHORUS_LINE_SIZE> line;  // mono
};

void chorus_init(ChorusState* chorus, int32_t rate, const ChorusSettings& settings);
void chorus_set(ChorusState* chorus, const ChorusSettings& settings);
void chorus_set_level(ChorusState* chorus, int level);
// Adds the chorus of `in` (stereo pairs) into `out`; to_reverb, when not null,
// takes its share of the output (send_to_reverb) as well.
void chorus_process(ChorusState* chorus, const float* in, float* out, float* to_reverb, int32_t frames);
// Empties the line and starts the modulation again at its phase 0.
void chorus_clear(ChorusState* chorus);
void chorus_skip(ChorusState* chorus, int32_t frames);
bool chorus_silent(const ChorusState* chorus);
// The first voice's delay in samples at the current frame (for measurements).
float chorus_delay_now(const ChorusState* chorus);
// The voices over the chunk just filled, for each vector width (the same
// floats from either), from the voices' delays at the chunk's start and end.
void chorus_voices4(ChorusState* chorus, const float* high, const float* start, const float* end);
void chorus_voices8(ChorusState* chorus, const float* high, const float* start, const float* end);

// ---- Limiter ----

constexpr float LIMITER_THRESHOLD = 0.891250938f;  // of full scale: -1 dBFS
constexpr float LIMITER_LOOK_AHEAD = 0.0015f;       // s
constexpr float LIMITER_RELEASE = 0.08f;            // s
constexpr int LIMITER_MAX_LOOK_AHEAD = 512;         // frames: 1.5 ms at the highest rate fits

struct LimiterState {
  int32_t look_ahead;       // frames
  float release_coef;       // per frame: what is left of the way back to unity
  float deficit;            // 1 - the held gain, released toward 0 (kept so: near unity a gain has no precision)
  float window_sum;         // sum of (1 - gain) over the averaging window
  int32_t window_busy;      // entries of the window below unity
  int32_t window_at;
  std::array<float, LIMITER_MAX_LOOK_AHEAD> window;   // 1 - held gain, the last look_ahead frames
  std::array<float, EFFECTS_BLOCK + LIMITER_MAX_LOOK_AHEAD> need;  // gain each frame needs
  // The song's figures for the report.
  float least_gain;          // the largest reduction as a gain, 1 = none
  int64_t reducing_frames;   // frames played below unity
};

void limiter_init(LimiterState* limiter, int32_t rate);
// Limits `frames` stereo frames (or mono values when mono) of the 32-bit mix
// in place, full scale at `full_scale`; a block that stays under the
// threshold while the gain is at unity is left untouched.
void limiter_process(LimiterState* limiter, int32_t* mix, int32_t frames, bool mono, float full_scale);
// Restarts the song's figures (and the gain).
void limiter_reset(LimiterState* limiter);

// ---- Song parameters: GS and GM2 ----

// The GS parameters of the reverb and chorus, as a song's system exclusive
// messages set them (0..127 each, the macros 0..7).
struct GsReverb {
  uint8_t character;       // 0 Room 1, 1 Room 2, 2 Room 3, 3 Hall 1, 4 Hall 2, 5 Plate, 6 Delay, 7 Panning delay
  uint8_t pre_lpf;         // 0..7
  uint8_t level;
  uint8_t time;
  uint8_t delay_feedback;
  uint8_t pre_delay;       // ms
};
struct GsChorus {
  uint8_t pre_lpf;         // 0..7
  uint8_t level;
  uint8_t feedback;
  uint8_t delay;
  uint8_t rate;
  uint8_t depth;
  uint8_t send_to_reverb;
};
constexpr int GS_REVERB_MACROS = 8;
constexpr int GS_CHORUS_MACROS = 8;
constexpr int GS_REVERB_MACRO_DEFAULT = 4;  // Hall 2
constexpr int GS_CHORUS_MACRO_DEFAULT = 2;  // Chorus 3
extern const GsReverb gs_reverb_macros[GS_REVERB_MACROS];
extern const GsChorus gs_chorus_macros[GS_CHORUS_MACROS];

// What the parameters sound like (the level aside: reverb_set_level).
ReverbSettings reverb_settings_of(const GsReverb& gs, int32_t rate);
ChorusSettings chorus_settings_of(const GsChorus& gs);
// GS parameter values as times and rates.
float gs_reverb_seconds(const GsReverb& gs);  // decay at low frequencies
float gs_chorus_hertz(int rate);              // 0.122 Hz a step
float gs_chorus_depth_seconds(int depth);     // (depth + 1) / 3.2 ms peak to peak
float gs_chorus_delay_seconds(int delay);

enum ReverbParameter {
  REVERB_MACRO = 0,        // 0..7: the GS macro (every parameter, the level kept)
  REVERB_CHARACTER = 1,    // 0..7
  REVERB_PRE_LPF = 2,      // 0..7
  REVERB_LEVEL = 3,        // 0..127
  REVERB_TIME = 4,         // 0..127
  REVERB_DELAY_FEEDBACK = 5,
  REVERB_PRE_DELAY = 6,    // 0..127 ms
  REVERB_GM2_TYPE = 7,     // 0 small room, 1 medium room, 2 large room, 3 medium hall, 4 large hall, 8 plate
  REVERB_GM2_TIME = 8,     // 0..127: exp((v - 40) 0.025) s
};
enum ChorusParameter {
  CHORUS_MACRO = 0,        // 0..7: the GS macro (every parameter, the level kept)
  CHORUS_PRE_LPF = 1,
  CHORUS_LEVEL = 2,
  CHORUS_FEEDBACK = 3,
  CHORUS_DELAY = 4,
  CHORUS_RATE = 5,
  CHORUS_DEPTH = 6,
  CHORUS_SEND_TO_REVERB = 7,
  CHORUS_GM2_TYPE = 8,     // 0..5: chorus 1..4, feedback chorus, flanger
  CHORUS_GM2_RATE = 9,     // 0..127: 0.122 Hz a step
  CHORUS_GM2_DEPTH = 10,   // 0..127: (v + 1) / 3.2 ms
  CHORUS_GM2_FEEDBACK = 11,  // 0..127: 0.763 % a step
  CHORUS_GM2_SEND_TO_REVERB = 12,  // 0..127: 0.787 % a step
};

// ---- In the engine ----

struct EffectsState {
  ReverbState reverb;
  ChorusState chorus;
  LimiterState limiter;
  GsReverb gs_reverb;
  GsChorus gs_chorus;
  int32_t rate;            // what the effects were set up for; 0 = not yet
  bool font_song;          // the song plays font voices: the effects' automatic setting is on
  bool sent;               // some voice sent into a bus since the last run (the buses hold it)
  int applied_reverb_level, applied_chorus_level;  // the level settings the song's levels started from
  std::array<float, EFFECTS_BLOCK * 2> reverb_in;  // stereo pairs
  std::array<float, EFFECTS_BLOCK * 2> chorus_in;
  std::array<float, EFFECTS_BLOCK * 2> voice_scratch;  // one group of voices before it is sent
  std::array<int32_t, EFFECTS_BLOCK * 2> patch_scratch;  // one patch voice before it is sent
};

// Parameters to their start values, state silent, on or off as the settings
// and the song's instruments say. At every song's start and every seek.
void reset_effects(EngineState& engine);
// Song parameters from the play list or a system exclusive message: 0, or -1
// for a parameter or value out of range (nothing changes).
int set_reverb_parameter(EngineState& engine, ReverbParameter parameter, int value);
int set_chorus_parameter(EngineState& engine, ChorusParameter parameter, int value);
// The GS and GM2 resets: both effects back to their default macros.
void reset_effect_parameters(EngineState& engine);
// Whether either bus takes sends now.
bool effects_take_sends(const EngineState& engine);
// Whether a patch voice of the channel sends (only when an effect was asked
// for: songs of patches alone stay as they were), and its sends (0..1) by the
// channel's controllers, as the standard's default modulators give a font voice.
bool patch_voice_sends(const EngineState& engine, int channel, float* reverb, float* chorus);
// Adds count frames of a group of voices (stereo pairs, or mono values) at
// their sends (0..1 each, the buses' input gains applied here) into a pair of
// buses of EFFECTS_BLOCK stereo frames, which start empty while *sent is false.
void add_to_buses(const EngineState& engine, float* reverb_bus, float* chorus_bus, bool* sent, const float* values,
                  int32_t count, bool mono, float reverb, float chorus);
// Adds count frames of a group of voices (stereo pairs, or mono values) to
// the buses at their sends (0..1 each).
void send_to_effects(EngineState& engine, const float* values, int32_t count, bool mono, float reverb,
                     float chorus);
// The buses' own arrays (stereo pairs) for sends added in place, emptied at a
// run's first send, and marked as sent into.
void open_effect_sends(EngineState& engine, float** reverb, float** chorus);
// Runs the effects on what was sent since the last call, adding their
// returns into the float bus `out` (count frames, stereo pairs or mono
// values); returns the values written into out (0 when both were idle).
int32_t run_effects(EngineState& engine, float* out, int32_t count, bool mono);
// Applies the limiter to a block about to be written.
void limit_block(EngineState& engine, int32_t* mix, int32_t frames);
// The limiter's report at a song's end (-v).
void report_limiter(EngineState& engine);
// Whether both effects have fallen silent.
bool effects_silent(const EngineState& engine);
// Whether the reverb and the chorus play in this song.
bool reverb_plays(const EngineState& engine);
bool chorus_plays(const EngineState& engine);
// Scales the buses' input: what a voice sends reaches the reverb's network
// and the chorus at this gain, so that a return level of 64 sits a song's
// reverb about as loud as listeners expect (within 3 dB of the wet energy the
// fonts were voiced for, docs/benchmarks.md). The chorus stays some 5 dB
// under what the fonts' usual player gives it: there it thickens every note
// sent to it so much that its users turn it down.
constexpr float REVERB_INPUT_GAIN = 0.28f;
constexpr float CHORUS_INPUT_GAIN = 10.0f;

// ---- A share of the effects (engine/effect_shares.cpp) ----
// A reverb and a chorus of their own, fed by part of what the voices send
// (a stem's voices) and run in step with the engine's, with its settings:
// the effects are linear, so the shares' returns add up to the engine's up
// to the rounding of floats (and the quiet input each takes for silence).
struct EffectsShare {
  ReverbState reverb;
  ChorusState chorus;
  bool sent;  // sent into since the last run
  std::array<float, EFFECTS_BLOCK * 2> reverb_in;
  std::array<float, EFFECTS_BLOCK * 2> chorus_in;
  std::array<float, EFFECTS_BLOCK * 2> mono_scratch;
};
// Silent, with the engine's rate and settings (after reset_effects).
void reset_effects_share(const EngineState& engine, EffectsShare* share);
// send_to_effects into the share.
void send_to_share(const EngineState& engine, EffectsShare* share, const float* values, int32_t count, bool mono,
                   float reverb, float chorus);
// run_effects of the share into out, with the engine's settings and levels
// as they are now: the values written (0 when both were idle).
int32_t run_effects_share(const EngineState& engine, EffectsShare* share, float* out, int32_t count, bool mono);
