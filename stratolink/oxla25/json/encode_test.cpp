/*
 * Pins the exact JSON text the encoder writes and the exact messages it fails with. Values go
 * through the typed Marshal template, mostly by way of MustMarshal, and the result is compared
 * whole or searched for a fragment. The nesting and round-trip tests also use the decoder, so a
 * fault there can fail them too.
 */
#include "stratolink/oxla25/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/number.h"
#include "stratolink/oxla25/json/test_types.h"

namespace stratolink::oxla25::json {
namespace {

using testing::Inner;
using testing::Rec;
namespace rt = platform::rtype;

// A failed encoding is recorded as a test failure and yields empty text, so the calling test
// carries on and its own comparison normally fails as well.
std::string MustMarshal(const auto& v, EncodeOptions opts = {}) {
  auto out = Marshal(v, opts);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : "";
}

TEST(Encode, RecordFieldsInOrderWithTheirOptions) {
  Rec r;
  r.small = -3;
  r.quoted = 12;
  r.skipped = "never";
  r.hidden = "never";
  r.text = "a\"b";
  // The whole text is compared, so this also proves that skipped and hidden, both set to "never",
  // are left out.
  EXPECT_EQ(MustMarshal(r),
            R"({"small":-3,"q":"12","list":null,"arr":[0,0,0],"bytes":null,"inner":null,"any":null,"byInt":null,)"
            R"("byBool":null,"Flag":false,"f64":0,"f32":0,"text":"\"a\\\"b\"","u8":0,"inners":null})");
  // omitempty leaves the zero number out; a present record is always written.
  r.inner.emplace(Inner{"x", 0});
  r.inners = {Inner{"", 5}};
  // SetEmpty gives a list that is present but has no elements, which must read [] or "" instead of
  // the null seen above.
  r.list.SetEmpty();
  r.bytes.SetEmpty();
  auto out = MustMarshal(r);
  EXPECT_NE(out.find(R"("inner":{"name":"x"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("inners":[{"name":"","n":5}])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("list":[])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("bytes":"")"), std::string::npos) << out;
  // The bits of 1, 2, 3 regroup into the six-bit values 0, 16, 8, 3, which base64 spells AQID.
  r.bytes = {1, 2, 3};
  EXPECT_NE(MustMarshal(r).find(R"("bytes":"AQID")"), std::string::npos);
}

TEST(Encode, ScalarsAndTexts) {
  struct Case {
    std::string got, want;
  };
  // The float cases sit on both sides of the switch to exponent form, at 1e21 and below 1e-6. In
  // the time cases, 3723 seconds is 01:02:03 UTC, shown as 02:02:03 at an offset of 3600, and an
  // offset of -05:30 moves midnight back to 18:30 the day before.
  const Case cases[] = {
      {MustMarshal(1e21), "1e+21"},
      {MustMarshal(1e20), "100000000000000000000"},
      {MustMarshal(0.000001), "0.000001"},
      {MustMarshal(0.0000001), "1e-7"},
      {MustMarshal(-0.0), "-0"},
      {MustMarshal(0.1f), "0.1"},  // shortest for a float32, not 0.10000000149011612
      {MustMarshal(1e21f), "1e+21"},
      {MustMarshal(1e-7f), "1e-7"},
      {MustMarshal(std::string("<a&b>\u2028\b\f\t\x01\xff")), R"("\u003ca\u0026b\u003e\u2028\u0008\u000c\t\u0001\ufffd")"},
      {MustMarshal(std::string("<&>"), EncodeOptions{.escape_html = false}), R"("<&>")"},
      {MustMarshal(Number{"-1.5e3"}), "-1.5e3"},
      {MustMarshal(Number{}), "0"},
      {MustMarshal(rt::Time{}), R"("0001-01-01T00:00:00Z")"},
      {MustMarshal(rt::Time{63871286400 + 3723, 500000000, 3600}), R"("2025-01-01T02:02:03.5+01:00")"},
      {MustMarshal(rt::Time{63871286400, 0, -(5 * 3600 + 30 * 60)}), R"("2024-12-31T18:30:00-05:30")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Encode, MapsAreSortedByKeyText) {
  rt::Map<std::string, std::int32_t> m;
  m.Set("b", 1);
  m.Set("a", 2);
  m.Set("10", 3);
  EXPECT_EQ(MustMarshal(m), R"({"10":3,"a":2,"b":1})");
  rt::Map<std::int32_t, bool> ints;
  ints.Set(10, true);
  ints.Set(-2, false);
  ints.Set(9, true);
  // Numeric order would put 9 before 10; the keys are compared as text, where "1" sorts before
  // "9".
  EXPECT_EQ(MustMarshal(ints), R"({"-2":false,"10":true,"9":true})");
  EXPECT_EQ(MustMarshal(rt::Map<std::string, std::int32_t>{}), "null");
  rt::Map<bool, std::int32_t> bad;
  bad.Set(true, 1);
  EXPECT_EQ(Marshal(bad).error().Message(), "json: unsupported type: map[bool]int32");
}

TEST(Encode, ValuesWithoutJSONFormFail) {
  struct Case {
    platform::errors::Result<std::string> got;
    std::string want;
  };
  // The time lies 1000 days before the start of year 1, which puts it below year 0 and out of the
  // range that can be written.
  const Case cases[] = {
      {Marshal(std::nan("")), "json: unsupported value: NaN"},
      {Marshal(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Marshal(-std::numeric_limits<float>::infinity()), "json: unsupported value: -Inf"},
      {Marshal(Number{"1x"}), "json: invalid number literal \"1x\""},
      {Marshal(rt::Time{-1000LL * 86400, 0, 0}), "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << *c.got;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(Encode, DeepNestingIsCapped) {
  // 2,000 distinct levels are written; beyond the cap the encoding fails.
  auto nest = [](int depth) {
    // Each bracket costs two levels, one for the list and one for the any-value inside it, except
    // that the outermost any-value is free.
    rt::Any v;
    EXPECT_TRUE(Unmarshal(std::string(depth, '[') + "1" + std::string(depth, ']'), &v));
    return v;
  };
  // 2000 lists make 4000 levels, well past the 1000 where cycle tracking starts, so this also
  // checks that distinct lists are not mistaken for a cycle.
  auto out = Marshal(nest(2000));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::string(2000, '[') + "1" + std::string(2000, ']'));
  // 6000 lists would need 12000 levels. Lists fall on the odd levels, so level 10001 is a list,
  // which is why the message names []interface {}.
  auto deep = Marshal(nest(6000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "json: unsupported value: exceeded max depth of 10000 via []interface {}");
}

TEST(Encode, RoundTripsThroughTheDecoder) {
  Rec r;
  r.small = 5;
  r.quoted = -7;
  r.list = {1, 2};
  r.arr[1] = 4;
  r.bytes = {0, 255};
  r.inner.emplace(Inner{"é\u2028", 3});
  r.any = rt::Any::Of(std::string("s"));
  r.by_int.Set(3, "three");
  r.flag = true;
  r.f64 = 1.25;
  r.f32 = 0.1f;
  r.text = "t";
  r.u8 = 200;
  r.inners = {Inner{"a", 1}, Inner{"b", 0}};
  auto text = MustMarshal(r);
  Rec back;
  ASSERT_TRUE(Unmarshal(text, &back)) << text;
  // Comparing the two texts avoids needing equality on Rec, but a field that is never written
  // would go unnoticed here.
  EXPECT_EQ(MustMarshal(back), text);
}

}  // namespace
}  // namespace stratolink::oxla25::json
