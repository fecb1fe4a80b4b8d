#include "internal/disk/ingraph/assembler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/disk/assembly/fat.h"
#include "internal/disk/testing/standin.h"
#include "internal/docker/sysprep.h"
#include "pkg/cmd/cmd.h"
#include "pkg/grub/identity.h"
#include "pkg/types/variants.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::disk::ingraph {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace types = pkg::types;
using disk::testing::BakeScript;
using disk::testing::StandInFactory;

using disk::testing::Request;
using disk::testing::kRawDisk;
// A small disk of the immutable layout: its root partition holds 91 MiB.
constexpr int64_t kImmutableDisk = 4900 * disk::testing::kMiB;

std::string Probe(uint64_t offset, const std::string& tag) { return disk::testing::ProbeAt(kRawDisk, offset, tag); }

// Reads n bytes at an absolute offset of the disk. A failed open or a short read gives an empty
// string, so a comparison with the expected bytes fails instead of matching part of them.
std::string ReadDiskAt(const std::string& path, uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::pread(fd, out.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) out.clear();
  if (fd >= 0) ::close(fd);
  return out;
}

// A sparse file of size bytes that begins with tag.
void Image(const std::string& path, uint64_t size, const std::string& tag) {
  // The ASSERT macros below return from this function only, which is why it returns void; a caller
  // carries on after a failure, though the test is marked as failed.
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, tag.data(), tag.size(), 0), static_cast<ssize_t>(tag.size()));
  ::close(fd);
}

// Quick stand-in images: plain files carrying a tag, and an esp tree.
errors::Status TaggedImages(const bakery::BakeOpts& opts) {
  // Relies on runBake having set both PartitionsDir and Partitions in the options before the bake
  // is called.
  const std::string dir = opts.PartitionsDir;
  Image(dir + "/boot.img", 1 << 20, "BOOT-IMAGE");
  Image(dir + "/root.img", 1 << 20, "ROOT-IMAGE");
  // Written only for the immutable layout, matching the placement that AssembleDisk adds for it.
  if (opts.Partitions->Immutable) Image(dir + "/usr.img", 1 << 20, "USR-IMAGE");
  fs::create_directories(dir + "/esp/EFI/BOOT");
  std::ofstream(dir + "/esp/EFI/BOOT/BOOTX64.EFI") << "MZ";
  return {};
}

// Each test runs inside a temporary directory with an empty cache folder, and shares one script
// with the bakers it creates.
class AssemblerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The assembler uses relative paths such as cache/partitions, so the working directory has to
    // change before anything is baked.
    ASSERT_TRUE(cwd_.emplace(dir_.path()).ok());
    fs::create_directories("cache");
  }
  // Ends the change of working directory before dir_ is destroyed.
  void TearDown() override { cwd_.reset(); }

  // The factory holds the same script object as the fixture, so a test can set up the baker's
  // behaviour and later read its calls. The spec is kept by reference and must outlive the
  // returned assembler.
  std::unique_ptr<Assembler> Make(const types::AnyBakeSpecs& spec, bakery::BakeOpts opts = {}) {
    return NewAssembler(spec, std::move(opts), std::make_shared<StandInFactory>(script_));
  }
  static std::unique_ptr<types::AnyBakeSpecs> Specs(const char* variant) { return std::move(*types::NewSpecs(variant)); }

  platform::testing::TempDir dir_{"ingraph"};
std::optional<platform::testing::ScopedWorkingDirectory> cwd_;
  std::shared_ptr<BakeScript> script_ = std::make_shared<BakeScript>();
  platform::testing::CapturedLog log_;
  const assembly::AnyDiskAssemble::Context ctx_ = platform::context::Context::Background();
};

// Supports must decide from the request's OS name and the planned file systems, without creating a
// baker.
TEST_F(AssemblerTest, SupportsUbuntuAndLumoraOnly) {
  struct Case {
    std::string os, layout;
    bool erofs;
    std::string error;
  };
  // The last two rows pin down the exact comparison: a capital letter is enough for a refusal, and
  // an empty name gives a message that ends after the colon and space.
  const std::vector<Case> cases = {
      {"ubuntu", "standard", false, ""},
      {"ubuntu", "immutable", false, ""},
      {"lumora", "standard", false, ""},
      {"lumora", "immutable", true, ""},
      {"rhel", "standard", false, "ingraph: unsupported OS for in-graph disk assembly: rhel"},
      {"Ubuntu", "standard", false, "ingraph: unsupported OS for in-graph disk assembly: Ubuntu"},
      {"", "standard", false, "ingraph: unsupported OS for in-graph disk assembly: "},
  };
  // One spec serves every row, Lumora included, because Supports reads the request and the options
  // but not the spec.
  auto spec = Specs(types::VariantUbuntu2204);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.layout);
    bakery::BakeOpts opts;
    opts.UsrFilesystemErofs = c.erofs;
    auto st = Make(*spec, opts)->Supports(Request(c.os, c.layout, kImmutableDisk));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // The added OS name must not hide the sentinel error, which callers can still match with Is.
    EXPECT_TRUE(errors::Is(st.error(), ErrUnsupportedOS));
  }
  // No call was recorded, so the answers came without a baker.
  EXPECT_TRUE(script_->calls.empty());
  EXPECT_EQ(Make(*spec)->String(), "IngraphAssembler");
  EXPECT_TRUE(Make(*spec)->ValidateSpecs());
}

// Compares the plan and the boot identity field by field for a standard disk and for both kinds of
// immutable /usr.
TEST_F(AssemblerTest, PlanAndBootIdentity) {
  struct Case {
    std::string name;
    assembly::DiskAssembleSpecs request;
    bool erofs, read_only;
    std::string root_fs, usr_fs, root_id, root_fstype;
    uint64_t usr_bytes;
  };
  const auto standard = Request("ubuntu", "standard", 20480 * disk::testing::kMiB, {"console=ttyS0", "quiet="});
  const auto immutable = Request("lumora", "immutable", kImmutableDisk);
  // The standard row asks for erofs on purpose and still expects no /usr file system and 0 bytes
  // for it. The immutable rows expect a /usr of 4ull << 30, which is 4294967296 bytes.
  const std::vector<Case> cases = {
      {"standard", standard, true, true, "Xfs", "", "UUID=" + standard.Reproducible.FilesystemUUID, "", 0},
      {"immutable ext4", immutable, false, true, "Ext4", "Ext4", "PARTLABEL=Root", "ext4", 4ull << 30},
      {"immutable erofs", immutable, true, false, "Ext4", "Erofs", "PARTLABEL=Root", "ext4", 4ull << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& r = c.request;
    auto layout = gpt::ComputeLayout(r.DiskSizeBytes, gpt::BootSizeBytes, gpt::ESPSizeBytes, r.IsImmutable());
    ASSERT_TRUE(layout);
    // Uses a computed layout, unlike Supports, so the sizes can be checked against real
    // partitions.
    const auto plan = PartitionSpec(r, *layout, c.erofs);
    EXPECT_EQ(plan.Immutable, r.IsImmutable());
    EXPECT_EQ(plan.BootSizeBytes, gpt::BootSizeBytes);
    EXPECT_EQ(plan.UsrSizeBytes, c.usr_bytes);
    EXPECT_EQ(plan.RootSizeBytes, layout->Root.SizeBytes());
    EXPECT_EQ(plan.BootUUID, r.Reproducible.BootUUID);
    EXPECT_EQ(plan.UsrUUID, r.Reproducible.UsrUUID);
    EXPECT_EQ(plan.RootUUID, r.Reproducible.FilesystemUUID);
    EXPECT_EQ(plan.RootFilesystem, c.root_fs);
    EXPECT_EQ(plan.UsrFilesystem, c.usr_fs);
    EXPECT_EQ(plan.OSName, r.OSName);
    EXPECT_EQ(plan.SourceDateEpoch, 1700000000);

    const auto id = BootIdentity(r, plan, c.read_only);
    EXPECT_EQ(id.RootID, c.root_id);
    EXPECT_EQ(id.RootFstype, c.root_fstype);
    EXPECT_EQ(id.BootUUID, r.Reproducible.BootUUID);
    EXPECT_EQ(id.KernelParameters, r.GRUBConfig.KernelParameters.Items());
    const std::string efi = assembly::FATDisplayUUID(assembly::VFATVolumeID(r.Reproducible.EFIUUID));
    // The expected text comes from the same renderer, so this checks which values BootIdentity
    // hands over, not how the fstab is worded.
    EXPECT_EQ(id.Fstab, pkg::grub::RenderFstab({.Immutable = plan.Immutable,
                                                .UsrReadOnly = c.read_only,
                                                .UsrFilesystem = plan.UsrFilesystem,
                                                .RootFilesystem = plan.RootFilesystem,
                                                .BootFilesystem = "Ext4",
                                                .RootUUID = r.Reproducible.FilesystemUUID,
                                                .BootUUID = r.Reproducible.BootUUID,
                                                .EFIUUID = efi}));
    // A direct look at the text as well: the EFI entry must carry the volume id in its displayed
    // form.
    if (!plan.Immutable) {
      EXPECT_NE(id.Fstab.find("UUID=" + efi), std::string::npos) << id.Fstab;
    }
  }
}

// The real images of the immutable layout: every file system lands at its partition with its
// identifiers, the table verifies, and the answer carries the whole disk's digest.
TEST_F(AssemblerTest, ImmutableDiskFromRealImages) {
  // These programs build the images or read them back; without any one of them the test is
  // skipped, not failed.
  for (const char* p : {"mke2fs", "mkfs.erofs", "sgdisk", "blkid", "minfo", "openssl"})
    if (!pkg::cmd::LookPath(p)) GTEST_SKIP() << p << " not installed";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  auto spec = Specs(types::VariantLumora5Immutable);
  // Two full rounds, which differ only in the file system of /usr.
  for (bool erofs : {false, true}) {
    SCOPED_TRACE(erofs ? "erofs /usr" : "ext4 /usr");
    // The raw disk is created only if its path is free, so the first round's disk would make the
    // second fail.
    fs::remove_all("cache");
    fs::create_directories("cache");
    // Emptied so that the check of the copy order below sees this round's messages only.
    log_.str("");
    *script_ = {};
    // Set after the script was reset, which would otherwise drop it.
    script_->bake = disk::testing::WritePartitionImages;
    bakery::BakeOpts opts;
    opts.UsrFilesystemErofs = erofs;
    opts.LumoraUsrReadOnly = true;
    opts.ArtifactsDir = "artifacts";
    auto a = Make(*spec, opts);
    const auto request = Request("lumora", "immutable", kImmutableDisk, {"console=ttyS0"});
    auto res = a->AssembleDisk(ctx_, request);
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_TRUE(a->Cleanup(ctx_));

    // The exact list also shows that validation comes before the bake and that each step runs
    // once.
    EXPECT_EQ(script_->calls, (std::vector<std::string>{"create lumora", "validate", "bake"}));
    // These are the options that reached the baker: the fields runBake fills in, along with
    // ArtifactsDir and LumoraUsrReadOnly, which must pass through unchanged.
    const auto& got = *script_->received;
    EXPECT_EQ(got.PartitionsDir, "cache/partitions");
    EXPECT_NE(std::dynamic_pointer_cast<docker::ConfigTreeOnly>(got.Rootfs), nullptr);
    ASSERT_TRUE(got.Partitions && got.RootlessGRUB);
    EXPECT_EQ(got.Partitions->UsrFilesystem, erofs ? "Erofs" : "Ext4");
    EXPECT_EQ(got.RootlessGRUB->RootID, "PARTLABEL=Root");
    EXPECT_EQ(got.RootlessGRUB->KernelParameters, std::vector<std::string>{"console=ttyS0"});
    EXPECT_EQ(got.ArtifactsDir, "artifacts");
    EXPECT_TRUE(got.LumoraUsrReadOnly);
    // Still readable after Cleanup, which resets the running flag and leaves the options alone.
    EXPECT_EQ(a->BakeOptions().PartitionsDir, "cache/partitions");

    EXPECT_EQ((*res)->GetVMDKPath(), kRawDisk);
    EXPECT_EQ((*res)->GetStatus(), "pass");
    EXPECT_EQ((*res)->GetSpecsID(), "assembly.DiskAssembleSpecs");
    if (!erofs) {  // a second reader of 5 GiB only once
      auto digest = pkg::cmd::OutputRun(platform::context::Context::Background(), "openssl",
                                        {"dgst", "-sha256", "-r", kRawDisk});
      ASSERT_TRUE(digest);
      // With -r, openssl prints the digest, a space, an asterisk and the file name, so the
      // checksum is extended to the same form.
      EXPECT_EQ((*res)->GetChecksum() + " *" + kRawDisk, *digest);
    }
    // 4900 MiB is 5138022400 bytes; copying the images must neither grow nor shorten the disk.
    EXPECT_EQ(fs::file_size(kRawDisk), static_cast<uintmax_t>(kImmutableDisk));
    // The EFI image is removed on return, while the images exported by the bake stay in the
    // folder.
    EXPECT_FALSE(fs::exists("cache/partitions/esp.img"));
    EXPECT_TRUE(fs::exists("cache/partitions/root.img"));

    auto verified =
        pkg::cmd::OutputRun(platform::context::Context::Background(), "sgdisk", {"-v", kRawDisk});
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_NE(verified->find("No problems found."), std::string::npos) << *verified;
    // Computed again from the same inputs as in AssembleDisk, to know where each file system
    // should begin.
    auto layout = gpt::ComputeLayout(kImmutableDisk, gpt::BootSizeBytes, gpt::ESPSizeBytes, true);
    struct Want {
      uint64_t offset;
      std::string type, uuid, label;
    };
    const auto& ids = request.Reproducible;
    // The erofs row expects an empty label, whereas ext4 on the same partition is labelled "Usr".
    const std::vector<Want> wants = {
        {layout->ESP.StartByte(), "vfat", assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID)), "EFI System"},
        {layout->Boot.StartByte(), "ext4", ids.BootUUID, "Boot"},
        {layout->Usr.StartByte(), erofs ? "erofs" : "ext4", ids.UsrUUID, erofs ? "" : "Usr"},
        {layout->Root.StartByte(), "ext4", ids.FilesystemUUID, "Root"},
    };
    // Probing at the partition's start offset finds a file system only if its image was copied to
    // exactly that byte.
    for (const auto& w : wants) {
      SCOPED_TRACE(w.type + " at " + std::to_string(w.offset));
      EXPECT_EQ(Probe(w.offset, "TYPE"), w.type);
      EXPECT_EQ(Probe(w.offset, "UUID"), w.uuid);
      EXPECT_EQ(Probe(w.offset, "LABEL"), w.label);
    }
    // The "@@" suffix is the mtools way of giving a byte offset inside an image file, here the
    // start of the EFI partition.
    auto info = pkg::cmd::OutputRun(
        platform::context::Context::Background(), "minfo",
        {"-i", std::string(kRawDisk) + "@@" + std::to_string(layout->ESP.StartByte()), "::"});
    ASSERT_TRUE(info) << info.error().Message();
    // minfo prints the serial number without a hyphen, so the one at index 4 is erased: a
    // displayed 1234-ABCD is searched for as 1234ABCD.
    EXPECT_NE(info->find("serial number: " + assembly::FATDisplayUUID(assembly::VFATVolumeID(ids.EFIUUID)).erase(4, 1)),
              std::string::npos)
        << *info;

    // The images went in the order ESP, boot, root, /usr.
    const std::string log = log_.str();
    // Each search starts at the previous hit, so a name that was logged only earlier than its
    // predecessor is not found and the test fails.
    std::size_t at = 0;
    for (const char* image : {"image=esp.img", "image=boot.img", "image=root.img", "image=usr.img"}) {
      auto hit = log.find(image, at);
      ASSERT_NE(hit, std::string::npos) << image << "\n" << log;
      at = hit;
    }
  }
}

// Each row breaks one step and checks four things: the full error text, the baker calls made so
// far, whether a raw disk remains, and that the assembler stays blocked until Cleanup.
TEST_F(AssemblerTest, FailuresAndTheRunningFlag) {
  auto spec = Specs(types::VariantUbuntu2204);
  // An immutable request, so all four partitions are involved even though the spec is the Ubuntu
  // one.
  const auto request = Request("ubuntu", "immutable", kImmutableDisk);
  const auto layout = *gpt::ComputeLayout(kImmutableDisk, gpt::BootSizeBytes, gpt::ESPSizeBytes, true);
  const std::string missing_root = "ingraph/assemble: place partition images: ingraph: partition image missing from "
                                   "export: cache/partitions/root.img: lstat cache/partitions/root.img: no such file "
                                   "or directory";
  struct Case {
    std::string name;
    // Receives the script and the row's own copy of the request, so a row can break either the
    // bake or the input.
    std::function<void(BakeScript&, assembly::DiskAssembleSpecs&)> setup;
    std::string error;
    std::vector<std::string> calls;
    bool disk_left;  // the raw disk was created before the failure
  };
  // Failures up to the bake leave no disk, while those in the EFI or placement steps do. The last
  // two rows fail before a baker is created, so they expect no calls. In the small one, 4 MiB is
  // 8192 sectors of 512 bytes, which makes 8191 the last, far short of where root would start.
  const std::vector<Case> cases = {
      {"create baker", [](BakeScript& s, auto&) { s.fail_create = "no baker"; },
       "ingraph/assemble: create baker: no baker", {"create ubuntu"}, false},
      {"validate", [](BakeScript& s, auto&) { s.fail_validate = "bad spec"; },
       "ingraph/assemble: invalid configuration: bad spec", {"create ubuntu", "validate"}, false},
      {"bake", [](BakeScript& s, auto&) { s.bake = [](const bakery::BakeOpts&) { return errors::Status(errors::Fail(errors::New("solve failed"))); }; },
       "ingraph/assemble: bake: solve failed", {"create ubuntu", "validate", "bake"}, false},
      {"no root image",
       [](BakeScript& s, auto&) {
         // The export itself succeeds but lacks one file, so the failure shows only when the
         // images are placed.
         s.bake = [](const bakery::BakeOpts& o) {
           auto st = TaggedImages(o);
           fs::remove(o.PartitionsDir + "/root.img");
           return st;
         };
       },
       missing_root, {"create ubuntu", "validate", "bake"}, true},
      {"boot image one byte too large",
       [](BakeScript& s, auto&) {
         // Replaces the tagged boot image with one of 536870912 + 1 bytes, the smallest size that
         // no longer fits.
         s.bake = [](const bakery::BakeOpts& o) {
           auto st = TaggedImages(o);
           Image(o.PartitionsDir + "/boot.img", gpt::BootSizeBytes + 1, "BIG");
           return st;
         };
       },
       "ingraph/assemble: place partition images: ingraph: partition image larger than its partition: "
       "cache/partitions/boot.img is 536870913 bytes, partition holds 536870912",
       {"create ubuntu", "validate", "bake"}, true},
      {"raw disk exists",
       [](BakeScript& s, auto&) {
         // Here the remaining disk is the old file written below, not one the assembler created.
         s.bake = TaggedImages;
         std::ofstream(kRawDisk) << "old";
       },
       "ingraph/assemble: create raw disk at cache/raw-disk.img: open cache/raw-disk.img: file exists",
       {"create ubuntu", "validate", "bake"}, true},
      {"no esp tree",
       [](BakeScript& s, auto&) {
         // The raw disk and its table come before the EFI image, so a disk is left although no
         // partition was filled.
         s.bake = [](const bakery::BakeOpts& o) {
           auto st = TaggedImages(o);
           fs::remove_all(o.PartitionsDir + "/esp");
           return st;
         };
       },
       "ingraph/assemble: build esp: populate esp from cache/partitions/esp: walk cache/partitions/esp: lstat "
       "cache/partitions/esp: no such file or directory",
       {"create ubuntu", "validate", "bake"}, true},
      {"invalid request", [](BakeScript&, auto& r) { r.OSName.clear(); },
       "ingraph/assemble: specs validate: disk/disk_assemble_specs: validation failed\n"
       "disk/disk_assemble_specs: os name not provided",
       {}, false},
      {"disk too small", [](BakeScript&, auto& r) { r.DiskSizeBytes = 4 * disk::testing::kMiB; },
       "ingraph/assemble: compute layout: disk too small for 4-partition layout: root would start at sector 9848832, "
       "disk ends at sector 8191",
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("cache");
    // Created again because some rows write into it, and the raw disk itself lives there.
    fs::create_directories("cache");
    *script_ = {};
    // A fresh copy, so a change made by one row does not reach the next.
    auto r = request;
    // Runs after the script was reset, or its settings would be lost.
    c.setup(*script_, r);
    auto a = Make(*spec);
    auto res = a->AssembleDisk(ctx_, r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.error);
    EXPECT_EQ(script_->calls, c.calls);
    EXPECT_EQ(fs::exists(kRawDisk), c.disk_left);
    // Holds for every row, including those where the EFI image had been built before the failure.
    EXPECT_FALSE(fs::exists("cache/partitions/esp.img"));
    // Shows how far a failed placement gets: images listed before the missing root one are already
    // on the disk.
    if (c.name == "no root image") {
      // The ESP and boot images were already in place.
      EXPECT_EQ(ReadDiskAt(kRawDisk, layout.Boot.StartByte(), 10), "BOOT-IMAGE");
      // A FAT32 boot sector keeps its file system type string at byte 82, so finding it there
      // shows that the EFI image begins at the partition start.
      EXPECT_EQ(ReadDiskAt(kRawDisk, layout.ESP.StartByte() + 82, 5), "FAT32");
    }
    // Refused until cleaned up, also after a failure; the refusal changes nothing.
    script_->calls.clear();
    // The same request again: the running flag is tested before anything else, so even an invalid
    // request gets this answer.
    auto again = a->AssembleDisk(ctx_, r);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "ingraph: assembler already running");
    EXPECT_TRUE(errors::Is(again.error(), ErrAssemblerRunning));
    EXPECT_TRUE(script_->calls.empty());
    EXPECT_TRUE(a->Cleanup(ctx_));
    // After Cleanup the call goes past the flag. It may still fail for the row's own reason or
    // because the raw disk now exists, so only the running error is ruled out.
    auto after = a->AssembleDisk(ctx_, r);
    EXPECT_TRUE(after || after.error().Message() != "ingraph: assembler already running");
    EXPECT_TRUE(a->Cleanup(ctx_));
  }
}

// What an earlier bake left in the export folder never reaches the next disk.
TEST_F(AssemblerTest, EarlierExportsAreClearedBeforeTheBake) {
  // Leftovers of both kinds the assembler would pick up by name: a file in the EFI tree and a /usr
  // image.
  fs::create_directories("cache/partitions/esp/EFI/old");
  std::ofstream("cache/partitions/esp/EFI/old/grub.cfg") << "stale";
  Image("cache/partitions/usr.img", 1 << 20, "STALE-USR");
  std::vector<std::string> seen;
  // Lists what is in the folder at the moment the bake starts, then fails so that the assembly
  // stops there.
  script_->bake = [&seen](const bakery::BakeOpts& o) {
    // The folder may be gone altogether after clearing, and the iterator would throw on a missing
    // path.
    if (fs::exists(o.PartitionsDir))
      for (auto& e : fs::recursive_directory_iterator(o.PartitionsDir)) seen.push_back(e.path().string());
    return errors::Status(errors::Fail(errors::New("stop")));
  };
  auto spec = Specs(types::VariantLumora5Immutable);
  auto a = Make(*spec);
  // An immutable request is needed here, since only that layout would read the stale usr.img.
  auto res = a->AssembleDisk(ctx_, Request("lumora", "immutable", kImmutableDisk));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "ingraph/assemble: bake: stop");
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST_F(AssemblerTest, CleanupOfAnIdleAssemblerDoesNothing) {
  auto spec = Specs(types::VariantUbuntu2204);
  auto a = Make(*spec);
  EXPECT_TRUE(a->Cleanup(ctx_));
  EXPECT_TRUE(script_->calls.empty());
  // An iterator equal to the end iterator means the folder is empty: neither creating the
  // assembler nor Cleanup wrote a file there.
  EXPECT_EQ(fs::directory_iterator("cache"), fs::directory_iterator());
}

}  // namespace
}  // namespace internal::disk::ingraph
