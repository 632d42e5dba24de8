// Instruments: patch samples and instruments, tone banks and drum sets, the
// patch loader and the anti-aliasing filter.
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

constexpr int ENVELOPE_STAGES = 6;
// pcm holds (data_end >> 12) samples followed by this many zero samples, so the
// interpolation may read past the last one.
constexpr int PCM_GUARD_SAMPLES = 2;

// ---- Patch file layout ----
constexpr int PATCH_HEADER_SIZE = 239;
constexpr int PATCH_SAMPLE_HEADER_SIZE = 96;
constexpr int PATCH_ID_SIZE = 22;  // magic and identifier, each with its zero byte
constexpr const char PATCH_MAGIC_110[] = "GF1PATCH110";
constexpr const char PATCH_MAGIC_100[] = "GF1PATCH100";
constexpr const char PATCH_IDENTIFIER[] = "ID#000002";
constexpr int PATCH_MAGIC_SIZE = 12;  // the magic with its zero byte; the identifier follows
constexpr int PATCH_INSTRUMENTS_OFFSET = 82;
constexpr int PATCH_LAYERS_OFFSET = 151;
constexpr int PATCH_SAMPLES_OFFSET = 198;
constexpr int PATCH_NAME_LIMIT = 1023;  // longest name tried with a suffix appended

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

// Loads a patch file; -1 means an option is not given. Returns null after reporting.
PatchInstrument* read_patch_file(const char* name, int pan, int amp, int note, int loop_rule,
                                 int env_rule, int tail_rule);
// Low-pass filters a loaded sample (data size still in bytes in data_end) for the output rate.
void antialias_sample(PatchSample* sample, int32_t output_rate);

// ---- Anti-aliasing filter design ----
constexpr int ANTIALIAS_TAPS = 20;
constexpr int ANTIALIAS_HALF = ANTIALIAS_TAPS / 2;
// Zeroth-order modified Bessel function by its power series (at most 26 terms).
double bessel_i0(double x);
// The Kaiser half window for the tap positions j + 0.5, j = 0..9.
void kaiser_half_window(float window[ANTIALIAS_HALF]);
// The symmetric low-pass taps for a cutoff given as a fraction of the recorded rate (0..1).
void antialias_taps(double cutoff, float taps[ANTIALIAS_TAPS]);

// ---- Banks ----
constexpr int BANK_COUNT = 128;
constexpr int BANK_SLOTS = 128;

struct BankEntry {
  char* patch_name;                     // owned; null = slot not mapped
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

extern BankTable* tone_bank_list[BANK_COUNT];  // entry 0 always present
extern BankTable* drum_set_list[BANK_COUNT];   // entry 0 always present
extern PatchInstrument* default_patch_instrument;

// The table of a kind and number, created zero-filled when missing; null for a
// number outside 0..127.
BankTable* define_bank(BankKind kind, int number);
int load_wanted_instruments();  // marked slots left without an instrument
int load_marked_slots(BankKind kind, int bank);
void release_instrument(PatchInstrument* instrument);
void release_bank(BankKind kind, int bank);
void unload_all_instruments();
int install_default_patch(const char* name);  // 0, or -1

// Frees every instrument, name and table other than bank 0 of each kind, and
// empties those two; forgets the default patch.
void reset_banks();
