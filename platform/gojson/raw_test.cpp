/*
 * Checks raw JSON text on its way through the library: compacting it, carrying it inside a tree as
 * a RawValue that Marshal writes out, and finding the span of text behind each value of a parsed
 * tree. Spans are looked up by node address, so those tests keep both the tree and its text alive
 * and unchanged while they use the index. Beside fixed examples there are random documents, text
 * that does not belong to the tree, and a document nested 10000 deep.
 */
#include "platform/gojson/raw.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/gojson/gojson.h"
#include "platform/gojson/parse.h"

namespace platform::gojson {
namespace {

using Json = nlohmann::ordered_json;

TEST(Compact, KeepsTokensAndDropsSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"b\" : 1.50 , \"a\" : [ 1e2 , true , null ] } ", R"({"b":1.50,"a":[1e2,true,null]})"},
      {R"("a <b> & \u0041 \" \\")", R"("a \u003cb\u003e \u0026 \u0041 \" \\")"},
      {"\"line\xe2\x80\xa8sep\"", R"("line\u2028sep")"},
      {R"({"k":{"k":"v"}, "k":2})", R"({"k":{"k":"v"},"k":2})"},
      {"-0", "-0"},
      // Valid text whatever the range of its numbers: written as it stands, not refused.
      {" [ 1e400 , -1e-400 , 123456789012345678901234567890 ] ", "[1e400,-1e-400,123456789012345678901234567890]"},
  };
  for (const auto& c : cases) {
    auto got = Compact(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // With escaping off the three HTML characters pass through as they are.
  EXPECT_EQ(*Compact(R"("<&>")", false), R"("<&>")");
}

TEST(Compact, RefusesWhatIsNotOneValue) {
  for (std::string_view bad : {"", "{", "1 2", "{\"a\":}", "nul", "\"\\x\""}) {
    EXPECT_FALSE(Compact(bad)) << bad;
  }
  EXPECT_EQ(Compact("{").error().Message(), "unexpected end of JSON input");
}

TEST(RawValue, WrittenCompactedInPlace) {
  Json doc = Json::object();
  doc["x"] = RawValue(" [1.0, {\"z\":1, \"a\":\"<\"}] ");
  doc["y"] = 2;
  EXPECT_EQ(Marshal(doc), R"({"x":[1.0,{"z":1,"a":"\u003c"}],"y":2})");
  // Raw text is laid out again at the depth where it sits, so its inner lines are indented as part
  // of the document, while 1.0 keeps its spelling.
  EXPECT_EQ(Marshal(doc, {.indent = "  "}),
            "{\n  \"x\": [\n    1.0,\n    {\n      \"z\": 1,\n      \"a\": \"\\u003c\"\n    }\n  ],\n  \"y\": 2\n}");
  // An empty object stays on one line even when an indent is set.
  EXPECT_EQ(Marshal(RawValue("{ }"), {.indent = " "}), "{}");
  EXPECT_EQ(Marshal(RawValue("{\"n\": 1e400}")), R"({"n":1e400})");
  Options no_html;
  no_html.escape_html = false;
  EXPECT_EQ(Marshal(RawValue(R"("<")"), no_html), R"("<")");
  EXPECT_TRUE(IsRaw(doc["x"]));
  // Binary data without the raw subtype is not raw text; Marshal writes it as a base64 string, so
  // the bytes 1 and 2 become AQI=.
  EXPECT_FALSE(IsRaw(Json::binary({1, 2})));
  EXPECT_EQ(Marshal(Json::binary({1, 2})), R"("AQI=")");
}

TEST(RawValue, BrokenTextFailsAndNeverLeaks) {
  Json doc = Json::object();
  // Copied unchecked, this text would end its own value and add a second member to doc. It has to
  // be refused as a whole, not cut at the first complete value.
  doc["x"] = RawValue("{\"a\":1}, \"injected\":true");
  auto strict = TryMarshal(doc);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character ',' after top-level value");
  // Marshal cannot report the error, so null takes the place of the broken value and the document
  // around it stays valid.
  EXPECT_EQ(Marshal(doc), R"({"x":null})");
  EXPECT_FALSE(TryMarshal(RawValue("")));
}

TEST(ValueSpans, EveryValueMapsToItsText) {
  const std::string text = R"( { "a" : [ 1.50 , "x\"]" , { } , [ ] ] , "b" : { "c" : null } } )";
  auto root = Parse(text);
  ASSERT_TRUE(root);
  auto spans = ValueSpans(text, *root);
  // The text has one space at each end, and the root's span leaves out both.
  EXPECT_EQ(spans.at(&*root), text.substr(1, text.size() - 2));
  // Looks up a key that exists, so nothing is inserted and the node addresses used as keys in
  // spans stay valid.
  const Json& a = (*root)["a"];
  EXPECT_EQ(spans.at(&a), R"([ 1.50 , "x\"]" , { } , [ ] ])");
  EXPECT_EQ(spans.at(&a[0]), "1.50");
  // The escaped quote and the bracket belong to the string, so neither may end the span early.
  EXPECT_EQ(spans.at(&a[1]), R"("x\"]")");
  EXPECT_EQ(spans.at(&a[2]), "{ }");
  EXPECT_EQ(spans.at(&a[3]), "[ ]");
  EXPECT_EQ(spans.at(&(*root)["b"]["c"]), "null");
}

TEST(ValueSpans, KeyNamedTwiceKeepsTheLastValuesSpans) {
  // The earlier value has members and elements that the kept one lacks.
  const std::string text = R"({"k":{"x":[1,2,3],"y":{"z":1}},"k":{"y":[9]}})";
  auto root = Parse(text);
  ASSERT_TRUE(root);
  // The walk meets the first "k" with the kept node beside it: "x" is not in that node and "y" is
  // a list there, so both are passed over. The second "k" then overwrites the span recorded for
  // the first.
  auto spans = ValueSpans(text, *root);
  EXPECT_EQ(spans.at(&(*root)["k"]), R"({"y":[9]})");
  EXPECT_EQ(spans.at(&(*root)["k"]["y"]), "[9]");
  EXPECT_EQ(spans.at(&(*root)["k"]["y"][0]), "9");
}

// Random documents with random white space, keys named twice and escapes: every value's span
// parses back to the value.
TEST(ValueSpans, RandomDocumentsSpanTheirValues) {
  // A fixed seed makes every run produce the same documents.
  std::mt19937 rng(34);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto space = [&] { return std::string(pick(3), " \n\t"[pick(3)]); };
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Past depth 4 only the four scalars can be chosen, which ends the recursion.
    switch (depth > 4 ? pick(4) : pick(6)) {
      case 0: return "1.50";
      // Quotes, backslashes and closing brackets inside a string would mislead a walk that did not
      // track strings.
      case 1: return R"("a\"b\\]}")";
      case 2: return "null";
      case 3: return "-0e+1";
      case 4: {
        std::string out = "[" + space();
        for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + space() + gen(depth + 1) + space();
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        // Only k0 and k1 are possible names, so an object with three members is bound to repeat
        // one.
        for (int i = 0, n = pick(4); i < n; ++i)
          out += (i ? "," : "") + space() + "\"k" + std::to_string(pick(2)) + "\"" + space() + ":" + gen(depth + 1);
        return out + space() + "}";
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    const std::string text = space() + gen(0) + space();
    auto root = Parse(text);
    ASSERT_TRUE(root) << text;
    auto spans = ValueSpans(text, *root);
    std::function<void(const Json&)> check = [&](const Json& v) {
      // An ASSERT here returns from this call of the lambda only; the nodes still to be visited by
      // its callers are checked all the same.
      ASSERT_TRUE(spans.contains(&v)) << text;
      auto back = Parse(spans.at(&v));
      ASSERT_TRUE(back) << text << " span " << spans.at(&v);
      EXPECT_EQ(*back, v) << text << " span " << spans.at(&v);
      if (v.is_structured())
        for (const auto& e : v) check(e);
    };
    check(*root);
  }
}

TEST(ValueSpans, TextOfAnotherTreeStaysInBounds) {
  auto root = Parse(R"({"a":[1,{"b":"c"}],"d":{"e":[[]]}})");
  ASSERT_TRUE(root);
  // These inputs stop in the middle of a token or have another shape than the tree. The one ending
  // in a backslash makes the walker step beyond the end, to position 9 of 7 bytes, and the
  // recorded span must still be cut at 7.
  for (std::string_view other : {"", "{", R"({"a":[1,{"b")", "[[[[", R"({"a":"\)", "}}}", R"({"d":{"e":{"f":1}}})"}) {
    auto spans = ValueSpans(other, *root);
    for (const auto& [node, span] : spans) {
      // Wrong spans are acceptable here, and so are empty ones at the very end, but none may reach
      // outside the text given.
      EXPECT_GE(span.data(), other.data());
      EXPECT_LE(span.data() + span.size(), other.data() + other.size());
    }
  }
}

TEST(ValueSpans, DeepestDocumentWithoutRecursion) {
  const std::size_t depth = 10000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  auto root = Parse(text);
  ASSERT_TRUE(root);
  auto spans = ValueSpans(text, *root);
  // One entry per list, the innermost empty one included.
  EXPECT_EQ(spans.size(), depth);
  EXPECT_EQ(spans.at(&*root).size(), text.size());
}

}  // namespace
}  // namespace platform::gojson
