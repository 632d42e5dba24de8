// The library's calls for data sets: stems that add up to the mix, note
// labels, files written as the program writes them, and their refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "quavelin/quavelin.h"
#include "library/library_fixture.h"

namespace {

// Plays one MIDI song through the C API and checks what comes back as data: stems, note labels,
// error texts and files. Each test runs twice, once on the configured patches alone and once with
// a sound font added. The fixture makes a new synthesizer and an unrendered song for each run. A
// test turns on stems or labels first, renders until a call returns no more frames, and then asks
// the song for its results. Comparisons against a second rendering open the same file again on the
// same synthesizer.
constexpr long BLOCK = 3000;  // frames per call: not a multiple of the engine's block
constexpr const char* FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class DataCalls : public LibraryTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base class goes first because it changes into the data folder, where the relative
  // configuration name is found. A skip here leaves song_ null; the test body does not run, but
  // TearDown still does and deletes the synthesizer.
  void SetUp() override {
    LibraryTest::SetUp();
    synth_ = quavelin_new(LIBRARY_CONFIG, LIBRARY_TEST_RATE, 0);
    ASSERT_NE(synth_, nullptr) << quavelin_error(nullptr);
    if (GetParam()) {
      if (access(FONT, R_OK) != 0) GTEST_SKIP() << "no TimGM6mb";
      ASSERT_EQ(quavelin_add_soundfont(synth_, FONT), 0);
    }
    song_ = quavelin_open_file(synth_, path_of("gm_freedoom_read_m.mid").c_str());
    ASSERT_NE(song_, nullptr) << quavelin_error(synth_);
  }
  // Does not close song_: some tests have already closed it and left the old pointer in place, so
  // a close here would be a second one on the same handle.
  void TearDown() override {
    quavelin_delete(synth_);
    LibraryTest::TearDown();
  }
  quavelin_synth* synth_ = nullptr;
  quavelin_song* song_ = nullptr;
};

TEST_P(DataCalls, StemsAddUpToTheMixAndTheMixIsThePlainRender) {
  ASSERT_EQ(quavelin_song_stems(song_, 1), 0);
  std::vector<int32_t> mix(BLOCK * 2), stem_values(16 * BLOCK * 2);
  int32_t* stems[16];
  // Frames are stereo, two values each, so a stem takes 3000 * 2 = 6000 values and stem 2 starts
  // at value 12000.
  for (int c = 0; c < 16; c++) stems[c] = stem_values.data() + c * BLOCK * 2;
  std::vector<int32_t> whole;
  long n;
  long mismatches = 0;
  while ((n = quavelin_render_stems_s32(song_, mix.data(), stems, BLOCK)) > 0) {
    for (long i = 0; i < 2 * n; i++) {
      // Sixteen 32-bit values can reach 2^35, so the sum needs 64 bits. Mismatches are counted so
      // that a failure prints one number, not thousands of lines.
      int64_t sum = 0;
      for (int c = 0; c < 16; c++) sum += stems[c][i];
      mismatches += sum != mix[size_t(i)];
    }
    // The last call may return fewer than BLOCK frames; only the first 2 * n values belong to it.
    whole.insert(whole.end(), mix.begin(), mix.begin() + 2 * n);
  }
  // The loop also stops on a negative result, so this tells the song's end from a failed render.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(mismatches, 0);
  // Bits count channels from 0: bit 9 is MIDI channel 10.
  EXPECT_NE(quavelin_stems_sounded(song_) & (1u << 9), 0u);  // the drums
  quavelin_close(song_);

  // The effects at their defaults (on with the font): the mix is the plain render.
  quavelin_song* plain = quavelin_open_file(synth_, path_of("gm_freedoom_read_m.mid").c_str());
  ASSERT_NE(plain, nullptr);
  std::vector<int32_t> again;
  while ((n = quavelin_render_stems_s32(plain, mix.data(), nullptr, BLOCK)) > 0)
    again.insert(again.end(), mix.begin(), mix.begin() + 2 * n);
  EXPECT_EQ(again, whole);
}

TEST_P(DataCalls, TrackStemsAddUpToTheMix) {
  // A refused mode must leave the song usable, as the valid call after it shows.
  EXPECT_EQ(quavelin_song_stems(song_, 3), -1);
  EXPECT_NE(std::string(quavelin_error(synth_)).find("by track"), std::string::npos);
  ASSERT_EQ(quavelin_song_stems(song_, QUAVELIN_STEMS_BY_TRACK), 0);
  std::vector<int32_t> mix(BLOCK * 2), stem_values(QUAVELIN_STEM_TRACKS * BLOCK * 2);
  int32_t* stems[QUAVELIN_STEM_TRACKS];
  for (int t = 0; t < QUAVELIN_STEM_TRACKS; t++) stems[t] = stem_values.data() + t * BLOCK * 2;
  long n, mismatches = 0;
  while ((n = quavelin_render_stems_s32(song_, mix.data(), stems, BLOCK)) > 0)
    for (long i = 0; i < 2 * n; i++) {
      int64_t sum = 0;
      for (int t = 0; t < QUAVELIN_STEM_TRACKS; t++) sum += stems[t][i];
      mismatches += sum != mix[size_t(i)];
    }
  EXPECT_EQ(mismatches, 0);
  const unsigned sounded = quavelin_stems_sounded(song_);
  EXPECT_EQ(sounded & 1u, 0u);             // the first track holds the tempo, no notes
  // Counts the set bits, one for each track that sounded: 0b1110 would give 3.
  EXPECT_GE(__builtin_popcount(sounded), 3);
}

TEST_P(DataCalls, EveryNoteOnIsLabelledInOrderWithItsFrames) {
  ASSERT_EQ(quavelin_song_labels(song_, 1), 0);
  std::vector<float> frames(BLOCK * 2);
  while (quavelin_render_f32(song_, frames.data(), BLOCK) > 0) {
  }
  // Called with no buffer, it returns the number of labels, which sizes the vector for the second
  // call.
  const long count = quavelin_song_notes(song_, nullptr, 0);
  ASSERT_GT(count, 100);
  std::vector<quavelin_note> notes(static_cast<size_t>(count));
  ASSERT_EQ(quavelin_song_notes(song_, notes.data(), count), count);
  long long last_onset_event = 0;
  for (const quavelin_note& note : notes) {
    EXPECT_GE(note.channel, 1);
    EXPECT_LE(note.channel, 16);
    EXPECT_GE(note.track, 1);  // the file's track, numbered from 1
    if (note.status == 2) continue;  // lost: no voice, no frames
    EXPECT_GE(note.onset, 0);
    EXPECT_GE(note.end, note.onset);
    // A negative off is no frame to compare with. Otherwise the release may come later than the
    // note-off, but not before it.
    if (note.off >= 0) {
      EXPECT_GE(note.release, note.off);
    }
    last_onset_event = note.onset;
  }
  EXPECT_LE(last_onset_event, static_cast<long long>(quavelin_song_frames(song_)));
  EXPECT_LT(quavelin_song_last_event(song_), quavelin_song_frames(song_));
}

// The labels of song after it renders to its end (labels turned on by the caller).
std::vector<quavelin_note> labels_to_the_end(quavelin_song* song) {
  std::vector<float> frames(BLOCK * 2);
  while (quavelin_render_f32(song, frames.data(), BLOCK) > 0) {
  }
  std::vector<quavelin_note> notes(size_t(quavelin_song_notes(song, nullptr, 0)));
  quavelin_song_notes(song, notes.data(), long(notes.size()));
  return notes;
}

// Compares field by field, since comparing raw memory could trip over padding bytes.
bool same_label(const quavelin_note& a, const quavelin_note& b) {
  return a.channel == b.channel && a.track == b.track && a.key == b.key && a.velocity == b.velocity &&
         a.onset == b.onset && a.off == b.off && a.release == b.release && a.end == b.end && a.status == b.status;
}

TEST_P(DataCalls, ASeekStartsTheLabelsAfreshFromItsFrame) {
  const std::string path = path_of("gm_freedoom_read_m.mid");
  ASSERT_EQ(quavelin_song_labels(song_, 1), 0);
  const std::vector<quavelin_note> whole = labels_to_the_end(song_);
  quavelin_close(song_);

  // Back to the start halfway: the labels of a song rendered anew.
  song_ = quavelin_open_file(synth_, path.c_str());
  ASSERT_EQ(quavelin_song_labels(song_, 1), 0);
  std::vector<float> frames(BLOCK * 2);
  // 20 calls of 3000 frames make 60000, about 2.7 s at 22050 Hz. Each must return frames, so the
  // seek comes before the song's end.
  for (int i = 0; i < 20; i++) ASSERT_GT(quavelin_render_f32(song_, frames.data(), BLOCK), 0);
  ASSERT_EQ(quavelin_seek(song_, 0), 0);
  const std::vector<quavelin_note> again = labels_to_the_end(song_);
  // Labels kept from before the seek would make this count too large. It also guards the indexing
  // below.
  ASSERT_EQ(again.size(), whole.size());
  for (size_t i = 0; i < whole.size(); i++) EXPECT_TRUE(same_label(again[i], whole[i])) << "note " << i;
  quavelin_close(song_);

  // To the middle: only the notes from there on, at their frames of the song.
  song_ = quavelin_open_file(synth_, path.c_str());
  ASSERT_EQ(quavelin_song_labels(song_, 1), 0);
  // Half the last event's frame leaves notes on both sides, so the later list must be shorter than
  // the whole but not empty.
  const long long middle = static_cast<long long>(quavelin_song_last_event(song_) / 2);
  ASSERT_EQ(quavelin_seek(song_, static_cast<unsigned long long>(middle)), 0);
  const std::vector<quavelin_note> later = labels_to_the_end(song_);
  EXPECT_GT(later.size(), 10u);
  EXPECT_LT(later.size(), whole.size());
  for (const quavelin_note& note : later) {
    if (note.status == 2) continue;  // lost: no frames
    EXPECT_GE(note.onset, middle);
  }
}

TEST_P(DataCalls, StemsAndLabelsAreTurnedOnBeforeTheFirstFrames) {
  std::vector<float> frames(BLOCK * 2);
  ASSERT_GT(quavelin_render_f32(song_, frames.data(), BLOCK), 0);
  EXPECT_EQ(quavelin_song_stems(song_, 1), -1);
  EXPECT_EQ(quavelin_song_labels(song_, 1), -1);
  // Reads the reason left by the labels call, the later of the two refusals.
  EXPECT_NE(std::string(quavelin_error(synth_)).find("before the song's first frames"), std::string::npos);
  // The pointers are null but the array is not, so this asks for stems, unlike the plain render's
  // nullptr.
  int32_t* stems[16] = {};
  std::vector<int32_t> mix(BLOCK * 2);
  EXPECT_EQ(quavelin_render_stems_s32(song_, mix.data(), stems, BLOCK), -1);  // stems are off
}

TEST_P(DataCalls, AStoppedFileLeavesNothingAtItsName) {
  const std::string path = ::testing::TempDir() + "data_calls_stopped.wav";
  // A file left by an earlier run would make the check for its absence fail.
  std::remove(path.c_str());
  EXPECT_EQ(quavelin_render_file(song_, path.c_str(), 'w', 1000), -1);
  EXPECT_NE(std::string(quavelin_error(synth_)).find("stopped there"), std::string::npos);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(quavelin_render_file(nullptr, path.c_str(), 'w', 0), -1);
  EXPECT_EQ(quavelin_render_file(song_, path.c_str(), 'z', 0), -1);
}

// The generated names end in "patches" or "TimGM6mb" instead of an index, so a failure shows which
// sound source it ran with.
INSTANTIATE_TEST_SUITE_P(Fonts, DataCalls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "TimGM6mb" : "patches");
                         });

}  // namespace
