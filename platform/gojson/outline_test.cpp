/*
 * Tests OutlineOf on its verdict, its array counts and its limits. Fixed cases pin down which
 * texts are taken; random ones then compare it with Parse, which must accept whatever the outline
 * accepts, even when told to refuse repeated keys.
 */
#include "platform/gojson/outline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/gojson/parse.h"

namespace platform::gojson {
namespace {

TEST(Outline, TakesOnlyWhatTheParserTakesWholeWithEachKeyOnce) {
  struct Case {
    std::string text;
    bool taken;
  };
  // Size alone does not decide: a 1 with 304 zeros fits float64, while 400 nines do not. The byte
  // 0xff is fine in a string value, yet a non-ASCII key is refused.
  const Case cases[] = {
      {R"( {"a":[1,[],[{}, "x"]],"b":{"c":null}} )", true},
      {"\"\\u00e9\\n\xff\"", true},
      {"-0.5e+10", true},
      {"1e308", true},
      {std::string(300, '9'), true},
      {"1" + std::string(304, '0'), true},
      {std::string(400, '9'), false},
      {"1e309", false},
      {"-1e400", false},
      {"1" + std::string(400, '0') + ".5", false},
      {"", false},
      {" ", false},
      {"{", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"tru", false},
      {"nulll", false},
      {"\"a\x01\"", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:1}", false},
      {"[1]]", false},
      {"{\"a\":1}{}", false},
      // Taken by the parser, but not here.
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"b":{"a":2},"a":3}})", false},
      {R"({"\u0061":1})", false},
      {"{\"\xc3\xa9\":1}", false},
      // Keys of closed objects do not count against later ones.
      {R"([{"a":1},{"a":2}])", true},
      {R"({"a":{"b":1},"b":{"a":1}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(OutlineOf(c.text).has_value(), c.taken) << c.text;
}

TEST(Outline, CountsEveryArrayInTextOrder) {
  const std::string text = R"({"a":[ ],"b":[1,[2,3],{"c":[[]]}],"d":[null]})";
  auto o = OutlineOf(text);
  ASSERT_TRUE(o);
  // The array at "[1" has three elements: the number, the inner array and the object. Searching
  // for the brackets gives the offsets without counting characters by hand.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {
      {text.find("[ ]"), 0}, {text.find("[1"), 3}, {text.find("[2"), 2}, {text.find("[[]"), 1},
      {text.find("[]]"), 0}, {text.find("[null"), 1}};
  EXPECT_EQ(o->arrays, want);
}

TEST(Outline, LimitsOfDepthAndMembers) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(OutlineOf(nested(512)));
  EXPECT_FALSE(OutlineOf(nested(513)));
  EXPECT_TRUE(OutlineOf(nested(3), {.depth = 3}));
  EXPECT_FALSE(OutlineOf(nested(4), {.depth = 3}));
  // The text has 65 members, one more than the default limit, and lacks its closing brace, which
  // both checks add.
  std::string wide = "{";
  for (int i = 0; i < 65; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  EXPECT_FALSE(OutlineOf(wide + "}"));
  EXPECT_TRUE(OutlineOf(wide + "}", {.members = 65}));
}

TEST(Outline, WhatItTakesTheParserTakesWithEachKeyOnce) {
  // Random texts over JSON's bytes: whatever the outline takes, the parser takes as well, even
  // when it refuses repeated keys.
  std::mt19937 rng(7);
  // A zero byte cannot be added here, since the view's length is taken up to the first one.
  constexpr std::string_view kBytes = "{}[],:\"\\ 0123456789-+.eEtrufalsnab\x01\xc3\x80";
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    const std::size_t n = 1 + rng() % 12;
    for (std::size_t j = 0; j < n; ++j) s += kBytes[rng() % kBytes.size()];
    // The rule holds in one direction only: the parser takes texts that the outline refuses, such
    // as those with repeated keys, so refused texts prove nothing.
    if (!OutlineOf(s)) continue;
    ++taken;
    EXPECT_TRUE(Parse(s, {.reject_duplicate_keys = true})) << s;
  }
  // Without this floor the test would also pass if the outline refused everything.
  EXPECT_GT(taken, 100);
}

}  // namespace
}  // namespace platform::gojson
