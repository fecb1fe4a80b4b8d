/*
 * Checks reading, editing and writing of YAML metadata files, and the size bounds on YAML and JSON
 * input. The ManagerTest cases put small files into a temporary folder, work on them through
 * Manager or WriteFile, and compare the bytes on disk, the decoded values or the error text. The
 * other cases call the free functions on text held in memory. The two size tests build input close
 * to kMaxMetadataFileBytes and decode it inside RunInChild, so that the result and the peak memory
 * are judged together.
 */
#include "internal/ova/yaml/yaml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/bounds.h"
#include "platform/testing/testing.h"

namespace internal::ova::yaml {
namespace {

using Json = nlohmann::ordered_json;

// Gives an empty string when the file cannot be opened, so a missing file looks like an empty one
// here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text can be read back once Put returns. An existing file is truncated.
void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ManagerTest : public ::testing::Test {
 protected:
  // The path is the same on each call, so a second call within a test replaces the first file, and
  // a Manager made earlier then reads the new text.
  std::string File(const std::string& text) {
    const std::string p = dir_.path() + "/f.yaml";
    Put(p, text);
    return p;
  }
  platform::testing::TempDir dir_{"ova-yaml"};
};

TEST_F(ManagerTest, SetNestedFieldReplacesNonMappingsAndCreatesMissingOnes) {
  const struct {
    std::string before;
    std::vector<std::string> keys;
    std::string after;
  } cases[] = {
      {"metadata: just-text\nkind: X\n", {"metadata", "name"}, "kind: X\nmetadata:\n    name: v\n"},
      {"kind: X\n", {"spec", "image", "ref", "name"},
       "kind: X\nspec:\n    image:\n        ref:\n            name: v\n"},
      {"spec:\n  list: [1, 2]\n", {"spec", "list", "name"}, "spec:\n    list:\n        name: v\n"},
      {"", {"a"}, "a: v\n"},
      {"# only a comment\n", {"a"}, "a: v\n"},
  };
  for (const auto& c : cases) {
    const std::string p = File(c.before);
    auto m = Manager::New(p);
    ASSERT_TRUE(m.has_value());
    // In the first case "just-text" is no mapping, so it gives way to a new mapping that receives
    // name; in the third the list [1, 2] is lost the same way.
    ASSERT_TRUE(m->SetNestedField(c.keys, "v").has_value()) << c.before;
    EXPECT_EQ(Slurp(p), c.after) << c.before;
    // SetNestedField fills Content through ReadDocuments before it edits, and does not load it
    // again after writing.
    EXPECT_EQ(m->Content, c.before) << "Content holds the text from before the change";
  }
}

TEST_F(ManagerTest, SetNestedFieldKeepsLaterDocumentsAsWritten) {
  const std::string p = File(
      "kind: A\nmetadata: {name: a}\n---\n# second, kept as is\nkind:   B\n---\nkind: C\n");
  auto m = Manager::New(p);
  ASSERT_TRUE(m->SetNestedField({"metadata", "name"}, "renamed").has_value());
  // The flow mapping {name: a} comes back in block form because the first document is re-encoded,
  // while the wide gap in "kind:   B" shows that the second was copied. Its raw text already
  // begins with ---, so no further marker is added.
  EXPECT_EQ(Slurp(p),
            "kind: A\nmetadata:\n    name: renamed\n---\n# second, kept as is\nkind:   B\n---\nkind: C\n");
  auto docs = m->UnmarshalYAMLDocuments();
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[2]["kind"], "C");
}

TEST_F(ManagerTest, GetNestedField) {
  const std::string p = File("spec:\n  list:\n  - name: x\n  empty: null\n  num: 3\n");
  auto m = Manager::New(p);
  const struct {
    std::vector<std::string> keys;
    std::optional<Json> want;
  } cases[] = {
      {{"spec", "num"}, Json(3)},
      {{"spec", "empty"}, Json(nullptr)},
      {{"spec", "list", "name"}, std::nullopt},  // through a list
      {{"spec", "missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  // A key holding null must give a filled optional with a null value, distinct from the nullopt of
  // a missing key.
  for (const auto& c : cases) EXPECT_EQ(m->GetNestedField(c.keys), c.want) << c.keys.size();
  Put(p, "a: [unclosed\n");
  // GetNestedField reads the file anew on each call, so the same Manager sees the broken text here
  // and the removal below.
  EXPECT_EQ(m->GetNestedField({"a"}), std::nullopt);
  std::filesystem::remove(p);
  EXPECT_EQ(m->GetNestedField({"a"}), std::nullopt);
  // Setting a field needs a successful read first, so a missing file is an error rather than a
  // file to create.
  EXPECT_FALSE(m->SetNestedField({"a"}, 1).has_value());
}

TEST_F(ManagerTest, DocumentsRoundTripSortedWithMarkers) {
  const std::string p = File("b: 1\na: 2\n---\nz: [x]\nw: {q: 1}\n...\n---\nc: \"3\"\n");
  auto m = Manager::New(p);
  auto docs = m->UnmarshalYAMLDocuments();
  ASSERT_TRUE(docs.has_value());
  // The ... line closes the second document and the --- after it opens the third, so two markers
  // in a row add no empty document.
  ASSERT_EQ(docs->size(), 3u);
  // The 3 has to stay quoted, or it would read back as a number.
  EXPECT_EQ(Manager::MarshalYAMLDocuments(*docs).value(),
            "a: 2\nb: 1\n---\nw:\n    q: 1\nz:\n    - x\n---\nc: \"3\"\n");
}

TEST_F(ManagerTest, SyntaxErrorInALaterDocumentFails) {
  const std::string p = File("a: 1\n---\nb: [\n");
  auto m = Manager::New(p);
  auto docs = m->UnmarshalYAMLDocuments();
  // The first document decodes, yet one bad part fails the whole call: no partial list is
  // returned.
  ASSERT_FALSE(docs.has_value());
  EXPECT_TRUE(docs.error().Message().starts_with("failed to decode YAML document: ")) << docs.error().Message();
}

TEST_F(ManagerTest, ReadFailures) {
  auto missing = Manager::New(dir_.path() + "/nope.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read YAML file " + dir_.path() + "/nope.yaml: "));
  EXPECT_FALSE(Manager::New(dir_.path()).has_value()) << "a directory is no YAML file";
}

TEST_F(ManagerTest, LinksAndSpecialFilesAreNeitherReadNorWrittenThrough) {
  const std::string outside = dir_.path() + "/outside.yaml";
  Put(outside, "kind: Secret\n");
  const std::string link = dir_.path() + "/link.yaml";
  std::filesystem::create_symlink(outside, link);
  auto m = Manager::New(link);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Message().find("too many levels of symbolic links"), std::string::npos) << m.error().Message();
  // A link where a file is written is refused, neither written through nor replaced.
  auto written = WriteFile(link, "kind: Changed\n", platform::fileio::FileMode::Exactly(0644));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "open " + link + ": is a symbolic link");
  EXPECT_EQ(Slurp(outside), "kind: Secret\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // A regular file is replaced with the mode asked for.
  const std::string p = File("kind: A\n");
  ASSERT_TRUE(
      WriteFile(p, "kind: Changed\n", platform::fileio::FileMode::Exactly(0644)).has_value());
  EXPECT_EQ(Slurp(p), "kind: Changed\n");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is changed for a moment and put back on the
  // next line.
  const mode_t mask = umask(022);
  umask(mask);
  // The mask still applies to the requested mode: with a mask of 027, 0644 becomes 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  const std::string fifo = dir_.path() + "/fifo.yaml";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  auto f = Manager::New(fifo);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("not a regular file"), std::string::npos);
}

// The documents of one file share one bound on alias growth: many small documents that each
// expand ten thousand fold do not add up to gigabytes.
TEST_F(ManagerTest, AliasGrowthIsBoundedForTheWholeFile) {
  // One document takes about 31 KB, and its 10000 aliases of a 1000-byte string stand for about 10
  // MB. Twenty of them stand for about 200 MB in a file of about 620 KB.
  std::string doc = "---\ns: &s \"" + std::string(1000, 'x') + "\"\nl: [";
  for (int i = 0; i < 10000; ++i) doc += (i ? ",*s" : "*s");
  doc += "]\n";
  std::string text;
  for (int i = 0; i < 20; ++i) text += doc;
  auto m = Manager::New(File(text));
  // New only reads the text and does not decode it, so the aliasing error appears first in
  // UnmarshalYAMLDocuments.
  ASSERT_TRUE(m.has_value());
  auto docs = m->UnmarshalYAMLDocuments();
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().Message(),
            "failed to decode YAML document: yaml: document contains excessive aliasing");
  // One such document alone is read.
  ASSERT_TRUE(Manager::New(File(doc)).has_value());
  auto one = Manager::New(File(doc))->UnmarshalYAMLDocuments();
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ((*one)[0]["l"].size(), 10000u);
}

TEST(ReplaceStringInDoc, ReplacesInsideValuesOnly) {
  const Json in = Json::parse(
      R"({"v1.0-key": [{"name": "v1.0 and v1.0", "n": 1, "b": true}, ["v1.0"]], "x": null})");
  const Json out = ReplaceStringInDoc(in, "v1.0", "v2");
  EXPECT_EQ(out, Json::parse(R"({"v1.0-key": [{"name": "v2 and v2", "n": 1, "b": true}, ["v2"]], "x": null})"));
  EXPECT_EQ(in["v1.0-key"][0]["name"], "v1.0 and v1.0") << "the input is not changed";
  // The match at 0 uses up two letters and the single "a" left cannot match, hence "ba" and not
  // "ab".
  EXPECT_EQ(ReplaceStringInDoc("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceStringInDoc("abc", "", "x"), "abc");
}

TEST(DecodeDocuments, MarkersInsideTextAndEmptyDocuments) {
  const struct {
    std::string text;
    std::vector<Json> want;
  } cases[] = {
      {"", {}},
      {"# c\n---\na: 1\n", {Json{{"a", 1}}}},
      {"a: |\n  ---\n  x\n", {Json{{"a", "---\nx\n"}}}},  // indented: content, not a marker
      {"--- 5\n--- x\n", {Json(5), Json("x")}},
      {"---\n---\na: 1\n", {Json(nullptr), Json{{"a", 1}}}},
      {"a: 1\n...\n# trailing\n", {Json{{"a", 1}}}},
      // A carriage return alone ends a line as a line feed does, for the markers and comments too.
      {"# c\r---\ra: 1\r", {Json{{"a", 1}}}},
      {"a: 1\r---\rb: 2\r", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"a: 1\r\n---\r\nb: 2\r\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
      {"# only a comment\rb: 2\r", {Json{{"b", 2}}}},
      {"a: 1\r...\r# trailing\r", {Json{{"a", 1}}}},
  };
  // In "---\n---\na: 1\n" the first marker opens a document explicitly, so it counts as null
  // although it is empty. The comment before a first --- or after ... has no such marker and is
  // dropped.
  for (const auto& c : cases) {
    auto docs = DecodeDocuments(c.text);
    ASSERT_TRUE(docs.has_value()) << ::testing::PrintToString(c.text);
    std::vector<Json> got;
    for (const auto& d : *docs) got.push_back(d.value);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.text);
  }
  // Each document keeps its text as written, its line ends included.
  auto docs = DecodeDocuments("a: 1\r---\rb: 2\r");
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].text, "a: 1\r");
  // The raw text starts at the marker itself; SetNestedField relies on this when it decides
  // whether to add a --- line.
  EXPECT_EQ((*docs)[1].text, "---\rb: 2\r");
}

// Adds whole units only, so the result can be shorter than bytes: "- - a\n" with 64 gives 60. The
// unit must not be empty, or the loop would not end.
std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// A metadata file as large as may be read, of the tiniest values or documents, fails at the
// bound on its decoded size within memory near its own size (each used to take 1.5–2.7 GB).
TEST(DecodeDocuments, TinyValuesUpToTheFileLimitAreBounded) {
  const std::size_t size = kMaxMetadataFileBytes;
  // At 64 bytes a value the bound admits at most 2097152 values, while the file limit has room for
  // 16777216 documents of "---\n".
  for (const char* unit : {"---\n", "- - a\n"}) {
    SCOPED_TRACE(unit);
    const std::string text = Repeat(unit, size);
    auto run = platform::testing::RunInChild([&] {
      auto docs = DecodeDocuments(text);
      return !docs && docs.error().Message() == "yaml: document decodes to more than 134217728 bytes";
    });
    EXPECT_TRUE(run.ok);
    if (platform::testing::BoundHolds("peak memory")) {
      // The input text counts towards the peak as well, so its size is added to the allowance of
      // 384 MiB.
      EXPECT_LT(run.peak_bytes, static_cast<long long>(size + (384 << 20)));
    }
  }
}

// JSON metadata of the tiniest values up to the file limit fails before it is read; texts of
// commas, colons and brackets inside strings, and escaped quotes, are not counted as values.
TEST(ParseMetadataJSON, TinyValuesUpToTheFileLimitAreRefusedAtOnce) {
  const std::size_t size = kMaxMetadataFileBytes;
  // The third unit leaves its outer brace open, so the text is not valid JSON. Getting the size
  // message rather than a syntax error shows that the count comes before parsing.
  for (const char* unit : {"0,", "[],", "{\"a\":{},"}) {
    SCOPED_TRACE(unit);
    // About 64 MiB of the 128 MiB bound goes to the text itself, which leaves room for 1048576
    // values; "0," alone gives some 33.5 million.
    const std::string text = "[" + Repeat(unit, size - 16) + "0]";
    auto run = platform::testing::RunInChild([&] {
      auto v = ParseMetadataJSON(text);
      return !v && v.error().Message() == "json: document decodes to more than 134217728 bytes";
    });
    EXPECT_TRUE(run.ok);
    if (platform::testing::BoundHolds("peak memory")) {
      EXPECT_LT(run.peak_bytes, static_cast<long long>(size + (64 << 20)));
    }
  }
  // Only seven values are counted here, since the repeated unit lies inside a string. Its escaped
  // quote must not end that string, or the brackets and commas after it would be counted. The 16
  // bytes held back are exactly the text around the repeated part.
  const std::string inside = "[\"" + Repeat("[{,:\\\"", size - 16) + "\",{\"k\":[1,2]}]";
  auto v = ParseMetadataJSON(inside);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)[1]["k"][1], 2);
  // Each unit is six characters in the source and five once \" is decoded. Dividing first gives
  // the number of whole units that Repeat wrote.
  EXPECT_EQ((*v)[0].get<std::string>().size(), (size - 16) / 6 * 5);
}

}  // namespace
}  // namespace internal::ova::yaml
