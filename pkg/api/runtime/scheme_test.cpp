/*
 * Exercises the registry with the generated wire records: lookup in both directions, creation,
 * decoding, registration steps and conversions, and also the parsing of group versions. Each test
 * builds its own Scheme, so no registration carries over between tests. Failures are compared by
 * their full message, which makes the error texts part of what is checked here. The conversion
 * functions write a distinct text into their target, so the result shows which table entry was
 * chosen.
 */
#include "pkg/api/runtime/scheme.h"

#include <gtest/gtest.h>

#include "pkg/api/runtime/object.h"
#include "pkg/api/runtime/testdata/wire/types.gen.h"

namespace pkg::api::runtime {
namespace {

namespace wire = testdata::wire;

TEST(Scheme, SameKindInTwoVersionsAndBack) {
  Scheme s("test");
  // The kind comes from the record's own name, Sample. The next line puts a different record under
  // that same kind in v2, which is no conflict because the version differs.
  ASSERT_TRUE(s.AddKnownType({"g", "v1"}, wire::codec::kSampleRecord));
  ASSERT_TRUE(s.AddKnownTypeWithName({"g", "v2", "Sample"}, wire::codec::kSampleListRecord));
  EXPECT_EQ(s.TypeFor({"g", "v1", "Sample"}), &wire::codec::kSampleRecord);
  EXPECT_EQ(s.TypeFor({"g", "v2", "Sample"}), &wire::codec::kSampleListRecord);
  EXPECT_EQ(s.KindsFor(wire::codec::kSampleRecord), (std::vector<GroupVersionKind>{{"g", "v1", "Sample"}}));
  // Registering the same type again is harmless; another type under a known kind is not.
  EXPECT_TRUE(s.AddKnownType({"g", "v1"}, wire::codec::kSampleRecord));
  // Same group, version and kind as the first registration but another record, so the addresses
  // differ and the call fails.
  auto twice = s.AddKnownTypeWithName({"g", "v1", "Sample"}, wire::codec::kSampleListRecord);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "double registration of different types for g/v1, Kind=Sample: wire.Sample and wire.SampleList");
  // g/v1 was registered twice and refused once, yet it is listed once, ahead of g/v2.
  EXPECT_EQ(s.GroupVersions(), (std::vector<GroupVersion>{{"g", "v1"}, {"g", "v2"}}));

  auto obj = s.New({"g", "v1", "Sample"});
  ASSERT_TRUE(obj);
  // The factory is given just the record type; the apiVersion is there because New sets the
  // metadata afterwards.
  EXPECT_EQ((*obj)->GetObjectKind().api_version, "g/v1");
  EXPECT_NE(dynamic_cast<wire::Sample*>(obj->get()), nullptr);

  Scheme other("other");
  // The object carries valid metadata, but this registry is empty, and the lookup goes by record
  // type.
  auto unknown = other.ObjectKinds(**obj);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no kind is registered for the type wire.Sample in scheme \"other\"");
}

TEST(AddToScheme, RegistersKindsListsAndStandardKinds) {
  Scheme s;
  ASSERT_TRUE(wire::AddToScheme(s));
  auto known = s.KnownTypes({"wire.example.com", "v1"});
  std::vector<std::string> kinds;
  for (const auto& [k, t] : known) kinds.push_back(k);
  // KnownTypes returns a map, so the kinds come sorted by name, whatever the order of
  // registration.
  EXPECT_EQ(kinds, (std::vector<std::string>{"CreateOptions", "DeleteOptions", "GetOptions", "ListOptions",
                                             "PatchOptions", "Sample", "SampleList", "UpdateOptions", "WatchEvent"}));
  EXPECT_TRUE(s.Recognizes({"wire.example.com", "__internal", "WatchEvent"}));
  EXPECT_TRUE(s.Recognizes({"", "v1", "Status"}));
  ASSERT_EQ(wire::KindPrototypes().size(), 2u);
  // The order of the prototypes matters to this check: the list record comes second.
  EXPECT_EQ(wire::KindPrototypes()[1], &wire::codec::kSampleListRecord);
}

TEST(Scheme, DecodeReadsTextsTheOutlineRefusesAsItReadsOthers) {
  // The second text of each pair names a key twice, which the outline refuses: it is parsed
  // instead, with the same object or error.
  Scheme s;
  ASSERT_TRUE(wire::AddToScheme(s));
  struct Case {
    std::string text;
    std::string want;
  };
  // Ends in a comma, so each case that uses it must add at least one more member.
  const std::string head = R"("apiVersion":"wire.example.com/v1","kind":"Sample",)";
  // The cases stop at different points of Decode: the first succeeds, the second fails in the
  // second read, the third in New for an unregistered version, and the fourth in the first read,
  // which is why its message names TypeMeta.
  const Case cases[] = {
      {"{" + head + R"("spec":{"text":"t","count":2}})", R"({"kind":"Sample","apiVersion":"wire.example.com/v1",)"
                                                         R"("metadata":{},"spec":{"text":"t","count":2,"big":0,"tags":null,)"
                                                         R"("list":null,"labels":null,"nested":{},"when":null}})"},
      {"{" + head + R"("spec":{"count":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Spec.spec.count of type int32"},
      {R"({"kind":"Sample","apiVersion":"wire.example.com/v9"})",
       R"(no kind "Sample" is registered for version "wire.example.com/v9" in scheme "scheme")"},
      {R"({"apiVersion":"wire.example.com/v1","kind":1})",
       "json: cannot unmarshal number into Go struct field TypeMeta.kind of type string"},
  };
  for (const auto& c : cases) {
    // Drops the closing brace and appends the unknown key x twice. As no record reads x, the
    // expected result stays that of the plain text.
    const std::string twice = c.text.substr(0, c.text.size() - 1) + R"(,"x":1,"x":2})";
    for (const std::string& text : {c.text, twice}) {
      auto obj = s.Decode(text);
      EXPECT_EQ(obj ? Marshal(**obj) : obj.error().Message(), c.want) << text;
    }
  }
}

api::errors::Status Fails(Scheme&) { return api::errors::Fail(api::errors::New("first")); }
// Fails with a text of its own, so running it by mistake would show as "second" in the message.
api::errors::Status NeverRuns(Scheme&) { return api::errors::Fail(api::errors::New("second")); }

TEST(SchemeBuilder, StopsAtTheFirstError) {
  SchemeBuilder b{&Fails, &NeverRuns};
  Scheme s;
  auto st = b.AddToScheme(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "first");
}

// Conversions that say which one ran, through the text of the target.
api::errors::Status ItemToSpecGenerated(const void* in, void* out, ConversionScope*) {
  static_cast<wire::Spec*>(out)->text = "generated:" + static_cast<const wire::Item*>(in)->name;
  return {};
}
api::errors::Status ItemToSpecByHand(const void* in, void* out, ConversionScope*) {
  static_cast<wire::Spec*>(out)->text = "by hand:" + static_cast<const wire::Item*>(in)->name;
  return {};
}
// Ignores its input and writes a fixed text, to stand out as a replacement for either of the two
// above.
api::errors::Status ItemToSpecLater(const void*, void* out, ConversionScope*) {
  static_cast<wire::Spec*>(out)->text = "later";
  return {};
}

TEST(Scheme, ConversionTable) {
  Scheme s;
  wire::Item item;
  item.name = "a";
  wire::Spec spec;
  ASSERT_TRUE(s.AddGeneratedConversionFunc(wire::codec::kItemRecord, wire::codec::kSpecRecord, &ItemToSpecGenerated));
  // This overload takes the tables from the C++ types' Codec(), and they must be the very records
  // registered above, since the lookup compares addresses.
  ASSERT_TRUE(s.Convert(item, &spec));
  EXPECT_EQ(spec.text, "generated:a");
  // A hand-written conversion of the pair wins, whenever it was added.
  ASSERT_TRUE(s.AddConversionFunc(wire::codec::kItemRecord, wire::codec::kSpecRecord, &ItemToSpecByHand));
  // Replaces the generated entry after the handwritten one was added; the conversion below still
  // runs the handwritten one.
  ASSERT_TRUE(s.AddGeneratedConversionFunc(wire::codec::kItemRecord, wire::codec::kSpecRecord, &ItemToSpecLater));
  ASSERT_TRUE(s.Convert(item, &spec));
  EXPECT_EQ(spec.text, "by hand:a");
  // A later entry of the same pair and kind replaces the earlier one in place.
  ASSERT_TRUE(s.AddConversionFunc(wire::codec::kItemRecord, wire::codec::kSpecRecord, &ItemToSpecLater));
  ASSERT_TRUE(s.Convert(item, &spec));
  EXPECT_EQ(spec.text, "later");
  // Four registrations leave two entries, as the later two replaced functions in place. The
  // generated one stays first because it was added first.
  ASSERT_EQ(s.Conversions().size(), 2u);
  EXPECT_FALSE(s.Conversions()[0].handwritten);
  EXPECT_TRUE(s.Conversions()[1].handwritten);

  // Only the registered direction converts.
  auto back = s.Convert(spec, &item);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "converting (wire.Spec) to (wire.Item): unknown conversion");
  // A null function is refused before the table is searched, so the handwritten entry of this pair
  // stays as it was.
  EXPECT_FALSE(s.AddConversionFunc(wire::codec::kItemRecord, wire::codec::kSpecRecord, nullptr));
}

TEST(GroupVersion, ParseAndText) {
  struct Case {
    std::string in;
    GroupVersion want;
  };
  const Case cases[] = {{"", {}}, {"v1", {"", "v1"}}, {"apps/v1", {"apps", "v1"}}};
  for (const auto& c : cases) {
    auto gv = ParseGroupVersion(c.in);
    ASSERT_TRUE(gv) << c.in;
    EXPECT_EQ(*gv, c.want);
    // Non-empty texts must also survive the way back: apps/v1 splits into apps and v1 and is
    // joined to apps/v1 again.
    if (!c.in.empty()) {
      EXPECT_EQ(gv->String(), c.in);
    }
  }
  EXPECT_FALSE(ParseGroupVersion("a/b/c"));
}

}  // namespace
}  // namespace pkg::api::runtime
