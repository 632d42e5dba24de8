// A writer of patch files for tests: a header and samples built from chosen
// fields, so the loader can be fed any well-formed or broken instrument.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instruments/instruments_internal.h"

// One sample block: every field of the 96-byte sample header, then the data.
struct PatchSampleFields {
  std::string wave_name = "wave";
  uint8_t fractions = 0;      // low nibble: loop start fraction, high: loop end (1/16 sample)
  std::optional<int32_t> data_size;  // bytes; none: the size of data
  int32_t loop_start = 0;     // bytes of the file's data
  int32_t loop_end = 0;       // bytes
  uint16_t sample_rate = 44100;
  int32_t key_low = 8176;     // milli-Hz
  int32_t key_high = 12543854;
  int32_t key_root = 261626;
  int16_t tune = 0;
  uint8_t balance = 7;        // 0 (left) .. 15 (right)
  std::array<uint8_t, 6> env_rate = {63, 63, 63, 63, 63, 63};
  std::array<uint8_t, 6> env_offset = {250, 250, 250, 0, 0, 0};
  uint8_t trem_sweep = 0, trem_rate = 0, trem_depth = 0;
  uint8_t vib_sweep = 0, vib_rate = 0, vib_depth = 0;
  uint8_t modes = PSM_16BIT;
  std::string data;           // the stored bytes, as written in the file
};

struct PatchFileFields {
  std::string magic = PATCH_MAGIC_110;
  std::string identifier = PATCH_IDENTIFIER;
  std::string description = "test patch";
  uint8_t instruments = 1;
  uint8_t layers = 1;
  int sample_count = -1;  // header byte; -1: samples.size()
  std::vector<PatchSampleFields> samples;
};

// The bytes of the patch file.
std::string build_patch(const PatchFileFields& patch);
// Sample data as stored: 16-bit little-endian values, or 8-bit values.
std::string pcm16_bytes(const std::vector<int>& values);
std::string pcm8_bytes(const std::vector<int>& values);
// A 16-bit signed sample of the given values, looped over [start, end) in samples
// when end > start.
PatchSampleFields sample16(const std::vector<int>& values, int loop_start = 0, int loop_end = 0);
