// Instruments, public face: loaded patch samples and their 20.12 format, the
// note frequency table, and the tone banks and drum sets with the loading of a
// song's instruments. The patch loader, the anti-aliasing filter and
// pre-resampling are declared in instruments/instruments_internal.h.
// Threads: instruments are loaded and freed on the player thread, between songs;
// the engine reads them on the same thread.
#pragma once

#include <cstdint>

enum SampleModeFlag : uint8_t {
  PSM_16BIT = 1,      // file data was 16-bit (data is 16-bit after loading regardless)
  PSM_UNSIGNED = 2,   // file data was unsigned (data is signed after loading regardless)
  PSM_LOOP = 4,
  PSM_BIDIR = 8,
  PSM_BACKWARD = 16,  // never set after loading: the loader reverses the data
  PSM_SUSTAIN = 32,
  PSM_ENVELOPE = 64,
};

// Positions and steps in sample data are 20.12 fixed point: sample index << 12.
constexpr int FRAC_BITS = 12;
constexpr int FRAC_ONE = 1 << FRAC_BITS;
constexpr int FRAC_MASK = FRAC_ONE - 1;

constexpr int ENVELOPE_STAGES = 6;
// pcm holds (data_end >> 12) samples followed by this many zero samples, so the
// interpolation may read past the last one: the pair at the last position (2)
// and the widest kernels' windows, 64 samples from a position.
constexpr int PCM_GUARD_SAMPLES = 64;

// The longest sample a 20.12 position can address; longer data is cut to it.
constexpr int32_t MAX_SAMPLE_FRAMES = INT32_MAX >> 12;

struct PatchSample {
  int32_t loop_from;      // 20.12 position; bits 8..11 carry the file's 1/16-sample fraction
  int32_t loop_to;        // 20.12 position
  int32_t data_end;       // sample count << 12
  int32_t recorded_rate;  // Hz; 0 after pre-resampling to the output rate
  int32_t key_low;        // milli-Hz
  int32_t key_high;       // milli-Hz
  int32_t key_root;       // milli-Hz at which the data plays at its recorded pitch
  int32_t env_step[ENVELOPE_STAGES];   // envelope change per control period
  int32_t env_level[ENVELOPE_STAGES];  // stage target: offset byte << 22
  float gain;
  int16_t* pcm;  // signed 16-bit, owned, with PCM_GUARD_SAMPLES zeros after the end
  int32_t trem_sweep_step;  // 0 = no tremolo
  int32_t trem_phase_step;  // 0 = no tremolo
  int32_t vib_sweep_step;   // 0 = no vibrato sweep
  int32_t vib_ctl_ratio;    // output samples per vibrato step; 0 = no vibrato
  uint8_t trem_depth;
  uint8_t vib_depth;
  uint8_t mode_bits;  // PSM_* flags
  uint8_t pan_pos;    // 0 (left) .. 127 (right)
  int8_t fixed_note;  // 0 = none
};

struct PatchInstrument {
  int32_t sample_count;
  PatchSample* sample_list;
};

// Frequency of each MIDI note, milli-Hz (the unit of key_low, key_high, key_root).
extern const int32_t* const key_freq_table;  // 128 entries

// Samples of the data per output sample when the sample sounds at frequency
// (milli-Hz) on an output of output_rate Hz; times FRAC_ONE it is the 20.12 step.
inline double playback_ratio(const PatchSample* sample, int32_t frequency, int32_t output_rate) {
  return double(frequency) * double(sample->recorded_rate) /
         (double(output_rate) * double(sample->key_root));
}

// ---- Banks ----
constexpr int BANK_COUNT = 128;
constexpr int BANK_SLOTS = 128;

struct BankEntry {
  char* patch_name;                     // owned; null = slot not mapped
  bool patch_unreadable;                // its file could not be read: a configured font may play the slot
  PatchInstrument* loaded_instrument;   // null, WANTED_MARK, or owned instrument
  int32_t opt_note;                     // -1 = not given
  int32_t opt_amp;
  int32_t opt_pan;
  int32_t opt_loop;
  int32_t opt_env;
  int32_t opt_tail;
};

struct BankTable {
  BankEntry entry[BANK_SLOTS];
};

// Marks a slot that the current song needs; never a real instrument, never freed.
inline PatchInstrument* const WANTED_MARK = reinterpret_cast<PatchInstrument*>(~uintptr_t{0});

enum BankKind { TONE_BANK = 0, DRUM_SET = 1 };

struct FontListState;
struct MessageTarget;

// One synthesizer's instruments: its tone banks and drum sets with what they
// loaded, the default patch, and its fonts. Each synthesizer loads its own
// (see docs/library.md: instruments are not shared between synthesizers).
struct BankState {
  BankTable first_tone_bank{};
  BankTable first_drum_set{};
  BankTable* tone_bank_list[BANK_COUNT] = {&first_tone_bank};  // entry 0 always present
  BankTable* drum_set_list[BANK_COUNT] = {&first_drum_set};    // entry 0 always present
  PatchInstrument* default_patch_instrument = nullptr;
  FontListState* fonts = nullptr;
  const MessageTarget* messages = nullptr;  // where its loading reports; null: the installed sink

  BankState() = default;
  BankState(const BankState&) = delete;
  BankState& operator=(const BankState&) = delete;
};
struct FileState;
struct Settings;
// What loading instruments reads besides the banks: the synthesizer's file
// access (search path, the name opened last, where its messages go), its
// settings (decay speed, control ratio, anti-aliasing; a font read sets the
// drum channels) and the output rate the envelopes and pitches are made for.
struct InstrumentLoading {
  FileState* files;
  Settings* settings;
  int32_t output_rate;  // Hz
  // A patch file that is not there is said at -v only (a font plays the slot instead).
  bool missing_is_expected = false;
};

// A synthesizer's empty banks and font list; null when out of memory.
BankState* new_bank_state();
// Frees every table, instrument and font of the banks.
void delete_bank_state(BankState* banks);
// Gives banks from's tables (patch names and options, nothing
// loaded) and font names, in place of their own.
void copy_bank_definitions(BankState* banks, const BankState* from);

// The table of a kind and number, created zero-filled when missing; null for a
// number outside 0..127.
BankTable* define_bank(BankState* banks, BankKind kind, int number);
int load_wanted_instruments(BankState* banks,
                            const InstrumentLoading& loading);  // marked slots left without an instrument
// Loads the instrument a slot maps, as load_wanted_instruments would, without
// storing it in the table (the live loader hands it to the render thread).
// Null when the slot maps none or the load failed (reported). Reads only the
// slot's name and options, which no thread changes after start-up.
PatchInstrument* load_bank_slot(BankState* banks, const InstrumentLoading& loading, BankKind kind, int bank,
                                int slot);
void unload_all_instruments(BankState* banks);
int install_default_patch(BankState* banks, const InstrumentLoading& loading, const char* name);  // 0, or -1

// Frees every instrument, name and table other than bank 0 of each kind, and
// empties those two; forgets the default patch.
void reset_banks(BankState* banks);
