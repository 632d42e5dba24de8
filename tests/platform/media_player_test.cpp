// The media player on the hand-driven device: what it writes, the position the
// completions give, the end notice, pause, seek, stop and files it cannot read.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/media_player.h"
#include "platform/player_queue.h"
#include "support/hand_device.h"
#include "support/test_support.h"
#include "ui/panel.h"

namespace {

constexpr int RATE = 48000;             // 16 frames per 1/3000 s
constexpr int FRAMES_PER_UNIT = RATE / 3000;
constexpr int CHANNELS = 2;
constexpr int64_t FILE_FRAMES = 10000;  // 625 units; buffers of 2048 x 4 and 1808
constexpr uint32_t FILE_UNITS = FILE_FRAMES / FRAMES_PER_UNIT;
constexpr intptr_t END_NOTICE = intptr_t(22) << 16 | MEDIA_NOTIFY_SUCCESSFUL;

std::vector<int16_t> ramp(int64_t from, int64_t to, int channels) {
  std::vector<int16_t> samples;
  for (int64_t f = from; f < to; f++)
    for (int c = 0; c < channels; c++) samples.push_back(ramp_sample(f, c));
  return samples;
}

class MediaPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_player_queue();
    reset_hand_device();
    media_device = &hand_media_device;
    directory_ = make_temp_dir();
    wav_ = directory_ + "/ramp.wav";
    ASSERT_TRUE(write_ramp_file(wav_, RATE, CHANNELS, FILE_FRAMES, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  void TearDown() override {
    media_set_gain(1.0f);
    media_close();
    media_device = &sound_media_device;
    reset_player_queue();
  }
  // Plays the open file until count buffers are written.
  void play_until_written(int count) {
    ASSERT_EQ(media_play(22), 0);
    ASSERT_TRUE(wait_for_writes(count)) << hand_device_writes() << " writes";
  }
  // First frame of what was written after the first `samples_before` samples.
  int16_t first_written_after(size_t samples_before) {
    std::vector<int16_t> written = hand_device_written();
    return written.size() > samples_before ? written[samples_before] : int16_t(-32768);
  }

  std::string directory_;
  std::string wav_;
};

TEST_F(MediaPlayerTest, OpensItsDeviceAtTheFilesRateAndChannels) {
  ASSERT_EQ(media_open(wav_.c_str()), 0);
  EXPECT_EQ(hand_device_calls(), std::vector<std::string>{"open 48000 2"});
  EXPECT_EQ(media_length(), FILE_UNITS);
  EXPECT_EQ(media_position(), 0u);
  EXPECT_EQ(hand_device_writes(), 0);  // nothing plays before media_play
  media_close();
  EXPECT_EQ(hand_device_calls().back(), "close");
}

TEST_F(MediaPlayerTest, PlaysEverySampleInOrderAndAnnouncesTheEndAfterTheLastIsHeard) {
  ASSERT_EQ(media_open(wav_.c_str()), 0);
  play_until_written(MEDIA_BUFFER_COUNT);
  EXPECT_EQ(hand_device_outstanding(), MEDIA_BUFFER_COUNT);

  hear_buffers(1);
  EXPECT_EQ(media_position(), 2048u / FRAMES_PER_UNIT);
  ASSERT_TRUE(wait_for_writes(5));
  hear_buffers(3);  // the fifth buffer, 1808 frames, is still outstanding
  QueueMessage m;
  EXPECT_EQ(queue_peek(&m), 0) << "notice before the last buffer was heard";
  EXPECT_EQ(media_position(), uint32_t(4 * 2048 / FRAMES_PER_UNIT));

  hear_buffers(1);
  ASSERT_TRUE(wait_for_queued(&m));
  EXPECT_EQ(m.id, MEDIA_NOTIFY);
  EXPECT_EQ(m.first, END_NOTICE);
  EXPECT_EQ(media_position(), FILE_UNITS);
  EXPECT_EQ(hand_device_heard(), ramp(0, FILE_FRAMES, CHANNELS));
}

TEST_F(MediaPlayerTest, PauseHaltsTheDeviceAndPlayGoesOnWhereItHalted) {
  ASSERT_EQ(media_open(wav_.c_str()), 0);
  play_until_written(MEDIA_BUFFER_COUNT);
  hear_buffers(1);
  ASSERT_EQ(media_pause(), 0);
  EXPECT_EQ(hand_device_calls().back(), "pause");
  EXPECT_EQ(media_position(), 2048u / FRAMES_PER_UNIT);

  ASSERT_EQ(media_play(22), 0);
  EXPECT_EQ(hand_device_calls().back(), "resume");
  ASSERT_TRUE(wait_for_writes(5));
  hear_buffers(5);
  QueueMessage m;
  ASSERT_TRUE(wait_for_queued(&m));
  EXPECT_EQ(m.first, END_NOTICE);
  EXPECT_EQ(hand_device_heard(), ramp(0, FILE_FRAMES, CHANNELS));  // nothing lost or repeated
}

struct SeekCase {
  uint32_t target;    // 1/3000 s
  uint32_t position;  // after the seek
};

TEST_F(MediaPlayerTest, SeekStopsAndTheNextPlayStartsAtTheTarget) {
  const SeekCase cases[] = {{0, 0}, {300, 300}, {137, 137}, {FILE_UNITS - 1, FILE_UNITS - 1}};
  for (const SeekCase& c : cases) {
    SCOPED_TRACE("seek to " + std::to_string(c.target));
    reset_hand_device();
    ASSERT_EQ(media_open(wav_.c_str()), 0);
    play_until_written(MEDIA_BUFFER_COUNT);
    hear_buffers(2);
    ASSERT_EQ(media_seek(c.target), 0);
    EXPECT_EQ(hand_device_calls().back(), "stop");
    EXPECT_EQ(hand_device_outstanding(), 0);
    EXPECT_EQ(media_position(), c.position);

    const size_t before = hand_device_written().size();
    const int writes = hand_device_writes();
    play_until_written(writes + 1);
    EXPECT_EQ(first_written_after(before), ramp_sample(int64_t(c.target) * FRAMES_PER_UNIT, 0));
    media_close();
  }
}

TEST_F(MediaPlayerTest, SeekPastTheEndStopsAtTheEndAndPlayAnnouncesItAtOnce) {
  ASSERT_EQ(media_open(wav_.c_str()), 0);
  ASSERT_EQ(media_seek(FILE_UNITS + 5000), 0);
  EXPECT_EQ(media_position(), FILE_UNITS);
  ASSERT_EQ(media_play(22), 0);
  QueueMessage m;
  ASSERT_TRUE(wait_for_queued(&m));
  EXPECT_EQ(m.first, END_NOTICE);
  EXPECT_EQ(hand_device_writes(), 0);
}

TEST_F(MediaPlayerTest, StopKeepsThePositionHeardAndLateCompletionsOfDroppedBuffersChangeNothing) {
  ASSERT_EQ(media_open(wav_.c_str()), 0);
  play_until_written(MEDIA_BUFFER_COUNT);
  hear_buffers(2);
  ASSERT_EQ(media_stop(), 0);
  hear_dropped_late();
  EXPECT_EQ(media_position(), 2u * 2048 / FRAMES_PER_UNIT);

  const size_t before = hand_device_written().size();
  play_until_written(hand_device_writes() + 1);
  EXPECT_EQ(first_written_after(before), ramp_sample(2 * 2048, 0));  // on from what was heard
  media_stop();
  QueueMessage m;
  EXPECT_EQ(queue_peek(&m), 0) << "a stopped play sent a notice";
}

TEST_F(MediaPlayerTest, ADeviceThatRefusesABufferEndsThePlayWithAnErrorNotice) {
  ASSERT_EQ(media_open(wav_.c_str()), 0);
  hand_device_fail_writes(true);
  ASSERT_EQ(media_play(22), 0);
  QueueMessage m;
  ASSERT_TRUE(wait_for_queued(&m));
  EXPECT_EQ(m.first, intptr_t(22) << 16 | MEDIA_NOTIFY_ERROR);
  EXPECT_STREQ(media_error_text(), "the test device refused");
}

TEST_F(MediaPlayerTest, FilesLibsndfileCannotReadFailToOpenWithAReason) {
  write_file(directory_ + "/text.wav", "This is not a sound file at all.\n");
  write_file(directory_ + "/empty.flac", "");
  const std::string names[] = {directory_ + "/missing.wav", directory_ + "/text.wav",
                               directory_ + "/empty.flac"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(media_open(name.c_str()), -1);
    EXPECT_STRNE(media_error_text(), "");
    EXPECT_EQ(media_length(), 0u);
    EXPECT_EQ(media_play(22), -1);
  }
  EXPECT_TRUE(hand_device_calls().empty());
}

TEST_F(MediaPlayerTest, FlacDecodesSampleForSample) {
  const std::string flac = directory_ + "/ramp.flac";
  ASSERT_TRUE(write_ramp_file(flac, 44100, 1, 5000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  ASSERT_EQ(media_open(flac.c_str()), 0);
  EXPECT_EQ(hand_device_calls(), std::vector<std::string>{"open 44100 1"});
  EXPECT_EQ(media_length(), 5000u * 3000 / 44100);
  play_until_written(3);
  hear_buffers(3);
  QueueMessage m;
  ASSERT_TRUE(wait_for_queued(&m));
  EXPECT_EQ(hand_device_heard(), ramp(0, 5000, 1));
}

// The panel's volume scales what is decoded, rounded and held at full scale;
// at 1.0 every sample is the file's own.
TEST_F(MediaPlayerTest, TheGainScalesEverySampleAndSaturates) {
  struct Case {
    float gain;
    int16_t (*expected)(int16_t);
  };
  const Case cases[] = {
      {0.5f, [](int16_t s) { return int16_t(std::lround(s * 0.5f)); }},
      {4.0f, [](int16_t s) { return int16_t(std::clamp(4L * s, -32768L, 32767L)); }},
      {0.0f, [](int16_t) { return int16_t(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    reset_player_queue();
    reset_hand_device();
    media_set_gain(c.gain);
    ASSERT_EQ(media_open(wav_.c_str()), 0);
    play_until_written(MEDIA_BUFFER_COUNT);
    hear_buffers(MEDIA_BUFFER_COUNT);
    ASSERT_TRUE(wait_for_writes(MEDIA_BUFFER_COUNT + 1));
    hear_buffers(1);
    QueueMessage m;
    ASSERT_TRUE(wait_for_queued(&m));
    std::vector<int16_t> expected = ramp(0, FILE_FRAMES, CHANNELS);
    std::transform(expected.begin(), expected.end(), expected.begin(), c.expected);
    EXPECT_EQ(hand_device_heard(), expected);
    media_close();
  }
}

}  // namespace
