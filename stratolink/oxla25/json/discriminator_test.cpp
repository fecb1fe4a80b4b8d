#include "stratolink/oxla25/json/discriminator.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/stack/stack.h"
#include "platform/testing/server_text.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/types/records/ArrayOfKeyValue.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/HostConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/KeyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/MissingObject.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/RuntimeFault.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;

// The platform's settings: the registry first, then the schema's primitive names.
std::pair<rt::Type, bool> PlatformTypeFunc(std::string_view name) {
  if (auto [t, ok] = ty::TypeFunc()(name); ok) return {t, true};
  rt::Type t = ty::PrimitiveTypeByName(name);
  return {t, t.valid()};
}

DecodeState PlatformDecoder() {
  DecodeState d;
  d.discriminator_type_field = "_typeName";
  d.discriminator_value_field = "_value";
  d.discriminator_to_type = PlatformTypeFunc;
  return d;
}

EncodeOptions PlatformEncoding(std::uint8_t mode = 3) {
  EncodeOptions o;
  o.discriminator_type_field = "_typeName";
  o.discriminator_value_field = "_value";
  o.discriminator_encode_mode = mode;
  o.type_to_discriminator = ty::QuorbiTypeName;
  return o;
}

template <class T>
std::string Decode(DecodeState& d, std::string_view text, T* v) {
  rt::PtrData p{v};
  auto st = d.Unmarshal(text, rt::PointerTo(rt::TypeOf<T>()), &p);
  return st ? "" : st.error().Message();
}

template <class T>
std::string Encode(const T& v, const EncodeOptions& o) {
  auto out = Marshal(v, o);
  return out ? *out : "error: " + out.error().Message();
}

constexpr std::string_view kKeyAnyValue =
    R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"int","_value":7}})";

TEST(Discriminator, KeyAnyValueBothWays) {
  ty::KeyAnyValue kv;
  kv.Key = "k";
  kv.Value = rt::Any::Of(std::int32_t{7});
  EXPECT_EQ(Encode(kv, PlatformEncoding()), kKeyAnyValue);

  for (std::string_view text :
       {kKeyAnyValue, std::string_view(R"({"key":"k","value":{"_value":7,"_typeName":"int"},"_typeName":"KeyAnyValue"})")}) {
    DecodeState d = PlatformDecoder();
    rt::Any v;
    ASSERT_EQ(Decode(d, text, &v), "") << text;
    auto* got = v.As<ty::KeyAnyValue>();
    ASSERT_NE(got, nullptr) << text;
    EXPECT_EQ(got->Key, "k");
    ASSERT_NE(got->Value.As<std::int32_t>(), nullptr);
    EXPECT_EQ(*got->Value.As<std::int32_t>(), 7);
    EXPECT_EQ(Encode(v, PlatformEncoding()), kKeyAnyValue);
  }
}

TEST(Discriminator, DecodingOutcomes) {
  struct Case {
    std::string text;
    std::string error;
    std::string reencoded;  // the slot's value written again with the platform's settings, mode root
  };
  const Case cases[] = {
      // A slot of any value keeps what it cannot read by its type name (none here), which is not
      // written again; an object of nothing is no value.
      {R"({"a":1})", "", "error: json: cannot write a value of an unknown type (no type name)"},
      {"{ }", "", "null"},
      {R"({"a":1,"_typeName":5})", "json: discriminator type at offset 19 is not string", ""},
      {R"({"_typeName":""})", "json: discriminator type at offset 13 is empty", ""},
      {R"({"_typeName":"NoSuchType","_value":1})", "", R"(error: json: cannot write a value of an unknown type ("NoSuchType"))"},
      {R"({"_typeName":"oxla25:int","_value":1})", "", R"(error: json: cannot write a value of an unknown type ("oxla25:int"))"},
      {R"({"a":{"b":[1,{"c":2}]},"_typeName":"NoSuchRecord","d":"e"})", "",
       R"(error: json: cannot write a value of an unknown type ("NoSuchRecord"))"},
      {R"({"_typeName":"NoSuchType","_value":1,"_value":2})", "json: a second value member in one object", ""},
      {R"({"_typeName":"int","_value":1,"_value":2})", "json: a second value member in one object", ""},
      {R"({"_typeName":"complex64","_value":1})", "json: unsupported discriminator type: complex64", ""},
      {R"({"_typeName":"*int32","_value":5})", "", R"({"_typeName":"int","_value":5})"},
      {R"({"_typeName":"[3]int32","_value":[1,2]})", "", R"({"_typeName":"[3]int32","_value":[1,2,0]})"},
      {R"({"_typeName":"map[string]int32","a":1})", "", R"({"_typeName":"map[string]int32","a":1})"},
      {R"({"_typeName":"map[string]int32"})", "", R"({"_typeName":"map[string]int32"})"},
      {R"({"_typeName":"[]*ManagedObjectReference","_value":[{"type":"Folder","value":"f1"},null]})", "",
       R"({"_typeName":"[]*types.ManagedObjectReference","_value":[{"type":"Folder","value":"f1"},null]})"},
      {R"({"_typeName":"[][]int32","_value":[]})", "json: invalid array/slice element type: []int32", ""},
      // The names ShortName gives composites of named types read back.
      {R"({"_typeName":"[]*types.ManagedObjectReference","_value":[null]})", "",
       R"({"_typeName":"[]*types.ManagedObjectReference","_value":[null]})"},
      {R"({"_typeName":"map[string]types.KeyValue","a":{"key":"k"}})", "",
       R"({"_typeName":"map[string]types.KeyValue","a":{"key":"k","value":""}})"},
      {R"({"_typeName":"[]other.ManagedObjectReference","_value":[]})",
       "json: invalid array/slice element type: other.ManagedObjectReference", ""},
      {R"({"_typeName":"map[int32]Missing"})", "json: invalid map element type: Missing", ""},
      {R"({"_typeName":"map[Missing]int32"})", "json: invalid map key type: Missing", ""},
      {R"({"_typeName":"map[KeyAnyValue]int32"})", "json: unsupported map key type: KeyAnyValue", ""},
      {R"({"_typeName":"[2000000]uint8","_value":[]})", "json: array type [2000000]uint8 exceeds 1048576 bytes", ""},
      {R"({"_typeName":"[100000]KeyAnyValue","_value":[]})",
       "json: array type [100000]KeyAnyValue exceeds 1048576 bytes", ""},
      {R"({"_typeName":"[99999999999999999999]uint8","_value":[]})",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range", ""},
      {R"({"_typeName":"int"})", "json: missing discriminator value", ""},
      {R"({"_typeName":"[]string","_value":["a","b"]})", "", R"({"_typeName":"[]string","_value":["a","b"]})"},
      {R"({"_typeName":"dateTime","_value":"2025-01-01T02:02:03.5+01:00"})", "",
       R"({"_typeName":"dateTime","_value":"2025-01-01T02:02:03.5+01:00"})"},
      {R"({"_typeName":"dateTime","_value":5})", "Time.UnmarshalJSON: input is not a JSON string", ""},
      {R"({"_typeName":"int","_value":"x"})", "json: cannot unmarshal string into Go value of type int32", ""},
      // An error recorded inside the value is the decoding's error, though the value is not zero.
      {R"({"_typeName":"map[string]int32","a":1,"b":"x"})", "json: cannot unmarshal string into Go value of type int32",
       ""},
      {R"({"_typeName":"map[int32]string","1":"a"})", "", R"({"_typeName":"map[int32]string","1":"a"})"},
      {R"({"_typeName":"uint16","_value":65535})", "", R"({"_typeName":"uint16","_value":65535})"},
      {R"({"_typeName":"uint64","_value":18446744073709551615})", "",
       R"({"_typeName":"uint64","_value":18446744073709551615})"},
      {R"({"_typeName":"uint32","_value":4294967296})", "json: cannot unmarshal number 4294967296 into Go value of type uint32",
       ""},
      {R"({"_typeName":"uint16","_value":-1})", "json: cannot unmarshal number -1 into Go value of type uint16", ""},
      // Offsets inside a discriminated object count from its brace.
      {R"([1,{"_typeName":"KeyAnyValue","key":{"_typeName":5}}])", "json: discriminator type at offset 46 is not string",
       ""},
  };
  for (const auto& c : cases) {
    DecodeState d = PlatformDecoder();
    rt::Any v;
    EXPECT_EQ(Decode(d, c.text, &v), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(Encode(v, PlatformEncoding(kDiscriminatorEncodeTypeNameRootValue)), c.reencoded) << c.text;
    }
  }
}

// A type name is the server's text: an error that shows it, or a part of it, shows it quoted
// where it is not printable and cut to 256 bytes.
TEST(Discriminator, ATypeNameInAnErrorIsQuotedAndCut) {
  using platform::testing::HugeShown;
  using platform::testing::kHugeServerText;
  // The huge text inside a JSON string, its newline escaped.
  const std::string huge = "\u009b2J\\n" + kHugeServerText.substr(5);
  const std::string quoted_digits = "\"" + std::string(256, '9') + "\"... (199744 more bytes)";
  struct Row {
    const char* what;
    std::string name;
    std::string error;  // of the decoding, or "write: " and what writing the value again gave
  } rows[] = {
      {"a list's element", "[]" + huge, "json: invalid array/slice element type: " + HugeShown()},
      {"an array's element", "[2]" + huge,
       "json: invalid array/slice element type: " + HugeShown()},
      {"a map's element", "map[int32]" + huge, "json: invalid map element type: " + HugeShown()},
      {"a map's key", "map[" + huge + "]int32", "json: invalid map key type: " + HugeShown()},
      {"an array's length", "[" + std::string(200'000, '9') + "]uint8",
       "strconv.ParseInt: parsing " + quoted_digits + ": value out of range"},
      // A name nobody knows is kept with the value, which cannot be written again.
      {"a type nobody knows", huge,
       "write: error: json: cannot write a value of an unknown type (" + HugeShown() + ")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DecodeState d = PlatformDecoder();
    rt::Any v;
    std::string got = Decode(d, R"({"_typeName":")" + row.name + R"(","_value":[]})", &v);
    if (got.empty()) got = "write: " + Encode(v, PlatformEncoding());
    EXPECT_EQ(got, row.error);
  }
}

// What a value recorded errors for never lands, and the slot keeps what it held: invalid Base64, a
// member of the wrong type in a record, a root record that the text names as another one.
TEST(Discriminator, RecordedErrorsLeaveTheTargetAsItWas) {
  struct Case {
    std::string text, error;
  } any_cases[] = {
      {R"({"_typeName":"binary","_value":"!!!"})", "illegal base64 data at input byte 0"},
      {R"({"_typeName":"binary","_value":"AQID"})", ""},
      {R"({"_typeName":"KeyValue","key":"k","value":5})",
       "json: cannot unmarshal number into Go struct field KeyValue.value of type string"},
      {R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"binary","_value":"%"}})",
       "illegal base64 data at input byte 0"},
      {R"({"_typeName":"ArrayOfKeyValue","_value":[{"key":"a","value":"b"},{"key":"c","value":[]}]})",
       "json: cannot unmarshal array into Go struct field KeyValue._value.value of type string"},
  };
  for (const auto& c : any_cases) {
    DecodeState d = PlatformDecoder();
    rt::Any v = rt::Any::Of(std::string("before"));
    EXPECT_EQ(Decode(d, c.text, &v), c.error) << c.text;
    if (!c.error.empty()) {
      ASSERT_NE(v.As<std::string>(), nullptr) << c.text;
      EXPECT_EQ(*v.As<std::string>(), "before") << c.text;
    }
  }
  // A byte list field keeps its bytes when the text's are no Base64.
  {
    DecodeState d = PlatformDecoder();
    ty::HostConfigInfo info;
    info.ScriptCheckSum = {1, 2};
    EXPECT_EQ(Decode(d, R"({"_typeName":"HostConfigInfo","scriptCheckSum":"!!!"})", &info),
              "illegal base64 data at input byte 0");
    EXPECT_EQ(info.ScriptCheckSum, (rt::List<std::uint8_t>{1, 2}));
  }

  // A record, at the root or below: the type member, when there is one, must name it, a record
  // derived from it, or a type this side does not know (read as the record); once.
  struct Root {
    std::string text, error;
  } root_cases[] = {
      {R"({"_typeName":"KeyValue","key":"k","value":"v"})", ""},
      {R"({"key":"k","value":"v"})", ""},
      {R"({"key":"k","_typeName":"KeyValue"})", ""},
      {R"({"_typeName":"HostConfigInfo","key":"k"})", "json: discriminator type HostConfigInfo does not match types.KeyValue"},
      {R"({"_typeName":"KeyAnyValue","key":"k"})", "json: discriminator type KeyAnyValue does not match types.KeyValue"},
      {R"({"_typeName":"int","_value":5,"key":"k"})", "json: discriminator type int does not match types.KeyValue"},
      {R"({"_typeName":"NoSuchType","key":"k"})", ""},
      {R"({"_typeName":"KeyValue","_typeName":"KeyValue","key":"k"})", "json: a second type member in one object"},
      {R"({"_typeName":7,"key":"k"})", "json: discriminator type at offset 13 is not string"},
      {R"({"_typeName":"","key":"k"})", "json: discriminator type at offset 13 is empty"},
  };
  for (const auto& c : root_cases) {
    DecodeState d = PlatformDecoder();
    ty::KeyValue kv;
    EXPECT_EQ(Decode(d, c.text, &kv), c.error) << c.text;
    EXPECT_EQ(kv.Key, c.error.empty() ? "k" : "") << c.text;
  }
  // Strict decoding: the type member is no unknown field of a record.
  DecodeState strict = PlatformDecoder();
  strict.disallow_unknown_fields = true;
  rt::Any v;
  EXPECT_EQ(Decode(strict, R"({"_typeName":"KeyValue","key":"k","value":"v"})", &v), "");
  EXPECT_EQ(Decode(strict, R"({"_typeName":"KeyValue","key":"k","other":1})", &v), "json: unknown field \"other\"");
}

TEST(Discriminator, BaseRecordSlots) {
  DecodeState d = PlatformDecoder();
  ty::LocalizedMethodFault lmf;
  ASSERT_EQ(Decode(d, R"({"fault":{"_typeName":"RuntimeFault","faultMessage":[]},"localizedMessage":"m"})", &lmf), "");
  ASSERT_NE(lmf.Fault.As<ty::RuntimeFault>(), nullptr);
  EXPECT_EQ(lmf.LocalizedMessage, "m");
  ty::LocalizedMethodFault other;
  EXPECT_EQ(Decode(d, R"({"fault":{"_typeName":"KeyAnyValue"}})", &other),
            "json: discriminator type KeyAnyValue does not match types.BaseMethodFault in field fault");
  EXPECT_EQ(Decode(d, R"({"fault":{"_typeName":"map[string]int32"}})", &other),
            "json: unsupported discriminator kind: map in field fault");
  EXPECT_EQ(Decode(d, R"({"fault":{"_typeName":"[]string","_value":[]}})", &other),
            "json: unsupported discriminator kind: slice in field fault");
  EXPECT_EQ(Decode(d, R"({"fault":{"_typeName":"int","_value":1,"_typeName":"int"}})", &other),
            "json: a second type member in one object in field fault");
  EXPECT_EQ(Decode(d, R"({"fault":{"_typeName":"RuntimeFault","faultCause":{"_typeName":"KeyValue"}}})", &other),
            "json: discriminator type KeyValue does not match types.LocalizedMethodFault in field fault.faultCause");

  // A record of a type nobody knows is read as the slot's base record.
  ty::LocalizedMethodFault newer;
  ASSERT_EQ(Decode(d, R"({"fault":{"_typeName":"NoSuchFault","faultMessage":[{"key":"k"}],"extra":1}})", &newer), "");
  ASSERT_NE(newer.Fault.As<ty::MethodFault>(), nullptr);
  ASSERT_EQ(newer.Fault.Get()->FaultMessage.size(), 1u);
  EXPECT_EQ(newer.Fault.Get()->FaultMessage[0].Key, "k");

  // A slot already holding a reference to a record is filled in place, when what the object
  // names fits the record held.
  ty::LocalizedMethodFault held;
  held.Fault.Set(ty::OxlaFault{});
  ASSERT_EQ(Decode(d, R"({"fault":{"_typeName":"OxlaFault","faultCause":{"localizedMessage":"c"}}})", &held), "");
  ASSERT_NE(held.Fault.As<ty::OxlaFault>(), nullptr);
  ASSERT_TRUE(held.Fault.Get()->FaultCause.has_value());
  EXPECT_EQ(held.Fault.Get()->FaultCause->LocalizedMessage, "c");
  EXPECT_EQ(Decode(d, R"({"fault":{"_typeName":"RuntimeFault"}})", &held),
            "json: discriminator type RuntimeFault does not match types.OxlaFault in field fault");

  // Without member names the codec is plain JSON: a generic map, no type members.
  DecodeState plain;
  rt::Any v;
  ASSERT_EQ(Decode(plain, R"({"_typeName":"int","_value":7})", &v), "");
  ASSERT_NE((v.As<rt::Map<std::string, rt::Any>>()), nullptr);
  ty::KeyAnyValue kv;
  kv.Value = rt::Any::Of(std::int32_t{7});
  EXPECT_EQ(Encode(kv, EncodeOptions{}), R"({"key":"","value":7})");
}

TEST(Discriminator, EncodeModes) {
  ty::MissingObject mo;
  mo.Obj.Type = "Folder";
  mo.Fault.Fault.Set(ty::RuntimeFault{});
  EXPECT_EQ(Encode(mo, PlatformEncoding(0)),
            R"({"obj":{"type":"Folder","value":""},"fault":{"fault":{"_typeName":"RuntimeFault"}}})");
  EXPECT_EQ(Encode(mo, PlatformEncoding(kDiscriminatorEncodeTypeNameAllObjects)),
            R"({"_typeName":"MissingObject","obj":{"_typeName":"ManagedObjectReference","type":"Folder","value":""},)"
            R"("fault":{"_typeName":"LocalizedMethodFault","fault":{"_typeName":"RuntimeFault"}}})");
  EXPECT_EQ(Encode(std::int32_t{1}, PlatformEncoding()), R"({"_typeName":"int","_value":1})");
  // Values in any-value slots, mode 0; the default type-name function.
  ty::KeyAnyValue kv;
  kv.Value = rt::Any::Of(rt::List<std::string>{"a"});
  EXPECT_EQ(Encode(kv, EncodeOptions{.discriminator_type_field = "_typeName", .discriminator_value_field = "_value"}),
            R"({"key":"","value":{"_typeName":"[]string","_value":["a"]}})");
  rt::Map<std::string, std::int32_t> m;
  m.SetEmpty();
  kv.Value = rt::Any::Of(m);
  EXPECT_EQ(Encode(kv, PlatformEncoding(0)), R"({"key":"","value":{"_typeName":"map[string]int32"}})");
  m.Set("a", 1);
  kv.Value = rt::Any::Of(m);
  EXPECT_EQ(Encode(kv, PlatformEncoding(0)), R"({"key":"","value":{"_typeName":"map[string]int32","a":1}})");
  kv.Value = rt::Any::Of(rt::Time{});
  EXPECT_EQ(Encode(kv, PlatformEncoding(0)),
            R"({"key":"","value":{"_typeName":"dateTime","_value":"0001-01-01T00:00:00Z"}})");
  // An empty slot sets no pending type member: the record after it gets none.
  ty::DynamicProperty dp;
  EXPECT_EQ(Encode(dp, PlatformEncoding(0)), R"({"name":"","val":null})");
  // At the top, a slot stands for what it holds: mode 0 writes no type member for it.
  EXPECT_EQ(Encode(rt::Any::Of(std::int32_t{3}), PlatformEncoding(0)), "3");
  EXPECT_EQ(Encode(rt::Any(), PlatformEncoding()), "null");
}

}  // namespace
}  // namespace stratolink::oxla25::json

namespace stratolink::oxla25::json {
namespace {

TEST(Discriminator, DeeplyNestedRecords) {
  // Each record is read once to its closing brace, not skipped again per level.
  constexpr int kDepth = 9999;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += R"({"_typeName":"KeyAnyValue","key":"k","value":)";
  text += "1";
  text += std::string(kDepth, '}');
  DecodeState d = PlatformDecoder();
  rt::Any v;
  ASSERT_EQ(Decode(d, text, &v), "");
  int depth = 0;
  for (const rt::Any* at = &v; at->As<ty::KeyAnyValue>(); at = &at->As<ty::KeyAnyValue>()->Value) ++depth;
  EXPECT_EQ(depth, kDepth);
  auto out = Marshal(v, PlatformEncoding());
  ASSERT_TRUE(out.has_value());
  std::string want = text;
  want.replace(want.find("1}"), 1, R"({"_typeName":"double","_value":1})");
  EXPECT_EQ(*out, want);
}

// A fault whose causes nest `levels` records deep, each with its message.
std::string FaultChain(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i)
    text += R"({"_typeName":"LocalizedMethodFault","localizedMessage":"the cause","fault":)"
            R"({"_typeName":"InvalidState","faultMessage":[{"_typeName":"LocalizableMessage","key":"k"}],"faultCause":)";
  text += "null";
  for (int i = 0; i < levels; ++i) text += "}}";
  return text;
}

// A caller on a small thread reads and writes a deeply nested fault: the reader keeps its levels
// off the call stack, the writer moves to a fresh stack wherever the one it is on runs short.
TEST(Discriminator, DeepFaultsOnSmallThreads) {
  for (std::size_t stack_bytes : {std::size_t{64} << 10, std::size_t{256} << 10}) {
    for (int levels : {250, 4990}) {
      SCOPED_TRACE(fmt::format("{} causes on {} KiB", levels, stack_bytes >> 10));
      const std::string text = FaultChain(levels);
      std::string decoded = "not run", written = "not run";
      int causes = 0;
      ASSERT_TRUE(platform::stack::RunOnThread(
          [&] {
            DecodeState d = PlatformDecoder();
            auto f = std::make_unique<ty::LocalizedMethodFault>();
            decoded = Decode(d, text, f.get());
            for (const ty::LocalizedMethodFault* at = f.get(); at->Fault.Get() && at->Fault.Get()->FaultCause;
                 at = at->Fault.Get()->FaultCause.get())
              ++causes;
            auto out = Marshal(*f, PlatformEncoding());
            written = out ? "" : out.error().Message();
          },
          stack_bytes));
      EXPECT_EQ(decoded, "");
      EXPECT_EQ(causes, levels - 1);
      EXPECT_EQ(written, "");
    }
  }
}

TEST(Discriminator, MutatedRepliesDecodeAlikeWithAReusedDecoder) {
  // A reply with escaped and plain texts, value members and records' members before and after
  // the type member, records, lists and primitives. Every byte is replaced in turn by bytes that change the
  // structure or the texts; whatever still parses decodes (or fails) with a decoder used for
  // every earlier text exactly as with a fresh one.
  const std::string reply =
      R"({"_typeName":"RetrieveResult","objects":[{"_typeName":"ObjectContent","obj":{"_typeName":)"
      R"("ManagedObjectReference","type":"VirtualMachine","value":"vm-1"},"propSet":[{"_typeName":"DynamicProperty",)"
      R"("name":"na\u006de","val":{"_value":"web \"one\" \u00e9","_typeName":"string"}},{"_typeName":"DynamicProperty",)"
      R"("name":"extra","val":{"key":"k","value":{"_typeName":"int","_value":7},"_typeName":"KeyAnyValue"}},)"
      R"({"_typeName":"DynamicProperty","name":"list","val":{"_typeName":"ArrayOfManagedObjectReference","_value":[)"
      R"({"_typeName":"ManagedObjectReference","type":"Datastore","value":"ds-1"}]}}]}],"token":"t"})";
  DecodeState reused = PlatformDecoder();
  const auto outcome = [](DecodeState& d, const std::string& text) {
    rt::Any v;
    const std::string err = Decode(d, text, &v);
    if (!err.empty()) return "error: " + err;
    auto out = Marshal(v, PlatformEncoding());
    return out ? *out : "encode error: " + out.error().Message();
  };
  EXPECT_EQ(outcome(reused, reply),
            R"({"_typeName":"RetrieveResult","token":"t","objects":[{"_typeName":"ObjectContent","obj":{"_typeName":)"
            R"("ManagedObjectReference","type":"VirtualMachine","value":"vm-1"},"propSet":[{"_typeName":"DynamicProperty",)"
            R"("name":"name","val":{"_typeName":"string","_value":"web \"one\" é"}},{"_typeName":"DynamicProperty",)"
            R"("name":"extra","val":{"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"int","_value":7}}},)"
            R"({"_typeName":"DynamicProperty","name":"list","val":{"_typeName":"ArrayOfManagedObjectReference","_value":[)"
            R"({"_typeName":"ManagedObjectReference","type":"Datastore","value":"ds-1"}]}}]}]})");
  int decoded = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    for (char c : {'"', '\\', '{', '}', '[', ']', ',', ':', '1', 'x', ' ', '\x80'}) {
      std::string text = reply;
      text[i] = c;
      if (platform::gojson::CheckValid(text)) continue;
      ++decoded;
      DecodeState fresh = PlatformDecoder();
      ASSERT_EQ(outcome(reused, text), outcome(fresh, text)) << text;
    }
  }
  EXPECT_GT(decoded, 100);
}

TEST(Discriminator, DeeplyNestedRecordsWithTheirTypeLast) {
  // Each level finds its type member after the next level: what it passes over to get there
  // is not scanned again per level (9,999 levels took some 16 s that way).
  constexpr int kDepth = 9999;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += R"({"key":"k","value":)";
  text += R"({"_value":[1],"_typeName":"[]int8"})";
  for (int i = 0; i < kDepth; ++i) text += R"(,"_typeName":"KeyAnyValue"})";
  DecodeState d = PlatformDecoder();
  rt::Any v;
  ASSERT_EQ(Decode(d, text, &v), "");
  int depth = 0;
  const rt::Any* at = &v;
  for (; at->As<ty::KeyAnyValue>(); at = &at->As<ty::KeyAnyValue>()->Value) ++depth;
  EXPECT_EQ(depth, kDepth);
  ASSERT_NE(at->As<rt::List<std::int8_t>>(), nullptr);
  EXPECT_EQ(at->As<rt::List<std::int8_t>>()->size(), 1u);
}

TEST(Discriminator, NewCompositeTypesAreBounded) {
  // A peer naming ever new array lengths must not make run-time types without end; the types
  // already made stay usable. The bound is the process's: a child reaches it, so that the other
  // tests of this program may still name new ones.
  const auto run = platform::testing::RunInChild([] {
    std::size_t refused_at = 0;
    for (std::size_t n = 1; n <= kMaxDiscriminatorComposites + 1; ++n) {
      auto t = ParseDiscriminatorType("[" + std::to_string(n) + "]int8", {});
      if (!t) {
        if (t.error().Message().find("too many distinct composite types") == std::string::npos) return false;
        refused_at = n;
        break;
      }
      if (t->Len() != n) return false;
    }
    auto again = ParseDiscriminatorType("[1]int8", {});
    return refused_at != 0 && again.has_value() && again->Len() == 1u;
  });
  EXPECT_TRUE(run.ok) << "a new composite type past the bound was accepted, or one made before was refused";
}

}  // namespace
}  // namespace stratolink::oxla25::json
