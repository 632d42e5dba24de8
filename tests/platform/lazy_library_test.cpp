// Libraries opened when first used: all of their functions or none, and the
// loader's reason when they cannot be used.
#include "platform/lazy_library.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(LazyLibraryTest, APresentLibraryGivesEveryFunctionAndNoFailure) {
  LazyLibrary library("libm.so.6", {"cos", "sqrt"});
  auto* square_root = reinterpret_cast<double (*)(double)>(library.function(1));
  ASSERT_NE(library.function(0), nullptr);
  ASSERT_NE(square_root, nullptr);
  EXPECT_EQ(square_root(6.25), 2.5);
  EXPECT_EQ(library.failure(), nullptr);
}

struct MissingCase {
  const char* what;
  const char* soname;
  const char* expected_in_reason;
};

TEST(LazyLibraryTest, AMissingLibraryOrFunctionGivesNoFunctionAndItsReason) {
  const MissingCase cases[] = {
      {"library", "libquavelin_no_such_library.so.7", "libquavelin_no_such_library.so.7"},
      {"one function of two", "libm.so.6", "libm.so.6: no function no_such_function"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.what);
    LazyLibrary library(c.soname, {"cos", "no_such_function"});
    EXPECT_EQ(library.function(0), nullptr) << "all or nothing";
    EXPECT_EQ(library.function(1), nullptr);
    ASSERT_NE(library.failure(), nullptr);
    EXPECT_NE(std::string(library.failure()).find(c.expected_in_reason), std::string::npos)
        << library.failure();
  }
}

// The ALSA library is such a library too: a render to a file never opens it,
// and the sound device reports why it could not be opened.
TEST(LazyLibraryTest, WithoutAUsableAlsaLibraryFilesRenderAndTheDeviceSaysWhy) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/libasound.so.2", "not a library");  // found first along the library path
  const char* was = std::getenv("LD_LIBRARY_PATH");
  const std::string kept = was ? was : "";
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  const std::string data = patch_set_dir();
  const std::string song = std::string(QUAVELIN_TEST_DATA) + "/smf_c_major_scale.mid";
  const RunResult to_file = run_quavelin({"-L", data, "-idq", "-Ow", "-o", dir + "/song.wav", song}, data);
  const RunResult to_device = run_quavelin({"-L", data, "-id", "-Od", song}, data);
  if (was) {
    setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_device.status, 2);
  EXPECT_NE(to_device.out.find("Sound device error: default: " + dir + "/libasound.so.2: file too short"),
            std::string::npos)
      << to_device.out;
}

}  // namespace
