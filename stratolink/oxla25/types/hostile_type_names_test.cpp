// Type names a peer should not send, in every kind of polymorphic slot of both codecs: a name
// whose type cannot stand in the slot is the codec's error; a value that may stand there is
// decoded, and whatever was decoded copies, compares, writes again and is freed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtype/unknown.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfEvent.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfString.gen.h"
#include "stratolink/oxla25/types/records/Event.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/SoapFault.gen.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/typestest.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;
using typestest::Value;

constexpr const char* kXSI = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// One kind of slot: the record that holds it (or the slot itself, for a top-level value), and
// a document holding one value of the type NAME there.
struct Slot {
  const char* what;
  rt::Type type;
  bool any;  // a slot of any value, where any registered type may stand
  std::string xml;
  std::string json;
};

std::vector<Slot> Slots() {
  return {
      {"a member of Base<MethodFault>", rt::TypeOf<LocalizedMethodFault>(), false,
       fmt::format("<LocalizedMethodFault {}><fault "
                   "xsi:type=\"NAME\"><faultMessage><key>k</key></faultMessage>"
                   "</fault><localizedMessage>m</localizedMessage></LocalizedMethodFault>",
                   kXSI),
       R"({"_typeName":"LocalizedMethodFault","fault":{"_typeName":"NAME","faultMessage":[{"key":"k"}],"_value":VALUE},)"
       R"("localizedMessage":"m"})"},
      {"a list of Base<Event>", rt::TypeOf<ArrayOfEvent>(), false,
       fmt::format("<ArrayOfEvent {}><Event xsi:type=\"NAME\"><key>1</key></Event></ArrayOfEvent>",
                   kXSI),
       R"({"_typeName":"ArrayOfEvent","_value":[{"_typeName":"NAME","key":1,"_value":VALUE}]})"},
      {"a member of any value", rt::TypeOf<KeyAnyValue>(), true,
       fmt::format("<KeyAnyValue {}><key>k</key><value xsi:type=\"NAME\">7</value></KeyAnyValue>",
                   kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"NAME","_value":VALUE}})"},
      {"a list of any value", rt::TypeOf<ArrayOfAnyType>(), true,
       fmt::format("<ArrayOfAnyType {}><anyType xsi:type=\"NAME\">7</anyType></ArrayOfAnyType>",
                   kXSI),
       R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"NAME","_value":VALUE}]})"},
      {"the detail of a SOAP fault", rt::TypeOf<SoapFault>(), true,
       fmt::format(
           "<Fault xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\" {}><faultcode>c</faultcode>"
           "<faultstring>s</faultstring><detail><f xsi:type=\"NAME\">7</f></detail></Fault>",
           kXSI),
       R"({"Code":"c","String":"s","Detail":{"Fault":{"_typeName":"NAME","_value":VALUE}}})"},
      {"a top-level value of any type", rt::EmptyInterface(), true,
       fmt::format("<v {} xsi:type=\"NAME\">7</v>", kXSI),
       R"({"_typeName":"NAME","_value":VALUE})"},
  };
}

// Names that stand for no record of a fault's or an event's family.
struct Name {
  const char* what;
  std::string xml, json;
  bool fits_any;                 // a value of it may stand in a slot of any value
  std::string json_value = "7";  // what "_value" holds for a type that is not a record
};

const Name kNames[] = {
    {"a method element", "CreateAlarm", "CreateAlarm", true},
    {"a request record", "CreateAlarmRequestType", "CreateAlarmRequestType", true},
    {"an enumeration", "TaskInfoState", "TaskInfoState", true, "\"running\""},
    {"a record outside the family", "AboutInfo", "AboutInfo", true},
    {"a primitive", "xsd:int", "int", true},
    {"a fault alias", "DvsFaultFault", "DvsFaultFault", false},
    {"a fault alias with the prefix", "oxla25:DvsFaultFault", "oxla25:DvsFaultFault", false},
    {"the alias of the slot's own family", "MethodFaultFault", "MethodFaultFault", false},
    {"a fault alias holding a fault", "DvsFaultFault", "DvsFaultFault", false,
     R"({"_typeName":"DvsFault"})"},
    // JSON's own name of a slot of any value (XML has none): any value may hold what it holds.
    {"the any type holding a fault", "", "any", true, R"({"_typeName":"DvsFault"})"},
    // A list of slots is a value a slot of any value may hold.
    {"a list of a fault alias", "", "[]DvsFaultFault", true, R"([{"_typeName":"DvsFault"},null])"},
};

std::string With(const std::string& doc, const std::string& name, const std::string& value = "7") {
  std::string out = doc;
  out.replace(out.find("NAME"), 4, name);
  if (auto at = out.find("VALUE"); at != std::string::npos) out.replace(at, 5, value);
  return out;
}

// Copies, compares, writes with both codecs and frees what was decoded: none of it may abort.
void Exercise(rt::Type t, const void* v) {
  void* copy = rt::Clone(t, v);
  EXPECT_TRUE(rt::Equal(t, v, copy));
  (void)xml::Marshal(t, v);
  std::string text;
  json::StringWriter w(text);
  json::Encoder e = NewJSONEncoder(w);
  (void)e.Encode(t, v);
  rt::Delete(t, copy);
}

// A decoding that must succeed when the name fits the slot and fail otherwise; whatever it left
// behind is exercised.
void ExpectDecoded(const char* codec, const ::platform::errors::Status& st, bool fits, rt::Type t,
                   const void* v) {
  if (fits)
    EXPECT_TRUE(st) << codec << ": " << st.error().Message();
  else
    EXPECT_FALSE(st) << codec << ": no error";
  Exercise(t, v);
}

TEST(HostileTypeNamesTest, EverySlotKindBothCodecs) {
  for (const Slot& slot : Slots()) {
    for (const Name& name : kNames) {
      SCOPED_TRACE(fmt::format("{} naming {}", slot.what, name.what));
      const bool fits = slot.any && name.fits_any;
      if (!name.xml.empty()) {
        Value v(slot.type);
        xml::Decoder d = xml::RegistryDecoder(With(slot.xml, name.xml));
        rt::PtrData p{v.get()};
        ExpectDecoded("XML", d.Decode(rt::PointerTo(slot.type), &p), fits, slot.type, v.get());
      }
      Value v(slot.type);
      const std::string doc = With(slot.json, name.json, name.json_value);
      json::StringReader r(doc);
      json::Decoder d = NewJSONDecoder(r);
      rt::PtrData p{v.get()};
      ExpectDecoded("JSON", d.Decode(rt::PointerTo(slot.type), &p), fits, slot.type, v.get());
    }
  }
}

TEST(HostileTypeNamesTest, AnyNamedAsTheTypeGivesWhatItHolds) {
  // Not an interface inside the interface: the slot holds the fault itself, as Go's assignment of
  // one interface value to another leaves it.
  KeyAnyValue kv;
  json::StringReader r(
      R"({"key":"k","value":{"_typeName":"any","_value":{"_typeName":"DvsFault","faultMessage":[]}}})");
  json::Decoder d = NewJSONDecoder(r);
  ASSERT_TRUE(d.Decode(&kv));
  EXPECT_EQ(kv.Value.type().String(), "types.DvsFault");
  // A map of slots too (its entries stand beside the type member).
  json::StringReader map(
      R"({"key":"k","value":{"_typeName":"map[string]DvsFaultFault","a":{"_typeName":"DvsFault"}}})");
  json::Decoder dm = NewJSONDecoder(map);
  ASSERT_TRUE(dm.Decode(&kv));
  EXPECT_EQ(kv.Value.type().String(), "map[string]types.DvsFaultFault");
  // XML has no type name for a map: writing it fails, it does not stop the program.
  auto text = xml::Marshal(kv);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "xml: unsupported type: map[string]types.DvsFaultFault");
  Exercise(rt::TypeOf<KeyAnyValue>(), &kv);
  json::StringReader none(R"({"key":"k","value":{"_typeName":"any","_value":null}})");
  json::Decoder d2 = NewJSONDecoder(none);
  ASSERT_TRUE(d2.Decode(&kv));
  EXPECT_TRUE(kv.Value.IsNil());
}

// A type name nobody here knows (a newer server's), or none, reads alike in both codecs: as the
// slot's own type where the slot has one (a base record for a slot of a family), and where it
// holds any value as the unknown value of that name, which neither codec writes again.
TEST(HostileTypeNamesTest, NamesNobodyKnowsReadAlikeInBothCodecs) {
  const std::string unknown = "json: cannot write a value of an unknown type (";
  struct Row {
    const char* what;
    rt::Type type;
    std::string xml, json;
    std::string shown = {};  // how the writers name what a slot of any value kept; empty: none
  } rows[] = {
      {"a member of any value", rt::TypeOf<KeyAnyValue>(),
       fmt::format("<KeyAnyValue {}><key>k</key>"
                   "<value xsi:type=\"NoSuchType\"><a>1</a></value></KeyAnyValue>",
                   kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"NoSuchType","a":1}})",
       "\"NoSuchType\""},
      {"a member of any value without a type name", rt::TypeOf<KeyAnyValue>(),
       fmt::format("<KeyAnyValue {}><key>k</key><value><a>1</a></value></KeyAnyValue>", kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{"a":1}})", "no type name"},
      {"a text in a member of any value without a type name: the text", rt::TypeOf<KeyAnyValue>(),
       fmt::format("<KeyAnyValue {}><key>k</key><value>OK web</value></KeyAnyValue>", kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":"OK web"})"},
      {"an enumeration's value in a member of any value", rt::TypeOf<KeyAnyValue>(),
       fmt::format("<KeyAnyValue {}><key>k</key><value "
                   "xsi:type=\"VirtualMachinePowerState\">poweredOn</value>"
                   "</KeyAnyValue>",
                   kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"VirtualMachinePowerState","_value":"poweredOn"}})"},
      {"an enumeration's empty text in a member of any value: no value of it, kept by its name",
       rt::TypeOf<KeyAnyValue>(),
       fmt::format("<KeyAnyValue {}><key>k</key><value "
                   "xsi:type=\"VirtualMachinePowerState\"></value></KeyAnyValue>",
                   kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"VirtualMachinePowerState","_value":""}})",
       "\"VirtualMachinePowerState\""},
      {"an enumeration's empty text in a list of any value", rt::TypeOf<ArrayOfAnyType>(),
       fmt::format(
           "<ArrayOfAnyType {}><anyType xsi:type=\"VirtualMachinePowerState\"/></ArrayOfAnyType>",
           kXSI),
       R"({"_typeName":"ArrayOfAnyType","_value":[{"_value":"","_typeName":"VirtualMachinePowerState"}]})",
       "\"VirtualMachinePowerState\""},
      {"a text in a list of any value without a type name: the text", rt::TypeOf<ArrayOfAnyType>(),
       fmt::format(
           "<ArrayOfAnyType {}><anyType>a</anyType><anyType xsi:type=\"xsd:string\">b</anyType>"
           "</ArrayOfAnyType>",
           kXSI),
       R"({"_typeName":"ArrayOfAnyType","_value":["a",{"_typeName":"string","_value":"b"}]})"},
      {"an empty member of any value without a type name: no value", rt::TypeOf<KeyAnyValue>(),
       fmt::format("<KeyAnyValue {}><key>k</key><value> </value></KeyAnyValue>", kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{}})"},
      {"a list of any value", rt::TypeOf<ArrayOfAnyType>(),
       fmt::format("<ArrayOfAnyType {}><anyType xsi:type=\"xsd:int\">1</anyType>"
                   "<anyType xsi:type=\"NoSuchType\"><a>1</a></anyType>"
                   "<anyType xsi:type=\"xsd:string\">s</anyType></ArrayOfAnyType>",
                   kXSI),
       R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"int","_value":1},{"_typeName":"NoSuchType","_value":[2]},)"
       R"({"_typeName":"string","_value":"s"}]})",
       "\"NoSuchType\""},
      {"the detail of a SOAP fault", rt::TypeOf<SoapFault>(),
       fmt::format("<Fault xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\" {}>"
                   "<faultcode>c</faultcode><faultstring>s</faultstring>"
                   "<detail><f xsi:type=\"NoSuchFault\"><x/></f></detail></Fault>",
                   kXSI),
       R"({"Code":"c","String":"s","Detail":{"Fault":{"_typeName":"NoSuchFault","x":{}}}})",
       "\"NoSuchFault\""},
      {"a top-level value of any type", rt::EmptyInterface(),
       fmt::format("<v {} xsi:type=\"NoSuchType\">7</v>", kXSI),
       R"({"_typeName":"NoSuchType","_value":7})", "\"NoSuchType\""},
      {"a member of Base<MethodFault>: the base record", rt::TypeOf<LocalizedMethodFault>(),
       fmt::format("<LocalizedMethodFault {}><fault xsi:type=\"NoSuchFault\">"
                   "<faultMessage><key>k</key></faultMessage></fault>"
                   "<localizedMessage>m</localizedMessage></LocalizedMethodFault>",
                   kXSI),
       R"({"_typeName":"LocalizedMethodFault","fault":{"_typeName":"NoSuchFault","faultMessage":[{"key":"k"}]},)"
       R"("localizedMessage":"m"})"},
      {"a member of Base<MethodFault> without a type name: the base record",
       rt::TypeOf<LocalizedMethodFault>(),
       fmt::format(
           "<LocalizedMethodFault {}><fault><faultMessage><key>k</key></faultMessage></fault>"
           "<localizedMessage>m</localizedMessage></LocalizedMethodFault>",
           kXSI),
       R"({"_typeName":"LocalizedMethodFault","fault":{"faultMessage":[{"key":"k"}]},"localizedMessage":"m"})"},
      {"a list of Base<Event>: base records", rt::TypeOf<ArrayOfEvent>(),
       fmt::format("<ArrayOfEvent {}>"
                   "<Event xsi:type=\"NoSuchEvent\"><key>1</key><more/></Event></ArrayOfEvent>",
                   kXSI),
       R"({"_typeName":"ArrayOfEvent","_value":[{"_typeName":"NoSuchEvent","key":1,"more":{}}]})"},
      {"a record", rt::TypeOf<ObjectContent>(),
       fmt::format(
           "<ObjectContent {}><obj xsi:type=\"NoSuchType\" type=\"Folder\">f</obj></ObjectContent>",
           kXSI),
       R"({"_typeName":"ObjectContent","obj":{"_typeName":"NoSuchType","type":"Folder","value":"f"}})"},
      {"a text", rt::TypeOf<KeyValue>(),
       fmt::format("<KeyValue {}><key xsi:type=\"NoSuchType\">k</key><value>v</value></KeyValue>",
                   kXSI),
       R"({"_typeName":"KeyValue","key":{"_typeName":"NoSuchType","_value":"k"},"value":"v"})"},
      {"a number", rt::TypeOf<Event>(),
       fmt::format("<Event {}><key xsi:type=\"NoSuchType\">7</key></Event>", kXSI),
       R"({"_typeName":"Event","key":{"_typeName":"NoSuchType","_value":7}})"},
      {"the members of a list of texts", rt::TypeOf<ArrayOfString>(),
       fmt::format("<ArrayOfString {}>"
                   "<string xsi:type=\"NoSuchType\">a</string><string>b</string></ArrayOfString>",
                   kXSI),
       R"({"_typeName":"ArrayOfString","_value":[{"_typeName":"NoSuchType","_value":"a"},"b"]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Value from_xml(row.type), from_json(row.type);
    xml::Decoder xd = xml::RegistryDecoder(row.xml);
    rt::PtrData px{from_xml.get()};
    auto st = xd.Decode(rt::PointerTo(row.type), &px);
    ASSERT_TRUE(st) << "XML: " << st.error().Message();
    json::StringReader r(row.json);
    json::Decoder jd = NewJSONDecoder(r);
    rt::PtrData pj{from_json.get()};
    st = jd.Decode(rt::PointerTo(row.type), &pj);
    ASSERT_TRUE(st) << "JSON: " << st.error().Message();
    EXPECT_TRUE(rt::Equal(row.type, from_xml.get(), from_json.get()))
        << typestest::FirstDifference(row.type, from_xml.get(), from_json.get());
    auto written = xml::Marshal(row.type, from_xml.get());
    std::string text;
    json::StringWriter w(text);
    json::Encoder e = NewJSONEncoder(w);
    auto json_written = e.Encode(row.type, from_json.get());
    if (row.shown.empty()) {
      EXPECT_TRUE(written) << written.error().Message();
      EXPECT_TRUE(json_written) << json_written.error().Message();
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(),
              "xml: cannot write a value of an unknown type (" + row.shown + ")");
    ASSERT_FALSE(json_written);
    EXPECT_EQ(json_written.error().Message(), unknown + row.shown + ")");
  }
}

}  // namespace
}  // namespace stratolink::oxla25::types
