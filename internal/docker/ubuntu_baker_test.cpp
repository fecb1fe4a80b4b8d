// The Ubuntu flavour: construction, the raw graph, hardening and system preparation. The graphs
// are pinned as canonical dumps (OZV_UPDATE_GOLDEN=1 rewrites testdata/*.dump; review the
// diff) and solved whole on the stub Ubuntu root in the bake driver's order, where stand-ins log
// their argument vectors and bash, jq and GNU sed/find are real.

#include "internal/docker/ubuntu_baker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <list>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/docker/apt_repositories.h"
#include "internal/docker/sysctl.h"
#include "internal/docker/sysprep.h"
#include "internal/docker/tasks.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/texts.h"
#include "internal/docker/ubuntu_packages.h"
#include "internal/docker/xfsprogs.h"
#include "platform/oci/digest.h"
#include "platform/process/process.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Dir;
using testing::File;

// The .invalid domain is reserved and resolves nowhere, which suits tests that compose and marshal
// graphs without pulling the image. It is part of the pinned dumps, so changing it changes them.
constexpr char kUbuntuGoldenImage[] = "registry.invalid/stub/os:golden";

// Sets the flag explicitly in both cases, so "off" is a stored false and differs from having no
// flags at all, which callers test with a null pointer.
std::shared_ptr<pkg::types::FeatureFlags> OfflineRepoFlags(bool on) {
  auto flags = std::make_shared<pkg::types::FeatureFlags>();
  flags->Flags = std::map<std::string, bool>{{pkg::types::FFUbuntuOfflinePackageRepo, on}};
  return flags;
}

// Two repositories as a construction leaves them, one with a fixed key instead of a fetched one.
std::shared_ptr<AptRepositories> KeyedAndUnkeyedRepos(const std::string& custom, const std::string& base) {
  auto repos = std::make_shared<AptRepositories>();
  // The two entries differ on purpose: the keyed one has one suite, a keyring path and the
  // snapshot option, the other two suites, two components and neither of those.
  AptRepositorySpec keyed{.Name = "Vendor", .URL = "http://127.0.0.1:9/vendor", .Suites = {"jammy"},
                          .Components = {"main"}, .SignedByPath = AptKeyringPath("vendor"), .Snapshot = "yes"};
  AptRepositorySpec unkeyed{.Name = "Mirror", .URL = "http://127.0.0.1:9/mirror", .Suites = {"jammy", "jammy-updates"},
                            .Components = {"main", "universe"}};
  // custom and base are the lifecycle words of the two repository groups; they decide what the
  // clean-up step does after the bake.
  auto cfg = generateRepositoryLifecycleFlags({keyed, unkeyed}, {}, {}, {}, custom, base);
  EXPECT_TRUE(cfg);
  repos->RepoConfigs = *cfg;
  EXPECT_TRUE(initCustomDebPackageRepos(*repos, {{.Spec = keyed, .KeyBytes = "\x99key"}, {.Spec = unkeyed}}));
  return repos;
}

// The solved test looks for these values again: RootID behind root=, the console parameter at the
// end of the kernel line, and Fstab as the whole of /etc/fstab.
const RootlessGRUBIdentity kUbuntuGrubIdentity{.RootID = "UUID=1111-root",
                                               .BootUUID = "2222-boot",
                                               .KernelParameters = {"console=ttyS0,115200n8"},
                                               .Fstab = "UUID=1111-root / xfs defaults 0 1\n"};

// Every option: snapshot pin, keyed and unkeyed repositories removed / re-enabled after the bake,
// present packages with and without a version, an absent baseline package, kernel tunables, the
// offline repository, the rootless boot loader and in-graph partitions.
BasicBakerInput EveryOption(const std::string& image) {
  BasicBakerInput in;
  in.OSName = "ubuntu";
  in.OSVersion = "22.04";
  in.OSImage = image;
  in.KubernetesDistributionImage = "registry.invalid/stub/k8s:1";
  in.CARoot = "FINAL CA\n";
  in.BuildCARoot = "BUILD CA\n";
  in.Sysctls = {{"vm.swappiness", "10"}};
  // One entry per form of the install argument: the first becomes htop-extra=2.0-1, the second
  // plain ripgrep.
  in.CustomPackages.Present = {{"htop-extra", "2.0-1"}, {"ripgrep", ""}};
  // Ends up in a separate apt-get remove after the install.
  in.CustomPackages.Absent = {{"nano", ""}};
  in.FeatureFlags = OfflineRepoFlags(true);
  in.RootlessGRUB = std::make_shared<RootlessGRUBIdentity>(kUbuntuGrubIdentity);
  // A relative path, resolved against the working directory that RunSysPrepIn sets. Partitions
  // itself stays null here, so tests that want images assign it.
  in.PartitionsDir = "cache/partitions";
  return in;
}

// Leaves flags, repositories, tunables, boot loader and partitions at their defaults, so the graph
// holds just what the release needs by itself.
BasicBakerInput NoOption(const std::string& image, const std::string& version) {
  BasicBakerInput in;
  in.OSName = "ubuntu";
  in.OSVersion = version;
  in.OSImage = image;
  in.CARoot = "FINAL CA\n";
  in.BuildCARoot = "BUILD CA\n";
  return in;
}

std::unique_ptr<UbuntuBaker> MakeUbuntuBaker(const BasicBakerInput& in, const std::string& timestamp,
                                             std::shared_ptr<AptRepositories> repos = nullptr) {
  auto made = NewUbuntuBaker(Context::Background(), in, timestamp);
  // EXPECT is used because ASSERT macros work only in functions returning void; the null result
  // lets each caller stop with an ASSERT of its own.
  EXPECT_TRUE(made) << made.error().Message();
  if (!made) return nullptr;
  // Ownership moves over as the base type, and the cast brings back the concrete one, whose public
  // fields the tests read and replace.
  std::unique_ptr<UbuntuBaker> baker(dynamic_cast<UbuntuBaker*>(made->release()));
  if (baker && repos) {
    // Both places are replaced together, because Config carries its own copy of the repository
    // settings beside the configurator.
    baker->RepoConfigurator = repos;
    baker->Config.PackageRepoSrcConfig = repos->RepoConfigs;
  }
  return baker;
}

std::unique_ptr<UbuntuBaker> EveryOptionBaker(const std::string& image) {
  // "remove" covers the added repositories and "reenableAfterBake" the distribution's own;
  // StepOrder finds the resulting clean-up steps and EveryOptionOn2204 their effect.
  return MakeUbuntuBaker(EveryOption(image), "20240102T030405Z",
                         KeyedAndUnkeyedRepos("remove", "reenableAfterBake"));
}

// The flavour's own part of the graph: raw state, hardening, preparation up to the final solve.
llb::State FlavourGraph(UbuntuBaker& baker) {
  auto raw = baker.GetRawState(Context::Background());
  EXPECT_TRUE(raw) << raw.error().Message();
  if (!raw) return {};
  // Hardening follows the raw state directly. The common and Kubernetes steps that DriverGraph
  // puts in between are left out, so changes to them do not disturb the pinned dumps.
  auto prepared = baker.SysPrepState(baker.ApplyCompliance(*raw));
  EXPECT_TRUE(prepared) << prepared.error().Message();
  return prepared ? *prepared : llb::State();
}

std::string UbuntuGraphDump(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

// The names of the graph's steps in chain order.
std::vector<std::string> StepNames(const llb::State& st) {
  std::vector<std::string> names;
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  if (!def) return names;
  // A step without a name contributes an empty text, so an index in the list is still the step's
  // position in the graph.
  for (const auto& op : def->OpsJSON()) names.push_back(op.value("name", ""));
  return names;
}

// The position of the first step name starting with prefix (-1 when there is none).
long StepAt(const std::vector<std::string>& names, const std::string& prefix) {
  // Returns the first match, so a prefix has to be long enough to tell apart steps that begin
  // alike. The -1 for a missing step sorts before each real index, and an EXPECT_LT on its left
  // side would pass; callers check for that separately.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].starts_with(prefix)) return static_cast<long>(i);
  return -1;
}

// ---- construction -------------------------------------------------------------------------------

TEST(UbuntuBakerTest, ConstructorFillsTheConfigurationAndLogs) {
  BasicBakerInput in = EveryOption("registry.invalid/ubuntu:22.04");
  // Empty objects are enough for these three: the test compares pointers, to show that the baker
  // holds the very objects of the input.
  in.VersionGates = std::make_shared<pkg::versiongate::VersionGates>();
  in.Partitions = std::make_shared<PartitionBuildSpec>();
  in.Rootfs = std::make_shared<ConfigTreeOnly>();
  platform::testing::CapturedLog log;
  // The blanks around the timestamp show that it is neither trimmed nor refused.
  auto baker = MakeUbuntuBaker(in, " 20240102T030405Z ");
  ASSERT_TRUE(baker);
  const LinuxBakerConfig& c = baker->Config;
  EXPECT_EQ(c.OSName, "ubuntu");
  EXPECT_EQ(c.OSVersion, "22.04");
  EXPECT_EQ(c.OSImage, "registry.invalid/ubuntu:22.04");
  // Not set by the constructor, like UsrFilesystem and Immutable below, so the defaults must come
  // through.
  EXPECT_EQ(c.DiskSize, "");
  EXPECT_EQ(c.KubernetesDistributionImage, "registry.invalid/stub/k8s:1");
  EXPECT_EQ(c.CARoot, "FINAL CA\n");
  EXPECT_EQ(c.BuildCARoot, "BUILD CA\n");
  EXPECT_EQ(c.CustomSysctls, MergeSysctls(kUbuntuBaseSysctls, in.Sysctls));
  // A literal line beside the comparison above, which would also hold if the merge dropped the
  // custom tunable in both places.
  EXPECT_THAT(c.CustomSysctls, HasSubstr("vm.swappiness=10\n"));
  EXPECT_EQ(c.CustomPackages.Present.size(), 2u);
  EXPECT_EQ(c.CustomPackages.Absent.size(), 1u);
  EXPECT_EQ(c.UsrFilesystem, "");
  EXPECT_FALSE(c.Immutable);
  EXPECT_EQ(baker->SnapshotTimestamp, " 20240102T030405Z ");
  auto* repos = dynamic_cast<AptRepositories*>(baker->RepoConfigurator.get());
  ASSERT_NE(repos, nullptr);
  EXPECT_EQ(c.PackageRepoSrcConfig, repos->RepoConfigs);
  EXPECT_EQ(baker->VersionGates, in.VersionGates);
  EXPECT_EQ(baker->FeatureFlags, in.FeatureFlags);
  EXPECT_EQ(baker->RootlessGRUB, in.RootlessGRUB);
  EXPECT_EQ(baker->Partitions, in.Partitions);
  EXPECT_EQ(baker->PartitionsDir, "cache/partitions");
  EXPECT_EQ(baker->Rootfs, in.Rootfs);
  // The log puts quotes around a value only where it needs them: the release appears bare, the
  // timestamp with its blanks quoted.
  EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"Creating new Ubuntu baker\" osVersion=22.04\n"));
  EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"Creating UbuntuBaker instance\" snapshotTimestamp=\" 20240102T030405Z \"\n"));

  // Without custom tunables the base text is kept byte for byte, tabs included.
  auto plain = MakeUbuntuBaker(NoOption("img", "24.04"), "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Config.CustomSysctls, kUbuntuBaseSysctls);
}

TEST(UbuntuBakerTest, ConstructorRefusals) {
  struct Case {
    const char* what;
    std::function<void(BasicBakerInput&)> change;
    // Compared as the start of the message, so a case may leave out the part that deeper code
    // words.
    std::string want;
  } cases[] = {
      {"no image", [](BasicBakerInput& in) { in.OSImage = ""; },
       "ubuntu baker: invalid basic baker input: docker/baker: OSImage is required"},
      {"no version", [](BasicBakerInput& in) { in.OSVersion = ""; },
       "ubuntu baker: invalid basic baker input: docker/baker: OSVersion is required"},
      {"bad lifecycle",
       [](BasicBakerInput& in) {
         in.RepositorySpec.Debs = {{.Name = "x", .URL = "http://127.0.0.1:9/x", .Suites = {"s"}, .Components = {"c"}}};
         // The base lifecycle is the one at fault here, and the message has to name that group and
         // the word.
         in.RepositorySpec.BaseRepoLifecycle = "sometimes";
       },
       "ubuntu baker: configure apt repositories: unknown repository lifecycle state for Base Repos: sometimes"},
      {"slug leaving sources.list.d",
       [](BasicBakerInput& in) {
         // A name of two dots would turn into a path component that climbs out of the sources
         // directory.
         in.RepositorySpec.Debs = {{.Name = "..", .URL = "http://127.0.0.1:9/x", .Suites = {"s"}, .Components = {"c"}}};
       },
       "ubuntu baker: configure apt repositories: "},
  };
  for (const auto& c : cases) {
    // Each case spoils one thing in an otherwise valid input, so no other check can be the one
    // that refuses it.
    BasicBakerInput in = NoOption("img", "22.04");
    c.change(in);
    auto baker = NewUbuntuBaker(Context::Background(), in, "");
    ASSERT_FALSE(baker) << c.what;
    EXPECT_THAT(baker.error().Message(), ::testing::StartsWith(c.want)) << c.what;
  }
  // The timestamp goes between the quotes of an APT setting: nothing may end the value or the line.
  for (const char* bad : {"x\";\nAcquire::http::Proxy \"http://127.0.0.1:1", "2024\n", "a\\b", "\r"}) {
    // The samples cover a quote followed by a second setting, a trailing line break, a backslash
    // and a carriage return.
    auto baker = NewUbuntuBaker(Context::Background(), NoOption("img", "22.04"), bad);
    ASSERT_FALSE(baker) << bad;
    // The opening quote after "timestamp" belongs to the quoted form of the value, which keeps a
    // line break in it from splitting the message.
    EXPECT_THAT(baker.error().Message(), ::testing::StartsWith("ubuntu baker: invalid snapshot timestamp \""));
  }
  // Empty, padded with a blank and a tab, and plain: the tab is the one control character that
  // FitsAptQuotes lets through.
  for (const char* fine : {"", " 20240102T030405Z\t", "20240102T030405Z"})
    EXPECT_TRUE(NewUbuntuBaker(Context::Background(), NoOption("img", "22.04"), fine)) << fine;
}

TEST(UbuntuBakerTest, TheFactoryMakesItWithTheSnapshotPin) {
  LinuxBakerInput in;
  // Fills the base part of the factory's input; the pin is a field of the derived type and is set
  // separately.
  static_cast<BasicBakerInput&>(in) = NoOption("registry.invalid/ubuntu:24.04", "24.04");
  in.SnapshotPin = "20250101T000000Z";
  platform::testing::CapturedLog log;
  auto baker = NewLinuxBakerFactory(in).CreateLinuxBaker(Context::Background());
  ASSERT_TRUE(baker) << baker.error().Message();
  auto* ubuntu = dynamic_cast<UbuntuBaker*>(baker->get());
  ASSERT_NE(ubuntu, nullptr);
  // The factory has to carry SnapshotPin over into the constructor's timestamp argument; the log
  // line below records the same hand-over.
  EXPECT_EQ(ubuntu->SnapshotTimestamp, "20250101T000000Z");
  EXPECT_THAT(log.str(), HasSubstr("msg=\"Wiring snapshot timestamp into UbuntuBakerInput\" snapshotPin=20250101T000000Z\n"));
}

TEST(UbuntuBakerTest, RawStateRefusals) {
  // The trailing blank in "24.04 " shows that releases are compared exactly. The package cases
  // cover a shell command, a leading dash that apt-get would read as an option, a blank in a
  // version, and a line break in a name that is to be removed.
  struct Case {
    std::string version;
    pkg::types::PackageSpecs packages;
    std::string want;
  } cases[] = {
      {"20.04", {}, "unsupported ubuntu version: 20.04"},
      {"24.04 ", {}, "unsupported ubuntu version: 24.04 "},
      {"22.04", {.Present = {{"vim; rm -rf /", ""}}}, "docker: present package name \"vim; rm -rf /\""},
      {"22.04", {.Present = {{"-oDebug::pkgProblemResolver=1", ""}}}, "docker: present package name"},
      {"24.04", {.Present = {{"vim", "1 2"}}}, "docker: version \"1 2\" of present package \"vim\""},
      {"24.04", {.Absent = {{"a\nb", ""}}}, "docker: absent package name \"a\\nb\""},
  };
  for (const auto& c : cases) {
    BasicBakerInput in = NoOption("img", c.version);
    in.CustomPackages = c.packages;
    auto baker = MakeUbuntuBaker(in, "");
    // Construction accepts all of these inputs; the refusal belongs to GetRawState, which is where
    // the release and the package names are checked.
    ASSERT_TRUE(baker);
    auto raw = baker->GetRawState(Context::Background());
    ASSERT_FALSE(raw) << c.version;
    EXPECT_THAT(raw.error().Message(), ::testing::StartsWith(c.want)) << c.version;
  }
}

// ---- graph ----------------------------------------------------------------------------------------

TEST(UbuntuGraphTest, GraphsMatchTheirPinnedDumps) {
  struct Case {
    const char* file;
    std::unique_ptr<UbuntuBaker> baker;
  } cases[] = {
      {"ubuntu_every_option_2204.dump", EveryOptionBaker(kUbuntuGoldenImage)},
      {"ubuntu_no_option_2404.dump", MakeUbuntuBaker(NoOption(kUbuntuGoldenImage, "24.04"), "")},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.baker);
    // The whole flavour graph is composed afresh per case, so a change in any of its steps shows
    // up as a text difference in the dump.
    std::string got = UbuntuGraphDump(FlavourGraph(*c.baker));
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    // The stream is a temporary and closes at the end of this statement, so the comparison below
    // already reads the rewritten dump and passes.
    if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

TEST(UbuntuGraphTest, StepOrder) {
  auto every = EveryOptionBaker(kUbuntuGoldenImage);
  ASSERT_TRUE(every);
  auto names = StepNames(FlavourGraph(*every));
  // Looks a step up and fails the test if it is missing; without that, a vanished step would yield
  // -1 and slip through the order checks.
  auto at = [&](const std::string& prefix) {
    long i = StepAt(names, prefix);
    EXPECT_GE(i, 0) << prefix;
    return i;
  };
  // Packages: install, custom removal, forced removal; the 22.04 steps close the raw state.
  EXPECT_LT(at("RUN apt-get upgrade -y"), at("RUN apt-get install -y apt-transport-https"));
  // The first package of the install list is part of the prefix, which tells this step from other
  // apt-get installs.
  EXPECT_LT(at("RUN apt-get install -y apt-transport-https"), at("RUN apt-get remove -y nano"));
  EXPECT_LT(at("RUN apt-get remove -y nano"), at("RUN dpkg -r --force-depends ncat"));
  EXPECT_LT(at("RUN dpkg -r --force-depends ncat"), at("RUN sed -i -E '/^Depends:/"));
  // The last raw step of 22.04 has to come before the first hardening step.
  EXPECT_LT(at("RUN systemctl disable hv-kvp-daemon"), at("RUN sed -ri 's/.*Unattended-Upgrade::Remove-Unused-Kernel"));
  // Preparation: holds, offline repository, autoremove and the lists; export scripts, then the
  // repository clean-up, then the boot loader.
  EXPECT_LT(at("RUN sh -c 'set -o pipefail && dpkg-query"), at("RUN apt-get -y install --download-only"));
  EXPECT_LT(at("RUN apt-get -y install --download-only"), at("RUN apt-get -y autoremove"));
  EXPECT_LT(at("RUN apt-get -y autoremove"), at("RUN sh -c 'rm -rf /var/lib/apt/lists'"));
  EXPECT_LT(at("RUN /tmp/export-system-info.sh"), at("RUN /tmp/export-offline-packages.sh"));
  // This step carries a name of its own instead of the usual RUN form, and one step removes the
  // source entries of both repositories.
  const long cleanup = at("rm /etc/apt/sources.list.d/mirror.sources; rm /etc/apt/sources.list.d/vendor.sources");
  EXPECT_LT(at("RUN /tmp/export-offline-packages.sh"), cleanup);
  EXPECT_LT(cleanup, at("RUN find /etc/apt -maxdepth 2 -type f -name '*.disabled'"));
  EXPECT_LT(at("RUN find /etc/apt -maxdepth 2 -type f -name '*.disabled'"), at("RUN /tmp/mk-grub-cfg-rootless.sh"));

  // 24.04 without options: no removal, no forced removal, no offline repository, no boot loader.
  auto none = MakeUbuntuBaker(NoOption(kUbuntuGoldenImage, "24.04"), "");
  ASSERT_TRUE(none);
  auto plain = StepNames(FlavourGraph(*none));
  // The first two show that 24.04 has no removals of its own, ordinary or forced; the others
  // belong to options that are off, to 22.04, or to repository handling that was not asked for.
  for (const char* absent : {"RUN apt-get remove", "RUN dpkg -r", "RUN apt-get -y install --download-only",
                             "RUN /tmp/export-offline-packages.sh", "RUN /tmp/mk-grub-cfg-rootless.sh",
                             "RUN systemctl disable hv-kvp-daemon", "RUN sed -i -E 's/^(deb", "RUN find /etc/apt"})
    EXPECT_EQ(StepAt(plain, absent), -1) << absent;
  // Order matters, since the link cannot be created while the old /bin/sh is still in place.
  EXPECT_LT(StepAt(plain, "RUN rm /bin/sh"), StepAt(plain, "RUN ln -s /bin/bash /bin/sh"));
}

TEST(UbuntuGraphTest, OfflineRepositoryPerRelease) {
  struct Case {
    const char* version;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {"22.04", {"libelf-dev", "libglvnd-dev", "pkg-config", "linux-headers-generic", "linux-image-generic"}},
      {"24.04",
       {"libelf-dev", "libglvnd-dev", "pkg-config", "linux-headers-generic-hwe-24.04", "linux-image-generic-hwe-24.04"}},
      {"20.04", {}},
  };
  const llb::State image = llb::Image(kUbuntuGoldenImage);
  for (const auto& c : cases) {
    // A second call must give the same list, which a shared list that grew with each call would
    // not.
    for (int round = 0; round < 2; ++round) {  // composed afresh each time
      auto list = ubuntuOfflinePackages(c.version);
      if (c.want.empty()) {
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().Message(), std::string("unsupported ubuntu version: ") + c.version);
      } else {
        ASSERT_TRUE(list);
        EXPECT_EQ(*list, c.want);
      }
    }
    // Off, or no flags at all: nothing is added, whatever the release.
    const auto off = OfflineRepoFlags(false);
    // The element type is spelled out because a list of nullptr and a mutable pointer has no
    // common type to deduce. With the flag off even 20.04 succeeds.
    for (const pkg::types::FeatureFlags* flags : std::vector<const pkg::types::FeatureFlags*>{nullptr, off.get()}) {
      auto st = buildSysPrepOfflineRepoState(flags, c.version, image);
      ASSERT_TRUE(st);
      // States are compared through their dumps, so "nothing added" means the same text as the
      // untouched image.
      EXPECT_EQ(UbuntuGraphDump(*st), UbuntuGraphDump(image)) << c.version;
    }
    auto on = buildSysPrepOfflineRepoState(OfflineRepoFlags(true).get(), c.version, image);
    // With the flag on, success has to coincide with a supported release: true for 22.04 and
    // 24.04, false for 20.04.
    EXPECT_EQ(bool(on), !c.want.empty()) << c.version;
  }
  // An empty package list must not even leave the directory steps behind.
  EXPECT_EQ(UbuntuGraphDump(GetOfflinePackageRepoState({}, image)), UbuntuGraphDump(image));
}

// The forced removal's purge of the dpkg status file, run with the host's GNU sed.
TEST(UbuntuGraphTest, DependsPurgeTakesOnlyTheWholeName) {
  // The cases place the name first, in the middle, last and alone, with a constraint or an
  // architecture, and on either side of an alternative. The last three must not change: names that
  // merely contain it, other fields, and Pre-Depends.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Depends: libc6, ncat, perl\n", "Depends: libc6, perl\n"},
      {"Depends: ncat, perl\n", "Depends: perl\n"},
      {"Depends: libc6, ncat\n", "Depends: libc6\n"},
      {"Depends: ncat\n", ""},
      {"Depends: ncat (>= 7.9)\n", ""},
      {"Depends: libc6 (>= 2.34), ncat (>= 7.0), libncat-extra1\n", "Depends: libc6 (>= 2.34), libncat-extra1\n"},
      {"Depends: ncat:amd64 (= 7.9), perl\n", "Depends: perl\n"},
      {"Depends: ncat | netcat-openbsd, libc6\n", "Depends: netcat-openbsd, libc6\n"},
      {"Depends: netcat-openbsd | ncat, libc6\n", "Depends: netcat-openbsd, libc6\n"},
      {"Depends: a | ncat | b\n", "Depends: a | b\n"},
      {"Depends: libncat1, ncat-data, xncat\n", "Depends: libncat1, ncat-data, xncat\n"},
      {"Recommends: ncat\nDescription: uses ncat, a lot\n", "Recommends: ncat\nDescription: uses ncat, a lot\n"},
      {"Pre-Depends: ncat\n", "Pre-Depends: ncat\n"},
  };
  platform::oci::testing::TempDir dir;
  for (const auto& c : cases) {
    // The lines around the case catch a program that deletes too much, for instance one that takes
    // the following line along with an emptied Depends:.
    std::string path = dir.Write("status", "Package: p\n" + c.in + "Status: install ok installed\n");
    // sed gets the program as one argument without a shell, the same way forceRemoveDebPackage
    // hands it over in the graph.
    auto r = platform::process::RunProcess({"sed", "-i", "-E", dpkgStatusDependsPurge("ncat"), path}, "",
                                           std::chrono::seconds(10));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->out;
    EXPECT_EQ(testing::ReadHostFile(path), "Package: p\n" + c.want + "Status: install ok installed\n") << c.in;
  }
  // Characters of a package name that mean something to a regex are taken literally.
  std::string path = dir.Write("status", "Depends: gtk+3.0, gtkx3x0, libc6\n");
  auto r = platform::process::RunProcess({"sed", "-i", "-E", dpkgStatusDependsPurge("gtk+3.0"), path}, "",
                                         std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::ReadHostFile(path), "Depends: gtkx3x0, libc6\n");
}

// The scripts the image runs pass bash's parser and shellcheck.
TEST(UbuntuScriptsTest, ParseAndPassShellcheck) {
  // shellcheck is optional on the host; the bash syntax check below runs in either case.
  const bool shellcheck = platform::testing::RunShell("command -v shellcheck").status == 0;
  platform::oci::testing::TempDir dir;
  // The first element spells out the pair type for the whole list. Both the export scripts run
  // during the bake and the two scripts installed into the image are covered.
  for (auto [name, text] : {std::pair{"export-packages.sh", texts::kExportPackagesDeb},
                            {"export-kernel-config.sh", texts::kExportKernelConfig},
                            {"export-system-info.sh", texts::kExportSystemInfoDeb},
                            {"export-offline-packages.sh", texts::kExportOfflinePackages},
                            {"disable-cloud-init-networking", texts::kDisableCloudInitNetworking},
                            {"defer-cloud-init-generator", texts::kDeferCloudInitGenerator}}) {
    std::string path = dir.Write(name, text, 0755);
    auto parsed = platform::testing::RunShell("bash -n " + path);
    EXPECT_EQ(parsed.status, 0) << name << ": " << parsed.output;
    if (!shellcheck) continue;
    auto check = platform::testing::RunShell("shellcheck " + path);
    EXPECT_EQ(check.status, 0) << name << ": " << check.output;
  }
}

// The export scripts on awkward input, run on the host with their paths moved into a scratch
// directory: the JSON they write must parse and keep the texts as they were.
TEST(UbuntuScriptsTest, ExportScriptsWriteValidJSON) {
  if (platform::testing::RunShell("command -v jq").status != 0) GTEST_SKIP() << "needs jq";
  platform::oci::testing::TempDir dir;
  const std::string d = dir.path();
  // Rewrites the script's fixed paths, stores it under the given name and runs it with bash;
  // callers then read the results from the scratch directory.
  auto run = [&](std::string_view text, const std::string& name, int want_status = 0) {
    std::string script(text);
    for (auto [from, to] : {std::pair<std::string, std::string>{"/tmp/", d + "/"},
                            {"/opt/local-packages/", d + "/repo/"}, {"/etc/os-release", d + "/os-release"}}) {
      // The search resumes behind the inserted text. The scratch directory may itself lie under
      // /tmp, and looking at the replacement again would then never end.
      for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
        script.replace(at, from.size(), to);
    }
    // The scratch bin directory comes first in PATH, so the dpkg-query written there hides the
    // host's.
    auto r = platform::testing::RunShell("PATH=" + d + "/bin:$PATH bash " + dir.Write(name, script, 0755));
    // Only zero against non-zero counts, so the exact status of a failing script is free to
    // change.
    EXPECT_EQ(r.status != 0, want_status != 0) << name << ": " << r.output;
  };

  // A package listing that fails fails the export instead of giving an empty list.
  fs::create_directories(d + "/bin");
  dir.Write("bin/dpkg-query", "#!/bin/sh\necho 'dpkg-query: error: database locked' >&2\nexit 2\n", 0755);
  run(texts::kExportPackagesDeb, "packages.sh", 1);
  // A failed listing must leave no result either, or a later step could take an empty file for a
  // valid one.
  EXPECT_FALSE(fs::exists(d + "/installed-packages.json"));
  // Two records, of which the one marked not-installed has to be dropped. The other also shows the
  // renaming of architectures: arm64 becomes aarch64.
  dir.Write("bin/dpkg-query", "#!/bin/sh\nprintf 'installed\\tvim.arm64\\t2:9.1\\nnot-installed\\tgone.amd64\\t\\n'\n", 0755);
  run(texts::kExportPackagesDeb, "packages.sh");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadHostFile(d + "/installed-packages.json")),
            nlohmann::json::parse(R"([{"package":"vim.aarch64","version":"2:9.1"}])"));
  // The script's intermediate file has to be gone once the list is written.
  EXPECT_FALSE(fs::exists(d + "/installed-packages-raw.json"));

  // No index: an empty list.
  run(texts::kExportOfflinePackages, "offline.sh");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadHostFile(d + "/offline-packages.json")), nlohmann::json::array());
  // Stanzas closed by several blank lines or by the end of the file (no final line end), fields in
  // any order, padded values, a quote and a backslash in a version.
  fs::create_directories(d + "/repo");
  // Besides the layout, the three stanzas exercise the architecture names: all becomes noarch,
  // arm64 becomes aarch64, amd64 becomes x86_64.
  dir.Write("repo/Packages",
            "Package: a\nVersion: 1:2.0\"x\\y\nArchitecture: all\nDescription: first\n\n\n"
            "Architecture:  arm64 \nPackage: b\nVersion: 3\n\nPackage: c\nVersion: 4\nArchitecture: amd64");
  run(texts::kExportOfflinePackages, "offline.sh");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadHostFile(d + "/offline-packages.json")),
            nlohmann::json::parse(R"([{"package":"a.noarch","version":"1:2.0\"x\\y"},)"
                                  R"({"package":"b.aarch64","version":"3"},{"package":"c.x86_64","version":"4"}])"));

  // Release texts with quotes, a backslash and a tab.
  dir.Write("os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nPRETTY_NAME=\"A\\B\tC\"\n");
  run(texts::kExportSystemInfoDeb, "info.sh");
  // Parsing without exceptions gives a discarded value on bad input, so the assertion can print
  // the text the script really wrote.
  auto info = nlohmann::json::parse(testing::ReadHostFile(d + "/system_info.json"), nullptr, false);
  ASSERT_FALSE(info.is_discarded()) << testing::ReadHostFile(d + "/system_info.json");
  EXPECT_EQ(info["os"]["description"], "A\\B\tC");
  EXPECT_EQ(info["os"]["family"], "Debian");
  EXPECT_EQ(info["os"]["pkg_mgr"], "apt");
}

// Graph construction is deterministic: another process builds the same graph, digest for digest.
TEST(UbuntuGraphTest, DigestChild) {
  // This test is the child half of the comparison: it acts only when the variable names an output
  // file and is skipped in an ordinary run.
  const char* out = std::getenv("OZV_UBUNTU_DIGEST_OUT");
  if (!out) GTEST_SKIP() << "run by SameDigestInAnotherProcess";
  auto baker = EveryOptionBaker(kUbuntuGoldenImage);
  ASSERT_TRUE(baker);
  auto def = FlavourGraph(*baker).Marshal();
  ASSERT_TRUE(def && def->Result());
  // The digest goes to a file and not to standard output, where the test runner's own text would
  // surround it.
  std::ofstream(out) << def->Result()->digest;
}

TEST(UbuntuGraphTest, SameDigestInAnotherProcess) {
  auto baker = EveryOptionBaker(kUbuntuGoldenImage);
  ASSERT_TRUE(baker);
  auto def = FlavourGraph(*baker).Marshal();
  ASSERT_TRUE(def && def->Result());
  // The digest comes from the same options and image name as in DigestChild; if the two bakers
  // were set up differently, the comparison would say nothing about determinism.
  const std::string here = def->Result()->digest;
  platform::oci::testing::TempDir dir;
  for (int child = 0; child < 2; ++child) {
    std::string out = dir.path() + "/digest" + std::to_string(child);
    std::vector<std::string> env;
    // The child gets this process's environment with one variable added, the one that makes
    // DigestChild run.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("OZV_UBUNTU_DIGEST_OUT=" + out);
    // This very program, started afresh.
    auto r = platform::process::Run({"internal_docker_test", "--gtest_filter=UbuntuGraphTest.DigestChild"},
                                    {.env = env, .timeout = std::chrono::seconds(60), .path = "/proc/self/exe"});
    ASSERT_TRUE(r) << r.error().Message();
    // A child that fails has its output printed here, before the digest file is read.
    ASSERT_EQ(r->exit_code, 0) << r->out;
    EXPECT_EQ(testing::ReadHostFile(out), here) << "child " << child;
  }
}

// ---- whole graphs solved ------------------------------------------------------------------------

class UbuntuSolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the needed tools the engine is not started; SetUp checks the same conditions and
    // skips each test.
    if (!testing::Missing().empty() || access("/usr/bin/jq", X_OK) != 0) return;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    // Kept as a plain static pointer because the engine is shared by the tests of the suite;
    // TearDownTestSuite deletes it.
    env_ = env->release();
    for (const char* version : {"22.04", "24.04"}) {
      // 22.04 also carries what the partition images need: the ext4 tools and a source build of
      // xfsprogs.
      std::vector<testing::LayerEntry> partition_tools;
      if (std::string(version) == "22.04") {
        partition_tools = testing::HostPrograms({"/usr/sbin/mke2fs", "/usr/sbin/e2fsck"});
        // The configuration goes along with the programs, since mke2fs reads its file system
        // defaults from it.
        partition_tools.push_back(File("etc/mke2fs.conf", testing::ReadHostFile("/etc/mke2fs.conf")));
        for (auto& e : testing::XfsSourceBuildTools()) partition_tools.push_back(std::move(e));
      }
      // The layers are stacked into one image per release, and the returned reference is what the
      // baker later gets as OSImage. For 24.04 the tools layer is empty.
      auto ref = env_->Push(std::string("ubuntu-") + version, {testing::StubRoot(), testing::UbuntuStubRoot(),
                                                               testing::GrubRoot(), testing::UbuntuImageFiles(version),
                                                               partition_tools});
      ASSERT_TRUE(ref) << ref.error().Message();
      (*images_)[version] = *ref;
    }
    // The distribution layer is an image of its own, which DriverGraph merges on top of the
    // system.
    auto k8s = env_->Push("k8s", {testing::DistributionRoot("{}")});
    ASSERT_TRUE(k8s) << k8s.error().Message();
    (*images_)["k8s"] = *k8s;
  }
  static void TearDownTestSuite() {
    // Deleting is harmless when the suite was never started, as the pointer is then still null.
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "needs jq";
    // Past the two skips the tools are present, so a missing engine is a real failure of the
    // set-up and must not be skipped.
    ASSERT_NE(env_, nullptr);
  }

  // The bake driver's order: raw state, common system steps, the distribution layer merged on
  // top, Kubernetes steps, hardening, common preparation; the final state handed to SysPrep.
  static llb::State DriverGraph(UbuntuBaker& baker) {
    auto raw = baker.GetRawState(Context::Background());
    EXPECT_TRUE(raw) << raw.error().Message();
    // An empty state is returned after the failure above has been recorded, because this function
    // cannot use ASSERT.
    if (!raw) return {};
    llb::State s = CommonSysTasks(*raw);
    // Later inputs of the merge lie on top, so files of the distribution layer win over those of
    // the system.
    s = llb::Merge({s, llb::Image(images_->at("k8s"))});
    s = CommonK8sTasks(s);
    s = baker.ApplyCompliance(s);
    return CommonSysPrepTasks(s);
  }

  // SysPrep in a fresh working directory; returns it (with "mount", "artefacts" and the progress).
  std::string RunSysPrepIn(UbuntuBaker& baker, const llb::State& state, std::string* progress = nullptr,
                           platform::errors::Status* result = nullptr) {
    // A list keeps its elements in place, so this reference stays valid when a test prepares
    // several times. The directories live until the test object goes, since callers read the
    // returned path afterwards.
    auto& dir = dirs_.emplace_back();
    // SysPrep names "cache" as a local source relative to the working directory, so the directory
    // has to exist before the solve.
    fs::create_directories(dir.path() + "/cache");
    fs::create_directories(dir.path() + "/artefacts");
    // Relative paths of the baker, such as cache/partitions, now fall into this run's own
    // directory; the former directory returns at the end of the scope.
    testing::ScopedCwd cwd(dir.path());
    platform::errors::Status st;
    // The solve reports its progress on standard error, which is captured to a file and returned
    // as text for RunVertices.
    std::string out = testing::CaptureStderr(dir.path() + "/progress",
                                             [&] { st = baker.SysPrep(env_->Ctx(), state, dir.path() + "/artefacts"); });
    // A caller that passes result expects to judge the outcome, possibly a failure; otherwise the
    // preparation must succeed, and the last 8000 characters of progress are printed if it does
    // not.
    if (result)
      *result = st;
    else
      EXPECT_TRUE(st) << st.error().Message() << "\n" << out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
    if (progress) *progress = out;
    return dir.path();
  }

  static testing::StubEngine* env_;
  static std::map<std::string, std::string>* images_;
  std::list<platform::oci::testing::TempDir> dirs_;
};
testing::StubEngine* UbuntuSolveTest::env_ = nullptr;
// Allocated once and kept for the life of the process, so no static destructor runs on it.
std::map<std::string, std::string>* UbuntuSolveTest::images_ = new std::map<std::string, std::string>;

std::vector<std::string> CallLines(const std::string& calls) {
  std::vector<std::string> lines;
  std::istringstream in(calls);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log of calls is searched the same way as the step names, with -1 for a call that was never
// made.
long CallAt(const std::vector<std::string>& lines, const std::string& prefix) {
  return StepAt(lines, prefix);
}

// Broken JSON gives a discarded value instead of an exception, so the comparison that follows
// fails and names the difference.
nlohmann::json ReadJSON(const std::string& path) {
  return nlohmann::json::parse(testing::ReadHostFile(path), nullptr, false);
}

TEST_F(UbuntuSolveTest, EveryOptionOn2204) {
  // The image reference is the one pushed for this release during the set-up of the suite.
  auto baker = EveryOptionBaker(images_->at("22.04"));
  ASSERT_TRUE(baker);
  // An xfs root: Ubuntu's images come from xfsprogs built from (a stand-in) source.
  baker->Partitions = std::make_shared<PartitionBuildSpec>(PartitionBuildSpec{
      .BootSizeBytes = 8 << 20,
      .RootSizeBytes = 64 << 20,
      .BootUUID = "0f0e0d0c-0b0a-4908-8706-050403020100",
      .RootUUID = "1f1e1d1c-1b1a-4918-9716-151413121110",
      .RootFilesystem = "Xfs",
      .OSName = "ubuntu",
      .SourceDateEpoch = 1700000000});
  platform::oci::testing::TempDir source;
  auto archive = testing::XfsprogsStandInArchive(source.path());
  ASSERT_TRUE(archive) << archive.error().Message();
  // The digest and the path both come from the archive just made. They have to be in place before
  // SysPrep runs, and the objects must outlive it.
  ScopedXfsprogsDigest digest(platform::oci::DigestOf(testing::ReadHostFile(*archive)).String());
  platform::testing::ScopedEnv tarball(kXfsprogsTarballEnv, archive->c_str());
  // Composes the full driver graph, then solves it; everything below examines the mounted tree,
  // the log of calls and the artefacts of this one run.
  const std::string work = RunSysPrepIn(*baker, DriverGraph(*baker));
  testing::Tree tree = testing::ReadHostTree(work + "/mount");
  ASSERT_FALSE(tree.empty());
  // One line per logged command, in the order in which the commands ran, so positions in the list
  // can be compared as times.
  const auto calls = CallLines(testing::Calls(tree));

  // Install list: baseline, boot-loader pair, kernel list, compliance names, then the customs.
  auto lists = initUbuntuPackages("22.04");
  ASSERT_TRUE(lists);
  // The expected line is put together from the release's own list, so a changed baseline needs no
  // change here, while the place and form of the custom packages are checked literally.
  std::string install = "apt-get install -y";
  for (const auto& n : lists->baseline) install += " " + n;
  install += " htop-extra=2.0-1 ripgrep";
  const long installed = CallAt(calls, install);
  ASSERT_GE(installed, 0) << testing::Calls(tree);
  // The search above matched a prefix; equality now shows that nothing follows the custom
  // packages.
  EXPECT_EQ(calls[installed], install);
  EXPECT_LT(installed, CallAt(calls, "apt-get remove -y nano"));
  EXPECT_LT(CallAt(calls, "apt-get remove -y nano"), CallAt(calls, "dpkg -r --force-depends ncat"));
  // The purge on a real file: one entry went out of the middle of a list, the package that needed
  // nothing else lost its whole Depends: line, and an alternative was reduced to the one that
  // remains.
  EXPECT_EQ(tree.at("var/lib/dpkg/status").data,
            "Package: netcat-tools\nStatus: install ok installed\nDepends: libc6 (>= 2.34), libncat-extra1\n"
            "\nPackage: only-ncat\nStatus: install ok installed\n"
            "\nPackage: alt\nStatus: install ok installed\nDepends: netcat-openbsd, libc6\n");
  // The answer for grub was stored earlier than the one for dash, and the second did not overwrite
  // the first.
  EXPECT_EQ(tree.at("stub/debconf").data, "grub-efi-amd64 grub2/update_nvram boolean false\ndash dash/sh boolean false\n");
  EXPECT_GE(CallAt(calls, "dpkg-reconfigure dash"), 0);

  // Holds, then the offline download, then autoremove.
  const long hold = CallAt(calls, "apt-mark hold bash tzdata");
  const long download = CallAt(calls, "apt-get -y install --download-only --no-install-recommends -o "
                                      "Dir::State::status=/tmp/empty-dpkg/status -o Dir::State::lists=/var/lib/apt/lists/ "
                                      "-o Dir::Cache::archives=/tmp/local-packages libelf-dev libglvnd-dev pkg-config "
                                      "linux-headers-generic linux-image-generic");
  const long autoremove = CallAt(calls, "apt-get -y autoremove");
  // With the hold known to be present, the two comparisons below also prove that the download and
  // the autoremove took place.
  EXPECT_GE(hold, 0);
  EXPECT_LT(hold, download);
  EXPECT_LT(download, autoremove);
  // Packages.gz stands beside Packages because the index was compressed with gzip -k.
  for (const char* f : {"Packages", "Packages.gz", "linux-image-generic_1.0_amd64.deb"})
    EXPECT_TRUE(tree.contains(std::string("opt/local-packages/") + f)) << f;
  EXPECT_EQ(tree.at("etc/apt/sources.list.d/local-offline.sources").data,
            "Types: deb\nURIs: file:///opt/local-packages\nSuites: ./\nTrusted: yes\n");

  // Repository clean-up: the bake's sources and keys are gone, the distribution's are back.
  EXPECT_FALSE(tree.contains("etc/apt/sources.list.d/vendor.sources"));
  EXPECT_FALSE(tree.contains("etc/apt/sources.list.d/mirror.sources"));
  EXPECT_FALSE(tree.contains("etc/apt/keyrings/vendor.gpg"));
  // The re-enabled list keeps its snapshot option and the pin file stays in place, so the finished
  // image still resolves packages against the same snapshot.
  EXPECT_EQ(tree.at("etc/apt/sources.list").data, "deb [snapshot=yes] http://archive.ubuntu.com/ubuntu jammy main\n");
  EXPECT_EQ(tree.at("etc/apt/apt.conf.d/50snapshot").data, "APT::Snapshot \"20240102T030405Z\";\n");

  // Artefacts of the export scripts.
  const std::string art = work + "/artefacts/";
  // The artefact names differ from those the scripts use under /tmp, so this also covers the
  // collecting done by the final solve. Architectures appear in their renamed form.
  EXPECT_EQ(ReadJSON(art + "package_list.json"),
            nlohmann::json::parse(R"([{"package":"bash.x86_64","version":"5.1-6ubuntu1"},)"
                                  R"({"package":"tzdata.noarch","version":"2024a-0ubuntu1"}])"));
  EXPECT_EQ(testing::ReadHostFile(art + "kernel_config"),
            "# Kernel configuration from: /boot/config-6.8.0-31-generic\nCONFIG_XFS_FS=m\n");
  auto info = ReadJSON(art + "system_info.json");
  EXPECT_EQ(info["kernel_version"], "6.8.0-31.31");
  EXPECT_EQ(info["os"], nlohmann::json::parse(R"({"name":"Ubuntu","version":"22.04","family":"Debian",)"
                                              R"("description":"Ubuntu 22.04 LTS","pkg_mgr":"apt"})"));
  EXPECT_EQ(info["python_version"], "3.10.12");
  EXPECT_EQ(info["selinux"]["status"], "disabled");
  EXPECT_TRUE(info["boot_parameters"].is_string());
  auto offline = ReadJSON(art + "offline_package_list.json");
  ASSERT_TRUE(offline.is_array());
  // Five entries, one for each name in the 22.04 list of ubuntuOfflinePackages.
  ASSERT_EQ(offline.size(), 5u);
  EXPECT_EQ(offline[0], nlohmann::json::parse(R"({"package":"libelf-dev.x86_64","version":"1.0"})"));

  // The image itself.
  EXPECT_EQ(tree.at("bin/sh").link, "/bin/bash");
  // 31 bytes for the install line with its line break and 21 for the blacklist line without one
  // make 52.
  EXPECT_EQ(tree.at("etc/modprobe.d/DISASTIG.conf").data.size(), 52u);
  EXPECT_EQ(tree.at("etc/ssl/certs/ca-certificates.crt").data, "FINAL CA\n");
  // The image started with more than one X11Forwarding line, and each was rewritten in its place;
  // none was appended.
  EXPECT_EQ(tree.at("etc/ssh/sshd_config").data, "X11Forwarding no\nX11Forwarding no\nPort 22\n");
  // The library moved to group root, while the plain text file next to it kept group 1000, because
  // the search is limited to names containing .so.
  EXPECT_EQ(tree.at("usr/lib/libstub.so.1").gid, 0);
  EXPECT_EQ(tree.at("usr/lib/stub-notes.txt").gid, 1000);
  // The two settings were switched on in place, and the Mail setting, which no pattern matches, is
  // untouched.
  EXPECT_EQ(tree.at("etc/apt/apt.conf.d/50unattended-upgrades").data,
            "Unattended-Upgrade::Remove-Unused-Kernel-Packages \"true\";\n"
            "Unattended-Upgrade::Remove-Unused-Dependencies \"true\";\nUnattended-Upgrade::Mail \"\";\n");
  // Exactly one profile_dirs line is left, at the end of the file.
  EXPECT_EQ(tree.at("etc/tuned/tuned-main.conf").data,
            "[main]\ndaemon = 1\nprofile_dirs = /usr/lib/tuned,/usr/lib/tuned/profiles,/etc/tuned,/etc/tuned/profiles\n");
  EXPECT_THAT(tree.at("usr/lib/python3/dist-packages/cloudinit/features.py").data,
              ::testing::EndsWith("\n# BEGIN MANAGED BLOCK (by image-baker)\nERROR_ON_USER_DATA_FAILURE = False\n"
                                  "# END MANAGED BLOCK (by image-baker)\n"));
  EXPECT_THAT(tree.at("etc/cloud/cloud.cfg").data, ::testing::EndsWith("disable_corvan_customization: true\n"));
  EXPECT_EQ(tree.at("etc/systemd/system-generators/corvan-vmservice-defer-cloud-init-generator").link,
            "/usr/lib/corvan-vmservice/defer-cloud-init-generator");
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(tree.at("etc/logrotate.d/rsyslog").mode & 07777, 0755u);
  // The list mixes files that came with the image and files the bake wrote itself: ds-identify.cfg
  // comes from the raw state, and the fips unit disappears because the image has no offline
  // bundle.
  for (const char* gone :
       {"etc/cloud/ds-identify.cfg", "etc/cloud/cloud.cfg.d/99-installer.cfg", "etc/udev/rules.d/70-persistent-net.rules",
        "etc/update-motd.d/60-unminimize", "etc/systemd/system/fips-offline-install.service",
        "etc/ssh/sshd_config.d/60-cloudimg-settings.conf", "var/lib/apt/lists/archive_jammy_InRelease"})
    EXPECT_FALSE(tree.contains(gone)) << gone;
  // The directory itself must survive the deletion of the lists, empty but present.
  EXPECT_TRUE(S_ISDIR(tree.at("var/lib/apt/lists").mode));
  EXPECT_GE(CallAt(calls, "passwd -l root"), 0);
  // The rootless boot loader ran on the prepared tree, with the boot settings of the preparation
  // and the hardening: serial console, display drivers left out, AppArmor, tuned's parameters.
  EXPECT_EQ(tree.at("etc/fstab").data, kUbuntuGrubIdentity.Fstab);
  ASSERT_TRUE(tree.contains("boot/grub/grub.cfg"));
  // The order of the parameters mirrors the file names of the GRUB fragments: cloud image
  // settings, then 98-apparmor, then 99-tuned, with the identity's own parameters last.
  EXPECT_THAT(tree.at("boot/grub/grub.cfg").data,
              HasSubstr(" root=UUID=1111-root ro first second console=ttyS0 nofb video=vesafb:off "
                        "modprobe.blacklist=bochs_drm,corvan_svga security=apparmor $tuned_params console=ttyS0,115200n8\n"));
  EXPECT_EQ(tree.at("boot/efi/EFI/BOOT/BOOTX64.EFI").data, "EFI-IMAGE\n");

  // The partition images of that same tree, next to the artefacts the final solve wrote.
  const std::string parts = work + "/cache/partitions/";
  EXPECT_EQ(testing::ReadHostFile(parts + "esp/EFI/BOOT/BOOTX64.EFI"), "EFI-IMAGE\n");
  const std::string root_img = testing::ReadHostFile(parts + "root.img");
  // The first line names the tool that was built from source and the epoch it saw, which is the
  // SourceDateEpoch given above.
  EXPECT_THAT(root_img, ::testing::StartsWith("tool=built SOURCE_DATE_EPOCH=1700000000\n"));
  // A file written by the hardening steps is in the image, so the partition was made from the
  // prepared tree and not from the base.
  EXPECT_THAT(root_img, HasSubstr("\n./etc/modprobe.d/DISASTIG.conf\n"));
  // The tools built for making the image must not end up inside it.
  EXPECT_THAT(root_img, Not(HasSubstr("./opt/xfsprogs")));
  EXPECT_TRUE(fs::exists(parts + "boot.img"));
  // The name given as archive_name in SysPrep must not remain as a file in the working directory.
  EXPECT_FALSE(fs::exists(work + "/ubuntu-final.tar"));
}

// The ids of the progress vertices whose name starts with "RUN ", and of those that ran.
std::pair<std::set<std::string>, std::set<std::string>> RunVertices(const std::string& progress) {
  std::set<std::string> runs, done;
  std::istringstream in(progress);
  for (std::string line; std::getline(in, line);) {
    // Progress lines look like "#12 RUN apt-get clean" and later "#12 DONE 0.3s"; the number ties
    // the two together, and other lines are passed over.
    if (!line.starts_with("#")) continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string id = line.substr(0, sp), rest = line.substr(sp + 1);
    if (rest.starts_with("RUN ")) runs.insert(id);
    if (rest.starts_with("DONE")) done.insert(id);
  }
  std::set<std::string> ran;
  // DONE is also printed for vertices that are not commands, so the two sets are intersected. A
  // cached command has no DONE line and stays out of the second set.
  for (const auto& id : runs)
    if (done.contains(id)) ran.insert(id);
  return {runs, ran};
}

TEST_F(UbuntuSolveTest, NoOptionOn2404) {
  auto baker = MakeUbuntuBaker(NoOption(images_->at("24.04"), "24.04"), "");
  ASSERT_TRUE(baker);
  // The graph is composed once and handed to each of the preparations below, so a difference
  // between them cannot come from composing it twice.
  const llb::State graph = DriverGraph(*baker);
  std::string cold, warm;
  const std::string work = RunSysPrepIn(*baker, graph, &cold);
  // The lower bound shows that the parsing really finds commands that ran; otherwise the empty set
  // expected from the warm run would prove nothing.
  EXPECT_GT(RunVertices(cold).second.size(), 50u) << cold.substr(0, 3000);
  // A second preparation of the same graph with a warm cache runs no step again.
  RunSysPrepIn(*baker, graph, &warm);
  auto [runs, ran] = RunVertices(warm);
  // The commands are still listed in the warm run, so the empty second set means they came from
  // the cache and not that the progress text was missed.
  EXPECT_FALSE(runs.empty()) << warm;
  EXPECT_TRUE(ran.empty()) << warm;
  EXPECT_THAT(warm, HasSubstr(" CACHED\n"));
  // Partitions that cannot be made in the graph fail after the final solve wrote its artefacts.
  baker->Partitions = std::make_shared<PartitionBuildSpec>(PartitionBuildSpec{.RootFilesystem = "Btrfs"});
  platform::errors::Status failed;
  // Passing a status pointer makes RunSysPrepIn accept the failure and leave the judgement to the
  // checks below.
  const std::string refused = RunSysPrepIn(*baker, graph, nullptr, &failed);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("in-graph partition build: "));
  // The final solve had finished before the partitions were refused, and no half-made partition
  // directory is left behind.
  EXPECT_TRUE(fs::exists(refused + "/artefacts/system_info.json"));
  EXPECT_FALSE(fs::exists(refused + "/cache/partitions"));
  // Back to the directory of the first, successful run.
  testing::Tree tree = testing::ReadHostTree(work + "/mount");
  ASSERT_FALSE(tree.empty());
  const std::string calls = testing::Calls(tree);
  auto lists = initUbuntuPackages("24.04");
  ASSERT_TRUE(lists);
  std::string install = "apt-get install -y";
  for (const auto& n : lists->baseline) install += " " + n;
  // The line break right after the last baseline name shows that no custom package follows it.
  EXPECT_THAT(calls, HasSubstr(install + "\n"));
  for (const char* absent : {"apt-get remove", "dpkg -r", "--download-only", "dpkg-reconfigure"})
    EXPECT_THAT(calls, Not(HasSubstr(absent)));
  // Without a forced removal the status file is not edited, so this dependency line is still
  // there.
  EXPECT_THAT(tree.at("var/lib/dpkg/status").data, HasSubstr("Depends: ncat\n"));
  EXPECT_EQ(tree.at("etc/apt/sources.list").data, "deb http://archive.ubuntu.com/ubuntu noble main\n");
  // An empty timestamp writes no pin file.
  EXPECT_FALSE(tree.contains("etc/apt/apt.conf.d/50snapshot"));
  EXPECT_EQ(tree.at("bin/sh").link, "/bin/bash");
  // This image had no X11Forwarding line, so the other branch applied and the setting was
  // appended.
  EXPECT_EQ(tree.at("etc/ssh/sshd_config").data, "Port 22\nX11Forwarding no\n");
  // The active swap line gained a #, the one already commented kept its single #, and the root
  // line is unchanged.
  EXPECT_EQ(tree.at("etc/fstab").data,
            "LABEL=root / ext4 defaults 0 1\n#/swap.img\tnone\tswap\tsw\t0\t0\n#/old none swap sw 0 0\n");
  EXPECT_FALSE(tree.contains("opt/local-packages"));
  EXPECT_FALSE(tree.contains("etc/apt/sources.list.d/local-offline.sources"));
  // The offline list exists only with the flag on, while the package list beside it is written in
  // either case.
  EXPECT_FALSE(fs::exists(work + "/artefacts/offline_package_list.json"));
  EXPECT_TRUE(fs::exists(work + "/artefacts/package_list.json"));
  EXPECT_EQ(ReadJSON(work + "/artefacts/system_info.json")["os"]["version"], "24.04");
}

}  // namespace
}  // namespace internal::docker
