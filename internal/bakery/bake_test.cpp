// The Linux bake over stand-in stages: the order of the stages and the clean-ups, what the flavour
// is given, where the graph gets the add-on registry, and which metadata files a bake leaves.

#include "internal/bakery/bake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "internal/bakery/metadata.h"
#include "internal/docker/solve.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/buildkit/testing.h"
#include "internal/gates/gates.h"
#include "pkg/types/feature_flags.h"
#include "pkg/types/variants.h"
#include "platform/oci/testutil.h"
#include "platform/testing/log.h"

namespace internal::bakery {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;
using platform::context::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::unique_ptr<pkg::types::AnyBakeSpecs> VariantSpecs(const std::string& variant) {
  auto s = pkg::types::NewSpecs(variant);
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// A rhel-9 specification on the stub OS image and a plain Kubernetes distribution, both pushed to env.
errors::Result<std::unique_ptr<pkg::types::AnyBakeSpecs>> RhelOnStubImages(internal::docker::testing::StubEngine& env) {
  namespace stub = internal::docker::testing;
  auto os = env.Push("os", {stub::StubRoot()});
  if (!os) return errors::Fail(os.error());
  auto k8s = env.Push("k8s", {stub::DistributionRoot(R"({"kubernetes":"v1.36.0","cni_plugins":"v1","containerd":"v2"})")});
  if (!k8s) return errors::Fail(k8s.error());
  auto spec = VariantSpecs("rhel-9");
  auto& rhel = dynamic_cast<pkg::types::RhelBakeSpecs&>(*spec);
  rhel.OSSpecs.Image = *os;
  rhel.KubernetesSpec.Image = *k8s;
  return spec;
}

// The stages of one bake, each writing what it was asked into calls; failures by name.
struct Recorder {
  std::vector<std::string> calls;
  std::string fail;  // the stage that fails
  docker::LinuxBakerInput input;
  std::optional<llb::State> sysprep_state;
  std::map<std::string, std::string> k8s_config = {
      {"kubernetes", "v1.36.0+corvan.1"}, {"cni_plugins", "v1.5.0"}, {"containerd", "v2.0.1"}};

  errors::Status Maybe(const std::string& stage) {
    calls.push_back(stage);
    if (fail == stage) return errors::Fail(errors::New(stage + " broke"));
    return {};
  }

  LinuxBakeStages Stages();
};

class FakeFlavour : public docker::LinuxBaker {
 public:
  explicit FakeFlavour(Recorder* r) : r_(r) {}
  llb::State ApplyCompliance(const llb::State& state) override {
    r_->calls.push_back("compliance");
    return state.Mkdir("/compliance", 0755);
  }
  errors::Result<llb::State> GetRawState(const Context&) override {
    if (auto st = r_->Maybe("raw"); !st) return errors::Fail(st.error());
    return llb::Image("registry.invalid/os:1");
  }
  errors::Status SysPrep(const Context&, const llb::State& state, const std::string& dir) override {
    r_->sysprep_state = state;
    if (auto st = r_->Maybe("sysprep"); !st) return st;
    std::ofstream(fs::path(dir) / "package_list.json") << "[]";
    return {};
  }

 private:
  Recorder* r_;
};

LinuxBakeStages Recorder::Stages() {
  LinuxBakeStages s;
  s.start_engine = [this](const Context&, const std::string&) -> errors::Result<StartedEngine> {
    if (auto st = Maybe("engine"); !st) return errors::Fail(st.error());
    return StartedEngine{nullptr, [this]() -> errors::Status {
                           calls.push_back("engine closed");
                           return {};
                         }};
  };
  s.kubernetes_image = [this](const Context&, const std::string& image,
                              std::shared_ptr<const pkg::types::FeatureFlags>) -> errors::Result<docker::KubernetesImage> {
    if (auto st = Maybe("k8s " + image); !st) return errors::Fail(st.error());
    return docker::KubernetesImage{k8s_config, llb::Image("registry.invalid/k8s:1")};
  };
  s.brisco_layer = [this](const Context&, const pkg::types::List<pkg::types::BriscoPackageLayerSpec>& addons,
                          const std::string& os_image,
                          const llb::State&) -> errors::Result<docker::BriscoLayer> {
    if (auto st = Maybe("addons " + std::to_string(addons.size()) + " on " + os_image); !st)
      return errors::Fail(st.error());
    return docker::BriscoLayer{[this] { calls.push_back("addons cleaned"); },
                               llb::Image("registry.invalid/addon-registry:1")};
  };
  s.linux_baker = [this](const Context&,
                         const docker::LinuxBakerInput& in) -> errors::Result<std::unique_ptr<docker::LinuxBaker>> {
    input = in;
    if (auto st = Maybe("flavour"); !st) return errors::Fail(st.error());
    return std::unique_ptr<docker::LinuxBaker>(std::make_unique<FakeFlavour>(this));
  };
  return s;
}

class LinuxBakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<platform::oci::testing::TempDir>();
    artifacts_ = (fs::path(dir_->path()) / "artifacts").string();
    fs::create_directories(artifacts_);
  }

  BakeOpts Opts(bool rootless) {
    BakeOpts o;
    o.ArtifactsDir = artifacts_;
    auto flags = std::make_shared<pkg::types::FeatureFlags>();
    flags->Flags.Mutable()[pkg::types::FFRootlessBuildkit] = rootless;
    o.FeatureFlags = flags;
    o.Rootless = gates::ResolveRootless(flags.get());
    o.KubernetesVersion = {"v1.36.0+corvan.1", pkg::versiongate::SourceAnnotation};
    o.VersionGates = pkg::versiongate::NewVersionGates(o.KubernetesVersion, {pkg::versiongate::WithOSName("lumora")});
    return o;
  }

  std::vector<std::string> Artefacts() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(artifacts_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<platform::oci::testing::TempDir> dir_;
  std::string artifacts_;
};

TEST_F(LinuxBakeTest, StagesRunInOrderAndCleanUpsRunLastFirst) {
  auto spec = VariantSpecs("lumora-5");
  auto& lumora = dynamic_cast<pkg::types::LumoraBakeSpecs&>(*spec);
  lumora.SnapshotRepoURL = "https://snapshots.invalid/lumora";
  lumora.SnapshotUpdateNumber = "17";
  lumora.AppendBriscoPackageLayer({"tools", "corvan/tools", "/bundles/tools.tar", ""});
  Recorder r;
  platform::testing::CapturedLog log;
  ASSERT_TRUE(BakeLinux(Context::Background(), *spec, Opts(true), r.Stages()));

  EXPECT_THAT(r.calls, ElementsAre("engine", "k8s " + spec->Kubernetes().Image, "addons 1 on " + spec->OS().Image,
                                   "flavour", "raw", "compliance", "sysprep", "addons cleaned", "engine closed"));
  EXPECT_EQ(r.input.OSName, "lumora");
  EXPECT_EQ(r.input.SnapshotPin, "https://snapshots.invalid/lumora");
  EXPECT_EQ(r.input.SnapshotUpdateNumber, "17");
  EXPECT_EQ(r.input.KubernetesDistributionImage, spec->Kubernetes().Image);
  EXPECT_EQ(r.input.DiskLayout, spec->Disk().Layout);

  // The add-on registry lands in the Kubernetes layer, which sits on the OS state.
  ASSERT_TRUE(r.sysprep_state);
  auto def = r.sysprep_state->Marshal();
  ASSERT_TRUE(def) << def.error().Message();
  const std::string dump = def->Dump();
  EXPECT_THAT(dump, HasSubstr("/var/lib/registry/"));
  EXPECT_THAT(dump, HasSubstr("registry.invalid/addon-registry:1"));
  EXPECT_THAT(dump, HasSubstr("/compliance"));

  EXPECT_THAT(Artefacts(), ElementsAre(kBakeSpecsFile, kManifestFile, "package_list.json", kVersionGatesFile));
  const std::string text = log.str();
  for (const char* m : {"Starting BuildKit-based image baking", "starting embedded in-process BuildKit",
                        "Snapshot pin extracted from Lumora specs", "snapshotUpdateNumber=17",
                        "Processing SDK-provided Brisco addons", "Brisco addon registry layer merged into k8sRaw",
                        "GetRawState completed successfully"})
    EXPECT_THAT(text, HasSubstr(m));
}

TEST_F(LinuxBakeTest, SnapshotPinPerOperatingSystem) {
  struct Case {
    std::string variant;
    std::string pin;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"ubuntu-24.04", "20250101T000000Z", "Snapshot pin extracted from Ubuntu specs"},
           {"rhel-9", "", "No snapshot pin found for OS"},
           // The bake gets the address as given; the log shows it without its password.
           {"lumora-5", "https://bob:pw-snap@snapshots.invalid/lumora",
            "snapshotRepoURL=https://bob:xxxxx@snapshots.invalid/lumora"},
       }) {
    SCOPED_TRACE(c.variant);
    auto spec = VariantSpecs(c.variant);
    if (auto* u = dynamic_cast<pkg::types::UbuntuBakeSpecs*>(spec.get())) u->SnapshotTimestamp = c.pin;
    if (auto* l = dynamic_cast<pkg::types::LumoraBakeSpecs*>(spec.get())) l->SnapshotRepoURL = c.pin;
    Recorder r;
    platform::testing::CapturedLog log;
    ASSERT_TRUE(BakeLinux(Context::Background(), *spec, Opts(false), r.Stages()));
    EXPECT_EQ(r.input.SnapshotPin, c.pin);
    EXPECT_EQ(r.input.SnapshotUpdateNumber, "");
    EXPECT_THAT(log.str(), HasSubstr(c.message));
    EXPECT_THAT(log.str(), Not(HasSubstr("pw-snap")));
    // No engine of its own and no add-on layer without add-ons.
    EXPECT_EQ(r.calls.front(), "k8s " + spec->Kubernetes().Image);
    EXPECT_THAT(r.calls, Not(::testing::Contains(HasSubstr("addons"))));
    ASSERT_TRUE(r.sysprep_state);
    EXPECT_THAT(r.sysprep_state->Marshal()->Dump(), Not(HasSubstr("/var/lib/registry/")));
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
  }
}

// Every failure: its message, the stages that ran, and the clean-ups of what had started.
TEST_F(LinuxBakeTest, FailuresStopTheBakeAndCleanUp) {
  struct Case {
    std::string fail;
    std::string message;
    std::vector<std::string> last_calls;  // what ran after the failing stage
  };
  const std::string k8s = "k8s " + VariantSpecs("lumora-5")->Kubernetes().Image;
  for (const auto& c : std::vector<Case>{
           {"engine", "start embedded buildkit: engine broke", {}},
           {k8s, "error baking kubernetes image: " + k8s + " broke", {"engine closed"}},
           {"flavour", "flavour broke", {"addons cleaned", "engine closed"}},
           {"raw", "raw broke", {"addons cleaned", "engine closed"}},
           {"sysprep", "error baking sysprep layer of lumora-5 image: sysprep broke", {"addons cleaned", "engine closed"}},
       }) {
    SCOPED_TRACE(c.fail);
    auto spec = VariantSpecs("lumora-5");
    dynamic_cast<pkg::types::LumoraBakeSpecs&>(*spec).AppendBriscoPackageLayer({"tools", "corvan/tools", "/b.tar", ""});
    Recorder r;
    r.fail = c.fail;
    platform::testing::CapturedLog log;
    auto st = BakeLinux(Context::Background(), *spec, Opts(true), r.Stages());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    auto at = std::find(r.calls.begin(), r.calls.end(), c.fail);
    ASSERT_NE(at, r.calls.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, r.calls.end()), c.last_calls);
    // Metadata files come only after a successful generalisation step.
    EXPECT_TRUE(Artefacts().empty());
    if (c.fail == "raw") {
      EXPECT_THAT(log.str(), HasSubstr("GetRawState failed"));
    }
  }
}

TEST_F(LinuxBakeTest, RefusalsBeforeAnyStage) {
  auto flags_on = Opts(true).FeatureFlags;
  struct Case {
    std::string variant;
    bool rootless_decided;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"windows-2022", true, "BuildkitBaker requires AnyLinuxBakeSpecs, got pkg::types::WindowsBakeSpecs"},
           {"lumora-5", false,
            "BAKER_FF_ROOTLESS_BUILDKIT is set but BakeOpts.Rootless was never resolved — construct it with "
            "gates.ResolveRootless"},
       }) {
    SCOPED_TRACE(c.variant);
    auto spec = VariantSpecs(c.variant);
    Recorder r;
    BakeOpts o = Opts(c.rootless_decided);
    o.FeatureFlags = flags_on;
    auto st = BakeLinux(Context::Background(), *spec, o, r.Stages());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(r.calls.empty());
  }
}

// A metadata file that cannot be written stops the bake before the later ones.
TEST_F(LinuxBakeTest, MetadataFailuresStopBeforeLaterFiles) {
  auto spec = VariantSpecs("lumora-5");
  platform::testing::CapturedLog log;
  {
    Recorder r;
    r.k8s_config.erase("containerd");
    auto st = BakeLinux(Context::Background(), *spec, Opts(false), r.Stages());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("error generating OVF manifest: "));
    EXPECT_THAT(Artefacts(), ElementsAre("package_list.json"));
  }
  {
    // generated-specs.yaml is a directory: the first two files are written, the third fails.
    fs::create_directories(fs::path(artifacts_) / kBakeSpecsFile / "x");
    Recorder r;
    auto st = BakeLinux(Context::Background(), *spec, Opts(false), r.Stages());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("error writing final bake specs: "));
    EXPECT_TRUE(fs::is_regular_file(fs::path(artifacts_) / kVersionGatesFile));
  }
}

// A flavour that only gives the base image and solves what it is handed into rootfs.tar.
struct SolvingFlavour : docker::LinuxBaker {
  std::string image;
  llb::State ApplyCompliance(const llb::State& state) override { return state; }
  errors::Result<llb::State> GetRawState(const Context&) override { return llb::Image(image); }
  errors::Status SysPrep(const Context& ctx, const llb::State& state, const std::string& dir) override {
    auto r = docker::BuildState(ctx, dir + "/rootfs.tar", {}, state);
    if (!r) return errors::Fail(r.error());
    return {};
  }
};

// The real stages with the solving flavour.
LinuxBakeStages SolvingStages() {
  LinuxBakeStages stages = LinuxBakeStages::Real();
  stages.linux_baker = [](const Context&,
                          const docker::LinuxBakerInput& in) -> errors::Result<std::unique_ptr<docker::LinuxBaker>> {
    auto f = std::make_unique<SolvingFlavour>();
    f->image = in.OSImage;
    return std::unique_ptr<docker::LinuxBaker>(std::move(f));
  };
  return stages;
}

// The real stages on stub images, solved by the embedded engine, with a flavour that only gives
// the base image and solves what it is handed: the distribution's metadata reaches the cache,
// the services, common steps and the Kubernetes layer are in the one solved root, and the
// metadata files follow.
TEST(LinuxBakeSolveTest, RealStagesOnStubImages) {
  namespace stub = internal::docker::testing;
  if (auto why = stub::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto env = stub::StubEngine::Start();
  ASSERT_TRUE(env) << env.error().Message();
  auto os = (*env)->Push("os", {stub::StubRoot()});
  ASSERT_TRUE(os) << os.error().Message();
  auto k8s = (*env)->Push(
      "k8s", {stub::DistributionRoot(R"({"kubernetes":"v1.36.0+corvan.1","cni_plugins":"v1.5.1","containerd":"v2.0.2"})")},
      {{docker::kKubernetesVersionAnnotation, "v1.36.0+corvan.1"}}, "v1.36.0_corvan.1");
  ASSERT_TRUE(k8s) << k8s.error().Message();

  platform::oci::testing::TempDir work;
  stub::ScopedCwd cwd(work.path());
  fs::create_directories("cache");
  fs::create_directories("out");
  auto spec = VariantSpecs("lumora-5");
  auto& lumora = dynamic_cast<pkg::types::LumoraBakeSpecs&>(*spec);
  lumora.OSSpecs.Image = *os;
  lumora.KubernetesSpec.Image = *k8s;
  lumora.MetadataSpec.Name = "lumora-5-amd64-v1.36.0-rel.1";
  lumora.ServiceList = {{"chronyd.service", "enabled", "", false}};

  LinuxBakeStages stages = SolvingStages();
  BakeOpts opts;
  opts.ArtifactsDir = "out";
  opts.FeatureFlags = std::make_shared<pkg::types::FeatureFlags>();
  ::testing::internal::CaptureStderr();
  auto st = BakeLinux((*env)->Ctx(), *spec, opts, stages);
  const std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message() << "\n" << progress;

  EXPECT_TRUE(fs::is_regular_file("cache/metadata/kubernetes_config.json"));
  auto tree = stub::ReadTree("out/rootfs.tar");
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_TRUE(tree->contains("usr/bin/kubelet")) << "the Kubernetes layer sits on the OS";
  EXPECT_FALSE(tree->contains("metadata")) << "the distribution's metadata stays out of the image";
  const std::string calls = stub::Calls(*tree);
  EXPECT_THAT(calls, HasSubstr("systemctl enable chronyd.service\n"));
  EXPECT_LT(calls.find("systemctl enable chronyd.service"), calls.find("systemctl enable logredirector.service"))
      << "services come before the common steps:\n" << calls;
  EXPECT_THAT(calls, HasSubstr("cloud-init clean --machine-id\n"));
  for (const char* f : {kManifestFile, kVersionGatesFile, kBakeSpecsFile})
    EXPECT_TRUE(fs::is_regular_file(fs::path("out") / f)) << f;
}

// A step that fails inside the image, and a registry that went away: the cause in the chain,
// the failing step's last lines in the progress, no metadata file.
TEST(LinuxBakeSolveTest, FailuresInsideTheSolve) {
  namespace stub = internal::docker::testing;
  if (auto why = stub::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto env = stub::StubEngine::Start();
  ASSERT_TRUE(env) << env.error().Message();
  auto specs = RhelOnStubImages(**env);
  ASSERT_TRUE(specs) << specs.error().Message();
  auto spec = std::move(*specs);
  platform::oci::testing::TempDir work;
  stub::ScopedCwd cwd(work.path());
  fs::create_directories("cache");
  fs::create_directories("out");
  BakeOpts opts;
  opts.ArtifactsDir = "out";

  struct FailingStep : SolvingFlavour {
    llb::State ApplyCompliance(const llb::State& state) override {
      return state.Run("/bin/sh -c 'echo first line; echo the last words; exit 7'").Root();
    }
  };
  LinuxBakeStages stages = SolvingStages();
  stages.linux_baker = [](const Context&,
                          const docker::LinuxBakerInput& in) -> errors::Result<std::unique_ptr<docker::LinuxBaker>> {
    auto f = std::make_unique<FailingStep>();
    f->image = in.OSImage;
    return std::unique_ptr<docker::LinuxBaker>(std::move(f));
  };
  ::testing::internal::CaptureStderr();
  auto failed = BakeLinux((*env)->Ctx(), *spec, opts, stages);
  const std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("error baking sysprep layer of rhel-9 image: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("exit status 7; last output:"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("the last words"));
  EXPECT_THAT(progress, HasSubstr("the last words"));
  EXPECT_FALSE(fs::exists("out/manifest.json"));

  (*env)->StopRegistry();
  ::testing::internal::CaptureStderr();
  auto gone = BakeLinux((*env)->Ctx(), *spec, opts, SolvingStages());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), StartsWith("error baking kubernetes image: "));
  EXPECT_FALSE(fs::exists("out/manifest.json"));
}

// Without the rootless decision every solve goes to the host's daemon at its default address:
// here a daemon of the test's own, in a child with /run of its own.
TEST(LinuxBakeSolveTest, DaemonRoadWhenNotRootless) {
  namespace stub = internal::docker::testing;
  if (auto why = stub::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  platform::oci::testing::TempDir work;
  const std::string dir = work.path();
  std::string err = buildkit::testing::InPrivateRun([&]() -> std::string {
    auto env = stub::StubEngine::Start();
    if (!env) return "stub engine: " + env.error().Message();
    auto specs = RhelOnStubImages(**env);
    if (!specs) return "push failed: " + specs.error().Message();
    auto spec = std::move(*specs);
    auto ctx = Context::Background();
    fs::create_directories("/run/buildkit");
    auto worker = buildkit::buildRuncWorker(ctx, dir + "/daemon");
    if (!worker) return "worker: " + worker.error().Message();
    auto controller = platform::buildengine::control::Controller::Open(*worker);
    if (!controller) return "controller: " + controller.error().Message();
    auto server = platform::buildengine::daemon::Server::Listen(**controller, "unix:///run/buildkit/buildkitd.sock");
    if (!server) return "listen: " + server.error().Message();
    std::thread serving([s = server->get()] { s->Serve(); });
    struct Stop {
      platform::buildengine::daemon::Server* s;
      std::thread* t;
      ~Stop() {
        s->Stop();
        t->join();
      }
    } stop{server->get(), &serving};

    stub::ScopedCwd cwd(dir);
    fs::create_directories("cache");
    fs::create_directories("out");
    BakeOpts opts;
    opts.ArtifactsDir = "out";
    ::testing::internal::CaptureStderr();
    auto st = BakeLinux(ctx, *spec, opts, SolvingStages());
    const std::string progress = ::testing::internal::GetCapturedStderr();
    if (!st) return "bake: " + st.error().Message() + "\n" + progress;
    if (!fs::is_regular_file("out/rootfs.tar") || !fs::is_regular_file("out/manifest.json")) return "no artefacts";
    return "";
  });
  EXPECT_EQ(err, "");
}

// Artefacts on a file system that fills up: the generalisation step's export fails with the
// cause in the chain, and no metadata file is written.
TEST(LinuxBakeSolveTest, ArtefactsDirectoryThatFillsUp) {
  namespace stub = internal::docker::testing;
  if (auto why = stub::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  platform::oci::testing::TempDir work;
  const std::string dir = work.path();
  std::string err = buildkit::testing::InPrivateRun([&]() -> std::string {
    auto env = stub::StubEngine::Start();
    if (!env) return "stub engine: " + env.error().Message();
    auto specs = RhelOnStubImages(**env);
    if (!specs) return "push failed: " + specs.error().Message();
    auto spec = std::move(*specs);
    stub::ScopedCwd cwd(dir);
    fs::create_directories("cache");
    fs::create_directories("out");
    if (::mount("tmpfs", "out", "tmpfs", 0, "size=256k,mode=0755") != 0) return "mount tmpfs failed";
    BakeOpts opts;
    opts.ArtifactsDir = "out";
    ::testing::internal::CaptureStderr();
    auto st = BakeLinux((*env)->Ctx(), *spec, opts, SolvingStages());
    ::testing::internal::GetCapturedStderr();
    if (st) return "the bake succeeded on a full file system";
    const std::string msg = st.error().Message();
    if (!msg.starts_with("error baking sysprep layer of rhel-9 image: ") ||
        msg.find("o space left on device") == std::string::npos)
      return "unexpected error: " + msg;
    for (const char* f : {kManifestFile, kVersionGatesFile, kBakeSpecsFile})
      if (fs::exists(fs::path("out") / f)) return std::string("left behind: ") + f;
    return "";
  });
  EXPECT_EQ(err, "");
}

TEST(ResolveKubernetesVersionTest, ReadsTheSpecificationsImageAndName) {
  auto spec = VariantSpecs("lumora-5");
  auto* base = dynamic_cast<pkg::types::BaseBakeSpecs*>(spec.get());
  // Nothing listens on port 1: the annotation cannot be read, so the name decides.
  base->KubernetesSpec.Image = "127.0.0.1:1/kubernetes:v1.36.0";
  base->MetadataSpec.Name = "lumora-immutable-5-amd64-v1.36.0---corvan.1";
  auto v = ResolveKubernetesVersion(Context::Background(), *spec);
  EXPECT_EQ(v.Source, pkg::versiongate::SourceFallback);
  EXPECT_THAT(v.Raw, HasSubstr("1.36.0"));
}

}  // namespace
}  // namespace internal::bakery
