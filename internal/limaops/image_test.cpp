/*
 * Converts real and hand-made images and compares the results with disks of known content.
 * KnownDisk makes the raw bytes, the fixture's VMDK turns them into a VMDK, and Tar packs such
 * disks into OVAs, including ones that ordinary tools would not write. Where qemu-img's answers
 * must be controlled, a shell script of that name is found through PATH instead, so the ScopedEnv
 * has to be alive while ConvertImage runs. Refusals are checked by their message and often by what
 * is left on disk, above all the scratch folder.
 */
#include "internal/limaops/image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/limaops/stand_in.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::limaops {
namespace {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace fs = std::filesystem;
using platform::testing::RunShell;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using testing::ShellQuote;
using testing::Slurp;
using testing::Spit;

// OZV_BINARY_DIR is a macro that the build has to define, and the converter must already be built
// there when the tests run.
const std::string kVMDKConvert = std::string(OZV_BINARY_DIR) + "/bin/vmdk-convert";


// One member of a hand-made tar stream: a regular file ('0'), folder ('5'), symbolic link
// ('2') or FIFO ('6').
struct Member {
  // The defaults make a regular file of a name and a content. Other kinds give their type letter,
  // and a link also its target.
  Member(std::string n, std::string c = "", char t = '0', std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  char type;
  std::string link;
};

// A ustar stream of members, written by hand so that names such as "../x" go in unchanged.
std::string Tar(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    // A header is one block of 512 bytes. Zeroing it first ends the text fields and leaves the
    // unused ones empty.
    char h[512] = {};
    // At most 99 characters and the closing NUL fit, so a longer name would be cut.
    std::snprintf(h, 100, "%s", m.name.c_str());
    // Numbers in a header are octal text. Mode 0644 is written as 0000644, seven digits and a NUL
    // in a field of eight bytes.
    std::snprintf(h + 100, 8, "%07o", m.type == '5' ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Only regular files have data after the header, so other kinds must state 0, or a reader
    // would take the next header for content. A file of 512 bytes is written as 00000001000.
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(m.type == '0' ? m.content.size() : 0));
    std::snprintf(h + 136, 12, "%011lo", 1700000000ul);
    // The checksum is the sum of the header's bytes with its own field counted as eight spaces.
    // The spaces must therefore be in place before the sum is taken, and the digits can be written
    // only after it.
    std::memset(h + 148, ' ', 8);
    h[156] = m.type;
    std::snprintf(h + 157, 100, "%s", m.link.c_str());
    // Six bytes take the magic with its NUL; the two version digits follow without one.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    // Going through unsigned char keeps bytes above 127 from being added as negative numbers where
    // char is signed.
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL fill seven bytes, and the eighth keeps the space from above. The
    // largest possible sum, 512 * 255 = 130560, still fits in six octal digits.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (m.type == '0') {
      out += m.content;
      // Content is padded to a whole block: 1000 bytes leave 488 over and get 24 zeros. The outer
      // modulo gives 0 instead of 512 when the size is already a multiple, so no stray block
      // appears.
      out.append((512 - m.content.size() % 512) % 512, '\0');
    }
  }
  // Two blocks of zeros mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// A raw disk of known bytes: every 64 KiB block starts with its number, one block in the
// middle stays zero.
std::string KnownDisk(size_t blocks) {
  // Starts as all zeros, so whatever is not written below stays zero. With 48 blocks the disk is 3
  // MiB.
  std::string disk(blocks * 65536, '\0');
  for (size_t b = 0; b < blocks; ++b) {
    // Leaves a run of zeros between data, block 24 of 48 or block 1 of 3, which a converter may
    // store as a gap and has to give back as zeros.
    if (b == blocks / 2) continue;
    std::string tag = fmt::format("block {} of a test disk\n", b);
    // The tag is repeated every 4 KiB, 16 times a block, so data that moved or went missing shows
    // up in a comparison. Replacing as many bytes as the tag has keeps the disk's size unchanged.
    for (size_t i = 0; i + tag.size() <= 65536; i += 4096) disk.replace(b * 65536 + i, tag.size(), tag);
  }
  return disk;
}

// By default the output is derived beside the source and an existing file is not overwritten.
types::ImageConverterSpecs ConvertSpecs(std::string source, types::ImageFormat target, std::string output = "",
                                 bool overwrite = false) {
  types::ImageConverterSpecs s;
  s.SourcePath = std::move(source);
  s.TargetFormat = std::move(target);
  s.OutputPath = std::move(output);
  s.Overwrite = overwrite;
  return s;
}

class ConvertImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, which would otherwise build its
    // paths on an empty root.
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }
  // A stream-optimised VMDK of raw, made by our converter.
  std::string VMDK(const fs::path& raw, const std::string& name) {
    // A function that returns a value cannot use ASSERT, so a failed run is recorded and the path
    // is returned all the same; the caller then meets a missing or unfinished file.
    std::string vmdk = (root_ / name).string();
    auto run = RunShell(kVMDKConvert + " " + ShellQuote(raw.string()) + " " + ShellQuote(vmdk));
    EXPECT_EQ(run.status, 0) << run.output;
    return vmdk;
  }
  static void ExpectSameImage(const std::string& a, const std::string& b) {
    // qemu-img compare looks at the disk's content and not at how it is stored, so a raw disk can
    // be held against a qcow2. It exits with 0 only when they match.
    auto run = RunShell("qemu-img compare " + ShellQuote(a) + " " + ShellQuote(b));
    EXPECT_EQ(run.status, 0) << run.output;
  }

  TempDir dir_{"lima-image"};
  fs::path root_;
};

TEST(DetectSourceFormat, ByExtension) {
  // The rows cover upper and mixed case, a last extension that is unknown behind a known one
  // (node.img.gz), and a point that belongs to a folder's name (dir.ova/node).
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"node.img", "raw"},   {"/x/node.RAW", "raw"},  {"NODE.OVA", "ova"},     {"node.qcow2", "qcow2"},
      {"a.VmDk", "vmdk"},    {"a.vdi", "vdi"},        {"node.tar", ""},        {"node", ""},
      {"dir.ova/node", ""},  {".ova", "ova"},         {"node.img.gz", ""},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(detectSourceFormat(path).value, want) << path;
}

TEST_F(ConvertImageTest, OutputPaths) {
  fs::create_directories(root_ / "existing");
  const std::string r = root_.string();
  struct Row {
    std::string source;
    types::ImageFormat target;
    std::string setting;
    std::string want;
  };
  // The rows below r work on real folders: out and deep/er are missing and must be made, parents
  // included, while existing is used without a slash. For the other rows only the returned path
  // matters, and nothing is created.
  const std::vector<Row> rows = {
      {"/a/b/node.vmdk", types::ImageFormatRaw, r + "/out/", r + "/out/node.img"},
      {"/a/b/node.vmdk", types::ImageFormatRaw, r + "/deep/er/", r + "/deep/er/node.img"},
      {"/a/b/node.vmdk", types::ImageFormatRaw, "/out/x.qcow2", "/out/x.qcow2"},
      {"/a/b/node.vmdk", types::ImageFormatQCOW2, r + "/existing", r + "/existing/node.qcow2"},
      {"/data/node.ova", types::ImageFormatQCOW2, "", "/data/node.qcow2"},
      {"/data/node.tar.ova", types::ImageFormatRaw, "", "/data/node.tar.img"},
      {"node", types::ImageFormatQCOW2, "", "node.qcow2"},
      {"/data/.hidden", types::ImageFormatQCOW2, "", "/data/.qcow2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source + " -> " + row.setting);
    EXPECT_EQ(resolveOutputPath(row.source, row.target, row.setting), row.want);
    // Resolving the path must already have made the folder, before there is a file to put in it.
    if (row.setting.ends_with('/')) {
      EXPECT_TRUE(fs::is_directory(row.setting));
    }
  }
}

// A raw disk made a stream-optimised VMDK, packed into an OVA and converted back: both target
// formats hold the original disk.
TEST_F(ConvertImageTest, OVARoundTrip) {
  const fs::path raw = root_ / "disk.raw";
  Spit(raw, KnownDisk(48));
  const std::string vmdk = VMDK(raw, "disk.vmdk");
  // The first member is no disk and has to be passed over. The disk's name differs from the
  // archive's, so an output called node shows that the name was taken from the OVA and not from
  // node-disk1.vmdk.
  Spit(root_ / "node.ova", Tar({{"node.ovf", "<Envelope/>"}, {"node-disk1.vmdk", Slurp(vmdk)}}));
  // Both runs write to the same folder without overwriting. That works because the targets have
  // different extensions, node.qcow2 and then node.img.
  for (const auto& target : {types::ImageFormatQCOW2, types::ImageFormatRaw}) {
    SCOPED_TRACE(target.value);
    auto s = ConvertSpecs((root_ / "node.ova").string(), target, (root_ / "out").string() + "/");
    auto r = ConvertImage(&s);
    ASSERT_TRUE(r) << r.error().Message();
    const std::string want = (root_ / "out" / (target == types::ImageFormatQCOW2 ? "node.qcow2" : "node.img")).string();
    EXPECT_EQ(r->OutputPath, want);
    EXPECT_EQ(r->OutputFormat, target.value);
    EXPECT_EQ(r->GetOutputFormat(), target);
    EXPECT_EQ(r->Status, "pass");
    EXPECT_EQ(r->SpecsID, "types.ImageConverterSpecs");
    EXPECT_EQ(r->OutputSize, static_cast<int64_t>(fs::file_size(want)));
    // One comparison serves both targets, as a qcow2 file's own bytes would never equal the raw
    // disk's.
    ExpectSameImage(raw.string(), want);
    EXPECT_FALSE(fs::exists(root_ / "out" / kOVAScratchDir));
  }
  // The VMDK itself converts directly too.
  auto s = ConvertSpecs(vmdk, types::ImageFormatRaw, (root_ / "direct.img").string());
  auto r = ConvertImage(&s);
  ASSERT_TRUE(r) << r.error().Message();
  // Two raw files can be compared byte for byte, which covers the disk's length and its zero block
  // too.
  EXPECT_EQ(Slurp(root_ / "direct.img"), Slurp(raw));
}

TEST_F(ConvertImageTest, Overwrite) {
  Spit(root_ / "node.img", KnownDisk(4));
  Spit(root_ / "node.qcow2", "earlier");
  // A stand-in qemu-img that only notes that it ran.
  fs::create_directories(root_ / "bin");
  Spit(root_ / "bin/qemu-img", "#!/bin/sh\ntouch " + ShellQuote((root_ / "ran").string()) + "\nexit 1\n");
  fs::permissions(root_ / "bin/qemu-img", fs::perms::owner_all);
  {
    // Holds until the end of this block. The conversion after it runs with the former PATH and so
    // finds the real qemu-img.
    ScopedEnv path("PATH", (root_ / "bin").string());
    platform::testing::CapturedLog log;
    auto s = ConvertSpecs((root_ / "node.img").string(), types::ImageFormatQCOW2);
    auto r = ConvertImage(&s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "rereviz/image_converter: failed: output file already exists: " + (root_ / "node.qcow2").string());
    EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterFailed));
    EXPECT_FALSE(fs::exists(root_ / "ran"));
    EXPECT_NE(log.str().find("output file already exists"), std::string::npos);
    // A dangling link at the output counts as taken: qemu-img would write where it points.
    fs::remove(root_ / "node.qcow2");
    fs::create_symlink(root_ / "elsewhere", root_ / "node.qcow2");
    EXPECT_FALSE(ConvertImage(&s));
    EXPECT_FALSE(fs::exists(root_ / "ran"));
    fs::remove(root_ / "node.qcow2");
    // Puts an ordinary file back in place of the link, so that the last conversion has something
    // to overwrite.
    Spit(root_ / "node.qcow2", "earlier");
  }
  auto s = ConvertSpecs((root_ / "node.img").string(), types::ImageFormatQCOW2, "", true);
  auto r = ConvertImage(&s);
  ASSERT_TRUE(r) << r.error().Message();
  // The output held the text earlier before the run, which does not match the disk, so a match
  // shows that it was really replaced.
  ExpectSameImage((root_ / "node.img").string(), (root_ / "node.qcow2").string());
}

TEST_F(ConvertImageTest, OVAContents) {
  const fs::path raw_a = root_ / "a.raw", raw_b = root_ / "b.raw";
  // The two disks differ in size as well as content, so the converted file tells which one was
  // picked.
  Spit(raw_a, KnownDisk(3));
  Spit(raw_b, KnownDisk(5));
  const std::string a = Slurp(VMDK(raw_a, "a.vmdk")), b = Slurp(VMDK(raw_b, "b.vmdk"));
  std::vector<Member> many;
  // These 64 files use up the whole allowance, and the disk added next is entry 65. It is a good
  // disk, so the count alone is the reason for the refusal.
  for (int i = 0; i < 64; ++i) many.push_back({fmt::format("f{:02}.txt", i), "x"});
  many.push_back({"disk.vmdk", a});

  struct Row {
    const char* what;
    std::vector<Member> members;
    const char* cause;   // empty: converts
    fs::path expected;   // the disk converted
  };
  // In the first row the order in the archive and the sorted order disagree: z.vmdk is stored
  // first, but m sorts before z, so m/A.VMDK is converted. That row also needs the extension to
  // match in upper case.
  const std::vector<Row> rows = {
      {"first of two disks", {{"z.vmdk", b}, {"m", "", '5'}, {"m/A.VMDK", a}}, "", raw_a},
      {"folder sorts before a later file", {{"sub", "", '5'}, {"sub/x.vmdk", b}, {"y.vmdk", a}}, "", raw_b},
      {"no VMDK", {{"node.ovf", "<Envelope/>"}, {"disk.img", a}}, "no VMDK file found in OVA", {}},
      {"65 entries", many, "failed to extract OVA: tar extraction aborted: entry count exceeds limit of 64", {}},
      {"link", {{"disk.vmdk", "", '2', "/etc/passwd"}},
       "failed to extract OVA: tar entry \"disk.vmdk\": symlinks and hardlinks are not permitted", {}},
      {"FIFO", {{"disk.vmdk", "", '6'}},
       "failed to extract OVA: tar entry \"disk.vmdk\": device and fifo entries are not permitted", {}},
      {"climbs out", {{"../x.vmdk", a}}, "failed to extract OVA: tar contained invalid name error \"../x.vmdk\"",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path work = root_ / "w";
    // Each row needs an empty work folder, because a node.img from an earlier row would be refused
    // as an existing output.
    fs::remove_all(work);
    fs::create_directories(work / "out");
    Spit(work / "node.ova", Tar(row.members));
    auto s = ConvertSpecs((work / "node.ova").string(), types::ImageFormatRaw, (work / "out").string());
    auto r = ConvertImage(&s);
    if (*row.cause) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), std::string("rereviz/image_converter: conversion failed: ") + row.cause);
      EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterConversionFailed));
      EXPECT_FALSE(fs::exists(work / "out/node.img"));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Slurp(work / "out/node.img"), Slurp(row.expected));
    }
    // Holds for rows that convert and rows that are refused alike, since the folder has to go in
    // either case.
    EXPECT_FALSE(fs::exists(work / "out" / kOVAScratchDir));
    EXPECT_FALSE(fs::exists(work / "x.vmdk"));
  }
}

// What an interrupted run left in the scratch folder is not taken for the OVA's disk.
TEST_F(ConvertImageTest, StaleScratchFolder) {
  Spit(root_ / "new.raw", KnownDisk(3));
  Spit(root_ / "old.raw", KnownDisk(5));
  Spit(root_ / "node.ova", Tar({{"z.vmdk", Slurp(VMDK(root_ / "new.raw", "new.vmdk"))}}));
  fs::create_directories(root_ / "out" / kOVAScratchDir);
  // The left-over a.vmdk would sort before the OVA's z.vmdk. If the folder were not emptied first,
  // the old disk of 5 blocks would be converted instead of the new one of 3.
  Spit(root_ / "out" / kOVAScratchDir / "a.vmdk", Slurp(VMDK(root_ / "old.raw", "old.vmdk")));
  auto s = ConvertSpecs((root_ / "node.ova").string(), types::ImageFormatRaw, (root_ / "out").string());
  ASSERT_TRUE(ConvertImage(&s));
  EXPECT_EQ(Slurp(root_ / "out/node.img"), Slurp(root_ / "new.raw"));
  EXPECT_FALSE(fs::exists(root_ / "out" / kOVAScratchDir));
}

// An OVA kept in a folder named like the scratch folder is neither emptied away nor removed.
TEST_F(ConvertImageTest, OVAInsideTheScratchFolder) {
  Spit(root_ / "d.raw", KnownDisk(2));
  const fs::path ova = root_ / kOVAScratchDir / "node.ova";
  Spit(ova, Tar({{"d.vmdk", Slurp(VMDK(root_ / "d.raw", "d.vmdk"))}}));
  // Through the link, the OVA's path and the scratch folder's path have different beginnings as
  // text. Only after both are resolved does it show that one lies inside the other.
  fs::create_symlink(root_, root_ / "alias");
  auto s = ConvertSpecs((root_ / "alias" / kOVAScratchDir / "node.ova").string(), types::ImageFormatRaw,
                        root_.string());
  auto r = ConvertImage(&s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to create temp directory: "), std::string::npos) << r.error().Message();
  // Emptying the scratch folder would have deleted the very file to be converted, so the refusal
  // has to come before that step.
  EXPECT_TRUE(fs::exists(ova));
}

TEST_F(ConvertImageTest, FailedConversionLeavesNoScratchFolder) {
  Spit(root_ / "d.raw", KnownDisk(2));
  Spit(root_ / "node.ova", Tar({{"d.vmdk", Slurp(VMDK(root_ / "d.raw", "d.vmdk"))}}));
  fs::create_directories(root_ / "out/node.qcow2");  // qemu-img cannot write a file there
  platform::testing::CapturedLog log;
  // Overwriting must be allowed here. Otherwise the folder named node.qcow2 would be refused as an
  // existing output before the OVA is unpacked, and the clean-up after a failed conversion would
  // not be reached.
  auto s = ConvertSpecs((root_ / "node.ova").string(), types::ImageFormatQCOW2, (root_ / "out").string() + "/", true);
  auto r = ConvertImage(&s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("rereviz/image_converter: conversion failed: qemu-img convert failed: "
                                              "exit status 1, output: "))
      << r.error().Message();
  EXPECT_FALSE(fs::exists(root_ / "out" / kOVAScratchDir));
  EXPECT_NE(log.str().find("image conversion failed"), std::string::npos);
}

// Images that would make qemu-img read a host file are refused, and nothing is written.
TEST_F(ConvertImageTest, RefusesImagesThatReferToOtherFiles) {
  const std::string host = (root_ / "host-secret").string();
  // 1 << 20 bytes are 1 MiB, the size given to the image with a data file. The VMDK descriptor
  // below asks for the same amount, 2048 sectors of 512 bytes.
  Spit(host, std::string(1 << 20, 'S'));
  auto qemu = [](const std::string& args) {
    auto run = RunShell("qemu-img " + args);
    EXPECT_EQ(run.status, 0) << run.output;
  };
  fs::create_directories(root_ / "src");
  // The same kind of image under a raw disk's extension, under none and under its own, because the
  // name must not decide whether the backing file is noticed.
  for (const char* name : {"node.img", "node", "node.qcow2"})
    qemu(fmt::format("create -q -f qcow2 -b {} -F raw {}", ShellQuote(host), ShellQuote((root_ / "src" / name).string())));
  // Such a qcow2 keeps the disk's content in a separate file and names it in its header, here the
  // host file.
  qemu(fmt::format("create -q -f qcow2 -o data_file={},data_file_raw=on {} 1M", ShellQuote(host),
                   ShellQuote((root_ / "src/data.qcow2").string())));
  // A VMDK may be a short text that only says where its data lies. This one has a single flat
  // extent, and that extent is the host file.
  const std::string descriptor = fmt::format(
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
      "RW 2048 FLAT \"{}\" 0\n\nddb.adapterType = \"ide\"\n",
      host);
  Spit(root_ / "src/desc.vmdk", descriptor);
  // Inside the archive the descriptor is a regular file with a harmless name, so unpacking accepts
  // it; the reference is met only when the unpacked disk is described.
  Spit(root_ / "src/desc.ova", Tar({{"desc.vmdk", descriptor}}));

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"node.img", "image has a backing file"},         {"node", "image has a backing file"},
      {"node.qcow2", "image has a backing file"},       {"data.qcow2", "image has an external data file"},
      {"desc.vmdk", "image has an extent outside itself"}, {"desc.ova", "image has an extent outside itself"},
  };
  for (const auto& [name, cause] : rows) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "out");
    for (const auto& target : {types::ImageFormatRaw, types::ImageFormatQCOW2}) {
      auto s = ConvertSpecs((root_ / "src" / name).string(), target, (root_ / "out").string() + "/");
      auto r = ConvertImage(&s);
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterConversionFailed));
      // The message must name the file referred to, in quotes, right after the cause.
      EXPECT_NE(r.error().Message().find(cause + " \"" + host + "\""), std::string::npos) << r.error().Message();
    }
    // The folder was made anew by resolving the output path. Being empty after both targets, it
    // holds neither a partial output nor a scratch folder.
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
  }

  // A plain qcow2 named like a raw disk converts as the qcow2 it is.
  Spit(root_ / "plain.raw", KnownDisk(3));
  qemu(fmt::format("convert -f raw -O qcow2 {} {}", ShellQuote((root_ / "plain.raw").string()),
                   ShellQuote((root_ / "src/plain.img").string())));
  auto s = ConvertSpecs((root_ / "src/plain.img").string(), types::ImageFormatRaw, (root_ / "plain-out.img").string());
  auto r = ConvertImage(&s);
  ASSERT_TRUE(r) << r.error().Message();
  // Read as a raw disk, as its extension suggests, the output would hold the qcow2 file's own
  // bytes and differ from the original.
  EXPECT_EQ(Slurp(root_ / "plain-out.img"), Slurp(root_ / "plain.raw"));
}

// Whatever qemu-img describes, conversion goes on only for an image with a format and no
// reference to another file; the format it found is the one converted from.
TEST_F(ConvertImageTest, ReadsQemuImgInfoWarily) {
  Spit(root_ / "node.img", "disk");
  const std::string self = (root_ / "node.img").string();
  fs::create_directories(root_ / "bin");
  struct Row {
    const char* what;
    std::string info;
    const char* cause;  // empty: converted
  };
  // The first four rows stop for want of a usable format. The other refused ones have a format and
  // stop in the search for references, with the key nested in objects and lists in most of them.
  // The number 1 as a file name is shown in quotes like a text.
  const std::vector<Row> rows = {
      {"not JSON", "qemu-img: oops", "qemu-img info gave no image format"},
      {"a list", "[]", "qemu-img info gave no image format"},
      {"format of another type", R"({"format": 5})", "qemu-img info gave no image format"},
      {"empty format", R"({"format": ""})", "qemu-img info gave no image format"},
      {"nested backing file", R"({"format":"qcow2","children":[{"info":{"backing-filename":"/x"}}]})",
       "image has a backing file \"/x\""},
      {"backing image record", R"({"format":"qcow2","backing-image":{"filename":"/x"}})", "image has a backing file"},
      {"extents not a list", R"({"format":"vmdk","format-specific":{"data":{"extents":{}}}})",
       "extents is not a list"},
      {"extent without a name", R"({"format":"vmdk","format-specific":{"data":{"extents":[{}]}}})",
       "image has an extent outside itself"},
      {"extent named by a number", R"({"format":"vmdk","format-specific":{"data":{"extents":[{"filename":1}]}}})",
       "image has an extent outside itself \"1\""},
      {"extent is itself", R"({"format":"vmdk","format-specific":{"data":{"extents":[{"filename":")" + self + R"("}]}}})",
       ""},
      {"plain raw", R"({"format":"raw","filename":"anything"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // This file is the sign that a conversion was started, so one written for an earlier row must
    // not remain.
    fs::remove(root_ / "convert-args");
    Spit(root_ / "info.json", row.info);
    // Asked for info, the script prints the prepared description. For anything else it notes its
    // words and creates the seventh, which is the output in convert -f vmdk -O qcow2 source
    // output; without that file the check after the conversion would fail. The helper programs
    // have full paths because PATH leads only to this script's folder.
    Spit(root_ / "bin/qemu-img", "#!/bin/sh\nif [ \"$1\" = info ]; then /bin/cat " + ShellQuote((root_ / "info.json").string()) +
                                     "; exit 0; fi\necho \"$*\" > " + ShellQuote((root_ / "convert-args").string()) +
                                     "\n/usr/bin/touch \"$7\"\n");
    fs::permissions(root_ / "bin/qemu-img", fs::perms::owner_all);
    ScopedEnv path("PATH", (root_ / "bin").string());
    // Overwriting is allowed because the rows share one output, which exists after the first row
    // that converts.
    auto s = ConvertSpecs(self, types::ImageFormatQCOW2, "", true);
    auto r = ConvertImage(&s);
    if (*row.cause) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(row.cause), std::string::npos) << r.error().Message();
      EXPECT_FALSE(fs::exists(root_ / "convert-args"));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      // The source is called node.img in both converting rows, yet one must be read as vmdk. The
      // word after -f thus follows the description and not the extension.
      const std::string format = std::string(row.what) == "plain raw" ? "raw" : "vmdk";
      EXPECT_EQ(Slurp(root_ / "convert-args"),
                "convert -f " + format + " -O qcow2 " + self + " " + (root_ / "node.qcow2").string() + "\n");
    }
  }
}

TEST_F(ConvertImageTest, SpecialSources) {
  // Nobody writes to these FIFOs, so a plain open for reading would wait without end. The disk is
  // refused by its type before qemu-img is started, and the OVA once it has been opened without
  // blocking.
  ASSERT_EQ(::mkfifo((root_ / "disk.img").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / "node.ova").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto fifo = ConvertSpecs((root_ / "disk.img").string(), types::ImageFormatRaw, (root_ / "o1.img").string());
  auto r = ConvertImage(&fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rereviz/image_converter: conversion failed: source is not a regular file or "
                                 "block device: " + (root_ / "disk.img").string());
  auto ova = ConvertSpecs((root_ / "node.ova").string(), types::ImageFormatRaw, (root_ / "o2.img").string());
  r = ConvertImage(&ova);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rereviz/image_converter: conversion failed: failed to open OVA: open " +
                                     (root_ / "node.ova").string() + ": not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Both outputs lie directly in root_, so a scratch folder would have been made there; the
  // refused OVA must not leave it behind.
  EXPECT_FALSE(fs::exists(root_ / kOVAScratchDir));

  // Validation does not look for the file, so a missing OVA is first noticed when it is opened for
  // unpacking.
  auto missing = ConvertSpecs((root_ / "nope.ova").string(), types::ImageFormatRaw);
  r = ConvertImage(&missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rereviz/image_converter: conversion failed: failed to open OVA: open " +
                                     (root_ / "nope.ova").string() + ": no such file or directory");
}

// A relative source that reads like a qemu protocol ("file:x.img") is the file of that name.
TEST_F(ConvertImageTest, RelativeNamesAreFiles) {
  Spit(root_ / "x.img", KnownDisk(2));
  // The disks differ in size, so the result shows which was read. Taken as a protocol and a path,
  // the name would lead to x.img with its 2 blocks instead of this one with 3.
  Spit(root_ / "file:x.img", KnownDisk(3));
  // Only a relative name can be mistaken in this way, so the process has to work from inside the
  // folder. The optional lets it return to the former folder before the assertions.
  std::optional<platform::testing::ScopedWorkingDirectory> in(std::in_place, root_.string());
  auto s = ConvertSpecs("file:x.img", types::ImageFormatRaw, "out.img");
  auto r = ConvertImage(&s);
  in.reset();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(root_ / "out.img"), Slurp(root_ / "file:x.img"));
}

TEST(ConvertImage, RequestErrors) {
  EXPECT_EQ(ConvertImage(nullptr).error().Message(), "rereviz/image_converter_specs: validation failed");
  // An empty source and a VMDK target break two rules at once. Both errors must be found in the
  // answer, so validation gathers them instead of stopping at the first.
  auto bad = ConvertSpecs("", types::ImageFormatVMDK);
  auto r = ConvertImage(&bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterFailed));
  EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterSpecsSourcePathNotProvided));
  EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterSpecsUnsupportedTargetFormat));

  TempDir empty("lima-path");
  // An empty folder as the whole PATH hides any installed qemu-img. The source in the request
  // below need not exist, because the tool is looked for before the source is touched.
  ScopedEnv path("PATH", empty.path());
  platform::testing::CapturedLog log;
  auto s = ConvertSpecs("/data/node.img", types::ImageFormatQCOW2);
  r = ConvertImage(&s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rereviz/image_converter: qemu-img not found");
  EXPECT_TRUE(errors::Is(r.error(), types::ErrImageConverterQemuImgNotFound));
  EXPECT_NE(log.str().find("qemu-img not found"), std::string::npos);
}

}  // namespace
}  // namespace internal::limaops
