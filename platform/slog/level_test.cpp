/*
 * Checks that levels turn into text and back, including at the edges of the int range. The tables
 * feed integers to Level::String and texts to ParseLevel, comparing exact results or exact error
 * messages. The last test joins the two by parsing what String prints.
 */
#include "platform/slog/level.h"

#include <gtest/gtest.h>

namespace platform::slog {
namespace {

TEST(LevelTest, StringNamesOffsetsFromTheNamedLevelBelow) {
  struct Case {
    int level;
    const char* want;
  };
  const Case cases[] = {
      {-4, "DEBUG"}, {-5, "DEBUG-1"}, {-10, "DEBUG-6"}, {-3, "DEBUG+1"}, {0, "INFO"},    {2, "INFO+2"},
      {3, "INFO+3"}, {4, "WARN"},     {7, "WARN+3"},    {8, "ERROR"},   {9, "ERROR+1"}, {100, "ERROR+92"},
  };
  for (const auto& c : cases) EXPECT_EQ(Level(c.level).String(), c.want) << c.level;
}

TEST(LevelTest, ParseAcceptsNamesInAnyCaseWithSignedOffsets) {
  struct Case {
    const char* text;
    int want;
  };
  // The last two entries land exactly on the int limits: 8 + 2147483639 = 2147483647 and -4 -
  // 2147483644 = -2147483648. One step further is an error, as the next test shows.
  const Case cases[] = {
      {"DEBUG", -4}, {"debug", -4}, {"Info", 0},     {"warn", 4},     {"ERROR", 8},
      {"INFO+2", 2}, {"DEBUG-1", -5}, {"error+1", 9}, {"WARN-4", 0},   {"INFO+0", 0},
      {"info-10", -10},  {"ERROR+2147483639", 2147483647}, {"DEBUG-2147483644", -2147483648},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    // The assertion must stop the test on failure, since the next line dereferences the result.
    // The message operands are evaluated only when it fails, so error() is not called on a
    // success.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Int(), c.want) << c.text;
  }
}

TEST(LevelTest, ParseErrorsNameTheTextAndTheCause) {
  struct Case {
    const char* text;
    const char* want;
  };
  // ParseLevel splits at the first sign, so "INFO+1+1" hands "+1+1" to the offset parser as one
  // piece. The offset is read before the name is looked up; "VERBOSE+1" reports the name because
  // its offset is valid.
  const Case cases[] = {
      {"verbose", "slog: level string \"verbose\": unknown name"},
      {"", "slog: level string \"\": unknown name"},
      {"WARNING", "slog: level string \"WARNING\": unknown name"},
      {" INFO", "slog: level string \" INFO\": unknown name"},
      {"INFO+", "slog: level string \"INFO+\": strconv.Atoi: parsing \"+\": invalid syntax"},
      {"INFO+x", "slog: level string \"INFO+x\": strconv.Atoi: parsing \"+x\": invalid syntax"},
      {"INFO+1+1", "slog: level string \"INFO+1+1\": strconv.Atoi: parsing \"+1+1\": invalid syntax"},
      {"VERBOSE+1", "slog: level string \"VERBOSE+1\": unknown name"},
      {"INFO+99999999999999999999",
       "slog: level string \"INFO+99999999999999999999\": strconv.Atoi: parsing \"+99999999999999999999\": "
       "value out of range"},
      // The sum must fit a level; it is not allowed to wrap round to another one.
      {"ERROR+2147483647",
       "slog: level string \"ERROR+2147483647\": strconv.Atoi: parsing \"+2147483647\": "
       "value out of range"},
      {"DEBUG-2147483645",
       "slog: level string \"DEBUG-2147483645\": strconv.Atoi: parsing \"-2147483645\": "
       "value out of range"},
      {"INFO+9223372036854775807",
       "slog: level string \"INFO+9223372036854775807\": strconv.Atoi: parsing "
       "\"+9223372036854775807\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(LevelTest, ParseReadsWhatStringPrints) {
  // Runs from DEBUG-8 to ERROR+8, crossing each boundary between named levels.
  for (int v = -12; v <= 16; ++v) {
    auto got = ParseLevel(Level(v).String());
    ASSERT_TRUE(got.has_value()) << v;
    EXPECT_EQ(got->Int(), v);
  }
}

}  // namespace
}  // namespace platform::slog
