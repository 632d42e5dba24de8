// Font voices in the engine's slots: stereo samples and their links, repeated keys, exclusive classes, note-off
// and the pedal for every zone's voice, polyphony and stealing, and rendering
// into the block beside patch voices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/font_voice.h"
#include "tests/engine/font_kit.h"
#include "tests/engine/voice_kit.h"

using font_kit::FontBuilder;
using font_kit::make_zone;

namespace {

class FontNotes : public voice_kit::EngineTest {
 protected:
  // Starts a note as the engine's note-on does when a font plays the slot.
  int font_note_on(int channel, int note, int velocity) {
    PlayEvent event{0, uint8_t(channel), PE_NOTE_ON, uint8_t(note), uint8_t(velocity)};
    return start_font_note(engine, &event, &b.font, b.preset());
  }
  int count(uint8_t state) const {
    int n = 0;
    for (int v = 0; v < VOICE_COUNT; v++)
      n += engine.voices[v].state == state && engine.voices[v].font_voice;
    return n;
  }
  // A looped DC sample in an instrument zone over the keys.
  int add_dc_zone(int16_t value, int key_low = 0, int key_high = 127,
                  const font_kit::GenList& gens = {}, uint16_t type = SF_SAMPLE_MONO,
                  uint16_t link = 0) {
    int sample = b.add_sample(std::vector<int16_t>(1000, value), 22050, 60, 0, 1000, type, link);
    font_kit::GenList all = gens;
    all.push_back({GEN_SAMPLE_MODES, 1});
    b.add_instrument_zone(make_zone(sample, all, key_low, key_high));
    return sample;
  }
  void finish_font() { b.add_preset_zone(make_zone(0)); }

  FontBuilder b;
};

TEST_F(FontNotes, EveryMatchingZoneStartsAVoice) {
  add_dc_zone(1000, 0, 70);
  add_dc_zone(1000, 50, 127);
  add_dc_zone(1000, 80, 127);
  finish_font();
  EXPECT_EQ(font_note_on(0, 60, 100), 2);
  EXPECT_EQ(count(VS_HELD), 2);
}

// Which samples a note sounds, whatever the samples' link fields say: those
// its zones name, each once. Sample 0 is an unrelated mono sample that a
// zero link would name.
struct LinkCase {
  const char* name;
  std::vector<uint16_t> types;  // samples 1.. (sample 0 is mono, in no zone)
  std::vector<uint16_t> links;
  std::vector<int> zones;       // the samples the instrument's zones name
};

const LinkCase LINK_CASES[] = {
    {"LinkedPairBothZones", {SF_SAMPLE_LEFT, SF_SAMPLE_RIGHT}, {2, 1}, {1, 2}},
    {"LinkedHalfWithoutItsPartnersZone", {SF_SAMPLE_LEFT, SF_SAMPLE_RIGHT}, {2, 1}, {1}},
    {"ZeroLinks", {SF_SAMPLE_LEFT, SF_SAMPLE_RIGHT}, {0, 0}, {1, 2}},
    {"ZeroLinkAlone", {SF_SAMPLE_RIGHT}, {0}, {1}},
    {"LinkToAMonoSample", {SF_SAMPLE_LEFT, SF_SAMPLE_MONO}, {2, 0}, {1}},
    {"LinkToItself", {SF_SAMPLE_LEFT}, {1}, {1}},
    {"LinkLoopOfThree", {SF_SAMPLE_LEFT, SF_SAMPLE_RIGHT, SF_SAMPLE_LEFT}, {2, 3, 1}, {1, 3}},
    {"LinkPastTheLastSample", {SF_SAMPLE_LEFT}, {900}, {1}},
};

class FontLinks : public FontNotes, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FontLinks, ANoteSoundsExactlyItsZonesSamples) {
  const LinkCase& c = GetParam();
  b.add_sample(std::vector<int16_t>(1000, 5), 22050, 60, 0, 1000);
  for (size_t i = 0; i < c.types.size(); i++)
    b.add_sample(std::vector<int16_t>(1000, int16_t(1000 * (i + 1))), 22050, 60, 0, 1000, c.types[i],
                 c.links[i]);
  for (int sample : c.zones) b.add_instrument_zone(make_zone(sample, {{GEN_SAMPLE_MODES, 1}}));
  finish_font();
  ASSERT_EQ(font_note_on(0, 60, 127), int(c.zones.size()));
  std::vector<int> sounding;
  for (int v = 0; v < VOICE_COUNT; v++)
    if (engine.voices[v].state == VS_HELD)
      sounding.push_back(int(engine.font_voices[v].sample - b.font.samples.data()));
  std::sort(sounding.begin(), sounding.end());
  EXPECT_EQ(sounding, c.zones);
}

INSTANTIATE_TEST_SUITE_P(Cases, FontLinks, ::testing::ValuesIn(LINK_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FontNotes, StereoPairPlaysEachHalfByItsZonesPanAndInStep) {
  // A ramp so that the two halves' positions show in their values.
  std::vector<int16_t> ramp(1000);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = int16_t(20 * i);
  const int left = b.add_sample(ramp, 22050, 60, 0, 1000, SF_SAMPLE_LEFT, 1);
  b.add_sample(ramp, 22050, 60, 0, 1000, SF_SAMPLE_RIGHT, uint16_t(left));
  b.add_instrument_zone(make_zone(0, {{GEN_SAMPLE_MODES, 1}, {GEN_PAN, -500}}));
  b.add_instrument_zone(make_zone(1, {{GEN_SAMPLE_MODES, 1}, {GEN_PAN, 500}}));
  finish_font();
  ASSERT_EQ(font_note_on(0, 60, 127), 2);
  const FontVoice& a = engine.font_voices[0];
  const FontVoice& c = engine.font_voices[1];
  render_block(engine, 1500);
  EXPECT_EQ(a.pos, c.pos);
  // Each half on its own side (the other side has it 44 dB down): the same ramp on both.
  const double l = engine.mix_buffer[2 * 1499], r = engine.mix_buffer[2 * 1499 + 1];
  EXPECT_GT(l, 0);
  EXPECT_NEAR(l, r, 2.0);  // the same ramp, one from each half
}

TEST_F(FontNotes, ExclusiveClassCutsTheOtherNoteOnTheChannel) {
  add_dc_zone(1000, 42, 42, {{GEN_EXCLUSIVE_CLASS, 1}});  // closed hi-hat
  add_dc_zone(1000, 46, 46, {{GEN_EXCLUSIVE_CLASS, 1}});  // open hi-hat
  add_dc_zone(1000, 38, 38);                              // snare: no class
  finish_font();
  font_note_on(9, 46, 100);
  font_note_on(9, 38, 100);
  font_note_on(3, 46, 100);  // another channel keeps its open hi-hat
  font_note_on(9, 42, 100);
  EXPECT_EQ(engine.voices[0].state, VS_DYING);
  EXPECT_EQ(engine.voices[1].state, VS_HELD);
  EXPECT_EQ(engine.voices[2].state, VS_HELD);
  EXPECT_EQ(engine.voices[3].state, VS_HELD);
}

TEST_F(FontNotes, NoteOffReleasesEveryVoiceOfTheNote) {
  add_dc_zone(1000);
  add_dc_zone(1000);
  finish_font();
  font_note_on(0, 60, 100);
  font_note_on(0, 62, 100);
  note_off(0, 60);
  EXPECT_EQ(count(VS_RELEASED), 2);
  EXPECT_EQ(count(VS_HELD), 2);
}

TEST_F(FontNotes, PedalHoldsEveryVoiceUntilLifted) {
  add_dc_zone(1000);
  add_dc_zone(1000);
  finish_font();
  font_note_on(0, 60, 100);
  engine.channels[0].sustain = 127;
  note_off(0, 60);
  EXPECT_EQ(count(VS_PEDAL), 2);
  engine.channels[0].sustain = 0;
  release_pedal_voices(engine, 0);
  EXPECT_EQ(count(VS_RELEASED), 2);
}

// A repeated key lets its earlier note go as a note-off would: released, or
// held by the pedal; an earlier note already released or pedalled rings on.
struct RepeatCase {
  const char* name;
  bool pedal;
  bool note_off_between;
  uint8_t earlier_state;
};

const RepeatCase REPEAT_CASES[] = {
    {"HeldKeyIsReleased", false, false, VS_RELEASED},
    {"HeldKeyUnderThePedalIsPedalled", true, false, VS_PEDAL},
    {"PedalledNoteRingsOn", true, true, VS_PEDAL},
    {"ReleasedNoteRingsOn", false, true, VS_RELEASED},
};

class FontRepeats : public FontNotes, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(FontRepeats, EarlierNoteIsLetGoNotCut) {
  const RepeatCase& c = GetParam();
  add_dc_zone(1000);
  finish_font();
  engine.channels[0].sustain = c.pedal ? 127 : 0;
  font_note_on(0, 60, 100);
  if (c.note_off_between) note_off(0, 60);
  font_note_on(0, 60, 100);
  EXPECT_EQ(engine.voices[0].state, c.earlier_state);
  EXPECT_EQ(engine.voices[1].state, VS_HELD);
  EXPECT_EQ(count(VS_DYING), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FontRepeats, ::testing::ValuesIn(REPEAT_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FontNotes, PolyphonyCountsVoicesAndStealsReleasedOnes) {
  ScopedOverride<int> limit(settings.polyphony, 3);
  add_dc_zone(1000);
  add_dc_zone(1000);
  finish_font();
  EXPECT_EQ(font_note_on(0, 60, 100), 2);
  EXPECT_EQ(font_note_on(0, 62, 100), 1);  // one slot left
  EXPECT_EQ(engine.notes_lost, 1);
  note_off(0, 60);
  EXPECT_EQ(font_note_on(0, 64, 100), 2);  // takes the two released voices
  EXPECT_EQ(engine.notes_cut, 2);
  EXPECT_EQ(engine.voices[3].state, VS_IDLE);  // beyond the limit: never used
}

TEST_F(FontNotes, VoiceEndsAfterItsReleaseAndFreesItsSlot) {
  add_dc_zone(1000);
  finish_font();
  font_note_on(0, 60, 100);
  note_off(0, 60);
  for (int i = 0; i < 10; i++) render_block(engine, 2048);  // release: about 1 ms
  EXPECT_EQ(engine.voices[0].state, VS_IDLE);
}

TEST_F(FontNotes, VolumeControllerReachesASoundingVoice) {
  add_dc_zone(16384);
  finish_font();
  engine.channels[0].volume = 127;
  engine.channels[0].volume_given = true;
  font_note_on(0, 60, 127);
  render_block(engine, 1000);
  const int32_t loud = engine.mix_buffer[2 * 999];
  engine.channels[0].volume = 64;
  regain_channel(engine, 0);
  render_block(engine, 1000);
  // Volume 64 on the negative concave curve: -(40/96) log10(64/127) x 960 cB.
  const double expected_db = -0.12401 * 96.0;
  EXPECT_NEAR(20.0 * std::log10(double(engine.mix_buffer[2 * 999]) / loud), expected_db, 0.1);
}

TEST_F(FontNotes, PatchVoiceBesideAFontVoiceKeepsItsSamples) {
  // A patch voice alone, then with a font voice: the block differs by the
  // font voice's samples only.
  place_program(0, {voice_kit::plain_sample(rate(), 1000)});
  note_on(1, 69, 100);
  render_block(engine, 500);
  std::vector<int32_t> alone(engine.mix_buffer, engine.mix_buffer + 1000);
  reset_engine(engine);
  place_program(0, {voice_kit::plain_sample(rate(), 1000)});
  add_dc_zone(0);
  finish_font();
  note_on(1, 69, 100);
  font_note_on(0, 60, 100);  // a silent font voice
  render_block(engine, 500);
  EXPECT_EQ(std::vector<int32_t>(engine.mix_buffer, engine.mix_buffer + 1000), alone);
}

}  // namespace
