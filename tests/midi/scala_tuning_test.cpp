// Scala tuning files made into each key's offset from equal temperament: a
// scale alone (key 60 at middle C, a degree a key), a keyboard mapping with
// its reference key and unmapped keys, and files refused with their line.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "midi/midi.h"
#include "support/test_support.h"

namespace {

const char* const NINETEEN = "! 19 equal steps\n19-tone equal temperament\n 19\n!\n"
                             " 63.15789\n126.31579\n189.47368\n252.63158\n315.78947\n378.94737\n"
                             "442.10526\n505.26316\n568.42105\n631.57895\n694.73684\n757.89474\n"
                             "821.05263\n884.21053\n947.36842\n1010.52632\n1073.68421\n1136.84211\n2/1\n";
const char* const JUST = "just major\n7\n9/8\n5/4\n4/3\n3/2\n5/3\n15/8\n2\n";

class ScalaTuning : public QuavelinTest {
 protected:
  float cents[128] = {};
};

TEST_F(ScalaTuning, ScaleAloneStepsADegreeAKeyFromMiddleC) {
  ASSERT_EQ(scala_key_table(NINETEEN, "19.scl", nullptr, nullptr, cents, nullptr), 0) << recorded_text();
  for (int key = 0; key < 128; key++) {
    const double pitch = 6000.0 + (key - 60) * 1200.0 / 19.0;
    EXPECT_NEAR(cents[key], pitch - 100.0 * key, 1e-3) << "key " << key;
  }
}

TEST_F(ScalaTuning, MappingPlacesTheReferenceKeyAndLeavesUnmappedKeysEqual) {
  // A white-key mapping of the just scale: C D E F G A B on the white keys,
  // the black keys unmapped; A (key 69) at 440 Hz.
  const char* map = "! white keys\n12\n0\n127\n60\n69\n440.0\n7\n0\nx\n1\nx\n2\n3\nx\n4\nx\n5\nx\n6\n";
  ASSERT_EQ(scala_key_table(JUST, "just.scl", map, "white.kbm", cents, nullptr), 0) << recorded_text();
  EXPECT_NEAR(cents[69], 0.0, 1e-3);
  const double a_above_c = 1200.0 * std::log2(5.0 / 3.0);
  EXPECT_NEAR(cents[60], 900.0 - a_above_c, 1e-3);  // C a just sixth below A
  EXPECT_NEAR(cents[64], 900.0 - a_above_c + 1200.0 * std::log2(5.0 / 4.0) - 400.0, 1e-3);
  EXPECT_NEAR(cents[72], cents[60], 1e-3);  // an octave up is degree 7, the period
  EXPECT_EQ(cents[61], 0.0f);               // unmapped: equal temperament
}

struct BadFile {
  const char* name;
  const char* scale;
  const char* map;  // null: none
  const char* message;
};

void PrintTo(const BadFile& c, std::ostream* out) { *out << c.name; }

const BadFile BAD_FILES[] = {
    {"NoCount", "description only\n", nullptr, "bad.scl:2: expected the number of notes"},
    {"CountNotANumber", "desc\n! note\nseven\n", nullptr, "bad.scl:3: expected the number of notes (1 to 1024)"},
    {"NoteNotANumber", "desc\n2\n100.0\nabc\n", nullptr,
     "bad.scl:4: expected a note in cents (with a point) or a ratio"},
    {"TooFewNotes", "desc\n3\n100.0\n200.0\n", nullptr, "bad.scl:5: expected another note of the scale"},
    {"MapKeyOutOfRange", "desc\n1\n2/1\n", "0\n0\n300\n60\n69\n440.0\n1\n", "bad.kbm:3: expected a key of 0 to 127"},
    {"MapDegreeNotANumber", "desc\n1\n2/1\n", "1\n0\n127\n60\n69\n440.0\n1\ny\n",
     "bad.kbm:8: expected a scale degree or x"},
};

class ScalaBadFiles : public QuavelinTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ScalaBadFiles, AreRefusedWithTheirLine) {
  const BadFile& c = GetParam();
  float cents[128] = {};
  EXPECT_EQ(scala_key_table(c.scale, "bad.scl", c.map, "bad.kbm", cents, nullptr), -1);
  EXPECT_TRUE(has_message(c.message)) << recorded_text();
}

INSTANTIATE_TEST_SUITE_P(Files, ScalaBadFiles, ::testing::ValuesIn(BAD_FILES),
                         [](const ::testing::TestParamInfo<BadFile>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(ScalaTuning, MissingFileIsNamed) {
  EXPECT_EQ(read_scala_tuning("/nonexistent/none.scl", nullptr, cents, nullptr), -1);
  EXPECT_TRUE(has_message("/nonexistent/none.scl: can't open the tuning file")) << recorded_text();
}

}  // namespace
