// Compute resources and clusters: their requests, and their hosts, datastores, browser, pool and
// configuration read against the stand-in's retrieval.
#include "stratolink/object/compute_resource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stratolink/object/datastore.h"
#include "stratolink/object/environment_browser.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/resource_pool.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/types/records/ClusterConfigSpecEx.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using namespace testing;  // NOLINT: the bench's vocabulary

// Each row gives a label, the method, the prepared reply, the call to make, the request element
// expected and the text of the result. Comparing the whole element also catches a field that is
// sent when it should be left out.
TEST(ClusterRequests, EveryOperation) {
  auto bench = Bench::New();
  auto cluster =
      NewClusterComputeResource(bench->Client(), Ref("ClusterComputeResource", "domain-c7"));
  oxtypes::ClusterConfigSpecEx spec;
  // The field belongs to the general spec inside the cluster's one, yet it is expected directly
  // under the spec element, with no level of its own.
  spec.ComputeResourceConfigSpec.VmSwapPlacement = "vmDirectory";
  oxtypes::HostConnectSpec connect;
  connect.HostName = "esx1.example";
  oxtypes::PlacementSpec placement;
  placement.PlacementType = "create";
  const char* this_cluster = "<_this type=\"ClusterComputeResource\">domain-c7</_this>";
  // The force flag is not set above but is still expected as false, while the fields of the
  // connect spec that were left unset do not appear.
  const std::string connect_xml =
      "<spec><hostName>esx1.example</hostName><force>false</force></spec>";
  // Listed with host-2 first on purpose: a request that sorted the hosts would not match the
  // MoveInto row.
  std::vector<std::shared_ptr<HostSystem>> hosts = {
      NewHostSystem(bench->Client(), Ref("HostSystem", "host-2")),
      NewHostSystem(bench->Client(), Ref("HostSystem", "host-1"))};
  CheckRequests(*bench,
        {
            {"Reconfigure names the spec's type and sends modify false",
             "ReconfigureComputeResource_Task", kTaskReturned,
             [&] { return Text(cluster->Reconfigure(Bg(), spec, false)); },
             Open("ReconfigureComputeResource_Task") + this_cluster +
                 "<spec xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
                 "_XMLSchema-instance:type=\"ClusterConfigSpecEx\"><vmSwapPlacement>vmDirectory</"
                 "vmSwapPlacement></spec>"
                 "<modify>false</modify></ReconfigureComputeResource_Task>",
             "Task:task-1"},
            {"AddHost without licence and pool", "AddHost_Task", kTaskReturned,
             [&] { return Text(cluster->AddHost(Bg(), connect, false)); },
             Open("AddHost_Task") + this_cluster + connect_xml +
                 "<asConnected>false</asConnected></AddHost_Task>",
             "Task:task-1"},
            {"AddHost with both", "AddHost_Task", kTaskReturned,
             [&] {
               // The licence comes before the pool in the call but after it in the expected
               // request, as elements follow the record's field order and not that of the
               // arguments.
               return Text(
                   cluster->AddHost(Bg(), connect, true, "L-1", Ref("ResourcePool", "resgroup-8")));
             },
             Open("AddHost_Task") + this_cluster + connect_xml +
                 "<asConnected>true</asConnected><resourcePool "
                 "type=\"ResourcePool\">resgroup-8</resourcePool>"
                 "<license>L-1</license></AddHost_Task>",
             "Task:task-1"},
            {"MoveInto in the order given", "MoveInto_Task", kTaskReturned,
             [&] { return Text(cluster->MoveInto(Bg(), hosts)); },
             Open("MoveInto_Task") + this_cluster +
                 "<host type=\"HostSystem\">host-2</host><host "
                 "type=\"HostSystem\">host-1</host></MoveInto_Task>",
             "Task:task-1"},
            {"PlaceVm", "PlaceVm",
             "<returnval><recommendations><key>r-1</key></recommendations></returnval>",
             [&] {
               // Reads the key of the first recommendation to show that the reply was decoded; on
               // failure the error's text takes its place and appears in the comparison.
               auto r = cluster->PlaceVm(Bg(), placement);
               return r ? (*r)->Recommendations[0].Key : Text(r);
             },
             Open("PlaceVm") + this_cluster +
                 "<placementSpec><placementType>create</placementType></placementSpec></PlaceVm>",
             "r-1"},
        });
}

const oxtypes::ManagedObjectReference kCluster{"ClusterComputeResource", "domain-c7", ""};

// Joins reference and path for each host, such as "HostSystem:host-2 node2;", so that a single
// comparison covers the hosts, their paths and their order.
std::string Paths(const std::vector<std::shared_ptr<HostSystem>>& hosts) {
  std::string out;
  for (const auto& h : hosts) out += oxtypes::String(h->Reference()) + " " + h->InventoryPath + ";";
  return out;
}

// The property and the served objects list the hosts in opposite orders, so the expected text
// shows which of the two the result follows.
TEST(ComputeResourceHosts, PathsBelowTheResourceInTheCollectorsOrder) {
  Server w;
  auto cluster = NewClusterComputeResource(w.client, kCluster);
  // The property names host-1 first; the collector answers host-2 first.
  ServeObjects(*w.standin,
               {Object(kCluster, {{"host", Value(References({Ref("HostSystem", "host-1"),
                                                             Ref("HostSystem", "host-2")}))}}),
                Object(Ref("HostSystem", "host-2"), {{"name", Value(std::string("node2"))}}),
                Object(Ref("HostSystem", "host-1"), {{"name", Value(std::string("node1"))}})});
  // The same hosts are read under several paths. A trailing slash, a doubled slash and a "."
  // element all clean up to "/dc/host/c1", and an empty path leaves just the host's name.
  const struct {
    const char* path;
    const char* hosts;
  } rows[] = {
      {"/dc/host/c1", "HostSystem:host-2 /dc/host/c1/node2;HostSystem:host-1 /dc/host/c1/node1;"},
      {"", "HostSystem:host-2 node2;HostSystem:host-1 node1;"},
      {"/dc/host/c1/", "HostSystem:host-2 /dc/host/c1/node2;HostSystem:host-1 /dc/host/c1/node1;"},
      {"/dc//host/./c1",
       "HostSystem:host-2 /dc/host/c1/node2;HostSystem:host-1 /dc/host/c1/node1;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Host paths are worked out when Hosts is called, so one wrapper can serve every row once its
    // path is changed.
    cluster->SetInventoryPath(row.path);
    auto hosts = cluster->Hosts(Bg());
    ASSERT_TRUE(hosts) << hosts.error().Message();
    EXPECT_EQ(Paths(*hosts), row.hosts);
    // Each host must be on the client of its cluster, or calls made on it would go elsewhere.
    for (const auto& h : *hosts) EXPECT_EQ(h->Client(), w.client);
  }

  // No hosts: the one read of the property, and nothing else.
  ServeObjects(*w.standin, {Object(kCluster)});
  // The rows above have already made retrievals, so the count is taken as a difference from here.
  const int before = w.Calls("RetrievePropertiesEx");
  auto none = cluster->Hosts(Bg());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // A second call would mean that names were asked for although there was no host to name.
  EXPECT_EQ(w.Calls("RetrievePropertiesEx") - before, 1);
}

// Reads the properties first when present and then when absent, and after that the cluster's
// configuration, which has a third case: a record of the wrong type.
TEST(ComputeResourceProperties, DatastoresBrowserPoolAndConfiguration) {
  Server w;
  const oxtypes::ManagedObjectReference standalone{"ComputeResource", "domain-s7", ""};
  auto cr = NewComputeResource(w.client, standalone);
  // Set so that the empty paths expected below mean something: unlike hosts, datastores and the
  // pool do not take over the resource's path.
  cr->SetInventoryPath("/dc/host/esx1");
  ServeObjects(
      *w.standin,
      {Object(standalone, {{"datastore", Value(References({Ref("Datastore", "datastore-2"),
                                                           Ref("Datastore", "datastore-1")}))},
                           {"environmentBrowser", Value(Ref("EnvironmentBrowser", "envbrowser-7"))},
                           {"resourcePool", Value(Ref("ResourcePool", "resgroup-7"))}})});
  auto datastores = cr->Datastores(Bg());
  ASSERT_TRUE(datastores) << datastores.error().Message();
  // The size is asserted first because the next lines index into the list.
  ASSERT_EQ(datastores->size(), 2u);
  EXPECT_EQ(oxtypes::String((*datastores)[0]->Reference()), "Datastore:datastore-2");
  EXPECT_EQ((*datastores)[0]->InventoryPath, "");
  EXPECT_EQ(Text(cr->EnvironmentBrowser(Bg())), "EnvironmentBrowser:envbrowser-7");
  auto pool = cr->ResourcePool(Bg());
  EXPECT_EQ(Text(pool), "ResourcePool:resgroup-7");
  // Text accepts a failed result as well, but the dereference below does not, so success is
  // asserted in between.
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->InventoryPath, "");

  // The same object is now served without properties and read through the same wrapper, which must
  // show the new state. A missing list counts as empty, while a missing single reference is an
  // error that names the resource.
  ServeObjects(*w.standin, {Object(standalone)});
  datastores = cr->Datastores(Bg());
  ASSERT_TRUE(datastores) << datastores.error().Message();
  EXPECT_TRUE(datastores->empty());
  EXPECT_EQ(Text(cr->EnvironmentBrowser(Bg())),
            "error: ComputeResource:domain-s7: nil environmentBrowser");
  EXPECT_EQ(Text(cr->ResourcePool(Bg())), "error: ComputeResource:domain-s7: nil resourcePool");

  auto cluster = NewClusterComputeResource(w.client, kCluster);
  oxtypes::ClusterConfigInfoEx ex;
  ex.ComputeResourceConfigInfo.VmSwapPlacement = "hostLocal";
  ex.DrsConfig.DefaultVmBehavior.value = "fullyAutomated";
  // This is the general record, without the cluster's part. Its swap placement differs from that
  // of the cluster's record, so the two could not be confused if it were accepted.
  oxtypes::ComputeResourceConfigInfo plain;
  plain.VmSwapPlacement = "vmDirectory";
  // Each row holds the properties to serve and the expected text, which is either two
  // configuration fields or the error.
  const struct {
    const char* name;
    std::vector<Property> props;
    std::string result;
  } rows[] = {
      {"the cluster's", {{"configurationEx", Value(ex)}}, "hostLocal fullyAutomated"},
      {"none", {}, "error: ClusterComputeResource:domain-c7: nil configurationEx"},
      {"of another kind",
       {{"configurationEx", Value(plain)}},
       "error: ClusterComputeResource:domain-c7: configurationEx of type "
       "ComputeResourceConfigInfo, not "
       "ClusterConfigInfoEx"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    oxtypes::ObjectContent o = Object(kCluster);
    // The object is built afresh for each property, so a row should carry one at most; a row with
    // none serves the bare object made above.
    for (const auto& p : row.props) o = Object(kCluster, {p});
    ServeObjects(*w.standin, {o});
    auto config = cluster->Configuration(Bg());
    // On success the text takes one field from the general part and one from the cluster's own
    // part, "hostLocal fullyAutomated", which shows that both came through.
    EXPECT_EQ(config ? (*config)->ComputeResourceConfigInfo.VmSwapPlacement + " " +
                           (*config)->DrsConfig.DefaultVmBehavior.value
                     : Text(config),
              row.result);
  }
}

}  // namespace
}  // namespace stratolink::object
