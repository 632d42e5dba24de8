// SoundFont voices, inside view: which zones a note plays, their generators
// summed and their modulators gathered as the SoundFont 2.04 standard says,
// and the voice itself (sample playback, envelopes, LFOs, low-pass filter,
// gain and pan) mixed into the engine's 32-bit block.
// Threads: player thread only, like everything in the engine. Nothing here
// allocates, locks or makes a system call once a font is loaded.
#pragma once

#include <cstdint>

#include "engine/voice_kernels.h"
#include "instruments/soundfont.h"

struct EngineState;

// Destination 59 is no generator of the file: the standard's default pitch
// wheel modulator adds to it, in cents.
constexpr int GEN_INITIAL_PITCH = 59;

constexpr int FONT_MAX_MODULATORS = 64;   // per voice; later ones are dropped
constexpr int FONT_MAX_ZONES = 32;        // voices one note may start
constexpr int FONT_CONTROL_FRAMES = 64;   // frames between envelope, LFO and filter updates
// The same once both envelopes are past their attack and hold, when nothing
// moves fast; a release or a controller's change cuts such a period at its
// half, so that they take effect as soon as in a short one.
constexpr int FONT_STEADY_FRAMES = 2 * FONT_CONTROL_FRAMES;
constexpr float FONT_SILENT_CB = 960.0f;  // an envelope this far down has ended (96 dB)
constexpr float FONT_GAIN = 0.5f;         // full-level voice, both sides: output at half the rail

// What a modulator's source may read: the note and its channel's controllers.
struct FontSources {
  int32_t velocity;         // 0..127
  int32_t key;              // 0..127
  int32_t poly_pressure;    // 0..127
  int32_t channel_pressure; // 0..127
  int32_t bend;             // 0..16383, centre 8192
  int32_t bend_range;       // semitones
  uint8_t cc[128];          // controller values
  int32_t bend_range_cents; // the range's cents part
  float key_cents;          // the key's offset from equal temperament (scaled by scale tuning)
  float tune_cents;         // the channel's and master fine and coarse tuning
  float balance;            // master balance, -1 (left only) .. 1 (right only)
  const int16_t* generator_offset;  // a font's NRPNs on the channel, by generator (GEN_COUNT), or null
};
// Controller values a channel starts with: centred pan and bend, full expression.
void font_sources_defaults(FontSources* sources);

// A modulator as one voice uses it. A linked one feeds its output to the
// source of a modulator after it in the voice's list (one whose source is the
// link source): feeds is that one's index + 1; 0 sends the output to the
// destination generator.
struct FontModulator {
  uint16_t source;
  uint16_t amount_source;
  uint16_t destination;
  uint16_t transform;
  int16_t amount;
  uint8_t feeds;
};

// The pair of zones one voice comes from (indices into the font's zone tables).
struct FontZonePair {
  uint32_t preset_zone;
  uint32_t instrument_zone;
  int32_t sample;  // index into the font's samples
};

// Every pair of zones whose key and velocity ranges hold the note, preset zones
// in order, then their instrument's zones; at most `max`. Returns the count.
int font_matching_zones(const SoundFont* font, const SfPreset* preset, int key, int velocity,
                        FontZonePair* out, int max);

// The generators of a pair: defaults, instrument global then local values
// (set), preset global then local values (added; sample generators excepted).
void font_sum_generators(const SoundFont* font, const SfPreset* preset, const FontZonePair& pair,
                         int32_t gen[GEN_COUNT]);

// The modulators of a pair: the default ones, then instrument global and local
// (a local one replaces an identical global one, which replaces an identical
// default), then the preset's (added). A zone's linked modulators come whole,
// each before the one it feeds; a chain that loops or names no modulator
// taking a link is left out. Returns the count, at most `max`.
int font_gather_modulators(const SoundFont* font, const SfPreset* preset, const FontZonePair& pair,
                           FontModulator* out, int max);

// The controllers and pressures some modulator of a list reads, as its source
// or its amount source: a change of any other leaves the voice as it is.
struct FontSourceSet {
  uint64_t controllers[2];  // bit n: controller n
  bool channel_pressure;
  bool key_pressure;
  bool wheel_sensitivity;
  bool has_controller(int n) const { return (controllers[(n >> 6) & 1] >> (n & 63)) & 1; }
};
FontSourceSet font_sources_read(const FontModulator* modulators, int count);

// What one step of a font NRPN's data entry (14 bits, 8192 none) adds to the
// generator, in its units: 2 cents or timecents for pitch, cutoff and times, 4
// for LFO rates, 1 for the rest; 0 for those an NRPN may not move (ranges,
// the sample, its modes, keynum and velocity, exclusive class, root key).
int font_nrpn_scale(int generator);

// A source value mapped by its type, polarity and direction: -1..1.
float font_source_value(uint16_t source, const FontSources& sources);
// One modulator's output in its destination's unit; `linked` is what the
// modulators linked to it sum to (read by a link source).
float font_modulator_output(const FontModulator& modulator, const FontSources& sources, float linked = 0.0f);
// Adds every modulator's output to its generator in g (GEN_COUNT values),
// the linked ones through the modulators they feed.
void font_apply_modulators(const FontModulator* modulators, int count, const FontSources& sources, float* g);

// ---- The voice ----

enum FontEnvelopeStage : uint8_t {
  ENV_DELAY = 0,
  ENV_ATTACK = 1,
  ENV_HOLD = 2,
  ENV_DECAY = 3,
  ENV_SUSTAIN = 4,
  ENV_RELEASE = 5,
  ENV_FINISHED = 6,
};

// Both envelopes run in frames. The volume envelope's level is an attenuation
// in centibels except during the attack, which rises linearly in amplitude;
// the modulation envelope's level is 0..1.
//
//   level
//    1 |     ____
//      |    /    \__________ sustain
//      |   /                \  release
//    0 |__/                  \___
//       delay atk hold decay
struct FontEnvelope {
  uint8_t stage;          // FontEnvelopeStage
  int32_t left;           // frames left in a timed stage (delay, attack, hold)
  float value;            // volume: cB down (attack: amplitude 0..1); modulation: 0..1
  int32_t attack_frames;
  int32_t hold_frames;
  float decay_step;       // per frame: cB (volume) or level (modulation)
  float sustain;          // cB down (volume) or level 0..1 (modulation)
  float release_step;     // per frame, as decay_step
};

struct FontLfo {
  int32_t delay;    // frames before it starts
  float phase;      // 0..1, one period
  float step;       // per frame
};

// What moves with time alone: the envelopes and the LFOs.
struct FontTimeline {
  FontEnvelope vol_env;
  FontEnvelope mod_env;
  FontLfo mod_lfo;
  FontLfo vib_lfo;
};

// The per-voice parameters that modulators move (generator sums plus modulator outputs).
struct FontVoiceParams {
  float pitch_cents;     // what the sample plays, before envelopes and LFOs: key pitch and tuning
  float filter_cents;    // initial cutoff in absolute cents
  float filter_q_cb;
  float attenuation_cb;
  float pan;             // -500..500
  float mod_lfo_to_pitch, vib_lfo_to_pitch, mod_env_to_pitch;   // cents
  float mod_lfo_to_filter, mod_env_to_filter;                   // cents
  float mod_lfo_to_volume;                                      // cB
  float reverb_send, chorus_send;                               // 0..1 of the voice into each bus
};

// How a voice interpolates its sample (--interpolation): linear between the
// two samples around the position, a 4-point cubic, or a 16-tap windowed sinc.
enum FontInterpolation : uint8_t {
  FONT_LINEAR = 0,
  FONT_CUBIC = 1,
  FONT_SINC = 2,
};

struct FontVoice {
  // What every control period reads first; the generators, modulators and the
  // filter's blocks, which it seldom or never reads, come last.
  const SfSample* sample;
  const int16_t* data;
  int32_t readable;      // samples of data the kernels may read: the sample's frames and guard
  // Playback in frames of the sample's own data; position 32.32 fixed point.
  uint64_t pos;
  uint64_t step;
  uint32_t start, end, loop_start, loop_end;
  uint8_t loop_mode;     // 0 none, 1 always, 3 until release
  uint8_t interpolation; // FontInterpolation; font_voice_start leaves FONT_LINEAR
  bool released;
  bool filter_on;
  bool filter_blocks_ready;  // its blocks worked out for the cutoff (only a voice rendered alone needs them)
  uint8_t key;           // the note that started it (keynum override aside)
  uint8_t velocity;      // its note-on velocity
  int32_t exclusive_class;
  float rate_ratio;      // sample rate / output rate
  float output_rate;
  int32_t control_left;  // frames left in the current control period
  int32_t period;        // frames of the current one
  int32_t next_period;   // frames of the next one (the first may be cut short: font_voice_align)
  uint32_t clock;        // the engine's frame (mod 2^32) where the current period ends
  float gain;            // amplitude now (envelope x attenuation), per side below
  float gain_target;     // amplitude at the end of the control period
  float gain_step;       // per frame toward gain_target
  float pan_left, pan_right;     // each side's share now
  float pan_step_left, pan_step_right;  // per frame, while a pan change ramps over a control period
  float pan_end_left, pan_end_right;    // where that ramp ends
  float pan_to_left, pan_to_right;      // what the modulators ask for (the next ramp's end)
  FontFilterState filter_state;
  float filter_hertz;    // the cutoff the filter has
  float last_filter_cents;
  float last_filter_q;
  float last_pitch_cents;  // what the step was computed for
  float last_gain_cb;      // envelope and attenuation past the attack, and its amplitude
  float last_gain;
  float glide_cents;     // portamento: pitch offset now, moving to 0
  float glide_step;      // cents per frame toward 0
  FontVoiceParams params;
  FontTimeline time;     // at the end of the current control period
  FontSourceSet reads;   // what the modulators read
  FontTimeline period_start;  // the timeline where a steady period began, to cut it at its half
  // Low-pass biquad: its coefficients, and the blocks (see FontFilterBlock).
  FontFilterBlock filter;
  int32_t gen[GEN_COUNT];  // summed generators, without modulators
  int32_t mod_count;
  FontModulator mods[FONT_MAX_MODULATORS];
};

// Sets a voice up from a pair of zones for the note; returns -1 (voice left
// unused) when the zone's sample is not loaded or its data is empty.
int font_voice_start(FontVoice* voice, const SoundFont* font, const SfPreset* preset,
                     const FontZonePair& pair, const FontSources& sources, int32_t output_rate);
// Cuts the voice's first control period short so that its periods end where
// those of voices started on other frames do, on multiples of
// FONT_CONTROL_FRAMES counted from the engine's frame 0: `frame` is the one it
// starts on. Voices rendered side by side (font_voices_render) then take their
// control steps together.
void font_voice_align(FontVoice* voice, int64_t frame);
// Recomputes what the modulators move after a controller changed.
void font_voice_update(FontVoice* voice, const FontSources& sources);
// Portamento: the voice starts from_cents away from its pitch and glides
// there at cents_per_frame.
void font_voice_glide(FontVoice* voice, float from_cents, float cents_per_frame);
// Enters the release stage of both envelopes.
void font_voice_release(FontVoice* voice);
// Adds `count` frames of the voice into the float bus `out` (stereo pairs, or
// mono values when `mono`) in the block's units (16-bit full scale at 2^28),
// scaled by `gain` (1.0 puts a full-level voice at FONT_GAIN of the rail).
// Returns 1 when the voice ended (envelope or sample data done).
int font_voice_render(FontVoice* voice, float* out, int32_t count, bool mono, float gain);
// The same for up to FONT_MAX_TOGETHER voices at once, into a stereo bus: they
// take their filter, gain and pan in one pass, side by side. ended[i] is set
// when voices[i] ended (and was left as it stood).
constexpr int FONT_MAX_TOGETHER = 3 * FONT_LANES;
void font_voices_render(FontVoice* const* voices, int voice_count, float* out, int32_t count, float gain,
                        bool* ended);
// The effects' send buses (stereo pairs, added to; null: not sent to) and
// what each takes per unit of a voice's send to it.
struct FontSends {
  float* reverb;
  float* chorus;
  float reverb_gain, chorus_gain;
};
// font_voices_render with the voices' sends summed into the buses in the
// same pass: out takes what font_voices_render gives it.
void font_voices_render_sending(FontVoice* const* voices, int voice_count, float* out, const FontSends& sends,
                                int32_t count, float gain, bool* ended);
// Adds a short fade to silence over at most `count` frames; the voice ends.
void font_voice_fade_out(FontVoice* voice, float* out, int32_t count, bool mono, float gain);
// The voice's low-pass filter: cutoff in Hz (below half the rate), resonance in cB.
void font_lowpass(FontFilterBlock* filter, float hertz, float q_cb, float rate);
// Adds the bus's values into the block with saturation, and empties the bus.
void font_bus_to_block(float* bus, int32_t* out, int32_t values);
// The voice's loudness now, for the stealing rule: 0..8191.
int32_t font_voice_level(const FontVoice* voice);

// ---- In the engine: font voices share the engine's voice slots ----
// A slot whose VoiceState has font_voice set keeps its DSP state here.

struct PlayEvent;
// At note-on: when a font preset plays the channel's program (or drum note),
// starts its voices and returns true; false leaves the note to the patches.
bool play_font_note(EngineState& engine, const PlayEvent* event);
// The font preset a note-on of the key on the channel would play now (font
// null: the patches play it); what play_font_note chooses.
FontChoice font_for_channel_note(EngineState& engine, int channel, int key);
// Starts the voices of a note that the font's preset plays: one per matching
// zone (a stereo pair has a zone for each half), in free slots or stolen ones by the engine's
// rule; ends voices of the same exclusive class on the channel. Returns the
// number of voices started.
int start_font_note(EngineState& engine, const PlayEvent* event, const SoundFont* font,
                    const SfPreset* preset);
void release_font_voice(EngineState& engine, int voice);
// After a controller change: pitch, gain, pan and cutoff from the channel's values.
void update_font_voice(EngineState& engine, int voice);
// The same for every sounding font voice of the channel (after a reset of
// its controllers), of the channel whose modulators read the controller, the
// channel pressure or the wheel's sensitivity, or of one key whose modulators
// read its key pressure.
void update_channel_font_voices(EngineState& engine, int channel);
void update_font_voices_reading_controller(EngineState& engine, int channel, int controller);
void update_font_voices_reading_channel_pressure(EngineState& engine, int channel);
void update_font_voices_reading_key_pressure(EngineState& engine, int channel, int key);
void update_font_voices_reading_wheel_sensitivity(EngineState& engine, int channel);
// Font voices mix into a float bus; the block takes it once all voices are
// in (flush_font_bus), so each voice's samples are converted to integers once.
void add_font_voice_to_buffer(EngineState& engine, int32_t* buffer, int voice, int32_t count);
void flush_font_bus(EngineState& engine, int32_t* buffer, int32_t count);

// Unit conversions of the standard.
float timecents_to_seconds(float timecents);
float cents_to_hertz(float absolute_cents);  // 8.176 Hz x 2^(cents/1200)
float centibels_to_amplitude(float cb);      // 10^(-cb/200)
