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

TEST(Unquote, PlainPrefixStopsAtTheFirstByteNeedingWork) {
  // Every byte value at every position of texts up to two blocks of sixteen and a bit long, so
  // each lane of the block-wise and word-wise searches and the partial last word meet each kind
  // of byte.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  for (std::size_t len = 1; len <= 41; ++len) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (int b = 0; b < 256; ++b) {
        std::string s(len, 'a');
        s[pos] = static_cast<char>(b);
        ASSERT_EQ(PlainPrefix(s), plain(static_cast<unsigned char>(b)) ? len : pos)
            << "length " << len << ", byte " << b << " at " << pos;
      }
    }
  }
  EXPECT_EQ(PlainPrefix(""), 0u);
  // Bytes just past the view are not read as part of it.
  const std::string text = "abcdefghij\"";
  EXPECT_EQ(PlainPrefix(std::string_view(text).substr(0, 10)), 10u);
  EXPECT_EQ(PlainPrefix(std::string_view(text).substr(3, 7)), 7u);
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
