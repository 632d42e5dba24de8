// Instruments, inside view: the patch file layout and loader, the
// anti-aliasing filter, pre-resampling, and the slot loading steps. For the
// folder's own files, its tests and benchmarks; other folders include
// instruments/instruments.h.
#pragma once

#include <cstdint>

#include "instruments/instruments.h"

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

// Loads a patch file; -1 means an option is not given. Returns null after reporting.
PatchInstrument* read_patch_file(const InstrumentLoading& loading, const char* name, int pan, int amp,
                                 int note, int loop_rule, int env_rule, int tail_rule);
// Low-pass filters a loaded sample (data size still in bytes in data_end) for the output rate.
void antialias_sample(PatchSample* sample, int32_t output_rate, const MessageTarget* messages);

// ---- Anti-aliasing filter design ----
constexpr int ANTIALIAS_TAPS = 20;
constexpr int ANTIALIAS_HALF = ANTIALIAS_TAPS / 2;
// Zeroth-order modified Bessel function by its power series (at most 26 terms).
double bessel_i0(double x);
// The Kaiser half window for the tap positions j + 0.5, j = 0..9.
void kaiser_half_window(float window[ANTIALIAS_HALF]);
// The symmetric low-pass taps for a cutoff given as a fraction of the recorded rate (0..1).
void antialias_taps(double cutoff, float taps[ANTIALIAS_TAPS]);

// ---- Pre-resampling of fixed-pitch samples ----
// Converts a fixed-pitch one-shot sample once to the output rate at its fixed
// note's pitch; recorded_rate becomes 0. Leaves samples it cannot convert as they are.
void fix_pitch_resample(PatchSample* sample, int32_t output_rate, const MessageTarget* messages);

// ---- Slot loading steps ----
int load_marked_slots(BankState* banks, const InstrumentLoading& loading, BankKind kind, int bank);
void release_instrument(PatchInstrument* instrument);
void release_bank(BankState* banks, BankKind kind, int bank);
