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
    for (int k = 0; k < engine.font_pool.capacity; k++) n += slot(k).state == state && slot(k).font_voice;
    return n;
  }
  // The font pool's slot k.
  VoiceState& slot(int k) const { return engine.voices[FONT_SLOT_BASE + k]; }
  // Makes the pool n slots, as --font-voices does.
  void use_font_voices(int n) {
    settings.font_voices = n;
    ASSERT_EQ(size_font_pool(engine), 0);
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
  for (int k = 0; k < engine.font_pool.capacity; k++)
    if (slot(k).state == VS_HELD) sounding.push_back(int(engine.font_voices[k].sample - b.font.samples.data()));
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
  EXPECT_EQ(slot(0).state, VS_DYING);
  EXPECT_EQ(slot(1).state, VS_HELD);
  EXPECT_EQ(slot(2).state, VS_HELD);
  EXPECT_EQ(slot(3).state, VS_HELD);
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
  EXPECT_EQ(slot(0).state, c.earlier_state);
  EXPECT_EQ(slot(1).state, VS_HELD);
  EXPECT_EQ(count(VS_DYING), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FontRepeats, ::testing::ValuesIn(REPEAT_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FontNotes, FontVoicesHaveAPoolOfTheirOwnBesideThePatchVoices) {
  ScopedOverride<int> limit(settings.polyphony, 3);  // -p limits the patch voices alone
  add_dc_zone(1000);
  add_dc_zone(1000);
  finish_font();
  EXPECT_EQ(engine.font_pool.capacity, 256);
  EXPECT_EQ(font_note_on(0, 60, 100), 2);
  EXPECT_EQ(font_note_on(0, 62, 100), 2);
  EXPECT_EQ(count(VS_HELD), 4);
  EXPECT_EQ(engine.notes_cut + engine.notes_lost, 0);
  for (int v = 0; v < VOICE_COUNT; v++) EXPECT_EQ(engine.voices[v].state, VS_IDLE) << "patch voice " << v;
}

// A full pool of 16 one-voice notes with some released: every new note takes
// a released voice, and every note still held keeps its voice.
class FontPoolSteals : public FontNotes, public ::testing::WithParamInterface<int> {};

TEST_P(FontPoolSteals, EveryAttackIsKeptWhileReleasedVoicesExist) {
  const int released = GetParam();
  use_font_voices(16);
  add_dc_zone(1000, 0, 127, {{GEN_VOL_ENV_RELEASE, 2400}});  // released voices ring on for seconds
  finish_font();
  for (int k = 0; k < 16; k++) font_note_on(k % 3, 40 + k, 100);
  render_block(engine, 256);
  // Released notes spread over the pool; the others stay held.
  std::vector<bool> held(16, true);
  for (int r = 0; r < released; r++) {
    const int k = (r * 7 + 3) % 16;
    note_off(k % 3, 40 + k);
    held[size_t(k)] = false;
  }
  render_block(engine, 256);
  for (int r = 0; r < released; r++) {
    ASSERT_EQ(font_note_on(r % 3, 80 + r, 100), 1);
    render_block(engine, 64);
  }
  for (int k = 0; k < 16; k++) {
    const int key = 40 + k;
    bool sounding = false;
    for (int j = 0; j < 16; j++) sounding = sounding || (slot(j).state == VS_HELD && slot(j).note == key);
    EXPECT_EQ(sounding, bool(held[size_t(k)])) << "note " << key;
  }
  EXPECT_EQ(count(VS_HELD), 16);
  EXPECT_EQ(engine.notes_cut, released);  // audible released voices: each reuse is a cut
}

INSTANTIATE_TEST_SUITE_P(Released, FontPoolSteals, ::testing::Values(1, 4, 15),
                         [](const auto& p) { return std::to_string(p.param) + "Released"; });

TEST_F(FontNotes, FullPoolTakesTheQuietestVoiceOfTheOldestNoteOnTheChannel) {
  use_font_voices(16);
  add_dc_zone(1000);
  add_dc_zone(1000, 0, 127, {{GEN_ATTENUATION, 100}});  // each note's second voice, 4 dB down
  finish_font();
  font_note_on(0, 50, 100);  // the oldest note, on another channel
  for (int k = 0; k < 7; k++) font_note_on(1, 60 + k, 100);
  render_block(engine, 256);
  ASSERT_EQ(count(VS_HELD), 16);
  ASSERT_EQ(font_note_on(1, 90, 100), 2);
  // Note 60, the oldest of channel 1, lost its quieter voice, then its other one.
  int left_of_60 = 0, left_of_50 = 0;
  for (int j = 0; j < 16; j++) {
    left_of_60 += slot(j).state == VS_HELD && slot(j).note == 60;
    left_of_50 += slot(j).state == VS_HELD && slot(j).note == 50;
  }
  EXPECT_EQ(left_of_60, 0);
  EXPECT_EQ(left_of_50, 2);
  EXPECT_EQ(engine.notes_cut, 2);
  // With nothing left on its channel a note takes the oldest note's voices anywhere.
  ASSERT_EQ(font_note_on(2, 91, 100), 2);
  left_of_50 = 0;
  for (int j = 0; j < 16; j++) left_of_50 += slot(j).state == VS_HELD && slot(j).note == 50;
  EXPECT_EQ(left_of_50, 0);
}

TEST_F(FontNotes, ANoteNeverStealsItsOwnVoices) {
  use_font_voices(16);
  for (int z = 0; z < 20; z++) add_dc_zone(1000);
  finish_font();
  EXPECT_EQ(font_note_on(0, 60, 100), 16);
  EXPECT_EQ(engine.notes_lost, 1);
  EXPECT_EQ(engine.notes_cut, 0);
}

TEST_F(FontNotes, ReusingAReleasedVoiceThatDiedAwayCutsNoNote) {
  use_font_voices(16);
  add_dc_zone(1000, 0, 127, {{GEN_VOL_ENV_RELEASE, 2400}});  // a 4 s release, 24 dB a second
  finish_font();
  for (int k = 0; k < 16; k++) font_note_on(0, 40 + k, 100);
  note_off(0, 40);
  note_off(0, 41);
  for (int i = 0; i < 30; i++) render_block(engine, 2048);  // 2.8 s: note 40's voice is 67 dB down
  note_off(0, 42);
  render_block(engine, 64);
  font_note_on(0, 80, 100);  // takes note 40's voice, died away
  EXPECT_EQ(engine.notes_cut, 0);
  font_note_on(0, 81, 100);  // takes note 41's, as quiet
  font_note_on(0, 82, 100);  // takes note 42's, still sounding
  EXPECT_EQ(engine.notes_cut, 1);
}

TEST_F(FontNotes, VoiceEndsAfterItsReleaseAndFreesItsSlot) {
  add_dc_zone(1000);
  finish_font();
  font_note_on(0, 60, 100);
  note_off(0, 60);
  for (int i = 0; i < 10; i++) render_block(engine, 2048);  // release: about 1 ms
  EXPECT_EQ(slot(0).state, VS_IDLE);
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
