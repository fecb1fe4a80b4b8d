/*
 * Checks the Image writer against the decoder and against golden files. The first test takes each
 * example through decoding, defaulting and YAML writing, compares the text with its golden file,
 * then reads both written forms back. The second builds an Image in memory and pins which empty
 * values keep their keys and which lose them.
 */
#include "api/v1alpha1/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/defaults.h"
#include "platform/fileio/fileio.h"

namespace api::v1alpha1 {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives empty text, so a missing golden file shows up as a text
// mismatch.
std::string FileText(const fs::path& p) { return platform::fileio::ReadFile(p.string()).value_or(""); }

// A failed decode is recorded and gives an empty Image, so the caller carries on; a strict
// complaint fails the test too, but the object is still returned.
Image DecodeImage(const std::string& text) {
  auto d = NewSchemeAndCodecs()->Decode(text);
  if (!d) {
    ADD_FAILURE() << d.error().Message();
    return {};
  }
  // The streamed message is evaluated only when the expectation fails, so an empty Strict is not
  // dereferenced.
  EXPECT_FALSE(d->Strict) << d->Strict->Message();
  return d->Object;
}

// Every example, defaulted, is written as its golden file, and the written text reads back as
// the same object in both forms. OZV_UPDATE_GOLDEN=1 rewrites the golden files.
TEST(Writer, ExamplesRoundTripThroughGoldenFiles) {
  const fs::path examples = fs::path(OZV_SOURCE_DIR) / "examples";
  const fs::path golden_dir = fs::path(OZV_TEST_SRCDIR) / "testdata" / "golden";
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  int seen = 0;
  for (const auto& e : fs::directory_iterator(examples)) {
    const auto ext = e.path().extension();
    if (ext != ".yaml" && ext != ".json") continue;
    ++seen;
    SCOPED_TRACE(e.path().filename().string());
    Image img = DecodeImage(FileText(e.path()));
    // Defaults go in before writing, so the golden files hold them. The objects read back below
    // are not defaulted again: they match because the defaults are in the text.
    SetObjectDefaults_Image(img);
    auto yaml = MarshalYAML(img);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
    // Only the stem is kept, so x.json and x.yaml would both be checked against x.yaml.
    const fs::path golden = golden_dir / (e.path().stem().string() + ".yaml");
    if (update) {
      // The temporary stream closes at the end of its statement, so the comparison below reads the
      // finished file.
      fs::create_directories(golden_dir);
      std::ofstream(golden, std::ios::binary) << *yaml;
    }
    EXPECT_EQ(*yaml, FileText(golden));
    // Read back, the text gives the same object (a quantity compares by its written form).
    EXPECT_EQ(ToJSON(DecodeImage(*yaml)), ToJSON(img));
    EXPECT_EQ(ToJSON(DecodeImage(MarshalJSON(img))), ToJSON(img));
  }
  // Without a minimum, an empty examples directory would pass with nothing checked.
  EXPECT_GE(seen, 8);
}

TEST(Writer, OmitRules) {
  Image img;
  EXPECT_EQ(MarshalJSON(img), R"({"metadata":{"creationTimestamp":null}})");

  // Each emplace makes a value that is present but empty: packages stays as {} while its empty
  // list goes. Inside list entries, enabled and integerValue are written even when false or 0,
  // unlike the empty strings beside them.
  img.Spec.OSSpec.Name = "windows";
  img.Spec.CustomOVFProperties.emplace();
  img.Spec.Packages.emplace();
  img.Spec.Packages->Present.emplace();
  img.Spec.RepositorySpec.emplace();
  img.Spec.RepositorySpec->Repomds = {{Repomd{.Name = "r", .BaseURL = "", .Enabled = false, .Snapshot = ""}}};
  img.Spec.WindowsRegistries = {{WindowsRegistry{.Key = "k", .Name = "", .Type = "", .StringValue = "", .IntegerValue = 0}}};
  EXPECT_EQ(MarshalJSON(img),
            R"({"metadata":{"creationTimestamp":null},"spec":{"osSpec":{"name":"windows",)"
            R"("gandrelPath":""},"packages":{},"repositorySpec":{"repomds":[{"name":"r",)"
            R"("enabled":false}]},"windowsRegistries":[{"key":"k","integerValue":0}],)"
            R"("customOVFProperties":{}}})");

  img.Spec.CustomOVFProperties->Dravo.Version = 19;
  img.Spec.DiskSize = *platform::quantity::Parse("40Gi");
  EXPECT_EQ(ToJSON(img)["spec"]["customOVFProperties"].dump(), R"({"dravo":{"version":19}})");
  EXPECT_EQ(ToJSON(img)["spec"]["diskSize"], "40Gi");
}

}  // namespace
}  // namespace api::v1alpha1
