#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stratolink/object/object.h"
#include "stratolink/object/testing/bench.h"

namespace stratolink::object {
namespace {

using testing::Bench;
using testing::Bg;
using testing::Ref;

TEST(NetworkBacking, ASwitchBacksNoCardAndAsksNothing) {
  auto bench = Bench::New();
  auto c = bench->Client();
  const struct {
    std::shared_ptr<NetworkReference> network;
    std::string path;
    std::string error;
  } rows[] = {
      {NewDistributedVirtualSwitch(c, Ref("DistributedVirtualSwitch", "dvs-1")), "",
       "type DistributedVirtualSwitch (DistributedVirtualSwitch:dvs-1) cannot be used for EthernetCardBackingInfo"},
      {NewDistributedVirtualSwitch(c, Ref("DistributedVirtualSwitch", "dvs-1")), "/dc1/network/dvs",
       "type DistributedVirtualSwitch (/dc1/network/dvs) cannot be used for EthernetCardBackingInfo"},
      {std::dynamic_pointer_cast<NetworkReference>(NewReference(c, Ref("CorvanDistributedVirtualSwitch", "dvs-2"))),
       "", "type CorvanDistributedVirtualSwitch (CorvanDistributedVirtualSwitch:dvs-2) cannot be used for "
       "EthernetCardBackingInfo"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.network);
    dynamic_cast<Common&>(*row.network).SetInventoryPath(row.path);
    EXPECT_EQ(row.network->GetInventoryPath(), row.path);
    auto backing = row.network->EthernetCardBackingInfo(Bg());
    ASSERT_FALSE(backing);
    EXPECT_EQ(backing.error().Message(), row.error);
  }
  EXPECT_TRUE(bench->Calls().empty());
}

}  // namespace
}  // namespace stratolink::object
