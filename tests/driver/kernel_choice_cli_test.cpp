// QUAVELIN_KERNELS: the program limited to each voice kernel set renders a
// patch song and a font song exactly as with the widest set; a name it does
// not know is an error of the command line.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string data_dir = std::string(QUAVELIN_SOURCE_DIR) + "/data";
const char* const TIM_GM = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class KernelChoiceCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(data_dir + "/freepats/Tone_000")) GTEST_SKIP() << "data/freepats missing";
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    unsetenv("QUAVELIN_KERNELS");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The render of a short song (the last argument), or "" when the program failed.
  std::string render(const std::vector<std::string>& options) {
    const std::string out = dir_ + "/out.wav";
    std::vector<std::string> args = {"-id", "-Ow", "-s", "44100", "-o", out};
    args.insert(args.end(), options.begin(), options.end() - 1);
    args.push_back(std::string(QUAVELIN_TEST_DATA) + "/" + options.back());
    return run_quavelin(args, data_dir).status == 0 ? read_file(out) : "";
  }
  std::string dir_;
};

TEST_F(KernelChoiceCliTest, EverySetRendersTheSameSamples) {
  std::vector<std::vector<std::string>> songs = {{"smf_c_major_scale.mid"}};
  if (fs::exists(TIM_GM)) {
    for (const char* method : {"linear", "cubic", "sinc"})
      songs.push_back({"--soundfont", TIM_GM, "--interpolation", method, "smf_karaoke_lyrics.mid"});
  }
  for (const std::vector<std::string>& options : songs) {
    unsetenv("QUAVELIN_KERNELS");
    const std::string widest = render(options);
    ASSERT_FALSE(widest.empty());
    for (const char* set : {"portable", "sse2", "sse41", "avx2", "avx512"}) {
      setenv("QUAVELIN_KERNELS", set, 1);
      EXPECT_TRUE(render(options) == widest) << set << " with " << options[options.size() > 1 ? 3 : 0];
    }
  }
}

TEST_F(KernelChoiceCliTest, UnknownSetIsAnError) {
  setenv("QUAVELIN_KERNELS", "neon", 1);
  const RunResult run = run_quavelin({"-id", "-Ow", "-o", dir_ + "/out.wav",
                                      std::string(QUAVELIN_TEST_DATA) + "/smf_karaoke_lyrics.mid"},
                                     data_dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("QUAVELIN_KERNELS must be portable, sse2, sse41, avx2 or avx512"), std::string::npos)
      << run.err;
}

}  // namespace
