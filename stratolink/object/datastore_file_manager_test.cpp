// The datastore file manager against the SOAP stand-in's tasks and the stand-in file service:
// which server manager each operation reaches, the names and datacenters it sends, the progress
// of its waits, and the deletable marker of a forced disk delete.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/status/status.h"
#include "platform/testing/log.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_file_manager.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/progress/testing/recorder.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/standin.h"

namespace stratolink::object {
namespace {

namespace soap = ::stratolink::oxla25::soap;
namespace standin = ::stratolink::oxla25::soap::testing;
using testing::Bg;
using testing::Ref;

// Managers of a rig share this datastore reference, so two of them differ only in inventory path,
// datacenter, Force and their own identity.
const oxtypes::ManagedObjectReference kManagerDs{"Datastore", "datastore-9", ""};
// The split follows the server manager that owns the task: these go to the virtual disk manager,
// those of the next list to the file manager. The rig records only methods named in the two lists.
const char* const kDiskMethods[] = {"DeleteVirtualDisk_Task", "CopyVirtualDisk_Task", "MoveVirtualDisk_Task"};
const char* const kFileMethods[] = {"DeleteDatastoreFile_Task", "CopyDatastoreFile_Task", "MoveDatastoreFile_Task"};

// Only the state is set. With "success" the task has ended before the manager starts waiting, so
// no test has to drive it forward.
oxtypes::TaskInfo TaskState(const char* state) {
  oxtypes::TaskInfo info;
  info.State.value = state;
  return info;
}

/// The stand-in's calls, the file service's bytes, and a manager of ds1 in /dc1 whose six task
/// methods each start a finished task and are recorded.
struct ManagerRig {
  explicit ManagerRig(bool tls = false) : files(standin::StartFileService({.tls = tls})) {
    client = std::make_shared<oxla25::Client>(*w.client);
    // Soap is replaced on the copy made above, so w.client keeps the one it had.
    client->Soap = soap::Client::New(*::platform::gourl::Parse(files->URL("/sdk")), true);
    client->ServiceContent.FileManager = Ref("FileManager", "FileManager");
    client->ServiceContent.VirtualDiskManager = Ref("VirtualDiskManager", "virtualDiskManager");
    for (const char* m : kDiskMethods) Answer(m);
    for (const char* m : kFileMethods) Answer(m);
  }

  // The handler outlives this call, so it captures method by value; the handle kept in served ties
  // its life to the rig.
  void Answer(const std::string& method) {
    served.push_back(w.standin->OnMethod(method, [this, method](const ::platform::testing::server::HttpRequest& req) {
      // A new task for each call, so operations run one after another never wait on the same one.
      // It is made before the lock, which guards only calls.
      auto task = w.collector->NewTask(TaskState("success"));
      std::lock_guard lock(mu);
      calls.push_back({method, req.body});
      // The task's id is the return value; it is what the manager then waits on.
      return standin::Reply{.body = standin::Standin::Envelope("<" + method + "Response xmlns=\"urn:oxla25\"><returnval type=\"Task\">" +
                                                                task.Value + "</returnval></" + method + "Response>")};
    }));
  }
  /// The delete call of disks fails with a fault.
  void DiskDeleteFails() {
    // This answer takes the place of the recording handler, so a failed disk delete does not show
    // up in Calls() or Seen(). Tests see it by its error, "ServerFaultCode: disk is locked", and
    // by what is logged.
    w.standin->OnMethod("DeleteVirtualDisk_Task",
                        standin::Reply{.status = 500, .body = standin::Standin::FaultEnvelope("ServerFaultCode", "disk is locked")});
  }

  // A new datastore wrapper and a new manager on each call. Without inventory the datastore has no
  // name to complete relative paths with, while its datacenter path is set either way.
  std::shared_ptr<DatastoreFileManager> Manager(bool force, bool inventory = true,
                                                std::shared_ptr<Datacenter> dc = nullptr) {
    auto ds = NewDatastore(client, kManagerDs);
    if (inventory) ds->InventoryPath = "/dc1/datastore/ds1";
    ds->DatacenterPath = "/dc1";
    return ds->NewFileManager(std::move(dc), force);
  }

  struct Sent {
    std::string method, body;
  };
  // Returns a copy, so callers can walk it without holding mu. Seen() relies on that: mu is not
  // recursive, and taking it there as well would deadlock.
  std::vector<Sent> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  /// The methods called, each with the text of the named element of its request.
  std::string Seen(const char* element) {
    // An element missing from a request shows as "-", so a copy asked for "name" gives
    // "CopyVirtualDisk_Task(-);". Calls are joined in order, which makes an unexpected second call
    // visible in a plain string comparison.
    std::string out;
    for (const auto& c : Calls()) {
      auto v = standin::Standin::ElementText(c.body, element);
      out += c.method + "(" + (v ? *v : "-") + ");";
    }
    return out;
  }
  /// The file service's requests as "METHOD path;".
  std::string Transfers() const {
    // The query is left out, so a test that cares about the datastore in it has to look at
    // raw_query.
    std::string out;
    for (const auto& r : files->Requests()) out += r.method + " " + r.path + ";";
    return out;
  }

  // Declared first and so destroyed last: the handlers in served use its collector and must be
  // gone before it.
  testing::Server w;
  std::unique_ptr<standin::FileService> files;
  ClientRef client;
  std::mutex mu;
  std::vector<Sent> calls;
  /// Last: the handlers, which record into calls, go first.
  std::vector<::platform::testing::server::Serving> served;
};

// The choice of server manager rests on the source name ending in exactly ".vmdk". So
// "disk-flat.vmdk" counts as a disk, while "disk.VMDK" and "a.vmdk/notes" go to the file manager.
// DeleteFile, CopyFile and MoveFile skip that choice and send even disks to the file manager.
TEST(DatastoreFileManager, EachOperationsServerManager) {
  const struct {
    const char* name;
    std::function<errors::Status(DatastoreFileManager&)> op;
    const char* seen;  // the method and its first name sent
  } rows[] = {
      {"Delete of a disk", [](auto& m) { return m.Delete(Bg(), "vm1/disk.vmdk"); },
       "DeleteVirtualDisk_Task([ds1] vm1/disk.vmdk);"},
      {"Delete of a flat extent", [](auto& m) { return m.Delete(Bg(), "vm1/disk-flat.vmdk"); },
       "DeleteVirtualDisk_Task([ds1] vm1/disk-flat.vmdk);"},
      {"Delete of a bracket disk name", [](auto& m) { return m.Delete(Bg(), "[ds2] vm1/disk.vmdk"); },
       "DeleteVirtualDisk_Task([ds2] vm1/disk.vmdk);"},
      {"Delete of a log", [](auto& m) { return m.Delete(Bg(), "vm1/vm1.log"); },
       "DeleteDatastoreFile_Task([ds1] vm1/vm1.log);"},
      {"Delete of an upper-case extension", [](auto& m) { return m.Delete(Bg(), "vm1/disk.VMDK"); },
       "DeleteDatastoreFile_Task([ds1] vm1/disk.VMDK);"},
      {"Delete of a folder named like a disk", [](auto& m) { return m.Delete(Bg(), "a.vmdk/notes"); },
       "DeleteDatastoreFile_Task([ds1] a.vmdk/notes);"},
      {"DeleteFile of a disk", [](auto& m) { return m.DeleteFile(Bg(), "vm1/disk.vmdk"); },
       "DeleteDatastoreFile_Task([ds1] vm1/disk.vmdk);"},
      {"Copy of a disk", [](auto& m) { return m.Copy(Bg(), "vm1/disk.vmdk", "vm2/disk.vmdk"); },
       "CopyVirtualDisk_Task([ds1] vm1/disk.vmdk);"},
      {"Copy of a log", [](auto& m) { return m.Copy(Bg(), "vm1/vm1.log", "vm2/vm1.log"); },
       "CopyDatastoreFile_Task([ds1] vm1/vm1.log);"},
      {"CopyFile of a disk", [](auto& m) { return m.CopyFile(Bg(), "vm1/disk.vmdk", "vm2/disk.vmdk"); },
       "CopyDatastoreFile_Task([ds1] vm1/disk.vmdk);"},
      {"Move of a disk", [](auto& m) { return m.Move(Bg(), "vm1/disk.vmdk", "[ds2] vm1/disk.vmdk"); },
       "MoveVirtualDisk_Task([ds1] vm1/disk.vmdk);"},
      {"Move of a log", [](auto& m) { return m.Move(Bg(), "vm1/vm1.log", "vm2/vm1.log"); },
       "MoveDatastoreFile_Task([ds1] vm1/vm1.log);"},
      {"MoveFile of a disk", [](auto& m) { return m.MoveFile(Bg(), "vm1/disk.vmdk", "vm2/disk.vmdk"); },
       "MoveDatastoreFile_Task([ds1] vm1/disk.vmdk);"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig per row, so the calls and transfers compared below belong to this row alone.
    ManagerRig rig;
    auto m = rig.Manager(false);
    auto st = row.op(*m);
    ASSERT_TRUE(st) << st.error().Message();
    std::string seen = rig.Seen("name");
    // Deletes send their path as "name", copies and moves as "sourceName". A "(-)" means the first
    // element was absent, so the second is read instead.
    if (seen.find("(-)") != std::string::npos) seen = rig.Seen("sourceName");
    EXPECT_EQ(seen, row.seen);
    // No datacenter was given, so none is sent; Force off: no descriptor was touched.
    for (const auto& c : rig.Calls()) {
      // The first letter is left off so that one search catches "datacenter" as well as
      // "sourceDatacenter" and "destDatacenter".
      EXPECT_EQ(c.body.find("atacenter"), std::string::npos) << c.body;
      // Compares two truths: copies and moves must carry the force element with false, and deletes
      // must not carry it.
      EXPECT_EQ(c.body.find("<force>false</force>") != std::string::npos, !c.method.starts_with("Delete")) << c.body;
      EXPECT_EQ(c.body.find("destSpec"), std::string::npos) << c.body;
    }
    EXPECT_EQ(rig.Transfers(), "");
  }
}

TEST(DatastoreFileManager, NamesAndDatacenters) {
  ManagerRig rig;
  auto dc = NewDatacenter(rig.client, Ref("Datacenter", "datacenter-2"));
  auto m = rig.Manager(false, true, dc);
  // The two datacenters differ, so a request that swapped source and destination would fail the
  // match below.
  m->DatacenterTarget = NewDatacenter(rig.client, Ref("Datacenter", "datacenter-7"));
  // The manager was built with Force off; setting the field afterwards is enough, as the request
  // below carries true.
  m->Force = true;
  ASSERT_TRUE(m->Copy(Bg(), "vm1/disk.vmdk", "[ds2] vm1/disk.vmdk"));
  auto calls = rig.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // One unbroken string checks the order of the elements too, and that nothing stands between
  // destDatacenter and force.
  EXPECT_NE(calls[0].body.find("<sourceName>[ds1] vm1/disk.vmdk</sourceName><sourceDatacenter type=\"Datacenter\">"
                               "datacenter-2</sourceDatacenter><destName>[ds2] vm1/disk.vmdk</destName>"
                               "<destDatacenter type=\"Datacenter\">datacenter-7</destDatacenter><force>true</force>"),
            std::string::npos)
      << calls[0].body;

  // A wrapper without inventory path has no name: "[] " and the name.
  ManagerRig bare;
  // On a rig of its own, so the copy above does not appear in what Seen() returns.
  auto unnamed = bare.Manager(false, false);
  EXPECT_EQ(unnamed->Path("vm1/vm1.log").String(), "[] vm1/vm1.log");
  // A bracket name keeps its own datastore even when the manager has none, and the spaces around
  // the bracket are brought to a single one after it.
  EXPECT_EQ(unnamed->Path(" [ds3]  vm1/vm1.log").String(), "[ds3] vm1/vm1.log");
  ASSERT_TRUE(unnamed->DeleteFile(Bg(), "vm1/vm1.log"));
  EXPECT_EQ(bare.Seen("name"), "DeleteDatastoreFile_Task([] vm1/vm1.log);");
}

TEST(DatastoreFileManager, ProgressGoesToTheSinkOfTheManagerThatWaits) {
  ManagerRig rig;
  auto a = rig.Manager(false);
  auto b = rig.Manager(false);
  // A copy made by the copy constructor gets an identity of its own, so the sink stored in the
  // context for a is not found by it.
  auto copy = std::make_shared<DatastoreFileManager>(*a);
  auto sink_a = std::make_shared<oxla25::progress::testing::Recorder>();
  auto sink_b = std::make_shared<oxla25::progress::testing::Recorder>();
  // Both sinks in one context: each manager finds its own, a copy of a neither.
  auto ctx = b->WithProgress(a->WithProgress(Bg(), sink_a), sink_b);
  ASSERT_TRUE(a->DeleteFile(ctx, "a.log"));
  ASSERT_TRUE(a->Copy(ctx, "a.vmdk", "b.vmdk"));
  ASSERT_TRUE(copy->DeleteFile(ctx, "c.log"));
  // Two waits by a, one on a file delete and one on a disk copy, give two sinks. The copy's delete
  // used the same context and adds none.
  EXPECT_EQ(sink_a->Sinks(), 2);
  EXPECT_EQ(sink_b->Sinks(), 0);
  auto reports = sink_a->WhenClosed();
  ASSERT_TRUE(reports);
  // The tasks were finished from the start, so the two waits leave two reports.
  EXPECT_EQ(reports->size(), 2u);
  // A context without sink, and a null sink, wait without progress.
  ASSERT_TRUE(b->DeleteFile(Bg(), "d.log"));
  ASSERT_TRUE(b->DeleteFile(b->WithProgress(Bg(), nullptr), "d.log"));
  EXPECT_EQ(sink_b->Sinks(), 0);
  // A task that does not start: the sink is told the error its caller gets.
  rig.DiskDeleteFails();
  // A new recorder, so the single report expected below can only come from the failed delete.
  auto sink_c = std::make_shared<oxla25::progress::testing::Recorder>();
  ::platform::testing::CapturedLog log;
  auto st = a->Delete(a->WithProgress(Bg(), sink_c), "vm1/disk.vmdk");
  ASSERT_FALSE(st);
  auto told = sink_c->WhenClosed();
  ASSERT_TRUE(told);
  // Just the error: no task was started, so there is no progress to report before it.
  ASSERT_EQ(told->size(), 1u);
  ASSERT_TRUE(told->front()->Error());
  EXPECT_EQ(told->front()->Error()->Message(), st.error().Message());
}

/// The descriptor path of vm1/disk.vmdk on the file service.
const char* const kDescriptor = "/folder/vm1/disk.vmdk";

TEST(DatastoreFileManager, TheDeletableMarkerOfAForcedDelete) {
  // Covers four rules at once. The marker line goes, and so does "ddb.deletable.extra", since
  // lines are matched by how they begin. CRLF becomes a plain line feed, and "last=1" gains the
  // line feed it lacked.
  const std::string crlf =
      "# Disk DescriptorFile\r\nversion=1\r\nddb.deletable = \"false\"\r\nddb.adapterType = \"lsilogic\"\r\n"
      "ddb.deletable.extra = \"x\"\nlast=1";
  const std::string clean = "# Disk DescriptorFile\nversion=1\nddb.adapterType = \"lsilogic\"\n";
  // An empty uploaded means that no PUT is expected, so the checks on its content are skipped for
  // that row.
  const struct {
    const char* name;
    std::string descriptor;
    const char* transfers;
    std::string uploaded;  // what the PUT carried
  } rows[] = {
      {"no marker: nothing uploaded", clean, "GET /folder/vm1/disk.vmdk;", ""},
      {"a marker with CRLF lines: uploaded without it", crlf,
       "GET /folder/vm1/disk.vmdk;PUT /folder/vm1/disk.vmdk;",
       "# Disk DescriptorFile\nversion=1\nddb.adapterType = \"lsilogic\"\nlast=1\n"},
      {"exactly 2048 bytes is rewritten", "ddb.deletable = \"false\"\n" + std::string(2048 - 25 - 1, 'x') + "\n",
       "GET /folder/vm1/disk.vmdk;PUT /folder/vm1/disk.vmdk;", std::string(2048 - 25 - 1, 'x') + "\n"},
      {"over 2048 bytes is never shortened", "ddb.deletable = \"false\"\n" + std::string(3000, 'x') + "\n",
       "GET /folder/vm1/disk.vmdk;", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ManagerRig rig;
    rig.files->On(kDescriptor, {.status = 200, .body = row.descriptor});
    auto m = rig.Manager(true);
    ::platform::testing::CapturedLog log;
    auto st = m->Delete(Bg(), "vm1/disk.vmdk");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(rig.Transfers(), row.transfers);
    // Holds for all rows: the delete is sent once, whether the descriptor was rewritten, had no
    // marker or was too long to touch.
    EXPECT_EQ(rig.Seen("name"), "DeleteVirtualDisk_Task([ds1] vm1/disk.vmdk);");
    // Holds the download too: index 0 is the GET, index 1 the PUT.
    auto puts = rig.files->Requests();
    if (!row.uploaded.empty()) {
      ASSERT_EQ(puts.size(), 2u);
      EXPECT_EQ(puts[1].received, row.uploaded.size());
      // Length and digest together stand for the whole body, so a leftover marker or carriage
      // return would show.
      EXPECT_EQ(puts[1].received_digest, standin::DigestOf(row.uploaded));
      EXPECT_EQ(puts[1].Header("Content-Type"), "application/octet-stream");
      EXPECT_NE(puts[1].raw_query.find("dsName=ds1"), std::string::npos);
    }
    // The delete succeeded: nothing is logged, whatever the marker step gave.
    EXPECT_EQ(log.str(), "");
  }
}

// The descriptor is read through a redirect within the file service, and its rewrite is never
// redirected: a PUT answered with any redirect fails naming it (logged when the delete fails),
// and nothing reaches the place it points to.
TEST(DatastoreFileManager, TheDescriptorRewriteIsNeverRedirected) {
  const std::string descriptor = "ddb.deletable = \"false\"\nversion=1\n";
  for (bool tls : {false, true}) {
    // Clients commonly turn a 301, 302 or 303 into a GET and repeat the body on a 307 or 308. Both
    // would go wrong here, so all five must end the upload.
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(fmt::format("{}: {}", tls ? "TLS" : "plain", code));
      ManagerRig rig(tls);
      // The marker step's error reaches the log only when the delete fails, so the delete has to
      // fail for the test to see it.
      rig.DiskDeleteFails();
      rig.files->Store("/folder/vm1/moved.vmdk", descriptor);
      // The same answer meets the GET and the PUT. The GET follows it and finds the marker in
      // moved.vmdk, which leads to the PUT that must stop.
      rig.files->On(kDescriptor, {.status = code, .headers = {{"Location", "/folder/vm1/moved.vmdk?dsName=ds1"}}});
      auto m = rig.Manager(true);
      ::platform::testing::CapturedLog log;
      ASSERT_FALSE(m->Delete(Bg(), "vm1/disk.vmdk"));
      EXPECT_EQ(rig.Transfers(), "GET /folder/vm1/disk.vmdk;GET /folder/vm1/moved.vmdk;PUT /folder/vm1/disk.vmdk;");
      const std::string text = log.str();
      EXPECT_NE(text.find("markDiskAsDeletable([ds1] vm1/disk.vmdk): Put "), std::string::npos) << text;
      EXPECT_NE(text.find(fmt::format("{} {}: a request with a body is not redirected", code,
                                      ::platform::http::status::Text(code))),
                std::string::npos)
          << text;
      // The target still has its marker, so the rewritten text did not reach it.
      EXPECT_EQ(rig.files->Stored("/folder/vm1/moved.vmdk"), descriptor);
    }
  }
}

// The descriptor's rewrite taken at a crawl ends at the transfer's pace, logged when the delete
// fails, instead of holding the delete.
TEST(DatastoreFileManager, TheDescriptorRewriteAtACrawlEndsAtItsPace) {
  const std::string descriptor = "ddb.deletable = \"false\"\nversion=1\n";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ManagerRig rig(tls);
    rig.DiskDeleteFails();
    rig.client->Soap->TransferIdleLimit = std::chrono::seconds(5);
    // At 1024 bytes a second a 200 ms window needs about 205 bytes, while the rewritten descriptor
    // is "version=1" and a line feed, 10 bytes. The idle limit of 5 s is far longer, so it is the
    // pace that ends the upload.
    rig.client->Soap->TransferPace = {.window = std::chrono::milliseconds(200), .min_rate = 1024};
    rig.files->Store(kDescriptor, descriptor);
    // Sets only how slowly an upload is taken; the GET is still served from the stored descriptor.
    rig.files->On(kDescriptor, {.drip_upload = std::chrono::milliseconds(20)});
    auto m = rig.Manager(true);
    ::platform::testing::CapturedLog log;
    ASSERT_FALSE(m->Delete(Bg(), "vm1/disk.vmdk"));
    EXPECT_EQ(rig.Transfers(), "GET /folder/vm1/disk.vmdk;PUT /folder/vm1/disk.vmdk;");
    const std::string text = log.str();
    EXPECT_NE(text.find("markDiskAsDeletable([ds1] vm1/disk.vmdk): Put "), std::string::npos)
        << text;
    EXPECT_NE(text.find(" bytes in 200ms, less than 1024 bytes a second"), std::string::npos)
        << text;
  }
}

TEST(DatastoreFileManager, AFailedDeleteLogsTheMarkerStepOnce) {
  // An empty descriptor means that nothing is put on the file service, and logged is the start of
  // the marker text expected in the log.
  const struct {
    const char* name;
    bool force;
    const char* path;
    std::string descriptor;
    const char* transfers;
    const char* logged;
  } rows[] = {
      {"force off: no marker error", false, "vm1/disk.vmdk", "", "", "markDiskAsDeletable([ds1] vm1/disk.vmdk): none"},
      {"force on: the marker was cleared and stays so", true, "vm1/disk.vmdk", "ddb.deletable = \"false\"\nv=1\n",
       "GET /folder/vm1/disk.vmdk;PUT /folder/vm1/disk.vmdk;", "markDiskAsDeletable([ds1] vm1/disk.vmdk): none"},
      {"force on: a descriptor that is not there", true, "vm1/disk.vmdk", "", "GET /folder/vm1/disk.vmdk;",
       "markDiskAsDeletable([ds1] vm1/disk.vmdk): download("},
      {"force on: too long a descriptor", true, "vm1/disk.vmdk", std::string(2049, 'x'), "GET /folder/vm1/disk.vmdk;",
       "markDiskAsDeletable([ds1] vm1/disk.vmdk): descriptor [ds1] vm1/disk.vmdk is longer than 2048 bytes; left unchanged"},
      {"force on: another datastore's disk is left alone", true, "[ds2] vm1/disk.vmdk", "ddb.deletable = \"false\"\n", "",
       "markDiskAsDeletable([ds2] vm1/disk.vmdk): [ds2] is not the datastore [ds1] of this manager; marker left in place"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ManagerRig rig;
    rig.DiskDeleteFails();
    // Also set for the [ds2] row, whose disk has the same path on the service. Its empty transfers
    // thus show that the manager did not ask, not that there was nothing to find.
    if (!row.descriptor.empty()) rig.files->On(kDescriptor, {.status = 200, .body = row.descriptor});
    auto m = rig.Manager(row.force);
    ::platform::testing::CapturedLog log;
    auto st = m->Delete(Bg(), row.path);
    ASSERT_FALSE(st);
    // The caller gets the delete's own error in all rows; what happened to the marker is told only
    // in the log.
    EXPECT_EQ(st.error().Message(), "ServerFaultCode: disk is locked");
    EXPECT_EQ(rig.Transfers(), row.transfers);
    const std::string text = log.str();
    const auto at = text.find(row.logged);
    EXPECT_NE(at, std::string::npos) << text;
    // Searching from one past the match skips the entry just found, so a second one would be
    // caught. If there was no match, npos + 1 wraps to 0 and the whole text is searched.
    EXPECT_EQ(text.find("markDiskAsDeletable", at + 1), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace stratolink::object
