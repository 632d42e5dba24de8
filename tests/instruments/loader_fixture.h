// A fixture for loader and bank tests: a temporary directory for patch files,
// a 22050 Hz output with control ratio 22, and helpers to write and load.
#pragma once

#include <filesystem>
#include <string>

#include "support/patch_builder.h"
#include "support/test_support.h"

#include "base/files.h"
#include "base/settings.h"
#include "instruments/instruments_internal.h"
#include "base/message.h"

class PatchTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    settings.control_ratio = 22;
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    QuavelinTest::TearDown();
  }

  // Writes the patch as dir/name and returns its full path.
  std::string write_patch(const std::string& name, const PatchFileFields& patch) {
    std::string path = dir_ + "/" + name;
    write_file(path, build_patch(patch));
    return path;
  }

  // Writes and loads a patch with the given options (default: none given, rules automatic).
  PatchInstrument* load(const PatchFileFields& patch, int pan = -1, int amp = -1, int note = -1,
                        int loop_rule = -1, int env_rule = -1, int tail_rule = -1) {
    std::string path = write_patch("test.pat", patch);
    return read_patch_file(test_loading(synth), path.c_str(), pan, amp, note, loop_rule, env_rule, tail_rule);
  }

  // A patch of one sample.
  static PatchFileFields one(const PatchSampleFields& sample) {
    PatchFileFields patch;
    patch.samples = {sample};
    return patch;
  }

  // Messages of a type, one per line.
  static std::string messages_of_type(int type) {
    std::string text;
    for (const auto& m : recording_log.messages)
      if (m.type == type) text += m.text + "\n";
    return text;
  }

  std::string dir_;
};

// Owns a loaded instrument for the life of a test.
struct InstrumentHolder {
  PatchInstrument* instrument;
  explicit InstrumentHolder(PatchInstrument* i) : instrument(i) {}
  ~InstrumentHolder() { release_instrument(instrument); }
  InstrumentHolder(const InstrumentHolder&) = delete;
  InstrumentHolder& operator=(const InstrumentHolder&) = delete;
  PatchSample& sample(int i = 0) const { return instrument->sample_list[i]; }
};
