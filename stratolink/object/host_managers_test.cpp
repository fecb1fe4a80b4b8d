// The host's sub-managers against the SOAP stand-in: the configuration manager's accessors on
// raw property sets, the virtual NIC manager's selections (the storage-cluster kind through its
// update task), and the property reads of the firewall and service systems.
#include "stratolink/object/host_config_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/errors.h"
#include "stratolink/object/host_certificate_manager.h"
#include "stratolink/object/host_datastore_system.h"
#include "stratolink/object/host_network_system.h"
#include "stratolink/object/host_services.h"
#include "stratolink/object/host_storage_system.h"
#include "stratolink/object/host_stovra_system.h"
#include "stratolink/object/host_virtual_nic_manager.h"
#include "stratolink/object/option_manager.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/types/records/ArrayOfHostService.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfStovraHostConfigInfoNetworkInfoPortConfig.gen.h"
#include "stratolink/oxla25/types/records/DeselectVnicForNicType.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/SelectVnicForNicType.gen.h"
#include "stratolink/oxla25/types/records/UpdateStovra_Task.gen.h"
#include "stratolink/oxla25/types/records/UpdateStovra_TaskResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace server = ::platform::testing::server;
namespace rt = ::platform::rtype;
using testing::Bg;
using testing::Ref;

// Reads are answered by the reference's value alone, so "host-1" is the key under which the tests
// publish this host's properties.
const oxtypes::ManagedObjectReference kHost{"HostSystem", "host-1", ""};

/// The stand-in with its collector, answering property reads of each object from a table of
/// property sets, and recording the paths each read asked for.
struct World {
  std::unique_ptr<standin::Standin> s = standin::StartStandin();
  std::unique_ptr<standin::StandinCollector> pc = standin::ServeCollector(*s);
  std::shared_ptr<oxla25::Client> client = standin::NewApiClient(*s);
  // Keyed by the value of the reference without its type, so two objects in one test need
  // different values.
  std::map<std::string, oxtypes::ObjectContent> objects;
  // While set, every property read is answered with this fault, whatever has been published.
  std::optional<standin::Reply> read_fault;
  std::vector<std::string> paths;
  /// Last: the handler, which reads the members above, goes first.
  server::Serving serving_reads;

  World() {
    serving_reads = s->OnMethod("RetrievePropertiesEx", [this](const server::HttpRequest& req) {
      // The path is recorded before the fault check, so failed reads show up in paths too. A
      // request without a path is recorded as an empty string.
      paths.push_back(standin::Standin::ElementText(req.body, "pathSet").value_or(""));
      if (read_fault) return *read_fault;
      oxtypes::RetrievePropertiesExResponse res;
      auto obj = standin::Standin::ElementText(req.body, "obj").value_or("");
      // An unknown object leaves Returnval unset, while one published with no properties is
      // returned as an object with an empty set. Callers treat the two differently, and the
      // firewall and service test below checks both.
      if (auto it = objects.find(obj); it != objects.end()) {
        oxtypes::RetrieveResult result;
        result.Objects.push_back(it->second);
        res.Returnval = std::move(result);
      }
      return standin::ResponseReply(res);
    });
  }
  void Publish(const oxtypes::ManagedObjectReference& obj, std::initializer_list<testing::Property> props) {
    // Assignment replaces the whole earlier set instead of merging into it, so Publish(kHost, {})
    // takes away everything the host had.
    objects[obj.Value] = testing::Object(obj, props);
  }
  int CallsOf(const std::string& method) const {
    int n = 0;
    for (const auto& r : s->Requests())
      if (standin::Standin::MethodOf(r.body) == method) ++n;
    return n;
  }
};

/// The client the wrappers of a test should be on.
const oxla25::Client* on_client = nullptr;

/// The wrapper's String() (its reference, and its inventory path if it has one), marked when it
/// is on another client than on_client; or the error.
template <class W>
std::string RefText(const errors::Result<std::shared_ptr<W>>& r) {
  if (!r) return "error: " + r.error().Message();
  // With no suffix the text equals the plain reference, so one string comparison checks the
  // reference and the client together.
  return (*r)->String() + ((*r)->Client().get() == on_client ? "" : " on another client");
}

TEST(HostConfigManager, EachAccessorReadsItsPathAndWrapsTheReference) {
  // One accessor with what it should ask for and wrap. flagged marks those for which a missing
  // entry must give ErrUnsupportedFeature instead of the "is nil" text.
  struct Row {
    std::string accessor;
    std::string path;
    std::string type;
    bool flagged;
    std::function<std::string(const HostConfigManager&)> call;
  };
  // AccountManager is left out because it may fall back to the service content, which the common
  // checks below don't allow for; it has a test of its own.
  const std::vector<Row> rows = {
      {"DatastoreSystem", "configManager.datastoreSystem", "HostDatastoreSystem", false,
       [](const HostConfigManager& m) { return RefText(m.DatastoreSystem(Bg())); }},
      {"NetworkSystem", "configManager.networkSystem", "HostNetworkSystem", false,
       [](const HostConfigManager& m) { return RefText(m.NetworkSystem(Bg())); }},
      {"FirewallSystem", "configManager.firewallSystem", "HostFirewallSystem", false,
       [](const HostConfigManager& m) { return RefText(m.FirewallSystem(Bg())); }},
      {"StorageSystem", "configManager.storageSystem", "HostStorageSystem", false,
       [](const HostConfigManager& m) { return RefText(m.StorageSystem(Bg())); }},
      {"VirtualNicManager", "configManager.virtualNicManager", "HostVirtualNicManager", false,
       [](const HostConfigManager& m) { return RefText(m.VirtualNicManager(Bg())); }},
      {"StovraSystem", "configManager.stovraSystem", "HostStovraSystem", true,
       [](const HostConfigManager& m) { return RefText(m.StovraSystem(Bg())); }},
      {"StovraInternalSystem", "configManager.stovraInternalSystem", "HostStovraInternalSystem", true,
       [](const HostConfigManager& m) { return RefText(m.StovraInternalSystem(Bg())); }},
      {"OptionManager", "configManager.advancedOption", "OptionManager", false,
       [](const HostConfigManager& m) { return RefText(m.OptionManager(Bg())); }},
      {"ServiceSystem", "configManager.serviceSystem", "HostServiceSystem", false,
       [](const HostConfigManager& m) { return RefText(m.ServiceSystem(Bg())); }},
      {"CertificateManager", "configManager.certificateManager", "HostCertificateManager", true,
       [](const HostConfigManager& m) { return RefText(m.CertificateManager(Bg())); }},
      {"DateTimeSystem", "configManager.dateTimeSystem", "HostDateTimeSystem", false,
       [](const HostConfigManager& m) { return RefText(m.DateTimeSystem(Bg())); }},
  };
  World w;
  // Must be set before the first call, since RefText compares each wrapper's client with it.
  on_client = w.client.get();
  auto cm = NewHostConfigManager(w.client, kHost);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.accessor);
    // The value comes from the accessor's name, for example "DatastoreSystem-1", so a wrapper made
    // from the wrong entry would show in the text.
    const oxtypes::ManagedObjectReference sub{row.type, row.accessor + "-1", ""};

    // The reference the host publishes, after an entry of another name.
    w.paths.clear();
    // The foreign entry stands first, so an accessor that took the first property instead of
    // matching the name would return the folder.
    w.Publish(kHost, {{"configManager.other", testing::Value(Ref("Folder", "f1"))},
                      {row.path, testing::Value(sub)}});
    EXPECT_EQ(row.call(*cm), oxtypes::String(sub));
    // Exactly one read with exactly this path: the accessor neither fetches the whole
    // configuration nor reads twice.
    EXPECT_EQ(w.paths, std::vector<std::string>{row.path});

    // Text under the name is no reference, and no manager the host lacks either.
    w.Publish(kHost, {{row.path, testing::Value(std::string("not a reference"))}});
    // A value of the wrong type is reported as such even for the flagged rows;
    // ErrUnsupportedFeature is kept for entries that are absent.
    EXPECT_EQ(row.call(*cm), "error: HostSystem:host-1: " + row.path +
                                 " is of type string, not a reference to a " + row.type);

    // Nothing under the name: missing.
    w.Publish(kHost, {});
    // The same manager object is used for all the steps, so this also shows that the reference
    // wrapped a moment ago was not cached.
    const std::string missing = row.call(*cm);
    if (row.flagged)
      EXPECT_EQ(missing, "error: " + ErrUnsupportedFeature.Message());
    else
      EXPECT_EQ(missing, "error: HostSystem:host-1 " + row.path + " is nil");

    // A read fault passes unchanged.
    w.read_fault = standin::FaultReply(oxtypes::NoPermission{}, "Permission to perform this operation was denied.");
    EXPECT_EQ(row.call(*cm), "error: ServerFaultCode: Permission to perform this operation was denied.");
    // Without the reset the next row would meet the fault on its first read.
    w.read_fault.reset();
  }
}

TEST(HostConfigManager, MissingFlaggedManagersAreTheSharedErrorItself) {
  World w;
  auto cm = NewHostConfigManager(w.client, kHost);
  w.Publish(kHost, {});
  auto stovra = cm->StovraSystem(Bg());
  ASSERT_FALSE(stovra);
  // Compares the error itself and not its message, because AccountManager decides on its fallback
  // with this same comparison.
  EXPECT_TRUE(stovra.error() == ErrUnsupportedFeature);
  auto internal = cm->StovraInternalSystem(Bg());
  ASSERT_FALSE(internal);
  EXPECT_TRUE(internal.error() == ErrUnsupportedFeature);
  auto certs = cm->CertificateManager(Bg());
  ASSERT_FALSE(certs);
  EXPECT_TRUE(certs.error() == ErrUnsupportedFeature);
  // A missing unflagged one is another error of the same text form.
  auto net = cm->NetworkSystem(Bg());
  ASSERT_FALSE(net);
  EXPECT_FALSE(net.error() == ErrUnsupportedFeature);
  EXPECT_EQ(net.error().Message(), "HostSystem:host-1 configManager.networkSystem is nil");
}

TEST(HostConfigManager, ManagersOfTheHostHaveItAsTheirHost) {
  World w;
  auto cm = NewHostConfigManager(w.client, kHost);
  // Both references are in one set, so each accessor also has to pick its own entry out of two.
  w.Publish(kHost, {{"configManager.virtualNicManager", testing::Value(Ref("HostVirtualNicManager", "vnm-1"))},
                    {"configManager.certificateManager", testing::Value(Ref("HostCertificateManager", "cm-1"))}});
  auto vnm = cm->VirtualNicManager(Bg());
  ASSERT_TRUE(vnm) << vnm.error().Message();
  // The host is handed on by the configuration manager from its own reference; it is not part of
  // the published property.
  EXPECT_EQ((*vnm)->Host->Reference(), kHost);
  EXPECT_EQ((*vnm)->Client(), w.client);
  EXPECT_EQ((*vnm)->InventoryPath, "");
  auto certs = cm->CertificateManager(Bg());
  ASSERT_TRUE(certs) << certs.error().Message();
  EXPECT_EQ((*certs)->Host->Reference(), kHost);
  EXPECT_EQ((*certs)->Client(), w.client);
}

TEST(HostConfigManager, AccountManagerFromTheHostTheServiceContentOrNeither) {
  World w;
  on_client = w.client.get();
  auto cm = NewHostConfigManager(w.client, kHost);
  const auto on_host = Ref("HostLocalAccountManager", "ha-localacctmgr");
  const auto on_server = Ref("HostLocalAccountManager", "server-accounts");

  // The host's own is taken first, with or without the service content's.
  w.client->ServiceContent.AccountManager = on_server;
  // Both sources are filled at this point, so the result shows which of them comes first.
  w.Publish(kHost, {{"configManager.accountManager", testing::Value(on_host)}});
  EXPECT_EQ(RefText(cm->AccountManager(Bg())), "HostLocalAccountManager:ha-localacctmgr");

  // None on the host: the service content's.
  w.Publish(kHost, {});
  auto from_server = cm->AccountManager(Bg());
  ASSERT_TRUE(from_server) << from_server.error().Message();
  // The manager from the service content is wrapped on the same client, so callers can't tell the
  // two sources apart except by the reference.
  EXPECT_EQ((*from_server)->Reference(), on_server);
  EXPECT_EQ((*from_server)->Client(), w.client);

  // Neither: the shared error itself.
  w.client->ServiceContent.AccountManager.reset();
  auto neither = cm->AccountManager(Bg());
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error() == ErrUnsupportedFeature);

  // A read fault is not replaced by the service content's manager.
  w.client->ServiceContent.AccountManager = on_server;
  // The host is still published without an account manager and the service content names one, so
  // only the kind of error keeps the fallback from being taken.
  w.read_fault = standin::FaultReply(oxtypes::NoPermission{}, "denied");
  auto denied = cm->AccountManager(Bg());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "ServerFaultCode: denied");
  // The typed fault has to survive as well as the text, so that callers can go on testing for
  // NoPermission.
  EXPECT_TRUE(fault::Is(denied.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

// ---- The virtual NIC manager

oxtypes::StovraHostConfigInfoNetworkInfoPortConfig Port(std::string device, std::string ip = "") {
  oxtypes::StovraHostConfigInfoNetworkInfoPortConfig p;
  p.Device = std::move(device);
  // Without an address IpConfig stays unset, which is not the same as a configuration with an
  // empty address. Sent() prints both as "vmk1/".
  if (!ip.empty()) {
    oxtypes::StovraHostIpConfig c;
    c.UpstreamIpAddress = std::move(ip);
    p.IpConfig = c;
  }
  return p;
}

// A World with a virtual NIC manager on kHost and a working update call. The base part is built
// first, so client and pc are ready for the members and the handler here.
struct NicWorld : World {
  const oxtypes::ManagedObjectReference vnm_ref{"HostVirtualNicManager", "vnm-1", ""};
  const oxtypes::ManagedObjectReference stovra{"HostStovraSystem", "stovra-1", ""};
  std::shared_ptr<HostVirtualNicManager> vnm = NewHostVirtualNicManager(client, vnm_ref, kHost);
  std::vector<std::string> updates;
  // Read when an update arrives, not when the world is built, so a test can still change how the
  // task ends after construction.
  oxtypes::TaskInfo task_end;
  /// Last: the handler, which records into updates, goes first.
  server::Serving serving_updates;

  NicWorld() {
    task_end.State.value = "success";
    // These fixed replies refer to no member of this struct, so unlike the update handler they
    // need no Serving member to end them in time.
    s->OnMethod("SelectVnicForNicType", standin::EmptyReply("SelectVnicForNicType"));
    s->OnMethod("DeselectVnicForNicType", standin::EmptyReply("DeselectVnicForNicType"));
    serving_updates = s->OnMethod("UpdateStovra_Task", [this](const server::HttpRequest& req) {
      updates.push_back(req.body);
      // Each update gets a new task in the state task_end has at that moment; the wait that
      // follows is then answered by the collector pc.
      return standin::ResponseReply(oxtypes::UpdateStovra_TaskResponse{pc->NewTask(task_end)});
    });
  }
  /// The host with the storage-cluster system, whose port list is ports.
  void WithPorts(const std::vector<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig>& ports) {
    // Two objects are needed because the manager works in two reads: the host gives the reference
    // of the storage-cluster system, and that system gives its port list.
    Publish(kHost, {{"configManager.stovraSystem", testing::Value(stovra)}});
    oxtypes::ArrayOfStovraHostConfigInfoNetworkInfoPortConfig list;
    for (const auto& p : ports) list.StovraHostConfigInfoNetworkInfoPortConfig.push_back(p);
    Publish(stovra, {{"config.networkInfo.port", testing::Value(list)}});
  }
  /// The ports of each update sent, "device/ip" each, and whether anything but the network
  /// information went with them.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& body : updates) {
      auto req = standin::DecodeRequest<oxtypes::UpdateStovra_Task>(body);
      // A request that can't be decoded becomes a text of its own, so the comparison in the test
      // fails with the reason instead of a missing entry.
      if (!req) {
        out.push_back("undecodable: " + req.error().Message());
        continue;
      }
      const auto& c = req->Config;
      // Any other part of the configuration adds a prefix, so a test that expects "vmk0/;vmk5/;"
      // also proves that only network information was sent.
      std::string text = (c.Enabled || c.HostSystem || c.ClusterInfo || c.StorageInfo || c.FaultDomainInfo ||
                          c.StovraEsaEnabled)
                             ? "more than the network;"
                             : "";
      if (!c.NetworkInfo) text += "no network";
      else
        for (const auto& p : c.NetworkInfo->Port)
          text += p.Device + "/" + (p.IpConfig ? p.IpConfig->UpstreamIpAddress : "") + ";";
      out.push_back(text);
    }
    return out;
  }
};

TEST(HostVirtualNicManager, OtherNicTypesGoToTheManagerUnchanged) {
  NicWorld w;
  // Only the exact text "stovra" takes the other route: a capital letter or a trailing blank is
  // enough to make it an ordinary type, sent on as written.
  for (const std::string type : {"management", "Stovra", "STOVRA", "stovra "}) {
    SCOPED_TRACE(type);
    auto before = w.s->Requests().size();
    ASSERT_TRUE(w.vnm->SelectVnic(Bg(), type, "vmk1"));
    ASSERT_TRUE(w.vnm->DeselectVnic(Bg(), type, "vmk2"));
    auto reqs = w.s->Requests();
    // One request for each call and nothing besides. It is an ASSERT because the indexing below
    // needs both entries.
    ASSERT_EQ(reqs.size(), before + 2);
    auto sel = standin::DecodeRequest<oxtypes::SelectVnicForNicType>(reqs[before].body);
    ASSERT_TRUE(sel) << sel.error().Message();
    EXPECT_EQ(sel->This, w.vnm_ref);
    EXPECT_EQ(sel->NicType, type);
    EXPECT_EQ(sel->Device, "vmk1");
    auto desel = standin::DecodeRequest<oxtypes::DeselectVnicForNicType>(reqs[before + 1].body);
    ASSERT_TRUE(desel) << desel.error().Message();
    EXPECT_EQ(desel->NicType, type);
    EXPECT_EQ(desel->Device, "vmk2");
  }
  EXPECT_TRUE(w.updates.empty());
  // An ordinary type must not even look up the storage-cluster system, so it also works on hosts
  // that have none.
  EXPECT_EQ(w.CallsOf("RetrievePropertiesEx"), 0);

  // Replaces the empty reply set up by NicWorld, so the next selection fails at the server.
  w.s->OnMethod("SelectVnicForNicType", standin::FaultReply(oxtypes::NotFound{}, "no such vnic"));
  auto st = w.vnm->SelectVnic(Bg(), "vmotion", "vmk9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ServerFaultCode: no such vnic");
}

TEST(HostVirtualNicManager, StovraRewritesThePortListAndWaitsForTheUpdate) {
  // select chooses between SelectVnic and DeselectVnic, ports is the list before the call, and
  // sent is the whole list expected in the update, in the form Sent() gives.
  struct Row {
    std::string name;
    bool select;
    std::string device;
    std::vector<oxtypes::StovraHostConfigInfoNetworkInfoPortConfig> ports;
    std::string sent;
  };
  // An update carries the full list, not a change to it. Enabling vmk2 on vmk0 and vmk1 therefore
  // sends three ports, and disabling a device sends those that are left.
  const std::vector<Row> rows = {
      {"enable a new device", true, "vmk2", {Port("vmk0", "10.0.0.1"), Port("vmk1")},
       "vmk0/10.0.0.1;vmk1/;vmk2/;"},
      // The device is sent once, at the end, without its former IP configuration.
      {"enable a listed device", true, "vmk0", {Port("vmk0", "10.0.0.1"), Port("vmk1"), Port("vmk0", "10.0.0.2")},
       "vmk1/;vmk0/;"},
      {"disable drops every entry", false, "vmk0", {Port("vmk0", "10.0.0.1"), Port("vmk1"), Port("vmk0")}, "vmk1/;"},
      {"disable an unlisted device sends the list unchanged", false, "vmk7",
       {Port("vmk0", "10.0.0.1"), Port("vmk1")}, "vmk0/10.0.0.1;vmk1/;"},
      {"names compare exactly", false, "VMK0", {Port("vmk0")}, "vmk0/;"},
      {"enable on an empty list", true, "vmk3", {}, "vmk3/;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world for each row keeps updates, paths and the collector's counts at zero, so the
    // checks below can use exact numbers.
    NicWorld w;
    w.WithPorts(row.ports);
    auto st = row.select ? w.vnm->SelectVnic(Bg(), "stovra", row.device) : w.vnm->DeselectVnic(Bg(), "stovra", row.device);
    ASSERT_TRUE(st) << st.error().Message();
    // The vector has one element, so this also checks that a single update was sent, even where
    // the list did not change.
    EXPECT_EQ(w.Sent(), std::vector<std::string>{row.sent});
    // The order matters: the second read goes to the object named by the first. It asks for the
    // port list only, not for the whole configuration.
    EXPECT_EQ(w.paths, (std::vector<std::string>{"configManager.stovraSystem", "config.networkInfo.port"}));
    EXPECT_EQ(w.CallsOf("SelectVnicForNicType") + w.CallsOf("DeselectVnicForNicType"), 0);
    // The task was waited for on a collector of its own.
    EXPECT_EQ(w.pc->Calls("CreatePropertyCollector"), 1);
    // As many removed as created: the private collector must not be left on the server once the
    // wait is over.
    EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), 1);
  }
}

TEST(HostVirtualNicManager, StovraFailures) {
  // No storage-cluster system: the shared error, before any update.
  {
    NicWorld w;
    w.Publish(kHost, {});
    auto st = w.vnm->SelectVnic(Bg(), "stovra", "vmk1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrUnsupportedFeature);
    EXPECT_TRUE(w.updates.empty());
  }
  // A configuration without network information: nothing to merge into, and no update.
  {
    NicWorld w;
    w.Publish(kHost, {{"configManager.stovraSystem", testing::Value(w.stovra)}});
    // The system exists but has no properties, which gets past the first read and fails at the
    // second. The error names config.networkInfo, although the path read is
    // config.networkInfo.port.
    w.Publish(w.stovra, {});
    auto st = w.vnm->DeselectVnic(Bg(), "stovra", "vmk1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "HostStovraSystem:stovra-1 config.networkInfo is nil");
    EXPECT_TRUE(w.updates.empty());
  }
  // The task's fault is the error.
  {
    NicWorld w;
    w.WithPorts({Port("vmk0")});
    // The update call itself succeeds and only its task ends badly, so this error can reach the
    // caller only through the wait.
    w.task_end.State.value = "error";
    oxtypes::LocalizedMethodFault f;
    f.Fault = oxtypes::NotFound{};
    f.LocalizedMessage = "vmk5 is not a kernel NIC";
    w.task_end.Error = f;
    auto st = w.vnm->SelectVnic(Bg(), "stovra", "vmk5");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "vmk5 is not a kernel NIC");
    EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::NotFound{})));
    // The update was sent before the failure was known: vmk0 was kept and vmk5 was added at the
    // end.
    EXPECT_EQ(w.Sent(), std::vector<std::string>{"vmk0/;vmk5/;"});
  }
  // The update call's fault, and a reply without its task.
  {
    NicWorld w;
    w.WithPorts({Port("vmk0")});
    w.s->OnMethod("UpdateStovra_Task", standin::FaultReply(oxtypes::NoPermission{}, "denied"));
    auto st = w.vnm->SelectVnic(Bg(), "stovra", "vmk5");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "ServerFaultCode: denied");
    // An empty reply is a successful call without a task reference. It has to become an error,
    // since there would be nothing to wait for.
    w.s->OnMethod("UpdateStovra_Task", standin::EmptyReply("UpdateStovra_Task"));
    auto none = w.vnm->SelectVnic(Bg(), "stovra", "vmk5");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "UpdateStovra_Task: the reply holds no result");
  }
}

// A wait for the update that the caller gives up on ends with the context's error, and its
// private collector is still removed; the update already sent is not undone.
TEST(HostVirtualNicManager, StovraWaitEndsWithTheCallersContext) {
  NicWorld w;
  w.WithPorts({Port("vmk0")});
  // The task never reaches an end state, so only the cancellation can finish the wait.
  w.task_end.State.value = "running";
  auto [ctx, cancel] = Bg().WithCancel();
  // Cancels only after AwaitHeld reports true, so the context does not end before the update is
  // sent. The init capture gives the thread its own copy of cancel; a structured binding can't be
  // captured by name before C++20.
  std::thread canceller([&, cancel = cancel] {
    if (w.pc->AwaitHeld()) cancel();
  });
  // Blocks this thread until the other one cancels, which is why the cancelling can't be done in
  // line here.
  auto st = w.vnm->SelectVnic(ctx, "stovra", "vmk1");
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(w.Sent(), std::vector<std::string>{"vmk0/;vmk1/;"});
  // The removal has to go through although the caller's context is already cancelled, so it can't
  // depend on that context.
  EXPECT_EQ(w.pc->Calls("DestroyPropertyCollector"), 1);
  EXPECT_TRUE(w.pc->Collectors().empty());
}

TEST(HostVirtualNicManager, InfoReadsTheManagersInfo) {
  NicWorld w;
  oxtypes::HostVirtualNicManagerInfo info;
  oxtypes::VirtualNicManagerNetConfig nc;
  nc.NicType = "management";
  nc.SelectedVnic = {"management.key-vim.host.VirtualNic-vmk0"};
  info.NetConfig = {nc};
  // The info is published on the manager's own reference, not on the host, so a read of the wrong
  // object would find nothing.
  w.Publish(w.vnm_ref, {{"info", testing::Value(info)}});
  auto got = w.vnm->Info(Bg());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->NetConfig.size(), 1u);
  EXPECT_EQ(got->NetConfig[0].NicType, "management");
  // The property is read whole with one call, and the host is not asked first.
  EXPECT_EQ(w.paths, std::vector<std::string>{"info"});
  w.read_fault = standin::FaultReply(oxtypes::NoPermission{}, "denied");
  auto denied = w.vnm->Info(Bg());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "ServerFaultCode: denied");
}

// ---- Property reads of the firewall and service systems

TEST(HostServices, FirewallInfoAndServiceListAsTheHostGivesThem) {
  World w;
  const auto fw_ref = Ref("HostFirewallSystem", "firewallSystem");
  const auto svc_ref = Ref("HostServiceSystem", "serviceSystem");
  auto fw = NewHostFirewallSystem(w.client, fw_ref);
  auto svc = NewHostServiceSystem(w.client, svc_ref);

  // Neither object in the reply: an error, not an empty answer.
  EXPECT_EQ(fw->Info(Bg()).error().Message(), "HostFirewallSystem:firewallSystem: the reply holds nothing of the object");
  EXPECT_EQ(svc->Service(Bg()).error().Message(), "HostServiceSystem:serviceSystem: the reply holds nothing of the object");
  // Drops the two failed reads above, so that the path check further down sees only the reads of
  // the next step.
  w.paths.clear();

  // The objects without the properties: absent info and an empty list, no error.
  w.Publish(fw_ref, {});
  w.Publish(svc_ref, {});
  auto no_info = fw->Info(Bg());
  ASSERT_TRUE(no_info) << no_info.error().Message();
  // The result holds a value that is itself empty: the read worked and the host has no firewall
  // information.
  EXPECT_FALSE(*no_info);
  auto no_services = svc->Service(Bg());
  ASSERT_TRUE(no_services) << no_services.error().Message();
  EXPECT_TRUE(no_services->empty());
  // The services are asked for by the narrower path "serviceInfo.service", so the rest of the
  // service information is not fetched.
  EXPECT_EQ(w.paths, (std::vector<std::string>{"firewallInfo", "serviceInfo.service"}));

  // Rule sets and services in the server's order, not sorted.
  oxtypes::HostFirewallInfo info;
  // The keys are out of alphabetical order on purpose: sorted they would start with
  // "CIMHttpServer", so any sorting on the way would change the result.
  for (const char* key : {"sshServer", "CIMHttpServer", "dhcp"}) {
    oxtypes::HostFirewallRuleset rs;
    rs.Key = key;
    info.Ruleset.push_back(rs);
  }
  w.Publish(fw_ref, {{"firewallInfo", testing::Value(info)}});
  oxtypes::ArrayOfHostService services;
  // Neither a case-sensitive sort (DCUI, TSM-SSH, ntpd) nor a case-blind one (DCUI, ntpd, TSM-SSH)
  // gives this order.
  for (const char* key : {"ntpd", "TSM-SSH", "DCUI"}) {
    oxtypes::HostService s;
    s.Key = key;
    services.HostService.push_back(s);
  }
  w.Publish(svc_ref, {{"serviceInfo.service", testing::Value(services)}});
  auto got_info = fw->Info(Bg());
  // Two checks in one: first that the read succeeded, then that the information is present. The
  // loop below dereferences both levels.
  ASSERT_TRUE(got_info && *got_info);
  std::vector<std::string> keys;
  for (const auto& rs : (*got_info)->Ruleset) keys.push_back(rs.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sshServer", "CIMHttpServer", "dhcp"}));
  auto got_services = svc->Service(Bg());
  ASSERT_TRUE(got_services);
  keys.clear();
  for (const auto& s : *got_services) keys.push_back(s.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ntpd", "TSM-SSH", "DCUI"}));

  // Both objects are still published with their data, so the errors show that a failed read is
  // passed on and no earlier answer is reused.
  w.read_fault = standin::FaultReply(oxtypes::NoPermission{}, "denied");
  EXPECT_EQ(fw->Info(Bg()).error().Message(), "ServerFaultCode: denied");
  EXPECT_EQ(svc->Service(Bg()).error().Message(), "ServerFaultCode: denied");
}

}  // namespace
}  // namespace stratolink::object
