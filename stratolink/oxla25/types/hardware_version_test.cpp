/*
 * Checks the version predicates at their edges, then rebuilds the supported list from IsSupported
 * to show that the array written out by hand agrees.
 */
#include "stratolink/oxla25/types/hardware_version.h"

#include <gtest/gtest.h>

#include <vector>

namespace stratolink::oxla25::types {
namespace {

TEST(HardwareVersionTest, SupportedVersions) {
  for (int n : {0, 1, 2, 5, 23, 255}) EXPECT_FALSE(IsSupported(HardwareVersion(n))) << n;
  for (int n : {3, 4, 6, 22}) EXPECT_TRUE(IsSupported(HardwareVersion(n))) << n;
  EXPECT_FALSE(IsValid(HardwareVersion{0}));
  EXPECT_TRUE(IsValid(HardwareVersion{1}));
  EXPECT_TRUE(IsValid(HardwareVersion{255}));

  // The list holds exactly the supported versions, ascending.
  std::vector<HardwareVersion> supported;
  // n is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int n = 0; n <= 255; ++n)
    if (IsSupported(HardwareVersion(n))) supported.push_back(HardwareVersion(n));
  EXPECT_EQ(std::vector<HardwareVersion>(supportedHardwareVersions.begin(),
                                         supportedHardwareVersions.end()),
            supported);
  // 3 to 22 is 20 numbers, and leaving out 5 gives 19.
  EXPECT_EQ(supported.size(), 19u);
}

}  // namespace
}  // namespace stratolink::oxla25::types
