/*
 * Feeds engine output as text to ParseGossResult, hands the parsed result to extractGossFailures,
 * and compares error messages, summary counts and the written JSON. Small literal documents cover
 * the decoding rules, while generated ones reach the limits on nesting, indentation and number of
 * results. Extraction works only on what parsing returned, so a fault in decoding can surface as a
 * difference in the written text. Messages are compared word for word, so changing an error text
 * or a limit means changing the expectations here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/goss/goss.h"
#include "platform/gojson/parse.h"
#include "platform/stack/stack.h"
#include "platform/testing/growth.h"

namespace internal::goss {
namespace {

// Three results under a summary that claims ten tests: one passes, one fails, and the third has
// "result" 1 although "successful" is true. The second carries an unknown member and a "meta"
// whose keys are out of order, so both skipping and sorting are exercised. The counts are read
// from the summary and not derived from the list, which is why 10 is a valid total here.
constexpr const char* kTwoOfTen =
    R"({"results":[{"successful":true,"result":0,"title":"ok"},)"
    R"({"successful":false,"result":1,"resource-id":"nginx","resource-type":"Service","property":"running",)"
    R"("expected":["true"],"found":["false"],"human":"Expected\n    <bool>: false\nto equal true",)"
    R"("meta":{"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}},"duration":12,"test-type":0,"err":"x & y",)"
    R"("summary-line":"Service: nginx: running: Expected true","unknown":{"deep":[1]}},)"
    R"({"result":1,"successful":true,"meta":null,"title":"t"}],)"
    R"("summary":{"failed-count":2,"test-count":10,"total-duration":555,"extra":"x"}})";

// The format picks the path: "json" is cut out, parsed and decoded, while for other formats a
// search for "Failures:" or "FAIL" sets the failed count to 1. The search minds case, so "Count:
// 3, Failed: 0" matches neither word and leaves the count at 0.
TEST(ParseGossResult, Outputs) {
  struct Case {
    const char* name;
    std::string output, format;
    std::string error;  // empty: parses
    // Compared only when the case parses. The test count stays 0 for the formats other than
    // "json", as a text search sets nothing but the failed count.
    int64_t failed = 0, tests = 0;
  };
  const std::vector<Case> cases = {
      {"a banner around the JSON", "Starting goss...\n" + std::string(kTwoOfTen) + "\nDone.\n", "json", "", 2, 10},
      {"blank lines around", "\n\n" + std::string(kTwoOfTen) + "\n\n", "json", "", 2, 10},
      {"no brace", "goss: command not found", "json",
       "failed to parse goss json output: no JSON found in output, raw output: goss: command not found"},
      {"braces the wrong way round", "} oops {", "json",
       "failed to parse goss json output: no JSON found in output, raw output: } oops {"},
      {"empty", "", "json", "failed to parse goss json output: output is empty"},
      {"wrong type", R"({"summary":{"failed-count":"2"}})", "json",
       "failed to parse goss json output: json: cannot unmarshal string into Go struct field "
       "GossSummary.summary.failed-count of type int64, raw output: {\"summary\":{\"failed-count\":\"2\"}}"},
      {"fraction for an integer", R"({"results":[{"result":1.5}]})", "json",
       "failed to parse goss json output: json: cannot unmarshal number 1.5 into Go struct field "
       "GossTestResult.results.result of type int64, raw output: {\"results\":[{\"result\":1.5}]}"},
      // A number beyond float64 is judged only where a field reads it, as Go's decoder does.
      {"huge number in unknown members", R"({"x":1e400,"summary":{"failed-count":1,"y":[-2e999]},"results":[{"z":1e400}]})",
       "json", "", 1, 0},
      {"huge number for an integer", R"({"summary":{"test-count":1e400}})", "json",
       "failed to parse goss json output: json: cannot unmarshal number 1e400 into Go struct field "
       "GossSummary.summary.test-count of type int64, raw output: {\"summary\":{\"test-count\":1e400}}"},
      {"huge number in meta", R"({"results":[{"meta":{"a":[1,1e400]}}]})", "json",
       "failed to parse goss json output: json: cannot unmarshal number 1e400 into Go struct field "
       "GossTestResult.results.meta of type float64, raw output: {\"results\":[{\"meta\":{\"a\":[1,1e400]}}]}"},
      // Of several, the error names the first in the text.
      {"huge numbers in meta", R"({"results":[{"meta":{"a":[1,1e400],"b":2e400}}]})", "json",
       "failed to parse goss json output: json: cannot unmarshal number 1e400 into Go struct field "
       "GossTestResult.results.meta of type float64, raw output: "
       "{\"results\":[{\"meta\":{\"a\":[1,1e400],\"b\":2e400}}]}"},
      {"list where an object belongs", R"({"summary":[]})", "json",
       "failed to parse goss json output: json: cannot unmarshal array into Go struct field GossResult.summary "
       "of type goss.GossSummary, raw output: {\"summary\":[]}"},
      {"broken JSON", "{\"summary\": }", "json",
       "failed to parse goss json output: invalid character '}' looking for beginning of value, raw output: "
       "{\"summary\": }"},
      {"keys in another case, nulls", R"({"Summary":{"Failed-Count":3,"test-count":null},"results":null})", "json",
       "", 3, 0},
      {"pretty with FAIL", "Failures/Skipped:\n\nFAIL", "pretty", "", 1, 0},
      {"pretty with Failures:", "Failures: 1", "documentation", "", 1, 0},
      {"pretty passing", "Count: 3, Failed: 0", "pretty", "", 0, 0},
      {"lower-case fail is no failure", "fail", "pretty", "", 0, 0},
      {"empty pretty output", "", "pretty", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGossResult(c.output, c.format);
    // A failed parse holds no result, so the loop must move on before the counts are dereferenced.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Summary.FailedCount, c.failed);
    EXPECT_EQ(got->Summary.TestCount, c.tests);
  }
}

// The span runs from the first opening brace to the last closing one, whatever lies between. In
// the first case these are at offsets 2 and 10, so 9 characters are kept, " c " included; whether
// that is valid JSON is left to the parser.
TEST(ExtractJSONFromOutput, Span) {
  EXPECT_EQ(extractJSONFromOutput("a {b} c {d} e"), "{b} c {d}");
  EXPECT_EQ(extractJSONFromOutput("only {"), "");
  EXPECT_EQ(extractJSONFromOutput("only }"), "");
  EXPECT_EQ(extractJSONFromOutput("{}"), "{}");
}

TEST(ExtractGossFailures, FileIsPinned) {
  auto parsed = ParseGossResult(kTwoOfTen, "json");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  auto failures = extractGossFailures(*parsed);
  ASSERT_TRUE(failures.has_value());
  EXPECT_EQ(*failures, R"([
  {
    "duration": 12,
    "err": "x \u0026 y",
    "expected": [
      "true"
    ],
    "found": [
      "false"
    ],
    "human": "Expected\n    \u003cbool\u003e: false\nto equal true",
    "meta": {
      "a": {
        "b": null,
        "y": [
          {
            "c": 2,
            "d": 1
          }
        ]
      },
      "z": 1
    },
    "property": "running",
    "resource-id": "nginx",
    "resource-type": "Service",
    "result": 1,
    "successful": false,
    "summary-line": "Service: nginx: running: Expected true",
    "test-type": 0,
    "title": ""
  },
  {
    "duration": 0,
    "expected": null,
    "found": null,
    "human": "",
    "property": "",
    "resource-id": "",
    "resource-type": "",
    "result": 1,
    "successful": true,
    "summary-line": "",
    "test-type": 0,
    "title": "t"
  }
])");
}

// Failures are picked by looking at the results alone, so a "failed-count" of 3 beside one passing
// result still gives null. The list is created on the first failure; until then it is null rather
// than an empty array.
TEST(ExtractGossFailures, NothingFailedIsNull) {
  for (const char* doc : {R"({"results":[{"successful":true,"result":0}],"summary":{"failed-count":3}})",
                          R"({"results":[]})", "{}"}) {
    SCOPED_TRACE(doc);
    auto parsed = ParseGossResult(doc, "json");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*extractGossFailures(*parsed), "null");
  }
  // Empty is not the same as absent: {} and [] are written as they came, while a missing "meta" is
  // omitted and a missing list becomes null.
  auto empty_meta = ParseGossResult(R"({"results":[{"result":1,"meta":{},"expected":[]}]})", "json");
  auto text = *extractGossFailures(*empty_meta);
  EXPECT_NE(text.find("\"meta\": {}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"expected\": []"), std::string::npos) << text;
}

// A deeply nested "meta" (the parser takes up to 10000 levels) is written back whole.
TEST(ExtractGossFailures, DeepMeta) {
  // Nested objects under "meta" cost 2*d*d + 8*d bytes of indentation for depth d, as IndentBytes
  // counts them from level 2. For 3000 that is 18,024,000, well below the limit of 67,108,864.
  const int depth = 3000;
  std::string meta;
  for (int i = 0; i < depth; ++i) meta += "{\"k\":";
  meta += "1";
  meta.append(depth, '}');
  auto parsed = ParseGossResult(R"({"results":[{"result":1,"meta":)" + meta + "}]}", "json");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message().substr(0, 200);
  auto text = extractGossFailures(*parsed);
  ASSERT_TRUE(text.has_value());
  // One opening brace for each level, plus one for the failed test's own record.
  EXPECT_EQ(std::count(text->begin(), text->end(), '{'), depth + 1);
}

// On a worker thread of 1 MiB, a "meta" as deep as its indentation may grow is read and written
// back, one as deep as the parser goes is read and refused for its indentation, and one level
// more is the parser's error.
TEST(ExtractGossFailures, DeepMetaOnASmallStack) {
  auto doc = [](int depth) {
    std::string meta;
    for (int i = 0; i < depth; ++i) meta += "{\"k\":";
    meta += "1" + std::string(depth, '}');
    return R"({"results":[{"result":1,"meta":)" + meta + "}]}";
  };
  // By the same sum, 5000 levels need 50,040,000 bytes, which still fits the limit.
  const int written = 5000;       // some 50 MiB of indentation
  const int parsed = 10000 - 3;  // the document's own three levels and the meta's
  std::string at_written, at_parsed, beyond;
  ASSERT_TRUE(platform::stack::RunOnThread(
      [&] {
        // Folds the three outcomes into one string: a parse error with its prefix, an extraction
        // error, or the count of opening braces written. The strings live outside the thread's
        // function, so the comparisons can be made after it.
        auto what = [](const std::string& text) {
          auto r = ParseGossResult(text, "json");
          // The raw output quoted in the message is the whole document, so it is cut off before
          // comparing.
          if (!r) return "parse: " + r.error().Message().substr(0, r.error().Message().find(", raw output"));
          auto f = extractGossFailures(*r);
          return f ? std::to_string(std::count(f->begin(), f->end(), '{')) : f.error().Message();
        };
        at_written = what(doc(written));
        at_parsed = what(doc(parsed));
        beyond = what(doc(parsed + 1));
      },
      std::size_t{1} << 20));
  EXPECT_EQ(at_written, std::to_string(written + 1));
  EXPECT_EQ(at_parsed, "failed to marshal failures: \"meta\" nested too deep to write in 67108864 bytes of indentation");
  // One level more makes 9998 for "meta" and 3 around it, 10001 in all, so the parser refuses the
  // text before any indentation is counted.
  EXPECT_EQ(beyond, "parse: failed to parse goss json output: invalid character '{' exceeded max depth");
}

// Each result, even an empty "{}", becomes a record of its own and an entry of a few hundred bytes
// in the failures file: the guest may not ask for more results than a suite could hold.
TEST(ParseGossResult, TooManyResults) {
  // The text starts with one result and the loop adds kMaxResults more, so the list is exactly one
  // over the limit.
  std::string doc = R"({"results":[{})";
  for (std::size_t i = 0; i < kMaxResults; ++i) doc += ",{}";
  doc += "]}";
  auto parsed = ParseGossResult(doc, "json");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Message().starts_with("failed to parse goss json output: more than 100000 results, raw output: "))
      << parsed.error().Message().substr(0, 200);
  // The text ends in ",{}]}", five characters, of which the first three are the last result.
  // Removing them leaves exactly kMaxResults, which must be accepted since only a larger count is
  // refused.
  doc.erase(doc.size() - 5, 3);
  EXPECT_TRUE(ParseGossResult(doc, "json").has_value());
}

// Indentation grows with the square of the nesting: a "meta" of a few tens of kilobytes from the
// guest would be written as a file of gigabytes, so one nested that deep is refused.
TEST(ExtractGossFailures, MetaTooDeepToIndent) {
  // 7000 levels parse, being under the parser's depth limit, but would need 98,056,000 bytes of
  // indentation against the 67,108,864 allowed. Lists are counted just as objects are.
  const int depth = 7000;
  std::string meta(depth, '[');
  meta += "1";
  meta.append(depth, ']');
  auto parsed = ParseGossResult(R"({"results":[{"result":1,"meta":)" + meta + "}]}", "json");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message().substr(0, 200);
  auto text = extractGossFailures(*parsed);
  ASSERT_FALSE(text.has_value()) << text->size();
  EXPECT_EQ(text.error().Message(),
            "failed to marshal failures: \"meta\" nested too deep to write in 67108864 bytes of indentation");
}

// A wide "meta" from the guest is sorted in time that grows with its size, not its square: ten
// times the keys take about ten times as long.
TEST(ExtractGossFailures, WideMeta) {
  // Kept outside both lambdas so that one can parse and the other only extract. The call inside
  // decltype is never evaluated; it merely names the type.
  std::optional<decltype(ParseGossResult("", "json"))> parsed;
  const auto wide = [&](int width) {
    std::string meta = "{";
    // Keys are written from the highest number down, so the sort has to move them. Width 2 gives
    // {"k2":[{"v2":1,"a":2}],"k1":[{"v1":1,"a":2}]}; the doubled braces are fmt's way to write a
    // single one.
    for (int i = width; i > 0; --i) meta += fmt::format("{}\"k{}\":[{{\"v{}\":1,\"a\":2}}]", i < width ? "," : "", i, i);
    meta += "}";
    parsed = ParseGossResult(R"({"results":[{"result":1,"meta":)" + meta + "}]}", "json");
    ASSERT_TRUE(parsed->has_value()) << parsed->error().Message().substr(0, 200);
  };
  std::optional<decltype(extractGossFailures(**parsed))> text;
  const auto extract = [&] { text = extractGossFailures(**parsed); };
  EXPECT_TRUE(::platform::testing::GrowsLinearly(10000, wide, extract));
  ASSERT_TRUE(text && text->has_value());
  // The closing quote in the pattern keeps "k1" from matching inside "k10". As a prefix, "k1"
  // sorts first, so its object is also where the first "a" is found, ahead of "v1".
  EXPECT_LT((*text)->find("\"k1\""), (*text)->find("\"k10\""));
  EXPECT_LT((*text)->find("\"a\": 2"), (*text)->find("\"v1\": 1"));
  // This key exists only at ten times the starting width, so the text being checked comes from a
  // run at the larger size.
  EXPECT_NE((*text)->find("\"k100000\""), std::string::npos);
}

}  // namespace
}  // namespace internal::goss
