/*
 * Builds small record types in a test package and checks the keys that CachedTypeFields gives for
 * them, then tests annotation parsing and key comparison on their own. Recs makes the types once
 * and shares them; Keys turns a field list into short texts such as "E/1/o", so that one
 * comparison covers key, depth, options and output order.
 */
#include "stratolink/oxla25/json/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stratolink/oxla25/json/test_types.h"

namespace stratolink::oxla25::json {
namespace {

using testing::TestPackage;
namespace rt = platform::rtype;

// The keys of a record's field list, in output order, each with the length of its path.
std::vector<std::string> Keys(rt::Type t) {
  std::vector<std::string> out;
  // A "/1" marks a field of the record itself, and "/2" one promoted from an embedded record.
  for (const FieldInfo& f : CachedTypeFields(t).list)
    out.push_back(f.name + "/" + std::to_string(f.index.size()) + (f.quoted ? "/q" : "") +
                  (f.omit_empty ? "/o" : ""));
  return out;
}

struct Records {
  rt::Type plain, twins, tagged_wins, outer_wins, twice, hidden_embed;
};

const Records& Recs() {
  static const Records r = [] {
    // Static like the records, because a run-time type refers to its package.
    static TestPackage p;
    using P = TestPackage;
    auto e1 = p.Struct("E1", 8, 8, {{"Id", "", P::kInt32, 0}, {"Only1", "", P::kInt32, 4}});
    auto e2 = p.Struct("E2", 8, 8, {{"Id", "", P::kInt32, 0}, {"Only2", "", P::kInt32, 4}});
    auto e3 = p.Struct("E3", 4, 4, {{"Key", "Id", P::kInt32, 0}});
    auto hidden = p.Struct("hidden", 4, 4, {{"Promoted", "", P::kInt32, 0}});
    // No value of this type is made here, only its field list is read, so several fields can share
    // offset 16.
    auto plain = p.Struct("Plain", 24, 8,
                          {{"A", "x", P::kInt32, 0},
                           {"B", "", P::kInt32, 4},
                           {"C", "-", P::kInt32, 8},
                           {"D", "-,", P::kInt32, 12},  // the key "-"
                           {"E", "bad'key,omitempty", P::kInt32, 16},
                           {"F", ",string", P::kInt64, 16},
                           {"G", "g,string", p.Slice(P::kInt32), 16},
                           {"h", "h", P::kInt32, 20}});
    auto twins = p.Struct("Twins", 16, 8, {{"E1", "", e1, 0, true}, {"E2", "", e2, 8, true}});
    auto tagged = p.Struct("TaggedWins", 16, 8, {{"E1", "", e1, 0, true}, {"E3", "", e3, 8, true}});
    auto outer = p.Struct("OuterWins", 24, 8,
                          {{"E1", "", e1, 0, true}, {"E2", "", e2, 8, true}, {"Id", "", P::kString, 16}});
    // E1 met twice at one level (through W1 and through W2): all its keys are dropped.
    auto w1 = p.Struct("W1", 8, 8, {{"E1", "", e1, 0, true}});
    auto w2 = p.Struct("W2", 12, 8, {{"E1", "", e1, 0, true}, {"Own", "", P::kInt32, 8}});
    auto twice = p.Struct("Twice", 24, 8, {{"W1", "", w1, 0, true}, {"W2", "", w2, 8, true}});
    auto hidden_embed = p.Struct("HiddenEmbed", 4, 4, {{"hidden", "", hidden, 0, true}});
    p.Seal();
    return Records{p.Get(plain), p.Get(twins), p.Get(tagged), p.Get(outer), p.Get(twice), p.Get(hidden_embed)};
  }();
  return r;
}

TEST(FieldList, KeysFromAnnotationsAndNames) {
  // An invalid key counts as none; the string option stays only on scalars.
  EXPECT_EQ(Keys(Recs().plain), (std::vector<std::string>{"x/1", "B/1", "-/1", "E/1/o", "F/1/q", "g/1"}));
}

TEST(FieldList, DominanceAmongEmbeddedRecords) {
  // Both "Id" fields are unannotated and two steps deep, so neither survives.
  EXPECT_EQ(Keys(Recs().twins), (std::vector<std::string>{"Only1/2", "Only2/2"}));
  // E3's field is keyed "Id" by annotation and beats the plain Id of E1; its path {1,0} puts it
  // after Only1 at {0,1}.
  EXPECT_EQ(Keys(Recs().tagged_wins), (std::vector<std::string>{"Only1/2", "Id/2"}));
  // The record's own Id is one step deep and hides both embedded ones. With path {2} it comes
  // last.
  EXPECT_EQ(Keys(Recs().outer_wins), (std::vector<std::string>{"Only1/2", "Only2/2", "Id/1"}));
  EXPECT_EQ(Keys(Recs().twice), (std::vector<std::string>{"Own/2"}));
  // Exported fields of an embedded record that is not exported are promoted.
  EXPECT_EQ(Keys(Recs().hidden_embed), (std::vector<std::string>{"Promoted/2"}));
}

TEST(FieldList, TagParsing) {
  EXPECT_EQ(ParseTag("name,omitempty,string").name, "name");
  EXPECT_TRUE(ParseTag("name,omitempty,string").Contains("string"));
  EXPECT_FALSE(ParseTag("name,omitemptyx").Contains("omitempty"));
  // The key is not part of the option list.
  EXPECT_FALSE(ParseTag("name").Contains("name"));
  EXPECT_TRUE(IsValidTag("a-b.c:d/e f!#$%&()*+;<=>?@[]^_{|}~"));
  for (std::string_view bad : {"", "a\"b", "a\\b", "a'b", "a`b", "a,b"}) EXPECT_FALSE(IsValidTag(bad)) << bad;
}

TEST(FieldList, CaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Folding goes beyond ASCII: the escaped sequences are single UTF-8 characters that match k, s
  // and each other. "_" and "-" are no case pair.
  const Case cases[] = {
      {"Id", "ID", true},          {"id", "iD", true},   {"kelvin", "\xE2\x84\xAA" "elvin", true},
      {"s", "\xC5\xBF", true},     {"ab", "abc", false}, {"a_b", "A-B", false},
      {"\xC3\xA9", "\xC3\x89", true},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::gojson::FoldFunc(c.a)(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace stratolink::oxla25::json
