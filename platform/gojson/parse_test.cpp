/*
 * Holds Parse to Go's behaviour: the same error text and offsets, the same reading of numbers and
 * strings, the same treatment of repeated keys. Tables of inputs go through Parse, and the result
 * is compared as an error message, as a tree, or as the text Marshal writes from that tree.
 * Several tests fix the order of judgement: bad syntax anywhere in the text is reported before a
 * number out of range or a repeated key. Two tests bound cost instead of results, one the time for
 * deep objects and one the peak memory for many small ones.
 */
#include "platform/gojson/parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/gojson/gojson.h"
#include "platform/testing/bounds.h"
#include "platform/testing/growth.h"
#include "platform/testing/testing.h"

namespace platform::gojson {
namespace {

using Json = nlohmann::ordered_json;

// Differs from the default options in one setting, so a test that passes these options shows the
// effect of refusing repeated keys alone.
ParseOptions Strict() {
  ParseOptions o;
  o.reject_duplicate_keys = true;
  return o;
}

TEST(Parse, SyntaxErrorsCarryGoMessages) {
  // Each pair is an input and its exact message. Where the text stops too early, the end is judged
  // as if a space followed: "-" and "tru" cannot take a space, so they complain of ' ', while "["
  // and an open string can, so they get the plain end-of-input message. "01" fails after the value
  // because a leading 0 is a whole number by itself.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xe9", "invalid character 'é' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\n\"", R"(invalid character '\n' in string literal)"},
      // Strings longer than a word are scanned a word at a time.
      {"\"0123456789abcdef", "unexpected end of JSON input"},
      {"\"0123456789\x1f\"", R"(invalid character '\x1f' in string literal)"},
      {"\"0123456789\\q\"", "invalid character 'q' in string escape code"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      // The whole text's syntax is judged before any number.
      {"[1e400,x]", "invalid character 'x' looking for beginning of value"},
      {"[1e400]]", "invalid character ']' after top-level value"},
  };
  for (const auto& [in, msg] : cases) {
    auto r = Parse(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), msg) << in;
  }
  // The offset counts bytes from 1 and includes the refused one: '[', '1', ',', the newline and
  // two spaces are bytes 1 to 6, so x is byte 7. The newline counts like any other byte.
  auto r = Parse("[1,\n  x]");
  ASSERT_FALSE(r.has_value());
  auto* syntax = errors::As<SyntaxError>(r.error());
  ASSERT_NE(syntax, nullptr);
  EXPECT_EQ(syntax->Offset(), 7);
  // The same count has to hold when the string is scanned a word at a time: '[' and the quote are
  // bytes 1 and 2, the ten digits 3 to 12, the control byte 13.
  r = Parse("[\"0123456789\x01\"]");
  ASSERT_FALSE(r.has_value());
  syntax = errors::As<SyntaxError>(r.error());
  ASSERT_NE(syntax, nullptr);
  EXPECT_EQ(syntax->Offset(), 13);
}

TEST(Parse, NumbersKeepIntegersExact) {
  struct Case {
    std::string in;
    Json::value_t type;
    std::string back;  // the value encoded again
  };
  // Text without a fraction or exponent stays an integer while it fits: down to -2^63 signed and
  // up to 2^64-1 unsigned. One more, 2^64, becomes a float64 and is written with the shortest
  // digits that read back to it, hence the zeros at its end. "1.0" and "1E2" are floats although
  // their values are whole, and "-0" loses its sign because an integer has no negative zero.
  const Case cases[] = {
      {"12", Json::value_t::number_integer, "12"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-0", Json::value_t::number_integer, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "18446744073709552000"},
      {"1.0", Json::value_t::number_float, "1"},
      {"1E2", Json::value_t::number_float, "100"},
      {"-2.5e-7", Json::value_t::number_float, "-2.5e-7"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->type(), c.type) << c.in;
    EXPECT_EQ(Marshal(*v), c.back) << c.in;
  }
}

TEST(Parse, NumbersBeyondFloat64CanBeKeptAsText) {
  // Only this option differs from the defaults, and the loop parses each input both with and
  // without it.
  const ParseOptions keep{.keep_out_of_range_numbers = true};
  struct Case {
    std::string in;
    std::string back;                  // the value encoded again
    std::vector<std::string> kinds;    // KindName of the top value, then of its elements in order
  };
  // Only overflow is kept as text: 1e-400 is too small for a float64 and simply becomes 0. In the
  // third case the kinds stop at the list's own elements, so the -2e999 inside the object is
  // covered by the text comparison alone.
  const Case cases[] = {
      {"1e400", "1e400", {"number"}},
      {"-1E+400", "-1E+400", {"number"}},
      {R"([1e400,{"a":-2e999},1e-400])", R"([1e400,{"a":-2e999},0])", {"array", "number", "object", "number"}},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, keep);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(Marshal(*v), c.back) << c.in;
    // KindName must say "number" for a value kept as text too, so that callers asking for the kind
    // see no difference from an ordinary number.
    std::vector<std::string> kinds{std::string(KindName(*v))};
    if (v->is_array())
      for (const auto& e : *v) kinds.emplace_back(KindName(e));
    EXPECT_EQ(kinds, c.kinds) << c.in;
    // Without the option the parse fails, as Go's decoding into interface{} does.
    EXPECT_FALSE(Parse(c.in)) << c.in;
  }
  // A syntax error still wins over the number.
  auto bad = Parse("[1e400,x]", keep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character 'x' looking for beginning of value");
}

TEST(Parse, StringsDecodedAsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\ufffd"},
      {R"("\ud83d\u0041")", "\ufffdA"},
      {R"("\ude00x")", "\ufffdx"},
      {"\"\xff-\xe2\x82\"", "\ufffd-\ufffd\ufffd"},
      {"\"é😀\"", "é😀"},
      // Escapes and bytes needing work after a word of plain text.
      {"\"0123456789abcdef\"", "0123456789abcdef"},
      {"\"0123456789\\n\\u0041\"", "0123456789\nA"},
      {"\"01234567\xff" "89\"", "01234567\ufffd" "89"},
      {"\"0123456789é\"", "0123456789é"},
  };
  for (const auto& [in, want] : cases) {
    auto v = Parse(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(v->get<std::string>(), want) << in;
    // Keys are read the same way.
    auto obj = Parse("{" + in + ":1}");
    ASSERT_TRUE(obj.has_value()) << in;
    EXPECT_EQ(obj->begin().key(), want) << in;
  }
}

TEST(Parse, ObjectsKeepOrderAndDuplicateKeys) {
  auto v = Parse(R"( {"b":1,"a":{"y":[true,false,null],"x":{}},"b":3} )");
  ASSERT_TRUE(v.has_value());
  // The repeated "b" takes the last value, 3, but stays in the place of its first appearance,
  // ahead of "a".
  EXPECT_EQ(Marshal(*v), R"({"b":3,"a":{"y":[true,false,null],"x":{}}})");

  auto strict = Parse(R"({"b":1,"a":2,"b":3})", Strict());
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), R"(json: duplicate key "b")");
  // Keys are compared within one object only, so the "b" of the inner object does not clash with
  // the outer one.
  EXPECT_TRUE(Parse(R"({"b":1,"a":{"b":2}})", Strict()).has_value());
}

// Wide objects find repeated keys through an index rather than by scanning: the repeat keeps
// the first position whether it comes before or after the index is built.
TEST(Parse, WideObjectsKeepOrderAndDuplicateKeys) {
  for (const int width : {3, 9, 40000}) {
    std::string text = "{";
    for (int i = 0; i < width; ++i) text += fmt::format("\"k{}\":{},", i, i);
    // The repeats come in the order k1, k0, so the strict parse below must name k1, the first
    // repeat in the text, and not the first key of the object.
    text += R"("k1":"again","k0":"again"})";
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << width;
    // The two repeats replace values and add no members, so the size stays at width.
    ASSERT_EQ(v->size(), static_cast<std::size_t>(width)) << width;
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ((*v)["k0"], "again");
    EXPECT_EQ((*v)["k1"], "again");
    // The last key is touched by neither repeat, as even the smallest width, 3, ends at k2. It
    // shows that replacing k0 and k1 left the other members alone.
    EXPECT_EQ((*v)[fmt::format("k{}", width - 1)], width - 1);

    auto strict = Parse(text, Strict());
    ASSERT_FALSE(strict.has_value()) << width;
    EXPECT_EQ(strict.error().Message(), R"(json: duplicate key "k1")");
  }
}

TEST(Parse, SyntaxErrorWinsOverRepeatedKey) {
  auto r = Parse(R"({"a":1,"a":2,})", Strict());
  ASSERT_FALSE(r.has_value());
  auto* syntax = errors::As<SyntaxError>(r.error());
  ASSERT_NE(syntax, nullptr);
  EXPECT_EQ(syntax->Message(), "invalid character '}' looking for beginning of object key string");
  // The second "a" is complete by byte 10, yet the error is the brace at byte 14: a repeated key
  // is held back until the rest of the text has proved well formed.
  EXPECT_EQ(syntax->Offset(), 14);
  // Without the trailing comma the same text is valid JSON, and the repeated key is what remains
  // to report.
  EXPECT_EQ(Parse(R"({"a":1,"a":2})", Strict()).error().Message(), R"(json: duplicate key "a")");
}

TEST(Parse, NestingLimit) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive: 10000 open lists are accepted, and the bracket that would open one
  // more is the byte refused.
  EXPECT_TRUE(Parse(nested(10000)).has_value());
  auto r = Parse(nested(10001));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");
  // The second brace already stands where a key must begin, so only failure is asked for here and
  // no message is compared.
  auto deep = Parse(std::string(100000, '{'));
  ASSERT_FALSE(deep.has_value());
}

// Objects that grow after a deep member must move that member, not copy its tree: copying made
// a text 9,000 objects deep (270 KB) take about a minute, growing with the square of the depth.
TEST(Parse, GrowingObjectsDoNotCopyTheirMembers) {
  constexpr int kDepth = 9000;
  std::string text;
  // Lives outside the lambdas so that the last tree parsed is still there for the walk at the end.
  std::optional<Json> v;
  // Every level opens with "a" holding the next level, and its eight other members follow only
  // after that whole subtree. Each object therefore has to grow while it already holds its deep
  // member.
  const auto nest = [&](int depth) {
    text.clear();
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    text += "0";
    for (int i = 0; i < depth; ++i) text += R"(,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0})";
  };
  // A failed ASSERT leaves only this lambda, not the test, so v is checked again before it is
  // dereferenced.
  const auto parse = [&] {
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value());
    v = std::move(*parsed);
  };
  EXPECT_TRUE(::platform::testing::GrowsLinearly(kDepth / 10, nest, parse));
  ASSERT_TRUE(v);
  const Json* inner = &*v;
  // Needs a tree of kDepth levels. Each has nine members, "a" and the eight after it, and the loop
  // goes down through "a" without recursion until it reaches the innermost 0.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(inner->size(), 9u);
    EXPECT_EQ(inner->back(), 0);
    inner = &(*inner)["a"];
  }
  EXPECT_EQ(*inner, 0);
}

// The room given to objects and lists up front is bounded by the text's size, and an object's
// first member brings no more: a text of many one-member objects once doubled its memory.
TEST(Parse, ManySmallObjectsCostMemoryNearTheirText) {
  std::string text = "[";
  // Eight bytes per object make about 16 MB of text. The 0 appended afterwards gives the last
  // comma an element to precede.
  for (int i = 0; i < 2000000; ++i) text += R"({"a":0},)";
  text += "0]";
  auto run = platform::testing::RunInChild([&] { return Parse(text).has_value(); });
  EXPECT_TRUE(run.ok);
  // The parse must succeed in any case; only the memory figure depends on this condition. The
  // limit comes to 20 times 16,000,003 bytes plus 64 MiB, about 387 MB.
  if (platform::testing::BoundHolds("peak memory")) {
    EXPECT_LT(run.peak_bytes, static_cast<long long>(20 * text.size() + (64 << 20)));
  }
}

TEST(Parse, RoundTripOfGoOutputIsByteIdentical) {
  const std::string text =
      R"({"kind":"Image","n":[0,-1,1.5,1e+21,1e-7,18446744073709551615],"s":"\u003c\u2028\ufffd\n","o":{"z":null,"a":[]}})";
  // A replacement character decoded from \ufffd is written back as itself, as Go does.
  auto replaced = Parse(text);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(Marshal((*replaced)["s"]), "\"\\u003c\\u2028\ufffd\\n\"");
  // The same document with é in place of the escape, a form that Marshal reproduces byte for byte.
  const std::string go_text =
      R"({"kind":"Image","n":[0,-1,1.5,1e+21,1e-7,18446744073709551615],"s":"\u003c\u2028é\n","o":{"z":null,"a":[]}})";
  auto v = Parse(go_text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Marshal(*v), go_text);
}

}  // namespace
}  // namespace platform::gojson
