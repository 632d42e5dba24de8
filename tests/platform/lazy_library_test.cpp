// Libraries opened when first used: all of their functions or none, and the
// loader's reason when they cannot be used.
#include "platform/lazy_library.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
