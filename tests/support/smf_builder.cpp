// Standard MIDI File bytes for tests.
#include "support/smf_builder.h"

std::string smf_bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int byte : bytes) text += char(byte);
  return text;
}

std::string smf_vlq(uint32_t value) {
  std::string text(1, char(value & 0x7F));
  while (value >>= 7) text.insert(text.begin(), char(0x80 | (value & 0x7F)));
  return text;
}

std::string smf_be16(int value) { return smf_bytes({(value >> 8) & 0xFF, value & 0xFF}); }

std::string smf_be32(uint32_t value) {
  return smf_bytes({int(value >> 24), int(value >> 16) & 0xFF, int(value >> 8) & 0xFF,
                    int(value & 0xFF)});
}

std::string smf_event(uint32_t delta, std::initializer_list<int> bytes) {
  return smf_vlq(delta) + smf_bytes(bytes);
}

std::string smf_meta(uint32_t delta, int type, const std::string& data) {
  return smf_vlq(delta) + smf_bytes({0xFF, type}) + smf_vlq(uint32_t(data.size())) + data;
}

std::string smf_tempo(uint32_t delta, uint32_t microseconds_per_quarter) {
  uint32_t t = microseconds_per_quarter;
  return smf_meta(delta, 0x51, smf_bytes({int(t >> 16) & 0xFF, int(t >> 8) & 0xFF, int(t & 0xFF)}));
}

std::string smf_end_of_track(uint32_t delta) { return smf_meta(delta, 0x2F, ""); }

std::string smf_header(int format, int track_count, int division, uint32_t length) {
  std::string text = "MThd" + smf_be32(length) + smf_be16(format) + smf_be16(track_count) +
                     smf_be16(division);
  if (length > 6) text += std::string(length - 6, '\0');
  return text;
}

std::string smf_track(const std::string& events) {
  return "MTrk" + smf_be32(uint32_t(events.size())) + events;
}

std::string smf_file(int format, int division, const std::vector<std::string>& tracks) {
  std::string text = smf_header(format, int(tracks.size()), division);
  for (const std::string& events : tracks) text += smf_track(events + smf_end_of_track());
  return text;
}
