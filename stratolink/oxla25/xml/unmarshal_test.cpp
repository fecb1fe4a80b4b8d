/*
 * Runs Decoder over short XML documents and compares the values it fills in, or the exact error
 * text, with what is expected. Generated records go through Dec, with a RegistryDecoder where an
 * xsi:type must resolve to a record and a bare Decoder where built-in names suffice. Hand-made
 * records go through DecodeForm, which takes their runtime types from the one FormTypes that
 * FormFx builds on first use. ReadSelf, the custom reader among those types, takes its behaviour
 * from the global self_mode, so a test sets the mode before decoding and puts kConsume back
 * afterwards. The later tests cover limits on depth, on memory for decoded values and on the work
 * spent counting list members.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtype/unknown.h"
#include "platform/rtype/value.h"
#include "platform/testing/server_text.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfString.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/ElementDescription.gen.h"
#include "stratolink/oxla25/types/records/FileFault.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/KeyAnyValue.gen.h"
#include "stratolink/oxla25/types/records/KeyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdateKind.gen.h"
#include "stratolink/oxla25/types/records/VersionURI.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/methods.h"
#include "stratolink/oxla25/xml/testpackage.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;

// Spliced into a root start tag so that xsi:type below it resolves to a declared namespace.
constexpr std::string_view kXsiDecl = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// Turns a decode into a string: empty for success, otherwise the error's message. A table can then
// hold the expected outcome in one column, with "" meaning that the decode must succeed.
template <class T>
std::string Dec(Decoder& d, T* v) {
  auto st = d.Decode(v);
  return st ? "" : st.error().Message();
}

// Wraps content in the val member of a DynamicProperty, the slot that can hold a value of any
// type. Both arguments go in unescaped, so content may be markup, a comment or CDATA, and a
// literal ampersand has to be written as an entity by the caller.
std::string ValDoc(std::string_view attrs, std::string_view content) {
  return fmt::format("<DynamicProperty {}><name>n</name><val {}>{}</val></DynamicProperty>",
                     kXsiDecl, attrs, content);
}

// The xsi:type on val picks the type of the value made for the slot. Without a usable name the
// content decides: text alone becomes a string with its blanks kept, an element anywhere gives an
// UnknownValue without a name, and blanks alone leave the slot empty.
TEST(Unmarshal, TypedValuesIntoAnySlots) {
  ty::ArrayOfString strings;
  strings.String = {"a", "b"};
  rt::List<std::uint8_t> bytes{'h', 'i'};
  // The dateTime row shows how a time is held: 01:01:01.5 at +01:00 is 00:01:01.5 UTC, so the
  // seconds are those of midnight on 2025-01-01 plus 61, counted from the start of year 1,
  // followed by 500000000 nanoseconds and the offset of 3600 seconds. Negative text for an
  // unsigned type keeps its bit pattern, so -1 gives 255 in eight bits and 65535 in sixteen.
  struct Case {
    std::string name, attrs, content;
    rt::Any want;
  } cases[] = {
      {"int", "xsi:type=\"xsd:int\"", "42", rt::Any::Of(std::int32_t{42})},
      {"xs prefix", "xsi:type=\"xs:int\"", "42", rt::Any::Of(std::int32_t{42})},
      {"long", "xsi:type=\"xsd:long\"", "-9", rt::Any::Of(std::int64_t{-9})},
      {"signed byte", "xsi:type=\"xsd:byte\"", "-1", rt::Any::Of(std::int8_t{-1})},
      {"unsigned byte", "xsi:type=\"xsd:unsignedByte\"", "-1", rt::Any::Of(std::uint8_t{255})},
      {"boolean with blanks", "xsi:type=\"xsd:boolean\"", " true\n", rt::Any::Of(true)},
      {"double", "xsi:type=\"xsd:double\"", "1e+06", rt::Any::Of(1e6)},
      {"string", "xsi:type=\"xsd:string\"", "a&amp;b", rt::Any::Of(std::string("a&b"))},
      {"bytes raw", "xsi:type=\"xsd:base64Binary\"", "hi", rt::Any::Of(bytes)},
      {"dateTime", "xsi:type=\"xsd:dateTime\"", "2025-01-01T01:01:01.5+01:00",
       rt::Any::Of(rt::Time{63871286400 + 61, 500000000, 3600})},
      {"record by registry", "xsi:type=\"ArrayOfString\"", "<string>a</string><string>b</string>",
       rt::Any::Of(strings)},
      {"API prefix", "xsi:type=\"oxla25:ArrayOfString\"", "<string>a</string><string>b</string>",
       rt::Any::Of(strings)},
      {"enumeration", "xsi:type=\"ObjectUpdateKind\"", "leave",
       rt::Any::Of(ty::ObjectUpdateKind{"leave"})},
      {"enumeration, a value nobody here knows: that text", "xsi:type=\"ObjectUpdateKind\"",
       "merge", rt::Any::Of(ty::ObjectUpdateKind{"merge"})},
      {"enumeration, empty: kept by its name", "xsi:type=\"ObjectUpdateKind\"", "",
       rt::Any::Of(rt::UnknownValue{"ObjectUpdateKind"})},
      {"enumeration under the API's prefix, empty: kept by the name given",
       "xsi:type=\"oxla25:ObjectUpdateKind\"", "<!-- none -->",
       rt::Any::Of(rt::UnknownValue{"oxla25:ObjectUpdateKind"})},
      {"a named text that is no enumeration, empty: the empty text", "xsi:type=\"versionURI\"", "",
       rt::Any::Of(ty::VersionURI{})},
      {"unknown name: kept by it", "xsi:type=\"NoSuchType\"", "<x>1</x>",
       rt::Any::Of(rt::UnknownValue{"NoSuchType"})},
      {"unsigned short", "xsi:type=\"xsd:unsignedShort\"", "5", rt::Any::Of(std::uint16_t{5})},
      {"unsigned int", "xsi:type=\"xsd:unsignedInt\"", "4294967295",
       rt::Any::Of(std::uint32_t{4294967295u})},
      {"unsigned long", "xsi:type=\"xs:unsignedLong\"", " 18446744073709551615 ",
       rt::Any::Of(std::uint64_t{18446744073709551615u})},
      {"unsigned short, negative: its bit pattern", "xsi:type=\"xsd:unsignedShort\"", "-1",
       rt::Any::Of(std::uint16_t{65535})},
      {"no xsi:type, a text alone: the text", "", " OK web ", rt::Any::Of(std::string(" OK web "))},
      {"empty xsi:type, a text alone: the text", "xsi:type=\"\"", "1",
       rt::Any::Of(std::string("1"))},
      {"no xsi:type, a text in parts: the whole text", "", "a<!-- c -->b<![CDATA[<c>]]>",
       rt::Any::Of(std::string("ab<c>"))},
      {"no xsi:type, an element below: kept without a name", "", "<a/>",
       rt::Any::Of(rt::UnknownValue{})},
      {"no xsi:type, a text beside an element: kept without a name", "", "a<b>c</b>",
       rt::Any::Of(rt::UnknownValue{})},
      {"no xsi:type, an element before a text: kept without a name", "", "<b/>a",
       rt::Any::Of(rt::UnknownValue{})},
      {"no xsi:type and nothing but blanks: no value", "", " \n ", rt::Any()},
      {"no xsi:type and nothing: no value", "", "", rt::Any()},
  };
  for (const auto& c : cases) {
    // The registry is needed for the rows that name records or enumerations; the xsd and xs names
    // would resolve without it.
    Decoder d = RegistryDecoder(ValDoc(c.attrs, c.content));
    ty::DynamicProperty p;
    EXPECT_EQ(Dec(d, &p), "") << c.name;
    EXPECT_EQ(p.Name, "n") << c.name;
    // The held type is printed on failure because two values can look alike as text and still
    // differ in type, such as 42 as a 32-bit or a 64-bit integer.
    EXPECT_TRUE(rt::DeepEqual(p.Val, c.want)) << c.name << ": " << p.Val.type().String();
  }
}

// Text with a leading minus is parsed as a signed number of the same width, and other text as an
// unsigned one, which is why the errors name ParseInt or ParseUint. For sixteen bits the accepted
// range therefore runs from -32768 to 65535: -32769 and 65536 each lie one step outside it.
TEST(Unmarshal, UnsignedValuesOutOfTheirRangeAreRefused) {
  struct Case {
    std::string type, content, want;
  } cases[] = {
      {"xsd:unsignedShort", "65536", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"xsd:unsignedShort", "-32769", "strconv.ParseInt: parsing \"-32769\": value out of range"},
      {"xsd:unsignedInt", "4294967296",
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"xsd:unsignedLong", "18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"xsd:unsignedLong", "x", "strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Decoder d = RegistryDecoder(ValDoc("xsi:type=\"" + c.type + "\"", c.content));
    ty::DynamicProperty p;
    EXPECT_EQ(Dec(d, &p), c.want) << c.type << " " << c.content;
  }
}

// A bare Decoder knows the built-in xsd names but no records. An unresolved name is not an error
// in a slot of any type; the value is replaced by an UnknownValue that carries the name.
TEST(Unmarshal, TypeNamesWithoutTheHook) {
  // A record name is unknown without the registry: the value is kept by its name.
  Decoder d(ValDoc("xsi:type=\"ArrayOfString\"", "<string>a</string>"));
  ty::DynamicProperty p;
  EXPECT_EQ(Dec(d, &p), "");
  EXPECT_TRUE(p.Val == rt::Any::Of(rt::UnknownValue{"ArrayOfString"}));
  // A prefix "xsi" the document never declared is still honoured.
  Decoder u("<DynamicProperty><val xsi:type=\"xsd:short\">7</val></DynamicProperty>");
  ty::DynamicProperty q;
  EXPECT_EQ(Dec(u, &q), "");
  EXPECT_TRUE(q.Val == rt::Any::Of(std::int16_t{7}));
}

// The fault member takes a MethodFault or a record derived from it, and xsi:type chooses which one
// is made. A known type outside that family is an error, while a name nobody knows falls back to
// the base record so that the members they share still arrive.
TEST(Unmarshal, BaseTypedSlots) {
  struct Case {
    std::string name, fault;
    std::string want;  // held type, or "!" and the error
  } cases[] = {
      {"named derived record", "<fault xsi:type=\"FileNotFound\"><file>f</file></fault>",
       "*types.FileNotFound"},
      {"no xsi:type: the base record", "<fault><faultMessage><key>k</key></faultMessage></fault>",
       "*types.MethodFault"},
      {"interface type named", "<fault xsi:type=\"MethodFaultFault\"></fault>",
       "!xml: type types.MethodFaultFault of fault is not a concrete type"},
      {"primitive in a base slot", "<fault xsi:type=\"xsd:int\">1</fault>",
       "!xml: type int32 of fault does not fit types.BaseMethodFault"},
      {"record outside the family", "<fault xsi:type=\"KeyValue\"></fault>",
       "!xml: type types.KeyValue of fault does not fit types.BaseMethodFault"},
      {"a type nobody knows: the base record, its members kept",
       "<fault "
       "xsi:type=\"NoSuchFault\"><faultMessage><key>k</key></faultMessage><extra>1</extra></fault>",
       "*types.MethodFault"},
  };
  for (const auto& c : cases) {
    Decoder d = RegistryDecoder(
        fmt::format("<LocalizedMethodFault {}>{}<localizedMessage>m</localizedMessage>"
                    "</LocalizedMethodFault>",
                    kXsiDecl, c.fault));
    ty::LocalizedMethodFault f;
    std::string err = Dec(d, &f);
    // One string stands for both outcomes: the dynamic type held in the slot on success, or the
    // error after an exclamation mark, which no type name starts with.
    EXPECT_EQ(err.empty() ? f.Fault.type().String() : "!" + err, c.want) << c.name;
    if (err.empty()) {
      // localizedMessage comes after the fault, so finding it filled shows that the decoder read
      // the fault to its end, unknown members included, and went on with the next sibling.
      EXPECT_EQ(f.LocalizedMessage, "m") << c.name;
    }
  }
  {
    // The table above compares only the type held, so this decode looks inside the fallback record
    // and checks that its faultMessage was really filled.
    Decoder d = RegistryDecoder(
        fmt::format("<LocalizedMethodFault {}><fault xsi:type=\"NoSuchFault\"><faultMessage>"
                    "<key>k</key></faultMessage></fault></LocalizedMethodFault>",
                    kXsiDecl));
    ty::LocalizedMethodFault f;
    ASSERT_EQ(Dec(d, &f), "");
    // ASSERT is used here because the next lines dereference the pointer and index the list; going
    // on after a failure would crash the whole test program.
    ASSERT_NE(f.Fault.Get(), nullptr);
    ASSERT_EQ(f.Fault.Get()->FaultMessage.size(), 1u);
    EXPECT_EQ(f.Fault.Get()->FaultMessage[0].Key, "k");
  }
  // The file element belongs to FileFault, which FileNotFound contains as a member. It has to land
  // in that inner record, although the document writes it directly below fault.
  Decoder d = RegistryDecoder(
      fmt::format("<LocalizedMethodFault {}><fault xsi:type=\"FileNotFound\"><file>f</file>"
                  "</fault></LocalizedMethodFault>",
                  kXsiDecl));
  ty::LocalizedMethodFault f;
  ASSERT_EQ(Dec(d, &f), "");
  ASSERT_NE(f.Fault.As<ty::FileNotFound>(), nullptr);
  EXPECT_EQ(f.Fault.As<ty::FileNotFound>()->FileFault.File, "f");
}

// An xsi:type on a value of a fixed type must name that type, one derived from it, or for a
// plain value a type of the same sort of text: a server's record of another type is an error at
// any depth, naming the field, rather than a record left empty. A name this side does not know
// (a newer server's type) reads as the slot's type.
TEST(Unmarshal, TypesNamedForFixedSlots) {
  // A valid reference for the rows whose subject is another member. Each row that expects success
  // has the same reference in its document, so one comparison after the loop body's decode serves
  // them all.
  const std::string obj = "<obj type=\"VirtualMachine\">vm-1</obj>";
  struct Case {
    std::string name, doc, error;
  } cases[] = {
      {"the slot's own type",
       "<ObjectContent><obj xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-1"
       "</obj></ObjectContent>",
       ""},
      {"the name with the API's prefix",
       "<ObjectContent><obj xsi:type=\"oxla25:ManagedObjectReference\" "
       "type=\"VirtualMachine\">vm-1</obj></ObjectContent>",
       ""},
      {"a type nobody knows",
       "<ObjectContent><obj xsi:type=\"NoSuchType\" type=\"VirtualMachine\">vm-1</obj>"
       "</ObjectContent>",
       ""},
      {"the root of another record",
       "<ObjectContent xsi:type=\"KeyValue\">" + obj + "</ObjectContent>",
       "xml: type types.KeyValue of ObjectContent does not fit types.ObjectContent"},
      {"a field of another record",
       "<ObjectContent><obj xsi:type=\"KeyValue\" type=\"VirtualMachine\">vm-1</obj>"
       "</ObjectContent>",
       "xml: type types.KeyValue of obj does not fit types.ManagedObjectReference"},
      {"a primitive for a record",
       "<ObjectContent><obj xsi:type=\"xsd:int\">5</obj></ObjectContent>",
       "xml: type int32 of obj does not fit types.ManagedObjectReference"},
      {"a list member of another record",
       "<ObjectContent>" + obj +
           "<propSet xsi:type=\"MissingProperty\">"
           "<name>n</name></propSet></ObjectContent>",
       "xml: type types.MissingProperty of propSet does not fit types.DynamicProperty"},
      {"a record for text, two levels down",
       "<ObjectContent>" + obj +
           "<missingSet><path xsi:type=\"KeyValue\">p"
           "</path></missingSet></ObjectContent>",
       "xml: type types.KeyValue of missingSet.path does not fit string"},
      {"a number for text",
       "<ObjectContent>" + obj +
           "<missingSet><path xsi:type=\"xsd:int\">5</path>"
           "</missingSet></ObjectContent>",
       "xml: type int32 of missingSet.path does not fit string"},
      {"an enumeration for text",
       "<ObjectContent>" + obj +
           "<missingSet><path xsi:type=\"ObjectUpdateKind\">p"
           "</path></missingSet></ObjectContent>",
       ""},
      {"three levels down",
       "<ObjectContent>" + obj +
           "<missingSet><path>p</path><fault><localizedMessage "
           "xsi:type=\"xsd:boolean\">m</localizedMessage></fault></missingSet></ObjectContent>",
       "xml: type bool of missingSet.fault.localizedMessage does not fit string"},
  };
  for (const auto& c : cases) {
    std::string doc = c.doc;
    // The first closing bracket ends the root start tag, so the declaration becomes the root's
    // last attribute, even when the root has an xsi:type of its own. This holds as long as no
    // attribute value in a root tag contains that character: "<ObjectContent>" turns into
    // "<ObjectContent xmlns:xsi=...>".
    doc.insert(doc.find('>'), " " + std::string(kXsiDecl));
    Decoder d = RegistryDecoder(doc);
    ty::ObjectContent oc;
    EXPECT_EQ(Dec(d, &oc), c.error) << c.name;
    // After an error the record may be partly filled, so its contents are compared only for the
    // rows that succeed.
    if (c.error.empty()) {
      // Type must come from the plain type attribute. In the rows where obj also has an xsi:type,
      // a decoder that matched attributes by local name alone could put the record's name there
      // instead of VirtualMachine.
      EXPECT_EQ(oc.Obj, (ty::ManagedObjectReference{
                            .Type = "VirtualMachine", .Value = "vm-1", .ServerGUID = ""}))
          << c.name;
    }
  }
  // Numbers among numbers, and a derived record read as its base.
  Decoder n =
      RegistryDecoder(fmt::format("<KeyAnyValue {}><key xsi:type=\"xsd:string\">k</key>"
                                  "<value xsi:type=\"xsd:int\">7</value></KeyAnyValue>",
                                  kXsiDecl));
  ty::KeyAnyValue kv;
  EXPECT_EQ(Dec(n, &kv), "");
  EXPECT_EQ(kv.Key, "k");
  Decoder derived =
      RegistryDecoder(fmt::format("<ElementDescription {} xsi:type=\"ExtendedElementDescription\">"
                                  "<key>k</key><messageCatalogKeyPrefix>p</messageCatalogKeyPrefix>"
                                  "</ElementDescription>",
                                  kXsiDecl));
  // The slot is a plain ElementDescription, so the derived type named on the root adds nothing to
  // what can be stored; the decode succeeds and key is read as usual.
  ty::ElementDescription ed;
  EXPECT_EQ(Dec(derived, &ed), "");
  EXPECT_EQ(ed.Key, "k");
}

TEST(Unmarshal, ReferenceAttributes) {
  // xsi:type names the record; the attribute "type" alone fills Type.
  Decoder d = RegistryDecoder(
      ValDoc("type=\"Folder\" xsi:type=\"ManagedObjectReference\" serverGuid=\"g\"", "group-d1"));
  ty::DynamicProperty p;
  ASSERT_EQ(Dec(d, &p), "");
  auto* ref = p.Val.As<ty::ManagedObjectReference>();
  // As gives a null pointer when the slot holds some other type, so this also checks that xsi:type
  // chose the record.
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(*ref, (ty::ManagedObjectReference{"Folder", "group-d1", "g"}));
  // The same two attributes in the opposite order: the plain type now follows xsi:type, and the
  // result must not depend on which one is met first.
  Decoder order =
      RegistryDecoder(ValDoc("xsi:type=\"ManagedObjectReference\" type=\"Folder\"", "x"));
  ASSERT_EQ(Dec(order, &p), "");  // the slot is filled: decoded again into the held value
  EXPECT_EQ(p.Val.As<ty::ManagedObjectReference>()->Type, "Folder");
}

// Covers the parsing of plain text at its edges. Blanks around a number are dropped, but the
// choice of a signed parse looks at the very first character: "-1" becomes 255 in an unsigned
// byte, while " -1" goes to the unsigned parser and fails there on the minus sign. Empty text
// gives the zero value, 0 or false, rather than an error.
TEST(Unmarshal, PlainValuesFromText) {
  struct Case {
    std::string name, tag, text;
    std::string want;  // re-encoded value, or "!" and the error
  } cases[] = {
      {"-1 into a byte", "xsd:unsignedByte", "-1", "255"},
      {"-1 after a blank", "xsd:unsignedByte", " -1",
       "!strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"-129", "xsd:unsignedByte", "-129",
       "!strconv.ParseInt: parsing \"-129\": value out of range"},
      {"256", "xsd:unsignedByte", "256", "!strconv.ParseUint: parsing \"256\": value out of range"},
      {"empty byte", "xsd:unsignedByte", "", "0"},
      {"blanks around", "xsd:int", " 12 ", "12"},
      {"int overflow", "xsd:short", "40000",
       "!strconv.ParseInt: parsing \"40000\": value out of range"},
      {"yes", "xsd:boolean", "yes", "!strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"T", "xsd:boolean", "T", "true"},
      {"empty bool", "xsd:boolean", "", "false"},
      {"float32 rounding", "xsd:float", "0.1", "0.1"},
      {"float syntax", "xsd:double", "1_0", "!strconv.ParseFloat: parsing \"1_0\": invalid syntax"},
      {"float range", "xsd:double", "1e400",
       "!strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"bad time", "xsd:dateTime", "2025-13-01T00:00:00Z",
       "!parsing time \"2025-13-01T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 "
       "time"},
      {"text with comment and CDATA", "xsd:string", "a<!--x-->b<![CDATA[<c>]]>", "ab&lt;c&gt;"},
  };
  for (const auto& c : cases) {
    // No registry is needed because each tag in the table is a built-in xsd name.
    Decoder d(ValDoc(fmt::format("xsi:type=\"{}\"", c.tag), c.text));
    ty::DynamicProperty p;
    std::string err = Dec(d, &p);
    std::string got = "!" + err;
    if (err.empty()) {
      // Encoding the value again gives one text form to compare whatever its type. It also shows
      // that 0.1 read as a 32-bit float is written back as 0.1, not with the digits of its nearest
      // 64-bit value.
      std::string out;
      Encoder enc(out);
      // A failed encode has to end the test here, since the slicing below counts on both tags
      // being present in the output.
      ASSERT_TRUE(enc.EncodeElement(p.Val.type(), p.Val.get(), StartElement{Name{"", "v"}, {}}));
      // Cuts off the "<v>" in front, 3 characters, and the "</v>" behind, 4 more, hence 7 in all:
      // "<v>255</v>" has 10 characters and leaves the 3 of "255".
      got = out.substr(3, out.size() - 7);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Hand-made records for the annotation forms.
struct NodeRec {
  rt::PtrData Child;  // *NodeRec
  std::string Text;
};
// Has one field for each kind of annotation, which FormTypes attaches by name and offset. A field
// added, removed or changed in type here needs the same change there, because the decoder writes
// through those offsets and types.
struct CatchRec {
  Name XMLName;
  std::string A, B;
  std::string Id;
  rt::List<Attr> Other;
  std::string Note;
  std::string Text;
  std::string Raw;
  rt::List<std::string> Rest;
};
// Both this record and the CatchRec inside it keep their inner XML, so two captures are open at
// once over overlapping input.
struct FormOuter {
  CatchRec Inner;
  std::string Raw;
};
// Count has no initializer and ReadSelf adds to it, so the tests create this record, or the
// HolderRec around it, with empty braces to start from 0.
struct SelfReadRec {
  std::int32_t Count;
};
// After follows the self-reading member, so its value shows whether the outer record resumes in
// the right place.
struct HolderRec {
  SelfReadRec S;
  std::string After;
};

// kConsume reads the whole element, kStopEarly returns at the first child with input left over,
// and kRaw asks for a raw token, which the decoder refuses inside a custom reader.
enum SelfMode { kConsume, kStopEarly, kRaw };
// ReadSelf is registered as a plain function pointer and its signature has no room for a setting,
// so the mode travels in this global. A test that changes it puts kConsume back for whoever uses
// ReadSelf next.
SelfMode self_mode = kConsume;

// Counts the start tags below its own element. The start tag of the element itself has already
// been read and comes in as the third argument, so "<s><a/><b><c/></b></s>" gives 3.
errors::Status ReadSelf(void* v, Decoder& d, const StartElement&) {
  auto& s = *static_cast<SelfReadRec*>(v);
  if (self_mode == kRaw) {
    auto t = d.RawToken();
    return t ? errors::Status{} : errors::Fail(t.error());
  }
  for (;;) {
    auto t = d.Token();
    // While a value reads itself, the decoder reports the end of that value's element as the end
    // of input. Here that is the normal way out of the loop; another error is passed on.
    if (!t) return errors::Is(t.error(), EndOfInput()) ? errors::Status{} : errors::Fail(t.error());
    if (std::holds_alternative<StartElement>(*t)) {
      ++s.Count;
      // Returning success with the rest of the element unread is what makes the decoder report
      // that the value was not consumed entirely.
      if (self_mode == kStopEarly) return {};
    }
  }
}

// Describes the records above to the runtime type system by hand, giving each field its name, its
// XML annotation, its type and its offset. The struct keeps the package along with the ids, since
// an id is only turned into a type through p.Get.
struct FormTypes {
  TestPackage p;
  rt::TypeId node, catcher, outer, self, holder;
  FormTypes() {
    using P = TestPackage;
    rt::TypeId name = p.Import(NameType()), attr = p.Import(AttrType());
    // NodeRec points to itself, so the pointer type is needed before the record has an id. It is
    // created without an element type and completed by SetElem once node exists.
    rt::TypeId toNode = p.PointerTo(rt::kNoType);
    node = p.Struct("NodeRec", {{"Child", "n", toNode}, {"Text", ",chardata", P::kString}},
                    sizeof(NodeRec), {offsetof(NodeRec, Child), offsetof(NodeRec, Text)});
    p.SetElem(toNode, node);
    // The annotations follow encoding/xml: XMLName holds the required namespace and element name,
    // a path such as "p>q>a" reaches through nested elements, and the ",any" forms take what no
    // other field claims. The offsets are matched to the fields by position, so both lists must
    // stay in the same order.
    catcher =
        p.Struct("CatchRec",
                 {{"XMLName", "urn:c catch", name},
                  {"A", "p>q>a", P::kString},
                  {"B", "p>b", P::kString},
                  {"Id", "id,attr", P::kString},
                  {"Other", ",any,attr", p.SliceOf(attr)},
                  {"Note", ",comment", P::kString},
                  {"Text", ",chardata", P::kString},
                  {"Raw", ",innerxml", P::kString},
                  {"Rest", ",any", p.SliceOf(P::kString)}},
                 sizeof(CatchRec),
                 {offsetof(CatchRec, XMLName), offsetof(CatchRec, A), offsetof(CatchRec, B),
                  offsetof(CatchRec, Id), offsetof(CatchRec, Other), offsetof(CatchRec, Note),
                  offsetof(CatchRec, Text), offsetof(CatchRec, Raw), offsetof(CatchRec, Rest)});
    outer = p.Struct("FormOuter", {{"Inner", "catch", catcher}, {"Raw", ",innerxml", P::kString}},
                     sizeof(FormOuter), {offsetof(FormOuter, Inner), offsetof(FormOuter, Raw)});
    self = p.Struct("SelfReadRec", {{"Count", "count", P::kInt32}}, sizeof(SelfReadRec),
                    {offsetof(SelfReadRec, Count)});
    holder = p.Struct("HolderRec", {{"S", "s", self}, {"After", "after", P::kString}},
                      sizeof(HolderRec), {offsetof(HolderRec, S), offsetof(HolderRec, After)});
    // Sealing comes after the last type has been added and linked; the types are looked up through
    // Get only from here on.
    p.Seal();
    // Methods belong to the type and not to a field, so ReadSelf is used both when SelfReadRec is
    // the root and when it sits inside HolderRec.
    RegisterMethods(p.Get(self), Methods{nullptr, &ReadSelf, nullptr, nullptr, nullptr, nullptr});
  }
};
// Built once on first use and never deleted, so the type descriptors and the registered methods
// stay valid until the process ends, whichever test asks first.
FormTypes& FormFx() {
  static FormTypes* f = new FormTypes;
  return *f;
}

// Does for hand-made records what Dec does for generated ones. Decode is given a pointer type and
// the address of a pointer to the record. Nothing checks that v really points to a record of type
// id, so the caller has to pass a matching pair.
std::string DecodeForm(rt::TypeId id, void* v, std::string_view doc) {
  Decoder d(doc);
  rt::PtrData p{v};
  auto st = d.Decode(rt::PointerTo(FormFx().p.Get(id)), &p);
  return st ? "" : st.error().Message();
}

// One document exercises all the annotations of CatchRec. Text is joined across the markup between
// its pieces, giving "t1t2", while Raw keeps the comment and the tags exactly as written. The
// elements z and u sit inside the path through p and match no field there, so they are skipped and
// do not appear in Rest, which takes only direct children.
TEST(Unmarshal, AnnotationForms) {
  CatchRec c;
  EXPECT_EQ(
      DecodeForm(FormFx().catcher, &c,
                 "<catch xmlns=\"urn:c\" id=\"7\" x=\"1\" xmlns:o=\"urn:o\" o:y=\"2\">t1<!--n-->"
                 "<p><q><a>A</a><z>skipped<deep/></z></q><b>B</b><u/></p>t2"
                 "<r>r1</r><r2>r2</r2><unknown attr=\"1\"/></catch>"),
      "");
  EXPECT_EQ(c.XMLName, (Name{"urn:c", "catch"}));
  EXPECT_EQ(c.A, "A");
  EXPECT_EQ(c.B, "B");
  EXPECT_EQ(c.Id, "7");
  ASSERT_EQ(c.Other.size(), 4u);  // every attribute no field takes, declarations included
  // The four attributes stay in document order without id, which has its own field: the default
  // namespace declaration, x, the declaration of the prefix o, and o:y. That puts x at index 1 and
  // o:y at index 3, the latter with its prefix resolved to urn:o.
  EXPECT_EQ(c.Other[1], (Attr{Name{"", "x"}, "1"}));
  EXPECT_EQ(c.Other[3], (Attr{Name{"urn:o", "y"}, "2"}));
  EXPECT_EQ(c.Note, "n");
  EXPECT_EQ(c.Text, "t1t2");
  EXPECT_EQ(
      c.Raw,
      "t1<!--n--><p><q><a>A</a><z>skipped<deep/></z></q><b>B</b><u/></p>t2<r>r1</r><r2>r2</r2>"
      "<unknown attr=\"1\"/>");
  // The unknown element has an attribute but no text, so it still adds a member, the empty string.
  EXPECT_EQ(c.Rest, (rt::List<std::string>{"r1", "r2", ""}));

  // The local name is checked before the namespace. A missing namespace and a different one have
  // separate messages.
  CatchRec wrong;
  EXPECT_EQ(DecodeForm(FormFx().catcher, &wrong, "<other xmlns=\"urn:c\"/>"),
            "expected element type <catch> but have <other>");
  EXPECT_EQ(DecodeForm(FormFx().catcher, &wrong, "<catch/>"),
            "expected element <catch> in name space urn:c but have no name space");
  EXPECT_EQ(DecodeForm(FormFx().catcher, &wrong, "<catch xmlns=\"urn:d\"/>"),
            "expected element <catch> in name space urn:c but have urn:d");

  FormOuter o;  // nested inner-XML targets share one save buffer
  EXPECT_EQ(DecodeForm(FormFx().outer, &o,
                       "<FormOuter> <catch xmlns=\"urn:c\">x<i/></catch> </FormOuter>"),
            "");
  EXPECT_EQ(o.Raw, " <catch xmlns=\"urn:c\">x<i/></catch> ");
  // The inner capture covers only the contents of catch, while the outer one also keeps the blanks
  // and the catch tags around them.
  EXPECT_EQ(o.Inner.Raw, "x<i/>");
}

// A second element for a field that holds one value would replace the first (or, for a record,
// fill it again): an error naming the element and the field, at any depth and through annotation
// paths. Lists take any number, and each record takes its own fields once.
TEST(Unmarshal, ASecondElementForAFieldOfOneValue) {
  const std::string obj = "<obj type=\"Folder\">f</obj>", name = "<name>n</name>";
  const std::string val = "<val xsi:type=\"xsd:int\">1</val>";
  // These two helpers build the nesting. An element repeated in one prop call is repeated within a
  // single record, whereas two prop calls make two members of the propSet list.
  auto prop = [&](const std::string& inner) { return "<propSet>" + inner + "</propSet>"; };
  auto content = [&](const std::string& inner) {
    return fmt::format("<ObjectContent {}>{}</ObjectContent>", kXsiDecl, inner);
  };
  // What counts is that the element appears again, not what it holds: two empty fault elements are
  // refused as well. The error gives the path of the field from the root, such as propSet.name.
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"a reference", content(obj + obj),
       "xml: element <obj> given twice for obj, which holds one value"},
      {"a text, a record below", content(obj + prop(name + val + name)),
       "xml: element <name> given twice for propSet.name, which holds one value"},
      {"a value of any type", content(obj + prop(name + val + val)),
       "xml: element <val> given twice for propSet.val, which holds one value"},
      {"an optional record",
       content(obj + "<missingSet><path>p</path><fault/><fault/></missingSet>"),
       "xml: element <fault> given twice for missingSet.fault, which holds one value"},
      {"lists, and a record in each member", content(obj + prop(name + val) + prop(name + val)),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d = RegistryDecoder(c.doc);
    ty::ObjectContent oc;
    EXPECT_EQ(Dec(d, &oc), c.want);
  }
  // Fields below annotation paths: within one path element or across two.
  for (const auto& [doc, want] : std::vector<std::pair<std::string, std::string>>{
           {"<catch xmlns=\"urn:c\"><p><b>1</b><b>2</b></p></catch>",
            "xml: element <b> given twice for b, which holds one value"},
           {"<catch xmlns=\"urn:c\"><p><q><a>1</a></q></p><p><q><a>2</a></q></p></catch>",
            "xml: element <a> given twice for a, which holds one value"},
           {"<catch xmlns=\"urn:c\"><p><q><a>1</a></q><b>2</b></p><r>x</r><r>y</r></catch>", ""},
       }) {
    // A path keeps its state while its parent record is being read, so the second p element does
    // not allow another a. The last document repeats only r, which goes to the list Rest and may
    // therefore occur again.
    SCOPED_TRACE(doc);
    CatchRec c;
    EXPECT_EQ(DecodeForm(FormFx().catcher, &c, doc), want);
  }
}

TEST(Unmarshal, SelfReadingValues) {
  HolderRec h{};
  self_mode = kConsume;
  EXPECT_EQ(DecodeForm(FormFx().holder, &h,
                       "<HolderRec><s><a/><b><c/></b></s><after>x</after></HolderRec>"),
            "");
  // The three are a, b and the c nested in b; the s element itself is not counted.
  EXPECT_EQ(h.S.Count, 3);
  EXPECT_EQ(h.After, "x");
  self_mode = kStopEarly;
  EXPECT_EQ(DecodeForm(FormFx().holder, &h, "<HolderRec><s><a/><b/></s></HolderRec>"),
            "xml: t.SelfReadRec.UnmarshalXML did not consume entire <s> element");
  self_mode = kRaw;
  EXPECT_EQ(DecodeForm(FormFx().holder, &h, "<HolderRec><s><a/></s></HolderRec>"),
            "xml: cannot use RawToken from UnmarshalXML method");
  // Without this, ReadSelf would keep asking for raw tokens in later decodes of the same process.
  self_mode = kConsume;
}

// What a server sent, shown in an error: quoted where it is not printable and cut to 256 bytes
// however long it is, by every error that names an element, a namespace or a value's text.
TEST(Unmarshal, AServersTextInAnErrorIsQuotedAndCut) {
  using platform::testing::HugeNameShown;
  using platform::testing::HugeShown;
  // The oversized inputs and the quoted, shortened forms expected for them come from the same
  // shared helper, so each row only adds the words around them.
  const std::string& huge = platform::testing::kHugeServerText;
  const std::string& name = platform::testing::kHugeServerName;
  // Returns a function that decodes later, so the work runs in the loop at the end, under the
  // trace that names its row. The document is built now and kept inside the closure.
  const auto value = [](std::string_view type, std::string_view text) {
    return [doc = ValDoc(fmt::format("xsi:type=\"{}\"", type), text)] {
      Decoder d(doc);
      ty::DynamicProperty p;
      return Dec(d, &p);
    };
  };
  const auto catcher = [](std::string doc) {
    return [doc = std::move(doc)] {
      CatchRec c;
      return DecodeForm(FormFx().catcher, &c, doc);
    };
  };
  // The row of digits shows the cut in numbers: of 200000 characters the first 256 are printed,
  // and the message reports the remaining 199744.
  struct Row {
    const char* what;
    std::function<std::string()> decode;
    std::string error;
  } rows[] = {
      {"the text of an int", value("xsd:int", huge),
       "strconv.ParseInt: parsing " + HugeShown() + ": invalid syntax"},
      {"the text of an unsigned int", value("xsd:unsignedInt", huge),
       "strconv.ParseUint: parsing " + HugeShown() + ": invalid syntax"},
      {"the text of a number", value("xsd:double", huge),
       "strconv.ParseFloat: parsing " + HugeShown() + ": invalid syntax"},
      {"the text of a boolean", value("xsd:boolean", huge),
       "strconv.ParseBool: parsing " + HugeShown() + ": invalid syntax"},
      {"the text of a point in time", value("xsd:dateTime", huge),
       "parsing time " + HugeShown() + " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"},
      {"200 kB of digits", value("xsd:long", std::string(200'000, '9')),
       "strconv.ParseInt: parsing \"" + std::string(256, '9') +
           "\"... (199744 more bytes): value out of range"},
      {"the element of a record of another name", catcher("<" + name + " xmlns=\"urn:c\"/>"),
       "expected element type <catch> but have <" + HugeNameShown() + ">"},
      {"the namespace of a record of another namespace", catcher("<catch xmlns=\"" + huge + "\"/>"),
       "expected element <catch> in name space urn:c but have " + HugeShown()},
      {"the element a value reading itself leaves unread",
       [&] {
         SelfReadRec self{};
         // The mode is set inside the function because the rows run only after the whole table has
         // been built, and it is restored before returning so that later rows and tests find
         // kConsume.
         self_mode = kStopEarly;
         std::string error =
             DecodeForm(FormFx().self, &self, "<" + name + "><a/><b/></" + name + ">");
         self_mode = kConsume;
         return error;
       },
       "xml: t.SelfReadRec.UnmarshalXML did not consume entire <" + HugeNameShown() + "> element"},
      {"the element whose type does not fit",
       [&] {
         // The odd name is on the root element, which declares itself a KeyValue while the target
         // is an ObjectContent. The mismatch is reported under the element's name because there is
         // no field path at the root.
         Decoder d = RegistryDecoder(
             fmt::format("<{} {} xsi:type=\"KeyValue\"></{}>", name, kXsiDecl, name));
         ty::ObjectContent oc;
         return Dec(d, &oc);
       },
       "xml: type types.KeyValue of " + HugeNameShown() + " does not fit types.ObjectContent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.decode(), row.error);
  }
}

// Puts the given number of n elements below the root, so the records are one level deeper than the
// argument: 2 gives "<NodeRec><n><n>x</n></n></NodeRec>", which makes three records.
std::string NestedNodes(int levels) {
  std::string doc = "<NodeRec>";
  for (int i = 0; i < levels; ++i) doc += "<n>";
  doc += "x";
  for (int i = 0; i < levels; ++i) doc += "</n>";
  return doc + "</NodeRec>";
}

// The root counts as one level. With one n fewer than the limit the depth is exactly at the limit
// and is accepted; one more element is refused.
TEST(Unmarshal, DepthLimit) {
  rt::Type node = FormFx().p.Get(FormFx().node);
  {
    NodeRec* n = static_cast<NodeRec*>(rt::New(node));
    EXPECT_EQ(DecodeForm(FormFx().node, n, NestedNodes(kMaxUnmarshalDepth - 1)), "");
    int levels = 0;
    // Follows the chain of Child pointers to make sure that each nested element became a record of
    // its own and that no level was dropped silently.
    for (NodeRec* at = n; at->Child.p; at = static_cast<NodeRec*>(at->Child.p)) ++levels;
    EXPECT_EQ(levels, kMaxUnmarshalDepth - 1);
    rt::Delete(node, n);
  }
  NodeRec* n = static_cast<NodeRec*>(rt::New(node));
  EXPECT_EQ(DecodeForm(FormFx().node, n, NestedNodes(kMaxUnmarshalDepth)), "exceeded max depth");
  // A decode that fails leaves the record with the caller, so it is given back in the same way as
  // after a success.
  rt::Delete(node, n);
}

TEST(Unmarshal, MadeValuesStayWithinTheirBound) {
  // A short element can stand for a large record: a small document asking for much memory fails
  // at the bound instead of filling memory.
  const std::size_t spec = sizeof(ty::VirtualMachineConfigSpec);
  auto times = [](std::string_view one, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += one;
    return out;
  };
  const std::string members = "xsi:type=\"ArrayOfVirtualMachineConfigSpec\"";
  const std::string past = fmt::format("xml: decoded values exceed {} bytes", 12 * spec);
  // With a bound of twelve records, ten members would fit by number alone; it is the storage the
  // list reserves for the tenth that goes past it. The row with optional records has only eight
  // members, so there it is the nested records that exceed the bound. A bound of 0 leaves the
  // limit to be worked out from the size of the document.
  struct Case {
    std::string name, attrs, content;
    std::size_t bound;
    std::string want;
  } cases[] = {
      // A list's storage counts as it grows: room for 4, 6, then 9 members.
      {"list members within the bound", members, times("<VirtualMachineConfigSpec/>", 9), 12 * spec,
       ""},
      {"list storage past it", members, times("<VirtualMachineConfigSpec/>", 10), 12 * spec, past},
      {"list members past it", members, times("<VirtualMachineConfigSpec/>", 20), 12 * spec, past},
      {"typed any-values past it", "xsi:type=\"ArrayOfAnyType\"",
       times("<anyType xsi:type=\"VirtualMachineConfigSpec\"/>", 20), 12 * spec, past},
      {"optional records past it", members,
       times("<VirtualMachineConfigSpec><files/><tools/><flags/><consolePreferences/><powerOpInfo/>"
             "<bootOptions/></VirtualMachineConfigSpec>",
             8),
       12 * spec, past},
      {"the bound the document's size gives", members, times("<VirtualMachineConfigSpec/>", 20), 0,
       ""},
  };
  for (const auto& c : cases) {
    Decoder d = RegistryDecoder(ValDoc(c.attrs, c.content));
    // Has to be set before decoding starts, since values are counted as they are made.
    d.MaxValueBytes = c.bound;
    ty::DynamicProperty p;
    EXPECT_EQ(Dec(d, &p), c.want) << c.name;
  }
}

TEST(Unmarshal, LongListsGrowOnceToTheMembersThatFollow) {
  // Past a few dozen members a full list counts those that follow and grows once to hold them:
  // markup that only looks like a member is not counted.
  const std::string xsi(kXsiDecl);
  // In the last row each repetition holds exactly one real member. The others stand inside a
  // comment, a CDATA section, a processing instruction or another element, and one attribute value
  // contains "/>", which must not be taken for the end of the tag.
  struct Case {
    std::string name, member;
    int n;
  } cases[] = {
      {"self-closed", "<string/>", 100},
      {"with text", "<string>a</string>", 100},
      {"prefixed", "<s:string xmlns:s=\"urn:oxla25\">a</s:string>", 100},
      {"markup that looks like members",
       "<!-- <string/> --><string a=\"x>y/>\"><![CDATA[<string/>]]></string><?p "
       "<string/>?><other><string/></other>",
       100},
  };
  for (const auto& c : cases) {
    std::string doc = "<ArrayOfString " + xsi + ">";
    for (int i = 0; i < c.n; ++i) doc += c.member;
    // The string elements after the root's end tag check that counting stops where the list ends;
    // including them would reserve room for 102.
    doc += "</ArrayOfString><after><string/><string/></after>";
    Decoder list = RegistryDecoder(doc);
    ty::ArrayOfString strings;
    ASSERT_EQ(Dec(list, &strings), "") << c.name;
    EXPECT_EQ(strings.String.size(), std::size_t(c.n)) << c.name;
    // An exact match shows that the last growth was sized from the count. Growing by a fixed
    // proportion would normally leave spare room at the end.
    EXPECT_EQ(strings.String.data().cap, std::size_t(c.n)) << c.name;
  }
}

TEST(Unmarshal, CountingMembersReadsTheInputTwiceAtMost) {
  // Lists in the last member of a list, level after level: counting each list's members reads
  // all the deeper levels, and did so again at every level.
  const std::string xsi(kXsiDecl);
  // Together with the nested list that follows them, these 99 make 100 members on each level but
  // the innermost, enough for a list to start counting.
  std::string members;
  for (int i = 0; i < 99; ++i) members += "<anyType xsi:type=\"xsd:int\">1</anyType>";
  for (int levels : {1, 2, 50}) {
    std::string doc = "<ArrayOfAnyType " + xsi + ">";
    // The nested list is the last member of its parent, so the members counted for the parent are
    // followed by all the deeper levels. With 50 levels, a fresh count on each of them would read
    // the document about 25 times over.
    for (int l = 0; l < levels; ++l) doc += members + "<anyType xsi:type=\"ArrayOfAnyType\">";
    doc += members;
    for (int l = 0; l < levels; ++l) doc += "</anyType>";
    doc += "</ArrayOfAnyType>";
    Decoder d = RegistryDecoder(doc);
    ty::ArrayOfAnyType outer;
    ASSERT_EQ(Dec(d, &outer), "") << levels;
    // Without a lower bound the limit below would also hold if nothing were counted at all.
    EXPECT_GT(d.CountedBytes(), doc.size() / 2) << levels;
    EXPECT_LE(d.CountedBytes(), 2 * doc.size()) << levels;
    // Counted or not, every level holds its members.
    const ty::ArrayOfAnyType* level = &outer;
    // Walks from the outermost list inwards. The nested list is at index 99, after the 99
    // integers, and the innermost level has no such member and so holds 99.
    for (int l = 0; l <= levels; ++l) {
      ASSERT_EQ(level->AnyType.size(), std::size_t(l == levels ? 99 : 100)) << levels << " " << l;
      if (l < levels) level = level->AnyType[99].As<ty::ArrayOfAnyType>();
      // As gives null if the last member is not a list; stopping here keeps the next round from
      // dereferencing it.
      ASSERT_NE(level, nullptr);
    }
  }
}

// Covers what a caller meets outside a plain decode of one document: bad targets, empty or cut-off
// input, several values in a row, skipping, and a start tag that has already been read.
TEST(Unmarshal, EntryPoints) {
  Decoder d("<a/>");
  int x = 0;
  EXPECT_EQ(d.DecodeElement(rt::Int32(), &x, nullptr).error().Message(),
            "non-pointer passed to Unmarshal");
  rt::PtrData none;
  EXPECT_EQ(d.Decode(rt::PointerTo(rt::Int32()), &none).error().Message(),
            "nil pointer passed to Unmarshal");
  ty::KeyValue kv;
  // Input with blanks and a comment but no element gives EndOfInput rather than a syntax error, so
  // a caller that decodes values in a loop can tell that there are no more.
  Decoder empty("  <!-- only -->");
  EXPECT_TRUE(errors::Is(empty.Decode(&kv).error(), EndOfInput()));
  Decoder two(
      "<KeyValue><key>a</key></KeyValue><KeyValue><key>b</key><zz><key>no</key></zz></KeyValue>");
  ASSERT_TRUE(two.Decode(&kv));
  EXPECT_EQ(kv.Key, "a");
  // Decoding continues behind the first value and into the same record. That key is already filled
  // is no error, because a second element is refused only within one decode. The key inside zz
  // neither replaces "b" nor counts as a repeat.
  ASSERT_TRUE(two.Decode(&kv));
  EXPECT_EQ(kv.Key, "b");
  // Token reads the start tag of a, and Skip then reads to the matching end tag, past the nested
  // elements and the text, so the next token is the sibling after it.
  Decoder skip("<a><b><c/></b>t</a><after/>");
  ASSERT_TRUE(skip.Token());
  ASSERT_TRUE(skip.Skip());
  auto next = skip.Token();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<StartElement>(*next).Name.Local, "after");
  // Input that ends inside an element is a syntax error, in contrast to the EndOfInput for a
  // document that has no element at all.
  Decoder truncated("<KeyValue><key>a</key>");
  EXPECT_EQ(truncated.Decode(&kv).error().Message(), "XML syntax error on line 1: unexpected EOF");

  // A start tag the caller read and holds: its type attribute and fields count, self-closed too.
  Decoder given = RegistryDecoder(
      "<detail><A xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
      "xsi:type='ManagedObjectReference' "
      "type='Folder'/></detail>");
  // The two Token calls read detail and then A. The decoder now stands just behind the tag of A,
  // which is why that start element has to be handed to DecodeElement below.
  ASSERT_TRUE(given.Token());
  auto start = given.Token();
  ASSERT_TRUE(start);
  rt::AnyData any{};
  rt::PtrData slot{&any};
  ASSERT_TRUE(given.DecodeElement(rt::PointerTo(rt::EmptyInterface()), &slot,
                                  &std::get<StartElement>(*start)));
  // Checked with ASSERT because the cast in the next line is only valid for this exact type.
  ASSERT_EQ(any.type, rt::TypeOf<ty::ManagedObjectReference>());
  EXPECT_EQ(static_cast<ty::ManagedObjectReference*>(any.p)->Type, "Folder");
  // AnyData is a bare type and pointer pair, so the value it holds has to be released explicitly
  // through the runtime type.
  rt::Destroy(rt::EmptyInterface(), &any);
  // A is self-closed, and DecodeElement has to use up its implied end as well; otherwise the next
  // token would be the end of A and not of detail.
  auto end = given.Token();
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<EndElement>(*end).Name.Local, "detail");
}

}  // namespace
}  // namespace stratolink::oxla25::xml
