// Standard MIDI File bytes for tests: header, track chunks and events written
// as a delta-time followed by raw bytes, so that a file reads as a few lines:
//
//   smf_file(1, 96, {smf_event(0, {0x90, 60, 100}) + smf_event(96, {60, 0}),
//                    smf_tempo(0, 500000)})
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

std::string smf_bytes(std::initializer_list<int> bytes);
std::string smf_vlq(uint32_t value);  // variable-length quantity, shortest form
std::string smf_be16(int value);
std::string smf_be32(uint32_t value);

// One event: the delta-time in ticks, then the bytes as given (a status byte
// and data, or data alone under running status).
std::string smf_event(uint32_t delta, std::initializer_list<int> bytes);
// Meta event FF type length data.
std::string smf_meta(uint32_t delta, int type, const std::string& data);
std::string smf_tempo(uint32_t delta, uint32_t microseconds_per_quarter);
std::string smf_end_of_track(uint32_t delta = 0);

// "MThd", header length, format, track count, division.
std::string smf_header(int format, int track_count, int division, uint32_t length = 6);
// "MTrk", the length of the events, the events (nothing added).
std::string smf_track(const std::string& events);
// A header counting the tracks given, then each track with an end-of-track
// event appended.
std::string smf_file(int format, int division, const std::vector<std::string>& tracks);
