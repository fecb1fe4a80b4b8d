/*
 * Writes a few extents into a sparse temporary file and checks the grain ranges reported for three
 * size limits. The temp directory's file system must report holes: if everything counted as data,
 * the first case would yield {0, 160}.
 */
#include "tools/vmdkconvert/data_ranges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/vmdkconvert/vmdk_format.h"

namespace tools::vmdkconvert {
namespace {

constexpr uint64_t kOneMiB = 1024 * 1024;

TEST(DataGrains, CoversAllocatedDataInWholeGrains) {
  std::string path = ::testing::TempDir() + "data-grains-XXXXXX";
  // mkstemp replaces the X's in place, so it needs the writable buffer.
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  ASSERT_EQ(::ftruncate(fd, 10 * kOneMiB), 0);
  auto put = [&](uint64_t offset, size_t n) {
    std::vector<char> bytes(n, 'x');
    ASSERT_EQ(::pwrite(fd, bytes.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  };
  put(kOneMiB + 10, 10);               // inside grain 16
  put(5 * kOneMiB - 1, kGrainSize);    // grains 79 and 80
  put(5 * kOneMiB + kGrainSize, 100);  // grain 81, adjacent: merged
  put(10 * kOneMiB - 1, 1);            // the last grain
  ::fsync(fd);

  struct Case {
    uint64_t size;
    std::vector<GrainRange> want;
  };
  // At 5 MiB the write that straddles grains 79 and 80 is cut to its first byte; at 1 MiB all data
  // lies beyond the limit.
  const std::vector<Case> cases = {
      {10 * kOneMiB, {{16, 17}, {79, 82}, {159, 160}}},
      {5 * kOneMiB, {{16, 17}, {79, 80}}},  // only the first `size` bytes count
      {kOneMiB, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto got = DataGrains(fd, c.size, path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  ::close(fd);
}

}  // namespace
}  // namespace tools::vmdkconvert
