/*
 * Fixes the exact text the encoder produces, from single strings and numbers up to nested
 * documents. Results are compared as complete strings, so a change in spacing, escaping, number
 * form or member order makes a test fail. Documents are built with the JSON library or parsed from
 * literals whose member order matters. Marshal and TryMarshal are run on the same non-finite
 * values to pin down how they differ.
 */
#include "platform/gojson/gojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::gojson {
namespace {

using Json = nlohmann::ordered_json;

TEST(AppendQuotedString, EscapesAsGo) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // The row that starts with a NUL byte passes its length, because a plain literal would end at
  // that byte. In the same row 0x7f stays as it is, since only bytes below 0x20 are escaped as
  // control characters. The U+FFFD that ends the row of non-ASCII characters is valid input and
  // must pass through, unlike the invalid bytes in the rows below it.
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"", true, R"("")"},
      {"a\"b\\c/d", true, R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"x\u2028y\u2029z", true, R"("x\u2028y\u2029z")"},
      {"x\u2028y\u2029z", false, R"("x\u2028y\u2029z")"},
      {"é€😀\ufffd", true, "\"é€😀\ufffd\""},
      {"\xff", true, R"("\ufffd")"},
      {"a\xe2\x82", true, R"("a\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},             // overlong form
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuotedString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << "input " << c.in << " html " << c.html;
  }
}

TEST(FormatFloat, GoJSONForm) {
  // 1e20 and 1e21 lie on either side of the upper bound, 1e-6 and 1e-7 on either side of the lower
  // one. 1.2345678901234568e20 has 17 digits but needs 21 places before the point, so four zeros
  // are added. 5e-324 and the maximum are the smallest and largest positive doubles.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(FormatFloat(f), want) << f;

  // A float32 is written with its own shortest digits, and the bounds are compared in float32:
  // float32(1e-6) lies just below 1e-6 as a float64.
  const std::pair<float, std::string> cases32[] = {
      {0.1f, "0.1"},    {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
      {1e21f, "1e+21"}, {3.4028235e38f, "3.4028235e+38"}, {16777216.0f, "16777216"},
  };
  // Each f is widened to double for the call, which loses nothing, and the 32 asks for the digits
  // of the float. Without it 0.1f would come out as 0.10000000149011612.
  for (const auto& [f, want] : cases32) EXPECT_EQ(FormatFloat(f, 32), want) << f;
}

TEST(AppendQuotedString, LongFormsOfBackspaceAndFormFeed) {
  std::string out;
  // The final false turns off the short forms of backspace and form feed only, so the line feed is
  // still written as \n.
  AppendQuotedString(out, "\b\f\n", true, false);
  EXPECT_EQ(out, R"("\u0008\u000c\n")");
}

TEST(Marshal, ScalarsAndContainers) {
  // The largest unsigned value does not fit a signed 64-bit integer, so it checks that unsigned
  // numbers have their own path. The four bytes of the binary row leave one over after a group of
  // three, hence the "==" at the end of its base64 text. The parsed document is already compact
  // and must come back unchanged.
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(2.5), "2.5"},
      {Json("<x>"), R"("\u003cx\u003e")"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::binary({'h', 'i', '!', '?'}), R"("aGkhPw==")"},
      {Json::binary({}), R"("")"},
      {Json::parse(R"({"b":1,"a":[1,"x",null,{}],"c":{"z":[],"y":true}})"),
       R"({"b":1,"a":[1,"x",null,{}],"c":{"z":[],"y":true}})"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Marshal(v), want) << v.dump();
}

TEST(Marshal, SortKeysAtEveryLevelInByteOrder) {
  const Json v = Json::parse(R"({"b":{"y":1,"X":2,"x":3},"a":[{"d":1,"c":2}],"B":0,"a2":1,"a10":2})");
  // 'B' (0x42) sorts before 'a' (0x61), and "a10" before "a2" because '1' is below '2'; digits in
  // keys are not read as numbers. List elements keep their places while the object inside the list
  // is sorted.
  EXPECT_EQ(Marshal(v, {.sort_keys = true}),
            R"({"B":0,"a":[{"c":2,"d":1}],"a10":2,"a2":1,"b":{"X":2,"x":3,"y":1}})");
  // Without sorting the members keep their order, as struct fields do.
  EXPECT_EQ(Marshal(v), R"({"b":{"y":1,"X":2,"x":3},"a":[{"d":1,"c":2}],"B":0,"a2":1,"a10":2})");
}

TEST(Marshal, IndentLayoutMatchesMarshalIndent) {
  const Json v = Json::parse(
      R"({"name":"a&b","list":[1,2.5,{"k":"v"}],"empty_list":[],"empty_map":{},"nested":{"deep":[[]]}})");
  // An empty container stays on one line at any depth: the inner list of "deep" gets a line of its
  // own but is not opened up.
  EXPECT_EQ(Marshal(v, {.indent = "  "}),
            "{\n"
            "  \"name\": \"a\\u0026b\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"deep\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  // The prefix starts every line but the first; a final line feed only when asked.
  Options custom;
  // The prefix comes once per line and the indent once per level, so the member at depth 2 starts
  // with "> " and two tabs.
  custom.prefix = "> ";
  custom.indent = "\t";
  custom.escape_html = false;
  custom.final_newline = true;
  EXPECT_EQ(Marshal(Json::parse(R"([1,{"a":"<"}])"), custom),
            "[\n> \t1,\n> \t{\n> \t\t\"a\": \"<\"\n> \t}\n> ]\n");
  EXPECT_EQ(Marshal(Json::parse("[]"), {.indent = "  ", .final_newline = true}), "[]\n");
  // Keys are escaped like values.
  EXPECT_EQ(Marshal(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
  Options raw;
  raw.escape_html = false;
  EXPECT_EQ(Marshal(Json{{"<k>", 1}}, raw), R"({"<k>":1})");
}

TEST(Marshal, NonFiniteFloats) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string> cases[] = {
      {nan, "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& [f, msg] : cases) {
    // The bad value sits in a list inside an object, so the error has to pass up through both
    // levels, while the lenient form must replace that one element and keep the rest.
    const Json v = {{"a", Json::array({1, f})}};
    auto r = TryMarshal(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), msg);
    EXPECT_EQ(Marshal(v), R"({"a":[1,null]})");
  }
  EXPECT_EQ(TryMarshal(Json{{"a", 1.5}}).value(), R"({"a":1.5})");
}

}  // namespace
}  // namespace platform::gojson
