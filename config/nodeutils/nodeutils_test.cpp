/*
 * Checks key lookup and creation in parsed YAML trees, and the tag that a scalar node reports. A
 * mapping's content is a flat list of keys and values in turn, so the tests read a value at an odd
 * position, one past its key. The tag tests either parse a document or set the value and the
 * quoted flag of a bare node, as the tag depends on both.
 */
#include "config/nodeutils/nodeutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config::nodeutils {
namespace {

TEST(NodeUtils, FindNodeCreatesMissingKeysAtTheEnd) {
  auto doc = Parse("contexts: []\nclientOptions:\n  env:\n    A: b\n");
  ASSERT_TRUE(doc);
  Node& root = doc->content.at(0);
  Node* found = FindNode(root, WithForceCreate(),
                         WithKeys({{"clientOptions", "", Kind::Mapping},
                                   {"features", "", Kind::Mapping},
                                   {"kr", "", Kind::Mapping}}));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, Kind::Mapping);
  // Position 3 is the second value: contexts is at 0, its sequence at 1 and clientOptions at 2.
  Node& options = root.content[3];
  // env and features with their values make four entries. kr is not among them, as it went one
  // level deeper.
  ASSERT_EQ(options.content.size(), 4u);
  EXPECT_EQ(options.content[0].value, "env");
  EXPECT_EQ(options.content[2].value, "features");
  EXPECT_EQ(options.style, Style::Block);

  EXPECT_EQ(FindNode(root, WithKeys({{"missing", "", Kind::Mapping}})), nullptr);
}

TEST(NodeUtils, IndexLooksAtKeysOnly) {
  std::vector<Node> content;
  // This flattens to a, b, b, c: "b" is first a value at 1, then a key at 2 whose value is at 3.
  for (auto [k, v] : {std::pair{"a", "b"}, std::pair{"b", "c"}}) {
    auto kv = CreateScalarNode(k, v);
    content.insert(content.end(), kv.begin(), kv.end());
  }
  EXPECT_EQ(GetNodeIndex(content, "b"), 3) << "the value \"b\" at position 1 is not a key";
  EXPECT_EQ(GetNodeIndex(content, "c"), -1);
  EXPECT_EQ(content[0].tag, "!!str");
  EXPECT_FALSE(CreateNode("x", "", Kind::Alias).has_value());
}

TEST(NodeUtils, ParseErrorsAndEmptyDocuments) {
  auto bad = Parse("a: b: c\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("yaml: line 1: ")) << bad.error().Message();
  auto comments = Parse("# only a comment\n");
  ASSERT_TRUE(comments);
  // Success does not promise a root node, so content.at(0) needs a check first.
  EXPECT_TRUE(comments->content.empty());
  auto tags = Parse("a: '1'\nb: 1\nc: true\nd: ~\ne: x\n");
  ASSERT_TRUE(tags);
  const auto& m = tags->content[0].content;
  EXPECT_EQ(m[1].ShortTag(), "!!str");
  EXPECT_EQ(m[3].ShortTag(), "!!int");
  EXPECT_EQ(m[5].ShortTag(), "!!bool");
  EXPECT_EQ(m[7].ShortTag(), "!!null");
  EXPECT_EQ(m[9].ShortTag(), "!!str");
}

// The edges of each plain form: signs, prefixes, fractions, exponents and the spellings of
// the special values; underscores, bare signs and dots, and other spellings are strings.
TEST(NodeUtils, TagsOfPlainScalarForms) {
  const struct {
    std::string tag;
    std::vector<std::string> values;
  } cases[] = {
      {"!!null", {"", "~", "null", "Null", "NULL"}},
      {"!!bool", {"true", "True", "TRUE", "false", "False", "FALSE"}},
      {"!!int", {"0", "007", "+1", "-12", "0o17", "-0o7", "0x1F", "+0xfA", "0x0"}},
      {"!!float",
       {".5", "+.5", "-0.25", "1.", "1.e5", "3E-2", "+1e+9", "-.5e1", "007.5", ".inf", "-.Inf", "+.INF", ".nan",
        ".NaN", ".NAN"}},
      {"!!str",
       {"nULL", "~~", "tRUE", "yes", "+", "-", ".", "+.", "..5", "1..2", "1_000", "0o", "0o8", "0O7", "0x", "0xg",
        "0X1", "e5", "1e", "1e+", ".e5", "1.5.", "+-1", "+.nan", "-.nan", ".iNf", "inf", "nan", " 1", "1 ",
        "0b1"}},
  };
  for (const auto& c : cases) {
    for (const auto& value : c.values) {
      // The node is filled by hand because a parser would trim plain text such as " 1" before its
      // tag could be told.
      Node n;
      n.value = value;
      EXPECT_EQ(n.ShortTag(), c.tag) << '"' << value << '"';
      n.quoted = true;
      EXPECT_EQ(n.ShortTag(), "!!str") << '"' << value << '"';
    }
  }
}

// A configuration file may hold a long scalar (the file may have 8 MiB): telling its
// tag must neither recurse per character nor take long.
TEST(NodeUtils, TagsOfLongScalars) {
  // This is 262144 characters, too many for a stack frame each.
  const std::size_t n = 256u << 10;
  // The last case has digits up to its final x, so it can only be told from an integer at the very
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(n, '7'), "!!int"},
      {"0x" + std::string(n, 'f'), "!!int"},
      {"1." + std::string(n, '5') + "e3", "!!float"},
      {std::string(n, 'a'), "!!str"},
      {std::string(n, '1') + "x", "!!str"},
  };
  for (const auto& [value, tag] : cases) {
    auto doc = Parse("key: " + value + "\n");
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->content[0].content[1].ShortTag(), tag) << value.substr(0, 16);
  }
}

}  // namespace
}  // namespace config::nodeutils
