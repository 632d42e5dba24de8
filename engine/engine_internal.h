// Playback engine, inside view: channels and voices, pitch tables, the event
// loop, the resampler, envelopes and mixing. For the engine's own files, its
// tests and benchmarks; other folders include engine/engine.h.
// Threads: player thread only, like everything in the engine.
#pragma once

#include <array>
#include <cstdint>

#include "base/settings.h"
#include "engine/engine.h"
#include "instruments/instruments.h"
#include "midi/midi.h"
#include "output/output.h"

constexpr int VOICE_COUNT = 48;
constexpr int BLOCK_FRAMES = 2048;  // frames per mixing block
constexpr int LEVEL_MAX = 8191;     // mixing levels 0..8191 applied to 16-bit samples
constexpr int VIB_CACHE_SLOTS = 32;
constexpr int FADE_SAMPLES = 20;    // a cut voice fades out within this many samples
constexpr int SUSTAIN_STAGE = 2;    // the last envelope stage while the key is down
constexpr int32_t SWEEP_FULL = 65535;  // tremolo and vibrato sweep accumulator at full depth
constexpr int32_t DEPTH_UNIT = 128;    // a trem_depth or vib_depth unit (vibrato: 1/8192 semitone)
constexpr int REVERB_CONTROLLER = 91;  // a channel's reverb send
constexpr int CHORUS_CONTROLLER = 93;  // and its chorus send

// ---- Pitch tables ----
extern const float* const semitone_fraction_table;  // 256 entries, 2^(i/3072)
extern const float* const semitone_table;           // 128 entries, 2^(i/12)
// Frequency factor of a pitch offset in 1/8192 semitone.
float pitch_factor(uint32_t offset);

// ---- Channels and voices ----
constexpr int FONT_NRPN_GENERATORS = 64;  // generators a font's NRPN may offset (the file's 0..60)

// What a font song's messages set on a channel: bank select, drum part,
// tuning, the registered parameters, mono mode and portamento.
struct ChannelMessages {
  uint8_t bank_msb;            // bank select, taken at the next program change
  uint8_t bank_lsb;
  int8_t drums;                // 1 drums, 0 melodic, -1 as the drum channel setting says
  int8_t tuning_program;       // the tuning program chosen with RPN 3, or -1
  int8_t tuning_bank;          // its bank: RPN 4's value when RPN 3 came
  uint8_t parameter_msb[RPN_TUNING_BANK + 1];  // registered parameters' data entry
  uint8_t parameter_lsb[RPN_TUNING_BANK + 1];
  float octave_cents[12];      // scale/octave tuning of each pitch class
  bool mono;                   // controller 126: one note at a time, legato
  int8_t last_key;             // the last note started, where portamento glides from; -1 none
  int8_t portamento_from;      // controller 84: the next note glides from this key; -1 none
  uint8_t held_count;          // mono mode: keys held, the last pressed last
  uint8_t held_keys[16];
  int8_t nrpn_generator;       // the generator a font's NRPN chose, or -1
  uint8_t nrpn_msb, nrpn_lsb;  // its data entry
  int16_t generator_offset[FONT_NRPN_GENERATORS];  // what the NRPNs add to each generator
};

struct ChannelState {
  int32_t bank;        // tone bank; on a drum channel the drum set
  int32_t program;     // 0..127; -1 = default patch
  int32_t volume;      // 0..127
  int32_t sustain;     // non-zero = pedal down
  int32_t pan_ctl;     // 0..127; -1 = each voice takes its sample's pan_pos
  int32_t bend;        // 0..16383, centre 8192
  int32_t expression;  // 0..127
  int32_t bend_range;  // semitones
  float bend_factor;   // cached factor for bend and bend_range; 0.0 = not computed
  // What only font voices read (modulator sources): controllers without an
  // event of their own (PE_CONTROLLER), channel pressure and each key's pressure.
  uint8_t controllers[128];
  uint8_t channel_pressure;
  uint8_t key_pressure[128];
  bool volume_given;  // the song set the volume: font notes take General MIDI's 100 until then
  ChannelMessages song;  // what a font song's messages set (engine/channel_messages.cpp)
};

// What a font song's messages set for the whole synthesizer.
// Tuning programs a song may define, each named by its bank and program.
constexpr int TUNING_PROGRAMS = 128;
struct SongMessageState {
  float master_volume;       // amplitude factor 0..1
  float master_balance;      // -1 (left only) .. 1 (right only): font voices' far side turned down
  float master_tuning_cents;
  uint8_t bank_mode;         // BankSelectMode of the last reset (GS before any)
  uint8_t effect[EFFECT_CHORUS_LEVEL + 1];  // GS/GM2 reverb and chorus macros and levels, kept
  int16_t tuning_key;        // the key a PE_TUNING_PITCH sets, or -1
  int16_t tuning_target;     // and its tuning program
  int16_t tuning_target_bank;  // in the bank the last PE_TUNING_BANK named
  bool tuning_real_time;
  int16_t tunings_defined;   // of the tables below, in the order the song defined them
  uint8_t tuning_bank[TUNING_PROGRAMS], tuning_program[TUNING_PROGRAMS];  // each table's name
  float tuning_cents[TUNING_PROGRAMS][128];  // each key's offset from equal temperament
  int32_t kit_fallbacks;     // drum notes the chosen kit lacks, played from the standard kit
};

enum VoiceStateCode : uint8_t {
  VS_IDLE = 0,
  VS_HELD = 1,
  VS_PEDAL = 2,
  VS_RELEASED = 3,
  VS_DYING = 4,
};

enum PanMode : int32_t {
  PAN_SPREAD = 0,  // both channels, separate levels
  PAN_LEFT = 1,
  PAN_RIGHT = 2,
  PAN_CENTRE = 3,  // both channels, one level; every voice of a mono output
};

struct VoiceState {
  uint8_t state;  // VS_*
  uint8_t channel;
  uint8_t note;
  uint8_t velocity;
  uint8_t font_voice;  // 1: a SoundFont voice, its state in font_voices[] (engine/font_voice.h)
  const PatchSample* cur_sample;
  int32_t base_freq;  // milli-Hz before pitch bend
  int32_t play_freq;  // milli-Hz after pitch bend
  int32_t pos;        // 20.12 position in cur_sample->pcm
  int32_t step;       // 20.12 increment per output sample; negative while a ping-pong runs back
  int32_t env_now;
  int32_t env_goal;
  int32_t env_delta;  // per control period; 0 = envelope at rest
  int32_t trem_sweep_inc;
  int32_t trem_sweep_acc;  // 0..65535 while sweeping
  int32_t trem_phase;
  int32_t trem_phase_inc;  // 0 = no tremolo
  int32_t vib_sweep_inc;
  int32_t vib_sweep_acc;
  int32_t level_left;   // 0..8191; the only level in the one-sided and centred modes
  int32_t level_right;  // 0..8191, PAN_SPREAD only
  float gain_left;
  float gain_right;
  float trem_gain;      // 0.5..1.0
  int32_t vib_step_cache[VIB_CACHE_SLOTS];  // 0 = empty slot
  double vib_base_step;  // the step without vibrato as a double, kept with the cache; 0 = not yet
  int32_t vib_phase;      // 0..63
  int32_t vib_period;     // output samples per vibrato step; 0 = no vibrato
  int32_t vib_countdown;  // samples left until the next vibrato step
  int32_t env_stage;      // next envelope stage to enter, 0..6
  int32_t tick_countdown; // samples left until the next control update
  int32_t pan_value;      // 0..127
  int32_t pan_mode;       // PAN_*
  float glide_cents;      // portamento (font songs only): pitch offset now, moving to 0
  float glide_step;       // cents per frame toward 0
};

// 1 when the channel plays from the drum sets (the -D setting).
inline bool is_drum_channel(const Settings& settings, int channel) {
  return (settings.drum_channels >> channel) & 1u;
}

// Patch voices 0 .. active_voices(engine) - 1 take part in allocation.
int active_voices(EngineState& engine);
// Voices 0 .. voice_slots(engine) - 1 take part in scans and rendering: the
// patch voices' slots, then the font pool's slots that have sounded since
// the last clear_voices (the rest of the pool is idle).
int voice_slots(const EngineState& engine);
// Quietest released or pedal-held patch voice (the highest-numbered on a tie), or -1.
int find_victim(EngineState& engine);
void default_controllers(EngineState& engine, int channel);
// The instrument a note-on of key plays on a channel with this bank (or drum
// set) and program: the slot's, else bank 0's, or the default patch for
// program -1; null when there is none with samples.
PatchInstrument* playable_instrument(EngineState& engine, int channel, int bank, int program, int key);
void reset_all_channels(EngineState& engine);
void clear_voices(EngineState& engine);
void show_controllers(EngineState& engine, int channel);
void release_channel(EngineState& engine, int channel);
void silence_channel(EngineState& engine, int channel);
void repan_channel(EngineState& engine, int channel);
void release_pedal_voices(EngineState& engine, int channel);
void rebend_channel(EngineState& engine, int channel);
void regain_channel(EngineState& engine, int channel);
void handle_note_on(EngineState& engine, const PlayEvent* event);
void handle_note_off(EngineState& engine, const PlayEvent* event);
void handle_key_pressure(EngineState& engine, const PlayEvent* event);
void launch_voice(EngineState& engine, const PlayEvent* event, int voice);
void cut_voice(EngineState& engine, int voice);
void release_voice(EngineState& engine, int voice);
// Holds the voice with the channel's pedal, or releases it: what a note-off does.
void let_go(EngineState& engine, int voice, int channel);
void pick_sample(EngineState& engine, int voice, const PatchInstrument* instrument);
void update_voice_pitch(EngineState& engine, int voice);
void update_voice_gains(EngineState& engine, int voice);
void update_master_gain(EngineState& engine);

// ---- A font song's messages (channel_messages.cpp) ----
// Whether the channel plays drums: as the song's messages made it, else the -D setting.
bool channel_plays_drums(const EngineState& engine, int channel);
// The channel's and the synthesizer's message state at the start of a song or after a reset.
void reset_channel_messages(ChannelState& channel);
void reset_song_messages(EngineState& engine);
// The state a message event changes (playing and seeking alike), and what
// it sounds like (playing only).
void update_message_state(EngineState& engine, const PlayEvent& event);
void apply_message_sound(EngineState& engine, const PlayEvent& event);
// A program change with the bank that bank select chose (font songs).
void change_program_with_bank(EngineState& engine, int channel, int program);
// A key's offset from equal temperament in cents: the tuning file, the
// channel's tuning program and octave tuning (scaled by a font's scale tuning)...
float key_tuning_cents(const EngineState& engine, int channel, int key);
// ... and the channel's and master fine and coarse tuning (not scaled).
float channel_tuning_cents(const EngineState& engine, int channel);
// The bend range's cents part (RPN 0's LSB).
int32_t bend_range_cents(const ChannelState& channel);
// Mono mode: a note-on while the channel holds a note moves that note's
// voices to the key (legato); true when it did. A note-off of the sounding
// key goes back to a key still held; true when it did.
bool mono_note_on(EngineState& engine, const PlayEvent* event);
bool mono_note_off(EngineState& engine, const PlayEvent* event);
// Portamento for a note starting on the channel: the key it glides from (-1
// none) and the glide's rate in cents per second.
int glide_from_key(const EngineState& engine, int channel);
float glide_cents_per_second(const ChannelState& channel);
// After a note started: it is the key the next glide starts from.
void note_started(EngineState& engine, int channel, int key);
// A font note's voices just started: they glide from the portamento's key.
void glide_new_voices(EngineState& engine, int channel, int key, const int* voices, int count);
// A held patch voice moved to another key (mono mode's legato): its sample
// plays on at the key's pitch.
void move_patch_voice(EngineState& engine, int voice, int key);
// The same for a patch voice started while a font is in use.
void glide_new_patch_voice(EngineState& engine, int channel, int key, int voice);
// A gliding patch voice's pitch moved on by `frames` (its step recomputed).
void advance_patch_glide(EngineState& engine, int voice, int32_t frames);
// Frames a gliding patch voice renders between its pitch's steps.
constexpr int32_t PATCH_GLIDE_FRAMES = 64;

// ---- Event loop and seeking ----

constexpr int TAIL_SECONDS = 2;  // rendered after PE_END so released notes ring out
// With a font the tail lasts until the voices have died away, at most this long.
constexpr int FONT_TAIL_SECONDS = 10;
// A block whose every value stays under this is inaudible: -90 dB of 16-bit
// full scale (2^28 in the block).
constexpr int32_t SILENT_BLOCK_PEAK = 8488;

// The most the tail after PE_END may last, in frames: FONT_TAIL_SECONDS while
// a font is in use, else TAIL_SECONDS.
int32_t tail_frames(EngineState& engine);
// Whether a font song's tail may end after the block just written: no voice
// is held (by its key or the pedal) and the whole block was inaudible. Always
// false for a song without a font, whose tail keeps its length.
bool tail_died_away(EngineState& engine);

int run_event_loop(EngineState& engine, PlayEvent* events, int count, int32_t length);
// The verbose report at a song's end: playing time, notes cut and lost.
void report_song_end(EngineState& engine);
// Applies one event of the play list with sound and display.
void apply_play_event(EngineState& engine, const PlayEvent* event);
// What an event changes in its channel's record (controllers, program and
// bank, bend, pressures), the same when it plays and when a seek passes it;
// apply_play_event adds the sound and the display.
void update_channel_state(EngineState& engine, const PlayEvent& event);
int produce_samples(EngineState& engine, int32_t count);  // 0 flushes
// Writes the frames of the open block not written yet (limited, as a block's
// end limits them) while the block goes on: the block's end then writes the
// rest, and the tail's watch still sees whole blocks. For songs rendered in
// step with a caller; not with stems on.
void write_open_frames(EngineState& engine);
void render_block(EngineState& engine, int32_t count);
int service_commands(EngineState& engine);
void seek_to(EngineState& engine, int32_t t);
void replay_controls(EngineState& engine, int32_t t);
// Empties the mixing buffer and forgets the song: cursor, length and position.
void reset_playback_state(EngineState& engine);

// ---- Stems (engine/stems.cpp) ----
// render_run's work with stems on: each voice into its channel's bus, the
// buses into the block at buffer (count frames at the cursor), the font
// voices' share split by channel so that the buses still add up to the block.
void render_run_in_stems(EngineState& engine, int32_t* buffer, int32_t count);
// After a block of frames went to the output: the sink's turn.
void stems_block_written(EngineState& engine, int32_t frames);
// The file's track (from 0) a play list event came from (or the one at the
// cursor, of which the event is a copy), -1 for an event not of the song's
// play list.
int play_event_track(const EngineState& engine, const PlayEvent* event);
// apply_play_event of a note-on with stems by track: the voices it starts
// play into its track's stem.
void apply_event_in_track_stems(EngineState& engine, const PlayEvent* event);
// Stems turned on for the labels alone: no channel needs its share of the
// effects (their return goes to one stem), so none is made.
void stems_for_labels_alone(EngineState& engine);
// The channels' shares of the effects silent again, after reset_effects.
void reset_stem_effects(EngineState& engine);
// limit_block of the block's frames from..from+frames, with the limiter's
// gain on each value applied to every stem.
void limit_block_with_stems(EngineState& engine, int32_t from, int32_t frames);

// ---- Note labels (engine/note_labels.cpp) ----
// apply_play_event with labels on: the event played, its notes labelled.
void apply_labelled_event(EngineState& engine, const PlayEvent* event);
// A voice's own values of a run (at run_start, values_per_frame wide) seen:
// its label's onset and end move to the first and last that are not 0.
void label_voice_values(EngineState& engine, int voice, const int32_t* values, int32_t count);
void label_voice_floats(EngineState& engine, int voice, const float* values, int32_t count);
struct FontVoice;
// A labelled stereo font voice's run of frames, `before` the voice as it was
// before the run (rendered alone at once until its onset is found, and later
// only when it may hold the end).
void label_font_run(EngineState& engine, int voice, const FontVoice& before, int32_t frames);
// The voice ended (or is being cut): its runs held back are looked at.
void label_voice_settled(EngineState& engine, int voice);
// After a seek: the labels start afresh.
void restart_labels(EngineState& engine);
// Whether the voice plays a labelled note (its values are then watched).
bool voice_is_labelled(const EngineState& engine, int voice);

// ---- Resampler ----
// A stretch of a voice's data to interpolate: count output samples from pos on.
struct SampleRun {
  uint32_t pos;   // 20.12, the low 32 bits of the position (the run's arithmetic wraps there)
  uint32_t step;  // 20.12 per output sample, two's complement when running back
  int32_t count;
};
// What planning a voice's samples found: runs of its data to interpolate (their
// counts add up to at least the count handed on), or pre-resampled data.
struct VoicePlan {
  const int16_t* pcm;     // the data the runs read
  const int16_t* direct;  // pre-resampled samples to take as they are, or null
  int32_t runs;
  std::array<SampleRun, BLOCK_FRAMES> run;
};
// Plans up to *count samples of the voice into voice_plan; *count shrinks when
// the data ended (voice now idle).
void plan_voice_samples(EngineState& engine, int voice, int32_t* count);
// The same, interpolated into interp_buffer (or pre-resampled data in place).
const int16_t* fetch_voice_samples(EngineState& engine, int voice, int32_t* count);
// Each plans into voice_plan and returns the number of samples handed on.
int32_t step_one_shot(EngineState& engine, int voice, int32_t count);
int32_t step_forward_loop(EngineState& engine, int voice, int32_t count);
int32_t step_ping_pong(EngineState& engine, int voice, int32_t count);
int32_t step_one_shot_vibrato(EngineState& engine, int voice, int32_t count);
int32_t step_forward_loop_vibrato(EngineState& engine, int voice, int32_t count);
int32_t step_ping_pong_vibrato(EngineState& engine, int voice, int32_t count);
// Empties the voice's kept vibrato steps (its pitch or sample changed).
void forget_vibrato_steps(VoiceState& v);
int32_t next_vibrato_step(EngineState& engine, int voice, int negate);
int vibrato_slot(int phase);
double vibrato_sine(int phase);  // sin(phase 16 VIB_PHASE_ANGLE), phase 0..63

// ---- Envelopes, tremolo and mixing ----
extern const float* const level_curve;  // 128 entries, 2^(-6 (127 - i) / 127)
void add_voice_to_buffer(EngineState& engine, int32_t* buffer, int voice, int32_t count);
int enter_next_stage(EngineState& engine, int voice);  // 1 when the voice finished
int advance_envelope(EngineState& engine, int voice);  // 1 when the voice finished
void advance_tremolo(EngineState& engine, int voice);
// sin(k TREM_PHASE_ANGLE) for k = trem_phase >> 5: the library's own result,
// kept for the k a tremolo reaches in its first minutes and computed afresh beyond.
double tremolo_sine(int32_t k);
constexpr int32_t TREM_SINE_KEPT = 1 << 16;  // k in 0..TREM_SINE_KEPT-1 are kept
void refresh_levels(EngineState& engine, int voice);
int control_tick(EngineState& engine, int voice);  // 1 when the voice finished
void fade_out_voice(EngineState& engine, const int16_t* samples, int32_t* buffer, int voice, int32_t count);

// ---- One synthesizer's engine ----
#include "engine/effects.h"
#include "engine/font_voice.h"
#include "engine/song_control.h"

// ---- The SoundFont voices' pool (font_pool.cpp) ----
constexpr int FONT_SLOT_BASE = VOICE_COUNT;  // font slot k is voice FONT_SLOT_BASE + k

struct FontPool {
  int32_t capacity;   // slots: Settings::font_voices when it was sized
  int32_t used;       // slots 0..used-1 may sound; the rest are idle
  uint32_t notes;     // font notes started since the pool was emptied
  uint32_t* note_of;  // capacity entries: the number of the note each slot's voice plays
  int32_t limit;      // slots new notes may take, up to capacity (set_font_voice_limit)
};

// Sizes the pool to the settings' font_voices (when it differs) and empties
// every voice: 0, or -1 when memory ran out (the engine keeps what it had).
int size_font_pool(EngineState& engine);
// Fewer (or again more) of the pool's slots for new notes, at once and on the
// render path: 1..capacity. Voices sounding in the slots above fade out.
void set_font_voice_limit(EngineState& engine, int32_t voices);
// Numbers a font note about to start its voices (the stealing rule's age).
uint32_t next_font_note(EngineState& engine);
// A slot for a voice of the font note `note` on the channel: the
// lowest-numbered idle slot, or else a stolen one (counted in notes_cut):
// the quietest of the voices already released, or else the quietest voice of
// the oldest note sounding on the channel (then on any channel); never one of
// the note's own voices. Returns the voice number, or -1 when none is left.
int take_font_slot(EngineState& engine, int channel, uint32_t note);

// What the engine reports through until a front end gives it a record.
extern const PlayerCallbacks silent_player_callbacks;

struct EngineState;
// The output the engine plays into: its mode, rate and layout.
inline const OutputMode& output_mode(const EngineState& engine);
inline int32_t output_rate(const EngineState& engine) { return output_mode(engine).sample_rate; }
inline bool output_is_mono(const EngineState& engine) { return (output_mode(engine).format & FMT_MONO) != 0; }
inline int32_t values_per_output_frame(const EngineState& engine) { return output_is_mono(engine) ? 1 : 2; }

// Whether some note of the play list finds an instrument to play in the
// patches or the fonts (or there is no note at all); when none does the song
// fails with this message.
bool notes_find_instruments(EngineState& engine, const PlayEvent* events);
constexpr const char* NO_INSTRUMENTS_FORMAT =
    "No instruments could be loaded for %s: install freepats (or a General MIDI SoundFont) or name a patch "
    "folder with -L";

struct EngineState {
  // The synthesizer's other records the engine reads and writes (set with the
  // synthesizer; never null)
  Settings* settings{};
  FileState* files{};
  ReaderState* reader{};
  BankState* banks{};
  OutputState* output{};
  const MessageTarget* messages{};  // null: the installed sink
  // Where the note and controller handlers' notices go while a thread that
  // may not print renders (live playing); null: `messages`.
  const MessageTarget* render_notices{};
  // Channels and voices
  ChannelState channels[MIDI_CHANNELS]{};
  // VOICE_COUNT patch voices, then the font pool's slots: voice
  // FONT_SLOT_BASE + k keeps its SoundFont state in font_voices[k]. Sized
  // by size_font_pool, never on the render path.
  VoiceState* voices{};
  FontPool font_pool{};
  FontVoice* font_voices{};
  float master_gain{};   // amplification / 100
  int32_t notes_cut{};   // notes that stole a voice this song
  int32_t notes_lost{};  // notes that found no voice this song
  SongMessageState song_messages{};  // what a font song's GS, XG, GM2 and tuning messages set
  // The song and the block being mixed
  int32_t mix_buffer[BLOCK_FRAMES * 2]{};  // stereo pairs, or mono values
  int32_t* buffer_cursor = mix_buffer;
  int32_t buffered_frames{};
  int32_t written_frames{};   // of those, the ones write_open_frames wrote already
  int32_t written_peak{};     // their largest magnitude before the limiter, while watched
  bool watch_block_peaks{};  // in a font song's tail: each block's peak is kept
  int32_t block_peak{};      // the last whole block's largest magnitude, while watched
  float font_bus[BLOCK_FRAMES * 2]{};  // the block's font voices, in the block's units
  int32_t font_bus_values{};           // values written since the last flush; 0 = empty
  // Font voices whose frames wait for the flush, which renders them side by side.
  int16_t* font_pending{};  // font_pool.capacity entries
  int32_t font_pending_count{};
  int32_t font_pending_frames{};
  PlayEvent* event_list{};
  PlayEvent* event_cursor{};
  int32_t song_length{};
  int32_t play_position{};
  int failed_songs{};
  int song_render_period{};
  // The reverb and chorus buses, their effects, and the limiter
  EffectsState effects{};
  // Each channel's share of the mix, while stems are on (engine/stems.cpp); null: off.
  struct StemBuses* stems{};
  // Each note's frames as it plays, while labels are on (engine/note_labels.cpp); null: off.
  struct LabelState* labels{};
  // A voice's samples on their way to the mixer
  VoicePlan voice_plan{};
  int16_t interp_buffer[BLOCK_FRAMES]{};
  // The record set_player_callbacks installed (never null).
  const PlayerCallbacks* player_callbacks = &silent_player_callbacks;
  // Tempo factor, transposition, mutes, gain and loop (engine/song_control.h).
  SongControl control{};

  EngineState() = default;
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
};

inline const OutputMode& output_mode(const EngineState& engine) { return *engine.output->current_output; }
inline FontVoice& font_voice_of(EngineState& engine, int voice) { return engine.font_voices[voice - FONT_SLOT_BASE]; }
inline bool is_font_slot(int voice) { return voice >= FONT_SLOT_BASE; }
