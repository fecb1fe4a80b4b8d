// Every example configuration under examples/ converts into a valid specification of the
// variant it is meant for, whose text and serialised forms match the golden file kept beside
// this test. Set OZV_UPDATE_GOLDEN=1 to rewrite the golden files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "api/convert/convert.h"
#include "platform/gojson/gojson.h"

namespace api::convert {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(OZV_SOURCE_DIR) / "examples";
const fs::path kGolden = fs::path(OZV_TEST_SRCDIR) / "testdata" / "examples";

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a text
// mismatch in the conversion test below.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Several files may share a variant: the snapshot and immutable Lumora files both expect lumora-5.
const struct {
  std::string_view file;
  std::string_view variant;
} kCases[] = {
    {"lumora-5.yaml", "lumora-5"},           {"lumora-5-snapshot.yaml", "lumora-5"},
    {"lumora-5-immutable.yaml", "lumora-5"}, {"ubuntu-22.04.yaml", "ubuntu-22.04"},
    {"ubuntu-24.04.yaml", "ubuntu-24.04"},   {"rhel-9.yaml", "rhel-9"},
    {"windows-2022.yaml", "windows-2022"},   {"minimal.json", "rhel-9"},
};

// The check runs from the directory to the table, so a new example fails here until it gets a row;
// README.md is the one exception.
TEST(ExamplesTest, EveryExampleHasACase) {
  std::set<std::string> covered;
  for (const auto& c : kCases) covered.insert(std::string(c.file));
  for (const auto& e : fs::directory_iterator(kExamples)) {
    const std::string name = e.path().filename().string();
    if (name == "README.md") continue;
    EXPECT_TRUE(covered.contains(name)) << name << " has no case in this test";
  }
}

TEST(ExamplesTest, ConvertToGoldenSpecifications) {
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto spec = FromConfigFile((kExamples / c.file).string());
    // A failed conversion ends the whole test here, because the later lines dereference spec; the
    // remaining cases then do not run.
    ASSERT_TRUE(spec.has_value()) << spec.error().Message();
    EXPECT_EQ((*spec)->Variant().String(), c.variant);
    auto valid = (*spec)->Validate();
    EXPECT_TRUE(valid.has_value()) << valid.error().Message();

    const std::string got =
        (*spec)->String() + "\n\n" +
        platform::gojson::Marshal((*spec)->ToJSON(), {.indent = "  ", .final_newline = true});
    const fs::path golden = kGolden / (std::string(c.file) + ".golden");
    if (update) {
      fs::create_directories(kGolden);
      // The temporary stream is closed at the end of this statement, so the text is written out
      // before the comparison below reads the file back.
      std::ofstream(golden, std::ios::binary) << got;
    }
    EXPECT_EQ(got, ReadFile(golden));
  }
}

}  // namespace
}  // namespace api::convert
