// Type names a peer should not send, in every kind of polymorphic slot of both codecs: a name
// whose type cannot stand in the slot is the codec's error; a value that may stand there is
// decoded, and whatever was decoded copies, compares, writes again and is freed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfEvent.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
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
       fmt::format("<LocalizedMethodFault {}><fault xsi:type=\"NAME\"><faultMessage><key>k</key></faultMessage>"
                   "</fault><localizedMessage>m</localizedMessage></LocalizedMethodFault>",
                   kXSI),
       R"({"_typeName":"LocalizedMethodFault","fault":{"_typeName":"NAME","faultMessage":[{"key":"k"}],"_value":VALUE},)"
       R"("localizedMessage":"m"})"},
      {"a list of Base<Event>", rt::TypeOf<ArrayOfEvent>(), false,
       fmt::format("<ArrayOfEvent {}><Event xsi:type=\"NAME\"><key>1</key></Event></ArrayOfEvent>", kXSI),
       R"({"_typeName":"ArrayOfEvent","_value":[{"_typeName":"NAME","key":1,"_value":VALUE}]})"},
      {"a member of any value", rt::TypeOf<KeyAnyValue>(), true,
       fmt::format("<KeyAnyValue {}><key>k</key><value xsi:type=\"NAME\">7</value></KeyAnyValue>", kXSI),
       R"({"_typeName":"KeyAnyValue","key":"k","value":{"_typeName":"NAME","_value":VALUE}})"},
      {"a list of any value", rt::TypeOf<ArrayOfAnyType>(), true,
       fmt::format("<ArrayOfAnyType {}><anyType xsi:type=\"NAME\">7</anyType></ArrayOfAnyType>", kXSI),
       R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"NAME","_value":VALUE}]})"},
      {"the detail of a SOAP fault", rt::TypeOf<SoapFault>(), true,
       fmt::format("<Fault xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\" {}><faultcode>c</faultcode>"
                   "<faultstring>s</faultstring><detail><f xsi:type=\"NAME\">7</f></detail></Fault>",
                   kXSI),
       R"({"Code":"c","String":"s","Detail":{"Fault":{"_typeName":"NAME","_value":VALUE}}})"},
      {"a top-level value of any type", rt::EmptyInterface(), true,
       fmt::format("<v {} xsi:type=\"NAME\">7</v>", kXSI), R"({"_typeName":"NAME","_value":VALUE})"},
  };
}

// Names that stand for no record of a fault's or an event's family.
struct Name {
  const char* what;
  std::string xml, json;
  bool fits_any;  // a value of it may stand in a slot of any value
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
    {"a fault alias holding a fault", "DvsFaultFault", "DvsFaultFault", false, R"({"_typeName":"DvsFault"})"},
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
void ExpectDecoded(const char* codec, const ::platform::errors::Status& st, bool fits, rt::Type t, const void* v) {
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
  json::StringReader r(R"({"key":"k","value":{"_typeName":"any","_value":{"_typeName":"DvsFault","faultMessage":[]}}})");
  json::Decoder d = NewJSONDecoder(r);
  ASSERT_TRUE(d.Decode(&kv));
  EXPECT_EQ(kv.Value.type().String(), "types.DvsFault");
  // A map of slots too (its entries stand beside the type member).
  json::StringReader map(R"({"key":"k","value":{"_typeName":"map[string]DvsFaultFault","a":{"_typeName":"DvsFault"}}})");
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

}  // namespace
}  // namespace stratolink::oxla25::types
