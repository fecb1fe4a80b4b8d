/*
 * Compares the exact XML text written by Marshal and Encoder with literal strings, so element
 * order, namespace prefixes, escaping and error wording are all pinned. Three kinds of input are
 * used: generated data records, hand-made structs whose layout ShapeTypes describes to the runtime
 * type system, and raw token sequences fed to Encoder. The small helpers fold a result and its
 * error into one string, with a leading "!" marking an error, so one table column can expect
 * either. One test also decodes, to see that an element name is read back into the field it is
 * written from.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfString.gen.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/FileFault.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/KeyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizableMessage.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/MissingProperty.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdateKind.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/PropertySpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/methods.h"
#include "stratolink/oxla25/xml/testpackage.h"

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;

constexpr std::string_view kXsi = "xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\"";

// Gives the declaration and the type attribute together, as they appear where the prefix is not
// yet in scope. Elements nested inside such an element carry the type attribute alone, so their
// expected text is spelled out by hand.
std::string Xsi(std::string_view type) { return fmt::format("{} _XMLSchema-instance:type=\"{}\"", kXsi, type); }

// An error comes back as "!" plus its message, so a failed Marshal shows up as a readable mismatch
// in EXPECT_EQ and the missing value is never dereferenced.
template <class T>
std::string Enc(const T& v) {
  auto r = Marshal(v);
  return r ? *r : "!" + r.error().Message();
}

ty::DynamicProperty Prop(std::string name, rt::Any val) {
  ty::DynamicProperty p;
  p.Name = std::move(name);
  p.Val = std::move(val);
  return p;
}

TEST(Marshal, TypedAnyValues) {
  ty::ArrayOfString strings;
  strings.String = {"a", "b"};
  // Same content as strings, different result: the record gives one val with two string children
  // and its own type name, while this list repeats the val element, each with its own xsd:string
  // type.
  rt::List<std::string> plain{"a", "b"};
  ty::ObjectUpdateKind kind{"enter"};
  // The seconds count is in UTC and the last member is the zone offset in seconds. 61 seconds past
  // midnight UTC plus 3600 prints as 01:01:01 with +01:00, and 500000000 nanoseconds print as .5
  // without trailing zeros.
  rt::Time when{63871286400 + 61, 500000000, 3600};  // 2025-01-01T01:01:01.5+01:00
  // A list of bytes goes out as the text of a single val, unlike the string list above, while a
  // lone uint8 is printed as a number, such as 200.
  rt::List<std::uint8_t> bytes{'h', 'i'};
  ty::ManagedObjectReference ref{"Folder", "group-d1", "guid-1"};
  struct Case {
    std::string name;
    rt::Any val;
    // Holds just the val part, since the loop adds the surrounding DynamicProperty and name. It is
    // empty for an absent value, which writes no val element at all. The doubles pin where the
    // notation changes: 1e5 stays 100000, while 1e6 becomes 1e+06 and 1.5e-5 stays in exponent
    // form.
    std::string want;
  } cases[] = {
      {"text", rt::Any::Of(std::string("abc")), "<val " + Xsi("xsd:string") + ">abc</val>"},
      {"ArrayOfString", rt::Any::Of(strings),
       "<val " + Xsi("ArrayOfString") + "><string>a</string><string>b</string></val>"},
      {"plain list: one element each", rt::Any::Of(plain),
       "<val " + Xsi("xsd:string") + ">a</val><val " + Xsi("xsd:string") + ">b</val>"},
      {"enumeration", rt::Any::Of(kind), "<val " + Xsi("ObjectUpdateKind") + ">enter</val>"},
      {"dateTime", rt::Any::Of(when), "<val " + Xsi("xsd:dateTime") + ">2025-01-01T01:01:01.5+01:00</val>"},
      {"byte list raw", rt::Any::Of(bytes), "<val " + Xsi("xsd:base64Binary") + ">hi</val>"},
      {"million", rt::Any::Of(1e6), "<val " + Xsi("xsd:double") + ">1e+06</val>"},
      {"hundred thousand", rt::Any::Of(1e5), "<val " + Xsi("xsd:double") + ">100000</val>"},
      {"float", rt::Any::Of(0.1f), "<val " + Xsi("xsd:float") + ">0.1</val>"},
      {"small", rt::Any::Of(1.5e-5), "<val " + Xsi("xsd:double") + ">1.5e-05</val>"},
      {"boolean", rt::Any::Of(true), "<val " + Xsi("xsd:boolean") + ">true</val>"},
      {"signed byte", rt::Any::Of(std::int8_t{-3}), "<val " + Xsi("xsd:byte") + ">-3</val>"},
      {"unsigned byte", rt::Any::Of(std::uint8_t{200}), "<val " + Xsi("xsd:unsignedByte") + ">200</val>"},
      {"int", rt::Any::Of(std::int32_t{42}), "<val " + Xsi("xsd:int") + ">42</val>"},
      {"long", rt::Any::Of(std::int64_t{-7}), "<val " + Xsi("xsd:long") + ">-7</val>"},
      {"short", rt::Any::Of(std::int16_t{9}), "<val " + Xsi("xsd:short") + ">9</val>"},
      {"unsigned short", rt::Any::Of(std::uint16_t{65535}), "<val " + Xsi("xsd:unsignedShort") + ">65535</val>"},
      {"unsigned int", rt::Any::Of(std::uint32_t{4294967295u}), "<val " + Xsi("xsd:unsignedInt") + ">4294967295</val>"},
      {"unsigned long", rt::Any::Of(std::uint64_t{18446744073709551615u}),
       "<val " + Xsi("xsd:unsignedLong") + ">18446744073709551615</val>"},
      {"reference: own attributes first", rt::Any::Of(ref),
       "<val type=\"Folder\" serverGuid=\"guid-1\" " + Xsi("ManagedObjectReference") + ">group-d1</val>"},
      {"absent", rt::Any(), ""},
      {"escaped", rt::Any::Of(std::string("a<b&\"c\"\n")),
       "<val " + Xsi("xsd:string") + ">a&lt;b&amp;&#34;c&#34;&#xA;</val>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(Prop("n", c.val)), "<DynamicProperty><name>n</name>" + c.want + "</DynamicProperty>") << c.name;
  }
}

TEST(Marshal, DerivedRecordInBaseSlotCarriesItsNameAndBaseFieldsFirst) {
  ty::FileNotFound nf;
  nf.FileFault.File = "[ds] a.vmdk";
  ty::LocalizableMessage msg;
  msg.Key = "k";
  // Set on the innermost base, three levels down. The output has faultMessage before file because
  // the fields of a base come before those of the record embedding it, and no element appears for
  // the bases themselves.
  nf.FileFault.OxlaFault.MethodFault.FaultMessage = {msg};
  ty::LocalizedMethodFault lmf;
  // The slot is declared for the base fault but holds a FileNotFound, so the type attribute has to
  // name the actual record for a reader to pick the right type.
  lmf.Fault.Set(nf);
  lmf.LocalizedMessage = "gone";
  EXPECT_EQ(Enc(lmf), "<LocalizedMethodFault><fault " + Xsi("FileNotFound") +
                          "><faultMessage><key>k</key></faultMessage><file>[ds] a.vmdk</file></fault>"
                          "<localizedMessage>gone</localizedMessage></LocalizedMethodFault>");
}

// The two val elements are siblings, so the prefix declared on the first is out of scope at the
// second and must be declared again. The anyType elements lie inside the first val and use its
// declaration.
TEST(Marshal, PrefixDeclaredPerSiblingAndReusedWhenNested) {
  ty::ArrayOfAnyType inner;
  inner.AnyType = {rt::Any::Of(std::int32_t{1}), rt::Any::Of(std::string("x"))};
  ty::ObjectContent oc;
  // The empty third member leaves no serverGuid attribute on obj.
  oc.Obj = {"VirtualMachine", "vm-1", ""};
  oc.PropSet = {Prop("a", rt::Any::Of(inner)), Prop("b", rt::Any::Of(true))};
  EXPECT_EQ(Enc(oc), "<ObjectContent><obj type=\"VirtualMachine\">vm-1</obj>"
                     "<propSet><name>a</name><val " + Xsi("ArrayOfAnyType") +
                     "><anyType _XMLSchema-instance:type=\"xsd:int\">1</anyType>"
                     "<anyType _XMLSchema-instance:type=\"xsd:string\">x</anyType></val></propSet>"
                     "<propSet><name>b</name><val " + Xsi("xsd:boolean") + ">true</val></propSet></ObjectContent>");
}

TEST(Marshal, EmptyValuesAndOmission) {
  ty::PropertySpec spec;
  spec.Type = "VirtualMachine";
  EXPECT_EQ(Enc(spec), "<PropertySpec><type>VirtualMachine</type></PropertySpec>");
  // Presence decides here, not the value: an unset All is left out, but one set to false is
  // written. Treating false as empty would lose the difference between "no" and "not given".
  spec.All = false;
  EXPECT_EQ(Enc(spec), "<PropertySpec><type>VirtualMachine</type><all>false</all></PropertySpec>");
  ty::KeyValue kv;
  kv.Key = "k";
  EXPECT_EQ(Enc(kv), "<KeyValue><key>k</key><value></value></KeyValue>");
  // The two empty attributes differ: type is written even when empty, while an empty serverGuid is
  // dropped.
  ty::ManagedObjectReference ref{"", "x", ""};
  EXPECT_EQ(Enc(ref), "<ManagedObjectReference type=\"\">x</ManagedObjectReference>");
  ty::MissingProperty mp;  // a record held by value is written, never empty
  EXPECT_EQ(Enc(mp), "<MissingProperty><path></path><fault></fault></MissingProperty>");
}

// Records of shapes the data types do not have: paths, attributes, text, comments, raw XML.
struct ShapesRec {
  std::string A, B, C;
  // Shares the parent p with A and B but comes after C, so writing it means opening p a second
  // time. While unset it writes nothing.
  rt::Opt<std::string> D;
  std::string Id;
  rt::List<std::string> Tags;
  std::string Note;
  std::string Body;
  std::string Raw;
};
// The tag given to XMLName in ShapeTypes supplies both namespace and element name, so the output
// is top in urn:x although the member itself stays empty.
struct SpacedRec {
  Name XMLName;
  Name Child;  // a leaf
  rt::Opt<ShapesRec> Inner;
};
// XMLName has an empty tag here, so the element name depends on the value: the parent's field name
// R when it is empty, or the name stored in it.
struct ResetRec {
  Name XMLName;
  std::string V;
};
struct ResetOuter {
  Name XMLName;
  ResetRec R;
};
// The element name kept by an embedded record, behind another field.
struct NamedInner {
  std::int32_t A = 0;
  Name XMLName;
};
struct EmbedsNamed {
  NamedInner In;
};

// A value that writes itself: as a well-formed element, leaving its element open, or closing its
// parent's.
enum class WriterMode : std::int32_t { kGood, kLeavesOpen, kClosesParent };

// The cast is valid only for a pointer to a WriterMode, which is what the encoder receives in
// SelfWritingValues. In the good case the element uses the name passed in start, so the caller
// decides it. kLeavesOpen returns with both the given element and inner open.
errors::Status WriteSelf(const void* v, Encoder& e, const StartElement& start) {
  auto mode = *static_cast<const WriterMode*>(v);
  if (mode == WriterMode::kClosesParent) return e.EncodeToken(EndElement{{"", "holder"}});
  if (auto st = e.EncodeToken(start); !st) return st;
  if (auto st = e.EncodeToken(CharData{"self"}); !st) return st;
  if (mode == WriterMode::kLeavesOpen) return e.EncodeToken(StartElement{{"", "inner"}, {}});
  return e.EncodeToken(start.End());
}

// Describes the structs above to the encoder field by field: name, tag and type, then the struct
// size and the member offsets. Offsets are listed in the same order as the fields, so adding or
// moving a member means changing both lists, or the encoder reads the wrong memory. Each id is
// assigned before a later Struct call uses it as a field type.
struct ShapeTypes {
  TestPackage p;
  rt::TypeId shapes, spaced, reset, outer, name, writer, namedInner, embedsNamed;
  ShapeTypes() {
    using P = TestPackage;
    name = p.Import(NameType());
    // In the tags, "p>a" puts element a inside a parent p, and the words after a comma choose
    // another form: attribute, comment, CDATA section or text copied unescaped.
    shapes = p.Struct("ShapesRec",
                      {{"A", "p>a", P::kString},
                       {"B", "p>b", P::kString},
                       {"C", "c", P::kString},
                       {"D", "p>d", p.PointerTo(P::kString)},
                       {"Id", "id,attr", P::kString},
                       {"Tags", "tag,attr", p.SliceOf(P::kString)},
                       {"Note", ",comment", P::kString},
                       {"Body", ",cdata", P::kString},
                       {"Raw", ",innerxml", P::kString}},
                      sizeof(ShapesRec),
                      {offsetof(ShapesRec, A), offsetof(ShapesRec, B), offsetof(ShapesRec, C), offsetof(ShapesRec, D),
                       offsetof(ShapesRec, Id), offsetof(ShapesRec, Tags), offsetof(ShapesRec, Note), offsetof(ShapesRec, Body),
                       offsetof(ShapesRec, Raw)});
    spaced = p.Struct("SpacedRec", {{"XMLName", "urn:x top", name}, {"Child", "", name}, {"Inner", "", p.PointerTo(shapes)}},
                      sizeof(SpacedRec), {offsetof(SpacedRec, XMLName), offsetof(SpacedRec, Child), offsetof(SpacedRec, Inner)});
    reset = p.Struct("ResetRec", {{"XMLName", "", name}, {"V", "v", P::kString}}, sizeof(ResetRec),
                     {offsetof(ResetRec, XMLName), offsetof(ResetRec, V)});
    outer = p.Struct("ResetOuter", {{"XMLName", "urn:o outer", name}, {"R", "", reset}}, sizeof(ResetOuter),
                     {offsetof(ResetOuter, XMLName), offsetof(ResetOuter, R)});
    // The kind and the size of 4 match the int32 underlying type of WriterMode. The flag marks the
    // type as having its own marshal method, and RegisterMethods below ties it to WriteSelf.
    writer = p.Named("Writer", rt::Kind::kInt32, 4, 4, rt::kNoType, rt::kMarshalXML);
    namedInner = p.Struct("NamedInner", {{"A", "", P::kInt32}, {"XMLName", "", name}}, sizeof(NamedInner),
                          {offsetof(NamedInner, A), offsetof(NamedInner, XMLName)});
    // The final true marks In as embedded, so its fields are written straight into the outer
    // element with no In element around them, and its XMLName names that outer element.
    embedsNamed = p.Struct("EmbedsNamed", {{"In", "", namedInner, true}}, sizeof(EmbedsNamed), {offsetof(EmbedsNamed, In)});
    p.Seal();
    RegisterMethods(p.Get(writer), Methods{&WriteSelf});
  }
};
// Built on first use and shared by the tests, so types and methods are registered once. It is
// never deleted, which keeps the types valid until the process ends.
ShapeTypes& ShapeFx() {
  static ShapeTypes* f = new ShapeTypes;
  return *f;
}

// The void pointer hides the type from the compiler, so v must point to the struct that was
// registered under id.
std::string EncodeShape(rt::TypeId id, const void* v) {
  auto r = Marshal(ShapeFx().p.Get(id), v);
  return r ? *r : "!" + r.error().Message();
}

TEST(Marshal, AnnotationShapes) {
  ShapesRec s;
  s.A = "1";
  s.B = "2";
  s.C = "3";
  s.Id = "i&";
  s.Tags = {"x", "y"};
  // A comment ending in "-" gets a space appended, since "n-" followed by the closing marker would
  // put two hyphens together.
  s.Note = "n-";
  // The text contains the marker that ends a CDATA section, so it is split across two: the first
  // holds a]] and the second holds >b. Joined by a reader, they give the original text.
  s.Body = "a]]>b";
  s.Raw = "<raw/>";
  EXPECT_EQ(EncodeShape(ShapeFx().shapes, &s),
            "<ShapesRec id=\"i&amp;\" tag=\"x\" tag=\"y\"><p><a>1</a><b>2</b></p><c>3</c><!--n- -->"
            "<![CDATA[a]]]]><![CDATA[>b]]><raw/></ShapesRec>");
  // D stays set for the last check of this record, where p appears twice: once around a and b,
  // then again around d after c. The double hyphen in Note makes the whole call fail instead of
  // being altered.
  s.D = std::string("4");
  s.Note = "a--b";
  EXPECT_EQ(EncodeShape(ShapeFx().shapes, &s), "!xml: comments must not contain \"--\"");
  s.Note.clear();
  s.Raw.clear();
  s.Body.clear();
  s.Tags.Reset();
  EXPECT_EQ(EncodeShape(ShapeFx().shapes, &s), "<ShapesRec id=\"i&amp;\"><p><a>1</a><b>2</b></p><c>3</c><p><d>4</d></p></ShapesRec>");

  SpacedRec sp;
  // The stored name does not reach the output: a Name used as an ordinary field is a leaf and
  // gives an empty Child element.
  sp.Child = Name{"urn:c", "leaf"};
  // A present but empty record still writes its id attribute and its plain string elements. The
  // empty tag list, comment, CDATA and raw text, and the unset D, leave no trace.
  sp.Inner = ShapesRec{};
  EXPECT_EQ(EncodeShape(ShapeFx().spaced, &sp),
            "<top xmlns=\"urn:x\"><Child></Child><Inner id=\"\"><p><a></a><b></b></p><c></c></Inner></top>");

  // R has an XMLName without a namespace inside an element in urn:o, so xmlns="" is written to
  // take it out of the inherited default. Inner in the record above has no XMLName and gets no
  // such reset.
  ResetOuter o;
  o.R.V = "1";
  EXPECT_EQ(EncodeShape(ShapeFx().outer, &o), "<outer xmlns=\"urn:o\"><R xmlns=\"\"><v>1</v></R></outer>");
  o.R.XMLName = Name{"", "named"};
  EXPECT_EQ(EncodeShape(ShapeFx().outer, &o), "<outer xmlns=\"urn:o\"><named xmlns=\"\"><v>1</v></named></outer>");
}

TEST(Marshal, NameFieldOfAnEmbeddedRecord) {
  const rt::Type t = ShapeFx().p.Get(ShapeFx().embedsNamed);
  EmbedsNamed v;
  v.In.A = 5;
  v.In.XMLName = Name{"", "given"};
  EXPECT_EQ(EncodeShape(ShapeFx().embedsNamed, &v), "<given><A>5</A></given>");
  Decoder d("<got><A>7</A></got>");
  EmbedsNamed back;
  // Decode is given the pointer type and the address of a pointer, so target has to hold the
  // address of back and be passed by address itself.
  rt::PtrData target{&back};
  ASSERT_TRUE(d.Decode(rt::PointerTo(t), &target));
  EXPECT_EQ(back.In.A, 7);
  EXPECT_EQ(back.In.XMLName, (Name{"", "got"}));
}

TEST(Marshal, SelfWritingValues) {
  struct Case {
    WriterMode mode;
    std::string want;
  } cases[] = {
      {WriterMode::kGood, "<holder><w>self</w></holder>"},
      {WriterMode::kLeavesOpen, "!xml: t.Writer.MarshalXML wrote invalid XML: <inner> not closed"},
      {WriterMode::kClosesParent, "!xml: end tag </holder> without start tag"},
  };
  for (const auto& c : cases) {
    std::string out;
    Encoder enc(out);
    ASSERT_TRUE(enc.EncodeToken(StartElement{{"", "holder"}, {}}));
    // While the value writes itself, it may close only elements it opened. That is why closing
    // holder is reported as having no start tag, although holder is open, and why an element left
    // open is reported under the type's name.
    auto st = enc.EncodeElement(ShapeFx().p.Get(ShapeFx().writer), &c.mode, StartElement{{"", "w"}, {}});
    // Each step runs only if the one before it succeeded, so st keeps the first error and a later
    // call cannot replace it.
    if (st) st = enc.EncodeToken(EndElement{{"", "holder"}});
    if (st) st = enc.Flush();
    EXPECT_EQ(st ? out : "!" + st.error().Message(), c.want);
  }
}

TEST(Marshal, Indentation) {
  ty::PropertySpec spec;
  spec.Type = "VirtualMachine";
  spec.PathSet = {"name"};
  std::string out;
  Encoder enc(out);
  enc.Indent("", "  ");
  ASSERT_TRUE(enc.Encode(spec));
  ty::KeyValue kv;
  // The second record starts on a new line because the same encoder has already written one, and
  // no line break follows the last. KeyValue elements stay on one line since they have no child
  // elements.
  ASSERT_TRUE(enc.Encode(kv));
  EXPECT_EQ(out,
            "<PropertySpec>\n  <type>VirtualMachine</type>\n  <pathSet>name</pathSet>\n</PropertySpec>\n"
            "<KeyValue>\n  <key></key>\n  <value></value>\n</KeyValue>");
  std::string one;
  Encoder e2(one);
  // The prefix stands at the start of the line even at depth zero, while the tab is not used
  // because nothing is nested.
  e2.Indent("> ", "\t");
  ASSERT_TRUE(e2.EncodeElement(std::string("t"), StartElement{Name{"", "only"}, {}}));
  EXPECT_EQ(one, "> <only>t</only>");
}

class FailingWriter : public Writer {
 public:
  errors::Status Write(std::string_view) override { return errors::Fail(errors::New("disk full")); }
};

TEST(Marshal, TokensAndTheirErrors) {
  // For attribute prefixes, the last path segment of the namespace is taken after dropping a
  // trailing slash, so urn:p/q/ gives q. A segment that cannot be a prefix, such as a:b, gives an
  // underscore, and a prefix in use for another namespace gets a number, as in q_1. Once the
  // element that declared q is closed, q is free again. The xml prefix is reserved and needs no
  // declaration.
  struct Case {
    std::string name;
    // Directives must have balanced angle brackets, but those inside quotes or comments are not
    // counted, so the first DOCTYPE passes. Text tokens keep a line feed as it is, whereas string
    // values in records turn it into &#xA;.
    std::vector<xml::Token> tokens;
    std::string want;  // output, or "!" and the error of the last token
  } cases[] = {
      {"declaration first", {ProcInst{"xml", "version=\"1.0\""}, StartElement{{"", "a"}, {}}, EndElement{{"", "a"}}},
       "<?xml version=\"1.0\"?><a></a>"},
      {"declaration later", {StartElement{{"", "a"}, {}}, ProcInst{"xml", ""}},
       "!xml: EncodeToken of ProcInst xml target only valid for xml declaration, first token encoded"},
      {"bad target", {ProcInst{"1x", ""}}, "!xml: EncodeToken of ProcInst with invalid Target"},
      {"instruction end inside", {ProcInst{"pi", "a?>b"}}, "!xml: EncodeToken of ProcInst containing ?> marker"},
      {"comment end inside", {Comment{"a-->"}}, "!xml: EncodeToken of Comment containing --> marker"},
      {"comment", {Comment{" c "}}, "<!-- c -->"},
      {"text keeps line feeds", {CharData{"a\nb<\r"}}, "a\nb&lt;&#xD;"},
      {"directive", {Directive{"DOCTYPE x [<!ENTITY y \">\"><!-- > -->]"}}, "<!DOCTYPE x [<!ENTITY y \">\"><!-- > -->]>"},
      {"unbalanced directive", {Directive{"DOCTYPE x >"}}, "!xml: EncodeToken of Directive containing wrong < or > markers"},
      {"open quote", {Directive{"x '"}}, "!xml: EncodeToken of Directive containing wrong < or > markers"},
      {"open comment", {Directive{"x <!-- y"}}, "!xml: EncodeToken of Directive containing wrong < or > markers"},
      {"start without name", {StartElement{{"urn:x", ""}, {}}}, "!xml: start tag with no name"},
      {"end without name", {EndElement{{"", ""}}}, "!xml: end tag with no name"},
      {"end without start", {EndElement{{"", "a"}}}, "!xml: end tag </a> without start tag"},
      {"end mismatch", {StartElement{{"", "a"}, {}}, EndElement{{"", "b"}}},
       "!xml: end tag </b> does not match start tag <a>"},
      {"end in other namespace", {StartElement{{"urn:a", "a"}, {}}, EndElement{{"urn:b", "a"}}},
       "!xml: end tag </a> in namespace urn:b does not match start tag <a> in namespace urn:a"},
      {"attribute prefixes",
       {StartElement{{"", "a"}, {Attr{{"urn:p/q/", "x"}, "1"}, Attr{{"http://e/xmlx", "y"}, "2"},
                                 Attr{{std::string(kXMLNamespace), "lang"}, "en"}, Attr{{"a:b", "z"}, "3"}}},
        StartElement{{"", "b"}, {Attr{{"urn:other/q", "x"}, "4"}, Attr{{"urn:p/q/", "w"}, "5"}}},
        EndElement{{"", "b"}}, EndElement{{"", "a"}}},
       "<a xmlns:q=\"urn:p/q/\" q:x=\"1\" xmlns:_xmlx=\"http://e/xmlx\" _xmlx:y=\"2\" xml:lang=\"en\" "
       "xmlns:_=\"a:b\" _:z=\"3\"><b xmlns:q_1=\"urn:other/q\" q_1:x=\"4\" q:w=\"5\"></b></a>"},
      {"prefixes end with their element and are declared again",
       {StartElement{{"", "a"}, {}}, StartElement{{"", "b"}, {Attr{{"urn:p/q/", "x"}, "1"}}}, EndElement{{"", "b"}},
        StartElement{{"", "c"}, {Attr{{"urn:other/q", "x"}, "2"}}},
        StartElement{{"", "d"}, {Attr{{"urn:p/q/", "y"}, "3"}}}, EndElement{{"", "d"}}, EndElement{{"", "c"}},
        StartElement{{"", "e"}, {Attr{{"urn:p/q/", "z"}, "4"}}}, EndElement{{"", "e"}}, EndElement{{"", "a"}}},
       "<a><b xmlns:q=\"urn:p/q/\" q:x=\"1\"></b><c xmlns:q=\"urn:other/q\" q:x=\"2\"><d xmlns:q_1=\"urn:p/q/\" "
       "q_1:y=\"3\"></d></c><e xmlns:q=\"urn:p/q/\" q:z=\"4\"></e></a>"},
  };
  for (const auto& c : cases) {
    std::string out;
    Encoder enc(out);
    errors::Status st;
    // Stops at the first failing token, so an error case must put the offending token last.
    // Elements may be left open, because Flush, unlike Close, does not complain about them.
    for (const auto& t : c.tokens)
      if (st = enc.EncodeToken(t); !st) break;
    if (st) st = enc.Flush();
    EXPECT_EQ(st ? out : "!" + st.error().Message(), c.want) << c.name;
  }
}

TEST(Marshal, CloseAndWriteErrors) {
  std::string out;
  Encoder enc(out);
  ASSERT_TRUE(enc.EncodeToken(StartElement{{"", "a"}, {}}));
  auto st = enc.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unclosed tag <a>");
  // The failed Close still delivered what had been written so far.
  EXPECT_EQ(out, "<a>");
  // The encoder counts as closed even though the first Close reported an error, so a second one
  // succeeds and further encoding is refused.
  EXPECT_TRUE(enc.Close());
  auto again = enc.Encode(std::string("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "use of closed Encoder");

  FailingWriter fw;
  Encoder bad(fw);
  auto first = bad.Encode(ty::KeyValue{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "disk full");
  // The write error stays with the encoder: this token reports the same failure as the Encode
  // before it, so a caller who misses the first error still sees it.
  auto token = bad.EncodeToken(CharData{"x"});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "disk full");

  std::string o2;
  Encoder e2(o2);
  // An explicitly passed start element must have a name; there is no fallback to the name of the
  // value's type.
  auto missing = e2.EncodeElement(std::string("x"), StartElement{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "xml: EncodeElement of StartElement with missing name");
  auto unsupported = Marshal(rt::Map<std::string, std::string>{});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "xml: unsupported type: map[string]string");
}

}  // namespace
}  // namespace stratolink::oxla25::xml
