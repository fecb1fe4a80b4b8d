#include "platform/gojson/unquote.h"

#include <gtest/gtest.h>

namespace platform::gojson {
namespace {

TEST(Unquote, DecodesEscapesAndRepairsText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\u00e9)", "é"},
      {R"(\u00E9x)", "éx"},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\ud83d)", "\uFFFD"},
      {R"(\ude00)", "\uFFFD"},
      {R"(\ud83dx)", "\uFFFDx"},
      // The second escape is read on its own when it does not pair.
      {R"(\ud83d\u0041)", "\uFFFDA"},
      {R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
      {R"(\"\\\/\'\b\f\n\r\t)", "\"\\/'\b\f\n\r\t"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
      {R"(\u0000)", std::string(1, '\0')},
  };
  for (const auto& [in, want] : cases) {
    std::string scratch;
    auto got = Unquote(in, scratch);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(Unquote, PlainContentIsNotCopied) {
  const std::string in = "plain text é";
  std::string scratch = "untouched";
  auto got = Unquote(in, scratch);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data(), in.data());
  EXPECT_EQ(scratch, "untouched");
}

TEST(Unquote, RefusesWhatTheSyntaxForbids) {
  for (const std::string& in : {std::string("a\"b"), std::string("a\tb"), std::string(R"(\x)"),
                               std::string(R"(\u12)"), std::string(R"(\u12g4)"),
                               std::string("\\")}) {
    std::string scratch;
    EXPECT_FALSE(Unquote(in, scratch).has_value()) << in;
  }
}

}  // namespace
}  // namespace platform::gojson
