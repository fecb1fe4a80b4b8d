#include "component/output_writer.h"
#include "component/style.h"
#include "platform/gojson/gojson.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace component {
namespace {

std::string Render(const std::string& format, const std::vector<std::string>& keys,
                   const std::vector<std::vector<Value>>& rows, const std::vector<std::string>& dynamic = {},
                   std::vector<OutputWriterOption> opts = {}) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, format, opts, keys);
  w->MarkDynamicKeys(dynamic);
  for (const auto& r : rows) w->AddRow(r);
  w->Render();
  return out.str();
}

const std::vector<std::vector<Value>> kReleases = {
    {"v1.28.8---corvan.1-ozv.2", "v1.28.8+corvan.1-ozv.2", "", "True", "True"},
    {"v1.29.4---corvan.3-fips.1-ozv.1", "v1.29.4+corvan.3-fips.1-ozv.1", "", "True", "False"},
};
const std::vector<std::string> kReleaseKeys = {"NAME", "VERSION", "TYPE", "COMPATIBLE", "ACTIVE"};

TEST(OutputWriter, TableDropsEmptyDynamicColumns) {
  std::string table = Render("table", kReleaseKeys, kReleases, {"TYPE"});
  EXPECT_EQ(table,
            "  NAME                              VERSION                         COMPATIBLE   ACTIVE  \n"
            "  v1.28.8---corvan.1-ozv.2          v1.28.8+corvan.1-ozv.2          True         True    \n"
            "  v1.29.4---corvan.3-fips.1-ozv.1   v1.29.4+corvan.3-fips.1-ozv.1   True         False   \n");
  // The same column stays in every other format.
  EXPECT_NE(Render("json", kReleaseKeys, kReleases, {"TYPE"}).find("\"type\": \"\""), std::string::npos);
  EXPECT_NE(Render("yaml", kReleaseKeys, kReleases, {"TYPE"}).find("type: \"\""), std::string::npos);
  EXPECT_NE(Render("listtable", kReleaseKeys, kReleases, {"TYPE"}).find("  TYPE:"), std::string::npos);
  // A dynamic column with one non-empty cell stays; with no rows every dynamic column goes.
  EXPECT_NE(Render("table", {"A", "B"}, {{"x", ""}, {"y", "z"}}, {"B"}).find(" B "), std::string::npos);
  EXPECT_EQ(Render("", {"A", "B"}, {}, {"B"}), "  A  \n");
}

TEST(OutputWriter, FormatChoiceIsCaseSensitive) {
  struct Case {
    std::string format;
    bool table;
  } cases[] = {{"", true}, {"table", true}, {"JSON", true}, {"Yaml", true}, {"other", true},
               {"json", false}, {"yaml", false}, {"listtable", false}};
  for (const auto& c : cases) {
    std::string out = Render(c.format, {"NAME"}, {{"a"}});
    EXPECT_EQ(out == "  NAME  \n  a     \n", c.table) << c.format << ": " << out;
  }
}

TEST(OutputWriter, JSONAndListTableLayout) {
  EXPECT_EQ(Render("json", {"NAME", "KUBERNETES VERSION"}, {{"r1", "v1.28.8"}}),
            "[\n  {\n    \"kubernetes_version\": \"v1.28.8\",\n    \"name\": \"r1\"\n  }\n]");
  EXPECT_EQ(Render("json", {"NAME"}, {}), "[]");
  EXPECT_EQ(Render("yaml", {"NAME"}, {}), "[]\n");
  EXPECT_EQ(Render("listtable", {"NAME", "VERSION"}, {{"a", "1"}, {"b", 2}}),
            "  NAME:        a, b\n"
            "  VERSION:     1, 2\n");
  EXPECT_EQ(Render("listtable", {"KUBERNETES VERSION"}, {{"x"}}), "  KUBERNETES VERSION:    x\n");
}

// Each row becomes one object: a key given twice keeps the later column's value, a short row
// leaves its missing keys out, cells beyond the keys are dropped, and nested maps come out sorted.
TEST(OutputWriter, StructuredRowsFollowTheKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::vector<Value>> rows;
    std::string json;
  } cases[] = {
      {"repeated key", {"A", "B", "a"}, {{1, 2, 3}}, R"([{"a":3,"b":2}])"},
      {"repeated key past a short row", {"A", "B", "a"}, {{1, 2}}, R"([{"a":1,"b":2}])"},
      {"short and long rows", {"X", "Y"}, {{"x"}, {}, {"1", "2", "3"}}, R"([{"x":"x"},{},{"x":"1","y":"2"}])"},
      {"nested map", {"M"}, {{Value::object({{"z", 1}, {"a", Value::object({{"d", 1}, {"c", 2}})}})}},
       R"([{"m":{"a":{"c":2,"d":1},"z":1}}])"},
      {"blank and case", {"Kubernetes Version", "NAME"}, {{"v", "n"}}, R"([{"kubernetes_version":"v","name":"n"}])"},
  };
  for (const auto& c : cases) {
    std::string json = Render("json", c.keys, c.rows);
    EXPECT_EQ(nlohmann::json::parse(json).dump(), c.json) << c.name << ": " << json;
    // YAML carries the same rows.
    std::string yaml = Render("yaml", c.keys, c.rows);
    EXPECT_EQ(nlohmann::json::parse(c.json).size(), YAML::Load(yaml).size()) << c.name << ": " << yaml;
  }
}

// The JSON text is the encoder's for the list of row objects, byte for byte: layout of nested
// values, escaping, numbers, empty rows, and the first unencodable value's error.
TEST(OutputWriter, JSONIsTheEncodersTextOfTheRowObjects) {
  const std::vector<std::string> keys = {"Name", "Z", "B<&>\"", "name"};
  const std::vector<std::vector<std::vector<Value>>> tables = {
      {},
      {{}},
      {{"a<b>&c", 1, true, nullptr}, {}, {"é\u2028\x01\xff\"\\", -2.5}},
      {{Value::array({1, Value::array(), Value::object(), Value::object({{"y", 1}, {"x", Value::array({"q"})}})}),
        Value::object({{"k", Value::object({{"b", 2}, {"a", 1}})}}), 18446744073709551615ull, "x"}},
      {{"ok", 1}, {"bad", std::nan("")}, {"worse", INFINITY}},
  };
  for (const auto& rows : tables) {
    Value list = Value::array();
    for (const auto& row : rows) {
      Value m = Value::object();
      for (size_t i = 0; i < row.size() && i < keys.size(); ++i) {
        std::string k = keys[i];
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        m[k] = row[i];
      }
      list.push_back(m);
    }
    auto want = platform::gojson::TryMarshal(list, {.indent = "  ", .sort_keys = true});
    EXPECT_EQ(Render("json", keys, rows), want ? *want : want.error().Message())
        << list.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
}

// Rows handed over are taken as they are; rows passed by reference stay intact for the caller.
TEST(OutputWriter, RowsPassedByReferenceAreLeftIntact) {
  std::ostringstream out;
  auto w = NewOutputWriter(out, "json", {"NAME"});
  const std::vector<Value> row = {"kept"};
  w->AddRow(row);
  std::vector<Value> moved = {"moved"};
  w->AddRow(std::move(moved));
  w->Render();
  EXPECT_EQ(row, std::vector<Value>{"kept"});
  EXPECT_EQ(nlohmann::json::parse(out.str()).dump(), R"([{"name":"kept"},{"name":"moved"}])");
}

TEST(OutputWriter, YAMLKeepsStringsStrings) {
  std::vector<std::string> tricky = {"yes", "on", "1.10", "null", "", "true", "0x1F", "~", "- a", "a: b", "1e3"};
  std::vector<std::vector<Value>> rows;
  for (const auto& s : tricky) rows.push_back({s, 7, true});
  std::string yaml = Render("yaml", {"VALUE", "COUNT", "FLAG"}, rows);
  YAML::Node doc = YAML::Load(yaml);
  ASSERT_EQ(doc.size(), tricky.size()) << yaml;
  for (size_t i = 0; i < tricky.size(); ++i) {
    EXPECT_EQ(doc[i]["value"].as<std::string>(), tricky[i]) << yaml;
    EXPECT_NE(doc[i]["value"].Tag(), "?") << "plain scalar for " << tricky[i] << " in\n" << yaml;
    EXPECT_EQ(doc[i]["count"].as<int>(), 7);
    EXPECT_TRUE(doc[i]["flag"].as<bool>());
  }
}

TEST(OutputWriter, DefaultTextFormsAndAutoStringify) {
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {"text", "text"},   {true, "true"},    {42, "42"},          {-3, "-3"},
      {1.5, "1.5"},       {1e6, "1e+06"},    {123456.0, "123456"}, {0.00001, "1e-05"},
      {nullptr, "<nil>"}, {Value::array({"a", 1}), "[a 1]"},
      {Value::object({{"b", 1}, {"a", "x"}}), "map[a:x b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultText(c.v), c.text) << c.v.dump();
  EXPECT_EQ(Render("json", {"N"}, {{5}}, {}, {WithAutoStringify}), "[\n  {\n    \"n\": \"5\"\n  }\n]");
}

TEST(OutputWriter, UnencodableValuesWriteTheEncoderError) {
  EXPECT_EQ(Render("json", {"N"}, {{std::nan("")}}), "json: unsupported value: NaN");
  EXPECT_EQ(Render("table", {"N"}, {{std::nan("")}}), "  N    \n  NaN  \n");
}

// Columns line up on a terminal: widths count columns, not bytes.
TEST(OutputWriter, TableColumnsCountDisplayWidth) {
  std::string table = Render("table", {"NAME", "STATE"},
                             {{"naïve", "x"}, {"東京", "y"}, {"e\u0301", "z"}, {"ab", "w"}});
  EXPECT_EQ(table,
            "  NAME    STATE  \n"
            "  naïve   x      \n"
            "  東京    y      \n"
            "  e\u0301       z      \n"
            "  ab      w      \n");
}

// A cell that holds what a terminal acts on (an escape sequence, an OSC title ended by BEL, a
// line break, a byte that is no UTF-8) prints quoted in the tables, and the column is as wide as
// the quoted form; every other cell prints as it is. JSON and YAML escape such characters as
// their formats do, so that no format writes a raw control character.
TEST(OutputWriter, UnprintableCellsPrintQuoted) {
  const std::vector<std::vector<Value>> rows = {
      {"clear\x1b[2J", "plain"}, {"\x1b]0;owned\x07", "caf\xc3\xa9"}, {"two\nlines", "bad\xff"}};
  EXPECT_EQ(Render("table", {"NAME", "OS"}, rows),
            "  NAME               OS         \n"
            "  \"clear\\x1b[2J\"     plain      \n"
            "  \"\\x1b]0;owned\\a\"   caf\xc3\xa9       \n"
            "  \"two\\nlines\"       \"bad\\xff\"  \n");
  EXPECT_EQ(Render("listtable", {"NAME"}, {{"a\x1b[2J"}, {"b"}}),
            "  NAME:        \"a\\x1b[2J\", b\n");
  for (const char* format : {"json", "yaml"}) {
    std::string out = Render(format, {"NAME", "OS"}, rows);
    for (char c : out)
      EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
          << format << ": " << out;
  }
  EXPECT_EQ(
      YAML::Load(Render("yaml", {"NAME"}, {{"\x1b]0;owned\x07"}}))[0]["name"].as<std::string>(),
      "\x1b]0;owned\x07");
}

TEST(DisplayWidth, Table) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},         {"abc", 3},         {"é", 1},         {"e\u0301", 1},  // combining accent
      {"東京", 4},     {"ｶ", 1},           {"Ａ", 2},        {"🚀", 2},
      {"\x1b", 0},     {"\xff\xfe", 2},    {"a\u200bb", 2},  // zero-width space
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

TEST(OutputWriter, LongCellsWrapAtTheColumnLimit) {
  std::string words;
  for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i) + " ";
  words.pop_back();
  std::string table = Render("table", {"NAME", "MESSAGE"}, {{"a", words}});
  std::istringstream lines(table);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), 2 + 4 + 3 + 82 + 2u) << line;
  }
  EXPECT_EQ(count, 3) << table;
}

}  // namespace
}  // namespace component
