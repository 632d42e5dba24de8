// Builds and links the whole core: a first check that the test set-up works.
#include "support/test_support.h"

#include "driver/driver.h"

TEST_F(QuavelinTest, MemoryStreamReadsBack) {
  InputStream* stream = memory_input("abc", 3);
  char buffer[4] = {};
  EXPECT_EQ(read_input(stream, buffer, 4), 3u);
  EXPECT_STREQ(buffer, "abc");
  close_input(stream);
}
