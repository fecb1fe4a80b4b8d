// The request of every operation of the host's sub-managers, as the encoder writes it, and what
// each makes of its reply. The texts were reviewed once against the methods' parameters and
// pinned.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/sanitizer.h"
#include "platform/testing/testing.h"

#include "stratolink/fault/fault.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/host_datastore_system.h"
#include "stratolink/object/host_network_system.h"
#include "stratolink/object/host_services.h"
#include "stratolink/object/host_storage_system.h"
#include "stratolink/object/host_stovra_system.h"
#include "stratolink/object/task.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/object/testing/requests.h"
#include "stratolink/oxla25/types/records/HostDnsConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/HostIpRouteConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;
using testing::Answer;
using testing::Bench;
using testing::Bg;
using testing::CheckRequests;
using testing::kTaskReturned;
using testing::Open;
using testing::Ref;
using testing::Text;

// The encoder declares this prefix on an element that carries a type name. Expected requests are
// compared as text, so the prefix's spelling and the attribute's place before the type attribute
// both matter.
const char* const kXsi = "xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\"";

/// The texts of a list result, each followed by ";", or the error.
template <class T, class F>
std::string Each(const errors::Result<rt::List<T>>& r, F text) {
  // The prefix keeps a failed call apart from a list that is merely empty, which gives "".
  if (!r) return "error: " + r.error().Message();
  std::string out;
  // The separator follows each item, the last one too, so {"vmnic0", "vmnic1"} reads
  // "vmnic0;vmnic1;" and a single item still ends in ";". A list holding one empty text would read
  // ";", not "".
  for (const auto& v : *r) out += text(v) + ";";
  return out;
}

// Covers the network operations one by one. The arguments are built first and reused by several
// rows, so changing a value here means changing the expected text of each row that uses it.
TEST(HostRequests, NetworkSystem) {
  auto bench = Bench::New();
  auto ns = NewHostNetworkSystem(bench->Client(), Ref("HostNetworkSystem", "networkSystem-1"));
  // Stands first inside each expected request: the reference's type goes into the attribute and
  // its value into the content.
  const std::string me = "<_this type=\"HostNetworkSystem\">networkSystem-1</_this>";
  // The policy is left alone on purpose of the text below: a field that is not optional is written
  // even when empty, so pg_xml ends in an empty policy element.
  oxtypes::HostPortGroupSpec pg;
  pg.Name = "pg1";
  pg.VlanId = 10;
  pg.VswitchName = "vSwitch0";
  const std::string pg_xml =
      "<name>pg1</name><vlanId>10</vlanId><vswitchName>vSwitch0</vswitchName><policy></policy>";
  // Two fields are set and two are expected; the optional ones left unset must not show up in
  // nic_xml. The NIC's own port group repeats the "pg1" passed as a separate argument, so the add
  // requests contain it twice.
  oxtypes::HostVirtualNicSpec nic;
  nic.Portgroup = "pg1";
  nic.Mtu = 9000;
  const std::string nic_xml = "<nic><portgroup>pg1</portgroup><mtu>9000</mtu></nic>";
  // Used for both adding and updating a switch, where it must give the same spec element.
  oxtypes::HostVirtualSwitchSpec sw;
  sw.NumPorts = 128;
  // The derived record keeps its base as a member named HostDnsConfig, yet the base's fields are
  // expected directly under config, with no extra level. Dhcp is not set and still appears as
  // false.
  oxtypes::HostDnsConfigSpec dns;
  dns.HostDnsConfig.HostName = "esx1";
  dns.HostDnsConfig.DomainName = "example";
  // The base type itself, to show that it is labelled with its type name too. Its unset host and
  // domain names are expected as empty elements.
  oxtypes::HostDnsConfig plain_dns;
  plain_dns.Dhcp = true;
  oxtypes::HostIpRouteConfig route;
  route.DefaultGateway = "10.0.0.1";
  // The derived counterpart of route. One goes to the console operation and the other to the plain
  // one, so both kinds of value pass through an Iface of the same base type.
  oxtypes::HostIpRouteConfigSpec route_spec;
  route_spec.HostIpRouteConfig.GatewayDevice = "vmk0";
  // The operation's route stays at its defaults, and the expected text shows how: an empty
  // network, a prefix length of 0 and an empty gateway, since these are not optional.
  oxtypes::HostIpRouteTableConfig table;
  oxtypes::HostIpRouteOp op;
  op.ChangeOperation = "add";
  table.IpRoute = {op};
  // One optional flag is set, so the config element should hold just ipV6Enabled. A later row
  // passes a default config and expects an empty element.
  oxtypes::HostNetworkConfig config;
  config.IpV6Enabled = true;
  oxtypes::PhysicalNicLinkInfo speed;
  speed.SpeedMb = 10000;
  speed.Duplex = true;
  // Reduces the hints to their device names, enough to show that the reply was decoded and kept
  // its order.
  auto hints = [](const errors::Result<rt::List<oxtypes::PhysicalNicHintInfo>>& r) {
    return Each(r, [](const oxtypes::PhysicalNicHintInfo& h) { return h.Device; });
  };
  auto devices = [](const errors::Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); };
  // Lists the VnicDevice entries alone, in the style of Each. The result is a record and not a
  // list, so Each cannot be used directly.
  auto result = [](const errors::Result<oxtypes::HostNetworkConfigResult>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const auto& d : r->VnicDevice) out += d + ";";
    return out;
  };
  // A row gives a title, the remote method to answer for, the content of the response, the call,
  // the request it must send, and the outcome as text. For AddVirtualNic the canned returnval
  // "vmk1" must come back as "vmk1", and the request must hold the reference, the port group and
  // the nic in that order. Operations that return just a status get an empty response and must
  // read "ok".
  CheckRequests(*bench, {
    {"AddPortGroup", "AddPortGroup", "", [&] { return Text(ns->AddPortGroup(Bg(), pg)); },
     Open("AddPortGroup") + me + "<portgrp>" + pg_xml + "</portgrp></AddPortGroup>", "ok"},
    {"AddServiceConsoleVirtualNic", "AddServiceConsoleVirtualNic", "<returnval>vswif0</returnval>",
     [&] { return devices(ns->AddServiceConsoleVirtualNic(Bg(), "pg1", nic)); },
     Open("AddServiceConsoleVirtualNic") + me + "<portgroup>pg1</portgroup>" + nic_xml +
         "</AddServiceConsoleVirtualNic>",
     "vswif0"},
    {"AddVirtualNic", "AddVirtualNic", "<returnval>vmk1</returnval>",
     [&] { return devices(ns->AddVirtualNic(Bg(), "pg1", nic)); },
     Open("AddVirtualNic") + me + "<portgroup>pg1</portgroup>" + nic_xml + "</AddVirtualNic>", "vmk1"},
    {"AddVirtualSwitch without spec", "AddVirtualSwitch", "",
     [&] { return Text(ns->AddVirtualSwitch(Bg(), "vSwitch1", {})); },
     Open("AddVirtualSwitch") + me + "<vswitchName>vSwitch1</vswitchName></AddVirtualSwitch>", "ok"},
    {"AddVirtualSwitch with a spec", "AddVirtualSwitch", "",
     [&] { return Text(ns->AddVirtualSwitch(Bg(), "vSwitch1", sw)); },
     Open("AddVirtualSwitch") + me +
         "<vswitchName>vSwitch1</vswitchName><spec><numPorts>128</numPorts></spec></AddVirtualSwitch>",
     "ok"},
    {"QueryNetworkHint with no names sends no device", "QueryNetworkHint",
     "<returnval><device>vmnic0</device></returnval><returnval><device>vmnic1</device></returnval>",
     [&] { return hints(ns->QueryNetworkHint(Bg(), {})); }, Open("QueryNetworkHint") + me + "</QueryNetworkHint>",
     "vmnic0;vmnic1;"},
    {"QueryNetworkHint with names", "QueryNetworkHint", "",
     [&] { return hints(ns->QueryNetworkHint(Bg(), {"vmnic0", "vmnic1"})); },
     Open("QueryNetworkHint") + me + "<device>vmnic0</device><device>vmnic1</device></QueryNetworkHint>", ""},
    {"RefreshNetworkSystem", "RefreshNetworkSystem", "", [&] { return Text(ns->RefreshNetworkSystem(Bg())); },
     Open("RefreshNetworkSystem") + me + "</RefreshNetworkSystem>", "ok"},
    {"RemovePortGroup", "RemovePortGroup", "", [&] { return Text(ns->RemovePortGroup(Bg(), "pg1")); },
     Open("RemovePortGroup") + me + "<pgName>pg1</pgName></RemovePortGroup>", "ok"},
    {"RemoveServiceConsoleVirtualNic", "RemoveServiceConsoleVirtualNic", "",
     [&] { return Text(ns->RemoveServiceConsoleVirtualNic(Bg(), "vswif0")); },
     Open("RemoveServiceConsoleVirtualNic") + me + "<device>vswif0</device></RemoveServiceConsoleVirtualNic>", "ok"},
    {"RemoveVirtualNic", "RemoveVirtualNic", "", [&] { return Text(ns->RemoveVirtualNic(Bg(), "vmk1")); },
     Open("RemoveVirtualNic") + me + "<device>vmk1</device></RemoveVirtualNic>", "ok"},
    {"RemoveVirtualSwitch", "RemoveVirtualSwitch", "", [&] { return Text(ns->RemoveVirtualSwitch(Bg(), "vSwitch1")); },
     Open("RemoveVirtualSwitch") + me + "<vswitchName>vSwitch1</vswitchName></RemoveVirtualSwitch>", "ok"},
    {"RestartServiceConsoleVirtualNic", "RestartServiceConsoleVirtualNic", "",
     [&] { return Text(ns->RestartServiceConsoleVirtualNic(Bg(), "vswif0")); },
     Open("RestartServiceConsoleVirtualNic") + me + "<device>vswif0</device></RestartServiceConsoleVirtualNic>", "ok"},
    {"UpdateConsoleIpRouteConfig names the spec's type", "UpdateConsoleIpRouteConfig", "",
     [&] { return Text(ns->UpdateConsoleIpRouteConfig(Bg(), route_spec)); },
     Open("UpdateConsoleIpRouteConfig") + me + "<config " + kXsi +
         " _XMLSchema-instance:type=\"HostIpRouteConfigSpec\"><gatewayDevice>vmk0</gatewayDevice></config>"
         "</UpdateConsoleIpRouteConfig>",
     "ok"},
    {"UpdateDnsConfig with a HostDnsConfigSpec names that type", "UpdateDnsConfig", "",
     [&] { return Text(ns->UpdateDnsConfig(Bg(), dns)); },
     Open("UpdateDnsConfig") + me + "<config " + kXsi +
         " _XMLSchema-instance:type=\"HostDnsConfigSpec\"><dhcp>false</dhcp><hostName>esx1</hostName>"
         "<domainName>example</domainName></config></UpdateDnsConfig>",
     "ok"},
    {"UpdateDnsConfig with a HostDnsConfig", "UpdateDnsConfig", "",
     [&] { return Text(ns->UpdateDnsConfig(Bg(), plain_dns)); },
     Open("UpdateDnsConfig") + me + "<config " + kXsi +
         " _XMLSchema-instance:type=\"HostDnsConfig\"><dhcp>true</dhcp><hostName></hostName>"
         "<domainName></domainName></config></UpdateDnsConfig>",
     "ok"},
    {"UpdateIpRouteConfig", "UpdateIpRouteConfig", "", [&] { return Text(ns->UpdateIpRouteConfig(Bg(), route)); },
     Open("UpdateIpRouteConfig") + me + "<config " + kXsi +
         " _XMLSchema-instance:type=\"HostIpRouteConfig\"><defaultGateway>10.0.0.1</defaultGateway></config>"
         "</UpdateIpRouteConfig>",
     "ok"},
    {"UpdateIpRouteTableConfig", "UpdateIpRouteTableConfig", "",
     [&] { return Text(ns->UpdateIpRouteTableConfig(Bg(), table)); },
     Open("UpdateIpRouteTableConfig") + me +
         "<config><ipRoute><changeOperation>add</changeOperation><route><network></network><prefixLength>0</prefixLength>"
         "<gateway></gateway></route></ipRoute></config>"
         "</UpdateIpRouteTableConfig>",
     "ok"},
    {"UpdateNetworkConfig returns the reply's result", "UpdateNetworkConfig",
     "<returnval><vnicDevice>vmk1</vnicDevice><vnicDevice>vmk2</vnicDevice></returnval>",
     [&] { return result(ns->UpdateNetworkConfig(Bg(), config, "modify")); },
     Open("UpdateNetworkConfig") + me +
         "<config><ipV6Enabled>true</ipV6Enabled></config><changeMode>modify</changeMode></UpdateNetworkConfig>",
     "vmk1;vmk2;"},
    {"UpdateNetworkConfig passes any change mode", "UpdateNetworkConfig", "<returnval></returnval>",
     [&] { return result(ns->UpdateNetworkConfig(Bg(), {}, "Replace all")); },
     Open("UpdateNetworkConfig") + me + "<config></config><changeMode>Replace all</changeMode></UpdateNetworkConfig>",
     ""},
    {"UpdatePhysicalNicLinkSpeed without a speed", "UpdatePhysicalNicLinkSpeed", "",
     [&] { return Text(ns->UpdatePhysicalNicLinkSpeed(Bg(), "vmnic0", {})); },
     Open("UpdatePhysicalNicLinkSpeed") + me + "<device>vmnic0</device></UpdatePhysicalNicLinkSpeed>", "ok"},
    {"UpdatePhysicalNicLinkSpeed with a speed", "UpdatePhysicalNicLinkSpeed", "",
     [&] { return Text(ns->UpdatePhysicalNicLinkSpeed(Bg(), "vmnic0", speed)); },
     Open("UpdatePhysicalNicLinkSpeed") + me +
         "<device>vmnic0</device><linkSpeed><speedMb>10000</speedMb><duplex>true</duplex></linkSpeed>"
         "</UpdatePhysicalNicLinkSpeed>",
     "ok"},
    {"UpdatePortGroup", "UpdatePortGroup", "", [&] { return Text(ns->UpdatePortGroup(Bg(), "pg0", pg)); },
     Open("UpdatePortGroup") + me + "<pgName>pg0</pgName><portgrp>" + pg_xml + "</portgrp></UpdatePortGroup>", "ok"},
    {"UpdateServiceConsoleVirtualNic", "UpdateServiceConsoleVirtualNic", "",
     [&] { return Text(ns->UpdateServiceConsoleVirtualNic(Bg(), "vswif0", nic)); },
     Open("UpdateServiceConsoleVirtualNic") + me + "<device>vswif0</device>" + nic_xml +
         "</UpdateServiceConsoleVirtualNic>",
     "ok"},
    {"UpdateVirtualNic", "UpdateVirtualNic", "", [&] { return Text(ns->UpdateVirtualNic(Bg(), "vmk1", nic)); },
     Open("UpdateVirtualNic") + me + "<device>vmk1</device>" + nic_xml + "</UpdateVirtualNic>", "ok"},
    {"UpdateVirtualSwitch", "UpdateVirtualSwitch", "",
     [&] { return Text(ns->UpdateVirtualSwitch(Bg(), "vSwitch0", sw)); },
     Open("UpdateVirtualSwitch") + me +
         "<vswitchName>vSwitch0</vswitchName><spec><numPorts>128</numPorts></spec></UpdateVirtualSwitch>",
     "ok"},
  });
}

// Four managers share one bench. Their method names are shorter than the remote ones: Refresh on
// the firewall sends RefreshFirewall, Start on the services sends StartService, and Update is
// UpdateDateTime on the clock but UpdateUser on the accounts. The second column of the rows pins
// this mapping.
TEST(HostRequests, FirewallServicesClockAndAccounts) {
  auto bench = Bench::New();
  auto fw = NewHostFirewallSystem(bench->Client(), Ref("HostFirewallSystem", "firewallSystem"));
  auto svc = NewHostServiceSystem(bench->Client(), Ref("HostServiceSystem", "serviceSystem"));
  auto clock = NewHostDateTimeSystem(bench->Client(), Ref("HostDateTimeSystem", "dateTimeSystem"));
  auto accounts = NewHostAccountManager(bench->Client(), Ref("HostLocalAccountManager", "ha-localacctmgr"));
  const std::string this_fw = "<_this type=\"HostFirewallSystem\">firewallSystem</_this>";
  const std::string this_svc = "<_this type=\"HostServiceSystem\">serviceSystem</_this>";
  const std::string this_clock = "<_this type=\"HostDateTimeSystem\">dateTimeSystem</_this>";
  const std::string this_acc = "<_this type=\"HostLocalAccountManager\">ha-localacctmgr</_this>";
  // Both fields are set because the expected config holds exactly these two elements.
  oxtypes::HostDateTimeConfig dt;
  dt.TimeZone = "UTC";
  dt.Enabled = true;
  // The password contains "&" and "<", characters that XML text cannot hold as they are. The rows
  // fail if the encoder stops escaping them.
  oxtypes::HostAccountSpec user;
  user.Id = "ops";
  user.Password = "s3cret&<";
  user.Description = "operator";
  // The user element carries the type name HostAccountSpec although no derived type is involved.
  // The same text serves creating and updating, which differ only in the enclosing method.
  const std::string user_xml = std::string("<user ") + kXsi +
                               " _XMLSchema-instance:type=\"HostAccountSpec\"><id>ops</id><password>s3cret&amp;&lt;"
                               "</password><description>operator</description></user>";
  // 2024-03-01T12:30:00Z, in seconds from the start of year 1
  const rt::Time t{62135596800 + 1709296200, 0, 0};
  // Shows seconds and nanoseconds as plain numbers. The nanoseconds are not padded: a quarter
  // second is 250000000 and so has nine digits, but 5 ns would read ".5". Pad it before adding a
  // row with a smaller fraction.
  auto time_text = [](const errors::Result<rt::Time>& r) {
    return r ? std::to_string(r->sec) + "." + std::to_string(r->nsec) : "error: " + r.error().Message();
  };
  // The time rows go both ways: t is 63844893000 seconds with no fraction and must be written
  // without one, while the reply's ".25Z" must come back as the same seconds plus 250000000 ns.
  // The policy row with "sometimes <maybe>" shows that unknown policies are sent on, with the
  // angle brackets escaped.
  CheckRequests(*bench, {
    {"DisableRuleset", "DisableRuleset", "", [&] { return Text(fw->DisableRuleset(Bg(), "sshServer")); },
     Open("DisableRuleset") + this_fw + "<id>sshServer</id></DisableRuleset>", "ok"},
    {"EnableRuleset", "EnableRuleset", "", [&] { return Text(fw->EnableRuleset(Bg(), "sshServer")); },
     Open("EnableRuleset") + this_fw + "<id>sshServer</id></EnableRuleset>", "ok"},
    {"Refresh", "RefreshFirewall", "", [&] { return Text(fw->Refresh(Bg())); },
     Open("RefreshFirewall") + this_fw + "</RefreshFirewall>", "ok"},
    {"Start", "StartService", "", [&] { return Text(svc->Start(Bg(), "TSM-SSH")); },
     Open("StartService") + this_svc + "<id>TSM-SSH</id></StartService>", "ok"},
    {"Stop", "StopService", "", [&] { return Text(svc->Stop(Bg(), "TSM-SSH")); },
     Open("StopService") + this_svc + "<id>TSM-SSH</id></StopService>", "ok"},
    {"Restart", "RestartService", "", [&] { return Text(svc->Restart(Bg(), "TSM-SSH")); },
     Open("RestartService") + this_svc + "<id>TSM-SSH</id></RestartService>", "ok"},
    {"UpdatePolicy", "UpdateServicePolicy", "", [&] { return Text(svc->UpdatePolicy(Bg(), "ntpd", "on")); },
     Open("UpdateServicePolicy") + this_svc + "<id>ntpd</id><policy>on</policy></UpdateServicePolicy>", "ok"},
    {"UpdatePolicy passes any text", "UpdateServicePolicy", "",
     [&] { return Text(svc->UpdatePolicy(Bg(), "ntpd", "sometimes <maybe>")); },
     Open("UpdateServicePolicy") + this_svc +
         "<id>ntpd</id><policy>sometimes &lt;maybe&gt;</policy></UpdateServicePolicy>",
     "ok"},
    {"UpdateConfig", "UpdateDateTimeConfig", "", [&] { return Text(clock->UpdateConfig(Bg(), dt)); },
     Open("UpdateDateTimeConfig") + this_clock +
         "<config><timeZone>UTC</timeZone><enabled>true</enabled></config></UpdateDateTimeConfig>",
     "ok"},
    {"Update", "UpdateDateTime", "", [&] { return Text(clock->Update(Bg(), t)); },
     Open("UpdateDateTime") + this_clock + "<dateTime>2024-03-01T12:30:00Z</dateTime></UpdateDateTime>", "ok"},
    {"Query returns the reply's time", "QueryDateTime", "<returnval>2024-03-01T12:30:00.25Z</returnval>",
     [&] { return time_text(clock->Query(Bg())); }, Open("QueryDateTime") + this_clock + "</QueryDateTime>",
     std::to_string(t.sec) + ".250000000"},
    {"Create sends user typed HostAccountSpec", "CreateUser", "", [&] { return Text(accounts->Create(Bg(), user)); },
     Open("CreateUser") + this_acc + user_xml + "</CreateUser>", "ok"},
    {"Update", "UpdateUser", "", [&] { return Text(accounts->Update(Bg(), user)); },
     Open("UpdateUser") + this_acc + user_xml + "</UpdateUser>", "ok"},
    {"Remove", "RemoveUser", "", [&] { return Text(accounts->Remove(Bg(), "ops")); },
     Open("RemoveUser") + this_acc + "<userName>ops</userName></RemoveUser>", "ok"},
  });
}

// Besides the request texts, this pins how disk partition lists are narrowed to one value and
// which operations return a task instead of a status.
TEST(HostRequests, StorageSystem) {
  auto bench = Bench::New();
  auto ss = NewHostStorageSystem(bench->Client(), Ref("HostStorageSystem", "storageSystem"));
  const std::string me = "<_this type=\"HostStorageSystem\">storageSystem</_this>";
  // Used both as an argument and inside the expected texts, so the two cannot drift apart.
  const std::string dev = "/vmfs/devices/disks/naa.1";
  // One partition from block 2048 to block 4096. The block sizes are left at 0 and must still be
  // written as 0, and the type comes first in the text although it is set last here.
  oxtypes::HostDiskPartitionLayout layout;
  oxtypes::HostDiskPartitionBlockRange range;
  range.Start.Block = 2048;
  range.End.Block = 4096;
  range.Type = "vmfs";
  layout.Partition = {range};
  // Holds the two values that the update row expects, and no partitions, so no partition element
  // should appear.
  oxtypes::HostDiskPartitionSpec spec;
  spec.PartitionFormat = "gpt";
  spec.TotalSectors = 4096;
  // Joins device name and partition format with a space. The space stays when the format is empty,
  // which is why a reply with just the name "computed" is expected as "computed " with a trailing
  // blank.
  auto info = [](const errors::Result<oxtypes::HostDiskPartitionInfo>& r) {
    return r ? r->DeviceName + " " + r->Spec.PartitionFormat : "error: " + r.error().Message();
  };
  // Picks the volume's UUID and not its label, so the reply with label "a" and UUID "u1" reads
  // "u1;".
  auto volumes = [](const errors::Result<rt::List<oxtypes::HostUnresolvedKelfsVolume>>& r) {
    return Each(r, [](const oxtypes::HostUnresolvedKelfsVolume& v) { return v.KelfsUuid; });
  };
  // Partition replies are lists: with two entries the first one wins, and with none the call fails
  // with "no partition info". An empty list of unresolved volumes, by contrast, is a plain
  // success. The four marking calls send methods ending in _Task and give back the task that the
  // reply names, "Task:task-1". UpdateDiskPartitionInfo is sent as UpdateDiskPartitions, so the
  // method column cannot be filled in from the call's name.
  CheckRequests(*bench, {
    {"RetrieveDiskPartitionInfo gives the first of two", "RetrieveDiskPartitionInfo",
     "<returnval><deviceName>first</deviceName><spec><partitionFormat>gpt</partitionFormat></spec></returnval>"
     "<returnval><deviceName>second</deviceName></returnval>",
     [&] { return info(ss->RetrieveDiskPartitionInfo(Bg(), dev)); },
     Open("RetrieveDiskPartitionInfo") + me + "<devicePath>" + dev + "</devicePath></RetrieveDiskPartitionInfo>",
     "first gpt"},
    {"RetrieveDiskPartitionInfo without any", "RetrieveDiskPartitionInfo", "",
     [&] { return info(ss->RetrieveDiskPartitionInfo(Bg(), dev)); },
     Open("RetrieveDiskPartitionInfo") + me + "<devicePath>" + dev + "</devicePath></RetrieveDiskPartitionInfo>",
     "error: no partition info"},
    {"ComputeDiskPartitionInfo sends no partitionFormat", "ComputeDiskPartitionInfo",
     "<returnval><deviceName>computed</deviceName></returnval>",
     [&] { return info(ss->ComputeDiskPartitionInfo(Bg(), dev, layout)); },
     Open("ComputeDiskPartitionInfo") + me + "<devicePath>" + dev +
         "</devicePath><layout><partition><type>vmfs</type><start><blockSize>0</blockSize>"
         "<block>2048</block></start><end><blockSize>0</blockSize><block>4096</block></end></partition></layout>"
         "</ComputeDiskPartitionInfo>",
     "computed "},
    {"UpdateDiskPartitionInfo", "UpdateDiskPartitions", "",
     [&] { return Text(ss->UpdateDiskPartitionInfo(Bg(), dev, spec)); },
     Open("UpdateDiskPartitions") + me + "<devicePath>" + dev +
         "</devicePath><spec><partitionFormat>gpt</partitionFormat><totalSectors>4096</totalSectors></spec>"
         "</UpdateDiskPartitions>",
     "ok"},
    {"RescanAllHba", "RescanAllHba", "", [&] { return Text(ss->RescanAllHba(Bg())); },
     Open("RescanAllHba") + me + "</RescanAllHba>", "ok"},
    {"Refresh", "RefreshStorageSystem", "", [&] { return Text(ss->Refresh(Bg())); },
     Open("RefreshStorageSystem") + me + "</RefreshStorageSystem>", "ok"},
    {"RescanKelfs", "RescanKelfs", "", [&] { return Text(ss->RescanKelfs(Bg())); },
     Open("RescanKelfs") + me + "</RescanKelfs>", "ok"},
    {"MarkAsSsd", "MarkAsSsd_Task", kTaskReturned, [&] { return Text(ss->MarkAsSsd(Bg(), "uuid-1")); },
     Open("MarkAsSsd_Task") + me + "<scsiDiskUuid>uuid-1</scsiDiskUuid></MarkAsSsd_Task>", "Task:task-1"},
    {"MarkAsNonSsd", "MarkAsNonSsd_Task", kTaskReturned, [&] { return Text(ss->MarkAsNonSsd(Bg(), "uuid-1")); },
     Open("MarkAsNonSsd_Task") + me + "<scsiDiskUuid>uuid-1</scsiDiskUuid></MarkAsNonSsd_Task>", "Task:task-1"},
    {"MarkAsLocal", "MarkAsLocal_Task", kTaskReturned, [&] { return Text(ss->MarkAsLocal(Bg(), "uuid-1")); },
     Open("MarkAsLocal_Task") + me + "<scsiDiskUuid>uuid-1</scsiDiskUuid></MarkAsLocal_Task>", "Task:task-1"},
    {"MarkAsNonLocal", "MarkAsNonLocal_Task", kTaskReturned, [&] { return Text(ss->MarkAsNonLocal(Bg(), "uuid-1")); },
     Open("MarkAsNonLocal_Task") + me + "<scsiDiskUuid>uuid-1</scsiDiskUuid></MarkAsNonLocal_Task>", "Task:task-1"},
    {"AttachScsiLun", "AttachScsiLun", "", [&] { return Text(ss->AttachScsiLun(Bg(), "lun-1")); },
     Open("AttachScsiLun") + me + "<lunUuid>lun-1</lunUuid></AttachScsiLun>", "ok"},
    {"QueryUnresolvedKelfsVolumes", "QueryUnresolvedKelfsVolume",
     "<returnval><kelfsLabel>a</kelfsLabel><kelfsUuid>u1</kelfsUuid><totalBlocks>1</totalBlocks>"
     "<resolveStatus><resolvable>true</resolvable></resolveStatus></returnval>",
     [&] { return volumes(ss->QueryUnresolvedKelfsVolumes(Bg())); },
     Open("QueryUnresolvedKelfsVolume") + me + "</QueryUnresolvedKelfsVolume>", "u1;"},
    {"QueryUnresolvedKelfsVolumes may give none", "QueryUnresolvedKelfsVolume", "",
     [&] { return volumes(ss->QueryUnresolvedKelfsVolumes(Bg())); },
     Open("QueryUnresolvedKelfsVolume") + me + "</QueryUnresolvedKelfsVolume>", ""},
    {"UnmountKelfsVolume", "UnmountKelfsVolume", "", [&] { return Text(ss->UnmountKelfsVolume(Bg(), "u1")); },
     Open("UnmountKelfsVolume") + me + "<kelfsUuid>u1</kelfsUuid></UnmountKelfsVolume>", "ok"},
  });
}

// The creating calls share one canned reply and must all yield the datastore it names. The queries
// check which optional elements stay out of the request.
TEST(HostRequests, DatastoreSystem) {
  auto bench = Bench::New();
  auto dss = NewHostDatastoreSystem(bench->Client(), Ref("HostDatastoreSystem", "datastoreSystem"));
  // Serves only as the argument of Remove. Its id, datastore-9, differs from the datastore-5 in
  // the replies, so a mix-up of the two would show.
  auto ds = NewDatastore(bench->Client(), Ref("Datastore", "datastore-9"));
  const std::string me = "<_this type=\"HostDatastoreSystem\">datastoreSystem</_this>";
  // The type attribute and the content together form the reference, shown as
  // "Datastore:datastore-5" in the rows.
  const char* const returned = "<returnval type=\"Datastore\">datastore-5</returnval>";
  // All four fields appear in the expected spec, in the order remote host, remote path, local path
  // and access mode.
  oxtypes::HostNasVolumeSpec nas;
  nas.RemoteHost = "nfs1";
  nas.RemotePath = "/export";
  nas.LocalPath = "nfs-ds";
  nas.AccessMode = "readWrite";
  // Only the disk is named, through the embedded base record, and diskUuid is expected directly
  // under spec. The partition and volume parts are not optional, so their untouched fields go out
  // as empty elements or 0.
  oxtypes::KelfsDatastoreCreateSpec kelfs;
  kelfs.KelfsDatastoreSpec.DiskUuid = "disk-1";
  // The disk's name belongs to its embedded base record ScsiLun, so seeing "naa.1" shows that
  // inherited fields are decoded from the same level as the disk's own.
  auto disks = [](const errors::Result<rt::List<oxtypes::HostScsiDisk>>& r) {
    return Each(r, [](const oxtypes::HostScsiDisk& d) { return d.ScsiLun.CanonicalName; });
  };
  // Info can hold different record types or nothing at all, so it is tested for nil before its
  // type is asked for.
  auto options = [](const errors::Result<rt::List<oxtypes::KelfsDatastoreOption>>& r) {
    return Each(r, [](const oxtypes::KelfsDatastoreOption& o) { return o.Info.IsNil() ? "nil" : o.Info.type().String(); });
  };
  // Two queries pin what is left out: no datastore when listing free disks, no major version when
  // asking for create options. Resignaturing takes a list of device paths and packs them into a
  // single resolutionSpec, with one extentDevicePath for each path in the order given.
  CheckRequests(*bench, {
    {"CreateLocalDatastore", "CreateLocalDatastore", returned,
     [&] { return Text(dss->CreateLocalDatastore(Bg(), "local", "/vmfs/volumes/local")); },
     Open("CreateLocalDatastore") + me + "<name>local</name><path>/vmfs/volumes/local</path></CreateLocalDatastore>",
     "Datastore:datastore-5"},
    {"CreateNasDatastore", "CreateNasDatastore", returned, [&] { return Text(dss->CreateNasDatastore(Bg(), nas)); },
     Open("CreateNasDatastore") + me +
         "<spec><remoteHost>nfs1</remoteHost><remotePath>/export</remotePath><localPath>nfs-ds</localPath>"
         "<accessMode>readWrite</accessMode></spec></CreateNasDatastore>",
     "Datastore:datastore-5"},
    {"CreateKelfsDatastore", "CreateKelfsDatastore", returned,
     [&] { return Text(dss->CreateKelfsDatastore(Bg(), kelfs)); },
     Open("CreateKelfsDatastore") + me +
         "<spec><diskUuid>disk-1</diskUuid><partition></partition><kelfs><extent><diskName></diskName>"
         "<partition>0</partition></extent><majorVersion>0</majorVersion><volumeName></volumeName></kelfs></spec>"
         "</CreateKelfsDatastore>", "Datastore:datastore-5"},
    {"Remove", "RemoveDatastore", "", [&] { return Text(dss->Remove(Bg(), *ds)); },
     Open("RemoveDatastore") + me + "<datastore type=\"Datastore\">datastore-9</datastore></RemoveDatastore>", "ok"},
    {"QueryAvailableDisksForKelfs sends no datastore", "QueryAvailableDisksForKelfs",
     "<returnval><canonicalName>naa.1</canonicalName></returnval>",
     [&] { return disks(dss->QueryAvailableDisksForKelfs(Bg())); },
     Open("QueryAvailableDisksForKelfs") + me + "</QueryAvailableDisksForKelfs>", "naa.1;"},
    {"QueryKelfsDatastoreCreateOptions sends no kelfsMajorVersion", "QueryKelfsDatastoreCreateOptions", "",
     [&] { return options(dss->QueryKelfsDatastoreCreateOptions(Bg(), "/vmfs/devices/disks/naa.1")); },
     Open("QueryKelfsDatastoreCreateOptions") + me +
         "<devicePath>/vmfs/devices/disks/naa.1</devicePath></QueryKelfsDatastoreCreateOptions>",
     ""},
    {"ResignatureUnresolvedKelfsVolumes", "ResignatureUnresolvedKelfsVolume_Task", kTaskReturned,
     [&] { return Text(dss->ResignatureUnresolvedKelfsVolumes(Bg(), {"/dev/a:1", "/dev/b:1"})); },
     Open("ResignatureUnresolvedKelfsVolume_Task") + me +
         "<resolutionSpec><extentDevicePath>/dev/a:1</extentDevicePath><extentDevicePath>/dev/b:1</extentDevicePath>"
         "</resolutionSpec></ResignatureUnresolvedKelfsVolume_Task>",
     "Task:task-1"},
  });
}

// Two objects are used, an internal one for queries and deletion and a public one for the
// configuration update. Most rows deal with values that are easy to confuse: zero or absent, false
// or absent, null or empty.
TEST(HostRequests, StorageClusterSystems) {
  auto bench = Bench::New();
  auto internal = NewHostStovraInternalSystem(bench->Client(), Ref("HostStovraInternalSystem", "ha-stovra-internal"));
  auto sys = NewHostStovraSystem(bench->Client(), Ref("HostStovraSystem", "ha-stovra-system"));
  const std::string this_int = "<_this type=\"HostStovraInternalSystem\">ha-stovra-internal</_this>";
  const std::string this_sys = "<_this type=\"HostStovraSystem\">ha-stovra-system</_this>";
  auto ids = [](const errors::Result<rt::List<std::string>>& r) { return Each(r, [](const std::string& s) { return s; }); };
  // Success is reported for each object, not for the whole call: one reply can read "u1 deleted;u2
  // kept;" and still be a successful result.
  auto deleted = [](const errors::Result<rt::List<oxtypes::HostStovraInternalSystemDeleteStovraObjectsResult>>& r) {
    return Each(r, [](const oxtypes::HostStovraInternalSystemDeleteStovraObjectsResult& d) {
      return d.Uuid + (d.Success ? " deleted" : " kept");
    });
  };
  // The reply carries the attributes as JSON text inside the XML element, so this call can fail in
  // decoding after the remote call itself has succeeded.
  auto attrs = [](const errors::Result<StovraObjExtAttrsMap>& r) {
    if (!r) return "error: " + r.error().Message();
    // A JSON null gives a nil map, shown as "nil" so that it does not look like an empty map,
    // which would read "". The explicit std::string keeps all returns of the lambda the same type.
    if (r->IsNil()) return std::string("nil");
    std::string out;
    // DatastorePath drops the given prefix, so "/vmfs/vm1/a.vmdk" becomes "vm1/a.vmdk". An entry
    // without a path falls back to its friendly name, as "u2" does with "b". The expected text
    // relies on the order in which the map visits its entries.
    r->Each([&](const std::string& id, const StovraObjExtAttrs& a) { out += id + "=" + a.DatastorePath("/vmfs/") + ";"; });
    return out;
  };
  // The one field that is set is the one element expected in the update request.
  oxtypes::StovraHostConfigInfo config;
  config.Enabled = true;
  // A limit of 0 is sent but a version of 0 is left out, so the caller cannot ask for version 0
  // explicitly. The force flag has three states: absent sends nothing, while false sends an
  // element saying false. The attribute rows cover keys whose case differs ("user friendly NAME"),
  // a null, and JSON cut off after "u1":, which must end in an error.
  CheckRequests(*bench, {
    {"QueryStovraObjectUuidsByFilter with limit 0 sends it, version 0 does not", "QueryStovraObjectUuidsByFilter",
     "<returnval>u1</returnval><returnval>u2</returnval>",
     [&] { return ids(internal->QueryStovraObjectUuidsByFilter(Bg(), {}, 0, 0)); },
     Open("QueryStovraObjectUuidsByFilter") + this_int + "<limit>0</limit></QueryStovraObjectUuidsByFilter>",
     "u1;u2;"},
    {"QueryStovraObjectUuidsByFilter with everything", "QueryStovraObjectUuidsByFilter", "",
     [&] { return ids(internal->QueryStovraObjectUuidsByFilter(Bg(), {"u1", "u2"}, 10, 3)); },
     Open("QueryStovraObjectUuidsByFilter") + this_int +
         "<uuids>u1</uuids><uuids>u2</uuids><limit>10</limit><version>3</version></QueryStovraObjectUuidsByFilter>",
     ""},
    {"GetStovraObjExtAttrs", "GetStovraObjExtAttrs",
     "<returnval>{\"u1\":{\"Object path\":\"/vmfs/vm1/a.vmdk\",\"User friendly name\":\"a\"},"
     "\"u2\":{\"user friendly NAME\":\"b\"}}</returnval>",
     [&] { return attrs(internal->GetStovraObjExtAttrs(Bg(), {"u1", "u2"})); },
     Open("GetStovraObjExtAttrs") + this_int + "<uuids>u1</uuids><uuids>u2</uuids></GetStovraObjExtAttrs>",
     "u1=vm1/a.vmdk;u2=b;"},
    {"GetStovraObjExtAttrs null", "GetStovraObjExtAttrs", "<returnval>null</returnval>",
     [&] { return attrs(internal->GetStovraObjExtAttrs(Bg(), {"u1"})); },
     Open("GetStovraObjExtAttrs") + this_int + "<uuids>u1</uuids></GetStovraObjExtAttrs>", "nil"},
    {"GetStovraObjExtAttrs malformed", "GetStovraObjExtAttrs", "<returnval>{\"u1\":</returnval>",
     [&] { return attrs(internal->GetStovraObjExtAttrs(Bg(), {"u1"})); },
     Open("GetStovraObjExtAttrs") + this_int + "<uuids>u1</uuids></GetStovraObjExtAttrs>",
     "error: unexpected end of JSON input"},
    {"DeleteStovraObjects without force", "DeleteStovraObjects",
     "<returnval><uuid>u1</uuid><success>true</success></returnval>"
     "<returnval><uuid>u2</uuid><success>false</success></returnval>",
     [&] { return deleted(internal->DeleteStovraObjects(Bg(), {"u1", "u2"}, {})); },
     Open("DeleteStovraObjects") + this_int + "<uuids>u1</uuids><uuids>u2</uuids></DeleteStovraObjects>",
     "u1 deleted;u2 kept;"},
    {"DeleteStovraObjects with force false", "DeleteStovraObjects", "",
     [&] { return deleted(internal->DeleteStovraObjects(Bg(), {"u1"}, false)); },
     Open("DeleteStovraObjects") + this_int + "<uuids>u1</uuids><force>false</force></DeleteStovraObjects>", ""},
    {"Update", "UpdateStovra_Task", kTaskReturned, [&] { return Text(sys->Update(Bg(), config)); },
     Open("UpdateStovra_Task") + this_sys + "<config><enabled>true</enabled></config></UpdateStovra_Task>",
     "Task:task-1"},
  });
}

// Looks at the returned objects and errors themselves, which the text rows of the other tests
// cannot do.
TEST(HostRequests, NewObjectsAndFaults) {
  auto bench = Bench::New();
  // Kept in a variable so that the clients of the returned objects can be compared with the very
  // one passed in.
  auto c = bench->Client();
  auto dss = NewHostDatastoreSystem(c, Ref("HostDatastoreSystem", "datastoreSystem"));
  auto ss = NewHostStorageSystem(c, Ref("HostStorageSystem", "storageSystem"));
  auto ns = NewHostNetworkSystem(c, Ref("HostNetworkSystem", "networkSystem-1"));
  auto clock = NewHostDateTimeSystem(c, Ref("HostDateTimeSystem", "dateTimeSystem"));

  // The new datastore is exactly the returned reference, on the same client, with no paths.
  bench->On("CreateLocalDatastore",
            testing::Response("CreateLocalDatastore", "<returnval type=\"Datastore\">datastore-5</returnval>"));
  auto ds = dss->CreateLocalDatastore(Bg(), "local", "/vmfs/volumes/local");
  // The result is dereferenced below, so the test has to stop here if the call failed.
  ASSERT_TRUE(ds) << ds.error().Message();
  EXPECT_EQ((*ds)->Reference(), Ref("Datastore", "datastore-5"));
  // The new object must share the client; with another one, its later calls would not go through
  // this bench.
  EXPECT_EQ((*ds)->Client(), c);
  EXPECT_EQ((*ds)->InventoryPath, "");
  EXPECT_EQ((*ds)->DatacenterPath, "");
  bench->On("MarkAsSsd_Task", testing::Response("MarkAsSsd_Task", kTaskReturned));
  // Tasks are built from the reply's reference in the same way and must keep the client too.
  auto task = ss->MarkAsSsd(Bg(), "u");
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ((*task)->Client(), c);

  // Faults come back unchanged, with no result.
  bench->On("UpdateNetworkConfig", Answer::Fault(oxtypes::NotFound{}, "no such port group"));
  // A default config is enough, as the scripted fault is the answer whatever the request holds.
  auto net = ns->UpdateNetworkConfig(Bg(), {}, "modify");
  ASSERT_FALSE(net);
  // The check goes by the kind of fault, not by its message, so the caller can still tell NotFound
  // from other faults after the error has passed through Value.
  EXPECT_TRUE(fault::Is(net.error(), fault::BaseMethodFault(oxtypes::NotFound{})));
  // The same check for a different object and fault type, so that the first one does not pass by
  // chance of its type.
  bench->On("QueryDateTime", Answer::Fault(oxtypes::NoPermission{}, "denied"));
  auto when = clock->Query(Bg());
  ASSERT_FALSE(when);
  EXPECT_TRUE(fault::Is(when.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
  // Here the call itself fails and no fault comes from the host. The message must arrive word for
  // word, without the method's name in front, unlike the error for a reply without a result.
  bench->On("RetrieveDiskPartitionInfo", Answer::Fails(errors::New("connection reset")));
  auto info = ss->RetrieveDiskPartitionInfo(Bg(), "d");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "connection reset");
}

// A reply without its response record is an error of the operation that needs the record, never
// an abort and never a made-up value.
TEST(HostRequests, RepliesWithoutTheirResult) {
  // Operations that return only a status are not in the table, since they have no result to miss.
  // All objects share one client, so a single bench can script the answer for each row.
  auto bench = Bench::New();
  auto c = bench->Client();
  auto ns = NewHostNetworkSystem(c, Ref("HostNetworkSystem", "networkSystem-1"));
  auto clock = NewHostDateTimeSystem(c, Ref("HostDateTimeSystem", "dateTimeSystem"));
  auto ss = NewHostStorageSystem(c, Ref("HostStorageSystem", "storageSystem"));
  auto dss = NewHostDatastoreSystem(c, Ref("HostDatastoreSystem", "datastoreSystem"));
  auto internal = NewHostStovraInternalSystem(c, Ref("HostStovraInternalSystem", "ha-stovra-internal"));
  auto sys = NewHostStovraSystem(c, Ref("HostStovraSystem", "ha-stovra-system"));
  // Takes any result type, because the calls below return strings, lists, records, tasks and
  // datastores. The text "no error" makes an unexpected success show up as a mismatch instead of
  // reading an error that is not there.
  auto err = [](const auto& r) { return r ? std::string("no error") : r.error().Message(); };
  // The method is used twice: to script the answer and as the start of the expected message. It
  // must therefore be the remote name, such as "MarkAsSsd_Task" for MarkAsSsd. Arguments are
  // minimal, since only the handling of the reply is tested.
  const struct {
    std::string method;
    std::function<std::string()> call;
  } rows[] = {
      {"AddServiceConsoleVirtualNic", [&] { return err(ns->AddServiceConsoleVirtualNic(Bg(), "pg", {})); }},
      {"AddVirtualNic", [&] { return err(ns->AddVirtualNic(Bg(), "pg", {})); }},
      {"QueryNetworkHint", [&] { return err(ns->QueryNetworkHint(Bg(), {})); }},
      {"UpdateNetworkConfig", [&] { return err(ns->UpdateNetworkConfig(Bg(), {}, "modify")); }},
      {"QueryDateTime", [&] { return err(clock->Query(Bg())); }},
      {"RetrieveDiskPartitionInfo", [&] { return err(ss->RetrieveDiskPartitionInfo(Bg(), "d")); }},
      {"ComputeDiskPartitionInfo", [&] { return err(ss->ComputeDiskPartitionInfo(Bg(), "d", {})); }},
      {"MarkAsSsd_Task", [&] { return err(ss->MarkAsSsd(Bg(), "u")); }},
      {"MarkAsNonSsd_Task", [&] { return err(ss->MarkAsNonSsd(Bg(), "u")); }},
      {"MarkAsLocal_Task", [&] { return err(ss->MarkAsLocal(Bg(), "u")); }},
      {"MarkAsNonLocal_Task", [&] { return err(ss->MarkAsNonLocal(Bg(), "u")); }},
      {"QueryUnresolvedKelfsVolume", [&] { return err(ss->QueryUnresolvedKelfsVolumes(Bg())); }},
      {"CreateLocalDatastore", [&] { return err(dss->CreateLocalDatastore(Bg(), "n", "/p")); }},
      {"CreateNasDatastore", [&] { return err(dss->CreateNasDatastore(Bg(), {})); }},
      {"CreateKelfsDatastore", [&] { return err(dss->CreateKelfsDatastore(Bg(), {})); }},
      {"QueryAvailableDisksForKelfs", [&] { return err(dss->QueryAvailableDisksForKelfs(Bg())); }},
      {"QueryKelfsDatastoreCreateOptions", [&] { return err(dss->QueryKelfsDatastoreCreateOptions(Bg(), "d")); }},
      {"ResignatureUnresolvedKelfsVolume_Task",
       [&] { return err(dss->ResignatureUnresolvedKelfsVolumes(Bg(), {"/d"})); }},
      {"QueryStovraObjectUuidsByFilter", [&] { return err(internal->QueryStovraObjectUuidsByFilter(Bg(), {}, 0, 0)); }},
      {"GetStovraObjExtAttrs", [&] { return err(internal->GetStovraObjExtAttrs(Bg(), {"u"})); }},
      {"DeleteStovraObjects", [&] { return err(internal->DeleteStovraObjects(Bg(), {"u"}, {})); }},
      {"UpdateStovra_Task", [&] { return err(sys->Update(Bg(), {})); }},
  };
  for (const auto& row : rows) {
    // All rows share the assertion below, so the trace is what tells which method failed.
    SCOPED_TRACE(row.method);
    // The answer has to be in place before the call. The body is wholly empty, which is less than
    // an empty response record: RetrieveDiskPartitionInfo says "no partition info" for the latter
    // but must say "the reply holds no result" here.
    bench->On(row.method, Answer::Body(""));
    EXPECT_EQ(row.call(), row.method + ": the reply holds no result");
  }
  // A task or datastore reply that names no object is no result either.
  bench->On("MarkAsSsd_Task", testing::Response("MarkAsSsd_Task", "<returnval></returnval>"));
  // The returnval is present but has neither type nor id, so there is no task to point to. The
  // message is the same as for a missing record, and callers need not tell the two apart.
  EXPECT_EQ(err(ss->MarkAsSsd(Bg(), "u")), "MarkAsSsd_Task: the reply holds no result");
  // Here the response record is present but has no returnval in it, the other way for a reference
  // to be missing.
  bench->On("CreateLocalDatastore", testing::Response("CreateLocalDatastore"));
  EXPECT_EQ(err(dss->CreateLocalDatastore(Bg(), "n", "/p")), "CreateLocalDatastore: the reply holds no result");
}

// A description reply of 50 MB, or nested 10,000 deep, read through the whole client: a result
// or an error, in memory bounded by a small multiple of the reply.
TEST(HostRequests, HugeAndDeepDescriptionReplies) {
  // A decimal megabyte, so 50 * kMB is 50,000,000 bytes.
  const std::size_t kMB = 1000 * 1000;
  // The text is built by a function so that just the case being run holds its input in memory. The
  // expected value is a prefix: the big case does not fix a count, and the failing one does not
  // fix a message. The deep cases sit on either side of the nesting limit: two objects plus 9998
  // arrays make 10,000 levels and must parse to one entry, while 9999 arrays make 10,001 and must
  // fail.
  const struct {
    const char* name;
    std::function<std::string()> text;
    std::string want;
  } cases[] = {
      {"50 MB of descriptions",
       [&] {
         // Entries are added until the text reaches the target size, numbered from "0" so that the
         // keys are all different and the decoder has to keep each one. The comma goes before
         // every entry but the first, which keeps the JSON valid.
         std::string t = "{";
         for (std::size_t i = 0; t.size() < 50 * kMB; ++i)
           t += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"Object path\":\"/vmfs/vm/disk.vmdk\"}";
         return t + "}";
       },
       "entries: "},
      {"10,000 deep", [] { return "{\"a\":{\"x\":" + std::string(9998, '[') + std::string(9998, ']') + "}}"; },
       "entries: 1"},
      {"10,001 deep", [] { return "{\"a\":{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + "}}"; },
       "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The response is written out by hand here, with its namespace, because Answer::Body takes the
    // complete body. The JSON needs no escaping, as it contains neither "&" nor "<".
    const std::string reply = "<GetStovraObjExtAttrsResponse xmlns=\"urn:oxla25\"><returnval>" + c.text() +
                              "</returnval></GetStovraObjExtAttrsResponse>";
    // The baseline: a child that has the reply at hand but does nothing with it. Its peak covers
    // the process and the reply, and is subtracted below so that the bound applies to the decoding
    // alone.
    const auto idle = ::platform::testing::RunInChild([&] { return !reply.empty(); });
    // The bench and the client are created inside the child, so their memory counts towards this
    // run and is gone before the next case.
    const auto run = ::platform::testing::RunInChild([&] {
      auto bench = Bench::New();
      auto internal = NewHostStovraInternalSystem(bench->Client(), Ref("HostStovraInternalSystem", "i"));
      bench->On("GetStovraObjExtAttrs", Answer::Body(reply));
      auto m = internal->GetStovraObjExtAttrs(Bg(), {"u"});
      // An error is a valid outcome here and is turned into text like a success; the case's prefix
      // decides which of the two was wanted.
      std::string got = m ? "entries: " + std::to_string(m->size()) : "error: " + m.error().Message();
      // The child hands back just true or false, so the reason for a mismatch is printed from
      // inside it. The text is cut to 200 characters to keep the log readable.
      if (!got.starts_with(c.want)) std::fprintf(stderr, "got %s\n", got.substr(0, 200).c_str());
      return got.starts_with(c.want);
    });
    // Checked in all builds, since the right outcome does not depend on how much memory was used.
    EXPECT_TRUE(run.ok);
    // Sanitizers add memory of their own, which would make the bound meaningless, so it is checked
    // in ordinary builds only.
    if (!::platform::testing::kSanitizedBuild) {
      const long long beyond = run.peak_bytes - idle.peak_bytes;
      // The allowance is twelve times the reply plus 16 MiB. For the 50 MB case that is a little
      // over 600 MB; for the deep replies, about 20 kB each, the fixed part is nearly all of it
      // and leaves room for the client's own needs. The cast keeps the whole comparison signed, as
      // the difference could come out negative.
      EXPECT_LT(beyond, 12LL * static_cast<long long>(reply.size()) + (16 << 20))
          << beyond << " bytes beyond the reply's " << reply.size();
    }
  }
}

}  // namespace
}  // namespace stratolink::object
