// Texts written to make a decoder allocate far more than their size: both codecs refuse them at
// their value budget (16 MiB and eight bytes per byte of text unless the caller sets one), and
// the budget is exact: one byte less than a value takes is refused by either codec.

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/bounds.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/KeyValue.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;

constexpr std::string_view kXsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

std::pair<rt::Type, bool> PlatformTypes(std::string_view name) {
  if (auto found = ty::TypeFunc()(name); found.second) return found;
  rt::Type t = ty::PrimitiveTypeByName(name);
  return {t, t.valid()};
}

std::string Repeat(std::string_view one, std::size_t n, std::string_view sep = "") {
  std::string out;
  out.reserve(n * (one.size() + sep.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += one;
  }
  return out;
}

// One decode of a text into a value of type t, by either codec; what it charged, and its error.
struct Outcome {
  std::string error;
  std::size_t charged = 0;
};

Outcome DecodeJSON(std::string_view text, rt::Type t, std::size_t bound) {
  DecodeState d;
  d.discriminator_type_field = "_typeName";
  d.discriminator_value_field = "_value";
  d.discriminator_to_type = PlatformTypes;
  d.max_value_bytes = bound;
  void* v = rt::New(t);
  rt::PtrData p{v};
  auto st = d.Unmarshal(text, rt::PointerTo(t), &p);
  rt::Delete(t, v);
  return {st ? "" : st.error().Message(), d.ValueBytes()};
}

Outcome DecodeXML(std::string_view text, rt::Type t, std::size_t bound) {
  xml::Decoder d = xml::RegistryDecoder(text);
  d.MaxValueBytes = bound;
  void* v = rt::New(t);
  rt::PtrData p{v};
  auto st = d.Decode(rt::PointerTo(t), &p);
  rt::Delete(t, v);
  return {st ? "" : st.error().Message(), d.ValueBytes()};
}

using Codec = Outcome (*)(std::string_view, rt::Type, std::size_t);

// A text for one codec, and the type it is decoded into.
struct Case {
  std::string name, codec;
  Codec decode;
  rt::Type target;
  std::string text;
};

std::string Past(std::string_view codec, std::size_t bound) {
  return std::string(codec) + ": decoded values exceed " + std::to_string(bound) + " bytes";
}

TEST(HostileText, BombsAreRefusedWithinTheBudget) {
  const rt::Type specs = rt::TypeOf<rt::List<ty::VirtualMachineConfigSpec>>();
  const rt::Type spec_array = rt::TypeOf<ty::ArrayOfVirtualMachineConfigSpec>();
  const rt::Type any_array = rt::TypeOf<ty::ArrayOfAnyType>();
  const Case cases[] = {
      {"1.5 MB of {} into a list of large records", "json", DecodeJSON, specs,
       "[" + Repeat("{}", 500000, ",") + "]"},
      {"42 KB of any-values naming a 1 MiB array each", "json", DecodeJSON, any_array,
       R"({"_typeName":"ArrayOfAnyType","_value":[)" + Repeat(R"({"_typeName":"[131072]int64","_value":[]})", 1000, ",") +
           "]}"},
      {"1.5 MB of empty elements into a list of large records", "xml", DecodeXML, spec_array,
       "<ArrayOfVirtualMachineConfigSpec>" + Repeat("<VirtualMachineConfigSpec/>", 55000) +
           "</ArrayOfVirtualMachineConfigSpec>"},
      {"1.5 MB of any-values naming a large record each", "xml", DecodeXML, any_array,
       "<ArrayOfAnyType " + std::string(kXsi) + ">" +
           Repeat("<anyType xsi:type=\"VirtualMachineConfigSpec\"/>", 33000) + "</ArrayOfAnyType>"},
  };
  // What a child takes to decode a small value: the program itself.
  const auto baseline = platform::testing::RunInChild([&] { return DecodeJSON("[{}]", specs, 0).error.empty(); });
  ASSERT_TRUE(baseline.ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bound = rt::Budget::ForText(c.text.size()).max;
    const auto run = platform::testing::RunInChild([&] { return c.decode(c.text, c.target, 0).error == Past(c.codec, bound); });
    EXPECT_TRUE(run.ok) << c.decode(c.text, c.target, 0).error;
    // The text, its copies in the decoder and what the budget allows, on top of the program.
    const long long limit = baseline.peak_bytes + static_cast<long long>(bound + 3 * c.text.size());
    if (platform::testing::BoundHolds("peak memory")) {
      EXPECT_LT(run.peak_bytes, limit);
    }
    std::printf("%-55s %s: text %6.2f MB, budget %5.1f MB, peak %6.1f MB (program alone %5.1f MB)\n", c.name.c_str(),
                c.codec.c_str(), c.text.size() / 1e6, bound / 1048576.0, run.peak_bytes / 1048576.0,
                baseline.peak_bytes / 1048576.0);
  }
}

// What a list is given room for follows the elements the text holds, never a guess from the
// first few: small records ahead of a large one do not make the list look long.
TEST(HostileText, ListsOfSmallThenLargeRecordsFitTheBudget) {
  const std::string large(2000000, 'x');
  const Case cases[] = {
      {"four records, then one of 2 MB", "json", DecodeJSON, rt::TypeOf<ty::ArrayOfVirtualMachineConfigSpec>(),
       R"({"_typeName":"ArrayOfVirtualMachineConfigSpec","_value":[{},{},{},{},{"annotation":")" + large + R"("}]})"},
      {"four records, then one of 2 MB", "json", DecodeJSON, rt::TypeOf<rt::List<ty::VirtualMachineConfigSpec>>(),
       R"([{},{},{},{},{"annotation":")" + large + R"("},{}])"},
      {"forty records, then one of 2 MB", "xml", DecodeXML, rt::TypeOf<ty::ArrayOfVirtualMachineConfigSpec>(),
       "<ArrayOfVirtualMachineConfigSpec>" + Repeat("<VirtualMachineConfigSpec/>", 40) +
           "<VirtualMachineConfigSpec><annotation>" + large + "</annotation></VirtualMachineConfigSpec>" +
           "</ArrayOfVirtualMachineConfigSpec>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + c.codec + ")");
    const Outcome got = c.decode(c.text, c.target, 0);
    EXPECT_EQ(got.error, "");
    EXPECT_LT(got.charged, 64 * rt::TypeOf<ty::VirtualMachineConfigSpec>().Size());
  }
}

// The platform's stream decoder gives each value of a stream the budget of its own text: a bomb
// among them is refused, and the values after it are read as before.
TEST(HostileText, ThePlatformStreamDecoderBoundsEachValue) {
  const std::string small = R"({"_typeName":"KeyValue","key":"k","value":"v"})";
  const std::string bomb = "[" + Repeat(R"({"_typeName":"[131072]int64","_value":[]})", 200, ",") + "]";
  const std::string text = small + "\n" + bomb + "\n" + small + "\n";
  json::StringReader r(text);
  json::Decoder d = ty::NewJSONDecoder(r);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    rt::Any v;
    auto st = d.Decode(&v);
    if (i == 1) {
      ASSERT_FALSE(st);
      // The line feed ahead of the value is read with it.
      EXPECT_EQ(st.error().Message(), Past("json", rt::Budget::ForText(1 + bomb.size()).max));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_NE(v.As<ty::KeyValue>(), nullptr);
    EXPECT_EQ(v.As<ty::KeyValue>()->Value, "v");
  }
}

TEST(HostileText, ABudgetOneByteTooSmallIsRefusedByEitherCodec) {
  const Case cases[] = {
      {"one record", "json", DecodeJSON, rt::EmptyInterface(), R"({"_typeName":"VirtualMachineConfigSpec"})"},
      {"one record", "xml", DecodeXML, rt::TypeOf<ty::DynamicProperty>(),
       "<p " + std::string(kXsi) + "><val xsi:type=\"VirtualMachineConfigSpec\"/></p>"},
      {"a list of records", "json", DecodeJSON, rt::TypeOf<ty::ArrayOfVirtualMachineConfigSpec>(),
       R"({"_value":[)" + Repeat("{}", 100, ",") + "]}"},
      {"a list of records", "xml", DecodeXML, rt::TypeOf<ty::ArrayOfVirtualMachineConfigSpec>(),
       "<ArrayOfVirtualMachineConfigSpec>" + Repeat("<VirtualMachineConfigSpec/>", 100) +
           "</ArrayOfVirtualMachineConfigSpec>"},
      {"records inside records", "json", DecodeJSON, rt::TypeOf<ty::VirtualMachineConfigSpec>(),
       R"({"files":{},"tools":{},"bootOptions":{"bootOrder":[]}})"},
      {"records inside records", "xml", DecodeXML, rt::TypeOf<ty::VirtualMachineConfigSpec>(),
       "<VirtualMachineConfigSpec><files/><tools/><bootOptions><bootOrder/></bootOptions></VirtualMachineConfigSpec>"},
      {"a fixed array and a map", "json", DecodeJSON, rt::TypeOf<rt::List<rt::Any>>(),
       R"([{"_typeName":"[300]int64","_value":[1]},{"_typeName":"map[string]int32","a":1,"b":2}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + c.codec + ")");
    const Outcome free = c.decode(c.text, c.target, SIZE_MAX);
    ASSERT_EQ(free.error, "");
    ASSERT_GT(free.charged, 0u);
    const Outcome exact = c.decode(c.text, c.target, free.charged);
    EXPECT_EQ(exact.error, "");
    EXPECT_EQ(exact.charged, free.charged);
    EXPECT_EQ(c.decode(c.text, c.target, free.charged - 1).error, Past(c.codec, free.charged - 1));
  }
}

}  // namespace
}  // namespace stratolink::oxla25::json
