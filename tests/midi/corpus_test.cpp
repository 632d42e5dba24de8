// Real files from tests/data read into play lists, checked against figures
// computed separately.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "midi_test_support.h"

namespace {

struct CorpusFile {
  const char* name;
  int events;       // play list events, PE_END included
  int32_t samples;  // song length at 22050 Hz
  uint64_t hash;    // FNV-1a 64 over the play list, 8 bytes per event
  int notes;        // note-ons with a velocity above 0
};

// events, samples and hash: tests/midi/play_list_reference.py, a separate
// Python computation of the play lists (fixture settings, 22050 Hz), run once:
//   python3 tests/midi/play_list_reference.py tests/data/*.mid
// notes: the "note_on" count of the corpus's own smfinfo survey, which the
// Python computation also gives, except smf_illegal_sys_status.mid: 7 there
// (the survey counts 8), because the last stray status byte takes the next
// delta-time as its data byte and the first note is read out of step.
// Lengths agree with the survey's seconds less the silence before the first
// note (smf_format2_two_tracks.mid: 9.0 s - 0.5 s = 187425 samples).
const CorpusFile corpus[] = {
    {"gm_freedoom_e1m1.mid", 10133, 4105387, 0x4EBE7933A617A939u, 4792},
    {"gm_freedoom_read_m.mid", 2109, 2823961, 0xD5B4B4F4115D7109u, 1043},
    {"smf_bad_track_length.mid", 13, 44100, 0x1C8F65C743B72B81u, 4},
    {"smf_bank_select.mid", 18, 110250, 0xA8F6B4411B69FCD5u, 8},
    {"smf_c_major_scale.mid", 18, 88200, 0xC0F6C96706DE2864u, 8},
    {"smf_format0_two_tracks.mid", 18, 88200, 0xC0F6C96706DE2864u, 8},
    {"smf_format2_two_tracks.mid", 34, 187425, 0x830F47588521BF2Cu, 16},
    {"smf_gm_percussion_all.mid", 368, 3026362, 0x4ECDD024D402A93Cu, 183},
    {"smf_illegal_sys_status.mid", 17, 77175, 0xAC50CCCDC02675BAu, 7},
    {"smf_karaoke_lyrics.mid", 61, 233730, 0x30FF115FD79231E7u, 29},
    {"smf_running_status_meta.mid", 18, 88200, 0x9FE2A8FA5E67EA38u, 8},
    {"smf_tempo_changes_small.mid", 29, 208326, 0x062024EF98B65AC9u, 12},
    {"smf_truncated_missing_byte.mid", 18, 88200, 0xC0F6C96706DE2864u, 8},
    {"smf_vlq_padded_4byte.mid", 18, 88200, 0xC0F6C96706DE2864u, 8},
};

void PrintTo(const CorpusFile& file, std::ostream* out) { *out << file.name; }

uint64_t play_list_hash(const std::vector<PlayEvent>& events) {
  uint64_t hash = 0xCBF29CE484222325u;
  for (const PlayEvent& e : events) {
    auto time = uint32_t(e.time);
    const uint8_t bytes[8] = {uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16),
                              uint8_t(time >> 24), e.channel, e.type, e.a, e.b};
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001B3u;
  }
  return hash;
}

std::string data_path(const char* name) { return std::string(QUAVELIN_TEST_DATA) + "/" + name; }

class CorpusTest : public MidiTest, public ::testing::WithParamInterface<CorpusFile> {};

TEST_P(CorpusTest, GivesTheFiguresComputedSeparately) {
  const CorpusFile& file = GetParam();
  InputStream* stream = locate_and_open(&files, data_path(file.name).c_str(), 0, 2);
  ASSERT_NE(stream, nullptr) << recorded_text();
  SongResult song{};
  PlayEvent* list = read_test_song(synth, stream, &song.count, &song.samples);
  close_input(stream);
  ASSERT_NE(list, nullptr) << recorded_text();
  song.events.assign(list, list + song.count);
  std::free(list);

  EXPECT_EQ(song.count, file.events);
  EXPECT_EQ(song.samples, file.samples);
  EXPECT_EQ(play_list_hash(song.events), file.hash);
  int notes = 0;
  for (const PlayEvent& e : song.events) notes += e.type == PE_NOTE_ON && e.b > 0;
  EXPECT_EQ(notes, file.notes);
  for (size_t i = 1; i < song.events.size(); i++)
    ASSERT_LE(song.events[i - 1].time, song.events[i].time) << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusTest, ::testing::ValuesIn(corpus),
                         [](const auto& case_info) {
                           std::string name = case_info.param.name;
                           return name.substr(0, name.find('.'));
                         });

TEST_F(MidiTest, ForeignChunkBeforeTheTrackIsRefused) {
  InputStream* stream = locate_and_open(&files, data_path("smf_junk_chunk.mid").c_str(), 0, 2);
  ASSERT_NE(stream, nullptr);
  int count = -1;
  int32_t samples = -1;
  EXPECT_EQ(read_test_song(synth, stream, &count, &samples), nullptr);
  close_input(stream);
  EXPECT_TRUE(has_message(data_path("smf_junk_chunk.mid") + ": Corrupt MIDI file.", MSG_ERROR))
      << recorded_text();
}

TEST_F(MidiTest, CorpusTextsReachTheInterface) {
  InputStream* stream = locate_and_open(&files, data_path("smf_karaoke_lyrics.mid").c_str(), 0, 2);
  ASSERT_NE(stream, nullptr);
  int count = 0;
  int32_t samples = 0;
  std::free(read_test_song(synth, stream, &count, &samples));
  close_input(stream);
  int texts = 0;
  for (const RecordedMessage& m : recording_log.messages) texts += m.type == MSG_TEXT;
  EXPECT_EQ(texts, 31);  // the survey: copyright 1, text 28, track name 2
}

}  // namespace
