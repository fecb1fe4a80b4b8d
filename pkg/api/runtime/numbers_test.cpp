// A number is judged only by the member that reads it, as Go's decoder judges it (and, for
// free-form members, as Kubernetes' decoder does): members nobody knows are skipped whatever
// they hold, raw members keep the text as written, typed members refuse what their type cannot
// hold with the number's text as read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/api/apitest/decode_paths.h"
#include "pkg/api/runtime/codec.h"
#include "pkg/api/runtime/testdata/shared/types.gen.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::runtime {
namespace {

using testdata::shared::Numbers;

constexpr std::string_view kBeyondFloat64 = "1e400";
constexpr std::string_view kTwoTo63 = "9223372036854775808";
constexpr std::string_view kTwoTo64Less1 = "18446744073709551615";

// Go's refusal of the number `lit` by member `key` of Go type `type`.
std::string Refused(std::string_view lit, std::string_view key, std::string_view type) {
  return fmt::format("error: json: cannot unmarshal number {} into Go struct field Numbers.{} of type {}", lit, key,
                     type);
}

// Reads `text` into a Numbers both ways; both must agree. "ok " and the record as written after
// reading, else the error.
std::string Read(const std::string& text) {
  const std::string direct = apitest::ReadOnePath(text, Numbers{}, true);
  const std::string tree = apitest::ReadOnePath(text, Numbers{}, false);
  EXPECT_EQ(direct, tree) << text;
  const auto nl = direct.find('\n');
  if (direct.substr(0, nl) != "ok") return direct.substr(0, nl);
  return "ok " + direct.substr(nl + 1);
}

// What Read gives for a record whose only member `key` is written as `value`; a cell that holds an
// error stays as it is.
std::string Holding(std::string_view key, const std::string& value) {
  if (value.starts_with("error: ")) return value;
  return fmt::format(R"(ok {{"{}":{}}})", key, value);
}

TEST(Numbers, EachMemberReadsANumberAsGoDoes) {
  struct Row {
    std::string_view lit;
    std::string count, big, ratio, any;  // int32, int64, float64, interface{}
  };
  const Row rows[] = {
      {kBeyondFloat64, Refused(kBeyondFloat64, "count", "int32"), Refused(kBeyondFloat64, "big", "int64"),
       Refused(kBeyondFloat64, "ratio", "float64"), Refused(kBeyondFloat64, "any", "float64")},
      {"-0", "0", "0", "-0", "0"},
      {"1.0", Refused("1.0", "count", "int32"), Refused("1.0", "big", "int64"), "1", "1"},
      {"1e2", Refused("1e2", "count", "int32"), Refused("1e2", "big", "int64"), "100", "100"},
      {"-1E+2", Refused("-1E+2", "count", "int32"), Refused("-1E+2", "big", "int64"), "-100", "-100"},
      {kTwoTo63, Refused(kTwoTo63, "count", "int32"), Refused(kTwoTo63, "big", "int64"), "9223372036854776000",
       "9223372036854776000"},
      {"-9223372036854775808", Refused("-9223372036854775808", "count", "int32"), "-9223372036854775808",
       "-9223372036854776000", "-9223372036854775808"},
      {kTwoTo64Less1, Refused(kTwoTo64Less1, "count", "int32"), Refused(kTwoTo64Less1, "big", "int64"),
       "18446744073709552000", "18446744073709552000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lit);
    const std::string lit(r.lit);
    // Nobody reads a member that is not known, nor looks at its number.
    EXPECT_EQ(Read(R"({"zzz":)" + lit + R"(,"count":7})"), Holding("count", "7"));
    EXPECT_EQ(Read(R"({"zzz":{"deep":[)" + lit + "]}}"), "ok {}");
    // A raw member keeps the text as written (compacted).
    EXPECT_EQ(Read(R"({"raw":)" + lit + "}"), Holding("raw", lit));
    EXPECT_EQ(Read(R"({"raw": [ )" + lit + " ] }"), Holding("raw", "[" + lit + "]"));
    // A text member refuses any number without naming it.
    EXPECT_EQ(Read(R"({"text":)" + lit + "}"),
              "error: json: cannot unmarshal number into Go struct field Numbers.text of type string");
    EXPECT_EQ(Read(R"({"count":)" + lit + "}"), Holding("count", r.count));
    EXPECT_EQ(Read(R"({"big":)" + lit + "}"), Holding("big", r.big));
    EXPECT_EQ(Read(R"({"ratio":)" + lit + "}"), Holding("ratio", r.ratio));
    EXPECT_EQ(Read(R"({"any":)" + lit + "}"), Holding("any", r.any));
    // Inside a free-form map, at any depth, as inside interface{}; an error names the map member.
    std::string in_map = r.any;
    if (in_map.starts_with("error: ")) in_map.replace(in_map.find("Numbers.any"), 11, "Numbers.free");
    else in_map = R"({"a":{"b":[0,)" + in_map + "]}}";
    EXPECT_EQ(Read(R"({"free":{"a":{"b":[0,)" + lit + "]}}}"), Holding("free", in_map));
  }
}

TEST(Numbers, ErrorsQuoteTheNumberAsWritten) {
  // The text decoder reads integers itself; a number it cannot take is quoted as written, not as
  // the value it parsed to.
  for (std::string_view lit : {"1.0", "1.50", "2e0", "0.1e1", "3000000000"})
    EXPECT_EQ(Read(R"({"count": )" + std::string(lit) + " }"), Refused(lit, "count", "int32"));
}

}  // namespace
}  // namespace pkg::api::runtime
