/*
 * Exercises the quantity codec from JSON text to a decoded value and back to text, then its
 * emptiness tests on a default and a small value. The Read helper turns each outcome, result or
 * error, into one string so that a table of inputs can be compared directly.
 */
#include "pkg/api/resource/quantity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/gojson/gojson.h"

namespace pkg::api::resource {
namespace {

// Reads `text` (a JSON value) into a quantity that held "7" and writes it again, or gives the error.
std::string Read(const std::string& text) {
  auto in = runtime::ParseJSON(text);
  if (!in) return "parse: " + in.error().Message();
  // The old value makes the null case meaningful: "0" comes back because decoding null resets the
  // quantity, not because it started at zero.
  auto q = ::platform::quantity::Parse("7");
  // The text goes along as the source, so a bare 1e3 is parsed as spelled and keeps its exponent
  // form.
  if (auto st = runtime::DecodeValue(codec::kQuantity, *in, &*q, text); !st) return "error: " + st.error().Message();
  return platform::gojson::Marshal(runtime::EncodeValue(codec::kQuantity, &*q));
}

TEST(Quantity, WireForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"("500m")", R"("500m")"},
      {R"("2Gi")", R"("2Gi")"},
      {R"("1.5G")", R"("1500M")"},
      {R"(" 3 ")", R"("3")"},
      {"12", R"("12")"},
      {"1e3", R"("1e3")"},
      {"null", R"("0")"},
      {R"("")", "error: quantities must match the regular expression "
                "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {R"("1ii")", "error: unable to parse quantity's suffix"},
      {R"("\u0031")", "error: quantities must match the regular expression "
                      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {"true", "error: quantities must match the regular expression "
               "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {"{}", "error: quantities must match the regular expression "
             "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.in), c.want) << c.in;
}

TEST(Quantity, UnsetIsZeroAndNeverEmpty) {
  Quantity q;
  EXPECT_EQ(platform::gojson::Marshal(runtime::EncodeValue(codec::kQuantity, &q)), R"("0")");
  EXPECT_FALSE(codec::kQuantity.Empty(&q));
  EXPECT_TRUE(codec::kQuantity.Zero(&q));
  auto one = ::platform::quantity::Parse("1m");
  // 1m is a thousandth: the zero test must not round it away.
  EXPECT_FALSE(codec::kQuantity.Zero(&*one));
}

}  // namespace
}  // namespace pkg::api::resource
