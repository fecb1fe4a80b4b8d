#include "internal/ova/ova.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/disk/create.h"
#include "internal/disk/testing/standin.h"
#include "internal/ova/descriptor.h"
#include "internal/ova/properties.h"
#include "internal/ova/tar.h"
#include "internal/ova/test_files.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/gocompat/strings.h"
#include "platform/testing/log.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace internal::ova {
namespace {

namespace fs = std::filesystem;
using test::Put;
using test::Slurp;
using test::kTestData;
using platform::testing::RunShell;

// Runs a host tool whatever PATH the code under test left behind.
std::string Sh(const std::string& command) {
  auto r = RunShell("PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

std::string Quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Bytes this process has read through read(2) and friends so far.
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

void SetPathEnv(const std::string& value) { setenv("PATH", value.c_str(), 1); }

constexpr char kImage[] = "ubuntu-immutable-2204-amd64-v1.33.1-rel.3";

std::string Manifest(const std::string& build_name) {
  return R"({"build_name":")" + build_name +
         R"(","build_date":"2026-01-02T03:04:05Z","artifact_id":"node-image-1","build_timestamp":1767323045,)"
         R"("os_name":"ubuntu","os_id":"ubuntu64Guest","os_type":"ubuntu64Guest","os_version":"22.04",)"
         R"("disk_size":"67108864","distro_name":"ubuntu","distro_version":"22.04","distro_arch":"amd64",)"
         R"("firmware":"efi","kubernetes_cni_semver":"v1.6.2","containerd_version":"v2.0.5",)"
         R"("kubernetes_semver":"v1.33.1+build.1","kubernetes_source_type":"http",)"
         R"("kubernetes_typed_version":"v1.33.1_build.1","os_variant":"immutable"})";
}

// A bake's working directory: the fixture metadata in cache, the manifest in the artefacts
// folder, and the process inside it for the time of the test.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::path(dir_.path()) / "work";
    artifacts_ = work_ / "out" / kImage;
    fs::create_directories(artifacts_);
    fs::create_directories(work_ / "cache");
    fs::copy(kTestData / "metadata", work_ / "cache" / "metadata", fs::copy_options::recursive);
    Put(artifacts_ / "manifest.json", Manifest(kImage));
    ASSERT_TRUE(cwd_.emplace(work_.string()).ok());
    SetPathEnv(std::string(VMDK_CONVERT_DIR) + ":/usr/bin:/bin:/usr/sbin:/sbin");
    specs_.OSSpecs = {"ubuntu", "22.04", "registry.example/ubuntu"};
    specs_.KubernetesSpec.Image = "registry.example/k8s:v1.33.1";
    specs_.MetadataSpec.Name = kImage;
    specs_.OVFSpec.DravoVersion = 21;
    opts_.ArtifactsDir = "out/" + std::string(kImage);
  }
  void TearDown() override { cwd_.reset(); }

  // A small ext4 disk with incompressible data in it, so that the VMDK has some size.
  static void MakeRawDisk(const fs::path& path) {
    Sh("truncate -s 48M " + Quote(path) + " && mkfs.ext4 -q -F -U 6f1c1b0e-1f1e-4c55-9d77-3c1a2b3c4d5e -E "
       "lazy_itable_init=0,nodiscard -T default " + Quote(path) +
       " && openssl enc -aes-128-ctr -K 00 -iv 00 -nosalt -in /dev/zero 2>/dev/null | head -c 12582912 | "
       "dd of=" + Quote(path) + " bs=1M seek=24 conv=notrunc status=none");
  }

  // What is recorded beside a disk made for specs_ with the files its kept metadata folder holds
  // now: the specification, then each file's digest and name, in the order of the names.
  std::string Record() const {
    std::string record = *SpecsID(specs_) + "\n";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work_ / kRawDiskMetadataPath))
      names.insert(e.path().filename().string());
    for (const auto& name : names)
      record += Digest(Slurp(work_ / kRawDiskMetadataPath / name)) + " " + name + "\n";
    return record;
  }
  static std::string Digest(const std::string& bytes) {
    return platform::buildengine::definition::Sha256Digest(bytes);
  }

  // A raw disk kept by an earlier bake of specs_, with the files every bake writes.
  void KeepDisk(const std::function<void(const fs::path&)>& make) {
    make(work_ / kRawDiskPath);
    fs::create_directories(work_ / kRawDiskMetadataPath);
    Put(work_ / kRawDiskMetadataPath / "manifest.json", Manifest(kImage));
    Put(work_ / kRawDiskMetadataPath / "version_gates.json", "{}\n");
    Put(work_ / kRawDiskMetadataPath / "generated-specs.yaml", "kind: Image\n");
    Put(work_ / kRawDiskSpecsPath, Record());
  }

  // Disk creation on the in-graph road of an Ubuntu host, its bake the stand-in returned.
  std::shared_ptr<disk::testing::BakeScript> InGraphRoad() {
    auto bake = std::make_shared<disk::testing::BakeScript>();
    host_.os_release = (work_ / "os-release").string();
    host_.root = (work_ / "host").string();
    host_.bakery = std::make_shared<disk::testing::StandInFactory>(bake);
    Put(work_ / "os-release", "ID=ubuntu\n");
    Put(work_ / "host/etc/ssl/certs/ca-certificates.crt", "HOST-CA\n");
    make_disk_ = [this](const pkg::types::AnyBakeSpecs& s, const std::string& raw, bakery::BakeOpts o) {
      return disk::CreateDisk(s, raw, std::move(o), host_);
    };
    auto flags = std::make_shared<pkg::types::FeatureFlags>();
    flags->Flags = std::map<pkg::types::FeatureFlagID, bool>{{pkg::types::FFRootlessDisk, true}};
    opts_.FeatureFlags = flags;
    return bake;
  }

  platform::testing::TempDir dir_{"ova-stage"};
  fs::path work_, artifacts_;
  std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
  platform::testing::ScopedEnv path_{"PATH"};
  pkg::types::UbuntuBakeSpecs specs_;
  bakery::BakeOpts opts_;
  disk::CreateDiskHost host_;
  const platform::context::Context ctx_ = platform::context::Context::Background();
  // Disk creation as the stage sees it; a test that expects none leaves this in place.
  DiskMaker make_disk_ = [](const pkg::types::AnyBakeSpecs&, const std::string& raw, bakery::BakeOpts) {
    ADD_FAILURE() << "unexpected disk creation at " << raw;
    return platform::errors::Status(platform::errors::Fail(platform::errors::New("no disk creation expected")));
  };
};

TEST_F(StageTest, RealOVAAroundAConvertedDisk) {
  int assembled = 0;
  make_disk_ = [&](const pkg::types::AnyBakeSpecs&, const std::string& raw, bakery::BakeOpts o) {
    ++assembled;
    MakeRawDisk(raw);
    // Beside the manifest, the other files every bake writes.
    Put(fs::path(o.ArtifactsDir) / "version_gates.json", "{}\n");
    Put(fs::path(o.ArtifactsDir) / "generated-specs.yaml", "kind: Image\n");
    return platform::errors::Status{};
  };
  specs_.OVFSpec.Properties.Mutable()["custom.note"] = "a<b&\"c\"";
  ASSERT_TRUE(Bake(ctx_, specs_, opts_, make_disk_).has_value());
  EXPECT_EQ(assembled, 1);

  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  const fs::path ova = artifacts_ / (std::string(kImage) + ".ova");
  const fs::path ovf = artifacts_ / (std::string(kImage) + ".ovf");
  const fs::path mf = artifacts_ / (std::string(kImage) + ".mf");

  // Members in order, with the fixed owners and time, read by GNU tar...
  const std::string listing = Sh("tar --numeric-owner -tvf " + Quote(ova));
  const std::string vmdk_size = std::to_string(fs::file_size(artifacts_ / vmdk));
  std::istringstream lines(listing);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find("1970-01-01 00:00"), std::string::npos) << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kImage) + ".ovf", std::string(kImage) + ".mf", vmdk}));
  // ... and by libarchive, with the modes found on disk and empty owner names.
  archive* a = archive_read_new();
  archive_read_support_format_all(a);
  ASSERT_EQ(archive_read_open_filename(a, ova.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e;
  std::vector<std::string> seen;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    seen.push_back(archive_entry_pathname(e));
    struct stat st {};
    ASSERT_EQ(stat((artifacts_ / seen.back()).c_str(), &st), 0);
    EXPECT_EQ(archive_entry_perm(e), st.st_mode & 07777);
    EXPECT_STREQ(archive_entry_uname(e) ? archive_entry_uname(e) : "", "");
    EXPECT_STREQ(archive_entry_gname(e) ? archive_entry_gname(e) : "", "");
    EXPECT_EQ(archive_entry_mtime(e), 0);
    EXPECT_EQ(archive_entry_uid(e), 0);
    EXPECT_EQ(static_cast<uint64_t>(archive_entry_size(e)), fs::file_size(artifacts_ / seen.back()));
  }
  archive_read_free(a);
  EXPECT_EQ(seen, names);
  // Two zero blocks end the archive, with no padding after them.
  EXPECT_EQ(fs::file_size(ova) % 512, 0u);
  const std::string tail = Slurp(ova).substr(fs::file_size(ova) - 1024);
  EXPECT_EQ(tail, std::string(1024, '\0'));

  // Every manifest line recomputed; the checksum file is sha256sum's digest without a line end.
  EXPECT_EQ(Slurp(mf), "SHA256(" + std::string(kImage) + ".ovf)= " + Sh("sha256sum " + Quote(ovf)).substr(0, 64) +
                           "\nSHA256(" + vmdk + ")= " + Sh("sha256sum " + Quote(artifacts_ / vmdk)).substr(0, 64) + "\n");
  const std::string sum = Slurp(ova.string() + ".sha256");
  EXPECT_EQ(sum, Sh("sha256sum " + Quote(ova)).substr(0, 64));
  EXPECT_EQ(fs::status(ova.string() + ".sha256").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The descriptor is well-formed and says what the package holds.
  Sh("xmllint --noout " + Quote(ovf));
  auto xpath = [&](const std::string& expr) {
    std::string out = Sh("xmllint --xpath " + Quote(expr) + " " + Quote(ovf));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string ns = "namespace-uri(/*)";
  EXPECT_EQ(xpath("string(" + ns + ")"), "http://schemas.dmtf.org/ovf/envelope/1");
  EXPECT_EQ(xpath("string(//*[local-name()='File']/@*[local-name()='href'])"), vmdk);
  EXPECT_EQ(xpath("string(//*[local-name()='File']/@*[local-name()='size'])"), vmdk_size);
  EXPECT_EQ(xpath("string(//*[local-name()='Disk']/@*[local-name()='populatedSize'])"), vmdk_size);
  EXPECT_EQ(xpath("string(//*[local-name()='Disk']/@*[local-name()='fileRef'])"), "file1");
  EXPECT_EQ(xpath("string(//*[local-name()='Disk']/@*[local-name()='capacity'])"), "67108864");
  EXPECT_EQ(xpath("count(//*[local-name()='Item'])"), "10");
  EXPECT_EQ(xpath("count(//*[local-name()='Property'])"),
            xpath("count(//*[local-name()='Property'][not(@*[local-name()='key'] = "
                  "preceding-sibling::*[local-name()='Property']/@*[local-name()='key'])])"));
  // A caller value with markup characters reads back unchanged, escaped once.
  EXPECT_EQ(xpath("string(//*[local-name()='Property'][@*[local-name()='key']='custom.note']/@*[local-name()='value'])"),
            "a<b&\"c\"");
  EXPECT_EQ(Slurp(ovf).find("&amp;amp;"), std::string::npos);
  for (const char* prefix : {"cim", "ovf", "rasd", "nbx", "vssd", "xsi"})
    EXPECT_NE(xpath(std::string("string(/*/namespace::") + prefix + ")"), "") << prefix;

  // The VMDK taken out of the OVA is a sound stream-optimised disk.
  const fs::path extract = fs::path(dir_.path()) / "extract";
  fs::create_directories(extract);
  Sh("tar -xf " + Quote(ova) + " -C " + Quote(extract));
  Sh("qemu-img check -f vmdk " + Quote(extract / vmdk));
  EXPECT_NE(Sh("qemu-img info -f vmdk " + Quote(extract / vmdk)).find("streamOptimized"), std::string::npos);

  // A cached raw disk is converted without assembling it again, and the same inputs give the
  // same OVA byte for byte.
  const std::string first = Slurp(ova);
  fs::remove_all(artifacts_);
  fs::create_directories(artifacts_);
  Put(artifacts_ / "manifest.json", Manifest(kImage));
  fs::remove_all(work_ / "cache" / "metadata");
  fs::copy(kTestData / "metadata", work_ / "cache" / "metadata", fs::copy_options::recursive);
  ASSERT_TRUE(Bake(ctx_, specs_, opts_, make_disk_).has_value());
  EXPECT_EQ(assembled, 1);
  EXPECT_TRUE(Slurp(ova) == first) << "two bakes of the same disk differ";
}

// The artefacts folder's file system fills up while the OVA is written: no part of the new
// archive appears under its name, the earlier archive there stays whole, and nothing is left
// behind under another name either.
TEST_F(StageTest, AnArchiveThatDoesNotFitLeavesTheEarlierOneWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  MakeRawDisk(work_ / "cache" / "raw-disk.img");
  specs_.BakeModeValue = "custom";
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk", ova = std::string(kImage) + ".ova";
  const auto run = platform::testing::RunInChild([&] {
    // Room for the VMDK (12 MiB of data) and the small files, not for an archive holding it.
    if (!platform::testing::EnterPrivateMountNamespace() ||
        ::mount("tmpfs", artifacts_.c_str(), "tmpfs", 0, "size=20m") != 0)
      return false;
    Put(artifacts_ / "manifest.json", Manifest(kImage));
    Put(artifacts_ / ova, "the earlier archive");
    if (!ConvertImageToVMDK(ctx_, opts_.ArtifactsDir, vmdk)) return false;
    auto st = GenerateOVA(ctx_, specs_, vmdk, opts_);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(artifacts_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {std::string(kImage) + ".mf", ova, std::string(kImage) + ".ovf",
                                     vmdk, "manifest.json"};
    std::sort(want.begin(), want.end());
    const bool ok = !st &&
                    st.error().Message().find("o space left on device") != std::string::npos &&
                    Slurp(artifacts_ / ova) == "the earlier archive" && names == want;
    if (!ok) {
      std::cerr << (st ? "written" : st.error().Message()) << "\n";
      for (const auto& n : names) std::cerr << n << "\n";
    }
    return ok;
  });
  EXPECT_TRUE(run.ok);
}

TEST_F(StageTest, PackingReadsTheVMDKAtMostTwiceAndNeverTheOVA) {
  MakeRawDisk(work_ / "cache" / "raw-disk.img");
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  ASSERT_TRUE(ConvertImageToVMDK(ctx_, opts_.ArtifactsDir, vmdk).has_value());
  const uint64_t vmdk_size = fs::file_size(artifacts_ / vmdk);
  ASSERT_GT(vmdk_size, 8u << 20);
  const uint64_t before = BytesRead();
  ASSERT_TRUE(GenerateOVA(ctx_, specs_, vmdk, opts_).has_value());
  const uint64_t read = BytesRead() - before;
  EXPECT_LT(read, 2 * vmdk_size + (1u << 20)) << "bytes read while packing";
}

// A relative artefacts folder whose name begins with "-" is converted into, not read by
// vmdk-convert as an option.
TEST_F(StageTest, ConvertsIntoAFolderNamedLikeAnOption) {
  MakeRawDisk(work_ / "cache" / "raw-disk.img");
  fs::create_directories(work_ / "-out");
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  auto st = ConvertImageToVMDK(ctx_, "-out", vmdk);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(fs::file_size(work_ / "-out" / vmdk), 8u << 20);
}

TEST_F(StageTest, VMDKStepFailures) {
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  const struct {
    std::string name;
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"VMDK already there",
       [&] {
         KeepDisk([](const fs::path& p) { Put(p, "x"); });
         Put(artifacts_ / vmdk, "old");
       },
       "error creating vmdk: vmdk file already exists: out/" + std::string(kImage) + "/" + vmdk},
      {"converter missing",
       [&] {
         KeepDisk([](const fs::path& p) { Put(p, "x"); });
         SetPathEnv("/nonexistent");
       },
       "error creating vmdk: vmdk-convert not found in PATH."},
      {"converter fails", [&] { KeepDisk([](const fs::path& p) { Put(p, ""); }); },
       "error creating vmdk: error converting raw disk image to VMDK: exit status 1; last "
       "output:\n  vmdk-convert: " +
           std::string(kRawDiskSource) + ": empty disk image"},
      {"disk creation fails",
       [&] {
         make_disk_ = [](const pkg::types::AnyBakeSpecs&, const std::string&, bakery::BakeOpts) {
           return platform::errors::Status(platform::errors::Fail(platform::errors::New("boom")));
         };
       },
       "error creating vmdk: error creating disk image: boom"},
  };
  for (const auto& c : cases) {
    fs::remove_all(work_ / "cache" / "raw-disk.img");
    fs::remove_all(artifacts_ / vmdk);
    SetPathEnv(std::string(VMDK_CONVERT_DIR) + ":/usr/bin:/bin");
    c.prepare();
    auto st = Bake(ctx_, specs_, opts_, make_disk_);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << c.name << ": " << st.error().Message();
  }
  // Without the converter the assembled raw disk stays and is used by the next bake.
  fs::remove_all(work_ / "cache" / "raw-disk.img");
  fs::remove_all(artifacts_ / vmdk);
  int assembled = 0;
  make_disk_ = [&](const pkg::types::AnyBakeSpecs&, const std::string& raw, bakery::BakeOpts) {
    ++assembled;
    MakeRawDisk(raw);
    return platform::errors::Status{};
  };
  SetPathEnv("/nonexistent");
  EXPECT_FALSE(Bake(ctx_, specs_, opts_, make_disk_).has_value());
  SetPathEnv(std::string(VMDK_CONVERT_DIR) + ":/usr/bin:/bin");
  EXPECT_TRUE(CreateVMDK(ctx_, specs_, vmdk, opts_, make_disk_).has_value());
  EXPECT_EQ(assembled, 1);
}

// A bake stopped in the stage (in the conversion, while the manifest hashes the VMDK, while the
// archive copies it, or before the stage) fails with the context's error, stops the converter and
// a long hash or copy where it is, writes no OVA, and logs no success of a step after the stop.
// What else the stopped stage wrote stays in its artefacts folder, which the bake drops (each row
// starts from an empty one, as the bake's staging gives it). The converter is a stand-in that
// holds or grows what the real one made.
TEST_F(StageTest, StoppedStageStopsWhereItIs) {
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  const fs::path bin = work_ / "slow-bin", held = work_ / "held";
  fs::create_directories(bin);
  Put(bin / "vmdk-convert",
      "#!/bin/sh\n'" + std::string(VMDK_CONVERT_DIR) +
          "/vmdk-convert' \"$@\" || exit $?\n"
          "[ -z \"$SLOW_TAIL\" ] || truncate -s +\"$SLOW_TAIL\" \"$2\"\n"
          "[ -z \"$SLOW_HOLD\" ] || { " +
          platform::testing::ShellWriteWhole("$$", "\"$SLOW_HOLD\"") + "; exec sleep 30; }\n");
  fs::permissions(bin / "vmdk-convert", fs::perms::owner_all);
  const fs::path ova = artifacts_ / (std::string(kImage) + ".ova");
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    std::string name, hold, tail;
    std::function<bool(uint64_t read)> stop_when;
    std::string error_from;
    uint64_t reads_under;
  };
  const std::vector<Case> cases = {
      {"in the conversion, its VMDK written", held.string(), "",
       [&](uint64_t) { return fs::exists(held); },
       "error creating vmdk: error converting raw disk image to VMDK: run ", 64 * kMiB},
      {"while the manifest hashes the VMDK", "", "256M",
       [](uint64_t read) { return read > 64 * kMiB; },
       "error generating ova: error generating OVA: failed to create OVA manifest: ", 192 * kMiB},
      // The manifest read the VMDK (its 256 MiB tail and some 13 MiB of data) once before.
      {"while the archive copies the VMDK", "", "256M",
       [](uint64_t read) { return read > 288 * kMiB; },
       "error generating ova: error generating OVA: failed to add file ", 400 * kMiB},
      {"before the stage", "", "", [](uint64_t) { return true; },
       "error creating vmdk: error converting raw disk image to VMDK: run ", 64 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"-disk1.vmdk", ".ovf", ".mf", ".ova", ".ova.sha256"})
      fs::remove(artifacts_ / (std::string(kImage) + suffix));
    fs::remove(held);
    KeepDisk(MakeRawDisk);
    SetPathEnv(bin.string() + ":/usr/bin:/bin");
    platform::testing::ScopedEnv hold("SLOW_HOLD", c.hold.c_str()),
        tail("SLOW_TAIL", c.tail.c_str());
    platform::testing::CapturedLog log;
    auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
    const uint64_t before = BytesRead();
    std::atomic<bool> done{false};
    std::thread stopper([&, cancel = cancel] {
      while (!done && !c.stop_when(BytesRead() - before))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel();
    });
    auto st = Bake(ctx, specs_, opts_, make_disk_);
    done = true;
    stopper.join();
    const uint64_t read = BytesRead() - before;
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(platform::errors::Is(st.error(), platform::context::Canceled()))
        << st.error().Message();
    EXPECT_TRUE(st.error().Message().starts_with(c.error_from)) << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with("context canceled")) << st.error().Message();
    EXPECT_LT(read, c.reads_under) << "bytes read after the stop";
    for (const char* suffix : {".ova", ".ova.sha256"})
      EXPECT_FALSE(fs::exists(artifacts_ / (std::string(kImage) + suffix))) << suffix;
    EXPECT_EQ(log.str().find("OVA package generated successfully"), std::string::npos) << log.str();
    if (c.error_from.starts_with("error creating vmdk")) {
      EXPECT_EQ(log.str().find("VMDK disk image created successfully"), std::string::npos)
          << log.str();
    }
    if (!c.hold.empty()) {
      pid_t holder = 0;
      std::istringstream(Slurp(held)) >> holder;
      ASSERT_GT(holder, 0);
      EXPECT_TRUE(
          platform::testing::Eventually([&] { return platform::testing::ProcessGone(holder); }));
    }
  }
  // The disk stays for the next bake, which makes the package.
  SetPathEnv(std::string(VMDK_CONVERT_DIR) + ":/usr/bin:/bin");
  ASSERT_TRUE(Bake(ctx_, specs_, opts_, make_disk_).has_value());
  EXPECT_TRUE(fs::exists(ova.string() + ".sha256"));
}

// What the standard writer would refuse at the end is refused before any disk is made (a bake of
// many minutes would otherwise end there, its VMDK made): an image name without its release
// suffix, and one whose Kubernetes version is not the resolved one, which its OS images would be
// named after. The custom writer needs neither.
TEST_F(StageTest, NamesTheStandardWriterCannotUseAreRefusedBeforeTheDisk) {
  int assembled = 0;
  make_disk_ = [&](const pkg::types::AnyBakeSpecs&, const std::string&, bakery::BakeOpts) {
    ++assembled;
    return platform::errors::Status(platform::errors::Fail(platform::errors::New("disk made")));
  };
  const pkg::versiongate::KubernetesVersion v1_36{"v1.36.0+corvan.1",
                                                  pkg::versiongate::SourceAnnotation};
  const std::string made = "error creating vmdk: error creating disk image: disk made";
  const std::string no_suffix =
      "error generating ova: error getting qkr suffix: metadata name {} is not specified in "
      "correct format";
  const std::string other_version =
      "metadata name {} carries Kubernetes version v1.35.0, but the Kubernetes distribution image "
      "registry.example/k8s:v1.33.1 holds v1.36.0+corvan.1 (from its kubernetes-version "
      "annotation): rename metadata.name or change spec.kubernetesSpec.image";
  const struct {
    std::string name;
    pkg::versiongate::KubernetesVersion version;
    std::string standard;  // the standard writer's error; the custom writer always makes the disk
  } cases[] = {
      {"okname", v1_36, no_suffix},
      {"my-image", v1_36, no_suffix},
      {"node-a.b", {}, no_suffix},
      {"ubuntu-2204-amd64-v1.35.0-rel.1", v1_36, other_version},
      {"ubuntu-2204-amd64-v1.36.0-rel.1", v1_36, made},
      {"ubuntu-2204-amd64-v1.35.0-rel.1", {}, made},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " over " + c.version.Raw);
    specs_.MetadataSpec.Name = c.name;
    opts_.ArtifactsDir = "out/" + c.name;
    opts_.KubernetesVersion = c.version;
    for (const char* mode : {"", "standard", "custom"}) {
      SCOPED_TRACE(mode);
      specs_.BakeModeValue = mode;
      assembled = 0;
      const std::string want =
          std::string(mode) == "custom" ? made : fmt::format(fmt::runtime(c.standard), c.name);
      platform::testing::CapturedLog log;
      auto st = Bake(ctx_, specs_, opts_, make_disk_);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), want);
      EXPECT_EQ(assembled, want == made ? 1 : 0);
      if (want != made) {
        EXPECT_EQ(log.str(), "");
      }
    }
  }
}

// A kept raw disk is reused only for the specification it was made for, and only with the
// metadata files its bake wrote, kept beside it as they were kept, which every bake that reuses
// it ships: into any artefacts folder. Another specification (another size, say), a disk whose specification is
// unknown or whose metadata is gone gets a new disk in its place. Every call here stops at the
// existing VMDK, after the disk step.
TEST_F(StageTest, KeptDiskIsReusedOnlyForItsSpecification) {
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  Put(artifacts_ / vmdk, "old");
  fs::remove(artifacts_ / "manifest.json");
  const fs::path raw = work_ / kRawDiskPath, record = work_ / kRawDiskSpecsPath,
                 kept = work_ / kRawDiskMetadataPath;
  std::vector<int64_t> made;
  bool fail = false;
  std::set<std::string> found;  // in the artefacts folder when the last disk creation began
  make_disk_ = [&](const pkg::types::AnyBakeSpecs& s, const std::string& path, bakery::BakeOpts o) {
    // The assemblers create the disk file exclusively; the stale one, its record and its
    // metadata are gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
    found.clear();
    for (const auto& e : fs::directory_iterator(o.ArtifactsDir))
      found.insert(e.path().filename().string());
    if (fail)
      return platform::errors::Status(platform::errors::Fail(platform::errors::New("boom")));
    made.push_back(s.Disk().SizeMB);
    const std::string of = "disk of " + std::to_string(s.Disk().SizeMB) + " MiB";
    Put(path, of);
    // The bake's metadata files, as the operating system's bake writes them.
    Put(fs::path(o.ArtifactsDir) / "manifest.json", "manifest of the " + of);
    Put(fs::path(o.ArtifactsDir) / "version_gates.json", "gates of the " + of);
    Put(fs::path(o.ArtifactsDir) / "generated-specs.yaml", "specs of the " + of);
    Put(fs::path(o.ArtifactsDir) / "kernel_config", "CONFIG_EROFS_FS=y\n");
    return platform::errors::Status{};
  };
  // One bake's log; its error is the one of the existing VMDK, or disk creation's.
  const auto bake = [&](const std::string& want_error) {
    platform::testing::CapturedLog log;
    auto st = CreateVMDK(ctx_, specs_, vmdk, opts_, make_disk_);
    EXPECT_FALSE(st.has_value());
    if (!st.has_value()) {
      EXPECT_TRUE(st.error().Message().starts_with(want_error)) << st.error().Message();
    }
    return log.str();
  };
  const std::string exists = "vmdk file already exists: ";
  const std::string reused = "level=INFO msg=\"Using cached raw disk image\" disk=cache/raw-disk.img specs=";
  const std::string other =
      "level=INFO msg=\"Cached raw disk image was made for another specification, building a new one\" "
      "disk=cache/raw-disk.img specs=";
  specs_.DiskSpec.SizeMB = 20480;
  const std::string id20 = *SpecsID(specs_);
  ASSERT_TRUE(id20.starts_with("sha256:") && id20.size() == 71) << id20;

  // No disk: one is made, its bake's metadata kept beside it (not the VMDK), then its
  // specification recorded with what was kept.
  EXPECT_EQ(bake(exists).find(reused), std::string::npos);
  EXPECT_EQ(made, std::vector<int64_t>{20480});
  EXPECT_EQ(Slurp(record), id20 + "\n" + Digest("specs of the disk of 20480 MiB") +
                               " generated-specs.yaml\n" + Digest("CONFIG_EROFS_FS=y\n") +
                               " kernel_config\n" + Digest("manifest of the disk of 20480 MiB") +
                               " manifest.json\n" + Digest("gates of the disk of 20480 MiB") +
                               " version_gates.json\n");
  EXPECT_EQ(Slurp(kept / "manifest.json"), "manifest of the disk of 20480 MiB");
  EXPECT_EQ(Slurp(kept / "kernel_config"), "CONFIG_EROFS_FS=y\n");
  EXPECT_FALSE(fs::exists(kept / vmdk));
  // The same specification into a new artefacts folder: the disk is reused, and its metadata
  // files come with it.
  const std::string elsewhere = "out/elsewhere/" + std::string(kImage);
  fs::create_directories(work_ / elsewhere);
  Put(work_ / elsewhere / vmdk, "old");
  opts_.ArtifactsDir = elsewhere;
  EXPECT_NE(bake(exists).find(reused + id20 + "\n"), std::string::npos);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(Slurp(work_ / elsewhere / "manifest.json"), "manifest of the disk of 20480 MiB");
  EXPECT_EQ(Slurp(work_ / elsewhere / "kernel_config"), "CONFIG_EROFS_FS=y\n");
  opts_.ArtifactsDir = "out/" + std::string(kImage);
  // Without its kept metadata the disk could not become an OVA: a new bake makes both.
  fs::remove(kept / "manifest.json");
  EXPECT_NE(bake(exists).find(
                "level=INFO msg=\"Cached raw disk image has no bake metadata beside it, building a "
                "new one\" disk=cache/raw-disk.img specs=" +
                id20 + " missing=cache/raw-disk.img.metadata/manifest.json\n"),
            std::string::npos);
  EXPECT_EQ(made, (std::vector<int64_t>{20480, 20480}));
  // Another size: a new disk of that size, and its metadata, take the old one's place.
  specs_.DiskSpec.SizeMB = 30720;
  const std::string id30 = *SpecsID(specs_);
  EXPECT_NE(id30, id20);
  EXPECT_NE(bake(exists).find(other + id30 + " cached_specs=" + id20 + "\n"), std::string::npos);
  EXPECT_EQ(made, (std::vector<int64_t>{20480, 20480, 30720}));
  EXPECT_EQ(Slurp(raw), "disk of 30720 MiB");
  EXPECT_EQ(Slurp(record), Record());
  EXPECT_EQ(Slurp(kept / "manifest.json"), "manifest of the disk of 30720 MiB");

  // A record that cannot be read as one (a folder, a FIFO, a link, nothing, another text)
  // leaves the disk's specification unknown; kept metadata behind a link is none: the disk is
  // replaced.
  const std::vector<std::pair<std::string, std::function<void()>>> unknown = {
      {"no record", [&] { fs::remove(record); }},
      {"a folder",
       [&] {
         fs::remove(record);
         fs::create_directories(record / "sub");
       }},
      {"a FIFO",
       [&] {
         fs::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
       }},
      {"a link to the right record",
       [&] {
         fs::remove(record);
         Put(work_ / "elsewhere", Record());
         fs::create_symlink(work_ / "elsewhere", record);
       }},
      {"a record with another text", [&] { Put(record, "sha256:" + std::string(64, '0') + "\n"); }},
      {"kept metadata that is a link",
       [&] {
         fs::create_directories(work_ / "planted");
         Put(work_ / "planted" / "manifest.json", "planted");
         fs::remove_all(kept);
         fs::create_directory_symlink(work_ / "planted", kept);
       }},
  };
  for (const auto& [name, plant] : unknown) {
    SCOPED_TRACE(name);
    plant();
    made.clear();
    const std::string log = bake(exists);
    EXPECT_TRUE(log.find(other + id30 + " cached_specs=") != std::string::npos ||
                log.find("Cached raw disk image has no bake metadata beside it") !=
                    std::string::npos)
        << log;
    EXPECT_EQ(made, std::vector<int64_t>{30720});
    EXPECT_EQ(Slurp(record), Record());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_EQ(Slurp(kept / "manifest.json"), "manifest of the disk of 30720 MiB");
    EXPECT_NE(Slurp(artifacts_ / "manifest.json"), "planted");
  }
  EXPECT_EQ(Slurp(work_ / "elsewhere"), Record());
  EXPECT_EQ(Slurp(work_ / "planted" / "manifest.json"), "planted");

  // The kept folder must hold what its bake kept, as it was kept: a file gone, one added (last
  // in the order of the names, so that a copy made while checking would have begun), one
  // changed, a link or a folder in place of one, or a record of an earlier version that names
  // no files, and a new disk is made, the artefacts getting nothing of the kept folder (all is
  // checked before anything is copied) but what the new bake writes.
  const std::string manifest30 = "manifest of the disk of 30720 MiB",
                    config = "CONFIG_EROFS_FS=y\n";
  const std::string differs =
      "level=INFO msg=\"Cached raw disk image's bake metadata differs from what its bake kept, "
      "building a new one\" disk=cache/raw-disk.img specs=" + id30 + " file=";
  const std::string kept_config = "cache/raw-disk.img.metadata/kernel_config";
  const struct {
    std::string name;
    std::function<void()> damage;
    std::string what;  // file, want and got, as logged
  } damaged[] = {
      {"a file gone", [&] { fs::remove(kept / "kernel_config"); },
       kept_config + " want=" + Digest(config) + " got=missing"},
      {"a file added", [&] { Put(kept / "planted.json", "{}"); },
       "cache/raw-disk.img.metadata/planted.json want=\"nothing recorded\" got=" + Digest("{}")},
      {"a file changed", [&] { Put(kept / "manifest.json", "changed"); },
       "cache/raw-disk.img.metadata/manifest.json want=" + Digest(manifest30) +
           " got=" + Digest("changed")},
      {"a link to the same bytes in place of a file",
       [&] {
         Put(work_ / "same-config", config);
         fs::remove(kept / "kernel_config");
         fs::create_symlink(work_ / "same-config", kept / "kernel_config");
       },
       kept_config + " want=" + Digest(config) + " got=\"a symbolic link\""},
      {"a folder added", [&] { fs::create_directories(kept / "sub"); },
       "cache/raw-disk.img.metadata/sub want=\"nothing recorded\" got=\"a folder\""},
      {"a record of an earlier version", [&] { Put(record, id30 + "\n"); },
       "cache/raw-disk.img.specs want=\"a line for each kept file\" got=\"no kept file recorded\""},
      {"a record line that is no kept file's",
       [&] { Put(record, Slurp(record) + Digest("x") + " ../x\n"); },
       "cache/raw-disk.img.specs want=\"a line for each kept file\" got=\"line 6 is no kept "
       "file's: \\\"" +
           Digest("x") + " ../x\\\"\""},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
    Put(artifacts_ / vmdk, "old");
    c.damage();
    made.clear();
    const std::string log = bake(exists);
    EXPECT_NE(log.find(differs + c.what + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(reused), std::string::npos) << log;
    EXPECT_EQ(made, std::vector<int64_t>{30720});
    EXPECT_EQ(found, std::set<std::string>{vmdk});
    std::set<std::string> shipped;
    for (const auto& e : fs::directory_iterator(artifacts_))
      shipped.insert(e.path().filename().string());
    EXPECT_EQ(shipped, (std::set<std::string>{vmdk, "manifest.json", "version_gates.json",
                                              "generated-specs.yaml", "kernel_config"}));
    EXPECT_EQ(Slurp(artifacts_ / "manifest.json"), manifest30);
    EXPECT_EQ(Slurp(artifacts_ / "kernel_config"), config);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept / "kernel_config")));
    EXPECT_EQ(Slurp(record), Record());
  }
  // The disk made anew is whole again: the next bake takes it.
  fs::remove_all(artifacts_);
  fs::create_directories(artifacts_);
  Put(artifacts_ / vmdk, "old");
  made.clear();
  EXPECT_NE(bake(exists).find(reused + id30 + "\n"), std::string::npos);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(Slurp(artifacts_ / "manifest.json"), manifest30);
  EXPECT_EQ(Slurp(artifacts_ / "kernel_config"), config);

  // The disk is handed to the converter as it stands, so only a regular file of ours is one: a
  // link (even to this very disk, kept elsewhere), a FIFO (which failed every bake that tried
  // it), a device or a folder in its place is no kept disk, whatever the record says, and a new
  // disk takes its place; what a link named stays as it was.
  const std::string not_regular =
      "level=INFO msg=\"Cached raw disk image is not a regular file, building a new one\" "
      "disk=cache/raw-disk.img specs=" +
      id30 + " got=\"cache/raw-disk.img: ";
  const fs::path moved = work_ / "moved-disk";
  const struct {
    std::string name;
    std::function<bool()> plant;  // false: the node cannot be made here
    std::string got;
  } kinds[] = {
      {"a link to the kept disk",
       [&] {
         fs::rename(raw, moved);
         fs::create_symlink(moved, raw);
         return true;
       },
       "is a symbolic link"},
      {"a FIFO",
       [&] {
         fs::remove(raw);
         return ::mkfifo(raw.c_str(), 0644) == 0;
       },
       "not a regular file"},
      {"a device",
       [&] {
         fs::remove(raw);
         return ::mknod(raw.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
       },
       "not a regular file"},
      {"a folder",
       [&] {
         fs::remove(raw);
         fs::create_directories(raw / "sub");
         return true;
       },
       "not a regular file"},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.name);
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
    Put(artifacts_ / vmdk, "old");
    if (!c.plant()) {
      std::cout << "skipped " << c.name << ": " << std::strerror(errno) << "\n";
      continue;
    }
    made.clear();
    const std::string log = bake(exists);
    EXPECT_NE(log.find(not_regular + c.got + "\"\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(reused), std::string::npos) << log;
    EXPECT_EQ(made, std::vector<int64_t>{30720});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(raw)));
    EXPECT_EQ(Slurp(raw), "disk of 30720 MiB");
    EXPECT_EQ(Slurp(record), Record());
  }
  EXPECT_EQ(Slurp(moved), "disk of 30720 MiB");

  // A record and a kept folder that lack the same file, one that every bake writes, are not
  // what a bake kept: a new disk is made, and the artefacts get the new bake's whole set.
  for (const char* name : {"generated-specs.yaml", "manifest.json", "version_gates.json"}) {
    SCOPED_TRACE(name);
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
    Put(artifacts_ / vmdk, "old");
    fs::remove(kept / name);
    Put(record, Record());
    made.clear();
    const std::string log = bake(exists);
    EXPECT_NE(log.find("level=INFO msg=\"Cached raw disk image has no bake metadata beside it, "
                       "building a new one\" disk=cache/raw-disk.img specs=" +
                       id30 + " missing=cache/raw-disk.img.metadata/" + name + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(made, std::vector<int64_t>{30720});
    EXPECT_TRUE(fs::is_regular_file(artifacts_ / name));
    EXPECT_TRUE(fs::is_regular_file(kept / name));
  }

  // A disk that could not be made leaves no record: the next bake makes one again.
  specs_.DiskSpec.SizeMB = 20480;
  fail = true;
  made.clear();
  bake("error creating disk image: boom");
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  fail = false;
  bake(exists);
  EXPECT_EQ(made, std::vector<int64_t>{20480});
  EXPECT_EQ(Slurp(record), Record());
}

// The stage over the real disk creation on the in-graph road, its bake a stand-in: the bake
// receives the options the stage was given, completed, and a failed bake leaves nothing that a
// later bake would convert.
TEST_F(StageTest, InGraphRoadThroughDiskCreation) {
  auto bake = InGraphRoad();
  opts_.BuildCARootExtra = "EXTRA\n";
  specs_.DiskSpec.SizeMB = 20480;
  bake->bake = [](const bakery::BakeOpts&) {
    return platform::errors::Status(platform::errors::Fail(platform::errors::New("solve failed")));
  };
  auto st = Bake(ctx_, specs_, opts_, make_disk_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "error creating vmdk: error creating disk image: IngraphAssembler: ingraph/assemble: bake: solve failed");
  ASSERT_TRUE(bake->received);
  const auto& got = *bake->received;
  EXPECT_EQ(got.ArtifactsDir, opts_.ArtifactsDir);
  EXPECT_EQ(got.CARoot, "HOST-CA\n");
  EXPECT_EQ(got.BuildCARoot, "HOST-CA\nEXTRA\n");
  EXPECT_EQ(got.PartitionsDir, "cache/partitions");
  EXPECT_TRUE(got.Partitions && got.RootlessGRUB && got.Rootfs);
  for (auto& e : fs::directory_iterator(work_ / "cache"))
    EXPECT_EQ(e.path().filename(), "metadata") << "left in cache: " << e.path();
  EXPECT_FALSE(fs::exists(artifacts_ / (std::string(kImage) + "-disk1.vmdk")));

  // RHEL has no in-graph road: refused naming the flag, without a bake.
  bake->calls.clear();
  specs_.OSSpecs.Name = "rhel";
  st = Bake(ctx_, specs_, opts_, make_disk_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "error creating vmdk: error creating disk image: BAKER_FF_ROOTLESS_DISK is enabled but in-graph disk "
            "assembly does not support this bake: ingraph: unsupported OS for in-graph disk assembly: rhel (unset "
            "BAKER_FF_ROOTLESS_DISK to bake this configuration via the loop-device assembler)");
  EXPECT_TRUE(bake->calls.empty());
}

// The whole stage on the in-graph road, the bake a stand-in leaving images made by the host's
// tools: without the converter the bake stops after the disk was assembled, and the next bake
// converts the kept disk without assembling it again.
TEST_F(StageTest, InGraphRoadMakesTheOVA) {
  for (const char* p : {"mke2fs", "mkfs.xfs"})
    if (Sh(std::string("command -v ") + p + " || true").empty()) GTEST_SKIP() << p << " not installed";
  auto bake = InGraphRoad();
  bake->bake = disk::testing::WritePartitionImages;
  specs_.DiskSpec.SizeMB = 19146;  // the smallest disk the standard layout takes
  // Beside the manifest, the other files every bake writes, which the kept disk keeps.
  Put(artifacts_ / "version_gates.json", "{}\n");
  Put(artifacts_ / "generated-specs.yaml", "kind: Image\n");

  SetPathEnv("/nonexistent:/usr/bin:/bin:/usr/sbin:/sbin");
  auto st = Bake(ctx_, specs_, opts_, make_disk_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("error creating vmdk: vmdk-convert not found in PATH.")) << st.error().Message();
  EXPECT_EQ(bake->calls, (std::vector<std::string>{"create ubuntu", "validate", "bake"}));
  ASSERT_TRUE(fs::exists(work_ / "cache/raw-disk.img"));

  bake->calls.clear();
  SetPathEnv(std::string(VMDK_CONVERT_DIR) + ":/usr/bin:/bin:/usr/sbin:/sbin");
  st = Bake(ctx_, specs_, opts_, make_disk_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(bake->calls.empty()) << "the kept disk was assembled again";
  const fs::path ova = artifacts_ / (std::string(kImage) + ".ova");
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  EXPECT_EQ(Sh("tar -tf " + Quote(ova)), std::string(kImage) + ".ovf\n" + kImage + ".mf\n" + vmdk + "\n");
  EXPECT_NE(Sh("qemu-img info -f vmdk " + Quote(artifacts_ / vmdk)).find("virtual size: 18.7 GiB (20076036096 bytes)"),
            std::string::npos);
}

TEST_F(StageTest, CustomWriterAndPathAndWorkingDirectory) {
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  Put(artifacts_ / vmdk, "stand-in disk");
  specs_.BakeModeValue = "custom";
  specs_.OVFSpec.Properties.Mutable()["k"] = "it's";
  SetPathEnv("");
  Put(artifacts_ / "manifest.json", Manifest("other-name"));
  ASSERT_TRUE(GenerateOVA(ctx_, specs_, vmdk, opts_).has_value());
  EXPECT_EQ(std::string(getenv("PATH")), (work_ / "bin").string());
  // Files and members are named after the build name; the disk keeps the name it was given.
  EXPECT_EQ(Sh("tar -tf " + Quote(artifacts_ / "other-name.ova")), "other-name.ovf\nother-name.mf\n" + vmdk + "\n");
  EXPECT_NE(Slurp(artifacts_ / "other-name.mf").find("SHA256(" + vmdk + ")= "), std::string::npos);
  EXPECT_EQ(Slurp(work_ / "cache" / "custom_ovf_properties.json"), R"({"k":"it\u0026#39;s"})");
  EXPECT_EQ(fs::current_path(), work_);
  // The metadata was not touched by the custom writer.
  EXPECT_EQ(Slurp(work_ / "cache" / "metadata" / "config" / "KubernetesRelease.yml"),
            Slurp(kTestData / "metadata" / "config" / "KubernetesRelease.yml"));
  // A failure inside leaves the working directory where it was.
  fs::remove(artifacts_ / "manifest.json");
  auto st = GenerateOVA(ctx_, specs_, vmdk, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("error generating custom OVA: failed to load manifest: "));
  EXPECT_EQ(fs::current_path(), work_);
  // A build name that breaks the image-name rule (one that would leave the artefacts folder,
  // one the VMDK descriptor cannot quote) is refused before anything is written.
  for (const auto& [written, fault] : {std::pair<std::string, std::string>{"../../escaped", "\"../../escaped\" holds a \"/\""},
                                       {"a\\\"b", "\"a\\\"b\" holds a double quote"}}) {
    Put(artifacts_ / "manifest.json", Manifest(written));
    st = GenerateOVA(ctx_, specs_, vmdk, opts_);
    ASSERT_FALSE(st.has_value()) << written;
    EXPECT_EQ(st.error().Message(), "error generating custom OVA: failed to load manifest: build_name " + fault);
  }
  EXPECT_FALSE(fs::exists(work_ / "escaped.ovf"));
  EXPECT_FALSE(fs::exists(artifacts_ / "a\"b.ovf"));
}

TEST_F(StageTest, SpecialFilesWhereOutputsGo) {
  const std::string vmdk = std::string(kImage) + "-disk1.vmdk";
  Put(artifacts_ / vmdk, "stand-in disk");
  specs_.BakeModeValue = "custom";
  ASSERT_EQ(mkfifo((artifacts_ / (std::string(kImage) + ".ova")).c_str(), 0644), 0);
  auto st = GenerateOVA(ctx_, specs_, vmdk, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("failed to create OVA file: "), std::string::npos) << st.error().Message();
  fs::remove(artifacts_ / (std::string(kImage) + ".ova"));
  fs::remove(artifacts_ / vmdk);
  ASSERT_EQ(mkfifo((artifacts_ / vmdk).c_str(), 0644), 0);
  st = GenerateOVA(ctx_, specs_, vmdk, opts_);
  ASSERT_FALSE(st.has_value()) << "a FIFO is no disk";
  fs::remove(artifacts_ / vmdk);
  Put(artifacts_ / vmdk, "stand-in disk");
  // A link planted where an output goes (a shared artefacts folder, say) is not written through.
  const fs::path host_file = work_ / "host-file";
  for (const char* suffix : {".ovf", ".mf", ".ova"}) {
    SCOPED_TRACE(suffix);
    Put(host_file, "keep");
    const fs::path planted = artifacts_ / (std::string(kImage) + suffix);
    fs::remove(planted);
    fs::create_symlink(host_file, planted);
    st = GenerateOVA(ctx_, specs_, vmdk, opts_);
    EXPECT_FALSE(st.has_value());
    EXPECT_EQ(Slurp(host_file), "keep");
    fs::remove(planted);
  }
}

TEST(Tar, SizeBeyondUstarTakesAPaxRecord) {
  platform::testing::TempDir dir("ova-tar");
  const fs::path archive_path = fs::path(dir.path()) / "big.ova";
  const uint64_t size = (8ULL << 30) + 1;
  const std::string name = "big-disk1.vmdk";
  // The archive of a sparse 8 GiB + 1 byte member: its header, then holes for the data, the
  // padding and the end blocks.
  const std::string header = TarWriter::Header(name, size, 0644);
  Put(archive_path, header);
  fs::resize_file(archive_path, header.size() + size + 511 + 1024);
  const std::string listing = Sh("tar --numeric-owner -tvf " + Quote(archive_path));
  EXPECT_NE(listing.find(" 8589934593 "), std::string::npos) << listing;
  archive* a = archive_read_new();
  archive_read_support_format_all(a);
  ASSERT_EQ(archive_read_open_filename(a, archive_path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_EQ(std::string(archive_entry_pathname(e)), name);
  EXPECT_EQ(static_cast<uint64_t>(archive_entry_size(e)), size);
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
  archive_read_free(a);
  // A name longer than the header field travels in the extended header too.
  const std::string long_name(150, 'n');
  EXPECT_NE(TarWriter::Header(long_name, 1, 0644).find("path=" + long_name + "\n"), std::string::npos);
  EXPECT_EQ(TarWriter::Header("small", 1, 0644).size(), 512u);
}

}  // namespace
}  // namespace internal::ova
