/*
 * Checks the annotation parser, the table builder and the value walk against types declared by
 * hand in one shared fixture. The first test feeds single fields to structFieldInfo and compares a
 * text form of each result; the next two build whole tables and look at merged names, index paths
 * and errors; the value test walks real structs whose layout the fixture repeats through offsetof.
 * The tests share the process-wide table cache, so a type built in one test may already be cached
 * in another.
 */
#include "stratolink/oxla25/xml/typeinfo.h"
#include "stratolink/oxla25/xml/testpackage.h"

#include <gtest/gtest.h>

#include <deque>
#include <cstddef>
#include <thread>

#include "platform/rtype/value.h"

#include <fmt/format.h>

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;

// The layouts the value walk is tested on.
struct InnerRec {
  std::string name;
};
struct OuterRec {
  rt::PtrData inner;  // *InnerRec, embedded
  std::string extra;
};

struct Fixture {
  TestPackage p;
  rt::TypeId inner, outer;
  rt::TypeId named, grammar, base, derived, dup, deep, hidden, renamed;
  // A type is declared before the fields that use it, since a field needs its type's id. Seal
  // comes last because the package it makes points into the vectors that each declaration may
  // still grow.
  Fixture() {
    named = p.Struct("Named", {{"XMLName", "urn:n named", TestPackage::kString}, {"V", "", TestPackage::kString}});
    // Holds faulty annotations on purpose, so a table for the whole record cannot be built; its
    // fields are parsed one at a time by position. The trailing numbers are those positions.
    grammar = p.Struct("G", {
        {"Text", ",chardata", TestPackage::kString},                           // 0
        {"Bad", "x,chardata", TestPackage::kString},                           // 1
        {"Val", "val,typeattr", TestPackage::kString},                         // 2
        {"Type", "type,attr", TestPackage::kString},                           // 3
        {"Rest", ",any,typeattr", TestPackage::kString},                       // 4
        {"Attrs", ",any,attr", TestPackage::kString},                          // 5
        {"NamedAny", "x,any", TestPackage::kString},                           // 6
        {"Note", ",comment,omitempty", TestPackage::kString},                  // 7
        {"Req", "urn:oxla25 RetrievePropertiesEx,omitempty", TestPackage::kString},  // 8
        {"NoName", "urn:oxla25 ,omitempty", TestPackage::kString},             // 9
        {"Path", "unit>name", TestPackage::kString},                           // 10
        {"Lead", ">name", TestPackage::kString},                               // 11
        {"Trail", "unit>", TestPackage::kString},                              // 12
        {"Chain", "a>b,attr,omitempty", TestPackage::kString},                 // 13
        {"Plain", "", TestPackage::kString},                                   // 14
        {"Holder", "", p.PointerTo(named)},                                    // 15
        {"Clash", "other", named},                                             // 16
        {"Same", "named", named},                                              // 17
        {"Two", ",attr,chardata", TestPackage::kString},                       // 18
        {"Inner", ",innerxml", TestPackage::kString},                          // 19
        {"Odd", "o,unknown", TestPackage::kString},                            // 20
        {"XMLName", ",attr", TestPackage::kString},                            // 21
    });
    base = p.Struct("Base", {{"Name", "name", TestPackage::kString}, {"Key", "key", TestPackage::kString}});
    // Own clashes with the base's Name, both mapped to "name", and the other three fields are ones
    // the table must leave out or keep apart.
    derived = p.Struct("Derived", {{"Base", "", base, true},
                                   {"Own", "name", TestPackage::kString},
                                   {"hidden", "h", TestPackage::kString},
                                   {"Skip", "-", TestPackage::kString},
                                   {"XMLName", "derived", TestPackage::kString}});
    dup = p.Struct("Dup", {{"A", "x", TestPackage::kString}, {"B", "x", TestPackage::kString}});
    deep = p.Struct("Deep", {{"A", "p>q", TestPackage::kString}, {"B", "p", TestPackage::kString}});
    // The same declared name as a base field, mapped to another element.
    renamed = p.Struct("Renamed", {{"Base", "", base, true}, {"Key", "otherKey", TestPackage::kString}});
    // The embedded field is lower case and a pointer, which must not keep Base's fields out.
    hidden = p.Struct("Hidden", {{"base", "", p.PointerTo(base), true}, {"Extra", "extra", TestPackage::kString}});
    // Real sizes and offsets are needed here, as these two types are the ones read and written in
    // memory; the others leave every offset 0.
    inner = p.Struct("Inner", {{"Name", "name", TestPackage::kString}}, sizeof(InnerRec),
                     {offsetof(InnerRec, name)});
    outer = p.Struct("Outer", {{"Inner", "", p.PointerTo(inner), true}, {"Extra", "extra", TestPackage::kString}},
                     sizeof(OuterRec), {offsetof(OuterRec, inner), offsetof(OuterRec, extra)});
    p.Seal();
  }
};

// Built on first use and never destroyed or moved: types handed out keep a pointer to the package
// inside it, and so do the keys of the cache.
Fixture& Types() {
  static Fixture* f = new Fixture;
  return *f;
}

// Turns a result into one line to compare. A leading "!" marks an error, and flag words come in
// the order of kFlags, not of the annotation, so ",any,attr" reads "attr any".
std::string Describe(const errors::Result<FieldInfo>& r) {
  if (!r) return "!" + r.error().Message();
  std::string out = r->Xmlns.empty() ? r->Name : r->Xmlns + " " + r->Name;
  for (const auto& p : r->parents) out = p + ">" + out;
  static constexpr std::pair<std::uint16_t, std::string_view> kFlags[] = {
      {fElement, "element"}, {fAttr, "attr"}, {fCDATA, "cdata"}, {fCharData, "chardata"},
      {fInnerXML, "innerxml"}, {fComment, "comment"}, {fAny, "any"}, {fOmitEmpty, "omitempty"},
      {fTypeAttr, "typeattr"}};
  for (const auto& [bit, word] : kFlags)
    if (r->flags & bit) out += fmt::format(" {}", word);
  return out;
}

TEST(TypeInfoTest, AnnotationGrammar) {
  auto g = Types().p.Get(Types().grammar);
  // The number is the field's position in G, so new fields go at the end or the later numbers
  // shift.
  const std::pair<int, std::string_view> cases[] = {
      {0, "Text chardata"},
      {1, "!xml: invalid tag in field Bad of type t.G: \"x,chardata\""},
      {2, "val element typeattr"},
      {3, "type attr"},
      {4, "Rest element any typeattr"},
      {5, "Attrs attr any"},
      {6, "!xml: invalid tag in field NamedAny of type t.G: \"x,any\""},
      {7, "!xml: invalid tag in field Note of type t.G: \",comment,omitempty\""},
      {8, "urn:oxla25 RetrievePropertiesEx element omitempty"},
      {9, "!xml: namespace without name in field NoName of type t.G: \"urn:oxla25 ,omitempty\""},
      {10, "unit>name element"},
      {11, "Lead>name element"},
      {12, "!xml: trailing '>' in field Trail of type t.G"},
      {13, "!xml: a>b chain not valid with attr,omitempty flag"},
      {14, "Plain element"},
      {15, "urn:n named element"},
      {16, "!xml: name \"other\" in tag of t.G.Clash conflicts with name \"named\" in t.Named.XMLName"},
      {17, "named element"},
      {18, "!xml: invalid tag in field Two of type t.G: \",attr,chardata\""},
      {19, "Inner innerxml"},
      {20, "o element"},
      {21, "!xml: invalid tag in field XMLName of type t.G: \",attr\""},
  };
  for (const auto& [i, want] : cases) EXPECT_EQ(Describe(structFieldInfo(g, i)), want) << i;
}

TEST(TypeInfoTest, TablesFlattenEmbeddedRecords) {
  auto& t = Types();
  auto info = GetTypeInfo(t.p.Get(t.derived));
  ASSERT_TRUE(info) << info.error().Message();
  // Base's Name at {0,0} yields to Own at {1}, lower-case hidden and the "-" field are skipped,
  // and XMLName is kept apart.
  EXPECT_EQ((*info)->FieldNames, (std::vector<std::string>{"Key", "Own"}));
  EXPECT_EQ((*info)->Fields.at("Key").idx, (std::vector<int>{0, 1}));
  EXPECT_EQ((*info)->Fields.at("Own").idx, (std::vector<int>{1}));
  ASSERT_TRUE((*info)->XmlName);
  EXPECT_EQ((*info)->XmlName->Name, "derived");

  // An embedded pointer to a record counts too, even when the embedded field is private.
  auto hidden = GetTypeInfo(t.p.Get(t.hidden));
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)->FieldNames, (std::vector<std::string>{"Name", "Key", "Extra"}));
  EXPECT_EQ((*hidden)->Fields.at("Name").idx, (std::vector<int>{0, 0}));

  // A derived field sharing a base field's declared name but not its element keeps both mapped:
  // the shallower one under the plain name, the base one under its path of names.
  auto renamed = GetTypeInfo(t.p.Get(t.renamed));
  ASSERT_TRUE(renamed);
  // The base entry is renamed in place, so it stays ahead of the field that took its plain name.
  EXPECT_EQ((*renamed)->FieldNames, (std::vector<std::string>{"Name", "Base.Key", "Key"}));
  EXPECT_EQ((*renamed)->Fields.at("Base.Key").Name, "key");
  EXPECT_EQ((*renamed)->Fields.at("Key").Name, "otherKey");

  auto again = GetTypeInfo(t.p.Get(t.derived));
  ASSERT_TRUE(again);
  // The same address shows that the second call took the cached table.
  EXPECT_EQ(again->get(), info->get());
}

TEST(TypeInfoTest, ConflictsAndEmptyTables) {
  auto& t = Types();
  auto dup = GetTypeInfo(t.p.Get(t.dup));
  ASSERT_FALSE(dup);
  // Both paths have length 1, so neither field wins and the whole table fails.
  EXPECT_EQ(dup.error().Message(), "t.Dup field \"A\" with tag \"x\" conflicts with field \"B\" with tag \"x\"");
  ASSERT_NE(errors::As<TagPathError>(dup.error()), nullptr);

  auto deep = GetTypeInfo(t.p.Get(t.deep));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "t.Deep field \"A\" with tag \"p>q\" conflicts with field \"B\" with tag \"p\"");

  // None of these is a record to map, so each gets an empty table and no error.
  for (auto other : {rt::String(), rt::SliceOf(rt::Int32()), rt::TimeType()}) {
    auto info = GetTypeInfo(other);
    ASSERT_TRUE(info);
    EXPECT_FALSE((*info)->XmlName);
    EXPECT_TRUE((*info)->FieldNames.empty());
  }
}

TEST(TypeInfoTest, ValueFollowsEmbeddedPointers) {
  auto& t = Types();
  auto outerType = t.p.Get(t.outer);
  auto info = GetTypeInfo(outerType);
  ASSERT_TRUE(info) << info.error().Message();
  const FieldInfo& name = (*info)->Fields.at("Name");
  const FieldInfo& extra = (*info)->Fields.at("Extra");
  OuterRec rec;
  // Without create, an absent inner record ends the walk and must stay absent.
  auto [absent, absentType] = name.value(outerType, &rec, false);
  EXPECT_EQ(absent, nullptr);
  EXPECT_FALSE(absentType.valid());
  EXPECT_EQ(rec.inner.p, nullptr);

  auto [e, et] = extra.value(outerType, &rec, false);
  EXPECT_EQ(e, &rec.extra);
  EXPECT_EQ(et, rt::String());

  // With create, the inner record is allocated and hooked into rec before the walk goes on.
  auto [n, nt] = name.value(outerType, &rec, true);
  ASSERT_NE(rec.inner.p, nullptr);
  EXPECT_EQ(n, &static_cast<InnerRec*>(rec.inner.p)->name);
  EXPECT_EQ(nt, rt::String());
  *static_cast<std::string*>(n) = "x";
  EXPECT_EQ(name.value(outerType, &rec, false).first, n);
  // The inner record was allocated by value(), so the test releases it through its type.
  rt::Delete(t.p.Get(t.inner), rec.inner.p);
}

TEST(TypeInfoTest, ConcurrentFirstUseGivesOneTable) {
  auto& t = Types();
  std::vector<const TypeInfo*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, and the slots are read only after the joins, so the test
  // needs no lock.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = GetTypeInfo(t.p.Get(t.hidden))->get(); });
  for (auto& th : threads) th.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace stratolink::oxla25::xml
