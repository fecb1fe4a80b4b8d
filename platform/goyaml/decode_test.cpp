#include "platform/goyaml/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "platform/gojson/gojson.h"
#include "platform/stack/stack.h"
#include "platform/testing/bounds.h"
#include "platform/testing/growth.h"
#include "platform/testing/hostile_yaml.h"
#include "platform/testing/testing.h"

namespace platform::goyaml {
namespace {

std::string JSON(std::string_view yaml) {
  auto d = Decode(yaml);
  if (!d) return "error: " + d.error().Message();
  return gojson::Marshal(d->value);
}

// Each hostile document fails fast with the decoder's message, and the memory spent reading it
// stays near the size of its text.
template <typename Read>
void ExpectHostileDocumentsRefused(Read read) {
  for (const auto& h : platform::testing::HostileYAMLDocuments()) {
    SCOPED_TRACE(h.label);
    auto run = platform::testing::RunInChild([&] {
      auto r = read(h.text);
      return !r && r.error().Message().find(h.error) != std::string::npos;
    });
    EXPECT_TRUE(run.ok) << [&] {
      auto r = read(h.text);
      return r ? std::string("read without an error") : r.error().Message();
    }();
    if (platform::testing::BoundHolds("peak memory")) {
      EXPECT_LT(run.peak_bytes, static_cast<long long>(10 * h.text.size() + (64 << 20)));
    }
  }
}

TEST(Decode, TypesAndKeyOrderAsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "null"},
      {"b: 1\na: yes\nc: \"yes\"\nd: 0x1F\ne: 1.5e3\nf: ~\ng: 2001-12-14\n",
       R"({"a":true,"b":1,"c":"yes","d":31,"e":1500,"f":null,"g":"2001-12-14"})"},
      {"- !!str 1\n- !!int \"2\"\n- '3'\n- 18446744073709551615\n",
       R"(["1",2,"3",18446744073709551615])"},
      {"1: a\ntrue: b\n~: c\n1.5: d\n", R"({"1":"a","1.5":"d","null":"c","true":"b"})"},
      {"a: &x {k: v}\nb: *x\n", R"({"a":{"k":"v"},"b":{"k":"v"}})"},
      // Only the first document counts.
      {"a: 1\n---\nb: 2\n", R"({"a":1})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JSON(in), want) << in;
}

// Plain block mappings are read without the parser; what that reading gives must be exactly
// the parser's. A leading "---" line sends the same document to the parser.
TEST(Decode, PlainBlockMappingsReadAsTheParserReadsThem) {
  const std::string cases[] = {
      "a: 1\n",
      "b: 1\na: yes\nd: 0x1F\ne: 1.5e3\ng: 2001-12-14\nh: -5\ni: .5\nj: +1\nk: v1.2.3/x_y\n",
      "on: off\n1: a\n0x10: b\nnull: c\n",
      "top:\n  inner:\n    deep: 1\n  empty:\n  next: 2\nlast:\n",
      "a:\n# between\n    b: 1\n\n    c: 2\nd: 3",
      "  indented: 1\n  root: 2\n",
      "dup: 1\nx:\n  dup: 2\n  dup: 3\ndup: 4\n",
      // Kubeconfig shapes: sequences of mappings, quoted texts, addresses and base64.
      "apiVersion: v1\nclusters:\n  - name: \"standin\"\n    cluster:\n      server: \"https://127.0.0.1:6443\"\n"
      "      certificate-authority-data: TFMwdExTMUNSVWQ=\nusers:\n- name: u\n  user:\n    token: \"t\"\n"
      "contexts:\n- context:\n    cluster: c\n  name: x\ncurrent-context: x\n",
      "s:\n- a: 1\n- b:\n- c:\n    d: 2\n  e: 3\nt: 4\n",
      "s:\n  - a:\n    - b: 1\n    - c: 2\n  - d: 3\n",
      "s:\n- a: 1\n  a: 2\n- a: 3\n",
      "q: \"\"\nr: \" a  b \"\nt: \"true\"\nu: \"1.5\"\nv: \"~\"\nw: \"<<\"\nx: \"#x: y\"\n",
      "u: http://h:80/p\nv: a:b\nw: =x\nx: x=\ny: ==\nz: 1:2:3\n",
      "s:\n- a: 1\n\n# note\n- b: 2\n",
      "s:\n- a: 1\n",
      "x:\n  s:\n  - a: 1\n  t: 2\n",
      "n: null\nNull: NULL\nm: nULL\ns:\n- null: Null\n",  // words the parser reports as nulls
      // The reader leaves these to the parser; each must read as before.
      "- a: 1\n",                 // a sequence at the root
      "s:\n- a\n",                // a sequence of scalars
      "s:\n-  a: 1\n",            // two blanks after the dash
      "s:\n- a: 1\n   b: 2\n",    // a key between the dash's column and the entry's
      "s:\n  - a: 1\n - b: 2\n",  // dashes at two columns
      "s:\n- a: 1\nt: 2\n- b: 3\n",
      "x: \"a\\\"b\"\n",           // an escape
      "x: \"a\" # c\n",             // a comment after a quoted text
      "x: 'a'\n",                    // single quotes
      "x: a:\n",                     // a colon at the end
      "x: a: b\n",                   // a colon before a blank
      "x: :a\n",
      "x: \"a\n  b\"\n",            // a quoted text over two lines
      "x: \"\xc3\xa9\"\n",           // beyond ASCII
      "a: b\n  c\n",              // a value over two lines
      "a: b\n  c: d\n",           // a mapping where a value stands
      "a:\n  b: 1\n c: 2\n",      // indentation between two levels
      "  a: 1\nb: 2\n",            // less than the root
      "a: -\n",                    // a sequence
      "a: 1 # note\n",             // a comment after a value
      "a:b\n",                     // one plain scalar
      "a: \n",                     // a blank after the colon
      "a: 1\r\nb: 2\r\n",         // line ends with CR
      "a:\n\t b: 1\n",            // a tab
      "<<: {x: 1}\n",
  };
  for (const auto& t : cases) {
    auto texts = DecodeScalarTexts(t);
    auto parsed_texts = DecodeScalarTexts("---\n" + t);
    ASSERT_EQ(texts.has_value(), parsed_texts.has_value()) << t;
    if (texts) {
      EXPECT_EQ(gojson::Marshal(*texts), gojson::Marshal(*parsed_texts)) << t;
    }
    auto fast = Decode(t);
    auto parsed = Decode("---\n" + t);
    ASSERT_EQ(fast.has_value(), parsed.has_value()) << t;
    if (!fast) continue;
    EXPECT_EQ(gojson::Marshal(fast->value), gojson::Marshal(parsed->value)) << t;
    ASSERT_EQ(fast->duplicates.size(), parsed->duplicates.size()) << t;
    for (std::size_t i = 0; i < fast->duplicates.size(); ++i) {
      EXPECT_EQ(fast->duplicates[i].path, parsed->duplicates[i].path) << t;
      EXPECT_EQ(fast->duplicates[i].line + 1, parsed->duplicates[i].line) << t;
    }
  }
  EXPECT_EQ(JSON("top:\n  inner:\n    deep: 1\n  empty:\n  next: 2\nlast:\n"),
            R"({"last":null,"top":{"empty":null,"inner":{"deep":1},"next":2}})");
  EXPECT_EQ(JSON("dup: 1\nx:\n  dup: 2\n  dup: 3\ndup: 4\n"), R"({"dup":4,"x":{"dup":3}})");
}

// Merge keys follow Go's reader: the merged keys are set where "<<" stands, so keys written
// after it win and keys written before it are overwritten; of a list of mappings the earlier
// ones win. A quoted "<<" is an ordinary key.
TEST(Decode, MergeKeys) {
  const std::string base = "base: &b {p: 1, q: 2}\nover: &o {q: 3, r: 4}\n";
  const std::pair<std::string, std::string> cases[] = {
      {base + "m:\n  <<: *b\n  q: 9\n", R"({"p":1,"q":9})"},
      {base + "m:\n  q: 9\n  <<: *b\n", R"({"p":1,"q":2})"},
      {base + "m:\n  <<: [*o, *b]\n", R"({"p":1,"q":3,"r":4})"},
      {base + "m:\n  <<: {p: 7}\n", R"({"p":7})"},
      {base + "m:\n  \"<<\": *b\n", R"({"\u003c\u003c":{"p":1,"q":2}})"},
      {base + "m:\n  <<: *b\n  <<: *o\n", R"({"p":1,"q":3,"r":4})"},
  };
  for (const auto& [in, want] : cases) {
    auto d = Decode(in);
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error().Message();
    EXPECT_EQ(gojson::Marshal(d->value["m"]), want) << in;
    EXPECT_TRUE(d->duplicates.empty()) << in;
  }
  for (const std::string bad : {"m:\n  <<: 1\n", "m:\n  <<: [{a: 1}, 2]\n", "m:\n  <<: [[1]]\n"})
    EXPECT_EQ(JSON(bad), "error: yaml: line 2: map merge requires map or sequence of maps as the value")
        << bad;
}

TEST(Decode, DuplicatesAreReportedWithPathAndLine) {
  auto d = Decode("a: 1\nspec:\n  list:\n  - k: 1\n    k: 2\n  x: 1\n  x: 3\na: 2\n");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(gojson::Marshal(d->value), R"({"a":2,"spec":{"list":[{"k":2}],"x":3}})");
  ASSERT_EQ(d->duplicates.size(), 3u);
  EXPECT_EQ(d->duplicates[0].path, "spec.list[0].k");
  EXPECT_EQ(d->duplicates[0].line, 5);
  EXPECT_EQ(d->duplicates[1].path, "spec.x");
  EXPECT_EQ(d->duplicates[1].line, 7);
  EXPECT_EQ(d->duplicates[2].path, "a");
  EXPECT_EQ(d->duplicates[2].line, 8);
}

// A document that repeats one key throughout reports the first repeats, not millions of them.
TEST(Decode, ReportedDuplicatesAreBounded) {
  std::string t;
  for (int i = 0; i < 5000; ++i) t += "a: " + std::to_string(i) + "\n";
  auto d = Decode(t);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value["a"], 4999);
  ASSERT_EQ(d->duplicates.size(), kMaxReportedDuplicates);
  EXPECT_EQ(d->duplicates.back().line, static_cast<int>(kMaxReportedDuplicates) + 1);
}

TEST(Decode, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: [1\n", "yaml: line 2: end of sequence flow not found"},
      {"? [1]\n: x\n", "yaml: line 1: mapping keys must be scalars"},
      {"a: .nan\n", "json: unsupported value: NaN"},
      {"a: -.inf\n", "json: unsupported value: -Inf"},
      {"a: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
      {"a: &x {b: [*x]}\n", "yaml: line 1: anchor 'x' value contains itself"},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       "yaml: line 1: exceeded max depth of 400"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JSON(in), "error: " + want) << in.substr(0, 40);
  const int depth = kMaxDepth;
  EXPECT_EQ(JSON(std::string(depth, '[') + std::string(depth, ']')).substr(0, 3), "[[[");
}

// Each reader takes documents nested to the limit on a worker thread of 1 MiB (or 128 KiB, less
// than the parser's recursion takes), and refuses one level more with its error there, in flow
// and in block style.
TEST(Decode, NestedToTheLimitOnASmallStack) {
  auto nested = [](int depth, const char* style) {
    std::string text;
    if (std::string_view(style) == "flow") return std::string(depth, '[') + "1" + std::string(depth, ']');
    for (int i = 0; i < depth; ++i) text += std::string(i, ' ') + (style[0] == 'm' ? "k:\n" : "-\n");
    return text + std::string(depth, ' ') + "1\n";
  };
  using Reader = std::function<std::string(std::string_view)>;
  const std::pair<const char*, Reader> readers[] = {
      {"Decode", [](std::string_view t) { return JSON(t); }},
      {"DecodeScalarTexts",
       [](std::string_view t) {
         auto d = DecodeScalarTexts(t);
         return d ? gojson::Marshal(*d) : "error: " + d.error().Message();
       }},
      {"LoadNode",
       [](std::string_view t) {
         auto n = LoadNode(t);
         return n ? std::string("loaded") : "error: " + n.error().Message();
       }},
  };
  for (const std::size_t stack_bytes : {std::size_t{1} << 20, std::size_t{128} << 10})
  for (const auto& [name, read] : readers) {
    for (const char* style : {"flow", "mappings", "sequences"}) {
      SCOPED_TRACE(fmt::format("{}, {}, {} KiB", name, style, stack_bytes >> 10));
      std::string at_limit, beyond;
      ASSERT_TRUE(stack::RunOnThread(
          [&] {
            at_limit = read(nested(kMaxDepth, style));
            beyond = read(nested(kMaxDepth + 1, style));
          },
          stack_bytes));
      EXPECT_FALSE(at_limit.starts_with("error")) << at_limit;
      EXPECT_TRUE(beyond.starts_with("error: yaml: line ") && beyond.ends_with(": exceeded max depth of 400")) << beyond;
    }
  }
}

// Text that is not UTF-8 is written as !!binary and read back into the same bytes, whether it
// is a value, a key, short or folded over several lines of Base64.
// The escapes of the next line, U+0085 and U+00A0, are characters as Go's reader reads them (its
// writer writes U+0085 so); elsewhere the same letters are what they are.
TEST(Decode, NextLineAndNoBreakSpaceEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"k: \"x\\Ny\"\n", "x\u0085y"},
      {"k: \"\\_\\N\"\n", "\u00a0\u0085"},
      {"\"\\N\": v\n", "v"},
      {"k: \"\\x85\\xA0\"\n", "\u0085\u00a0"},
      {"k: \"a\\\\Nb\"\n", "a\\Nb"},
      {"k: 'a\\Nb'\n", "a\\Nb"},
      {"k: a\\_b\n", "a\\_b"},
      {"k: \"\u00e9\\N\u2019\"\n", "\u00e9\u0085\u2019"},
  };
  for (const auto& [in, want] : cases) {
    auto d = Decode(in);
    ASSERT_TRUE(d) << in << ": " << d.error().Message();
    const auto& v = d->value.contains("k") ? d->value["k"] : d->value["\u0085"];
    EXPECT_EQ(v, want) << in;
  }
  auto marshalled = Marshal(nlohmann::ordered_json{{"k", "x\u0085y"}});
  ASSERT_TRUE(marshalled);
  EXPECT_EQ(*marshalled, "k: \"x\\Ny\"\n");
  EXPECT_EQ(Decode(*marshalled)->value["k"], "x\u0085y");
}

TEST(Decode, BinaryReadsBackWhatMarshalWrote) {
  const std::string long_bytes = std::string(120, '\xff') + "tail";
  const nlohmann::ordered_json docs[] = {
      {{"name", "x\xff\xfey"}},
      {{"name", long_bytes}},
      {{"k\xe9y", "v"}},
      {{"list", {"ok", std::string("\x80", 1), std::string("a\0\xc3", 3)}}},
  };
  for (const auto& doc : docs) {
    auto yaml = Marshal(doc);
    ASSERT_TRUE(yaml) << yaml.error().Message();
    ASSERT_NE(yaml->find("!!binary"), std::string::npos) << *yaml;
    auto back = Decode(*yaml);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->value == doc) << *yaml;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"k: !!binary eP/+eQ==\n", "x\xff\xfey"},
      {"k: !!binary |\n  eP/+\n  eQ==\n", "x\xff\xfey"},
      {"k: !!binary \"aGk=\"\n", "hi"},
      {"k: !!binary ''\n", ""},
  };
  for (const auto& [in, want] : cases) {
    auto d = Decode(in);
    ASSERT_TRUE(d) << in << ": " << d.error().Message();
    EXPECT_EQ(d->value["k"], want) << in;
  }
  for (const char* bad : {"k: !!binary not*base64\n", "k: !!binary eP/+eQ=\n", "k: !!binary eP/ +eQ==\n"})
    EXPECT_EQ(JSON(bad), "error: yaml: !!binary value contains invalid base64 data") << bad;
}

// Reads a text with the direct reader and, behind a document marker, with the parser: both agree
// on whether it reads, on the first bytes of the error, on the value, on the repeated keys and on
// the scalar texts (which must read whenever the document does, if `texts_must_read`).
void ExpectReadAsTheParserReads(const std::string& t, bool texts_must_read) {
  auto fast = Decode(t);
  auto parsed = Decode("---\n" + t);
  ASSERT_EQ(fast.has_value(), parsed.has_value()) << t;
  if (!fast) {
    EXPECT_EQ(fast.error().Message().substr(0, 10), parsed.error().Message().substr(0, 10)) << t;
  } else {
    EXPECT_EQ(gojson::Marshal(fast->value), gojson::Marshal(parsed->value)) << t;
    ASSERT_EQ(fast->duplicates.size(), parsed->duplicates.size()) << t;
    for (std::size_t i = 0; i < fast->duplicates.size(); ++i) {
      EXPECT_EQ(fast->duplicates[i].path, parsed->duplicates[i].path) << t;
      EXPECT_EQ(fast->duplicates[i].line + 1, parsed->duplicates[i].line) << t;
    }
  }
  auto texts = DecodeScalarTexts(t);
  auto parsed_texts = DecodeScalarTexts("---\n" + t);
  ASSERT_EQ(texts.has_value(), parsed_texts.has_value()) << t;
  if (texts_must_read && fast) {
    ASSERT_TRUE(texts.has_value()) << t;
  }
  if (texts) {
    EXPECT_EQ(gojson::Marshal(*texts), gojson::Marshal(*parsed_texts)) << t;
  }
}

// Random documents of lines the direct reader takes or nearly takes: it and the parser give the
// same value, the same repeated keys and the same failures.
TEST(Decode, RandomBlockDocumentsReadAsTheParserReadsThem) {
  std::mt19937 rng(20261218);
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)));
  };
  // Well-formed mappings and sequences of mappings, nested at random indentation.
  std::function<void(std::string&, std::size_t, int)> mapping = [&](std::string& t, std::size_t at, int depth) {
    const int keys = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int k = 0; k < keys; ++k) {
      if (rng() % 10 == 0) t += pick({"\n", "# note\n", "  # note\n"});
      if (k > 0 || t.empty() || t.back() == '\n') t += std::string(at, ' ');
      t += pick({"a", "b", "name", "server", "k_1", "1", "true"}) + ":";
      const unsigned kind = depth < 4 ? rng() % 6 : 0;
      if (kind <= 2) {
        t += " " + pick({"v", "1", "yes", "\"\"", "\"q s\"", "\"true\"", "http://h:1/p", "LS0tCg==", "=x", "1.5",
                         "a:b", "0x1F", "-1", ".5"}) + "\n";
      } else if (kind == 3) {
        t += "\n";
      } else if (kind == 4) {
        t += "\n";
        mapping(t, at + (rng() % 2 ? 2 : 4), depth + 1);
      } else {
        t += "\n";
        const std::size_t dash = at + (rng() % 2 ? 0 : 2);
        const int items = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < items; ++i) {
          t += std::string(dash, ' ') + "- ";
          mapping(t, dash + 2, depth + 1);
        }
      }
    }
  };
  for (int round = 0; round < 2000; ++round) {
    std::string t;
    mapping(t, rng() % 4 == 0 ? 2 : 0, 0);
    if (rng() % 3 == 0) t[std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng)] = pick({" ", "-", ":", "\"", "#", "\t", "'"})[0];
    ExpectReadAsTheParserReads(t, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Lines of every kind, mostly not well-formed.
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    const int lines = std::uniform_int_distribution<int>(1, 9)(rng);
    for (int i = 0; i < lines; ++i) {
      t += std::string(2 * std::uniform_int_distribution<int>(0, 3)(rng), ' ');
      if (rng() % 10 == 0) t += pick({" ", "   "});
      if (rng() % 4 == 0) t += pick({"- ", "-  ", "-"});
      if (rng() % 12 == 0) {
        t += pick({"# c", "", "-x", "- x", "x"});
      } else {
        t += pick({"a", "b", "name", "k_1", "-a", "1"});
        t += pick({":", ": ", ":  ", ": "});
        if (t.back() == ' ')
          t += pick({"v", "1", "yes", "~", "\"\"", "\"q s\"", "\"a\\\"b\"", "'s'", "http://h:1/p", "a:b", "a:", "=x",
                     "x=", "a#b", "a #b", "\"x\" # c", "[1]", "{a: 1}", "&x v", "*x", "!!str v", "|", "-", "- a"});
      }
      t += rng() % 8 == 0 ? "\r\n" : "\n";
    }
    ExpectReadAsTheParserReads(t, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Random lines of careless or hostile shapes (nulls and other resolved words, tabs, CR, comments
// after values, '#' and escapes in quotes, anchors, tags, block scalars, flow collections, keys
// with blanks or quotes, odd indentation, trailing blanks, bytes beyond ASCII): whatever the
// direct reader takes, it reads as the parser does, typed and as texts.
TEST(Decode, CarelessLinesReadAsTheParserReadsThem) {
  std::mt19937 rng(5821);
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)));
  };
  for (int round = 0; round < 10000; ++round) {
    std::string t;
    const int lines = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int i = 0; i < lines; ++i) {
      t += std::string(std::uniform_int_distribution<int>(0, 6)(rng), ' ');
      if (rng() % 4 == 0) t += pick({"- ", "- ", "-  ", "-\t", "-", "? "});
      if (rng() % 15 == 0) {
        t += pick({"# c", "#", "", "\t", "- - a: 1", "&a k: v", "!!map", "|", "--a: 1"});
      } else {
        t += pick({"a", "b", "name", "k_1", "1", "null", "Null", "NULL", "~", "true", "<<", "\"q\"", "'q'",
                   "a b", "a\tb", "x#y", "=", "a=b", "0x1F", "1_0"});
        t += pick({": ", ": ", ":", ":  ", ":\t", " :"});
        if (t.back() == ' ')
          t += pick({"v", "null", "Null", "NULL", "nULL", "~", "y", "n", "Yes", "off", "0x1F", "0o17", "1_000",
                     "1:20", "1:2:3", ".inf", "-.inf", ".NaN", "+1", "-1", ".5", "1e3", "2001-12-14",
                     "=", "==", "=a", "a=", "a:b", "a:", ":a", "a::b", "a:/b", "http://h:1/p", "a#b", "a #b",
                     "\"\"", "\"a b\"", "\" a \"", "\"#x\"", "\"a\\\"b\"", "\"\\u00e9\"",
                     "\"\\x41\"", "\"\\U0001F600\"", "\"\\q\"", "\"'\"", "\"null\"", "\"~\"",
                     "'a'", "'a''b'", "[1, 2]", "{a: 1}", "&x v", "*x", "!!str 1", "!!int 1", "!t v", "|",
                     ">", "|-", "- a", "-", "--", "---", "a\xc3\xa9", "a\xff", "a\x01"});
        if (rng() % 10 == 0) t += pick({" ", "  ", " # c", "# c", "\t", "\r"});
      }
      t += rng() % 10 == 0 ? "\r\n" : "\n";
    }
    ExpectReadAsTheParserReads(t, false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Hostile documents fail fast with the decoder's message, and the memory spent stays near the
// size of the text.
TEST(Decode, HostileDocumentsAreRefusedWithinBoundedMemory) {
  ExpectHostileDocumentsRefused([](std::string_view text) { return Decode(text); });
}

// Flow collections are bounded one at a time, each by its own entries (a collection inside
// another is one entry of it), whatever is quoted or commented in them.
TEST(Decode, FlowEntriesAreCountedPerCollection) {
  const auto items = [](std::size_t n, const std::string& entry) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + entry;
    return s;
  };
  const auto list = [&](std::size_t n, const std::string& entry, const std::string& tail = "") {
    return "a: [" + items(n, entry) + tail + "]\n";
  };
  const std::string refused = "error: yaml: line 1: flow collection holds more than 100000 entries";
  std::string many_small;
  for (std::size_t i = 0; i <= kMaxFlowEntries / 20; ++i) many_small += "- [a" + std::string(20, ',') + "]\n";
  const std::string commas(kMaxFlowEntries + 1, ',');
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: read
  } cases[] = {
      {"many small lists", many_small, ""},
      {"commas quoted and commented", "a: [\"" + commas + "\", '" + commas + "']  # " + commas + "\n", ""},
      {"as many entries as the bound", list(kMaxFlowEntries, "1"), ""},
      {"as many entries as the bound, a trailing comma", list(kMaxFlowEntries, "1", ","), ""},
      {"one entry past the bound", list(kMaxFlowEntries + 1, "1"), refused},
      {"one quoted entry past the bound", list(kMaxFlowEntries + 1, "'x'"), refused},
      {"half the bound of two-key maps", list(kMaxFlowEntries / 2 + 1, "{b: 1, c: 2}"), ""},
      {"the bound of maps, each with a list", list(kMaxFlowEntries, "{b: [1]}"), ""},
      {"one map past the bound, each with a list", list(kMaxFlowEntries + 1, "{b: [1]}"), refused},
      {"an inner list past the bound", "a: [[" + items(kMaxFlowEntries + 1, "1") + "]]\n", refused},
      {"empty entries past the bound", "a: [" + commas + "]\n", refused},
      // 500 lists of 999 entries: 500 entries and 499,500 inside them.
      {"lists inside one list, all their entries at the bound in all", list(500, "[" + items(999, "1") + "]"), ""},
      {"lists inside one list, one entry past the bound in all",
       list(499, "[" + items(999, "1") + "]", ",[" + items(1000, "1") + "]"),
       "error: yaml: line 1: flow collection holds more than 500000 entries with those of the collections inside it"},
      {"two such lists side by side",
       list(500, "[" + items(999, "1") + "]") + list(500, "[" + items(999, "1") + "]").replace(0, 1, "b"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.want.empty()) {
      auto got = Decode(tc.text);
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      EXPECT_EQ(JSON(tc.text), tc.want);
    }
  }
}

// Mappings that grow after a large member must move that member, not copy its tree: each
// level of this text would otherwise copy everything below it a few times over, so that ten
// times the depth over ten times the leaves took a hundred times as long.
TEST(Decode, GrowingMappingsDoNotCopyTheirMembers) {
  constexpr int kSiblings = 31;
  constexpr int kLeavesPerLevel = 200;  // at the deepest, within one flow collection's entries
  std::string text;
  int depth = 0;
  const auto nest = [&](int n) {
    depth = n;
    text.clear();
    for (int i = 0; i < depth; ++i) text += "{a: ";
    text += "[";
    for (int i = 0; i < depth * kLeavesPerLevel; ++i) text += "xxxxxxxxxxxxxxxxxxxxxxxx,";
    text += "]";
    std::string siblings;
    for (int i = 0; i < kSiblings; ++i) siblings += fmt::format(", b{}: 0", i);
    for (int i = 0; i < depth; ++i) text += siblings + "}";
  };
  std::optional<errors::Result<DecodedYAML>> d;
  const auto decode = [&] { d = Decode(text); };
  EXPECT_TRUE(::platform::testing::GrowsLinearly((kMaxDepth - 1) / 10, nest, decode));
  ASSERT_TRUE(d && d->has_value()) << (d ? d->error().Message() : "not decoded");
  const nlohmann::ordered_json* inner = &(*d)->value;
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(inner->size(), kSiblings + 1u);
    inner = &(*inner)["a"];
  }
  ASSERT_EQ(inner->size(), static_cast<std::size_t>(depth) * kLeavesPerLevel);
  EXPECT_EQ(inner->back(), "xxxxxxxxxxxxxxxxxxxxxxxx");
}

// Aliases that stay within the allowance are expanded.
TEST(Decode, ModestAliasingIsExpanded) {
  std::string t = "s: &s \"" + std::string(1000, 'x') + "\"\nl: [";
  for (int i = 0; i < 1000; ++i) t += (i ? ",*s" : "*s");
  t += "]\n";
  auto d = Decode(t);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->value["l"].size(), 1000u);
}

// Parts of one stream read one by one share one allowance: each part alone is modest, but
// twenty of them may not spend twenty allowances.
TEST(Decode, PartsOfOneStreamShareTheirAliasBudget) {
  std::string part = "s: &s \"" + std::string(1000, 'x') + "\"\nl: [";
  for (int i = 0; i < 10000; ++i) part += (i ? ",*s" : "*s");
  part += "]\n";
  ASSERT_TRUE(Decode(part).has_value());
  AliasBudget budget(20 * part.size());
  std::string failure;
  for (int i = 0; i < 20 && failure.empty(); ++i)
    if (auto d = Decode(part, budget); !d) failure = d.error().Message();
  EXPECT_EQ(failure, "yaml: document contains excessive aliasing");
}

// A bound on the decoded size counts every value of every part read with the budget, on both
// readers (the plain block-mapping one and the parser), and stops the read as it is passed.
TEST(Decode, PartsOfOneStreamShareTheirDecodedSizeBound) {
  // Each value costs 64 bytes plus its text: four one-letter scalars and a mapping; two and a list.
  const std::pair<std::string, std::size_t> parts[] = {{"a: x\nb: y\n", 4 * 65 + 64}, {"[x, y]\n", 2 * 65 + 64}};
  for (const auto& [part, cost] : parts) {
    SCOPED_TRACE(part);
    AliasBudget budget(part.size());
    budget.LimitDecodedSize(3 * cost);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Decode(part, budget).has_value()) << i;
    auto fourth = Decode(part, budget);
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error().Message(), fmt::format("yaml: document decodes to more than {} bytes", 3 * cost));
  }
  AliasBudget unbounded(0);
  EXPECT_TRUE(Decode("k: " + std::string(1 << 20, 'x'), unbounded).has_value());
}

TEST(LoadNode, ResolvesMergeKeysAndKeepsScalarText) {
  auto n = LoadNode("base: &b {server: a, flag: yes}\nm:\n  <<: *b\n  server: '0x1F'\n");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  const YAML::Node m = (*n)["m"];
  EXPECT_EQ(m["server"].as<std::string>(), "0x1F");
  EXPECT_EQ(m["flag"].as<std::string>(), "yes");
  EXPECT_FALSE(m["<<"]);
}

TEST(LoadNode, HostileDocumentsAreRefused) {
  ExpectHostileDocumentsRefused([](std::string_view text) { return LoadNode(text); });
}

// What a reader of LoadNode's tree sees: scalars as text, and for every key the value its
// look-up finds (the first entry with that key text).
nlohmann::json AsLookedUp(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n) a.push_back(AsLookedUp(e));
      return a;
    }
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) {
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "null";
        if (!o.contains(key)) o[key] = AsLookedUp(n[key]);
      }
      return o;
    }
    default:
      return nullptr;
  }
}

TEST(DecodeScalarTexts, AgreesWithLookUpsInTheNodeTree) {
  const char* docs[] = {
      "",
      "~",
      "plain",
      "a: yes\nb: 0x1F\nc: 1.10\nd: ~\ne: null\nf: 'null'\ng: !!str 5\nh: \"\"\ni:\n",
      "a: 1\na: 2\nb: {c: 1, c: 2}\n",
      "a: 1\na: 2\n<<: {a: 3}\n",
      "a: 1\n<<: {a: 3}\na: 2\na: 4\n",
      "a: 1\na: 2\n<<: {b: 1}\n",
      "<<: [{a: 1}, {a: 2, b: 2}]\nb: 3\n",
      "base: &b {x: 1, y: 3}\nm: {<<: *b, y: 4, y: 5}\nn: *b\n",
      "list: [a, {k: v, k: w}, [1, ~], null]\n",
      "\"quoted key\": 1\n'x': 2\n? complex\n: 3\n",
      "a: >\n  folded\n  text\nb: |\n  kept\n",
      "x: &anchor v\ny: *anchor\n",
      // A mapping merged in brings the last value of a key it gives twice, as the node tree sets
      // each of its entries in turn; its own look-ups still find the first.
      "base: &b {x: 1, x: 2}\nm: {<<: *b}\n",
      "m: {<<: {x: 1, x: 2, y: 3}, y: 4}\n",
      "t: &t {x: 1, x: 2}\ns: &s [{x: 3, x: 4}, {y: 4, y: 5}]\nm: {<<: *s}\nn: {<<: [{x: 6, x: 7}, *t]}\n",
      "base: &b {x: 1, x: 2, <<: {z: 1}}\nm: {<<: *b}\n",
  };
  for (const char* doc : docs) {
    auto texts = DecodeScalarTexts(doc);
    auto node = LoadNode(doc);
    ASSERT_TRUE(texts.has_value()) << doc << ": " << texts.error().Message();
    ASSERT_TRUE(node.has_value()) << doc;
    EXPECT_EQ(nlohmann::json(*texts).dump(), AsLookedUp(*node).dump()) << doc;
  }
  // The bounds and messages are Decode's.
  for (const char* bad : {"a: [", "a: *nope", "m:\n  <<: 5\n", "? [k]\n: v\n"}) {
    auto texts = DecodeScalarTexts(bad);
    auto decoded = Decode(bad);
    ASSERT_FALSE(texts.has_value()) << bad;
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(texts.error().Message(), decoded.error().Message());
  }
  // A key repeated through a whole file keeps one value, not one per line.
  std::string repeated = "m:\n";
  while (repeated.size() < (2 << 20)) repeated += "  k: value\n";
  auto many = platform::testing::RunInChild([&] {
    auto n = DecodeScalarTexts(repeated + "  <<: {j: 1}\n");
    return n && (*n)["m"]["k"] == "value" && (*n)["m"]["j"] == "1";
  });
  const auto idle = platform::testing::RunInChild([] { return true; });
  EXPECT_TRUE(many.ok);
  if (platform::testing::BoundHolds("peak memory")) {
    EXPECT_LT(many.peak_bytes - idle.peak_bytes, static_cast<long long>(3 * repeated.size()));
  }
  ExpectHostileDocumentsRefused([](std::string_view text) { return DecodeScalarTexts(text); });
}

// Random flow documents of repeated keys, merge keys, anchors, aliases, tags and quotes read as
// the look-ups of the node tree find them.
TEST(DecodeScalarTexts, RandomDocumentsAgreeWithLookUpsInTheNodeTree) {
  std::mt19937 rng(58);
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)));
  };
  int anchors = 0;
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const unsigned kind = depth > 3 ? 0 : rng() % 6;
    if (kind <= 1)
      return pick({"1", "x", "null", "~", "'s'", "\"q\"", "yes", "!!str 1", "!!null ''", "!t x", "''", "!!str",
                   "NULL"});
    if (kind == 2 && anchors > 0) return "*a" + std::to_string(rng() % anchors);
    const bool sequence = kind == 5;
    std::string out = sequence ? "[" : "{";
    const int n = rng() % 5;
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (!sequence) out += pick({"a", "b", "<<", "<<", "'a'", "\"b\"", "!!str a", "\"<<\"", "? a"}) + ": ";
      std::string v = value(depth + 1);
      if (rng() % 3 == 0) out += "&a" + std::to_string(anchors++) + " ";
      out += v;
    }
    return out + (sequence ? "]" : "}");
  };
  for (int round = 0; round < 5000; ++round) {
    anchors = 0;
    const std::string t = value(0);
    auto texts = DecodeScalarTexts(t);
    auto node = LoadNode(t);
    ASSERT_EQ(texts.has_value(), node.has_value()) << t;
    if (texts) {
      ASSERT_EQ(nlohmann::json(*texts).dump(), AsLookedUp(*node).dump()) << t;
    }
  }
}

}  // namespace
}  // namespace platform::goyaml
