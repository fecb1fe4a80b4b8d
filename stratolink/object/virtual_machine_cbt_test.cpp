// The changed areas of a disk on the bench: the offset checks that need no call, the change id
// taken from the base snapshot's hardware, and the request.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/types/records/FileFault.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskFlatVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskRawDiskMappingVer1BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskRawDiskVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskSparseVer1BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualDiskSparseVer2BackingInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualHardware.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::Open;
using testing::Object;
using testing::Value;

// The base snapshot is where the hardware is read from; the current one only ever appears as an
// element of the query request.
const oxtypes::ManagedObjectReference kCbtVm{"VirtualMachine", "vm-1", ""};
const oxtypes::ManagedObjectReference kBase{"VirtualMachineSnapshot", "snapshot-1", ""};
const oxtypes::ManagedObjectReference kCurrent{"VirtualMachineSnapshot", "snapshot-2", ""};

// Key and capacity are the only fields the query reads from the disk it is handed, so the rest
// keep their defaults.
oxtypes::VirtualDisk Disk(std::int32_t key, std::int64_t capacity) {
  oxtypes::VirtualDisk d;
  d.VirtualDevice.Key = key;
  d.CapacityInBytes = capacity;
  return d;
}

/// A disk of the snapshot's hardware with the key and backing.
rt::Iface<oxtypes::VirtualDevice> Backed(std::int32_t key, rt::Iface<oxtypes::VirtualDeviceBackingInfo> backing) {
  // The capacity here is a filler: the code under test takes only the key and backing from the
  // snapshot's devices.
  oxtypes::VirtualDisk d = Disk(key, 100);
  d.VirtualDevice.Backing = std::move(backing);
  return d;
}

// Each instantiation has the same signature, so their addresses can share one list and a test can
// loop over the backing types.
template <class B>
rt::Iface<oxtypes::VirtualDeviceBackingInfo> WithChangeId(std::string id) {
  B b;
  b.ChangeId = std::move(id);
  return b;
}

// The bench must stay declared before the machine: members are initialised in declaration order,
// and the machine is built on the bench's client.
struct CbtBench {
  std::shared_ptr<Bench> bench = Bench::New();
  std::shared_ptr<VirtualMachine> vm = NewVirtualMachine(bench->Client(), kCbtVm);

  // Sets the answer to a property read of the base snapshot. The list is taken by value so that
  // its devices can be moved out without touching the caller's copy.
  void Hardware(std::vector<rt::Iface<oxtypes::VirtualDevice>> devices) {
    oxtypes::VirtualHardware hw;
    for (auto& d : devices) hw.Device.push_back(std::move(d));
    bench->OnProperties({Object(kBase, {{"config.hardware", Value(hw)}})});
  }
  // Flattens the outcome to one string so a test compares it at once: a start of 0, a length of
  // 100 and an area of 10 from 0 give "start 0 length 100 [0+10]", and a failure gives "error: "
  // with its message.
  std::string Query(const oxtypes::VirtualDisk& disk, std::int64_t offset,
                    const oxtypes::ManagedObjectReference* current = nullptr) {
    auto got = vm->QueryChangedDiskAreas(Bg(), kBase, current, disk, offset);
    if (!got) return "error: " + got.error().Message();
    std::string out = "start " + std::to_string(got->StartOffset) + " length " + std::to_string(got->Length);
    for (const auto& e : got->ChangedArea) out += " [" + std::to_string(e.Start) + "+" + std::to_string(e.Length) + "]";
    return out;
  }
};

// The rows sit on both sides of each limit: one past the capacity, exactly at it, and below zero,
// with an empty disk and the lowest 64-bit value as extremes.
TEST(QueryChangedDiskAreas, OffsetsThatNeedNoCall) {
  CbtBench b;
  const struct {
    std::int64_t capacity, offset;
    const char* result;
  } rows[] = {
      {100, 101, "error: offset is greater than the disk size (0x65 and 0x64)"},
      {100, 100, "start 100 length 0"},
      {0, 0, "start 0 length 0"},
      {0, 1, "error: offset is greater than the disk size (0x1 and 0x0)"},
      {100, -1, "error: offset is negative (-1)"},
      {0, INT64_MIN, "error: offset is negative (-9223372036854775808)"},
      // A record whose capacity is negative takes no offset at all.
      {-5, 0, "error: offset is greater than the disk size (0x0 and -0x5)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result);
    EXPECT_EQ(b.Query(Disk(2000, row.capacity), row.offset), row.result);
  }
  // Checked once after all the rows, so it covers even the property read: no row may reach the
  // server.
  EXPECT_TRUE(b.bench->Calls().empty());
}

TEST(QueryChangedDiskAreas, TheChangeIdOfTheFirstDeviceWithTheKey) {
  CbtBench b;
  // This canned reply does not depend on the request, so the result string alone cannot show that
  // the right change id was sent; the comparisons of the request element do that.
  b.bench->On("QueryChangedDiskAreas",
              testing::Response("QueryChangedDiskAreas",
                                  "<returnval><startOffset>0</startOffset><length>100</length>"
                                  "<changedArea><start>0</start><length>10</length></changedArea>"
                                  "<changedArea><start>64</start><length>4</length></changedArea></returnval>"));
  // The expected request is split where the optional snapshot element goes, so the same two halves
  // serve the queries with and without a current snapshot.
  const std::string head = Open("QueryChangedDiskAreas") + "<_this type=\"VirtualMachine\">vm-1</_this>";
  const std::string tail = "<deviceKey>2000</deviceKey><startOffset>0</startOffset><changeId>52 aa/1</changeId>"
                           "</QueryChangedDiskAreas>";
  for (auto* make : {&WithChangeId<oxtypes::VirtualDiskFlatVer2BackingInfo>,
                     &WithChangeId<oxtypes::VirtualDiskSparseVer2BackingInfo>,
                     &WithChangeId<oxtypes::VirtualDiskRawDiskMappingVer1BackingInfo>,
                     &WithChangeId<oxtypes::VirtualDiskRawDiskVer2BackingInfo>}) {
    // Clearing on each pass keeps index 0 the property read and index 1 the query of this pass.
    b.bench->ClearCalls();
    // The first device has another key and must be skipped, the second supplies the id, and the
    // third repeats the key with a different id to show that the search stops at the first match.
    b.Hardware({Backed(2001, (*make)("other")), Backed(2000, (*make)("52 aa/1")),
                Backed(2000, WithChangeId<oxtypes::VirtualDiskFlatVer2BackingInfo>("later"))});
    EXPECT_EQ(b.Query(Disk(2000, 100), 0), "start 0 length 100 [0+10] [64+4]");
    EXPECT_EQ(b.bench->Methods(), (std::vector<std::string>{"RetrievePropertiesEx", "QueryChangedDiskAreas"}));
    auto calls = b.bench->Calls();
    // The snapshot's hardware is read from the base snapshot; no current one: no snapshot element.
    EXPECT_NE(calls[0].element.find("<obj type=\"VirtualMachineSnapshot\">snapshot-1</obj>"), std::string::npos);
    EXPECT_NE(calls[0].element.find("<pathSet>config.hardware</pathSet>"), std::string::npos);
    EXPECT_EQ(calls[1].element, head + tail);
  }
  // Only the recorded calls are dropped. The hardware set by the last pass of the loop still
  // answers the property read, which is why the same change id is expected in the tail.
  b.bench->ClearCalls();
  EXPECT_EQ(b.Query(Disk(2000, 100), 0, &kCurrent), "start 0 length 100 [0+10] [64+4]");
  EXPECT_EQ(b.bench->Calls()[1].element,
            head + "<snapshot type=\"VirtualMachineSnapshot\">snapshot-2</snapshot>" + tail);

  // The server's fault as it is; a reply without its result is an error.
  b.bench->On("QueryChangedDiskAreas", Answer::Fault(oxtypes::FileFault{}));
  // Called directly, not through Query, because the fault check needs the error itself and Query
  // keeps only its text.
  auto got = b.vm->QueryChangedDiskAreas(Bg(), kBase, nullptr, Disk(2000, 100), 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(fault::Is(got.error(), fault::BaseMethodFault(oxtypes::FileFault{})));
  b.bench->On("QueryChangedDiskAreas", Answer::Body(""));
  EXPECT_EQ(b.Query(Disk(2000, 100), 0), "error: QueryChangedDiskAreas: the reply holds no result");
}

TEST(QueryChangedDiskAreas, TheMessagesOfADiskWithoutTracking) {
  CbtBench b;
  // The first three rows reach the same message by different ways: no matching key, no devices,
  // and a matching disk with an empty id. The last has a match without a backing, which is
  // reported as a backing that lacks the field.
  const struct {
    const char* name;
    std::vector<rt::Iface<oxtypes::VirtualDevice>> hardware;
    std::string result;
  } rows[] = {
      {"key absent", {Backed(2001, WithChangeId<oxtypes::VirtualDiskFlatVer2BackingInfo>("52 aa/1"))},
       "error: CBT is not enabled on disk 2000"},
      {"no hardware", {}, "error: CBT is not enabled on disk 2000"},
      {"empty change id", {Backed(2000, WithChangeId<oxtypes::VirtualDiskFlatVer2BackingInfo>(""))},
       "error: CBT is not enabled on disk 2000"},
      {"no backing", {Backed(2000, {})}, "error: disk 2000 has backing info without .ChangeId: %!t(<nil>)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    b.bench->ClearCalls();
    // The rows are const, so the device list is copied into the by-value parameter and the table
    // stays whole.
    b.Hardware(row.hardware);
    EXPECT_EQ(b.Query(Disk(2000, 100), 0), row.result);
    // The hardware read is the one call made; the query is not sent without a change id.
    EXPECT_EQ(b.bench->Methods(), std::vector<std::string>{"RetrievePropertiesEx"});
  }

  // A backing without a change id: a notice naming its record.
  oxtypes::VirtualDiskSparseVer1BackingInfo old;
  // The file name is set to give the marshalled value something recognisable to look for in the
  // notice.
  old.VirtualDeviceFileBackingInfo.FileName = "[ds1] vm/old.vmdk";
  b.Hardware({Backed(2000, old)});
  const std::string got = b.Query(Disk(2000, 100), 0);
  // Only the start, the file name and the closing parenthesis are pinned, which leaves the rest of
  // the JSON free to change with the record's fields.
  EXPECT_TRUE(got.starts_with("error: disk 2000 has backing info without .ChangeId: "
                              "%!t(*types.VirtualDiskSparseVer1BackingInfo="))
      << got;
  EXPECT_NE(got.find("[ds1] vm/old.vmdk"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(")")) << got;

  // A failed read of the snapshot: its text after the message.
  b.bench->On("RetrievePropertiesEx", Answer::Fails(errors::New("connection reset by peer")));
  EXPECT_EQ(b.Query(Disk(2000, 100), 0),
            "error: failed to fetch config.hardware of snapshot VirtualMachineSnapshot:snapshot-1: "
            "connection reset by peer");
}

}  // namespace
}  // namespace stratolink::object
