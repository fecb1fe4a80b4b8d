/*
 * Builds real images from small trees in a temporary directory and checks them with outside tools
 * (fsck.fat, mtools, blkid) as well as by reading raw bytes. Tests fill tree_, call
 * BuildEFISysPartImage and look at image_, the path the builder derives from the tree's parent.
 * The cases cover contents and reproducibility, volume sizes, error texts, the directory record
 * limit and the serial's exact position. The outside tools must be installed, since their exit
 * status and output are asserted.
 */
#include "internal/disk/ingraph/esp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::disk::ingraph {
namespace {

namespace fs = std::filesystem;
using platform::testing::RunShell;

constexpr uint64_t kMiB = 1 << 20;

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads exactly `n` bytes at offset `at`; a short read or a failed open fails the expectation.
std::string ReadBytes(const std::string& path, off_t at, std::size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, out.data(), n, at), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

// `args` is a whole shell command line, so callers quote image paths that contain spaces. A
// non-zero exit fails the test but still returns the output.
std::string Mtools(const std::string& args) {
  auto r = RunShell("MTOOLS_SKIP_CHECK=1 " + args);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
  return r.output;
}

// Neither tree_ nor its parent exists at first: each test creates what it needs, and Failures
// relies on tree_ being absent.
class EspTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"esp"};
  fs::path tree_ = fs::path(dir_.path()) / "partitions" / "esp";
  std::string image_ = (fs::path(dir_.path()) / "partitions" / "esp.img").string();
};

TEST_F(EspTest, TreeBecomesCheckedFat32WithPinnedSerial) {
  WriteText(tree_ / "EFI/BOOT/grub.cfg", "search --fs-uuid\n");
  WriteText(tree_ / "EFI/ubuntu/grub.cfg", "configfile\n");
  // CopyFile reads 1 MiB at a time, so this file takes three full flushes and leaves 17 bytes for
  // the last cluster, which is written on close.
  WriteText(tree_ / "EFI/BOOT/BOOTX64.EFI", std::string(3 * kMiB + 17, 'x'));
  WriteText(tree_ / "A rather long file name.conf", "long");
  // Needs long-name records with UTF-16 units, and its short name has to be made from replaced
  // characters.
  WriteText(tree_ / "ünïcode-名前.txt", "utf");
  WriteText(tree_ / "empty", "");
  fs::create_directories(tree_ / "boot/grub2/deep/er/still");
  // Each name has 14 or 15 characters and takes three records. With the "." pair that is 122
  // records or 3904 bytes, so at 512-byte clusters the directory must grow to eight clusters.
  for (int i = 0; i < 40; ++i) WriteText(tree_ / "many" / ("entry-number-" + std::to_string(i)), std::to_string(i));
  fs::create_symlink("/etc/passwd", tree_ / "link");
  ::mkfifo((tree_ / "pipe").c_str(), 0644);
  // A stale file at the image path shows that the builder replaces it instead of failing on the
  // exclusive create.
  WriteText(image_, "an image of an earlier bake");

  // Must exist before the build, because the warnings about the link and the pipe are written
  // during the walk.
  platform::testing::CapturedLog log;
  auto img = BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d");
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(*img, image_);
  EXPECT_EQ(fs::file_size(image_), 40 * kMiB);
  const std::string text = log.str();
  EXPECT_NE(text.find("path=/link mode=Lrwxrwxrwx"), std::string::npos) << text;
  EXPECT_NE(text.find("path=/pipe mode=prw-r--r--"), std::string::npos) << text;
  // The serial 0x1A2B3C4D in little-endian order, in the boot sector and again in its backup.
  EXPECT_EQ(ReadBytes(image_, 67, 4), "\x4d\x3c\x2b\x1a");
  EXPECT_EQ(ReadBytes(image_, 3139, 4), "\x4d\x3c\x2b\x1a");

  auto fsck = RunShell("fsck.fat -n -v " + image_);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_NE(Mtools("minfo -i " + image_ + " ::").find("serial number: 1A2B3C4D"), std::string::npos);
  EXPECT_EQ(Mtools("mtype -i " + image_ + " ::/EFI/BOOT/grub.cfg"), "search --fs-uuid\n");
  EXPECT_EQ(Mtools("mtype -i " + image_ + " '::/A rather long file name.conf'"), "long");
  EXPECT_EQ(Mtools("mtype -i " + image_ + " '::/ünïcode-名前.txt'"), "utf");
  EXPECT_EQ(Mtools("mtype -i " + image_ + " ::/many/entry-number-39"), "39");
  EXPECT_EQ(Mtools("mtype -i " + image_ + " ::/empty"), "");
  EXPECT_EQ(Mtools("mtype -i " + image_ + " ::/EFI/BOOT/BOOTX64.EFI"), std::string(3 * kMiB + 17, 'x'));
  EXPECT_NE(Mtools("mdir -b -/ -i " + image_ + " ::").find("::/boot/grub2/deep/er/still/"), std::string::npos);
  auto listing = Mtools("mdir -b -i " + image_ + " ::");
  EXPECT_EQ(listing.find("link"), std::string::npos) << listing;
  auto blkid = RunShell("blkid -p -o export " + image_);
  EXPECT_NE(blkid.output.find("UUID=1A2B-3C4D"), std::string::npos) << blkid.output;
  EXPECT_NE(blkid.output.find("\nLABEL=EFI\\ System\n"), std::string::npos) << blkid.output;

  // The same tree gives the same bytes.
  const std::string first = RunShell("sha256sum < " + image_).output;
  // The id differs from the first build only in letter case, which parses to the same value. The
  // hash is taken from standard input, so no file name enters the compared output.
  ASSERT_TRUE(BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1A2B3C4D"));
  EXPECT_EQ(RunShell("sha256sum < " + image_).output, first);
}

TEST_F(EspTest, EmptyTreeAndSizes) {
  fs::create_directories(tree_);
  // 33 MiB lies just above the smallest FAT32 volume with one-sector clusters, 200 MiB still uses
  // them, and 300 MiB crosses the 260 MiB step to eight sectors per cluster.
  for (uint64_t size : {33 * kMiB, 200 * kMiB, 300 * kMiB}) {
    SCOPED_TRACE(size);
    auto img = BuildEFISysPartImage(tree_.string(), size, "deadbeef");
    ASSERT_TRUE(img) << img.error().Message();
    auto fsck = RunShell("fsck.fat -n " + image_);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_NE(Mtools("minfo -i " + image_ + " ::").find("serial number: DEADBEEF"), std::string::npos);
  }
  // 8 MiB has 16384 sectors, far below the 65525 clusters FAT32 needs. Only the prefix is
  // compared, which tells a format error from a failure to create the file.
  auto small = BuildEFISysPartImage(tree_.string(), 8 * kMiB, "deadbeef");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message().rfind("create fat32 filesystem: ", 0), 0u) << small.error().Message();
}

TEST_F(EspTest, Failures) {
  fs::create_directories(tree_.parent_path());
  // Only the parent exists, so the image can be created and the first failure is the walk's lstat
  // of the root.
  auto missing = BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "populate esp from " + tree_.string() + ": walk " + tree_.string() +
                                           ": lstat " + tree_.string() + ": no such file or directory");

  WriteText(tree_ / "big.bin", "");
  // A sparse file as large as the whole image cannot fit, because the reserved sectors and both
  // FATs take part of the space.
  fs::resize_file(tree_ / "big.bin", 40 * kMiB);
  auto big = BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message().rfind("populate esp from " + tree_.string() + ": walk " + tree_.string() +
                                            ": copy /big.bin into esp: ",
                                        0),
            0u)
      << big.error().Message();

  // Names that differ only in case cannot live side by side on FAT.
  fs::remove(tree_ / "big.bin");
  WriteText(tree_ / "Grub.cfg", "a");
  // 'G' sorts before 'g', so "Grub.cfg" goes in first and "grub.cfg" is the one refused.
  WriteText(tree_ / "grub.cfg", "b");
  auto clash = BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d");
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().Message().find("create /grub.cfg in esp: "), std::string::npos) << clash.error().Message();
  fs::remove(tree_ / "Grub.cfg");

  // Characters that FAT names cannot hold are refused rather than written into a broken entry.
  for (std::string name : {"a:b", "what?", "tab\tname", "back\\slash", "pipe|", "quote\""}) {
    SCOPED_TRACE(name);
    WriteText(tree_ / name, "x");
    auto bad = BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("create /" + name + " in esp: "), std::string::npos) << bad.error().Message();
    // Each bad name is removed again so that the next round fails on its own name.
    fs::remove(tree_ / name);
  }
}

TEST_F(EspTest, FullDirectoryRefused) {
  // 16384 names of four records each fill a directory to its 65536 records with the "." pair;
  // the names share one short-name basis, so numbering them must not start over for each.
  fs::create_directories(tree_ / "d");
  // Each name has 27 characters: three long-name records plus the short one. 16383 * 4 + 2 = 65534
  // records fit, while one more name would need 65538.
  for (int i = 0; i < 16383; ++i) WriteText(tree_ / "d" / fmt::format("a-name-longer-than-13-{:05}", i), "");
  ASSERT_TRUE(BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d"));
  EXPECT_NE(Mtools("mdir -b -i " + image_ + " ::/d").find("a-name-longer-than-13-16382"), std::string::npos);
  auto fsck = RunShell("fsck.fat -n " + image_);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // 29 characters also need four records, two more than are left.
  WriteText(tree_ / "d" / "one-more-name-of-four-records", "");
  auto full = BuildEFISysPartImage(tree_.string(), 40 * kMiB, "1a2b3c4d");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Message().find(": directory /d is full"), std::string::npos) << full.error().Message();
}

TEST_F(EspTest, VolumeIdsPinnedOrRefused) {
  fs::create_directories(tree_);
  ASSERT_TRUE(BuildEFISysPartImage(tree_.string(), 40 * kMiB, "00000000"));
  // The first 16 sectors cover both copies of the boot sector, so this snapshot can show that
  // pinning changes nothing else there.
  const std::string before = ReadBytes(image_, 0, 8192);
  struct Case {
    std::string id;
    std::string bytes;  // empty: refused
  };
  // Covers both letter cases, one digit too few, two too many, a non-hex letter and no digits at
  // all.
  const std::vector<Case> cases = {
      {"1a2b3c4d", "\x4d\x3c\x2b\x1a"}, {"1A2B3C4D", "\x4d\x3c\x2b\x1a"}, {"1a2b3c4", ""},
      {"1a2b3c4d5e", ""},               {"1a2b3c4g", ""},                   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = PinFAT32VolumeID(image_, c.id);
    if (c.bytes.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "volume id \"" + c.id + "\" is not 8 hex digits");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    std::string after = ReadBytes(image_, 0, 8192);
    EXPECT_EQ(after.substr(67, 4), c.bytes);
    EXPECT_EQ(after.substr(3139, 4), c.bytes);
    for (std::size_t i = 0; i < after.size(); ++i) {
      // Outside the two four-byte serial fields the bytes must equal the snapshot, which stays
      // valid through all cases because each pin rewrites the same fields.
      if ((i < 67 || i >= 71) && (i < 3139 || i >= 3143)) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
      }
    }
  }
  // The id is valid, so the failure comes from the open, which does not create a missing file.
  auto absent = PinFAT32VolumeID(dir_.path() + "/none.img", "1a2b3c4d");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "open esp image: open " + dir_.path() + "/none.img: no such file or directory");
}

}  // namespace
}  // namespace internal::disk::ingraph
