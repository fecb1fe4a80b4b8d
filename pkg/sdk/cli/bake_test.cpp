// The configuration wrapper: which SDK options its own become, where the artefacts of a
// configuration go, and the reader's failures.

#include "pkg/sdk/cli/bake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/sdk/bake_internal.h"
#include "pkg/file/path.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace pkg::sdk::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the SDK options on a default bakeOpt, so that a test can read the fields they set instead
// of comparing function objects.
bakeOpt Applied(const std::vector<BakeOption>& opts) {
  bakeOpt o;
  for (const auto& f : opts) f(o);
  return o;
}

std::string Config(const std::string& name) {
  return "metadata:\n  name: " + name +
         "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: 127.0.0.1:1/os:5\n"
         "  kubernetesSpec:\n    image: 127.0.0.1:1/k8s:v1.36.0\n";
}

const Option kDryRun = [](cliConfig& c) { c.dryRun = true; };

TEST(ToSDKOptsTest, OnlyTheSetFieldsBecomeOptions) {
  std::ostringstream log;
  struct Case {
    std::vector<Option> in;
    size_t count;
  };
  // The count shows what is passed on: an option given an empty text yields 0 entries, just like
  // no option at all, while two set fields yield 2.
  for (const auto& c : std::vector<Case>{
           {{}, 0},
           {{WithArtifactsDir(""), WithBuildCARootExtra("")}, 0},
           {{WithArtifactsDir("out"), WithBuildCARootExtra("PEM")}, 2},
           {{[&log](cliConfig& c) { c.logWriter = &log; }, kDryRun}, 2},
       }) {
    EXPECT_EQ(toSDKOpts(c.in).size(), c.count);
  }
  // Two directories in one list: the later "b" overwrites "a", and a single SDK option comes out
  // for the field.
  auto o = Applied(toSDKOpts({WithArtifactsDir("a"), WithArtifactsDir("b"), WithBuildCARootExtra("PEM"), kDryRun}));
  EXPECT_EQ(o.artifactsDir, "b");
  EXPECT_EQ(o.buildCARootExtra, "PEM");
  EXPECT_TRUE(o.dryRun);
  // A zero-length bundle does not reach the bake: the default stays.
  EXPECT_EQ(Applied(toSDKOpts({WithBuildCARootExtra("")})).buildCARootExtra, "");
  // The command's context reaches the bake: cancelling it is seen there.
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  auto with_ctx = toSDKOpts({withContext(ctx)});
  ASSERT_EQ(with_ctx.size(), 1u);
  // The option is applied before the cancel call, so the second check on the context shows that
  // the copy held by bakeOpt shares its cancellation with the caller's.
  const bakeOpt applied = Applied(with_ctx);
  EXPECT_FALSE(applied.ctx.Cancelled());
  cancel();
  EXPECT_TRUE(applied.ctx.Cancelled());
  // Without the option the bake has a context of its own, untouched by the cancel call above.
  EXPECT_FALSE(Applied(toSDKOpts({})).ctx.Cancelled());
}

// Gives each test a temporary working directory with one valid configuration in it. The member
// order matters: cwd_ is built from dir_'s path, and members are destroyed in reverse, so cwd_
// goes before the folder it points at.
class BakeFromConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    // The relative name lands in the temporary folder, because the members are built before SetUp
    // runs.
    std::ofstream("node.yaml") << Config("node-rel.1");
  }
  platform::testing::TempDir dir_{"sdk-cli"};
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
  platform::testing::CapturedLog log_;
};

TEST_F(BakeFromConfigTest, ArtefactsGoBelowTheImageName) {
  struct Case {
    std::vector<Option> options;
    std::string dir;
  };
  // Only a directory that is not empty gets the image name joined on; the other two rows end at
  // the SDK's default without it.
  for (const auto& c : std::vector<Case>{
           {{WithArtifactsDir("out"), kDryRun}, "out/node-rel.1"},
           {{kDryRun}, "./artifacts"},
           {{WithArtifactsDir(""), kDryRun}, "./artifacts"},
       }) {
    auto r = BakeFromConfig("node.yaml", c.options);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->ArtifactsDir, c.dir);
    EXPECT_EQ((*r)->OVAPath, pkg::file::Join(c.dir, "node-rel.1.ova"));
  }
  // The dry run reports its paths but must not create the directory.
  EXPECT_FALSE(fs::exists("out"));
}

TEST_F(BakeFromConfigTest, ReaderFailuresNameThePathAsGiven) {
  fs::create_directory("dir.yaml");
  std::ofstream("bad.yaml") << "metadata: [\n";
  // This file can be read and converted; its name is refused later by the bake's validation, so
  // the expected text lacks the "failed to parse config file" prefix.
  std::ofstream("unsafe.yaml") << Config("../up");
  struct Case {
    std::string path;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           // The path as given, then the reader's cleaned path; the cause names it no more.
           {"", "failed to parse config file : reading config file \".\": is a directory"},
           {"./missing.yaml",
            "failed to parse config file ./missing.yaml: reading config file \"missing.yaml\": no such file or directory"},
           {"dir.yaml",
            "failed to parse config file dir.yaml: reading config file \"dir.yaml\": is a directory"},
           {"bad.yaml", "failed to parse config file bad.yaml: decoding config file \"bad.yaml\": "},
           {"unsafe.yaml", "bakery/bake_specs: validation failed: bakery/bake_specs: metadata.name cannot name the image's files: \"../up\" holds a \"/\""},
       }) {
    SCOPED_TRACE(c.path);
    // No dry run here: each row has to fail before the bake makes anything.
    auto r = BakeFromConfig(c.path, {WithArtifactsDir("out")});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.prefix));
  }
  EXPECT_FALSE(fs::exists("out"));
  // Joining "out" with the name "../up" would lead out of the artefacts directory to "up", so that
  // must not exist either.
  EXPECT_FALSE(fs::exists("up"));
}

}  // namespace
}  // namespace pkg::sdk::cli
