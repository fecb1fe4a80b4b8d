// How reading a boot order back over the devices grows: linearly with the disks, as the
// benchmark's 10,000 disks measure it, not with their square (each entry against every device).

#include <gtest/gtest.h>

#include "bench/device-list/disks.h"
#include "platform/testing/growth.h"
#include "stratolink/object/device_list.h"

namespace {

using bench_device_list::Disks;

TEST(SelectBootOrder, GrowsLinearlyWithTheDisks) {
  stratolink::object::VirtualDeviceList list;
  ::platform::rtype::List<stratolink::object::BootableDeviceSlot> order;
  std::size_t selected = 0;
  EXPECT_TRUE(::platform::testing::GrowsLinearly(
      2000,
      [&](int n) {
        list = Disks(n);
        order = list.BootOrder({"disk"});
        ASSERT_EQ(order.size(), list.size());
      },
      [&] { selected = list.SelectBootOrder(order).size(); }));
  EXPECT_EQ(selected, 20000u);
}

}  // namespace
