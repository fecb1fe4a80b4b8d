/*
 * Checks the placing and hashing of images on real files in a temporary directory. The inputs are
 * built sparse, so the tests can tell both that bytes land at the right offsets and that holes
 * stay unallocated, and digests are compared with those of the sha256sum program. The allocation
 * check needs a file system that reports holes through SEEK_DATA; one that reports whole files as
 * data would fail it.
 */
#include "internal/disk/ingraph/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::disk::ingraph {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
constexpr uint64_t kMB = 1 << 20;

// A sparse file of `size` bytes holding `data` at each offset.
void SparseFile(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& data) {
  // A fatal ASSERT here only leaves this helper; the calling test runs on with whatever was built.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing the empty file allocates no data blocks, so everything but the texts written below is
  // a hole.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (auto& [at, text] : data) ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), (ssize_t)text.size());
  ::close(fd);
}

// Reads exactly n bytes or records a failure; the buffer starts as zeros, so a failed read would
// otherwise pass for a cleared range.
std::string ReadAt(const std::string& path, uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

uint64_t Allocated(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

class PlaceTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }
  platform::testing::TempDir dir_{"place"};
  platform::testing::CapturedLog log_;
};

TEST_F(PlaceTest, ImagesLandAtTheirOffsetsAndTheDiskStaysSparse) {
  SparseFile(P("disk.img"), 64 * kMB, {});
  SparseFile(P("boot.img"), 8 * kMB, {{0, "BOOT-START"}, {5 * kMB, "BOOT-MIDDLE"}, {8 * kMB - 3, "END"}});
  SparseFile(P("root.img"), 16 * kMB, {{12 * kMB, "ROOT"}});
  // An image smaller than its range; the disk had old bytes under the image's hole.
  int fd = ::open(P("disk.img").c_str(), O_WRONLY);
  // These bytes fall at 12 MiB - 100 of root.img, inside its leading hole, so placing the image
  // must turn them into zeros.
  ASSERT_EQ(::pwrite(fd, "STALE", 5, 40 * kMB + 12 * kMB - 100), 5);
  ::close(fd);
  // boot.img starts at 1 MiB, so its text at 5 MiB is expected at 6 MiB; root.img starts at 40
  // MiB, so its text at 12 MiB is expected at 52 MiB.
  auto st = PlaceImages(P("disk.img"), {{1 * kMB, 8 * kMB, P("boot.img")}, {40 * kMB, 20 * kMB, P("root.img")}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadAt(P("disk.img"), 1 * kMB, 10), "BOOT-START");
  EXPECT_EQ(ReadAt(P("disk.img"), 6 * kMB, 11), "BOOT-MIDDLE");
  EXPECT_EQ(ReadAt(P("disk.img"), 9 * kMB - 3, 3), "END");
  EXPECT_EQ(ReadAt(P("disk.img"), 52 * kMB, 4), "ROOT");
  EXPECT_EQ(ReadAt(P("disk.img"), 52 * kMB - 100, 5), std::string(5, '\0'));
  EXPECT_EQ(fs::file_size(P("disk.img")), 64 * kMB);
  // The images span 24 MiB together but hold only a few short texts; copying their holes as data
  // would exceed this bound.
  EXPECT_LT(Allocated(P("disk.img")), 2 * kMB);
  EXPECT_NE(log_.str().find("image=boot.img offset=1048576 bytes=8388608"), std::string::npos) << log_.str();

  auto sum = FileChecksum(P("disk.img"));
  ASSERT_TRUE(sum) << sum.error().Message();
  auto want = platform::testing::RunShell("sha256sum " + P("disk.img") + " | cut -d' ' -f1").output;
  EXPECT_EQ(*sum + "\n", want);
}

// The holes of a sparse disk are hashed without being read: the digest must still be that of
// every byte, wherever the holes lie.
TEST_F(PlaceTest, ChecksumOfSparseFilesMatchesSha256sum) {
  // All but the empty file are 9 MiB + 7 bytes long, more than two 4 MiB buffers and no multiple
  // of one. The last case has a text straddling the 4 MiB mark and a run of 1 MiB + 7 bytes from 8
  // MiB up to the very end.
  const std::vector<std::pair<uint64_t, std::vector<std::pair<uint64_t, std::string>>>> cases = {
      {0, {}},
      {9 * kMB + 7, {}},
      {9 * kMB + 7, {{0, "head"}}},
      {9 * kMB + 7, {{9 * kMB + 3, "tail"}}},
      {9 * kMB + 7, {{4 * kMB - 2, "across a buffer"}, {8 * kMB, std::string(kMB + 7, 'x')}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = P("sparse" + std::to_string(i));
    SparseFile(path, cases[i].first, cases[i].second);
    auto sum = FileChecksum(path);
    ASSERT_TRUE(sum) << sum.error().Message();
    EXPECT_EQ(*sum + "\n", platform::testing::RunShell("sha256sum " + path + " | cut -d' ' -f1").output);
  }
}

// An interrupted bake does not wait for the whole disk to be hashed.
TEST_F(PlaceTest, ChecksumStopsWhenCancelled) {
  SparseFile(P("big.img"), 64 * kMB, {{32 * kMB, "data"}});
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  cancel();
  auto sum = FileChecksum(P("big.img"), ctx);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Message(), "hash " + P("big.img") + ": context canceled");
}

TEST_F(PlaceTest, Refusals) {
  SparseFile(P("disk.img"), 16 * kMB, {});
  SparseFile(P("exact.img"), 4 * kMB, {{0, "E"}});
  SparseFile(P("esp.img"), 1 * kMB, {{0, "ESP"}});
  fs::create_directories(P("dir.img"));
  fs::create_symlink(P("exact.img"), P("link.img"));
  ASSERT_EQ(::mkfifo(P("fifo.img").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<Placement> placements;
    std::string error;
    const errors::Error* sentinel;
  };
  // The order of the cases decides what the disk holds at the end: the exact fit writes E at 0,
  // then the third case writes ESP there before it fails on its second placement.
  const std::vector<Case> cases = {
      {"exact fit", {{0, 4 * kMB, P("exact.img")}}, "", nullptr},
      {"one byte more", {{0, 4 * kMB - 1, P("exact.img")}},
       "ingraph: partition image larger than its partition: " + P("exact.img") + " is 4194304 bytes, partition holds 4194303",
       &ErrPartitionImageTooLarge},
      {"missing after earlier ones", {{0, 1 * kMB, P("esp.img")}, {4 * kMB, 4 * kMB, P("root.img")}},
       "ingraph: partition image missing from export: " + P("root.img") + ": lstat " + P("root.img") +
           ": no such file or directory",
       &ErrPartitionImageMissing},
      {"directory", {{0, 4 * kMB, P("dir.img")}},
       "ingraph: partition image missing from export: " + P("dir.img") + ": not a regular file", &ErrPartitionImageMissing},
      {"link to an image", {{0, 4 * kMB, P("link.img")}},
       "ingraph: partition image missing from export: " + P("link.img") + ": not a regular file", &ErrPartitionImageMissing},
      {"fifo", {{0, 4 * kMB, P("fifo.img")}},
       "ingraph: partition image missing from export: " + P("fifo.img") + ": not a regular file", &ErrPartitionImageMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = PlaceImages(P("disk.img"), c.placements);
    if (!c.sentinel) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(errors::Is(st.error(), *c.sentinel));
  }
  // The first placement of the failing list stays on the disk: nothing is rolled back.
  EXPECT_EQ(ReadAt(P("disk.img"), 0, 3), "ESP");
  // The disk is opened before the list is looked at, so even an empty list reports a missing disk.
  auto absent = PlaceImages(P("none.img"), {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(),
            "open raw disk " + P("none.img") + ": open " + P("none.img") + ": no such file or directory");
  auto sum = FileChecksum(P("none.img"));
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Message(), "open " + P("none.img") + ": open " + P("none.img") + ": no such file or directory");
}

}  // namespace
}  // namespace internal::disk::ingraph
