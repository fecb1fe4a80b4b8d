/*
 * Decodes small, malformed and very large descriptions and compares what comes back as text.
 * Entries flattens a map into one line per object, so a case can state its whole result as
 * strings. Wrong texts are checked by the decoder's full message. The large cases decode in child
 * processes, where peak memory can be measured against a child that holds the text alone.
 * DatastorePath is checked on records set by hand and on a decoded one.
 */
#include "stratolink/object/stovra_obj_ext_attrs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/sanitizer.h"
#include "platform/testing/testing.h"

namespace stratolink::object {
namespace {

/// The map's entries in order, as "id: type|class|size|path|name".
std::vector<std::string> Entries(const StovraObjExtAttrsMap& m) {
  std::vector<std::string> out;
  // An empty member still leaves its bars, so "a: t|c|||n" means that size and path are empty.
  m.Each([&](const std::string& id, const StovraObjExtAttrs& a) {
    out.push_back(id + ": " + a.Type + "|" + a.Class + "|" + a.Size + "|" + a.Path + "|" + a.Name);
  });
  return out;
}

TEST(StovraObjExtAttrs, KeysInAnyLetterCaseOthersIgnoredMissingOnesEmpty) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"the host's own keys",
       R"({"5c0a":{"Object type":"vdisk","Object class":"vdisk","Object size":"10737418240",)"
       R"("Object path":"/vmfs/volumes/stovra:52/vm1/vm1.vmdk","User friendly name":"vm1.vmdk"}})",
       {"5c0a: vdisk|vdisk|10737418240|/vmfs/volumes/stovra:52/vm1/vm1.vmdk|vm1.vmdk"}},
      {"keys in other letter cases", R"({"a":{"object TYPE":"t","OBJECT CLASS":"c","user FRIENDLY name":"n"}})",
       {"a: t|c|||n"}},
      {"unknown keys and values of any kind are passed over",
       R"({"a":{"Owner":{"x":[1,2,{"y":null}]},"Object type":"t","Policy":7,"Object typ":"not this"}})",
       {"a: t||||"}},
      {"an entry without its path", R"({"a":{"Object type":"t","User friendly name":"n"}})", {"a: t||||n"}},
      {"entries keep the text's order", R"({"z":{},"a":{"Object size":"1"},"m":{}})",
       {"z: ||||", "a: ||1||", "m: ||||"}},
      {"an empty object", "{}", {}},
      {"null members stay empty", R"({"a":{"Object type":null},"b":null})", {"a: ||||", "b: ||||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeStovraObjExtAttrs(c.text);
    ASSERT_TRUE(m) << m.error().Message();
    // An empty object gives a map that exists with no entries; a nil map is kept for the text
    // null.
    EXPECT_FALSE(m->IsNil());
    EXPECT_EQ(Entries(*m), c.want);
  }
}

TEST(StovraObjExtAttrs, NullIsNoMapAndNoError) {
  // The second text has white space on both sides, which must not turn null into an error. A nil
  // map still answers size() with 0.
  for (const char* text : {"null", " null\n"}) {
    auto m = DecodeStovraObjExtAttrs(text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m->IsNil()) << text;
    EXPECT_EQ(m->size(), 0u);
  }
}

TEST(StovraObjExtAttrs, TextThatIsNoDescriptionGivesTheDecodersError) {
  // Pairs each text with the decoder's message for it. The messages are compared whole, so a
  // change of wording in the decoder shows here.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"a":{"Object type":"t")", "unexpected end of JSON input"},
      {R"({"a":{"Object type":"t"}} x)", "invalid character 'x' after top-level value"},
      {"{'a':{}}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a":{"Object type":7}})",
       "json: cannot unmarshal number into Go struct field StovraObjExtAttrs.Object type of type string"},
      {R"({"a":"vdisk"})", "json: cannot unmarshal string into Go value of type object.StovraObjExtAttrs"},
      {R"([{"Object type":"t"}])",
       "json: cannot unmarshal array into Go value of type map[string]object.StovraObjExtAttrs"},
      {"\"{}\"", "json: cannot unmarshal string into Go value of type map[string]object.StovraObjExtAttrs"},
      // Two keys for one attribute, however they are written: neither is taken for the other.
      {R"({"a":{"Object type":"first","OBJECT TYPE":"second"}})",
       "json: member \"OBJECT TYPE\" given twice for Object type, which holds one value"},
      {R"({"a":{},"a":{}})", "json: key \"a\" given twice in one object"},
  };
  for (const auto& c : cases) {
    auto m = DecodeStovraObjExtAttrs(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Message(), c.error) << c.text;
  }
}

TEST(StovraObjExtAttrs, DatastorePathDropsTheDirectorysLengthOnly) {
  const std::string dir = "[ds1]";  // five bytes
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"xxxxxvm1/a.b", "vm1/a.b"},  // twelve bytes: the last seven, whatever the first five are
      {"[ds1]vm1/a.b", "vm1/a.b"},
      {"abcde", "friendly"},  // exactly the directory's length: nothing left
      {"abc", "abc"},          // shorter than the directory: whole
      {"", "friendly"},
  };
  // Name is the same in each case, so "friendly" as the result shows that the fallback was taken
  // and not the path.
  for (const auto& c : cases) {
    StovraObjExtAttrs a;
    a.Path = c.path;
    a.Name = "friendly";
    EXPECT_EQ(a.DatastorePath(dir), c.want) << c.path;
  }
  StovraObjExtAttrs unnamed;
  unnamed.Path = "abcde";
  EXPECT_EQ(unnamed.DatastorePath(dir), "");
  unnamed.Path = "/a";
  EXPECT_EQ(unnamed.DatastorePath(""), "/a");

  // An entry whose path key is missing names itself.
  auto m = DecodeStovraObjExtAttrs(R"({"a":{"Object type":"vdisk","User friendly name":"vm1.vmdk"}})");
  ASSERT_TRUE(m);
  ASSERT_NE(m->Find("a"), nullptr);
  EXPECT_EQ(m->Find("a")->DatastorePath(dir), "vm1.vmdk");
}

/// A description text of at least `bytes` bytes: entries of about 130 bytes each.
std::string ManyEntries(std::size_t bytes) {
  std::string text = "{";
  // The size is tested before each entry is added, so the text ends at or slightly above the bytes
  // asked for. The count of entries expected for 50 MB follows from the exact length of this
  // template; changing it changes the 325397 below.
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += "\"" + std::to_string(i) + "-52d2-4a8e-9c1f\":{\"Object type\":\"vdisk\",\"Object class\":\"vdisk\",";
    text += "\"Object size\":\"10737418240\",\"Object path\":\"/vm/disk.vmdk\",\"User friendly name\":\"d\"}";
  }
  return text + "}";
}

/// `depth` arrays, one in the other, as the value of an unknown key of one entry; the text's
/// nesting is depth + 2.
std::string Nested(std::size_t depth, std::string_view key = "Owner") {
  // Nested(9998) is 10,000 levels deep, counting the outer object and the entry, and must decode
  // under an unknown key; Nested(9999) is 10,001 and must be refused.
  return "{\"a\":{\"" + std::string(key) + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(StovraObjExtAttrs, HugeAndDeepTextsGiveAResultOrAnErrorInBoundedMemory) {
  const std::size_t kMB = 1000 * 1000;
  const struct {
    const char* name;
    std::function<std::string()> text;
    /// The decoding's result: the number of entries, or the start of the error.
    std::string want;
    /// Bytes the decoding may take beyond the text, per byte of text.
    double per_byte;
  } cases[] = {
      {"50 MB of entries", [&] { return ManyEntries(50 * kMB); }, "entries: 325397", 6},
      {"one 50 MB path", [&] { return "{\"a\":{\"Object path\":\"" + std::string(50 * kMB, 'p') + "\"}}"; }, "entries: 1",
       2},
      {"50 MB of empty entries, more values than the budget lets be made",
       [&] {
         // With six-digit ids an entry takes 12 bytes, such as ,"123456":{} and yet makes a whole
         // record, so the values made outgrow the text by far.
         std::string t = "{";
         for (std::size_t i = 0; t.size() < 50 * kMB; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
         return t + "}";
       },
       "error: json: decoded values exceed ", 10},
      {"10,000 deep in an unknown key", [&] { return Nested(9998); }, "entries: 1", 40},
      {"10,000 deep in a member of the record", [&] { return Nested(9998, "Object type"); },
       "error: json: cannot unmarshal array into Go struct field StovraObjExtAttrs.Object type of type string", 40},
      {"10,001 deep", [&] { return Nested(9999); }, "error: invalid character '[' exceeded max depth", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    // The child holds the text before it decodes: the peak beyond this one is the decoding's.
    const auto idle = platform::testing::RunInChild([&] { return !text.empty(); });
    std::string got;
    const auto run = platform::testing::RunInChild([&] {
      auto m = DecodeStovraObjExtAttrs(text);
      std::string res = m ? "entries: " + std::to_string(m->size()) : "error: " + m.error().Message();
      // The child hands back only true or false, so the result it got is printed for a failure to
      // be understood.
      if (!res.starts_with(c.want)) std::fprintf(stderr, "got %s\n", res.c_str());
      return res.starts_with(c.want);
    });
    EXPECT_TRUE(run.ok);
    // Sanitizers use much memory of their own, so there the result is checked and the peak is not.
    if (!platform::testing::kSanitizedBuild) {
      const long long beyond = run.peak_bytes - idle.peak_bytes;
      // 16 << 20 is a fixed 16 MiB allowance beside the share per byte. For 50 MB at 6 per byte
      // the limit is about 317 MB; for the deep texts of some 20 kB it is nearly the allowance
      // alone.
      EXPECT_LT(beyond, static_cast<long long>(c.per_byte * static_cast<double>(text.size())) + (16 << 20))
          << beyond << " bytes beyond the text's " << text.size();
    }
  }
}

}  // namespace
}  // namespace stratolink::object
