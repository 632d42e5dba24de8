// What the library's tests share: the rate they render at, the data and song
// folders, and a fixture that works from data/.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

constexpr unsigned LIBRARY_TEST_RATE = 22050;
inline const std::string LIBRARY_DATA = std::string(QUAVELIN_SOURCE_DIR) + "/data";
inline const std::string LIBRARY_SONGS = QUAVELIN_TEST_DATA;
// The data folder's configuration, named: NULL would read the installed one.
constexpr const char* LIBRARY_CONFIG = "quavelin.cfg";

// The library works from data/, where quavelin.cfg names the patch set.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    saved_ = here;
    ASSERT_EQ(chdir(LIBRARY_DATA.c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(saved_.c_str()), 0); }

 private:
  std::string saved_;
};

// A song of tests/data by its file name.
inline std::string path_of(const std::string& name) { return LIBRARY_SONGS + "/" + name; }
