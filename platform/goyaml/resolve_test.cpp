/*
 * Pins down the typing of unquoted scalars with tables of text and expected answer, mostly in
 * pairs where one small change flips the result. The first test covers ResolvePlain, the second
 * IsBase60Float and, with two texts, ReadsAsOtherType, which combines both. The tests share no
 * state, so a new case is just another row.
 */
#include "platform/goyaml/resolve.h"

#include <gtest/gtest.h>

namespace platform::goyaml {
namespace {

// Several rows hold only because of the order and strictness of the checks. "1_" is an integer
// since underscores are dropped before parsing, but "._5" is a string since a text with a leading
// point is checked with its underscores in place. "1e400" has the form of a float and is still a
// string, because its value is not finite.
TEST(ResolvePlain, TypesOfUnquotedScalars) {
  const std::pair<std::string, PlainTag> cases[] = {
      {"", PlainTag::kNull},          {"~", PlainTag::kNull},
      {"null", PlainTag::kNull},      {"Null", PlainTag::kNull},
      {"NULL", PlainTag::kNull},      {"nULL", PlainTag::kStr},
      {"y", PlainTag::kBool},         {"Y", PlainTag::kBool},
      {"yes", PlainTag::kBool},       {"Yes", PlainTag::kBool},
      {"YES", PlainTag::kBool},       {"yES", PlainTag::kStr},
      {"n", PlainTag::kBool},         {"NO", PlainTag::kBool},
      {"true", PlainTag::kBool},      {"True", PlainTag::kBool},
      {"TRUE", PlainTag::kBool},      {"tRUE", PlainTag::kStr},
      {"false", PlainTag::kBool},     {"on", PlainTag::kBool},
      {"On", PlainTag::kBool},        {"ON", PlainTag::kBool},
      {"off", PlainTag::kBool},       {"OFF", PlainTag::kBool},
      {"yess", PlainTag::kStr},       {"<<", PlainTag::kStr},  // only the first character leads to the table of words
      {"1", PlainTag::kInt},          {"-1", PlainTag::kInt},
      {"+1", PlainTag::kInt},         {"1_000", PlainTag::kInt},
      {"1_", PlainTag::kInt},         {"0x1F", PlainTag::kInt},
      {"0X1f", PlainTag::kInt},       {"0x_1F", PlainTag::kInt},
      {"0o17", PlainTag::kInt},       {"017", PlainTag::kInt},
      {"0b101", PlainTag::kInt},      {"-0b101", PlainTag::kInt},
      {"0b102", PlainTag::kStr},      {"0x", PlainTag::kStr},
      {"0xG", PlainTag::kStr},        {"12345678901234567890", PlainTag::kInt},
      {"08", PlainTag::kFloat},       {"99999999999999999999", PlainTag::kFloat},
      {"1.10", PlainTag::kFloat},     {"1.", PlainTag::kFloat},
      {"-.5", PlainTag::kFloat},      {".5", PlainTag::kFloat},
      {".5_0", PlainTag::kFloat},     {"._5", PlainTag::kStr},
      {"1e3", PlainTag::kFloat},      {"1E+3", PlainTag::kFloat},
      {"1.5e-07", PlainTag::kFloat},  {"1e400", PlainTag::kStr},
      {"1e", PlainTag::kStr},         {"e3", PlainTag::kStr},
      {"1.10.1", PlainTag::kStr},     {"v1.36.0", PlainTag::kStr},
      {".", PlainTag::kStr},          {"..", PlainTag::kStr},
      {".inf", PlainTag::kFloat},     {"-.Inf", PlainTag::kFloat},
      {"+.INF", PlainTag::kFloat},    {".NaN", PlainTag::kFloat},
      {".nAn", PlainTag::kStr},       {"NaN", PlainTag::kStr},
      {"inf", PlainTag::kStr},        {"-", PlainTag::kStr},
      {"+", PlainTag::kStr},          {"2001-12-14", PlainTag::kTimestamp},
      {"2001-1-2", PlainTag::kTimestamp},
      {"2000-02-29", PlainTag::kTimestamp},
      {"2001-02-29", PlainTag::kStr},  // no such day
      {"2001-13-01", PlainTag::kStr},
      {"20011-12-14", PlainTag::kStr},
      {"2001-12-14T21:59:43.10Z", PlainTag::kTimestamp},
      {"2001-12-14t21:59:43.10-05:00", PlainTag::kTimestamp},
      {"2001-12-14T21:59:43+24:00", PlainTag::kTimestamp},
      {"2001-12-14T21:59:43+25:00", PlainTag::kStr},
      {"2001-12-14 21:59:43.10", PlainTag::kTimestamp},
      {"2001-12-14  21:59:43", PlainTag::kTimestamp},
      {"2001-12-14 21:59:43.10 -5", PlainTag::kStr},
      {"2001-12-14T25:00:00Z", PlainTag::kStr},
      {"2001-12-14T21:59:43", PlainTag::kStr},  // "T" needs a zone
      {"plain text", PlainTag::kStr},
  };
  // The quotes in the failure message keep the empty text visible.
  for (const auto& [s, tag] : cases) EXPECT_EQ(ResolvePlain(s), tag) << "\"" << s << "\"";
}

// A group after a colon is one digit, or two up to 59. "1:5:" fails because its last colon has no
// digit behind it, and "120" because it has no colon at all.
TEST(IsBase60Float, SexagesimalForms) {
  const std::pair<std::string, bool> cases[] = {
      {"1:20", true},      {"-3:25:45.5", true}, {"+190:20:30.15", true}, {"1_0:5", true},
      {"1:5:", false},     {"1:60", false},      {"1:", false},           {":1", false},
      {"a1:20", false},    {"1:20x", false},     {"120", false},          {"", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsBase60Float(s), want) << s;
  // ResolvePlain alone calls 1:20 a string, so this holds only through the base 60 check.
  EXPECT_TRUE(ReadsAsOtherType("1:20"));
  // Neither check claims 1:60, so it can stay unquoted.
  EXPECT_FALSE(ReadsAsOtherType("1:60"));
}

}  // namespace
}  // namespace platform::goyaml
