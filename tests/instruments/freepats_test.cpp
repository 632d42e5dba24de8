// Integration: every patch of the fetched patch set, mapped by data/quavelin.cfg,
// loads without an error message at 22050 and 44100 Hz, with and without the
// anti-aliasing filter. Skipped when data/freepats has not been fetched.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include "support/test_support.h"

#include "driver/driver.h"
#include "instruments/instruments_internal.h"
#include "base/message.h"

namespace {

namespace fs = std::filesystem;

const std::string data_dir = std::string(QUAVELIN_SOURCE_DIR) + "/data";

bool patch_set_present() {
  return fs::is_directory(data_dir + "/freepats/Tone_000") &&
         fs::is_directory(data_dir + "/freepats/Drum_000");
}

// Reads quavelin.cfg along the search path, marks every mapped slot as wanted
// by a song, and returns the patch names it maps.
std::set<std::string> map_from_config(Synth* synth) {
  std::set<std::string> names;
  BankState& banks = *synth_banks_of(synth);
  EXPECT_EQ(load_test_config(synth, "quavelin.cfg"), 0);
  for (BankTable* table : {banks.tone_bank_list[0], banks.drum_set_list[0]})
    for (BankEntry& entry : table->entry) {
      if (!entry.patch_name) continue;
      entry.loaded_instrument = WANTED_MARK;
      names.insert(entry.patch_name);
    }
  return names;
}

std::set<std::string> patch_files() {
  std::set<std::string> names;
  for (const char* kind : {"Tone_000", "Drum_000"})
    for (const auto& file : fs::directory_iterator(data_dir + "/freepats/" + kind))
      if (file.path().extension() == ".pat")
        names.insert(std::string("freepats/") + kind + "/" + file.path().filename().string());
  return names;
}

// What the player relies on: loop points inside the data and readable zeros after it.
void expect_playable(const PatchInstrument* instrument, const std::string& name) {
  ASSERT_GT(instrument->sample_count, 0) << name;
  for (int i = 0; i < instrument->sample_count; i++) {
    const PatchSample& s = instrument->sample_list[i];
    int32_t count = s.data_end >> 12;
    EXPECT_GT(count, 0) << name << " sample " << i;
    EXPECT_LE(0, s.loop_from) << name << " sample " << i;
    EXPECT_LE(s.loop_from >> 12, s.loop_to >> 12) << name << " sample " << i;
    EXPECT_LE(s.loop_to >> 12, count) << name << " sample " << i;
    EXPECT_EQ(s.pcm[count], 0) << name << " sample " << i;
    EXPECT_EQ(s.pcm[count + 1], 0) << name << " sample " << i;
  }
}

class PatchSetTest : public QuavelinTest,
                     public ::testing::WithParamInterface<std::tuple<int32_t, int>> {};

TEST_P(PatchSetTest, EveryPatchLoadsWithoutError) {
  if (!patch_set_present()) GTEST_SKIP() << "data/freepats not fetched";
  auto [rate, filter] = GetParam();
  memory_output.sample_rate = rate;
  settings.control_ratio = rate / 1000;
  settings.antialiasing = filter;
  prepend_search_dir(&files, data_dir.c_str());

  std::set<std::string> mapped = map_from_config(synth);
  EXPECT_EQ(mapped, patch_files());  // the configuration maps every patch, and only those
  EXPECT_EQ(load_wanted_instruments(&banks, test_loading(synth)), 0);
  // The filter's clipping report is typed as an error but fails nothing: a few
  // loud samples of the set clip in a tiny share of their values.
  int saturated = 0;
  for (const auto& m : recording_log.messages) {
    if (m.text.rfind("Saturation ", 0) == 0 && filter) {
      EXPECT_LT(std::stod(m.text.substr(11)), 5.0) << m.text;
      saturated++;
      continue;
    }
    EXPECT_NE(m.type, MSG_ERROR) << m.text;
    EXPECT_NE(m.type, MSG_WARNING) << m.text;
  }
  if (saturated) std::printf("%d samples clipped by the filter\n", saturated);

  for (BankTable* table : {banks.tone_bank_list[0], banks.drum_set_list[0]})
    for (const BankEntry& entry : table->entry) {
      if (!entry.patch_name) continue;
      ASSERT_NE(entry.loaded_instrument, nullptr) << entry.patch_name;
      expect_playable(entry.loaded_instrument, entry.patch_name);
    }
}

// The program finds quavelin.cfg and the patches through -L alone, from a
// working directory that holds neither.
TEST(PatchSetProgram, FindsConfigurationAndPatchesThroughTheSearchPath) {
  if (!patch_set_present()) GTEST_SKIP() << "data/freepats not fetched";
  std::string elsewhere = make_temp_dir();
  for (const char* patch : {"freepats/Tone_000/000_Acoustic_Grand_Piano.pat",
                            "freepats/Drum_000/035_Kick_1"}) {
    RunResult run = run_quavelin({"-L", data_dir, "-idvv", "-Ow", "-o", elsewhere + "/out.wav",
                                  "-P", patch},
                                 elsewhere);
    std::string all = run.out + run.err;
    EXPECT_EQ(run.status, 0) << all;
    std::string loaded = "Loading instrument " + data_dir + "/" + patch;
    EXPECT_NE(all.find(loaded), std::string::npos) << all;
    EXPECT_EQ(all.find(": line "), std::string::npos) << all;  // no configuration error
  }
  fs::remove_all(elsewhere);
}

INSTANTIATE_TEST_SUITE_P(RatesAndFilter, PatchSetTest,
                         ::testing::Combine(::testing::Values(22050, 44100),
                                            ::testing::Values(0, 1)),
                         [](const auto& test) {
                           return std::to_string(std::get<0>(test.param)) +
                                  (std::get<1>(test.param) ? "_antialiased" : "_plain");
                         });

}  // namespace
