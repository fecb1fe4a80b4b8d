// A value that fails to decode, in either codec, leaves its target as it was: whatever the text
// held before the failure (list members, record members, a slot's new value) is not kept, and
// what the target held before stays.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/typestest.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;
using typestest::FirstDifference;
using typestest::Value;

// Binds the xsi prefix for the XML texts that carry xsi:type, each of which formats it into its
// root element; the two rows without xsi:type leave it out.
constexpr const char* kSchemaInstanceNS = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

ManagedObjectReference FolderRef(const char* id) {
  return ManagedObjectReference{"Folder", id, ""};
}

// The path is set through the nested FileFault member, while the texts below give "file" as a
// direct member of the fault.
FileNotFound FileMissing(const char* file) {
  FileNotFound f;
  f.FileFault.File = file;
  return f;
}

// One table drives both codecs. For each row three values are filled alike, two of them are
// decoded into, one per codec, and the third stays untouched as the state that both must still
// equal after the failure.
TEST(FailedDecodeTest, LeavesTheTargetAsItWasInBothCodecs) {
  struct Row {
    const char* what;
    rt::Type type;
    // The pointer must address a value of the row's own type. The compiler cannot check this
    // through void*, so each static_cast has to name the same record as the type beside it.
    std::function<void(void*)> fill;  // what the target holds before
    std::string xml, json;            // each fails after members that read well
  };
  // Each text fails in one of two ways: "x" stands where an int is named, or an attribute or
  // member that takes one value is given twice. The failure comes late on purpose, since an error
  // on the first member would leave nothing to undo.
  const Row rows[] = {
      {"a list of any value, after its first good members", rt::TypeOf<ArrayOfAnyType>(),
       [](void* p) {
         // The text gives 1 and 2 before "x" fails, so the list must still be "old" alone: not 1
         // and 2, and not "old" followed by them.
         static_cast<ArrayOfAnyType*>(p)->AnyType = {rt::Any::Of(std::string("old"))};
       },
       fmt::format("<ArrayOfAnyType {}><anyType xsi:type=\"xsd:int\">1</anyType><anyType "
                   "xsi:type=\"xsd:int\">2</anyType>"
                   "<anyType xsi:type=\"xsd:int\">x</anyType></ArrayOfAnyType>",
                   kSchemaInstanceNS),
       R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"int","_value":1},{"_typeName":"int","_value":2},)"
       R"({"_typeName":"int","_value":"x"}]})"},
      {"a list of records, after its first good members",
       rt::TypeOf<ArrayOfManagedObjectReference>(),
       [](void* p) {
         // References a and b read well and the third repeats its type, so f-0 must remain as the
         // only member.
         static_cast<ArrayOfManagedObjectReference*>(p)->ManagedObjectReference = {
             FolderRef("f-0")};
       },
       "<ArrayOfManagedObjectReference><ManagedObjectReference "
       "type=\"Folder\">a</ManagedObjectReference>"
       "<ManagedObjectReference type=\"Folder\">b</ManagedObjectReference>"
       "<ManagedObjectReference type=\"Folder\" type=\"Folder\">c</ManagedObjectReference>"
       "</ArrayOfManagedObjectReference>",
       R"({"_typeName":"ArrayOfManagedObjectReference","_value":[{"type":"Folder","value":"a"},)"
       R"({"type":"Folder","value":"b"},{"type":"Folder","type":"Folder","value":"c"}]})"},
      {"a record, after good members and list members", rt::TypeOf<ObjectContent>(),
       [](void* p) {
         // The failure lies two levels down, in the val of the second propSet. By then obj (f-1)
         // and the first propSet have been read, yet both the reference f-0 and the one-entry list
         // must survive.
         auto& o = *static_cast<ObjectContent*>(p);
         o.Obj = FolderRef("f-0");
         o.PropSet = {DynamicProperty{.Name = "old", .Val = rt::Any::Of(std::int32_t{1})}};
       },
       fmt::format(
           "<ObjectContent {}><obj type=\"Folder\">f-1</obj>"
           "<propSet><name>a</name><val xsi:type=\"xsd:int\">1</val></propSet>"
           "<propSet><name>b</name><val xsi:type=\"xsd:int\">x</val></propSet></ObjectContent>",
           kSchemaInstanceNS),
       R"({"_typeName":"ObjectContent","obj":{"_typeName":"ManagedObjectReference","type":"Folder","value":"f-1"},)"
       R"("propSet":[{"_typeName":"DynamicProperty","name":"a","val":{"_typeName":"int","_value":1}},)"
       R"({"_typeName":"DynamicProperty","name":"b","val":{"_typeName":"int","_value":"x"}}]})"},
      {"a slot of any value that holds a value", rt::TypeOf<KeyAnyValue>(),
       [](void* p) {
         // The first value element gives the slot a good 8 before the second one fails, and the
         // key has been read as "new" by then. The pair must still be "old" and 7.
         auto& kv = *static_cast<KeyAnyValue*>(p);
         kv.Key = "old";
         kv.Value = rt::Any::Of(std::int32_t{7});
       },
       fmt::format("<KeyAnyValue {}><key>new</key><value xsi:type=\"xsd:int\">8</value>"
                   "<value xsi:type=\"xsd:int\">9</value></KeyAnyValue>",
                   kSchemaInstanceNS),
       R"({"_typeName":"KeyAnyValue","key":"new","value":{"_typeName":"int","_value":8},)"
       R"("value":{"_typeName":"int","_value":9}})"},
      {"an empty slot of any value", rt::TypeOf<KeyAnyValue>(), [](void*) {},
       fmt::format("<KeyAnyValue {}><key>new</key><value xsi:type=\"ObjectContent\"><obj "
                   "type=\"Folder\">f</obj>"
                   "<obj type=\"Folder\">g</obj></value></KeyAnyValue>",
                   kSchemaInstanceNS),
       R"({"_typeName":"KeyAnyValue","key":"new","value":{"_typeName":"ObjectContent",)"
       R"("obj":{"type":"Folder","value":"f"},"obj":{"type":"Folder","value":"g"}}})"},
      {"a slot of a base record that holds one, filled in place",
       rt::TypeOf<LocalizedMethodFault>(),
       [](void* p) {
         // The slot already holds the type that the text names, FileNotFound, so a decoder that
         // wrote into the held record would leave "/new" in it. The message is read before the
         // fault fails and must stay "old" as well.
         auto& f = *static_cast<LocalizedMethodFault*>(p);
         f.Fault = FileMissing("/old");
         f.LocalizedMessage = "old";
       },
       fmt::format("<LocalizedMethodFault {}><localizedMessage>new</localizedMessage>"
                   "<fault xsi:type=\"FileNotFound\"><file>/new</file><file>/again</file></fault>"
                   "</LocalizedMethodFault>",
                   kSchemaInstanceNS),
       R"({"_typeName":"LocalizedMethodFault","localizedMessage":"new",)"
       R"("fault":{"_typeName":"FileNotFound","file":"/new","file":"/again"}})"},
      {"an optional record that is there", rt::TypeOf<MethodFault>(),
       [](void* p) {
         // The optional is set beforehand, so the nested record exists when "new" is read and the
         // repeated localizedMessage fails; its message must still be "old".
         LocalizedMethodFault cause;
         cause.LocalizedMessage = "old";
         static_cast<MethodFault*>(p)->FaultCause = cause;
       },
       "<MethodFault><faultCause><localizedMessage>new</localizedMessage>"
       "<localizedMessage>again</localizedMessage></faultCause></MethodFault>",
       R"({"_typeName":"MethodFault","faultCause":{"localizedMessage":"new","localizedMessage":"again"}})"},
      {"a value of any type at the top", rt::EmptyInterface(), [](void*) {},
       fmt::format("<v {} xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"xsd:int\">1</anyType>"
                   "<anyType xsi:type=\"xsd:int\">x</anyType></v>",
                   kSchemaInstanceNS),
       R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"int","_value":1},{"_typeName":"int","_value":"x"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each codec gets its own target, so what one decode leaves behind cannot disturb the check of
    // the other.
    Value before(row.type), from_xml(row.type), from_json(row.type);
    // Rows with an empty fill compare against a value just as it was constructed.
    for (void* p : {before.get(), from_xml.get(), from_json.get()}) row.fill(p);

    xml::Decoder xd = xml::RegistryDecoder(row.xml);
    // Decode takes a pointer type and the address of a pointer of that type, so px holds the
    // target's address and &px is what gets passed.
    rt::PtrData px{from_xml.get()};
    auto st = xd.Decode(rt::PointerTo(row.type), &px);
    // An expectation rather than an assertion: if the text is wrongly accepted, the comparison
    // below and the JSON half still run. That is also why the messages ask for error() only when
    // st is a failure.
    EXPECT_FALSE(st) << "XML reads it";
    EXPECT_TRUE(rt::Equal(row.type, from_xml.get(), before.get()))
        << "XML: " << (st ? "" : st.error().Message()) << "\n"
        << FirstDifference(row.type, from_xml.get(), before.get());

    json::StringReader r(row.json);
    json::Decoder jd = NewJSONDecoder(r);
    rt::PtrData pj{from_json.get()};
    st = jd.Decode(rt::PointerTo(row.type), &pj);
    EXPECT_FALSE(st) << "JSON reads it";
    EXPECT_TRUE(rt::Equal(row.type, from_json.get(), before.get()))
        << "JSON: " << (st ? "" : st.error().Message()) << "\n"
        << FirstDifference(row.type, from_json.get(), before.get());
  }
}

}  // namespace
}  // namespace stratolink::oxla25::types
