// Its own program: the path tables start empty, so that the threads below race to build them.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/types/records/VirtualDisk.gen.h"

namespace stratolink::oxla25::mo {
namespace {

namespace rt = ::platform::rtype;

types::DynamicProperty Property(std::string name, rt::Any val) {
  types::DynamicProperty p;
  p.Name = std::move(name);
  p.Val = std::move(val);
  return p;
}

// One object of each of several kinds, with properties at nested places and in lists.
std::vector<types::ObjectContent> Mixed() {
  const char* kinds[] = {"VirtualMachine",
                         "HostSystem",
                         "Folder",
                         "Datacenter",
                         "ClusterComputeResource",
                         "Network",
                         "DistributedVirtualPortgroup",
                         "Datastore",
                         "ResourcePool",
                         "VirtualApp",
                         "StoragePod",
                         "OpaqueNetwork",
                         "ComputeResource",
                         "DistributedVirtualSwitch",
                         "CorvanDistributedVirtualSwitch",
                         "TransitGateway"};
  std::vector<types::ObjectContent> out;
  for (const char* kind : kinds) {
    types::ObjectContent o;
    // The value carries the kind's name, as in Folder-1, so that no two objects share both type
    // and value: a list load fails when the same object comes twice.
    o.Obj = {.Type = kind, .Value = std::string(kind) + "-1"};
    o.PropSet.push_back(Property("name", rt::Any::Of(std::string(kind) + " name")));
    o.PropSet.push_back(Property("overallStatus", rt::Any::Of(std::string("green"))));
    types::ManagedObjectReference parent{.Type = "Folder", .Value = "group-1"};
    o.PropSet.push_back(Property("parent", rt::Any::Of(parent)));
    // effectiveRole is a list in the record, so this lone number is appended to it as one element,
    // which the size check in the threads relies on.
    o.PropSet.push_back(Property("effectiveRole", rt::Any::Of(std::int32_t{-1})));
    if (std::string_view(kind) == "VirtualMachine") {
      types::VirtualDisk disk;
      disk.VirtualDevice.Key = 2000;
      // The whole disk becomes one element of the device list. The keyed name after it splits into
      // the path config.hardware.device and the item unitNumber, and the loader appends a second
      // element for it instead of looking for key 2000, so a loaded machine has two devices.
      o.PropSet.push_back(Property("config.hardware.device", rt::Any::Of(disk)));
      o.PropSet.push_back(
          Property("config.hardware.device[2000].unitNumber", rt::Any::Of(std::int32_t{1})));
      o.PropSet.push_back(Property("runtime.powerState", rt::Any::Of(std::string("poweredOn"))));
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Sixteen threads load the mixed kinds at once from an empty table cache, each in its own order,
// one object at a time and as lists; every record comes out whole.
TEST(Concurrency, SixteenThreadsLoadMixedKindsFromAColdCache) {
  const auto objects = Mixed();
  constexpr int kThreads = 16, kRounds = 40;
  // The latch holds each thread until all 16 have arrived, so that the first lookups meet the
  // empty cache together. Its count must equal the number of threads started, or they would wait
  // for good.
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
          // Thread t begins at object t and wraps round: thread 15 starts at TransitGateway and
          // goes on with VirtualMachine, so the 16 threads start on 16 different kinds.
          const auto& o = objects[(i + static_cast<std::size_t>(t)) % objects.size()];
          auto rec = ObjectContentToType(o);
          if (!rec) {
            ++wrong;
            continue;
          }
          const ManagedEntity* me = ManagedEntityPart(rec->type(), rec->get());
          // Network, OpaqueNetwork and DistributedVirtualPortgroup match here; the name in their
          // ManagedEntity part is not compared, while the other checks still apply.
          const bool network = o.Obj.Type.ends_with("Network") || o.Obj.Type.ends_with("Portgroup");
          if (!me || rec->type().Name() != o.Obj.Type || me->Reference() != o.Obj ||
              (!network && me->Name != o.Obj.Type + " name") || me->EffectiveRole.size() != 1)
            ++wrong;
          if (const auto* vm = rec->As<VirtualMachine>())
            if (!vm->Config || vm->Config->Hardware.Device.size() != 2 ||
                vm->Runtime.PowerState.value != "poweredOn")
              ++wrong;
        }
        rt::List<types::ObjectContent> all;
        for (const auto& o : objects) all.push_back(o);
        rt::List<ManagedEntity> entities;
        // Each record is cut down to its ManagedEntity part on the way into this list, so one load
        // takes all the kinds.
        if (!LoadObjectContent(all, &entities) || entities.size() != objects.size()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& o : objects) {
    // The threads have loaded this name already, so both lookups find the cached table and return
    // the same pointer.
    auto a = TypeInfoForType(o.Obj.Type);
    auto b = TypeInfoForType(o.Obj.Type);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get()) << "one table kept per name";
  }
}

}  // namespace
}  // namespace stratolink::oxla25::mo
