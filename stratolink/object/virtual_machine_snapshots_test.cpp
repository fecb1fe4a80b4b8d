// The machine's snapshots on the bench: finding one in a tree by name, reference value and path,
// with the errors of the look-up, and the requests of the snapshot operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineSnapshotInfo.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineSnapshotTree.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineWindowsQuiesceSpec.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::kTaskReturned;
using testing::Open;
using testing::Object;
using testing::Text;
using testing::Value;

using namespace std::string_literals;

const oxtypes::ManagedObjectReference kSnapVm{"VirtualMachine", "vm-1", ""};

oxtypes::VirtualMachineSnapshotTree Node(std::string name, int n,
                                         std::vector<oxtypes::VirtualMachineSnapshotTree> children = {}) {
  oxtypes::VirtualMachineSnapshotTree t;
  t.Name = std::move(name);
  t.Snapshot = {"VirtualMachineSnapshot", "snapshot-" + std::to_string(n), ""};
  for (auto& c : children) t.ChildSnapshotList.push_back(std::move(c));
  return t;
}

/// A with B with C, a "dup" below A and below B, two roots "twin", a root named after its own
/// reference value, and a root E whose child has no name; a child of A whose name holds a quote,
/// a line feed and a ÿ (a lone byte 0xff is not UTF-8, and does not travel in XML as it is).
oxtypes::VirtualMachineSnapshotInfo Tree() {
  oxtypes::VirtualMachineSnapshotInfo info;
  info.RootSnapshotList.push_back(
      Node("A", 1, {Node("B", 2, {Node("C", 3), Node("dup", 5)}), Node("dup", 4), Node("q\"x\n\u00ff", 11)}));
  info.RootSnapshotList.push_back(Node("twin", 6));
  info.RootSnapshotList.push_back(Node("twin", 7));
  info.RootSnapshotList.push_back(Node("snapshot-8", 8));
  info.RootSnapshotList.push_back(Node("E", 9, {Node("", 10)}));
  return info;
}

struct SnapshotBench {
  std::shared_ptr<Bench> bench = Bench::New();
  std::shared_ptr<VirtualMachine> vm = NewVirtualMachine(bench->Client(), kSnapVm);

  explicit SnapshotBench(const oxtypes::VirtualMachineSnapshotInfo& info) {
    bench->OnProperties({Object(kSnapVm, {{"snapshot", Value(info)}})});
  }
  SnapshotBench() { bench->OnProperties({Object(kSnapVm)}); }
};

TEST(FindSnapshot, ByNameValueAndPathWithTheExactMessages) {
  SnapshotBench b(Tree());
  const struct {
    std::string key;
    std::string found;
  } rows[] = {
      {"A", "VirtualMachineSnapshot:snapshot-1"},
      {"snapshot-1", "VirtualMachineSnapshot:snapshot-1"},
      {"B", "VirtualMachineSnapshot:snapshot-2"},
      {"A/B", "VirtualMachineSnapshot:snapshot-2"},
      {"C", "VirtualMachineSnapshot:snapshot-3"},
      {"A/B/C", "VirtualMachineSnapshot:snapshot-3"},
      {"snapshot-3", "VirtualMachineSnapshot:snapshot-3"},
      // One name below two parents: the name is ambiguous, each path and value is not.
      {"dup", "error: \"dup\" resolves to 2 snapshots"},
      {"A/dup", "VirtualMachineSnapshot:snapshot-4"},
      {"A/B/dup", "VirtualMachineSnapshot:snapshot-5"},
      {"snapshot-5", "VirtualMachineSnapshot:snapshot-5"},
      // Two roots of one name: only their values tell them apart (a root has no path key).
      {"twin", "error: \"twin\" resolves to 2 snapshots"},
      {"snapshot-6", "VirtualMachineSnapshot:snapshot-6"},
      {"snapshot-7", "VirtualMachineSnapshot:snapshot-7"},
      // A name equal to its own value is entered twice.
      {"snapshot-8", "error: \"snapshot-8\" resolves to 2 snapshots"},
      // A child without a name has its parent's path.
      {"E", "error: \"E\" resolves to 2 snapshots"},
      {"snapshot-10", "VirtualMachineSnapshot:snapshot-10"},
      {"", "VirtualMachineSnapshot:snapshot-10"},
      {"A/q\"x\n\u00ff", "VirtualMachineSnapshot:snapshot-11"},
      {"q\"x\n\u00ff", "VirtualMachineSnapshot:snapshot-11"},
      // Keys are exact.
      {"a", "error: snapshot \"a\" not found"},
      {"/A/B", "error: snapshot \"/A/B\" not found"},
      {"A/B/", "error: snapshot \"A/B/\" not found"},
      {"A//B", "error: snapshot \"A//B\" not found"},
      {"A/B/C/..", "error: snapshot \"A/B/C/..\" not found"},
      {"nope\"\n\xff", "error: snapshot \"nope\\\"\\n\\xff\" not found"},
      {"q\"x\n\u00ff/", "error: snapshot \"q\\\"x\\n\u00ff/\" not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(Text(b.vm->FindSnapshot(Bg(), row.key)), row.found);
  }
  // One retrieval of "snapshot" per look-up, nothing else.
  EXPECT_EQ(b.bench->Methods(), std::vector<std::string>(std::size(rows), "RetrievePropertiesEx"));
  EXPECT_NE(b.bench->Calls()[0].element.find("<pathSet>snapshot</pathSet>"), std::string::npos);
}

TEST(FindSnapshot, AMachineWithoutSnapshots) {
  SnapshotBench none;
  SnapshotBench empty{oxtypes::VirtualMachineSnapshotInfo{}};
  for (auto* b : {&none, &empty})
    for (const char* key : {"A", ""}) EXPECT_EQ(Text(b->vm->FindSnapshot(Bg(), key)), "error: no snapshots for this VM");

  // A failed retrieval: its fault as it is.
  none.bench->On("RetrievePropertiesEx", Answer::Fault(oxtypes::NoPermission{}));
  auto found = none.vm->FindSnapshot(Bg(), "A");
  ASSERT_FALSE(found);
  EXPECT_TRUE(fault::Is(found.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

/// A chain of snapshots, each the only child of the one before, named by the function.
oxtypes::VirtualMachineSnapshotInfo Chain(int depth, const std::function<std::string(int)>& name) {
  oxtypes::VirtualMachineSnapshotTree node = Node(name(depth - 1), depth - 1);
  for (int i = depth - 2; i >= 0; --i) node = Node(name(i), i, {std::move(node)});
  oxtypes::VirtualMachineSnapshotInfo info;
  info.RootSnapshotList.push_back(std::move(node));
  return info;
}

TEST(FindSnapshot, DeepTrees) {
  // A deep chain of short names: every path is a key.
  SnapshotBench deep(Chain(200, [](int i) { return "n" + std::to_string(i); }));
  std::string path = "n0";
  for (int i = 1; i < 200; ++i) path += "/n" + std::to_string(i);
  EXPECT_EQ(Text(deep.vm->FindSnapshot(Bg(), path)), "VirtualMachineSnapshot:snapshot-199");
  EXPECT_EQ(Text(deep.vm->FindSnapshot(Bg(), "n150")), "VirtualMachineSnapshot:snapshot-150");

  // Long names repeat in every path below them: past a bound the tree is refused, not indexed
  // at the cost of their square (here 200 names of 16 KiB, paths of 330 MB together).
  SnapshotBench wide(Chain(200, [](int i) { return std::string(16 << 10, static_cast<char>('a' + i % 26)); }));
  EXPECT_EQ(Text(wide.vm->FindSnapshot(Bg(), "snapshot-1")), "error: snapshot tree too large to index");
  EXPECT_EQ(Text(wide.vm->RemoveSnapshot(Bg(), "snapshot-1", false, std::nullopt)),
            "error: snapshot tree too large to index");
  EXPECT_EQ(wide.bench->Methods(), (std::vector<std::string>{"RetrievePropertiesEx", "RetrievePropertiesEx"}));
}

TEST(SnapshotRequests, EachOperation) {
  SnapshotBench b(Tree());
  const std::string this_vm = "<_this type=\"VirtualMachine\">vm-1</_this>";
  oxtypes::VirtualMachineWindowsQuiesceSpec quiesce;
  quiesce.VssBackupType = 2;
  struct Row {
    const char* name;
    std::function<std::string()> call;
    /// The methods sent, and the element of the last one.
    std::vector<std::string> methods;
    std::string element;
    std::string result;
  };
  const Row rows[] = {
      {"CreateSnapshot", [&] { return Text(b.vm->CreateSnapshot(Bg(), "s1", "before", true, false)); },
       {"CreateSnapshot_Task"},
       Open("CreateSnapshot_Task") + this_vm +
           "<name>s1</name><description>before</description><memory>true</memory><quiesce>false</quiesce>"
           "</CreateSnapshot_Task>",
       "Task:task-1"},
      {"CreateSnapshot without a description", [&] { return Text(b.vm->CreateSnapshot(Bg(), "s1", "", false, true)); },
       {"CreateSnapshot_Task"},
       Open("CreateSnapshot_Task") + this_vm + "<name>s1</name><memory>false</memory><quiesce>true</quiesce></CreateSnapshot_Task>",
       "Task:task-1"},
      {"CreateSnapshotEx with a quiesce spec",
       [&] { return Text(b.vm->CreateSnapshotEx(Bg(), "s1", "", false, quiesce)); },
       {"CreateSnapshotEx_Task"},
       Open("CreateSnapshotEx_Task") + this_vm + "<name>s1</name><memory>false</memory>" +
           "<quiesceSpec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "_XMLSchema-instance:type=\"VirtualMachineWindowsQuiesceSpec\"><vssBackupType>2</vssBackupType>"
           "</quiesceSpec></CreateSnapshotEx_Task>",
       "Task:task-1"},
      {"CreateSnapshotEx without one", [&] { return Text(b.vm->CreateSnapshotEx(Bg(), "s1", "", false, {})); },
       {"CreateSnapshotEx_Task"},
       Open("CreateSnapshotEx_Task") + this_vm + "<name>s1</name><memory>false</memory></CreateSnapshotEx_Task>",
       "Task:task-1"},
      {"RemoveAllSnapshot without consolidate", [&] { return Text(b.vm->RemoveAllSnapshot(Bg(), std::nullopt)); },
       {"RemoveAllSnapshots_Task"},
       Open("RemoveAllSnapshots_Task") + this_vm + "</RemoveAllSnapshots_Task>",
       "Task:task-1"},
      {"RemoveAllSnapshot with consolidate false", [&] { return Text(b.vm->RemoveAllSnapshot(Bg(), false)); },
       {"RemoveAllSnapshots_Task"},
       Open("RemoveAllSnapshots_Task") + this_vm + "<consolidate>false</consolidate></RemoveAllSnapshots_Task>",
       "Task:task-1"},
      {"RevertToCurrentSnapshot sends false", [&] { return Text(b.vm->RevertToCurrentSnapshot(Bg(), false)); },
       {"RevertToCurrentSnapshot_Task"},
       Open("RevertToCurrentSnapshot_Task") + this_vm +
           "<suppressPowerOn>false</suppressPowerOn></RevertToCurrentSnapshot_Task>",
       "Task:task-1"},
      {"RemoveSnapshot addresses the snapshot found",
       [&] { return Text(b.vm->RemoveSnapshot(Bg(), "A/B/C", false, std::nullopt)); },
       {"RetrievePropertiesEx", "RemoveSnapshot_Task"},
       Open("RemoveSnapshot_Task") +
           "<_this type=\"VirtualMachineSnapshot\">snapshot-3</_this><removeChildren>false</removeChildren>"
           "</RemoveSnapshot_Task>",
       "Task:task-1"},
      {"RemoveSnapshot with children and consolidate",
       [&] { return Text(b.vm->RemoveSnapshot(Bg(), "snapshot-2", true, true)); },
       {"RetrievePropertiesEx", "RemoveSnapshot_Task"},
       Open("RemoveSnapshot_Task") +
           "<_this type=\"VirtualMachineSnapshot\">snapshot-2</_this><removeChildren>true</removeChildren>"
           "<consolidate>true</consolidate></RemoveSnapshot_Task>",
       "Task:task-1"},
      {"RevertToSnapshot sends false", [&] { return Text(b.vm->RevertToSnapshot(Bg(), "A", false)); },
       {"RetrievePropertiesEx", "RevertToSnapshot_Task"},
       Open("RevertToSnapshot_Task") +
           "<_this type=\"VirtualMachineSnapshot\">snapshot-1</_this><suppressPowerOn>false</suppressPowerOn>"
           "</RevertToSnapshot_Task>",
       "Task:task-1"},
      // A failed look-up sends nothing more.
      {"RemoveSnapshot of an ambiguous name", [&] { return Text(b.vm->RemoveSnapshot(Bg(), "dup", false, true)); },
       {"RetrievePropertiesEx"}, "", "error: \"dup\" resolves to 2 snapshots"},
      {"RevertToSnapshot of a missing name", [&] { return Text(b.vm->RevertToSnapshot(Bg(), "Z", true)); },
       {"RetrievePropertiesEx"}, "", "error: snapshot \"Z\" not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    b.bench->ClearCalls();
    for (const char* m : {"CreateSnapshot_Task", "CreateSnapshotEx_Task", "RemoveAllSnapshots_Task",
                          "RevertToCurrentSnapshot_Task", "RemoveSnapshot_Task", "RevertToSnapshot_Task"})
      b.bench->On(m, testing::Response(m, kTaskReturned));
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(b.bench->Methods(), row.methods);
    auto calls = b.bench->Calls();
    if (!row.element.empty() && !calls.empty()) {
      EXPECT_EQ(calls.back().element, row.element);
    }
  }

  // A fault of the call: as it is, no task.
  b.bench->On("RevertToSnapshot_Task", Answer::Fault(oxtypes::NotFound{}));
  auto task = b.vm->RevertToSnapshot(Bg(), "A", true);
  ASSERT_FALSE(task);
  EXPECT_TRUE(fault::Is(task.error(), fault::BaseMethodFault(oxtypes::NotFound{})));
}

}  // namespace
}  // namespace stratolink::object
