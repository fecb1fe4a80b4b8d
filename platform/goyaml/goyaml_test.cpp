/*
 * Checks the YAML writer in two ways: tables of values with the exact text expected for each, and
 * one large document read back by PyYAML, by Decode and by yaml-cpp. The table tests mostly go
 * through Yaml, which turns an encoding error into a test failure and an empty string. The
 * read-back tests share ReadBackDocument, which places each string of ReadBackTexts in a list and,
 * where it can, as a key with itself as value. The yaml-cpp test matches that list to the texts by
 * index and picks numbers by position, so the order of both tables matters.
 */
#include "platform/goyaml/goyaml.h"
#include "platform/goyaml/decode.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace platform::goyaml {
namespace {

using Json = nlohmann::ordered_json;

// An encoding error is recorded without ending the test, and the empty string returned then fails
// the caller's comparison too. The message is built only when the check fails, so r.error() is not
// touched on success.
std::string Yaml(const Json& v, bool sort_keys = true) {
  Options opts;
  opts.sort_keys = sort_keys;
  auto r = Marshal(v, opts);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

// Blanks stand only between the words, so n copies of a word of length w take n * (w + 1) - 1
// columns: 14 times "lorem" is 83. The folding tests rely on this arithmetic.
std::string Repeat(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += word;
  }
  return out;
}

TEST(Marshal, ScalarForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Neighbouring cases mark the edge of each rule. "1:20" reads as a base-60 number and is quoted,
  // while "1:60" stays plain because 60 is no base-60 digit. "2001-12-14" is a date, while
  // "2001-02-29" is not, as 2001 has no leap day. In " a\nb" the first line starts with a blank,
  // so the block header must state its indentation ("|2-"). The control character string passes
  // its length, since it starts with a NUL that would end a C string.
  const std::pair<Json, std::string> cases[] = {
      // plain strings
      {"plain text", "k: plain text\n"},
      {"a:b", "k: a:b\n"},
      {"a#b", "k: a#b\n"},
      {"-a", "k: -a\n"},
      {"?x", "k: ?x\n"},
      {"x}, [y]", "k: x}, [y]\n"},
      {"a\"b\\c", "k: a\"b\\c\n"},
      {"v1.36.0", "k: v1.36.0\n"},
      {"1:60", "k: 1:60\n"},
      {"2001-02-29", "k: 2001-02-29\n"},
      {"é", "k: é\n"},
      // strings that read as another type: double-quoted
      {"", "k: \"\"\n"},
      {"<<", "k: \"<<\"\n"},  // a merge key where a key is read
      {"yes", "k: \"yes\"\n"},
      {"On", "k: \"On\"\n"},
      {"n", "k: \"n\"\n"},
      {"null", "k: \"null\"\n"},
      {"~", "k: \"~\"\n"},
      {"1", "k: \"1\"\n"},
      {"1.10", "k: \"1.10\"\n"},
      {"0x1F", "k: \"0x1F\"\n"},
      {"0o17", "k: \"0o17\"\n"},
      {"1e3", "k: \"1e3\"\n"},
      {"1_000", "k: \"1_000\"\n"},
      {".inf", "k: \".inf\"\n"},
      {"2001-12-14", "k: \"2001-12-14\"\n"},
      {"1:20", "k: \"1:20\"\n"},
      // strings that cannot be plain for their characters: single-quoted
      {"- x", "k: '- x'\n"},
      {"a: b", "k: 'a: b'\n"},
      {"a #b", "k: 'a #b'\n"},
      {"#x", "k: '#x'\n"},
      {"@x", "k: '@x'\n"},
      {"*x", "k: '*x'\n"},
      {"\"x", "k: '\"x'\n"},
      {"---", "k: '---'\n"},
      {" lead", "k: ' lead'\n"},
      {"trail ", "k: 'trail '\n"},
      {"it's: x", "k: 'it''s: x'\n"},
      // characters that need escapes: double-quoted (line and paragraph separators, which a YAML
      // 1.2 reader does not take for line breaks, included)
      {"a\u2028b", "k: \"a\\Lb\"\n"},
      {"a\u2029b", "k: \"a\\Pb\"\n"},
      {"l1\nl2\u2028x", "k: \"l1\\nl2\\Lx\"\n"},
      {"a\tb", "k: \"a\\tb\"\n"},
      {std::string("\x00\x01\x1b\x7f", 4), "k: \"\\0\\x01\\e\\x7F\"\n"},
      {"\r\n", "k: \"\\r\\n\"\n"},
      {"\u0085\ufeff", "k: \"\\N\\uFEFF\"\n"},
      {"😀", "k: \"\\U0001F600\"\n"},
      {"a\"\tb", "k: \"a\\\"\\tb\"\n"},
      // line breaks: literal block, or double-quoted when a blank ends a line
      {"l1\nl2", "k: |-\n  l1\n  l2\n"},
      {"l1\nl2\n", "k: |\n  l1\n  l2\n"},
      {"l1\n\nl2", "k: |-\n  l1\n\n  l2\n"},
      {" a\nb", "k: |2-\n   a\n  b\n"},
      {"a\n b", "k: |-\n  a\n   b\n"},
      {"a \nb", "k: \"a \\nb\"\n"},
      {"a\nb ", "k: \"a\\nb \"\n"},
      {"a\n\tb", "k: \"a\\n\\tb\"\n"},
      {"x\n\n", "k: |+\n  x\n\n"},
      // other scalars
      {nullptr, "k: null\n"},
      {true, "k: true\n"},
      {false, "k: false\n"},
      {0, "k: 0\n"},
      {-42, "k: -42\n"},
      {std::numeric_limits<uint64_t>::max(), "k: 18446744073709551615\n"},
      {1.5, "k: 1.5\n"},
      {100.0, "k: 100\n"},
      {1e6, "k: 1e+06\n"},
      {1e-5, "k: 1e-05\n"},
      {-0.0, "k: -0\n"},
      {std::nan(""), "k: .nan\n"},
      {inf, "k: .inf\n"},
      {-inf, "k: -.inf\n"},
      // invalid UTF-8 is written as base64
      {"\xff\xfe", "k: !!binary //4=\n"},
      {Json::array(), "k: []\n"},
      {Json::object(), "k: {}\n"},
  };
  // The braces hold one pair that starts with a string, which the JSON library takes for an
  // object. Each value is thus written under a key, where a plain scalar is not followed by the
  // "..." it gets at the root.
  for (const auto& [v, want] : cases) EXPECT_EQ(Yaml(Json{{"k", v}}), want) << v.dump();
}

TEST(Marshal, NestedDocumentLayout) {
  // The keys are deliberately out of order ("spec" before "metadata", "b" before "a"), so that
  // sorting shows in the output at more than one level.
  const Json doc = Json::parse(R"({
    "spec": {"objs": [{"name": "n1", "v": 1}, {"name": "n2", "sub": {"x": [], "y": ["a"]}}],
             "list": ["a", "b"], "nested": [[1, 2], [], [{"a": {}}]], "empty": {}},
    "metadata": {"name": "x", "labels": {"b": "2", "a": "1"}}})");
  // The dash of a list sits at the column of its key, and a list inside a list starts on its
  // parent's dash line. The key "y" is quoted because YAML 1.1 reads it as a boolean; "x" is not.
  EXPECT_EQ(Yaml(doc),
            "metadata:\n"
            "  labels:\n"
            "    a: \"1\"\n"
            "    b: \"2\"\n"
            "  name: x\n"
            "spec:\n"
            "  empty: {}\n"
            "  list:\n"
            "  - a\n"
            "  - b\n"
            "  nested:\n"
            "  - - 1\n"
            "    - 2\n"
            "  - []\n"
            "  - - a: {}\n"
            "  objs:\n"
            "  - name: n1\n"
            "    v: 1\n"
            "  - name: n2\n"
            "    sub:\n"
            "      x: []\n"
            "      \"y\":\n"
            "      - a\n");
  // 22 characters reach just past the first nested key: 6 for "spec:", 8 for "  objs:" (line feeds
  // included) and 8 for "  - name". That is enough to show that the object's own order was kept.
  EXPECT_EQ(Yaml(doc, /*sort_keys=*/false).substr(0, 22), "spec:\n  objs:\n  - name");
}

// With an indent of 4 the list under a key does move in, unlike with 2: "objs" is at column 4 and
// its dashes are at column 8. The keys of an item still follow the dash by two columns, at 10, and
// the next level adds 4 to that, so "x" stands at 14.
TEST(Marshal, FourSpaceIndent) {
  const Json doc = Json::parse(R"({
    "spec": {"objs": [{"name": "n1", "v": 1}, {"name": "n2", "sub": {"x": [], "y": ["a"]}}],
             "nested": [[1, 2], [], [{"a": {}}]], "text": "l1\nl2\n", "empty": {}},
    "metadata": {"name": "x"}})");
  Options opts;
  opts.indent = 4;
  const std::string want =
      "metadata:\n"
      "    name: x\n"
      "spec:\n"
      "    empty: {}\n"
      "    nested:\n"
      "        - - 1\n"
      "          - 2\n"
      "        - []\n"
      "        - - a: {}\n"
      "    objs:\n"
      "        - name: n1\n"
      "          v: 1\n"
      "        - name: n2\n"
      "          sub:\n"
      "              x: []\n"
      "              \"y\":\n"
      "                  - a\n"
      "    text: |\n"
      "        l1\n"
      "        l2\n";
  EXPECT_EQ(Marshal(doc, opts).value(), want);
  // Loads the expected text rather than the output, which shows that the layout written down here
  // is itself YAML with the intended structure.
  const YAML::Node back = YAML::Load(want);
  EXPECT_EQ(back["spec"]["objs"][1]["sub"]["y"][0].as<std::string>(), "a");
  EXPECT_EQ(back["spec"]["nested"][0][1].as<int>(), 2);
  EXPECT_EQ(back["spec"]["text"].as<std::string>(), "l1\nl2\n");
}

TEST(Marshal, RootValues) {
  // Only the plain scalars at the root get the closing "..."; quoted strings, literal blocks and
  // collections end without it. A literal block at the root is still indented by two.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "{}\n"},
      {Json::array(), "[]\n"},
      {Json::parse(R"([{"name":"a","kubernetes_version":"v1"},"x",[],{}])"),
       "- kubernetes_version: v1\n  name: a\n- x\n- []\n- {}\n"},
      {"yes", "\"yes\"\n"},
      {"a\nb", "|-\n  a\n  b\n"},
      {"foo", "foo\n...\n"},  // a plain scalar leaves the document open
      {7, "7\n...\n"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Yaml(v), want) << v.dump();
}

TEST(MarshalDocuments, SeparatedByMarkers) {
  // Mixes collections and scalars, so that both marker forms occur: "---" on its own line and "---
  // " followed by the value.
  const std::vector<Json> docs = {Json{{"b", 1}, {"a", Json::array({"x"})}}, Json::array({1}), "foo",
                                  Json::object(), "l1\nl2", "bar"};
  auto r = MarshalDocuments(docs);
  ASSERT_TRUE(r.has_value());
  // "foo" and "bar" are both plain scalars, but only "bar" is followed by "...": the marker of the
  // next document already ends "foo".
  EXPECT_EQ(*r,
            "a:\n- x\nb: 1\n"
            "---\n- 1\n"
            "--- foo\n"
            "--- {}\n"
            "--- |-\n  l1\n  l2\n"
            "--- bar\n...\n");
  EXPECT_EQ(MarshalDocuments(std::vector<Json>{}).value(), "");
  // A marker that the reader missed or took for content would change the number of documents.
  // ASSERT stops here in that case, before the fifth one is indexed.
  const auto all = YAML::LoadAll(*r);
  ASSERT_EQ(all.size(), docs.size());
  EXPECT_EQ(all[4].as<std::string>(), "l1\nl2");
}

TEST(Marshal, Keys) {
  // At 129 characters this key is written in the explicit "? " form, as is the key with a line
  // feed. The 119-character key in the folding test still fits the simple form.
  const std::string long_key(129, 'k');
  const Json doc = {{"a10", 1},      {"a2", 2},      {"yes", 3}, {"", 4},
                    {"a: b", 5},     {"1", 6},       {long_key, 7},
                    {"l1\nl2", 8},   {"_z", 9},      {"Z", 10},  {"<<", 11}};
  // The order follows KeyLess. The empty key is a prefix of all others and comes first. "_z"
  // precedes "1" although '1' has the lower code point: neither is a letter, so digit runs are
  // compared, and '_' counts as 0 against 1. In the same way "a: b" (0) comes before "a2" (2) and
  // "a10" (10).
  EXPECT_EQ(Yaml(doc),
            "\"\": 4\n"
            "\"<<\": 11\n"
            "_z: 9\n"
            "\"1\": 6\n"
            "Z: 10\n"
            "'a: b': 5\n"
            "a2: 2\n"
            "a10: 1\n"
            "? " + long_key + "\n"
            ": 7\n"
            "? |-\n"
            "  l1\n"
            "  l2\n"
            ": 8\n"
            "\"yes\": 3\n");
}

// The break falls on the first blank whose column, counted from 0, is above 80. After "k: " the
// blank behind word n is at column 2 + 6n: 80 for the 13th word, which is not enough, and 86 for
// the 14th, so 14 words stay on the first line.
TEST(Marshal, FoldsLongLinesAfterColumn80) {
  // Plain: the first blank after column 80 becomes a line break, indented under the key.
  EXPECT_EQ(Yaml(Json{{"k", Repeat("lorem", 20)}}),
            "k: " + Repeat("lorem", 14) + "\n  " + Repeat("lorem", 6) + "\n");
  // Here the text starts at column 4, which puts the blank after the 13th word at column 81, so
  // the line breaks one word earlier.
  EXPECT_EQ(Yaml(Json{{"a", {{"b", Json::array({Repeat("lorem", 20)})}}}}),
            "a:\n  b:\n  - " + Repeat("lorem", 13) + "\n    " + Repeat("lorem", 7) + "\n");
  // Single-quoted the same way.
  EXPECT_EQ(Yaml(Json{{"k", "- " + Repeat("lorem", 20)}}),
            "k: '- " + Repeat("lorem", 13) + "\n  " + Repeat("lorem", 7) + "'\n");
  // Double-quoted: a blank that follows the break is kept with a backslash.
  EXPECT_EQ(Yaml(Json{{"k", "\t" + Repeat("lorem", 13) + "   x y"}}),
            "k: \"\\t" + Repeat("lorem", 13) + "\n  \\  x y\"\n");
  // Keys are never folded.
  const std::string key = Repeat("key", 30);
  // The key is 30 * 4 - 1 = 119 columns long, well past the folding column, and still stays on one
  // line.
  EXPECT_EQ(Yaml(Json{{key, 1}}), key + ": 1\n");
}

TEST(Marshal, ValuesThatCannotBeEncoded) {
  // The binary value sits under a key, so this also shows that an error deep in the document fails
  // the whole call instead of leaving partial text.
  auto r = Marshal(Json{{"k", Json::binary({1, 2})}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "yaml: cannot marshal binary value");
}

TEST(JSONToYAML, DecodesNumbersAsTheConversionDoes) {
  // The spelling in the JSON decides the type: 1000000 stays an integer, while 1e6 is a float of
  // equal value and comes out as 1e+06. The largest unsigned 64-bit integer must not pass through
  // a float, which would round it.
  auto r = JSONToYAML(R"({"int":1000000,"float":1e6,"big":18446744073709551615,"f":1.0,"s":"1.0","n":null,"z":[]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "big: 18446744073709551615\n"
            "f: 1\n"
            "float: 1e+06\n"
            "int: 1000000\n"
            "\"n\": null\n"
            "s: \"1.0\"\n"
            "z: []\n");
  auto bad = JSONToYAML("{\"a\":}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid character '}' looking for beginning of value");
}

// Strings whose YAML 1.1 reading is the same for every reader, each with whether yaml-cpp
// (which reads \N as a lone byte 0x85) can check it too.
struct Text {
  std::string s;
  // False leaves the string out of the yaml-cpp comparison only; the other two readers still check
  // it.
  bool yaml_cpp = true;
};

std::vector<Text> ReadBackTexts() {
  std::vector<Text> texts;
  for (const char* s :
       {"", "~", "null", "Null", "NULL", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
        "true", "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
        "1", "-1", "+1", "0", "007", "08", "1_000", "0x1F", "0o17", "0b101", "1.10", "1.", ".5",
        "-.5", "1e3", "1.5e+3", "1e400", ".inf", "-.Inf", ".NaN", "2001-12-14",
        "2001-12-14T21:59:43.10Z", "2001-12-14 21:59:43.10", "1:20", "-3:25:45.5",
        "plain", "two words", "a:b", "a: b", "a #b", "a#b", "#x", "- x", "-x", "? x", "?x",
        ": x", "@x", "`x", "%x", "!x", "&x", "*x", "|x", ">x", "[x", "]x", "{x", "}x", ",x",
        "'x", "\"x", "x'y", "---", "...", "--- x", " lead", "trail ", "  both  ", "a\tb",
        "a\\b", "l1\nl2", "l1\nl2\n", "l1\n\nl2\n\n", "\nlead", " a\nb", "a\n b", "a \nb",
        "a\nb ", "\r\n", "\x01\x1b\x7f", "é ß 漢字", "😀", "\ufeff", "\u00a0x",
        "v1.36.0+corvan.1", "kube-system", "http://example.com/a?b=c#d"})
    texts.push_back({s});
  // The length is given because a plain C string would end at the NUL, leaving only "nul".
  texts.push_back({std::string("nul\0byte", 8)});
  texts.push_back({"a\u2028b\u2029c"});
  texts.push_back({"l1\nb\u2028c"});
  texts.push_back({"\u0085", false});  // yaml-cpp decodes \N to a lone byte
  texts.push_back({"x\u0085y\u00a0", false});
  texts.push_back({"x\u0085y\u2028", false});
  // The long texts meet folding in each style: plain, single-quoted (with quotes to double),
  // double-quoted because of the tab (with double blanks around the breaks), and with a line feed
  // between long lines.
  texts.push_back({Repeat("lorem", 40)});
  texts.push_back({"- " + Repeat("it's", 40)});
  texts.push_back({"\t" + Repeat("lorem  ipsum", 20)});
  texts.push_back({Repeat("lorem", 20) + "\n" + Repeat("ipsum", 30)});
  return texts;
}

Json ReadBackDocument() {
  Json strings = Json::array();
  Json keyed = Json::object();
  for (const auto& t : ReadBackTexts()) {
    strings.push_back(t.s);
    // Strings with a line feed or U+2028 are checked as values only. For the rest the key equals
    // its value, so a reader can be checked without a lookup table.
    if (t.s.find('\n') == std::string::npos && t.s.find("\u2028") == std::string::npos)
      keyed[t.s] = t.s;
  }
  // Braces give an object when each element is a pair starting with a string, and an array
  // otherwise: {true, false} and {nullptr} are arrays, {{"b", "c"}} is an object. Positions 3, 4
  // and 7 of "numbers" are used by the yaml-cpp test.
  return {
      {"strings", strings},
      {"keyed", keyed},
      {"numbers", {0, -1, 42, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(),
                   1.5, -0.25, 1.5e300, 2.5e-10}},
      {"bools", {true, false}},
      {"nulls", {nullptr}},
      {"nested", {{"list", Json::array({Json::array(), Json::object(), {{"a", {1, {{"b", "c"}}}}}})}}},
      {"empty_list", Json::array()},
      {"empty_map", Json::object()},
  };
}

TEST(ReadBack, Python) {
  if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-yaml missing";
  const Json doc = ReadBackDocument();
  const std::string yaml = Yaml(doc);
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at the same time from sharing files.
  const auto in = dir / ("goyaml-readback-" + std::to_string(getpid()) + ".yaml");
  const auto out = dir / ("goyaml-readback-" + std::to_string(getpid()) + ".json");
  // Removes both files on every way out, including the early return of a failed ASSERT. The input
  // stream is declared later, so it is closed before the removal.
  struct Cleanup {
    std::filesystem::path a, b;
    ~Cleanup() {
      std::filesystem::remove(a);
      std::filesystem::remove(b);
    }
  } cleanup{in, out};
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(in, std::ios::binary) << yaml;
  // Going through JSON also checks types: a date left unquoted would load as a date object, which
  // json.dump refuses, and the command would fail.
  const std::string cmd = "python3 -c 'import sys,yaml,json; json.dump(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")), "
                          "open(sys.argv[2], \"w\", encoding=\"utf-8\"))' " +
                          in.string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << yaml;
  std::ifstream f(out);
  const Json back = Json::parse(f);
  // Same strings, same types, same numbers; keys read back as the same strings.
  EXPECT_EQ(back["strings"], doc["strings"]);
  // Parsing into the default JSON type sorts the keys. The ordered type compares them in sequence,
  // and the YAML lists them in KeyLess order while the document has them in insertion order.
  EXPECT_EQ(nlohmann::json::parse(back["keyed"].dump()), nlohmann::json::parse(doc["keyed"].dump()));
  ASSERT_EQ(back["numbers"].size(), doc["numbers"].size());
  for (std::size_t i = 0; i < doc["numbers"].size(); ++i) {
    // Tells a number from a string that looks like one. The values are then compared as doubles,
    // since a reader may return an integer or a float; the exact 64-bit limits are compared in the
    // yaml-cpp test.
    EXPECT_TRUE(back["numbers"][i].is_number()) << back["numbers"][i];
    EXPECT_EQ(back["numbers"][i].get<double>(), doc["numbers"][i].get<double>());
  }
  for (const char* key : {"bools", "nulls", "nested", "empty_list", "empty_map"})
    EXPECT_EQ(back[key], doc[key]) << key;
}

// What Marshal writes, Decode reads back as it was: one rule for the writer and the reader.
TEST(ReadBack, Decode) {
  const Json doc = ReadBackDocument();
  const std::string yaml = Yaml(doc);
  auto back = Decode(yaml);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << yaml;
  const Json& strings = back->value["strings"];
  // A differing length stops the test here, so that the loop below indexes both lists within their
  // bounds.
  ASSERT_EQ(strings.size(), doc["strings"].size());
  for (std::size_t i = 0; i < strings.size(); ++i)
    EXPECT_EQ(strings[i], doc["strings"][i]) << i << ": " << doc["strings"][i].dump();
  EXPECT_EQ(nlohmann::json::parse(back->value["keyed"].dump()), nlohmann::json::parse(doc["keyed"].dump()));
  for (const char* key : {"bools", "nulls", "nested", "empty_list", "empty_map"})
    EXPECT_EQ(back->value[key], doc[key]) << key;
}

TEST(ReadBack, YamlCpp) {
  const Json doc = ReadBackDocument();
  const std::string yaml = Yaml(doc);
  YAML::Node root;
  try {
    // yaml-cpp reports bad input by throwing; catching it lets the failure show the whole text.
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    FAIL() << e.what() << "\n" << yaml;
  }
  // The same function filled "strings", so index i means the same text in both.
  const auto texts = ReadBackTexts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].yaml_cpp) continue;
    EXPECT_EQ(root["strings"][i].as<std::string>(), texts[i].s) << i;
    // A quoted or block scalar is never resolved to another type.
    if (root["strings"][i].Tag() == "?") {
      // yaml-cpp gives plain scalars the tag "?". A plain empty scalar would mean null, so an
      // empty string must not carry that tag.
      EXPECT_FALSE(texts[i].s.empty());
    }
  }
  std::size_t keys = 0;
  for (const auto& kv : root["keyed"]) {
    // This holds even for the texts yaml-cpp misreads, since key and value are misread alike. The
    // count below catches entries that were lost.
    EXPECT_EQ(kv.first.as<std::string>(), kv.second.as<std::string>());
    ++keys;
  }
  EXPECT_EQ(keys, doc["keyed"].size());
  EXPECT_EQ(root["numbers"][3].as<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(root["numbers"][4].as<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(root["numbers"][7].as<double>(), 1.5e300);
  EXPECT_TRUE(root["nested"]["list"][0].IsSequence());
  EXPECT_EQ(root["nested"]["list"][1].size(), 0u);
  EXPECT_EQ(root["nested"]["list"][2]["a"][1]["b"].as<std::string>(), "c");
}

}  // namespace
}  // namespace platform::goyaml
