// The test writer of patch files.
#include "support/patch_builder.h"

namespace {

void put8(std::string& out, int value) { out.push_back(char(uint8_t(value))); }

void put16(std::string& out, int value) {
  put8(out, value & 0xFF);
  put8(out, (value >> 8) & 0xFF);
}

void put32(std::string& out, int32_t value) {
  auto bits = uint32_t(value);
  for (int shift = 0; shift < 32; shift += 8) put8(out, int((bits >> shift) & 0xFF));
}

// text in a field of exactly size bytes, zero-padded (and cut when longer).
void put_text(std::string& out, const std::string& text, size_t size) {
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  out += field;
}

void put_sample(std::string& out, const PatchSampleFields& s) {
  size_t start = out.size();
  put_text(out, s.wave_name, 7);
  put8(out, s.fractions);
  put32(out, s.data_size.value_or(int32_t(s.data.size())));
  put32(out, s.loop_start);
  put32(out, s.loop_end);
  put16(out, s.sample_rate);
  put32(out, s.key_low);
  put32(out, s.key_high);
  put32(out, s.key_root);
  put16(out, s.tune);
  put8(out, s.balance);
  for (uint8_t r : s.env_rate) put8(out, r);
  for (uint8_t o : s.env_offset) put8(out, o);
  for (uint8_t b : {s.trem_sweep, s.trem_rate, s.trem_depth, s.vib_sweep, s.vib_rate, s.vib_depth})
    put8(out, b);
  put8(out, s.modes);
  out.resize(start + PATCH_SAMPLE_HEADER_SIZE, '\0');  // scale fields and reserved bytes
  out += s.data;
}

}  // namespace

std::string build_patch(const PatchFileFields& patch) {
  std::string out;
  put_text(out, patch.magic, PATCH_MAGIC_SIZE);
  put_text(out, patch.identifier, PATCH_ID_SIZE - PATCH_MAGIC_SIZE);
  put_text(out, patch.description, 60);
  put8(out, patch.instruments);
  out.resize(PATCH_LAYERS_OFFSET, '\0');
  put8(out, patch.layers);
  out.resize(PATCH_SAMPLES_OFFSET, '\0');
  put8(out, patch.sample_count >= 0 ? patch.sample_count : int(patch.samples.size()));
  out.resize(PATCH_HEADER_SIZE, '\0');
  for (const PatchSampleFields& s : patch.samples) put_sample(out, s);
  return out;
}

std::string pcm16_bytes(const std::vector<int>& values) {
  std::string out;
  for (int v : values) put16(out, v);
  return out;
}

std::string pcm8_bytes(const std::vector<int>& values) {
  std::string out;
  for (int v : values) put8(out, v);
  return out;
}

PatchSampleFields sample16(const std::vector<int>& values, int loop_start, int loop_end) {
  PatchSampleFields s;
  s.data = pcm16_bytes(values);
  s.loop_start = loop_start * 2;
  s.loop_end = loop_end * 2;
  if (loop_end > loop_start) s.modes |= PSM_LOOP;
  return s;
}
