/*
 * Checks the JSON streams of this package by sending literal texts through a decoder and an
 * encoder and comparing the texts, the resolved types or single members. DecodeAny turns text into
 * an any-value and returns an error message, empty on success; EncodeText turns a value back into
 * text. Both build a new stream and codec on each call, so no codec state passes from one case to
 * the next. The stream test makes its own codecs, since there one decoder and one encoder must
 * each handle several values in turn.
 */
#include "stratolink/oxla25/types/json.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtype/unknown.h"
#include "stratolink/oxla25/types/types.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;

// Decodes one value from text into an any-value through the platform's decoder.
std::string DecodeAny(std::string_view text, rt::Any* v) {
  json::StringReader r(text);
  json::Decoder d = NewJSONDecoder(r);
  auto st = d.Decode(v);
  return st ? "" : st.error().Message();
}

template <class T>
std::string EncodeText(const T& v, bool indent = false) {
  std::string out;
  json::StringWriter w(out);
  json::Encoder e = NewJSONEncoder(w);
  if (indent) e.SetIndent("", "  ");
  auto st = e.Encode(v);
  // A failure comes back as text starting with "error: ", so a comparison with the wanted JSON
  // fails and prints the codec's message.
  return st ? out : "error: " + st.error().Message();
}

// Each record as a server sends it; the encoder writes it back as `want` (with the line feed
// of a stream), and what it writes reads back to the same value.
TEST(PlatformJSON, CoreRecordsRoundTrip) {
  struct Case {
    // An empty want means that text itself must come back. Just the prefixed name spells it out,
    // because "oxla25:KeyValue" is read but "KeyValue" is written.
    std::string_view name, text, want;
  };
  // Member order and spacing matter, because the output is compared as text. In the update case
  // the long -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so getting it
  // back unchanged shows that 64-bit integers do not pass through floating point. The last change
  // there has a null val, which must be written back as null and not left out.
  const Case cases[] = {
      {"reference", R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"group-d1"})", ""},
      {"key any value", R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"int","_value":7}})", ""},
      {"object content",
       R"({"_typeName":"ObjectContent","obj":{"_typeName":"ManagedObjectReference","type":"VirtualMachine","value":"vm-1"},)"
       R"("propSet":[{"_typeName":"DynamicProperty","name":"name","val":{"_typeName":"string","_value":"web"}},)"
       R"({"_typeName":"DynamicProperty","name":"datastore","val":{"_typeName":"ArrayOfManagedObjectReference",)"
       R"("_value":[{"_typeName":"ManagedObjectReference","type":"Datastore","value":"ds-2"}]}}]})",
       ""},
      {"filter spec",
       R"({"_typeName":"PropertyFilterSpec","propSet":[{"_typeName":"PropertySpec","type":"Folder","all":false,)"
       R"("pathSet":["name","childEntity"]}],"objectSet":[{"_typeName":"ObjectSpec","obj":{"_typeName":)"
       R"("ManagedObjectReference","type":"Folder","value":"group-d1"},"skip":true,"selectSet":[{"_typeName":)"
       R"("TraversalSpec","name":"t","type":"Folder","path":"childEntity","skip":false}]}],)"
       R"("reportMissingObjectsInResults":false})",
       ""},
      {"fault",
       R"({"_typeName":"LocalizedMethodFault","fault":{"_typeName":"NotAuthenticated","object":{"_typeName":)"
       R"("ManagedObjectReference","type":"Folder","value":"group-d1"},"privilegeId":"System.View"},)"
       R"("localizedMessage":"denied"})",
       ""},
      {"update",
       R"({"_typeName":"ObjectUpdate","kind":"modify","obj":{"_typeName":"ManagedObjectReference","type":)"
       R"("HostSystem","value":"host-9"},"changeSet":[)"
       R"({"_typeName":"PropertyChange","name":"a","op":"assign","val":{"_typeName":"long","_value":-9007199254740993}},)"
       R"({"_typeName":"PropertyChange","name":"b","op":"add","val":{"_typeName":"short","_value":-3}},)"
       R"({"_typeName":"PropertyChange","name":"c","op":"remove","val":{"_typeName":"byte","_value":255}},)"
       R"({"_typeName":"PropertyChange","name":"d","op":"assign","val":{"_typeName":"float","_value":0.1}},)"
       R"({"_typeName":"PropertyChange","name":"e","op":"assign","val":{"_typeName":"double","_value":1e+21}},)"
       R"({"_typeName":"PropertyChange","name":"f","op":"assign","val":{"_typeName":"boolean","_value":true}},)"
       R"({"_typeName":"PropertyChange","name":"g","op":"assign","val":{"_typeName":"binary","_value":"AAH/"}},)"
       R"({"_typeName":"PropertyChange","name":"h","op":"assign","val":{"_typeName":"dateTime","_value":"2025-03-04T05:06:07Z"}},)"
       R"({"_typeName":"PropertyChange","name":"i","op":"indirectRemove","val":null}]})",
       ""},
      {"primitive root", R"({"_typeName":"string","_value":"x"})", ""},
      {"list root", R"({"_typeName":"[]string","_value":["a","b"]})", ""},
      {"prefixed registry name",
       R"({"_typeName":"oxla25:KeyValue","key":"k","value":"v"})", R"({"_typeName":"KeyValue","key":"k","value":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Any v;
    ASSERT_EQ(DecodeAny(c.text, &v), "");
    // The encoder ends each value with a line feed, which the case texts do not contain.
    const std::string want = std::string(c.want.empty() ? c.text : c.want) + "\n";
    const std::string out = EncodeText(v);
    EXPECT_EQ(out, want);
    // The type name must be the first member in the indented form too, also where the root is a
    // primitive or a list wrapped in an object.
    EXPECT_TRUE(EncodeText(v, true).starts_with("{\n  \"_typeName\": "));
    for (bool indent : {false, true}) {
      // Each pass decodes into a new any-value, so nothing left from an earlier decode can hide a
      // member that was lost. The indented text must lead to the same compact text as the
      // unindented one.
      rt::Any again;
      ASSERT_EQ(DecodeAny(EncodeText(v, indent), &again), "") << indent;
      EXPECT_EQ(EncodeText(again), want) << indent;
    }
  }
}

// Names resolve through the registry, then the primitive schema names, then the codec's own.
TEST(PlatformJSON, TypeNamesResolve) {
  struct Case {
    std::string_view text, error;
    rt::Type want;
  };
  // "int32" is not one of the schema names, so it shows the last step, the codec's own names.
  // "oxla25:int" fails because the prefix is dropped only inside the registry lookup, which holds
  // no "int", while the primitive table compares the whole name. "Int" fails because that
  // comparison is case-sensitive.
  const Case cases[] = {
      {R"({"_typeName":"int","_value":5})", "", rt::Int32()},
      {R"({"_typeName":"string","_value":"s"})", "", rt::String()},
      {R"({"_typeName":"dateTime","_value":"2025-03-04T05:06:07Z"})", "", rt::TimeType()},
      {R"({"_typeName":"int32","_value":5})", "", rt::Int32()},
      {R"({"_typeName":"KeyValue"})", "", rt::TypeOf<KeyValue>()},
      {R"({"_typeName":"BaseMethodFault"})", "", rt::TypeOf<MethodFault>()},
      // Names the registry does not hold: kept as a value of a type this side does not know.
      {R"({"_typeName":"oxla25:int","_value":5})", "", rt::UnknownValue::rtype_()},
      {R"({"_typeName":"Int","_value":5})", "", rt::UnknownValue::rtype_()},
  };
  for (const auto& c : cases) {
    rt::Any v;
    EXPECT_EQ(DecodeAny(c.text, &v), c.error) << c.text;
    // The held type is compared only where success is expected; after an error there would be no
    // decoded value to judge.
    if (c.error.empty()) {
      EXPECT_EQ(v.type(), c.want) << c.text;
    }
  }
}

// A request names its target object in the call's path, not in its JSON: the target member
// is neither written nor read under any key; the placement records, which carry no JSON
// names, are the exception.
TEST(PlatformJSON, RequestRecordsLeaveTheirTargetOut) {
  ManagedObjectReference collector;
  collector.Type = "PropertyCollector";
  collector.Value = "propertyCollector";
  PropertySpec prop;
  prop.Type = "Folder";
  prop.PathSet = {"name"};
  ObjectSpec obj;
  obj.Obj.Type = "Folder";
  obj.Obj.Value = "group-d1";
  PropertyFilterSpec spec;
  spec.PropSet = {prop};
  spec.ObjectSet = {obj};

  CreateFilter create;
  create.This = collector;
  create.Spec = spec;
  RetrievePropertiesExRequestType retrieve;
  retrieve.This = collector;
  retrieve.SpecSet = {spec};
  // The expected text has no "all" or "skip", since those optional members are unset. In contrast,
  // "partialUpdates" appears below as false although it was never assigned.
  const std::string spec_text =
      R"({"_typeName":"PropertyFilterSpec","propSet":[{"_typeName":"PropertySpec","type":"Folder","pathSet":["name"]}],)"
      R"("objectSet":[{"_typeName":"ObjectSpec","obj":{"_typeName":"ManagedObjectReference","type":"Folder",)"
      R"("value":"group-d1"}}]})";
  // The line feed is a separate ordinary literal, because inside a raw string the backslash and
  // the n would stay two characters.
  EXPECT_EQ(EncodeText(create), R"({"_typeName":"CreateFilter","spec":)" + spec_text + R"(,"partialUpdates":false})" "\n");
  const std::string retrieve_text = EncodeText(retrieve);
  // The comparison stops before "options", so the form of that member is not fixed by this test.
  // Were it missing, find would return npos, substr would keep the closing brace and line feed,
  // and the comparison would fail.
  EXPECT_EQ(retrieve_text.substr(0, retrieve_text.find(",\"options\"")),
            R"({"_typeName":"RetrievePropertiesExRequestType","specSet":[)" + spec_text + "]");

  // A target member sent anyway is dropped, under either name.
  for (std::string_view key : {"_this", "This", "this"}) {
    const std::string text = R"({"_typeName":"CreateFilter",")" + std::string(key) +
                             R"(":{"_typeName":"ManagedObjectReference","type":"Folder","value":"f"},"partialUpdates":true})";
    rt::Any v;
    ASSERT_EQ(DecodeAny(text, &v), "") << key;
    const CreateFilter* got = v.As<CreateFilter>();
    // A null result means that the any-value holds some other type; the test has to stop here
    // because the next checks dereference the pointer.
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(got->This.Value, "") << key;
    // This member follows the dropped one in the text, so reading true shows that the decoder
    // passed over the whole nested object and went on in the right place.
    EXPECT_TRUE(got->PartialUpdates) << key;
  }

  PlaceVmsXCluster place;
  place.This.Type = "Folder";
  place.This.Value = "group-v3";
  // Comparing the start alone is enough to show that the target is written, under the key "This",
  // without tying the test to the record's other members.
  const std::string place_text = EncodeText(place);
  EXPECT_TRUE(place_text.starts_with(
      R"({"_typeName":"PlaceVmsXCluster","This":{"_typeName":"ManagedObjectReference","type":"Folder","value":"group-v3"},)"))
      << place_text;
}

// A list record's list travels in its "_value" member. A member named after the elements, as
// the XML form names them, is an unknown member like any other: passed over, the list empty.
TEST(PlatformJSON, ListRecordsReadTheirListFromTheValueMember) {
  const std::string ref = R"([{"_typeName":"ManagedObjectReference","type":"Folder","value":"f"}])";
  // The last two names differ only in the case of the first letter, so neither the exact member
  // name nor a variant of it may stand in for "_value".
  for (std::string_view member : {"_value", "ManagedObjectReference", "managedObjectReference"}) {
    rt::Any v;
    ASSERT_EQ(DecodeAny(R"({"_typeName":"ArrayOfManagedObjectReference",")" + std::string(member) + "\":" + ref + "}", &v),
              "")
        << member;
    const auto* list = v.As<ArrayOfManagedObjectReference>();
    ASSERT_NE(list, nullptr) << member;
    // Decoding succeeds for all three names, so the list's size is what tells a member that was
    // read from one that was skipped.
    EXPECT_EQ(list->ManagedObjectReference.size(), member == "_value" ? 1u : 0u) << member;
  }
}

// A stream holds one value after another; each is written on its own line.
TEST(PlatformJSON, StreamOfRecords) {
  // The second record has no "_typeName"; it can still be read because the KeyValue passed to
  // Decode gives the type.
  json::StringReader r(R"({"_typeName":"KeyValue","key":"a","value":"1"} {"key":"b","value":"2"})");
  json::Decoder d = NewJSONDecoder(r);
  KeyValue first, second;
  ASSERT_TRUE(d.Decode(&first));
  // The first record is 46 characters long, from its opening to its closing brace, so the offset
  // stands just past the value and does not count the space that follows.
  EXPECT_EQ(d.InputOffset(), 46);
  ASSERT_TRUE(d.Decode(&second));
  EXPECT_EQ(first.Key + first.Value + second.Key + second.Value, "a1b2");
  rt::Any end;
  // With both values consumed, a further Decode reports failure, which is how a reader of the
  // stream learns that nothing is left.
  EXPECT_FALSE(d.Decode(&end));

  std::string out;
  json::StringWriter w(out);
  json::Encoder e = NewJSONEncoder(w);
  ASSERT_TRUE(e.Encode(first));
  // A bare int16 has no members to put a type name beside, so it is wrapped in an object under its
  // schema name, "short".
  ASSERT_TRUE(e.Encode(std::int16_t{-2}));
  EXPECT_EQ(out, "{\"_typeName\":\"KeyValue\",\"key\":\"a\",\"value\":\"1\"}\n{\"_typeName\":\"short\",\"_value\":-2}\n");
}

}  // namespace
}  // namespace stratolink::oxla25::types
