/*
 * Runs the escaping, CDATA and name functions over tables of UTF-8 input, with odd bytes spelled
 * in hex so that each case is exact. Output is gathered through a StringWriter into a local
 * string, and one test uses a failing writer instead. The FirstUnwritable table is also run
 * through EscapeText, which ties the two functions to one idea of what XML text can carry.
 */
#include "stratolink/oxla25/xml/escape.h"

#include <gtest/gtest.h>

namespace stratolink::oxla25::xml {
namespace {

// Replacement goes by decoding step: the three bytes of a surrogate are each invalid and give
// three U+FFFD, while U+FFFE decodes as one character outside XML's range and gives one.
TEST(EscapeTest, Text) {
  struct {
    std::string_view in, want, wantKeepNewline;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d", "a&#x9;b\nc&#xD;d"},
      {"x\xFFy\x01z", "x\xEF\xBF\xBDy\xEF\xBF\xBDz", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
      {"\xEF\xBF\xBE\xC3\xA9\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80",
       "\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string a, b;
    StringWriter wa(a), wb(b);
    ASSERT_TRUE(EscapeText(wa, c.in));
    ASSERT_TRUE(escapeText(wb, c.in, false));
    EXPECT_EQ(a, c.want) << c.in;
    EXPECT_EQ(b, c.wantKeepNewline) << c.in;
  }
}

TEST(EscapeTest, FirstUnwritableIsWhereEscapingWouldReplace) {
  constexpr auto kNone = std::string_view::npos;
  // The row holding a NUL passes its length, 3, because a view made from the bare literal would
  // end before the NUL.
  struct {
    std::string_view in;
    std::size_t want;
  } cases[] = {
      {"", kNone},
      {"tab\tline\ncr\r\x7F", kNone},
      {"\xC3\xA9\xF0\x9F\x98\x80", kNone},
      {"\xEF\xBF\xBD", kNone},  // U+FFFD in the data is a character like any other
      {"a\x01", 1},
      {std::string_view("ab\0", 3), 2},
      {"abc\x80", 3},                // a continuation byte alone
      {"a\xC3", 1},                  // cut short
      {"\xC0\x80", 0},               // NUL written long
      {"\xED\xA0\x80", 0},           // a surrogate
      {"ok\xEF\xBF\xBE", 2},         // U+FFFE: outside XML's characters
      {"\xF4\x90\x80\x80", 0},       // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstUnwritable(c.in), c.want) << c.in;
    // What it accepts, escaping writes without a replacement character of its own.
    std::string out;
    StringWriter w(out);
    ASSERT_TRUE(EscapeText(w, c.in));
    // An input that already holds U+FFFD would look like a replacement, so such rows count as not
    // replaced.
    const bool replaced = out.find("\xEF\xBF\xBD") != std::string::npos && c.in.find("\xEF\xBF\xBD") == std::string::npos;
    EXPECT_EQ(replaced, c.want != kNone) << c.in;
  }
}

TEST(EscapeTest, WriterErrorIsReturned) {
  class Broken : public Writer {
   public:
    errors::Status Write(std::string_view) override { return errors::Fail(errors::New("full")); }
  } w;
  auto st = EscapeText(w, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "full");
}

// The split falls between "]]" and ">", so neither section holds the closing marker in its data.
TEST(EscapeTest, CDATA) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"a<b", "<![CDATA[a<b]]>"},
      {"x]]>y]]>", "<![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]>"},
  };
  for (const auto& c : cases) {
    std::string out;
    StringWriter w(out);
    ASSERT_TRUE(emitCDATA(w, c.in));
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The middle dot, the combining accent and the Arabic digit may continue a name but not start one;
// the euro sign may do neither.
TEST(EscapeTest, NameClasses) {
  struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"a", true},           {"_x.y-z9", true},     {":a", true},
      {"", false},           {"9a", false},         {"-a", false},
      {".a", false},         {"a b", false},        {"\xC3\xA9t\xC3\xA9", true},
      {"a\xC2\xB7", true},   {"\xC2\xB7", false},   {"\xE4\xB8\x80", true},
      {"a\xCC\x80", true},   {"\xCC\x80", false},   {"a\xD9\xA0", true},
      {"\xFF", false},       {"a\xE2\x82\xAC", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNameString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace stratolink::oxla25::xml
