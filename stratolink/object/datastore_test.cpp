// The datastore's URLs, inventory path, attached hosts, stat, the file manager's and browser's
// requests, and transfers with and without service tickets against the stand-ins.
#include "stratolink/object/datastore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/testing.h"
#include "stratolink/fault/fault.h"
#include "stratolink/object/compute_resource.h"
#include "stratolink/object/datacenter.h"
#include "stratolink/object/file_manager.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/ArrayOfDatastoreHostMount.gen.h"
#include "stratolink/oxla25/types/records/DatastoreHostMount.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/HostDatastoreBrowserSearchResults.gen.h"
#include "stratolink/oxla25/types/records/HostSystemConnectionState.gen.h"
#include "stratolink/oxla25/types/records/HostSystemPowerState.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/SearchDatastore_TaskResponse.gen.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
namespace gourl = ::platform::gourl;
namespace standin = ::stratolink::oxla25::soap::testing;
using namespace testing;  // NOLINT: the bench's vocabulary

// The tests share this one reference. The objects served for the datastore carry it too, so that a
// reply matches the object the code under test asked about.
const oxtypes::ManagedObjectReference kDs{"Datastore", "datastore-9", ""};

using ::platform::testing::ScopedEnv;

// A parse error is thrown with its message, so a bad literal in a table ends the test instead of
// being dereferenced as a URL.
gourl::URL Parsed(std::string_view text) {
  auto u = gourl::Parse(text);
  if (!u) throw std::runtime_error(u.error().Message());
  return *u;
}

// Each row builds a URL from an endpoint, a datacenter path, a datastore name and a file path,
// compares its text, then parses that text again. The endpoint's own path, "/sdk", and its query
// do not survive; the host and port do.
TEST(DatastoreURL, Table) {
  const struct {
    const char* name;
    const char* endpoint;
    const char* scheme_env;
    const char* dc, *ds, *path;
    const char* want;
  } rows[] = {
      {"the usual file", "https://vc.example/sdk", nullptr, "/dc1", "ds1", "vm1/vm1.log",
       "https://vc.example/folder/vm1/vm1.log?dcPath=%2Fdc1&dsName=ds1"},
      {"an empty datacenter path is still sent", "https://vc.example/sdk", nullptr, "", "ds1", "a.txt",
       "https://vc.example/folder/a.txt?dcPath=&dsName=ds1"},
      {"the scheme variable wins over https", "https://vc.example:8443/sdk", "http", "/dc1", "ds1", "a",
       "http://vc.example:8443/folder/a?dcPath=%2Fdc1&dsName=ds1"},
      {"an empty scheme variable changes nothing", "https://vc.example/sdk", "", "/dc1", "ds1", "a",
       "https://vc.example/folder/a?dcPath=%2Fdc1&dsName=ds1"},
      {"the endpoint's query is replaced", "https://vc.example/sdk?STRATOLINK_USE_SERVICE_TICKET=1",
       nullptr, "/dc1", "ds1", "a", "https://vc.example/folder/a?dcPath=%2Fdc1&dsName=ds1"},
      {"blanks, #, ? and % are escaped, never a second query", "https://vc.example/sdk", nullptr, "/d c#1",
       "d?s%1", "a b/c#d?e%f.log",
       "https://vc.example/folder/a%20b/c%23d%3Fe%25f.log?dcPath=%2Fd+c%231&dsName=d%3Fs%251"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("STRATOLINK_DATASTORE_ACCESS_SCHEME", row.scheme_env);
    auto u = NewDatastoreURL(Parsed(row.endpoint), row.dc, row.ds, row.path);
    EXPECT_EQ(oxla25::soap::URLText(u), row.want);
    // The path field holds the unescaped path, and escaping appears only in the text. For "a
    // b/c#d?e%f.log" the field keeps these characters while the text has
    // "a%20b/c%23d%3Fe%25f.log"; escaping the field as well would encode the percent signs twice.
    EXPECT_EQ(u.path, std::string("/folder/") + row.path);
    // What a server reads back from the text.
    auto back = Parsed(oxla25::soap::URLText(u));
    // Reading the text back shows that escaping loses nothing, although path and query use
    // different rules: a blank becomes "%20" in the path but "+" in the query, so "/d c#1" is sent
    // as "%2Fd+c%231" and must return as "/d c#1".
    EXPECT_EQ(back.path, u.path);
    EXPECT_EQ(gourl::QueryValue(back.raw_query, "dcPath"), row.dc);
    EXPECT_EQ(gourl::QueryValue(back.raw_query, "dsName"), row.ds);
  }
  // User information, port and fragment of the base stay.
  auto u = NewDatastoreURL(Parsed("https://u@vc.example:444/sdk#f"), "/dc1", "ds1", "a");
  // Fatal on purpose, because the next line dereferences the user information.
  ASSERT_TRUE(u.user);
  EXPECT_EQ(u.user->username, "u");
  EXPECT_EQ(u.host, "vc.example:444");
  EXPECT_EQ(u.fragment, "f");
}

// NewURL combines the client's endpoint, DatacenterPath as dcPath and the last element of
// InventoryPath as dsName. The same object is asked again after the variable changes, and the
// scheme must follow, so neither the URL nor the scheme may be cached in the datastore.
TEST(DatastoreURL, NewURLReadsTheEndpointTheNameAndTheVariableEachTime) {
  auto bench = Bench::New();
  auto ds = NewDatastore(bench->Client(), kDs);
  ds->InventoryPath = "/dc1/datastore/ds1";
  ds->DatacenterPath = "/dc1";
  {
    ScopedEnv env("STRATOLINK_DATASTORE_ACCESS_SCHEME", nullptr);
    auto u = ds->NewURL("vm1/vm1.log");
    EXPECT_EQ(u.path, "/folder/vm1/vm1.log");
    EXPECT_EQ(u.raw_query, "dcPath=%2Fdc1&dsName=ds1");
    EXPECT_EQ(oxla25::soap::URLText(u), "https://bench.invalid/folder/vm1/vm1.log?dcPath=%2Fdc1&dsName=ds1");
  }
  ScopedEnv env("STRATOLINK_DATASTORE_ACCESS_SCHEME", "http");
  EXPECT_EQ(ds->NewURL("x").scheme, "http");
  // Text already in bracket form is returned as it is, even when it names another datastore. Other
  // text gets this datastore's name in front, and that name is empty until an inventory path is
  // set, hence "[] x" for the fresh object.
  EXPECT_EQ(ds->Path("[ds2] x"), "[ds2] x");
  EXPECT_EQ(ds->Path("x"), "[ds1] x");
  EXPECT_EQ(NewDatastore(bench->Client(), kDs)->Path("x"), "[] x");
}

oxtypes::ObjectContent Entity(const oxtypes::ManagedObjectReference& ref, std::string name,
                              std::optional<oxtypes::ManagedObjectReference> parent) {
  // An entity without a parent gets no parent property at all, which is how the rows below mark
  // the root folder.
  if (!parent) return Object(ref, {{"name", Value(name)}});
  return Object(ref, {{"name", Value(name)}, {"parent", Value(*parent)}});
}

// The path is built by following parent links from the datastore up to the root, whose own name is
// left out. With datastore, folder, dc2, f1 and root, the names give "/f1/dc2/datastore/ds1", and
// the part ending at the Datacenter object gives "/f1/dc2". The same objects are also listed root
// first and in no order, so the result must depend on the links and not on the order of the reply.
TEST(DatastoreFindInventoryPath, TheChainFromTheRoot) {
  const auto root = Ref("Folder", "group-d1"), dc = Ref("Datacenter", "datacenter-2"),
             dsf = Ref("Folder", "group-s5"), f1 = Ref("Folder", "group-f1");
  const struct {
    const char* name;
    std::vector<oxtypes::ObjectContent> objects;
    const char* inventory, *datacenter;
  } rows[] = {
      {"a datacenter at the root",
       {Entity(kDs, "ds1", dsf), Entity(dsf, "datastore", dc), Entity(dc, "dc1", root), Entity(root, "Datacenters", {})},
       "/dc1/datastore/ds1", "/dc1"},
      {"a datacenter inside a folder",
       {Entity(kDs, "ds1", dsf), Entity(dsf, "datastore", dc), Entity(dc, "dc2", f1), Entity(f1, "f1", root),
        Entity(root, "Datacenters", {})},
       "/f1/dc2/datastore/ds1", "/f1/dc2"},
      {"the root listed first",
       {Entity(root, "Datacenters", {}), Entity(dc, "dc1", root), Entity(dsf, "datastore", dc), Entity(kDs, "ds1", dsf)},
       "/dc1/datastore/ds1", "/dc1"},
      {"a datacenter inside a folder, listed in no order",
       {Entity(f1, "f1", root), Entity(root, "Datacenters", {}), Entity(kDs, "ds1", dsf), Entity(dc, "dc2", f1),
        Entity(dsf, "datastore", dc)},
       "/f1/dc2/datastore/ds1", "/f1/dc2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bench = Bench::New();
    bench->OnProperties(row.objects);
    auto ds = NewDatastore(bench->Client(), kDs);
    ASSERT_TRUE(ds->FindInventoryPath(Bg()));
    EXPECT_EQ(ds->InventoryPath, row.inventory);
    EXPECT_EQ(ds->DatacenterPath, row.datacenter);
    // The name is the last element of the path just found, not a separate retrieval made by the
    // test.
    EXPECT_EQ(ds->Name(), "ds1");
  }
  auto bench = Bench::New();
  bench->On("RetrievePropertiesEx", Answer::FaultOf(oxtypes::NoPermission{}, "denied"));
  auto ds = NewDatastore(bench->Client(), kDs);
  // Both paths are filled in before a retrieval that is denied. They must keep the old values
  // afterwards, so the fields may be written only once the whole chain has been read, and the
  // server's fault must still be recognisable in the error.
  ds->InventoryPath = "/old/ds";
  ds->DatacenterPath = "/old";
  auto st = ds->FindInventoryPath(Bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::NoPermission{}))) << st.error().Message();
  EXPECT_EQ(ds->InventoryPath, "/old/ds");
  EXPECT_EQ(ds->DatacenterPath, "/old");
}

oxtypes::DatastoreHostMount Mount(const oxtypes::ManagedObjectReference& host, std::string mode,
                                  std::optional<bool> mounted, std::optional<bool> accessible) {
  oxtypes::DatastoreHostMount m;
  m.Key = host;
  m.MountInfo.AccessMode = std::move(mode);
  // An absent optional leaves the field unset, which is different from false. The attached hosts
  // test needs this to show that an unset flag excludes a host just as a false one does.
  if (mounted) m.MountInfo.Mounted = oxtypes::NewBool(*mounted);
  if (accessible) m.MountInfo.Accessible = oxtypes::NewBool(*accessible);
  return m;
}

oxtypes::ObjectContent HostState(const oxtypes::ManagedObjectReference& host, std::string connection,
                                 std::string power) {
  oxtypes::HostSystemConnectionState c;
  c.value = std::move(connection);
  oxtypes::HostSystemPowerState p;
  p.value = std::move(power);
  return Object(host, {{"runtime.connectionState", Value(c)}, {"runtime.powerState", Value(p)}});
}

// Keeps the order of the hosts, so comparing the result checks the sequence as well as the set.
std::vector<std::string> Values(const std::vector<std::shared_ptr<HostSystem>>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h->Reference().Value);
  return out;
}

/// The mounts of the datastore in one reply, the hosts' states in the next.
void ServeMounts(Bench& bench, const std::vector<oxtypes::DatastoreHostMount>& mounts,
                 std::vector<oxtypes::ObjectContent> hosts) {
  oxtypes::ArrayOfDatastoreHostMount list;
  for (const auto& m : mounts) list.DatastoreHostMount.push_back(m);
  // With no mounts the loop above adds nothing, so the list is marked empty explicitly.
  if (mounts.empty()) list.DatastoreHostMount.SetEmpty();
  // Both replies answer the same method and are told apart only by their place in the queue. A
  // test whose code retrieves something else first must queue those replies before calling this
  // helper, as the cluster test does.
  bench.Then("RetrievePropertiesEx", Properties({Object(kDs, {{"host", Value(list)}})}));
  bench.Then("RetrievePropertiesEx", Properties(std::move(hosts)));
}

// Hosts 1 and 9 meet every condition, and each of the others fails exactly one: host-2 is mounted
// read-only, host-3 is not accessible, host-4 has no mounted flag, host-5 has no accessible flag,
// host-6 is disconnected, host-7 is not responding and host-8 is powered off. Dropping any single
// check would therefore let one more host into the result.
TEST(DatastoreAttachedHosts, OnlyConnectedPoweredOnReadWriteMounts) {
  auto bench = Bench::New();
  std::vector<oxtypes::ManagedObjectReference> h;
  for (int i = 1; i <= 9; ++i) h.push_back(Ref("HostSystem", "host-" + std::to_string(i)));
  ServeMounts(*bench,
              {Mount(h[0], "readWrite", true, true), Mount(h[1], "readOnly", true, true),
               Mount(h[2], "readWrite", true, false), Mount(h[3], "readWrite", std::nullopt, true),
               Mount(h[4], "readWrite", true, std::nullopt), Mount(h[5], "readWrite", true, true),
               Mount(h[6], "readWrite", true, true), Mount(h[7], "readWrite", true, true),
               Mount(h[8], "readWrite", true, true)},
              // The retrieval's order, not the mounts'.
              {HostState(h[8], "connected", "poweredOn"), HostState(h[0], "connected", "poweredOn"),
               HostState(h[1], "connected", "poweredOn"), HostState(h[2], "connected", "poweredOn"),
               HostState(h[3], "connected", "poweredOn"), HostState(h[4], "connected", "poweredOn"),
               HostState(h[5], "disconnected", "poweredOn"), HostState(h[6], "notResponding", "poweredOn"),
               HostState(h[7], "connected", "poweredOff")});
  auto hosts = NewDatastore(bench->Client(), kDs)->AttachedHosts(Bg());
  ASSERT_TRUE(hosts) << hosts.error().Message();
  // The mounts list host-1 first but the states list host-9 first, and the result follows the
  // states.
  EXPECT_EQ(Values(*hosts), (std::vector<std::string>{"host-9", "host-1"}));
  for (const auto& host : *hosts) EXPECT_EQ(host->InventoryPath, "");
  // One retrieval of the mounts, one of all the hosts' states.
  EXPECT_EQ(bench->Methods(), (std::vector<std::string>{"RetrievePropertiesEx", "RetrievePropertiesEx"}));
}

// A datastore without mounts yields an empty list of hosts to look up, and the retrieval rejects
// that list. Callers therefore get an error here, not an empty result, and the message is the
// retrieval's own.
TEST(DatastoreAttachedHosts, NoMountsIsTheRetrievalsError) {
  auto bench = Bench::New();
  ServeMounts(*bench, {}, {});
  auto hosts = NewDatastore(bench->Client(), kDs)->AttachedHosts(Bg());
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().Message(), "object references is empty");
}

TEST(DatastoreAttachedHosts, ClusterHostsKeepTheResourcesOrder) {
  auto bench = Bench::New();
  const auto cr = Ref("ClusterComputeResource", "domain-c7");
  const auto a = Ref("HostSystem", "host-a"), b = Ref("HostSystem", "host-b"), c = Ref("HostSystem", "host-c");
  // Four replies are queued in the order the code asks: the resource's host references, the names
  // of those hosts, the datastore's mounts, and the states of the mounting hosts. A change in the
  // order of the retrievals would hand a reply to the wrong request.
  bench->Then("RetrievePropertiesEx", Properties({Object(cr, {{"host", Value(References({c, b, a}))}})}));
  bench->Then("RetrievePropertiesEx", Properties({Entity(c, "esx-c", {}), Entity(b, "esx-b", {}), Entity(a, "esx-a", {})}));
  ServeMounts(*bench, {Mount(a, "readWrite", true, true), Mount(c, "readWrite", true, true), Mount(b, "readOnly", true, true)},
              {HostState(a, "connected", "poweredOn"), HostState(b, "connected", "poweredOn"),
               HostState(c, "connected", "poweredOn")});
  auto resource = NewComputeResource(bench->Client(), cr);
  resource->InventoryPath = "/dc1/host/cl";
  auto hosts = NewDatastore(bench->Client(), kDs)->AttachedClusterHosts(Bg(), *resource);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  // The resource lists c, b, a and the states list a, b, c. Host b drops out because its mount is
  // read-only, and the remaining two keep the resource's order, so c comes before a.
  EXPECT_EQ(Values(*hosts), (std::vector<std::string>{"host-c", "host-a"}));
  // The path is the resource's inventory path followed by the host's name, whereas AttachedHosts
  // on its own leaves it empty.
  EXPECT_EQ((*hosts)[0]->InventoryPath, "/dc1/host/cl/esx-c");
}

// --- Stat against the stand-in's tasks ---

oxtypes::TaskInfo Done(rt::Any result) {
  oxtypes::TaskInfo info;
  info.State.value = "success";
  info.Result = std::move(result);
  return info;
}

// Builds the info of a task that ended in error. The fault gives the error its type and the
// localized message its text, which is why the row with an unrelated fault expects exactly
// "failed".
oxtypes::TaskInfo Failed(rt::Iface<oxtypes::MethodFault> f) {
  oxtypes::TaskInfo info;
  info.State.value = "error";
  oxtypes::LocalizedMethodFault lf;
  lf.Fault = std::move(f);
  lf.LocalizedMessage = "failed";
  info.Error = lf;
  return info;
}

// Stat reads the datastore's browser, searches the file's folder for the file's name and turns the
// task's outcome into file information or an error. The two missing cases arrive differently: a
// missing folder is a FileNotFound fault from the task, while a missing file is a successful
// search with no entries. The first message names only the folder, the second the whole path. A
// file at the root is searched for in ".".
TEST(DatastoreStat, FolderPatternAndTheTwoMissingErrors) {
  oxtypes::FileInfo notes;
  notes.Path = "notes.txt";
  notes.FileSize = 42;
  oxtypes::HostDatastoreBrowserSearchResults found;
  found.File.push_back(notes);
  oxtypes::HostDatastoreBrowserSearchResults empty;
  const struct {
    const char* name;
    const char* file;
    oxtypes::TaskInfo info;
    const char* folder, *pattern, *error;
  } rows[] = {
      {"a file at the root", "notes.txt", Done(rt::Any::Of(found)), "[ds1] .", "notes.txt", ""},
      {"a missing folder", "vm9/x.log", Failed(oxtypes::FileNotFound{}), "[ds1] vm9", "x.log",
       "cannot stat '[ds1] vm9': No such directory"},
      {"a missing file", "vm1/x.log", Done(rt::Any::Of(empty)), "[ds1] vm1", "x.log",
       "cannot stat '[ds1] vm1/x.log': No such file"},
      {"another fault passes unchanged", "vm1/x.log", Failed(oxtypes::NoPermission{}), "[ds1] vm1", "x.log",
       "failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own server, so tasks and handlers of one row cannot answer the next.
    Server w;
    const auto browser = Ref("HostDatastoreBrowser", "browser-9");
    ServeObjects(*w.standin, {Object(kDs, {{"browser", Value(browser)}})});
    auto task = w.collector->NewTask(row.info);
    std::string sent;
    // The handler keeps the request body for the checks below and answers with the task made from
    // the row's info. The call itself thus succeeds in each row, and the failures come from the
    // task.
    auto served = w.standin->OnMethod("SearchDatastore_Task", [&](const ::platform::testing::server::HttpRequest& req) {
      sent = req.body;
      return standin::ResponseReply(oxtypes::SearchDatastore_TaskResponse{task});
    });
    auto ds = NewDatastore(w.client, kDs);
    ds->InventoryPath = "/dc1/datastore/ds1";
    auto info = ds->Stat(Bg(), row.file);
    // The file path is split at its last element: "vm9/x.log" must be sent as folder "[ds1] vm9"
    // and pattern "x.log".
    EXPECT_NE(sent.find(std::string("<datastorePath>") + row.folder + "</datastorePath>"), std::string::npos) << sent;
    EXPECT_NE(sent.find(std::string("<matchPattern>") + row.pattern + "</matchPattern>"), std::string::npos) << sent;
    // All four detail flags must be sent as true, since the search has to ask for type, size,
    // modification time and owner.
    EXPECT_NE(sent.find("<details><fileType>true</fileType><fileSize>true</fileSize><modification>true</modification>"
                        "<fileOwner>true</fileOwner></details>"),
              std::string::npos)
        << sent;
    // An empty error text marks a row that must succeed; it leaves through continue, so the checks
    // below run for failures only.
    if (!*row.error) {
      ASSERT_TRUE(info) << info.error().Message();
      // The result can hold no object even on success, so this is fatal before the fields are
      // read.
      ASSERT_NE(info->Get(), nullptr);
      EXPECT_EQ(info->Get()->Path, "notes.txt");
      EXPECT_EQ(info->Get()->FileSize, 42);
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), row.error);
    // The message alone would not show that the fault survived, so this row also checks that a
    // caller can still recognise NoPermission in the error.
    if (std::string(row.name) == "another fault passes unchanged") {
      EXPECT_TRUE(fault::Is(info.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
    }
  }
}

// --- The file manager's and browser's requests ---

const char* const kThisFm = "<_this type=\"FileManager\">FileManager</_this>";
// The object id must be the one given to NewHostDatastoreBrowser in the test below, because the
// expected requests are compared with it.
const char* const kThisBrowser = "<_this type=\"HostDatastoreBrowser\">browser-9</_this>";

// Each row pairs a call with the request body it must produce and the text of its result. Boolean
// flags such as force are written even when false, while a null datacenter leaves its element out
// completely. MakeDirectory gets an empty reply and gives "ok"; the other calls return the task
// named in the reply.
TEST(FileManagerRequests, FlagsAlwaysDatacentersWhenGiven) {
  auto bench = Bench::New();
  auto fm = NewFileManager(bench->Client());
  auto browser = NewHostDatastoreBrowser(bench->Client(), Ref("HostDatastoreBrowser", "browser-9"));
  auto dc = NewDatacenter(bench->Client(), Ref("Datacenter", "datacenter-2"));
  // Written between destinationName and force in the Move row, which passes no source datacenter,
  // so no element for the source may appear there.
  const std::string dst_dc = "<destinationDatacenter type=\"Datacenter\">datacenter-2</destinationDatacenter>";
  CheckRequests(
      *bench,
      {
          {"Copy with force false and no datacenter", "CopyDatastoreFile_Task", kTaskReturned,
           [&] { return Text(fm->CopyDatastoreFile(Bg(), "[ds1] a", nullptr, "[ds1] b", nullptr, false)); },
           Open("CopyDatastoreFile_Task") + kThisFm +
               "<sourceName>[ds1] a</sourceName><destinationName>[ds1] b</destinationName>"
               "<force>false</force></CopyDatastoreFile_Task>",
           "Task:task-1"},
          {"Move with only the destination datacenter", "MoveDatastoreFile_Task", kTaskReturned,
           [&] { return Text(fm->MoveDatastoreFile(Bg(), "[ds1] a", nullptr, "[ds2] a", dc.get(), true)); },
           Open("MoveDatastoreFile_Task") + kThisFm + "<sourceName>[ds1] a</sourceName><destinationName>[ds2] a</destinationName>" +
               dst_dc + "<force>true</force></MoveDatastoreFile_Task>",
           "Task:task-1"},
          {"Delete in a datacenter", "DeleteDatastoreFile_Task", kTaskReturned,
           [&] { return Text(fm->DeleteDatastoreFile(Bg(), "[ds1] a", dc.get())); },
           Open("DeleteDatastoreFile_Task") + kThisFm +
               "<name>[ds1] a</name><datacenter type=\"Datacenter\">datacenter-2</datacenter></DeleteDatastoreFile_Task>",
           "Task:task-1"},
          {"MakeDirectory sends the parents flag false and returns no task", "MakeDirectory", "",
           [&] { return Text(fm->MakeDirectory(Bg(), "[ds1] d/e", nullptr, false)); },
           Open("MakeDirectory") + kThisFm + "<name>[ds1] d/e</name><createParentDirectories>false</createParentDirectories></MakeDirectory>",
           "ok"},
          {"SearchDatastore without a spec", "SearchDatastore_Task", kTaskReturned,
           [&] { return Text(browser->SearchDatastore(Bg(), "[ds1] vm1", {})); },
           Open("SearchDatastore_Task") + kThisBrowser + "<datastorePath>[ds1] vm1</datastorePath></SearchDatastore_Task>",
           "Task:task-1"},
          {"SearchDatastoreSubFolders with a spec", "SearchDatastoreSubFolders_Task", kTaskReturned,
           [&] {
             // A spec that is given is written as a searchSpec element with just the fields that
             // were set, here one pattern. The row before passes no spec, and there the element is
             // missing altogether.
             oxtypes::HostDatastoreBrowserSearchSpec spec;
             spec.MatchPattern.push_back("*.log");
             return Text(browser->SearchDatastoreSubFolders(Bg(), "[ds1]", spec));
           },
           Open("SearchDatastoreSubFolders_Task") + kThisBrowser +
               "<datastorePath>[ds1]</datastorePath><searchSpec><matchPattern>*.log</matchPattern></searchSpec>"
               "</SearchDatastoreSubFolders_Task>",
           "Task:task-1"},
      });
}

}  // namespace
}  // namespace stratolink::object
