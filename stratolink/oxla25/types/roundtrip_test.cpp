// Every registered record written by both codecs and read back: filled through its type tables,
// and empty.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/rtype/unknown.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/EntityBackupConfig.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValue.gen.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/typestest.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;
using typestest::Value;
using typestest::FirstDifference;

// The record read back from what the codec wrote, or the codec's error as text.
std::string XMLRoundTrip(rt::Type t, const void* v, Value& out) {
  auto text = xml::Marshal(t, v);
  if (!text) return "write: " + text.error().Message();
  xml::Decoder d = xml::RegistryDecoder(*text);
  rt::PtrData p{out.get()};
  if (auto st = d.Decode(rt::PointerTo(t), &p); !st) return "read: " + st.error().Message() + "\n" + *text;
  return {};
}

std::string JSONRoundTrip(rt::Type t, const void* v, Value& out) {
  std::string text;
  json::StringWriter w(text);
  json::Encoder e = NewJSONEncoder(w);
  if (auto st = e.Encode(t, v); !st) return "write: " + st.error().Message();
  json::StringReader r(text);
  json::Decoder d = NewJSONDecoder(r);
  rt::PtrData p{out.get()};
  if (auto st = d.Decode(rt::PointerTo(t), &p); !st) return "read: " + st.error().Message() + "\n" + text;
  return {};
}

bool IsPlainByteList(rt::Type t) {
  return t.kind() == rt::Kind::kSlice && t.Name().empty() && t.Elem() == rt::Uint8();
}

// An unset byte list that is always written is written as an empty element, which reads back
// as a present, empty list.
void PinUnsetByteLists(rt::Type t, void* v) {
  typestest::EachMember(t, v, [](const rt::Field& f, void* at) {
    if (!IsPlainByteList(f.type()) || f.Tag("xml").find(",omitempty") != std::string_view::npos) return;
    auto& s = *static_cast<rt::SliceData*>(at);
    if (!s.data) s.data = rt::EmptySliceData();
  });
}

constexpr int kMaxReported = 20;

// Reports a round trip that failed or did not give want back, naming the member path.
void Expect(const char* codec, const std::string& err, rt::Type t, const void* want, const void* got, int& failures) {
  const std::string diff = err.empty() ? FirstDifference(t, want, got) : err;
  if (diff.empty()) return;
  ++failures;
  ADD_FAILURE() << codec << ": " << diff;
}

TEST(RoundTripTest, EveryRecordFilledThroughBothCodecs) {
  const auto& registry = typestest::Registry();
  ASSERT_GT(registry.all.size(), 6000u);
  int failures = 0;
  for (std::size_t i = 0; i < registry.all.size() && failures < kMaxReported; ++i) {
    rt::Type t = registry.all[i];
    SCOPED_TRACE(registry.names[i]);
    Value v(t);
    typestest::Filler().Fill(t, v.get());
    Value from_xml(t), from_json(t), want_json(t, v.get());
    Expect("XML", XMLRoundTrip(t, v.get(), from_xml), t, v.get(), from_xml.get(), failures);
    typestest::ClearMembersOutOfJSON(t, want_json.get());
    Expect("JSON", JSONRoundTrip(t, v.get(), from_json), t, want_json.get(), from_json.get(), failures);
  }
}

TEST(RoundTripTest, EveryEmptyRecordThroughBothCodecs) {
  const auto& registry = typestest::Registry();
  int failures = 0;
  for (std::size_t i = 0; i < registry.all.size() && failures < kMaxReported; ++i) {
    rt::Type t = registry.all[i];
    SCOPED_TRACE(registry.names[i]);
    Value empty(t), want_xml(t), from_xml(t), from_json(t);
    PinUnsetByteLists(t, want_xml.get());
    Expect("XML", XMLRoundTrip(t, empty.get(), from_xml), t, want_xml.get(), from_xml.get(), failures);
    Expect("JSON", JSONRoundTrip(t, empty.get(), from_json), t, empty.get(), from_json.get(), failures);
  }
}

TEST(RoundTripTest, AnUnsetByteListReadsBackEmptyInXMLOnly) {
  // The one difference the round trip allows, on a record that has such a member.
  const rt::Type t = rt::TypeOf<EntityBackupConfig>();
  EntityBackupConfig config;  // configBlob: a byte list, always written
  ASSERT_TRUE(config.ConfigBlob.IsNil());
  Value from_xml(t);
  ASSERT_EQ(XMLRoundTrip(t, &config, from_xml), "");
  const auto& back = *static_cast<const EntityBackupConfig*>(from_xml.get());
  EXPECT_FALSE(back.ConfigBlob.IsNil());
  EXPECT_TRUE(back.ConfigBlob.empty());
  Value from_json(t);
  ASSERT_EQ(JSONRoundTrip(t, &config, from_json), "");
  EXPECT_TRUE(static_cast<const EntityBackupConfig*>(from_json.get())->ConfigBlob.IsNil());
}

TEST(RoundTripTest, ARecordHeldUnderALowerCaseNameIsWrittenUnderItsOwn) {
  // The registry holds these records under lower-case API names only; the codecs write a value
  // of one in a slot under its own type name, which both readers keep as a value of a type they
  // do not know.
  const auto& registry = typestest::Registry();
  EXPECT_EQ(registry.all.size() - registry.named.size(), 38u);
  EXPECT_FALSE(registry.Named(rt::TypeOf<SetCustomValue>()));
  KeyAnyValue held;
  held.Key = "k";
  held.Value = rt::Any::Of(SetCustomValue{.This = {"VirtualMachine", "vm-1", ""}, .Key = "a", .Value = "b"});
  const rt::Type t = rt::TypeOf<KeyAnyValue>();
  auto text = xml::Marshal(held);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find(":type=\"SetCustomValue\""), std::string::npos) << *text;
  Value from_xml(t), from_json(t);
  EXPECT_EQ(XMLRoundTrip(t, &held, from_xml), "");
  EXPECT_EQ(JSONRoundTrip(t, &held, from_json), "");
  for (const Value* back : {&from_xml, &from_json}) {
    EXPECT_EQ(FirstDifference(t, &held, back->get()), "KeyAnyValue.Value: holds types.SetCustomValue != rtype.UnknownValue");
    EXPECT_TRUE(static_cast<const KeyAnyValue*>(back->get())->Value == rt::Any::Of(rt::UnknownValue{"SetCustomValue"}));
  }
}

}  // namespace
}  // namespace stratolink::oxla25::types
