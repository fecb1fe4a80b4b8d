// The SDK bake over stand-in host stages: the order of its steps, what it hands to the disk and
// OVA stages, the dry run, the isolated working directory and debug logging, and the failures
// that stop it before anything is created.

#include "pkg/sdk/bake.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/errortypes/errortypes.h"
#include "pkg/file/lockdir.h"
#include "pkg/sdk/bake_internal.h"
#include "pkg/types/errors.h"
#include "pkg/types/variants.h"
#include "platform/fileio/fileio.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace pkg::sdk {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
using internal::bakery::BakeOpts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::unique_ptr<pkg::types::AnyBakeSpecs> Specs(const std::string& name, const std::string& variant = "lumora-5") {
  auto s = pkg::types::NewSpecs(variant);
  EXPECT_TRUE(s) << s.error().Message();
  dynamic_cast<pkg::types::BaseBakeSpecs&>(**s).MetadataSpec.Name = name;
  return std::move(*s);
}

std::shared_ptr<pkg::types::FeatureFlags> Flags(bool rootless) {
  auto f = std::make_shared<pkg::types::FeatureFlags>();
  f->Flags.Mutable()[pkg::types::FFRootlessBuildkit] = rootless;
  return f;
}

// Runs each test in a fresh working directory and records the stages a bake reaches.
class SDKBakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cwd_.ok()); }

  // Stand-in stages; fail names the one that fails.
  BakeOption Stages(std::shared_ptr<pkg::types::FeatureFlags> flags, std::string fail = "") {
    return [this, flags, fail](bakeOpt& o) {
      o.featureFlags = flags;
      auto step = [this, fail](const std::string& name) -> errors::Status {
        calls_.push_back(name);
        if (name == fail) return errors::Fail(errors::New(name + " broke"));
        return {};
      };
      o.stages.preflight = [step](const internal::gates::RootlessDecision&) { return step("preflight"); };
      o.stages.ensure_rootless = [step] { return step("ensure"); };
      o.stages.checks = [this, step](const std::string& dir, const internal::gates::RootlessDecision&,
                                     const pkg::types::FeatureFlags*) {
        checked_dir_ = dir;
        return step("checks");
      };
      o.stages.resolve_version = [step](const platform::context::Context&, const pkg::types::AnyBakeSpecs&) {
        (void)step("version");
        return pkg::versiongate::KubernetesVersion{"v1.36.0+corvan.1", pkg::versiongate::SourceAnnotation};
      };
      o.stages.ova = [this, step](const pkg::types::AnyBakeSpecs&, const BakeOpts& opts) {
        bake_opts_ = opts;
        ova_cwd_ = fs::current_path().string();
        return step("ova");
      };
    };
  }

  platform::testing::TempDir dir_{"sdk-bake"};
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
  std::vector<std::string> calls_;
  std::string checked_dir_;
  std::string ova_cwd_;
  std::optional<BakeOpts> bake_opts_;
};

TEST_F(SDKBakeTest, NilSpecsFailBeforeAnyOption) {
  bool ran = false;
  auto r = Bake(nullptr, {[&ran](bakeOpt&) { ran = true; }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "specs cannot be nil");
  EXPECT_FALSE(ran);
  auto v = Validate(nullptr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "specs cannot be nil");
}

TEST_F(SDKBakeTest, DryRunReturnsThePlannedPathsAndCreatesNothing) {
  platform::testing::CapturedLog log;
  struct Case {
    std::vector<BakeOption> options;
    std::string ova, manifest, specs;
  };
  for (auto& c : std::vector<Case>{
           {{WithArtifactsDir("out")}, "out/node-rel.1.ova", "out/manifest.json", "out/generated-specs.yaml"},
           {{}, "artifacts/node-rel.1.ova", "artifacts/manifest.json", "artifacts/generated-specs.yaml"},
       }) {
    c.options.push_back(WithDryRun(true));
    c.options.push_back(Stages(Flags(false)));
    auto spec = Specs("node-rel.1");
    auto r = Bake(spec.get(), c.options);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->OVAPath, c.ova);
    EXPECT_EQ((*r)->MetadataPath, c.manifest);
    EXPECT_EQ((*r)->SpecsPath, c.specs);
    EXPECT_EQ((*r)->WorkDir, "");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The image name becomes a directory and file names: a name that is not one path element is
// refused by the validation, before any stage runs and before any directory is made, also in a
// dry run.
TEST_F(SDKBakeTest, UnsafeImageNamesAreRefusedBeforeAnythingIsCreated) {
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "a/b", "../escape", "tab\there", "", std::string("nul\0x", 5)}) {
    SCOPED_TRACE(name);
    for (bool dry : {false, true}) {
      auto spec = Specs(name);
      auto r = Bake(spec.get(), {WithArtifactsDir("out"), WithDryRun(dry), Stages(Flags(true))});
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), pkg::types::ErrMetadataNameUnsafe) ||
                  errors::Is(r.error(), pkg::types::ErrMetadataNameRequired))
          << r.error().Message();
    }
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SDKBakeTest, HandsTheResolvedValuesToTheDiskAndOVAStages) {
  auto spec = Specs("lumora-immutable-5-amd64-v1.36.0-rel.1");
  auto flags = Flags(false);
  auto r = Bake(spec.get(), {WithBuildCARootExtra("PEM"), Stages(flags)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(calls_, ElementsAre("checks", "version", "ova"));
  EXPECT_EQ(checked_dir_, "artifacts");
  ASSERT_TRUE(bake_opts_);
  // The stages write into a folder of the artefacts folder's name staged beside it.
  EXPECT_THAT(bake_opts_->ArtifactsDir,
              ::testing::MatchesRegex("\\.artifacts\\.bake-[A-Za-z0-9]{6}/artifacts"));
  EXPECT_EQ(bake_opts_->BuildCARootExtra, "PEM");
  EXPECT_EQ(bake_opts_->FeatureFlags, flags);
  EXPECT_EQ(bake_opts_->KubernetesVersion.Raw, "v1.36.0+corvan.1");
  ASSERT_TRUE(bake_opts_->VersionGates);
  EXPECT_TRUE(pkg::versiongate::IsEnabled(bake_opts_->VersionGates.get(), pkg::versiongate::LumoraUsrReadOnly));
  EXPECT_FALSE(bake_opts_->Rootless.Enabled());
  // Everything the disk stage fills is still empty.
  EXPECT_EQ(bake_opts_->CARoot, "");
  EXPECT_FALSE(bake_opts_->Partitions);
  EXPECT_FALSE(bake_opts_->Rootfs);
  EXPECT_EQ((*r)->OVAPath, "artifacts/lumora-immutable-5-amd64-v1.36.0-rel.1.ova");
  EXPECT_GT((*r)->Duration.count(), 0);
}

// What the stages write appears in the artefacts folder only once the bake succeeded, all at once;
// a failed bake leaves none of it (the empty folder the check made stays, as a later bake takes
// it). The metadata files the stages could not write are named in the result.
TEST_F(SDKBakeTest, ArtefactsAppearTogetherOrNotAtAll) {
  for (const std::string fail : {"ova", ""}) {
    SCOPED_TRACE(fail);
    bool hidden = false;
    auto spec = Specs("node-rel.1");
    auto r = Bake(
        spec.get(),
        {WithArtifactsDir("out/node"), Stages(Flags(true), fail), [&](bakeOpt& o) {
           o.stages.checks = nullptr;
           auto ova = o.stages.ova;
           o.stages.ova = [&, ova](const pkg::types::AnyBakeSpecs& s, const BakeOpts& b) {
             for (const char* f : {"node.ova", "node.ova.sha256", "manifest.json",
                                   "version_gates.json", "generated-specs.yaml", "kernel_config"})
               std::ofstream(b.ArtifactsDir + "/" + f) << f;
             hidden = fs::is_empty("out/node");
             return ova(s, b);
           };
         }});
    EXPECT_TRUE(hidden);
    std::vector<std::string> in_out;
    for (const auto& e : fs::directory_iterator("out"))
      in_out.push_back(e.path().filename().string());
    EXPECT_EQ(in_out, std::vector<std::string>{"node"});
    if (!fail.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(fs::is_empty("out/node"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(platform::fileio::ReadFile("out/node/node.ova").value_or(""), "node.ova");
    EXPECT_EQ((*r)->ArtifactsDir, "out/node");
    EXPECT_EQ((*r)->MissingMetadata,
              (std::vector<std::string>{"kernel_tunables.tgz", "package_list.json",
                                        "repo_sources.tgz", "system_info.json"}));
  }
}

// A bake killed once its artefacts were in place leaves its staging folder empty beside them: the
// next bake there removes it, also when it is itself refused (into that very folder), and also
// when it bakes another image beside it; another image's killed staging that holds its folder
// stays for that image's next bake.
TEST_F(SDKBakeTest, AKilledBakesEmptyStagingFolderGoesWithTheNextBake) {
  const auto plant = [] {
    fs::create_directories("out/node");
    std::ofstream("out/node/node.ova") << "ova";
    fs::create_directories("out/.node.bake-Killed");
    fs::create_directories("out/.third.bake-Killed/third");
  };
  const auto left = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("out"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  platform::testing::CapturedLog log;
  plant();
  auto spec = Specs("node-rel.1");
  auto refused = Bake(spec.get(), {WithArtifactsDir("out/node"), Stages(Flags(true)),
                                   [](bakeOpt& o) { o.stages.checks = nullptr; }});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("artefacts folder not empty"));
  EXPECT_EQ(left(), (std::vector<std::string>{".third.bake-Killed", "node"}));
  EXPECT_THAT(log.str(), HasSubstr("msg=\"removed the staging folder of an interrupted bake\" "
                                   "dir=out/.node.bake-Killed\n"));

  plant();
  auto other = Specs("other-rel.1");
  auto baked = Bake(other.get(), {WithArtifactsDir("out/other"), Stages(Flags(true)),
                                  [](bakeOpt& o) { o.stages.checks = nullptr; }});
  ASSERT_TRUE(baked) << baked.error().Message();
  EXPECT_EQ(left(), (std::vector<std::string>{".third.bake-Killed", "node", "other"}));
}

// An artefacts folder spelt with a slash after it is that folder: its files are put in its place,
// and a link spelt so is refused before any stage, as a link without the slash is.
TEST_F(SDKBakeTest, AnArtefactsFolderSpeltWithATrailingSlash) {
  fs::create_directories("elsewhere");
  fs::create_directories("out");
  fs::create_directory_symlink("../elsewhere", "out/link");
  struct Case {
    std::string dir;
    std::string failure;  // "" for a bake that puts its files into dir
  };
  for (const auto& c : std::vector<Case>{
           {"out/node/", ""}, {"out/node/.", ""}, {"out/link/", "out/link: is a symbolic link"}}) {
    SCOPED_TRACE(c.dir);
    fs::remove_all("out/node");
    calls_.clear();
    auto spec = Specs("node-rel.1");
    auto r = Bake(spec.get(), {WithArtifactsDir(c.dir), Stages(Flags(true)), [](bakeOpt& o) {
                                 o.stages.checks = nullptr;
                                 auto ova = o.stages.ova;
                                 o.stages.ova = [ova](const pkg::types::AnyBakeSpecs& s,
                                                      const BakeOpts& b) {
                                   std::ofstream(b.ArtifactsDir + "/node.ova") << "ova";
                                   return ova(s, b);
                                 };
                               }});
    if (!c.failure.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.failure));
      EXPECT_EQ(calls_, (std::vector<std::string>{"preflight", "ensure"}));
      EXPECT_TRUE(fs::is_empty("elsewhere"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->ArtifactsDir, "out/node");
    EXPECT_EQ(platform::fileio::ReadFile("out/node/node.ova").value_or(""), "ova");
    std::vector<std::string> in_out;
    for (const auto& e : fs::directory_iterator("out"))
      in_out.push_back(e.path().filename().string());
    std::sort(in_out.begin(), in_out.end());
    EXPECT_EQ(in_out, (std::vector<std::string>{"link", "node"}));
  }
}

// Interrupted once the stages are done (they ignore the context then): nothing is put in place.
TEST_F(SDKBakeTest, StoppedBeforeThePutNothingAppears) {
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  auto spec = Specs("node-rel.1");
  auto r =
      Bake(spec.get(),
           {WithArtifactsDir("out/node"), Stages(Flags(true)), withContext(ctx), [&](bakeOpt& o) {
              o.stages.checks = nullptr;
              o.stages.ova = [cancel = cancel](const pkg::types::AnyBakeSpecs&, const BakeOpts& b) {
                std::ofstream(b.ArtifactsDir + "/node.ova") << "ova";
                cancel();
                return platform::errors::Status{};
              };
            }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(fs::is_empty("out/node"));
  EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 1);
}

// Interrupted while the Kubernetes version was looked up (which never fails: a look-up cut short
// gives the fallback): the bake stops there, before the disk stage and its staging folder.
TEST_F(SDKBakeTest, StoppedDuringTheVersionLookUpNoDiskStageRuns) {
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  auto spec = Specs("node-rel.1");
  auto r = Bake(spec.get(), {WithArtifactsDir("out/node"), Stages(Flags(false)), withContext(ctx),
                             [&, cancel = cancel](bakeOpt& o) {
                               o.stages.resolve_version = [this, cancel](const platform::context::Context&,
                                                                         const pkg::types::AnyBakeSpecs&) {
                                 calls_.push_back("version");
                                 cancel();
                                 return pkg::versiongate::KubernetesVersion{"v1.36.0", pkg::versiongate::SourceFallback};
                               };
                             }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(calls_, (std::vector<std::string>{"checks", "version"}));
  EXPECT_FALSE(fs::exists("out/node"));
  EXPECT_TRUE(!fs::exists("out") || fs::is_empty("out")) << "no staging folder is left";
}

TEST_F(SDKBakeTest, FailuresAndTheStepsThatRan) {
  struct Case {
    bool rootless;
    std::string fail;
    std::string message;
    std::vector<std::string> calls;
  };
  for (const auto& c : std::vector<Case>{
           {true, "preflight", "rootless preflight: preflight broke", {"preflight"}},
           {true, "ensure", "rootless re-exec: ensure broke", {"preflight", "ensure"}},
           {true, "checks", "pre-bake checks failed: checks broke", {"preflight", "ensure", "checks"}},
           {false, "ova", "ova broke", {"checks", "version", "ova"}},
       }) {
    SCOPED_TRACE(c.fail);
    calls_.clear();
    auto spec = Specs("node-rel.1");
    auto r = Bake(spec.get(), {Stages(Flags(c.rootless), c.fail)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(calls_, c.calls);
  }
}

// Interrupted before the bake starts its work (while the configuration was read): no stage runs.
// The rootless re-execution above all would start the bake afresh in a new program that knows
// nothing of the signal.
TEST_F(SDKBakeTest, StoppedBeforeTheStartNoStageRuns) {
  for (bool rootless : {true, false}) {
    SCOPED_TRACE(rootless);
    calls_.clear();
    auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
    cancel();
    auto spec = Specs("node-rel.1");
    auto r =
        Bake(spec.get(), {WithArtifactsDir("out/node"), Stages(Flags(rootless)), withContext(ctx)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context canceled");
    EXPECT_EQ(calls_, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("out"));
  }
}

// One bake per working directory, whoever calls the bake: while another process holds it, a bake
// there fails at once, naming it, before any stage; with its own working directory it runs.
TEST_F(SDKBakeTest, AWorkingDirectoryAnotherBakeUsesIsRefusedAtOnce) {
  platform::testing::LockHeldElsewhere other(fs::absolute(pkg::cache::kWorkLock).string());
  ASSERT_TRUE(other.held());
  auto spec = Specs("node-rel.1");
  auto r = Bake(spec.get(), {WithArtifactsDir("out"), Stages(Flags(true))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "another bake is using " + fs::current_path().string());
  EXPECT_TRUE(errors::Is(r.error(), pkg::errortypes::ErrFolderInUse));
  EXPECT_EQ(calls_, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("out"));
  platform::testing::TempDir tmp("sdk-tmp");
  platform::testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto isolated = Bake(spec.get(), {WithArtifactsDir("out"), Stages(Flags(true)),
                                    [](bakeOpt& o) { o.isolatedWorkdir = true; }});
  EXPECT_TRUE(isolated) << isolated.error().Message();
}

// The real pre-bake check: an artefacts directory below a regular file cannot be made.
TEST_F(SDKBakeTest, PreBakeChecksWrapTheirCause) {
  std::ofstream("file") << "x";
  auto spec = Specs("node-rel.1");
  auto r = Bake(spec.get(), {WithArtifactsDir("file/out"), Stages(Flags(true)), [](bakeOpt& o) {
                               o.stages.checks = nullptr;
                             }});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("pre-bake checks failed: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("file/out"));
}

TEST_F(SDKBakeTest, IsolatedWorkingDirectoryLivesForTheBakeOnly) {
  platform::testing::TempDir tmp("sdk-tmp");
  platform::testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
  for (const std::string fail : {"", "ova"}) {
    SCOPED_TRACE(fail);
    auto spec = Specs("node-rel.1");
    auto r = Bake(spec.get(), {WithArtifactsDir("out"), Stages(Flags(false), fail),
                               [](bakeOpt& o) { o.isolatedWorkdir = true; }});
    EXPECT_EQ(r.has_value(), fail.empty());
    // The stages ran in a fresh directory with its own cache folder, the artefacts directory
    // made absolute against the caller's working directory.
    EXPECT_THAT(ova_cwd_, StartsWith(tmp.path() + "/baker-bake-"));
    EXPECT_EQ(checked_dir_, (fs::path(dir_.path()) / "out").string());
    EXPECT_EQ(fs::path(bake_opts_->ArtifactsDir).parent_path().parent_path(),
              fs::path(dir_.path()));
    EXPECT_EQ(fs::path(bake_opts_->ArtifactsDir).filename(), "out");
    if (r) {
      EXPECT_EQ((*r)->WorkDir, ova_cwd_);
    }
    // Afterwards: back where it was, the directory gone.
    EXPECT_EQ(fs::current_path(), fs::path(dir_.path()));
    EXPECT_FALSE(fs::exists(ova_cwd_));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// The working directories of bakes killed before their clean-up go at the next bake's start; a
// live bake's (locked) stays, also while another bake starts beside it.
TEST_F(SDKBakeTest, IsolatedWorkingDirectoriesOfKilledBakesAreCleared) {
  platform::testing::TempDir tmp("sdk-tmp");
  platform::testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
  const fs::path t = tmp.path();
  fs::create_directories(t / "baker-bake-killed" / "cache");
  std::ofstream(t / "baker-bake-killed" / "cache" / "raw-disk.img") << "disk";
  fs::create_directories(t / "baker-bake-living");
  fs::create_directories(t / "outside");
  fs::create_directory_symlink(t / "outside", t / "baker-bake-linked");
  const int live = ::open((t / "baker-bake-living").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  bool own_kept = false;
  auto spec = Specs("node-rel.1");
  auto r = Bake(spec.get(), {Stages(Flags(false)), [](bakeOpt& o) { o.isolatedWorkdir = true; },
                             [&](bakeOpt& o) {
                               auto ova = o.stages.ova;
                               o.stages.ova = [&, ova](const pkg::types::AnyBakeSpecs& s, const BakeOpts& b) {
                                 // Another bake starting now.
                                 pkg::file::RemoveUnlockedDirs(t.string(), "baker-bake-", nullptr);
                                 own_kept = fs::is_directory(fs::current_path() / "cache");
                                 return ova(s, b);
                               };
                             }});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(own_kept);
  EXPECT_FALSE(fs::exists(t / "baker-bake-killed"));
  EXPECT_TRUE(fs::is_directory(t / "baker-bake-living"));
  EXPECT_TRUE(fs::is_symlink(t / "baker-bake-linked"));
  EXPECT_TRUE(fs::is_directory(t / "outside"));
  EXPECT_FALSE(fs::exists((*r)->WorkDir));
  ::close(live);
}

TEST_F(SDKBakeTest, IsolatedWorkingDirectoryThatCannotBeMade) {
  platform::testing::ScopedEnv env("TMPDIR", (fs::path(dir_.path()) / "missing").c_str());
  auto spec = Specs("node-rel.1");
  auto r = Bake(spec.get(), {Stages(Flags(false)), [](bakeOpt& o) { o.isolatedWorkdir = true; }});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed to create bake working directory: "));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(fs::current_path(), fs::path(dir_.path()));
}

TEST_F(SDKBakeTest, DebugLoggingGoesToTheWriterForTheBakeOnly) {
  platform::testing::CapturedLog outer;
  std::ostringstream debug;
  auto spec = Specs("node-rel.1");
  auto r = Bake(spec.get(), {WithLogWriter(debug), Stages(Flags(false)), [](bakeOpt& o) { o.debugLogging = true; }});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(debug.str(), HasSubstr("level=DEBUG msg=\"resolved gate\" gate=\"rootless-buildkit: disabled\""));
  // The feature flags are logged before the debug logger takes over; the logger is back after.
  EXPECT_THAT(outer.str(), HasSubstr("feature flag"));
  EXPECT_THAT(outer.str(), Not(HasSubstr("resolved gate")));
  platform::slog::Debug("after the bake");
  EXPECT_THAT(outer.str(), HasSubstr("after the bake"));
  EXPECT_THAT(debug.str(), Not(HasSubstr("after the bake")));
}

TEST(ClearBuildKitCacheTest, EmptiesTheEmbeddedEnginesStateOrReportsTheDaemon) {
  platform::testing::TempDir data("sdk-xdg");
  platform::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  const fs::path state = fs::path(data.path()) / "buildkit";
  fs::create_directories(state / "snapshots");
  {
    platform::testing::ScopedEnv on("BAKER_FF_ROOTLESS_BUILDKIT", "true");
    auto st = ClearBuildKitCache(platform::context::Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(fs::is_directory(state));
    // Emptied but for its lock file, which an engine starting meanwhile waits on.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"lock"});
  }
  // Without the flag the daemon's cache is asked for; a failure is wrapped.
  platform::testing::ScopedEnv off("BAKER_FF_ROOTLESS_BUILDKIT", nullptr);
  if (fs::exists("/run/buildkit/buildkitd.sock")) GTEST_SKIP() << "a build daemon listens on this host";
  auto st = ClearBuildKitCache(platform::context::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("sdk/clear_buildkit_cache: "));
}

}  // namespace
}  // namespace pkg::sdk
