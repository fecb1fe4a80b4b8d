#include "internal/disk/create.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/disk/assembly/fat.h"
#include "internal/disk/gpt/gpt.h"
#include "internal/disk/loopdevice/assembler.h"
#include "internal/disk/loopdevice/fake_host.h"
#include "internal/disk/testing/standin.h"
#include "pkg/cmd/cmd.h"
#include "pkg/types/variants.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::disk {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace types = pkg::types;

// An existing file is replaced, not appended to; the tests rely on this when they rewrite
// os-release between cases.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as the empty string, so a missing disk shows up as a failed
// comparison.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The caller owns the result. A call written as CreateDisk(*Specs(...), ...) keeps the temporary
// alive until CreateDisk has returned.
std::unique_ptr<types::AnyBakeSpecs> Specs(const char* variant) {
  auto s = types::NewSpecs(variant);
  EXPECT_TRUE(s) << variant;
  return std::move(*s);
}

// What the stand-in assembler was asked and how it answers.
struct Script {
  // In order, and including the maker's own "new loop" or "new ingraph", so one comparison shows
  // both which assembler was built and how far it got.
  std::vector<std::string> calls;
  // Unset means the step succeeds; a set text becomes the message of the error that the step
  // returns.
  std::optional<std::string> fail_validate, fail_supports, fail_assemble, fail_cleanup;
  bool write_disk = true;
  bool fail_when_cancelled = false;
  std::vector<bool> cancelled;  // of the context each assemble and cleanup got
  // A copy of what the assembly was given, so the temporary output path can still be examined
  // after CreateDisk has destroyed the assembler.
  assembly::DiskAssembleSpecs request;
  bakery::BakeOpts opts;
};

// Holds the script by reference because CreateDisk owns the assembler and destroys it before the
// test looks at the outcome. The script must therefore outlive it, which the fixture member does.
class StandIn : public assembly::AnyDiskAssemble {
 public:
  StandIn(Script& s, std::string name) : s_(s), name_(std::move(name)) {}
  errors::Result<std::unique_ptr<assembly::AnyDiskAssembleResponse>> AssembleDisk(
      const Context& ctx, assembly::DiskAssembleSpecs specs) override {
    s_.calls.push_back("assemble");
    s_.cancelled.push_back(ctx.Cancelled());
    // Checked after the call is recorded but before anything is written, so a cancelled assembly
    // appears in the script and produces no disk.
    if (s_.fail_when_cancelled && ctx.Cancelled()) return errors::Fail(errors::New("solve: cancelled"));
    s_.request = specs;
    // The disk is written before the scripted failure is returned. A failing assembly thus leaves
    // a file behind, and the empty-cache checks prove that CreateDisk removed it.
    if (s_.write_disk) WriteText(specs.DiskOutputPath, "disk of " + name_);
    if (s_.fail_assemble) return errors::Fail(errors::New(*s_.fail_assemble));
    return std::make_unique<assembly::DiskAssembleResponse>(specs.DiskOutputPath, "", "", "pass");
  }
  errors::Status Cleanup(const Context& ctx) override {
    s_.calls.push_back("cleanup");
    // Goes after the entry of the assembly, so a full run gives two values: assembly first,
    // clean-up second.
    s_.cancelled.push_back(ctx.Cancelled());
    if (s_.fail_cleanup) return errors::Fail(errors::New(*s_.fail_cleanup));
    return {};
  }
  // CreateDisk puts this text in front of the assembler's errors, which is why the expected
  // messages begin with it.
  std::string String() const override { return name_; }
  errors::Status Supports(const assembly::DiskAssembleSpecs&) const override {
    s_.calls.push_back("supports");
    if (s_.fail_supports) return errors::Fail(errors::New(*s_.fail_supports));
    return {};
  }
  errors::Status ValidateSpecs() const override {
    s_.calls.push_back("validate");
    if (s_.fail_validate) return errors::Fail(errors::New(*s_.fail_validate));
    return {};
  }

 private:
  Script& s_;
  std::string name_;
};

class CreateDiskTest : public ::testing::Test {
 protected:
  // Sets up a host that passes the certificate step: an ubuntu os-release and a bundle at the path
  // read for that ID. Tests then change only the part they are about.
  CreateDiskTest() {
    host_.os_release = dir_.path() + "/os-release";
    host_.root = dir_.path() + "/host";
    host_.loop_device = [this](const types::AnyBakeSpecs&, const bakery::BakeOpts& o) {
      script_.calls.push_back("new loop");
      // Recorded when the assembler is made, so it shows the options as CreateDisk completed them,
      // not as the test passed them.
      script_.opts = o;
      return std::make_unique<StandIn>(script_, "LoopDeviceAssembler{loop: /dev/loop9, mounted: false}");
    };
    host_.in_graph = [this](const types::AnyBakeSpecs&, const bakery::BakeOpts& o) {
      script_.calls.push_back("new ingraph");
      script_.opts = o;
      return std::make_unique<StandIn>(script_, "IngraphAssembler");
    };
    WriteText(host_.os_release, "NAME=\"Ubuntu\"\nID=ubuntu\n");
    WriteText(host_.root + "/etc/ssl/certs/ca-certificates.crt", "HOST-CA\n");
    // Has to exist before CacheFiles is called, because iterating over a missing directory throws.
    fs::create_directories(dir_.path() + "/cache");
  }
  std::string RawDisk() const { return dir_.path() + "/cache/raw-disk.img"; }
  // Lists bare names, hidden ones included, so leftover ".raw-disk-" directories are seen. The
  // order is unspecified; a test expecting several names must sort them.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path() + "/cache")) out.push_back(e.path().filename().string());
    return out;
  }

  platform::testing::TempDir dir_{"createdisk"};
  CreateDiskHost host_;
  Script script_;
  platform::testing::CapturedLog log_;
};

// Each bundle has its own content, so the text returned tells which path was read.
TEST_F(CreateDiskTest, HostDistributionPicksTheBundle) {
  struct Case {
    std::string os_release;
    std::string result;  // the bundle's content, or the error
  };
  WriteText(host_.root + "/etc/ssl/certs/ca-bundle.crt", "ROCKY\n");
  WriteText(host_.root + "/etc/pki/tls/certs/ca-bundle.crt", "PKI\n");
  const std::string missing = "error detecting host os distribution: error parsing os-release on host";
  const std::string remedy =
      ": the disk stage takes the certificate bundle of a host whose os-release ID is ubuntu, "
      "rhel, rocky or lumora";
  // The odd cases fix how the ID is found. VERSION_ID=22.04 does not count as an ID line, and
  // neither does an indented " ID=ubuntu". An empty ID="" is passed over, so the following
  // ID=rocky wins. opensuse-leap is cut at the hyphen, which is no word character, and Ubuntu
  // fails because case matters.
  const std::vector<Case> cases = {
      {"ID=\"rocky\"\n", "ROCKY\n"},
      {"ID=ubuntu\n", "HOST-CA\n"},
      {"ID=rhel\n", "PKI\n"},
      {"ID=lumora\nVERSION_ID=5\n", "PKI\n"},
      {"VERSION_ID=22.04\nID=ubuntu\n", "HOST-CA\n"},
      {"VERSION_ID=22.04\n", missing},
      {"ID=\n ID=ubuntu\n", missing},
      {"ID=\"\"\nID=rocky\n", "ROCKY\n"},
      {"ID=debian\n", "unsupported linux host debian" + remedy},
      {"ID=opensuse-leap\n", "unsupported linux host opensuse" + remedy},
      {"ID=Ubuntu\n", "unsupported linux host Ubuntu" + remedy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    WriteText(host_.os_release, c.os_release);
    auto certs = GetSystemRootCerts(host_);
    EXPECT_EQ(certs ? *certs : certs.error().Message(), c.result);
  }
  // With no os-release at all, the message names the usual /etc/os-release and then the path that
  // was really opened.
  fs::remove(host_.os_release);
  auto absent = GetSystemRootCerts(host_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "error detecting host os distribution: error detecting host os via "
                                      "/etc/os-release: open " + host_.os_release + ": no such file or directory");
  // The last line has no line feed here and must still be parsed, or the run would stop before
  // reaching the missing bundle.
  WriteText(host_.os_release, "ID=ubuntu");
  fs::remove(host_.root + "/etc/ssl/certs/ca-certificates.crt");
  auto unreadable = GetSystemRootCerts(host_);
  ASSERT_FALSE(unreadable);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message has this prefix. The rest is left open.
  EXPECT_EQ(unreadable.error().Message().rfind(
                "error reading system certificates from /etc/ssl/certs/ca-certificates.crt: ", 0),
            0u);
}

TEST_F(CreateDiskTest, CombinedBundles) {
  struct Case {
    std::string bundle, extra, combined;
  };
  // The line feed goes in only between two non-empty parts: "A" with "B\n" gives "A\nB\n", while
  // "A" alone stays "A" and an empty bundle with "B" gives just "B". Line feeds already present
  // are kept, so "A\n\n" does not shrink.
  const std::vector<Case> cases = {
      {"A\n", "", "A\n"}, {"A", "", "A"},       {"A", "B\n", "A\nB\n"},
      {"A\n", "B", "A\nB"}, {"", "B", "B"},     {"A\n\n", "B", "A\n\nB"},
  };
  for (const auto& c : cases) EXPECT_EQ(CombineCACerts(c.bundle, c.extra), c.combined) << c.bundle << "|" << c.extra;
}

TEST_F(CreateDiskTest, DebianHostRefusedBeforeAnyDisk) {
  WriteText(host_.os_release, "ID=debian\n");
  auto st = CreateDisk(*Specs(types::VariantUbuntu2204), RawDisk(), {}, host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error retrieving system root certs: unsupported linux host debian: the disk stage "
            "takes the certificate bundle of a host whose os-release ID is ubuntu, rhel, rocky or "
            "lumora");
  EXPECT_NE(log_.str().find("level=WARN msg=\"Unsupported Linux distribution\" distro=debian"), std::string::npos)
      << log_.str();
  // The certificates come before the assembler and the temporary directory, so a refused host
  // causes neither a maker call nor a new file.
  EXPECT_TRUE(script_.calls.empty());
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(CreateDiskTest, SuccessRenamesTheAssembledDisk) {
  bakery::BakeOpts opts;
  // Only the extra certificates are set. CARoot must receive the host's bundle alone, and
  // BuildCARoot the bundle followed by the extra; HOST-CA already ends in a line feed, so none is
  // added.
  opts.BuildCARootExtra = "EXTRA\n";
  auto specs = Specs(types::VariantUbuntu2204);
  auto st = CreateDisk(*specs, RawDisk(), opts, host_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"new loop", "validate", "supports", "assemble", "cleanup"}));
  EXPECT_EQ(script_.opts.CARoot, "HOST-CA\n");
  EXPECT_EQ(script_.opts.BuildCARoot, "HOST-CA\nEXTRA\n");
  EXPECT_EQ(script_.request.PartitionLayout, "standard");
  EXPECT_NE(script_.request.DiskOutputPath, RawDisk());
  // The temporary directory must share the parent of the final path: a rename works only within
  // one file system, and there it replaces the name in one step.
  const fs::path tmp = fs::path(script_.request.DiskOutputPath).parent_path();
  EXPECT_EQ(tmp.parent_path(), fs::path(RawDisk()).parent_path());
  EXPECT_TRUE(tmp.filename().string().starts_with(".raw-disk-")) << tmp;
  EXPECT_EQ(ReadText(RawDisk()), "disk of LoopDeviceAssembler{loop: /dev/loop9, mounted: false}");
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"raw-disk.img"});
  // The options are passed by value, so filling in the certificates must not show in the caller's
  // copy.
  EXPECT_TRUE(opts.CARoot.empty());
}

// The expected calls show where each failure stops the run. A failed validate skips supports and
// assemble, and a failed supports skips assemble, yet cleanup follows in every case. A clean-up
// failure alone also fails the run, and when both fail the two messages are joined by a line feed,
// the assembly's first.
TEST_F(CreateDiskTest, FailuresLeaveNoRawDisk) {
  const std::string loop = "LoopDeviceAssembler{loop: /dev/loop9, mounted: false}";
  struct Case {
    std::string name;
    Script script;
    std::string error;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases(5);
  cases[0] = {"not ready", {}, loop + ": assembler not ready: no root", {"new loop", "validate", "cleanup"}};
  cases[0].script.fail_validate = "no root";
  cases[1] = {"unsupported", {}, loop + ": unsupported disk assembly request: bad", {"new loop", "validate", "supports", "cleanup"}};
  cases[1].script.fail_supports = "bad";
  cases[2] = {"assembly", {}, loop + ": bake failed", {"new loop", "validate", "supports", "assemble", "cleanup"}};
  cases[2].script.fail_assemble = "bake failed";
  cases[3] = {"cleanup", {}, loop + ": cleanup failed: umount mount: busy",
              {"new loop", "validate", "supports", "assemble", "cleanup"}};
  cases[3].script.fail_cleanup = "umount mount: busy";
  cases[4] = {"both", {}, loop + ": bake failed\n" + loop + ": cleanup failed: loop device still bound",
              {"new loop", "validate", "supports", "assemble", "cleanup"}};
  cases[4].script.fail_assemble = "bake failed";
  cases[4].script.fail_cleanup = "loop device still bound";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning the whole script also empties the calls recorded by the case before.
    script_ = c.script;
    auto st = CreateDisk(*Specs(types::VariantUbuntu2204), RawDisk(), {}, host_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(script_.calls, c.calls);
    // In the last three cases a complete file had been written, and it must be gone all the same.
    EXPECT_TRUE(CacheFiles().empty());
  }
  // The log gathers the output of all five cases, so this is checked once at the end.
  EXPECT_NE(log_.str().find("msg=\"assembler cleanup failed\""), std::string::npos);
}

// An interrupted bake: the assembly runs under the cancelled context and stops; the clean-up
// still gets a live one, so that mounts and loop devices are released.
TEST_F(CreateDiskTest, CancelledAssemblyStillCleansUp) {
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  host_.ctx = ctx;
  // Cancelled before CreateDisk starts, so the assembly sees a dead context from its first moment
  // and the test needs no timing.
  cancel();
  script_.fail_when_cancelled = true;
  auto st = CreateDisk(*Specs(types::VariantUbuntu2204), RawDisk(), {}, host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "LoopDeviceAssembler{loop: /dev/loop9, mounted: false}: solve: cancelled");
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"new loop", "validate", "supports", "assemble", "cleanup"}));
  EXPECT_EQ(script_.cancelled, (std::vector<bool>{true, false}));
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(CreateDiskTest, RootlessFlagChoosesInGraphExclusively) {
  auto flags = std::make_shared<types::FeatureFlags>();
  flags->Flags = std::map<types::FeatureFlagID, bool>{{types::FFRootlessDisk, true}};
  bakery::BakeOpts opts;
  opts.FeatureFlags = flags;
  ASSERT_TRUE(CreateDisk(*Specs(types::VariantUbuntu2204), RawDisk(), opts, host_));
  EXPECT_EQ(script_.calls.front(), "new ingraph");
  EXPECT_NE(log_.str().find("using in-graph rootless disk assembly"), std::string::npos);

  // Clears the first run's calls and its finished disk; otherwise the checks below would see both.
  script_ = {};
  script_.fail_supports = "rhel has no in-graph road";
  fs::remove(RawDisk());
  auto st = CreateDisk(*Specs(types::VariantRHEL9), RawDisk(), opts, host_);
  ASSERT_FALSE(st);
  // The sentinel must stay recognisable although the message adds the assembler's reason and the
  // advice to unset the flag.
  EXPECT_TRUE(errors::Is(st.error(), ErrRootlessDiskUnsupported));
  EXPECT_EQ(st.error().Message(),
            "BAKER_FF_ROOTLESS_DISK is enabled but in-graph disk assembly does not support this bake: rhel has no "
            "in-graph road (unset BAKER_FF_ROOTLESS_DISK to bake this configuration via the loop-device assembler)");
  // No "new loop" means there was no fallback to the other assembler. No "validate" or "cleanup"
  // means the refusal came while the assembler was being selected.
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"new ingraph", "supports"}));
  EXPECT_TRUE(CacheFiles().empty());
}

// The specification is the same in both rounds and only the version gates differ: v1.35.0 gives
// the standard layout, v1.37.0 the immutable one. The option for a read-only /usr must agree with
// the layout requested.
TEST_F(CreateDiskTest, UsrPartitionWithoutTheGateIsStandard) {
  auto specs = Specs(types::VariantLumora5Immutable);
  ASSERT_TRUE(specs->Disk().Layout && specs->Disk().Layout->Usr);
  const auto old = pkg::versiongate::NewVersionGates({"v1.35.0", pkg::versiongate::SourceAnnotation},
                                                     {pkg::versiongate::WithOSName("lumora")});
  const auto gated = pkg::versiongate::NewVersionGates({"v1.37.0", pkg::versiongate::SourceAnnotation},
                                                       {pkg::versiongate::WithOSName("lumora")});
  for (auto [gates, layout] : {std::pair{old, "standard"}, std::pair{gated, "immutable"}}) {
    SCOPED_TRACE(layout);
    bakery::BakeOpts opts;
    opts.VersionGates = gates;
    // Removing a path that does not exist is no error, so the first round passes here too.
    fs::remove(RawDisk());
    ASSERT_TRUE(CreateDisk(*specs, RawDisk(), opts, host_));
    EXPECT_EQ(script_.request.PartitionLayout, layout);
    EXPECT_EQ(script_.opts.LumoraUsrReadOnly, std::string(layout) == "immutable");
  }
}

// Names count as leftovers when ".raw-disk-" is followed by six characters: abc123 (a directory)
// and def456 (a plain file) go, while toolong7 has eight and stays. A symbolic link stays even
// with a fitting name, and so does its target.
TEST_F(CreateDiskTest, LeftoversOfKilledRunsAreRemoved) {
  const fs::path cache = dir_.path() + "/cache";
  fs::create_directories(cache / ".raw-disk-abc123");
  WriteText(cache / ".raw-disk-abc123/raw-disk.img", "half a disk");
  WriteText(cache / ".raw-disk-def456", "an older run's file");
  WriteText(dir_.path() + "/outside", "keep me");
  fs::create_symlink(dir_.path() + "/outside", cache / ".raw-disk-sym001");
  WriteText(cache / ".raw-disk-toolong7", "not ours");
  // A run still going holds the lock of its directory.
  fs::create_directories(cache / ".raw-disk-busy01");
  // flock belongs to the open file description, not to the process. CreateDisk opens the directory
  // anew and so meets this lock although it runs in the same process.
  int busy = ::open((cache / ".raw-disk-busy01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  ASSERT_TRUE(CreateDisk(*Specs(types::VariantUbuntu2204), RawDisk(), {}, host_));
  std::vector<std::string> left = CacheFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".raw-disk-busy01", ".raw-disk-sym001", ".raw-disk-toolong7", "raw-disk.img"}));
  EXPECT_EQ(ReadText(dir_.path() + "/outside"), "keep me");
  EXPECT_NE(log_.str().find("removed the leftover of an interrupted disk assembly"), std::string::npos);
  ::close(busy);
}

// The loop-device assembler on a recording host whose unmount of the image's root fails: the
// disk, possibly still mounted, is not handed on.
TEST_F(CreateDiskTest, RootUnmountFailureFailsCreateDisk) {
  std::optional<platform::testing::ScopedWorkingDirectory> in(std::in_place, dir_.path());
  loopdevice::FakeHost fake;
  fake.combined_output = "1A2B-3C4D\n";
  // Only the unmount of "mount" fails, so the assembly itself succeeds and the error can come from
  // the clean-up alone.
  fake.unmount_fails = {"mount"};
  auto bake = std::make_shared<testing::BakeScript>();
  bake->bake = testing::UnpackIntoMount;
  host_.loop_device = [&](const types::AnyBakeSpecs& spec, const bakery::BakeOpts& o) {
    return std::make_unique<loopdevice::Assembler>(
        spec, o, std::make_shared<testing::StandInFactory>(bake), fake,
        [](const platform::context::Context&, const std::string&, const std::string&,
           pkg::grub::InstallConfig) { return errors::Status{}; });
  };
  auto st = CreateDisk(*Specs(types::VariantUbuntu2204), "cache/raw-disk.img", {}, host_);
  // Returns to the former working directory before the checks.
  in.reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "LoopDeviceAssembler{loop: /dev/loop0, mounted: true}: cleanup failed: loopdevice/cleanup: unmount: "
            "unmount mount: invalid argument");
  EXPECT_TRUE(CacheFiles().empty());
  // The failed unmount must not end the clean-up early: the loop device still has to be detached.
  EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "LOOP_CLR_FD /dev/loop0"), fake.calls.end());
}

// The in-graph road with the real assembler: the working directory of a bake, the stand-in bake
// leaving images made by the host's tools.
class InGraphCreateDiskTest : public CreateDiskTest {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, while TearDown still runs and finds cwd_
    // empty.
    for (const char* p : {"mke2fs", "mkfs.xfs", "sgdisk", "blkid", "minfo"})
      if (!pkg::cmd::LookPath(p)) GTEST_SKIP() << p << " not installed";
    host_.in_graph = nullptr;
    host_.bakery = std::make_shared<testing::StandInFactory>(bake_);
    auto flags = std::make_shared<types::FeatureFlags>();
    flags->Flags = std::map<types::FeatureFlagID, bool>{{types::FFRootlessDisk, true}};
    opts_.FeatureFlags = flags;
    ASSERT_TRUE(cwd_.emplace(dir_.path()).ok());
  }
  // Leaves the temporary directory before the base fixture's dir_ is destroyed.
  void TearDown() override { cwd_.reset(); }
  // Uses a relative path, so it is valid only while cwd_ is set. The "partitions" entry is left
  // out of the listing.
  std::vector<std::string> Cache() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator("cache"))
      if (e.path().filename() != "partitions") out.push_back(e.path().filename().string());
    return out;
  }

  // Shared with the factory given to the host, so a test can still set the bake after SetUp.
  std::shared_ptr<testing::BakeScript> bake_ = std::make_shared<testing::BakeScript>();
  bakery::BakeOpts opts_;
std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
};

// Without any privilege: the disk verifies, and every file system is found at its partition with
// its identifiers.
TEST_F(InGraphCreateDiskTest, StandardDiskAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to nobody";
  auto specs = Specs(types::VariantUbuntu2204);
  dynamic_cast<types::BaseBakeSpecs&>(*specs).DiskSpec.SizeMB = 19146;  // the smallest the layout takes
  bake_->bake = testing::WritePartitionImages;
  // lchown changes a link itself, not its target. The iterator does not yield the starting
  // directory, which is why that one is handed over separately below.
  for (auto& e : fs::recursive_directory_iterator(dir_.path())) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  platform::testing::ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
  // The outcome travels back as text, empty for success. The check for root keeps the test from
  // passing with privileges it claims to do without.
  const std::string answer = testing::RunUnprivileged([&]() -> std::string {
    if (::geteuid() == 0) return "still root";
    auto st = CreateDisk(*specs, "cache/raw-disk.img", opts_, host_);
    return st ? "" : st.error().Message();
  });
  ASSERT_EQ(answer, "");
  EXPECT_EQ(Cache(), std::vector<std::string>{"raw-disk.img"});
  struct stat st {};
  ASSERT_EQ(::stat("cache/raw-disk.img", &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  auto verified = pkg::cmd::OutputRun(platform::context::Context::Background(), "sgdisk",
                                      {"-v", "cache/raw-disk.img"});
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_NE(verified->find("No problems found."), std::string::npos) << *verified;
  // Derives the request again from the same specification to learn the expected identifiers and
  // size; this relies on both derivations agreeing. The empty paths play no part in the checks.
  const auto request = assembly::DiskAssembleSpecsFromBakeSpecs(*specs, "", "");
  const auto& ids = request.Reproducible;
  const auto layout = *gpt::ComputeLayout(request.DiskSizeBytes, gpt::BootSizeBytes, gpt::ESPSizeBytes, false);
  struct Want {
    uint64_t offset;
    std::string type, uuid, label;
  };
  // FAT has no full UUID, so the expected value is the short volume ID derived from EFIUUID. The
  // other two file systems carry their UUIDs unchanged.
  const std::vector<Want> wants = {
      {layout.ESP.StartByte(), "vfat", assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID)), "EFI System"},
      {layout.Boot.StartByte(), "ext4", ids.BootUUID, "Boot"},
      {layout.Root.StartByte(), "xfs", ids.FilesystemUUID, "Root"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.type);
    for (const auto& [tag, want] : {std::pair{"TYPE", w.type}, {"UUID", w.uuid}, {"LABEL", w.label}})
      EXPECT_EQ(testing::ProbeAt("cache/raw-disk.img", w.offset, tag), want) << tag;
  }
  // Turns off the mtools sanity checks on the FAT file system.
  platform::testing::ScopedEnv mtools("MTOOLS_SKIP_CHECK", "1");
  // In mtools notation, "@@" and a number give the byte offset at which the file system starts
  // inside the image.
  auto info = pkg::cmd::OutputRun(
      platform::context::Context::Background(), "minfo",
      {"-i", "cache/raw-disk.img@@" + std::to_string(layout.ESP.StartByte()), "::"});
  ASSERT_TRUE(info) << info.error().Message();
  // minfo prints the serial number without its hyphen, so the character at index 4 is dropped:
  // 1A2B-3C4D would become 1A2B3C4D.
  EXPECT_NE(info->find("serial number: " + assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID)).erase(4, 1)),
            std::string::npos)
      << *info;
}

TEST_F(InGraphCreateDiskTest, FailingBakeLeavesNoRawDisk) {
  bake_->bake = [](const bakery::BakeOpts&) { return errors::Status(errors::Fail(errors::New("solve failed"))); };
  auto st = CreateDisk(*Specs(types::VariantUbuntu2204), "cache/raw-disk.img", opts_, host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "IngraphAssembler: ingraph/assemble: bake: solve failed");
  EXPECT_TRUE(Cache().empty());
}

// A run killed in the middle of its bake leaves its directory; the next run removes it and
// never takes it for a finished disk.
TEST_F(InGraphCreateDiskTest, KilledRunIsClearedByTheNext) {
  // SIGKILL cannot be caught, so no clean-up code runs and the directory stays. The kernel drops
  // the dead process's lock, which lets the next run tell this leftover from a live run.
  bake_->bake = [](const bakery::BakeOpts&) {
    ::kill(::getpid(), SIGKILL);
    return errors::Status{};
  };
  // The run happens in a child, so the kill does not hit the test itself. _exit keeps a surviving
  // child from going on into the rest of the test program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)CreateDisk(*Specs(types::VariantUbuntu2204), "cache/raw-disk.img", opts_, host_);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGKILL proves that the child got as far as the bake; an early error would have ended
  // in a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto left = Cache();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".raw-disk-")) << left[0];

  // This run fails on purpose: an empty cache then shows that the old directory was removed and
  // that nothing from it became the disk.
  bake_->bake = [](const bakery::BakeOpts&) { return errors::Status(errors::Fail(errors::New("later failure"))); };
  ASSERT_FALSE(CreateDisk(*Specs(types::VariantUbuntu2204), "cache/raw-disk.img", opts_, host_));
  EXPECT_TRUE(Cache().empty());
}

}  // namespace
}  // namespace internal::disk
