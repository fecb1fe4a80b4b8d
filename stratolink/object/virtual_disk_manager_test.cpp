// The disk manager's requests as the encoder writes them, its two internal methods with their
// replies in either name space, and the disk-information query through a task of the stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stratolink/internal/records.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/object/virtual_disk_manager.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/FileBackedVirtualDiskSpec.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
namespace standin = ::stratolink::oxla25::soap::testing;
using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::CheckRequests;
using testing::kTaskReturned;
using testing::Open;
using testing::Ref;
using testing::Text;

// The manager's own reference, which comes first inside each request element. The expected texts
// are compared whole, so its place counts as much as its content.
const char* const kThis = "<_this type=\"VirtualDiskManager\">virtualDiskManager</_this>";
// The name space of the CreateChildDisk_Task request element. It stays the same whichever name
// space the reply uses.
const char* const kInternal = "urn:internaloxla25";

// Table of calls: each row has a label, the method to answer, the content of the canned reply, the
// call as a lambda, the exact request element expected and the caller's result as text. The rows
// pin down which optional elements appear, so a change that starts sending a default or dropping a
// false breaks one of them.
TEST(VirtualDiskManagerRequests, DatacentersWhenGivenFlagsAsTheyCome) {
  auto bench = Bench::New();
  auto vdm = NewVirtualDiskManager(bench->Client());
  auto dc = NewDatacenter(bench->Client(), Ref("Datacenter", "datacenter-2"));
  // Only the operations on one disk use this element. Copy and move write sourceDatacenter and
  // destDatacenter, so their rows spell those out.
  const std::string dc_xml = "<datacenter type=\"Datacenter\">datacenter-2</datacenter>";
  // A derived spec, chosen because the request field is declared with the base type. The base's
  // fields are set through the nested VirtualDiskSpec member.
  oxtypes::FileBackedVirtualDiskSpec spec;
  spec.VirtualDiskSpec.DiskType = "thin";
  spec.VirtualDiskSpec.AdapterType = "lsiLogic";
  spec.CapacityKb = 1024;
  // The type attribute tells the server which derived record follows. Inherited fields come first,
  // diskType and adapterType, then the derived record's own capacityKb.
  const std::string spec_xml =
      "<spec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "_XMLSchema-instance:type=\"FileBackedVirtualDiskSpec\"><diskType>thin</diskType><adapterType>lsiLogic"
      "</adapterType><capacityKb>1024</capacityKb></spec>";
  // Pairs of rows separate "not given" from "given as false": extend and shrink each run once with
  // nullopt, where the element must be missing, and once with false, where it must be written.
  CheckRequests(
      *bench,
      {
          {"Create in a datacenter with its spec", "CreateVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->CreateVirtualDisk(Bg(), "[ds1] a.vmdk", dc.get(), spec)); },
           Open("CreateVirtualDisk_Task") + kThis + "<name>[ds1] a.vmdk</name>" + dc_xml + spec_xml +
               "</CreateVirtualDisk_Task>",
           "Task:task-1"},
          {"Copy without datacenters or spec, force false", "CopyVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->CopyVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr, "[ds2] b.vmdk", nullptr, {}, false)); },
           Open("CopyVirtualDisk_Task") + kThis +
               "<sourceName>[ds1] a.vmdk</sourceName><destName>[ds2] b.vmdk</destName><force>false</force>"
               "</CopyVirtualDisk_Task>",
           "Task:task-1"},
          {"Copy with only the destination datacenter", "CopyVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->CopyVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr, "[ds2] b.vmdk", dc.get(), {}, true)); },
           Open("CopyVirtualDisk_Task") + kThis +
               "<sourceName>[ds1] a.vmdk</sourceName><destName>[ds2] b.vmdk</destName>"
               "<destDatacenter type=\"Datacenter\">datacenter-2</destDatacenter><force>true</force>"
               "</CopyVirtualDisk_Task>",
           "Task:task-1"},
          {"Move, force false, no profile", "MoveVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->MoveVirtualDisk(Bg(), "[ds1] a.vmdk", dc.get(), "[ds1] b.vmdk", nullptr, false)); },
           Open("MoveVirtualDisk_Task") + kThis +
               "<sourceName>[ds1] a.vmdk</sourceName><sourceDatacenter type=\"Datacenter\">datacenter-2"
               "</sourceDatacenter><destName>[ds1] b.vmdk</destName><force>false</force></MoveVirtualDisk_Task>",
           "Task:task-1"},
          {"Extend without eagerZero", "ExtendVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->ExtendVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr, 8 << 20, std::nullopt)); },
           Open("ExtendVirtualDisk_Task") + kThis +
               "<name>[ds1] a.vmdk</name><newCapacityKb>8388608</newCapacityKb></ExtendVirtualDisk_Task>",
           "Task:task-1"},
          {"Extend with eagerZero false", "ExtendVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->ExtendVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr, 1, false)); },
           Open("ExtendVirtualDisk_Task") + kThis +
               "<name>[ds1] a.vmdk</name><newCapacityKb>1</newCapacityKb><eagerZero>false</eagerZero>"
               "</ExtendVirtualDisk_Task>",
           "Task:task-1"},
          {"Delete in a datacenter", "DeleteVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->DeleteVirtualDisk(Bg(), "[ds1] a.vmdk", dc.get())); },
           Open("DeleteVirtualDisk_Task") + kThis + "<name>[ds1] a.vmdk</name>" + dc_xml + "</DeleteVirtualDisk_Task>",
           "Task:task-1"},
          {"Inflate", "InflateVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->InflateVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr)); },
           Open("InflateVirtualDisk_Task") + kThis + "<name>[ds1] a.vmdk</name></InflateVirtualDisk_Task>",
           "Task:task-1"},
          {"Shrink without copy", "ShrinkVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->ShrinkVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr, std::nullopt)); },
           Open("ShrinkVirtualDisk_Task") + kThis + "<name>[ds1] a.vmdk</name></ShrinkVirtualDisk_Task>",
           "Task:task-1"},
          {"Shrink with copy false", "ShrinkVirtualDisk_Task", kTaskReturned,
           [&] { return Text(vdm->ShrinkVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr, false)); },
           Open("ShrinkVirtualDisk_Task") + kThis + "<name>[ds1] a.vmdk</name><copy>false</copy></ShrinkVirtualDisk_Task>",
           "Task:task-1"},
          {"QueryVirtualDiskUuid", "QueryVirtualDiskUuid", "<returnval>60 00 c2 9f</returnval>",
           [&] {
             // The result is a string and not a task, so the lambda renders it itself, with the
             // same "error: " prefix that the other rows get from Text.
             auto uuid = vdm->QueryVirtualDiskUuid(Bg(), "[ds1] a.vmdk", nullptr);
             return uuid ? *uuid : "error: " + uuid.error().Message();
           },
           Open("QueryVirtualDiskUuid") + kThis + "<name>[ds1] a.vmdk</name></QueryVirtualDiskUuid>", "60 00 c2 9f"},
          {"SetVirtualDiskUuid", "SetVirtualDiskUuid", "",
           [&] { return Text(vdm->SetVirtualDiskUuid(Bg(), "[ds1] a.vmdk", dc.get(), "60 00")); },
           Open("SetVirtualDiskUuid") + kThis + "<name>[ds1] a.vmdk</name>" + dc_xml +
               "<uuid>60 00</uuid></SetVirtualDiskUuid>",
           "ok"},
      });

  // A reply without a response record: no UUID and no error; no task is an error.
  for (const char* method : {"QueryVirtualDiskUuid", "DeleteVirtualDisk_Task"}) bench->On(method, Answer::Body(""));
  // The same empty reply is judged in two ways: for the UUID query it means an empty string and
  // success, for an operation that must return a task it is an error.
  auto uuid = vdm->QueryVirtualDiskUuid(Bg(), "[ds1] a.vmdk", nullptr);
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "");
  // The method name in the message comes from the text the operation passes to detail::Started.
  EXPECT_EQ(Text(vdm->DeleteVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr)),
            "error: DeleteVirtualDisk_Task: the reply holds no result");
}

// Covers the hand-written stub: the request is always in the internal name space, while the
// response may come in either one, in both or in neither.
TEST(VirtualDiskManagerRequests, CreateChildDiskChildFirstInEitherNameSpace) {
  const std::string task2 = "<returnval type=\"Task\">task-2</returnval>";
  // The two responses carry different task ids, task-2 published and task-9 internal, so the
  // result shows which of them was taken.
  const std::string both = "<CreateChildDisk_TaskResponse xmlns=\"urn:oxla25\">" + task2 +
                           "</CreateChildDisk_TaskResponse><CreateChildDisk_TaskResponse xmlns=\"urn:internaloxla25\">"
                           "<returnval type=\"Task\">task-9</returnval></CreateChildDisk_TaskResponse>";
  // Here a reply is the whole content of the body, response element included, because the name
  // space of that element is what the rows vary.
  const struct {
    const char* name;
    std::string reply;
    const char* result;
  } rows[] = {
      {"the published name space", "<CreateChildDisk_TaskResponse xmlns=\"urn:oxla25\">" + task2 + "</CreateChildDisk_TaskResponse>",
       "Task:task-2"},
      {"the internal name space",
       "<CreateChildDisk_TaskResponse xmlns=\"urn:internaloxla25\">" + task2 + "</CreateChildDisk_TaskResponse>",
       "Task:task-2"},
      {"both: the published one wins", both, "Task:task-2"},
      {"neither", "", "error: CreateChildDisk_Task: the reply holds no result"},
      {"a fault", "<Fault xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><faultcode>ServerFaultCode</faultcode>"
                  "<faultstring>no such parent</faultstring></Fault>",
       "error: ServerFaultCode: no such parent"},
  };
  // The request check at the end of the loop runs for each row, which shows that the kind of
  // reply, even a fault, has no effect on what was sent.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new bench for each row starts with an empty call list, so the count of one below belongs
    // to this row alone.
    auto bench = Bench::New();
    auto vdm = NewVirtualDiskManager(bench->Client());
    // Parent and child get different datacenters; a mix-up of the two in the request would show in
    // the expected text.
    auto dc1 = NewDatacenter(bench->Client(), Ref("Datacenter", "dc-parent"));
    auto dc2 = NewDatacenter(bench->Client(), Ref("Datacenter", "dc-child"));
    bench->On("CreateChildDisk_Task", Answer::Body(row.reply));
    EXPECT_EQ(Text(vdm->CreateChildDisk(Bg(), "[ds1] base.vmdk", dc1.get(), "[ds1] child.vmdk", dc2.get(), false)),
              row.result);
    // An assertion that stops the test, since the next check reads the first entry of the list.
    ASSERT_EQ(bench->Calls().size(), 1u);
    // The method takes the parent first, but the request has the child first, each name followed
    // by its datacenter. The false flag must be written as well.
    EXPECT_EQ(bench->Calls()[0].element,
              std::string("<CreateChildDisk_Task xmlns=\"") + kInternal + "\">" + kThis +
                  "<childName>[ds1] child.vmdk</childName><childDatacenter type=\"Datacenter\">dc-child</childDatacenter>"
                  "<parentName>[ds1] base.vmdk</parentName><parentDatacenter type=\"Datacenter\">dc-parent"
                  "</parentDatacenter><isLinkedClone>false</isLinkedClone></CreateChildDisk_Task>");
  }

  // Without datacenters neither element goes.
  auto bench = Bench::New();
  // A published reply suffices here; this last part is only about the request.
  bench->On("CreateChildDisk_Task", Answer::Body("<CreateChildDisk_TaskResponse xmlns=\"urn:oxla25\">" + task2 +
                                                 "</CreateChildDisk_TaskResponse>"));
  // Both datacenters are null and the flag is true, the opposite of the rows above in each
  // optional part.
  EXPECT_EQ(Text(NewVirtualDiskManager(bench->Client())->CreateChildDisk(Bg(), "[ds1] base.vmdk", nullptr, "[ds1] c.vmdk",
                                                                          nullptr, true)),
            "Task:task-2");
  EXPECT_EQ(bench->Calls()[0].element, std::string("<CreateChildDisk_Task xmlns=\"") + kInternal + "\">" + kThis +
                                           "<childName>[ds1] c.vmdk</childName><parentName>[ds1] base.vmdk</parentName>"
                                           "<isLinkedClone>true</isLinkedClone></CreateChildDisk_Task>");
}

// Checks operations that end in a task, a status and a list, as each method makes the reference
// check for itself.
TEST(VirtualDiskManagerRequests, NoDiskManagerInTheServiceContentIsAnError) {
  auto bench = Bench::New();
  // A copy of the client, so that clearing the manager below leaves the bench's own client as it
  // was.
  auto bare = std::make_shared<oxla25::Client>(*bench->Client());
  // An empty reference stands for a server that offers no disk manager. It must be cleared before
  // the wrapper is made from this client.
  bare->ServiceContent.VirtualDiskManager = {};
  auto vdm = NewVirtualDiskManager(bare);
  const std::string err = "error: the service content names no virtual disk manager";
  EXPECT_EQ(Text(vdm->DeleteVirtualDisk(Bg(), "[ds1] a.vmdk", nullptr)), err);
  EXPECT_EQ(Text(vdm->CreateChildDisk(Bg(), "[ds1] a.vmdk", nullptr, "[ds1] b.vmdk", nullptr, false)), err);
  EXPECT_EQ(Text(vdm->SetVirtualDiskUuid(Bg(), "[ds1] a.vmdk", nullptr, "x")), err);
  // A list has no rendering through Text here, so the error is read directly and lacks the "error:
  // " prefix of the others.
  auto info = vdm->QueryVirtualDiskInfo(Bg(), "[ds1] a.vmdk", nullptr, true);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "the service content names no virtual disk manager");
  // The errors alone would not prove that nothing was sent; the empty call list does.
  EXPECT_TRUE(bench->Calls().empty());
}

// --- The disk-information query, waited for on the stand-in's tasks ---

oxtypes::TaskInfo Finished(rt::Any result) {
  // Builds the info of a task that has already succeeded, so a wait on it can end at once. An
  // empty result gives a success without data, which the query must still refuse.
  oxtypes::TaskInfo info;
  info.State.value = "success";
  info.Result = std::move(result);
  return info;
}

TEST(VirtualDiskManagerQueryVirtualDiskInfo, TheTasksTypedResult) {
  // A chain of two disks: delta names base as its parent, and base has none.
  internal::VirtualDiskInfo base{.Name = "[ds1] vm/disk.vmdk", .DiskType = "thin"};
  internal::VirtualDiskInfo delta{.Name = "[ds1] vm/disk-000001.vmdk", .DiskType = "delta", .Parent = "[ds1] vm/disk.vmdk"};
  // The task starts normally and then ends in the error state. The caller's message is taken from
  // LocalizedMessage, not from the fault's type name.
  oxtypes::TaskInfo failed;
  failed.State.value = "error";
  oxtypes::LocalizedMethodFault lf;
  lf.Fault = oxtypes::FileNotFound{};
  lf.LocalizedMessage = "File [ds1] vm/disk.vmdk was not found";
  failed.Error = lf;
  // The rows keep "an empty list" apart from "no result": the first is a success with nothing in
  // it, the second an error. The name space is that of the reply that starts the task, where both
  // must be accepted.
  const struct {
    const char* name;
    const char* ns;  // of the reply's response element
    oxtypes::TaskInfo info;
    const char* result;
  } rows[] = {
      {"a chain of two", "urn:internaloxla25",
       Finished(rt::Any::Of(internal::ArrayOfVirtualDiskInfo{.VirtualDiskInfo = {delta, base}})),
       "[ds1] vm/disk-000001.vmdk delta <[ds1] vm/disk.vmdk;[ds1] vm/disk.vmdk thin;"},
      {"the published name space", "urn:oxla25",
       Finished(rt::Any::Of(internal::ArrayOfVirtualDiskInfo{.VirtualDiskInfo = {base}})), "[ds1] vm/disk.vmdk thin;"},
      {"an empty list", "urn:internaloxla25", Finished(rt::Any::Of(internal::ArrayOfVirtualDiskInfo{})), ""},
      {"no result", "urn:internaloxla25", Finished({}),
       "error: QueryVirtualDiskInfo_Task: the task's result is no disk information"},
      {"a result of another type", "urn:internaloxla25", Finished(rt::Any::Of(std::string("[ds1] vm/disk.vmdk"))),
       "error: QueryVirtualDiskInfo_Task: the task's result is no disk information"},
      {"a failed task", "urn:internaloxla25", failed, "error: File [ds1] vm/disk.vmdk was not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Server w;
    // Set before the wrapper is created, because the wrapper takes its reference from the client's
    // service content.
    w.client->ServiceContent.VirtualDiskManager = Ref("VirtualDiskManager", "virtualDiskManager");
    // The collector holds the task with its final info, and the reply below returns its id, so the
    // wait finds this row's outcome.
    auto task = w.collector->NewTask(row.info);
    std::string sent;
    // The handler stores the request body in `sent`, which is checked after the call has returned.
    auto served = w.standin->OnMethod("QueryVirtualDiskInfo_Task", [&](const ::platform::testing::server::HttpRequest& req) {
      sent = req.body;
      return standin::Reply{.body = standin::Standin::Envelope(
                                std::string("<QueryVirtualDiskInfo_TaskResponse xmlns=\"") + row.ns + "\"><returnval type=\"Task\">" +
                                task.Value + "</returnval></QueryVirtualDiskInfo_TaskResponse>")};
    });
    auto list = NewVirtualDiskManager(w.client)->QueryVirtualDiskInfo(Bg(), "[ds1] vm/disk-000001.vmdk", nullptr, false);
    std::string got;
    if (!list) {
      got = "error: " + list.error().Message();
    } else {
      // One disk becomes "name type <parent;" and the parent part is left out when empty. The
      // chain of two thus reads "[ds1] vm/disk-000001.vmdk delta <[ds1] vm/disk.vmdk;[ds1]
      // vm/disk.vmdk thin;", which also fixes the order of the list.
      for (const auto& d : *list) got += d.Name + " " + d.DiskType + (d.Parent.empty() ? "" : " <" + d.Parent) + ";";
    }
    EXPECT_EQ(got, row.result);
    // Holds for the row with a published reply too: the request does not follow the name space of
    // the answer.
    EXPECT_NE(sent.find("<QueryVirtualDiskInfo_Task xmlns=\"urn:internaloxla25\">"), std::string::npos) << sent;
    // The false flag is written, not left out.
    EXPECT_NE(sent.find("<name>[ds1] vm/disk-000001.vmdk</name><includeParents>false</includeParents>"),
              std::string::npos)
        << sent;
    // No datacenter was given, so the word must not occur anywhere in the body; the disk names
    // used here do not contain it.
    EXPECT_EQ(sent.find("datacenter"), std::string::npos) << sent;
  }
}

}  // namespace
}  // namespace stratolink::object
