/*
 * Checks the exact output bytes of Indent, Compact and HTMLEscape, and the error messages of the
 * first two. Each table case holds either a wanted text or an error, and an empty error marks a
 * case that must succeed.
 */
#include "platform/gojson/indent.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::gojson {
namespace {

TEST(Indent, LayoutAndErrors) {
  struct Case {
    std::string src, prefix, indent, want, error;
  };
  // The first line gets no prefix: in the second case the leading space goes, the prefix opens the
  // lines after it, and the newline behind the value stays.
  const Case cases[] = {
      {R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x,y:[z]"}})", "", "  ",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": \"x,y:[z]\"\n  }\n}", ""},
      {" [ 1 ,\t2 ]\n", ">", "\t", "[\n>\t1,\n>\t2\n>]\n", ""},
      {"12", "", "  ", "12", ""},
      {R"({"a":1)", "", "  ", "", "unexpected end of JSON input"},
      {"[1,]", "", "  ", "", "invalid character ']' looking for beginning of value"},
      {"1 x", "", "  ", "", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    // Text already in dst shows two rules at once: output is appended to it, and a failed call
    // leaves it as it was.
    std::string dst = "kept:";
    auto st = Indent(dst, c.src, c.prefix, c.indent);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(dst, "kept:" + c.want) << c.src;
    } else {
      ASSERT_FALSE(st) << c.src;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(dst, "kept:");
    }
  }
}

TEST(Compact, DropsSpaceAndEscapes) {
  struct Case {
    std::string src;
    bool escape;
    std::string want, error;
  };
  const Case cases[] = {
      {" { \"a b\" : [ 1 , true ] }\n", false, R"({"a b":[1,true]})", ""},
      {"\"<&>\xE2\x80\xA8\xE2\x80\xA9\"", true, R"("\u003c\u0026\u003e\u2028\u2029")", ""},
      {"\"<&>\"", false, "\"<&>\"", ""},
      {"[1 2]", false, "", "invalid character '2' after array element"},
      {"{", false, "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    std::string dst;
    auto st = Compact(dst, c.src, c.escape);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(dst, c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(dst, "");
    }
  }
}

TEST(HTMLEscape, EscapesAnywhere) {
  std::string dst;
  // The last three bytes differ from the escaped U+2028 only in the third, so a match on the first
  // two would wrongly change them.
  HTMLEscape(dst, "a<b>&\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7");
  EXPECT_EQ(dst, "a\\u003cb\\u003e\\u0026\\u2028\\u2029\xE2\x80\xA7");
}

}  // namespace
}  // namespace platform::gojson
