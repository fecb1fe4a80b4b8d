/*
 * Checks the conversions between v1alpha2 (the spoke) and v1alpha6 (the hub), and the steps that
 * put back from a stored hub object what the spoke cannot hold. Most tests are tables of named
 * rows, each building its own records, converting them and checking the fields the rule is about.
 * ToHub and FromHub run the whole machine conversions, while Stored supplies the hub machine that
 * the restore tests draw on. Later tests cover single records, lists that are shared or converted
 * in place, and round trips of the other kinds. Absent, present but empty, and filled values are
 * told apart throughout, since the conversions treat them differently.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include "gantrix/api/v1alpha2/conversion.h"
#include "gantrix/api/v1alpha2/sysprep/conversion/v1alpha2/conversion.h"
#include "gantrix/api/v1alpha2/sysprep/conversion/v1alpha6/conversion.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;
namespace runtime = ::pkg::api::runtime;
namespace apitest = ::pkg::api::apitest;
namespace to_hub_sysprep = ::gantrix::api::v1alpha2::sysprep::conversion::v1alpha2;
namespace from_hub_sysprep = ::gantrix::api::v1alpha2::sysprep::conversion::v1alpha6;

// Runs the whole machine conversion into a fresh hub machine, without a scope. A failure is
// recorded but does not stop the caller, which then gets whatever was filled so far. Although
// `spoke` is const, its annotations can change, because the result may share them.
hub::VirtualMachine ToHub(const VirtualMachine& spoke) {
  hub::VirtualMachine h;
  EXPECT_TRUE(Convert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine(spoke, &h, nullptr));
  return h;
}

// The opposite of ToHub, with the same behaviour on failure and the same possible sharing of
// annotations with its input.
VirtualMachine FromHub(const hub::VirtualMachine& h) {
  VirtualMachine spoke;
  EXPECT_TRUE(Convert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine(h, &spoke, nullptr));
  return spoke;
}

using Pairs = std::map<std::string, std::string>;

// Turns annotations into one string so that a single comparison covers keys, values and count.
// Absent annotations give "none" and a present empty map gives "", so the two cannot be confused.
std::string Annotations(const ::pkg::api::meta::v1::ObjectMeta& m) {
  if (!m.annotations) return "none";
  std::string out;
  for (const auto& [k, v] : *m.annotations) out += k + "=" + v + ";";
  return out;
}

// Builds the chain of optional records down to the identification and returns a reference into
// `vm`. Each emplace replaces what was there, so call it before setting other bootstrap fields.
// The reference is good only while `vm` lives and the chain is not built again.
sysprep::Identification& SpokeIdentification(VirtualMachine& vm) {
  return vm.spec.bootstrap.emplace().sysprep.emplace().sysprep.emplace().identification.emplace();
}

// One rule: the name appears in failure messages, and the check holds its own setup and
// expectations. The rows below capture nothing, so no state passes from one to the next.
struct RuleRow {
  const char* name;
  std::function<void()> check;
};

// Runs the rows in order. A failed ASSERT returns only from the row's own function, so the
// remaining rows still run, and the trace tells which row a message belongs to.
void RunRuleRows(std::initializer_list<RuleRow> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

// Rules that the hand-written code adds on the way to the hub: where the image reference comes
// from, where the join domain goes, how the pause key is renamed, and the two status fields that
// are derived.
TEST(MachineRules, ImageReferenceDomainAndPauseToTheHub) {
  RunRuleRows({
      {"generation 0: no image reference",
       [] {
         VirtualMachine vm;
         vm.spec.image_name = "img";
         // Both possible sources of a reference are filled, so only the generation, 0 by default,
         // can explain why none is made.
         vm.status.image.emplace(common::LocalObjectRef{"", "VirtualMachineImage", "vmi"});
         EXPECT_FALSE(ToHub(vm).spec.image);
       }},
      {"generation 1: kind and name of the status image",
       [] {
         VirtualMachine vm;
         vm.metadata.generation = 1;
         vm.spec.image_name = "img";
         vm.status.image.emplace(common::LocalObjectRef{"", "VirtualMachineImage", "vmi"});
         auto h = ToHub(vm);
         ASSERT_TRUE(h.spec.image);
         EXPECT_EQ(h.spec.image->kind, "VirtualMachineImage");
         EXPECT_EQ(h.spec.image->name, "vmi");
         // The image name is still carried as it was; the reference is added beside it and does
         // not replace it.
         EXPECT_EQ(h.spec.image_name, "img");
       }},
      {"generation 1, status image without kind: the image name",
       [] {
         VirtualMachine vm;
         vm.metadata.generation = 1;
         vm.spec.image_name = "img";
         // A status image counts only with both kind and name. Here the kind is empty, so "vmi" is
         // ignored and the reference takes "img" from the spec, with an empty kind.
         vm.status.image.emplace(common::LocalObjectRef{"", "", "vmi"});
         auto h = ToHub(vm);
         ASSERT_TRUE(h.spec.image);
         EXPECT_EQ(h.spec.image->kind, "");
         EXPECT_EQ(h.spec.image->name, "img");
       }},
      {"generation 1, neither: no reference",
       [] {
         VirtualMachine vm;
         vm.metadata.generation = 1;
         EXPECT_FALSE(ToHub(vm).spec.image);
       }},
      {"join domain without a network: a network holding only the domain",
       [] {
         VirtualMachine vm;
         // No network is set on the spoke, so the conversion has to create one to hold the domain.
         // The checks below make sure that it puts nothing else in it.
         SpokeIdentification(vm).join_domain = "corp.example";
         auto h = ToHub(vm);
         ASSERT_TRUE(h.spec.network);
         EXPECT_EQ(h.spec.network->domain_name, "corp.example");
         EXPECT_FALSE(h.spec.network->interfaces);
         EXPECT_EQ(h.spec.network->host_name, "");
       }},
      {"empty join domain: no network",
       [] {
         VirtualMachine vm;
         // The identification exists but its join domain is empty, so this reaches the last part
         // of the condition. An empty domain must not leave an empty network behind.
         SpokeIdentification(vm).domain_admin = "admin";
         EXPECT_FALSE(ToHub(vm).spec.network);
       }},
      {"pause key renamed, value kept",
       [] {
         VirtualMachine vm;
         // The keys are written out instead of using the constants from the header, so a changed
         // constant fails here. The second entry shows that unrelated annotations are kept.
         vm.metadata.annotations = Pairs{{"gantrix.corvan.com/pause-reconcile", "yes"}, {"other", "1"}};
         auto h = ToHub(vm);
         EXPECT_EQ(Annotations(h.metadata), "gantrix.corvan.com/paused=yes;other=1;");
         // The objects share their annotations, so the input shows the rename too.
         EXPECT_EQ(Annotations(vm.metadata), Annotations(h.metadata));
       }},
      {"no pause key: annotations as they were",
       [] {
         VirtualMachine vm;
         vm.metadata.annotations = Pairs{{"other", "1"}};
         EXPECT_EQ(Annotations(ToHub(vm).metadata), "other=1;");
         // With no annotations at all, the rename must not create an empty map: the result has to
         // be "none", not an empty string.
         VirtualMachine bare;
         EXPECT_EQ(Annotations(ToHub(bare).metadata), "none");
       }},
      {"host becomes the node name; a volume status without type is Managed",
       [] {
         VirtualMachine vm;
         vm.status.host = "esx-1";
         // One volume status with default fields, so its type is empty and the conversion has to
         // supply "Managed".
         vm.status.volumes.emplace(1);
         auto h = ToHub(vm);
         EXPECT_EQ(h.status.node_name, "esx-1");
         EXPECT_EQ((*h.status.volumes)[0].type, "Managed");
       }},
  });
}

// The same rules on the way back, where the hub's image reference feeds both the status image and,
// if needed, the image name. Values the spoke has no place for are dropped, not reported as
// errors.
TEST(MachineRules, StatusImageDomainAndPauseFromTheHub) {
  RunRuleRows({
      {"spec image gives the status image and an empty image name",
       [] {
         hub::VirtualMachine h;
         h.spec.image.emplace(hub::VirtualMachineImageRef{"VirtualMachineImage", "vmi"});
         auto vm = FromHub(h);
         ASSERT_TRUE(vm.status.image);
         EXPECT_EQ(vm.status.image->api_version, "gantrix.corvan.com/v1alpha6");
         EXPECT_EQ(vm.status.image->kind, "VirtualMachineImage");
         EXPECT_EQ(vm.status.image->name, "vmi");
         // The hub's own image name was empty, so the spec conversion took the name of the
         // reference.
         EXPECT_EQ(vm.spec.image_name, "vmi");
       }},
      {"an image name of its own stays",
       [] {
         hub::VirtualMachine h;
         h.spec.image_name = "own";
         // The reference still names "vmi", but the image name is not empty, so the fallback is
         // not used.
         h.spec.image.emplace(hub::VirtualMachineImageRef{"ClusterVirtualMachineImage", "vmi"});
         EXPECT_EQ(FromHub(h).spec.image_name, "own");
       }},
      {"no spec image: no status image",
       [] { EXPECT_FALSE(FromHub(hub::VirtualMachine{}).status.image); }},
      {"domain name without identification is not carried",
       [] {
         hub::VirtualMachine h;
         h.spec.network.emplace().domain_name = "corp.example";
         // Sysprep answers exist but hold no identification, which is the one link missing for the
         // domain. The conversion must not create it just to store the domain.
         h.spec.bootstrap.emplace().sysprep.emplace().sysprep.emplace();
         auto vm = FromHub(h);
         EXPECT_FALSE(vm.spec.bootstrap->sysprep->sysprep->identification);
       }},
      {"domain name into the identification",
       [] {
         hub::VirtualMachine h;
         h.spec.network.emplace().domain_name = "corp.example";
         // The identification holds an administrator already, to show that adding the domain
         // leaves its other fields alone.
         h.spec.bootstrap.emplace().sysprep.emplace().sysprep.emplace().identification.emplace().domain_admin = "a";
         auto vm = FromHub(h);
         EXPECT_EQ(vm.spec.bootstrap->sysprep->sysprep->identification->join_domain, "corp.example");
         EXPECT_EQ(vm.spec.bootstrap->sysprep->sysprep->identification->domain_admin, "a");
       }},
      {"paused key renamed, value kept",
       [] {
         hub::VirtualMachine h;
         // The value is empty: having the key is what triggers the rename, not what it holds, and
         // an empty value must come through as empty.
         h.metadata.annotations = Pairs{{"gantrix.corvan.com/paused", ""}};
         auto vm = FromHub(h);
         EXPECT_EQ(Annotations(vm.metadata), "gantrix.corvan.com/pause-reconcile=;");
         // The objects share their annotations, so the input shows the rename too.
         EXPECT_EQ(Annotations(h.metadata), Annotations(vm.metadata));
       }},
      {"Classic volumes dropped, the rest in order; host from the node name",
       [] {
         hub::VirtualMachine h;
         h.status.node_name = "esx-2";
         // Three volumes, the first Classic and the last without a type. Only the exact text
         // "Classic" is left out, so "b" and "c" remain in that order, and the empty type is no
         // reason to drop one.
         h.status.volumes.emplace(3);
         (*h.status.volumes)[0] = {.name = "a", .type = "Classic"};
         (*h.status.volumes)[1] = {.name = "b", .type = "Managed"};
         (*h.status.volumes)[2] = {.name = "c", .type = ""};
         auto vm = FromHub(h);
         EXPECT_EQ(vm.status.host, "esx-2");
         ASSERT_TRUE(vm.status.volumes);
         ASSERT_EQ(vm.status.volumes->size(), 2u);
         EXPECT_EQ((*vm.status.volumes)[0].name, "b");
         EXPECT_EQ((*vm.status.volumes)[1].name, "c");
       }},
      {"only Classic volumes: the list stays absent",
       [] {
         hub::VirtualMachine h;
         h.status.volumes.emplace(1);
         (*h.status.volumes)[0].type = "Classic";
         EXPECT_FALSE(FromHub(h).status.volumes);
         // A present list without items also comes out absent, because the status conversion
         // creates its list only for a volume it keeps. The spec's volume list behaves otherwise:
         // there an empty list stays present.
         h.status.volumes.emplace();
         EXPECT_FALSE(FromHub(h).status.volumes);
       }},
  });
}

// The versions hold the sysprep answers in different shapes. In v1alpha2 the run-once record is
// held directly and the user data may be absent; in v1alpha6 it is the other way round. The rows
// check what presence means when going from one shape to the other.
TEST(MachineRules, Sysprep) {
  RunRuleRows({
      {"run-once: absent stays absent, a present empty list counts",
       [] {
         sysprep::Sysprep spoke;
         hub::sysprep::Sysprep h;
         EXPECT_TRUE(to_hub_sysprep::Convert_sysprep_Sysprep_To_sysprep_Sysprep(spoke, &h, nullptr));
         EXPECT_FALSE(h.gui_run_once);
         // A present list with no commands is enough to create the hub's run-once record, so
         // presence decides and not length. Nothing else in `spoke` changes between the two calls.
         spoke.gui_run_once.commands.emplace();
         EXPECT_TRUE(to_hub_sysprep::Convert_sysprep_Sysprep_To_sysprep_Sysprep(spoke, &h, nullptr));
         ASSERT_TRUE(h.gui_run_once);
         EXPECT_TRUE(h.gui_run_once->commands && h.gui_run_once->commands->empty());
       }},
      {"to the hub: user data only when present; identification without its domain",
       [] {
         sysprep::Sysprep spoke;
         hub::sysprep::Sysprep h;
         // The spoke has no user data, so the hub's record, which is always there, keeps its empty
         // defaults.
         EXPECT_TRUE(to_hub_sysprep::Convert_sysprep_Sysprep_To_sysprep_Sysprep(spoke, &h, nullptr));
         EXPECT_EQ(h.user_data.full_name, "");
         spoke.user_data.emplace().full_name = "Ada";
         spoke.user_data->org_name = "Org";
         auto& id = spoke.identification.emplace();
         // The domain is set but not looked for in the result: the conversion of the sysprep
         // record does not carry it, and the machine conversion moves it to the network. The
         // organisational unit and workgroup do go across here.
         id.join_domain = "corp";
         id.domain_ou = "ou";
         id.join_workgroup = "wg";
         EXPECT_TRUE(to_hub_sysprep::Convert_sysprep_Sysprep_To_sysprep_Sysprep(spoke, &h, nullptr));
         EXPECT_EQ(h.user_data.full_name, "Ada");
         EXPECT_EQ(h.user_data.org_name, "Org");
         ASSERT_TRUE(h.identification);
         EXPECT_EQ(h.identification->domain_ou, "ou");
         EXPECT_EQ(h.identification->join_workgroup, "wg");
         // Nothing on the spoke side supplies these two, so they stay as they were in the fresh
         // hub record.
         EXPECT_FALSE(h.expire_password_after_next_login);
         EXPECT_FALSE(h.script_text);
       }},
      {"from the hub: user data always present, identification with an empty domain",
       [] {
         hub::sysprep::Sysprep h;
         h.expire_password_after_next_login = true;
         h.script_text.emplace();
         sysprep::Sysprep spoke;
         EXPECT_TRUE(from_hub_sysprep::Convert_sysprep_Sysprep_To_sysprep_Sysprep(h, &spoke, nullptr));
         // The hub always holds user data, so the spoke gets a present record even when its names
         // are empty. The reverse conversion therefore cannot tell this from user data that was
         // absent.
         ASSERT_TRUE(spoke.user_data);
         EXPECT_EQ(spoke.user_data->full_name, "");
         EXPECT_FALSE(spoke.gui_run_once.commands);
         EXPECT_FALSE(spoke.identification);
         h.gui_run_once.emplace().commands.emplace(1, "cmd");
         h.identification.emplace().domain_admin = "admin";
         EXPECT_TRUE(from_hub_sysprep::Convert_sysprep_Sysprep_To_sysprep_Sysprep(h, &spoke, nullptr));
         ASSERT_TRUE(spoke.gui_run_once.commands);
         EXPECT_EQ((*spoke.gui_run_once.commands)[0], "cmd");
         ASSERT_TRUE(spoke.identification);
         EXPECT_EQ(spoke.identification->domain_admin, "admin");
         // Empty at this level: the machine conversion fills it afterwards from the hub network's
         // domain name.
         EXPECT_EQ(spoke.identification->join_domain, "");
       }},
      {"called only for a present sysprep record",
       [] {
         VirtualMachineBootstrapSysprepSpec spoke;
         hub::VirtualMachineBootstrapSysprepSpec h;
         h.sysprep.emplace();  // held before: the absent source wins
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineBootstrapSysprepSpec_To_v1alpha6_VirtualMachineBootstrapSysprepSpec(
             spoke, &h, nullptr));
         EXPECT_FALSE(h.sysprep);
         // The opposite direction with both records fresh: an absent source must not make the
         // target create answers.
         hub::VirtualMachineBootstrapSysprepSpec from;
         VirtualMachineBootstrapSysprepSpec back;
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineBootstrapSysprepSpec_To_v1alpha2_VirtualMachineBootstrapSysprepSpec(
             from, &back, nullptr));
         EXPECT_FALSE(back.sysprep);
       }},
  });
}

// A stored hub machine with every field the restore steps name.
hub::VirtualMachine Stored() {
  // The values are chosen so that a taken field can be told from a default. No annotations are
  // set, and the sysprep answers have no identification, so the domain name has nowhere to go in
  // v1alpha2.
  hub::VirtualMachine s;
  s.spec.image.emplace(hub::VirtualMachineImageRef{"VirtualMachineImage", "stored"});
  s.spec.image_name = "stored-name";
  s.spec.instance_uuid = "iu";
  s.spec.bios_uuid = "bu";
  auto& boot = s.spec.bootstrap.emplace();
  boot.disabled = true;
  auto& ci = boot.cloud_init.emplace();
  ci.instance_id = "iid";
  ci.wait_on_network4 = true;
  auto& lp = boot.linux_prep.emplace();
  lp.expire_password_after_next_login = true;
  lp.customize_at_next_power_on = true;
  auto& sp = boot.sysprep.emplace();
  sp.customize_at_next_power_on = false;
  sp.sysprep.emplace().expire_password_after_next_login = true;
  auto& net = s.spec.network.emplace();
  net.domain_name = "stored.example";
  net.vla_ns.emplace(1);
  // Both interfaces are named "eth0" on purpose and differ in type, so a test can see which of the
  // two a match by name picks. The volumes below repeat the name "disk" for the same reason.
  net.interfaces.emplace(2);
  (*net.interfaces)[0].name = "eth0";
  (*net.interfaces)[0].type = "first";
  (*net.interfaces)[1].name = "eth0";
  (*net.interfaces)[1].type = "last";
  (*net.interfaces)[1].vnuma_node_id = 3;
  s.spec.guest_id = "gid";
  s.spec.promote_disks_mode = "Online";
  s.spec.boot_options.emplace();
  s.spec.volumes.emplace(2);
  (*s.spec.volumes)[0].name = "disk";
  (*s.spec.volumes)[0].unit_number = 1;
  (*s.spec.volumes)[1].name = "disk";
  (*s.spec.volumes)[1].unit_number = 2;
  (*s.spec.volumes)[1].disk_mode = "Persistent";
  s.spec.hardware.emplace();
  s.spec.policies.emplace(1);
  s.spec.crypto.emplace().vtpm_mode = "Clone";
  s.spec.affinity.emplace();
  s.spec.volume_attributes_class_name = "vac";
  s.spec.advanced.emplace().prefer_ht_enabled = true;
  s.spec.current_snapshot_name = "snap";
  s.spec.resources.emplace();
  s.spec.cpu_advanced.emplace();
  s.spec.memory_advanced.emplace();
  // Filled although no restore step handles it, so that the tests can show it stays lost.
  s.spec.class_.emplace();
  s.status.node_name = "stored-node";
  return s;
}

// Calls the steps one at a time to find the condition under which each acts. Some take the stored
// value even when it is absent, some only when it is set, and some only when the target already
// has the record it belongs to.
TEST(RestoreSteps, EachStepWithItsCondition) {
  RunRuleRows({
      {"image and image name taken as stored, absent included",
       [] {
         hub::VirtualMachine dst;
         // The target starts with an image, so taking over the stored absence is visible as the
         // image being removed.
         dst.spec.image.emplace();
         hub::VirtualMachine none;
         restore_v1alpha6_VirtualMachineImage(&dst, none);
         EXPECT_FALSE(dst.spec.image);
         restore_v1alpha6_VirtualMachineImage(&dst, Stored());
         EXPECT_EQ(dst.spec.image->name, "stored");
         EXPECT_EQ(dst.spec.image_name, "stored-name");
       }},
      {"instance id creates the cloud-init section; without it nothing",
       [] {
         hub::VirtualMachine dst;
         // The bootstrap exists but has no cloud-init section, so the first call shows that a
         // stored machine without an instance id creates none, and the second that one with an id
         // does.
         dst.spec.bootstrap.emplace().linux_prep.emplace();
         restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID(&dst, hub::VirtualMachine{});
         EXPECT_FALSE(dst.spec.bootstrap->cloud_init);
         restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID(&dst, Stored());
         ASSERT_TRUE(dst.spec.bootstrap->cloud_init);
         EXPECT_EQ(dst.spec.bootstrap->cloud_init->instance_id, "iid");
       }},
      {"steps 4 and 5 together: the section made by 4 gets the wait flags",
       [] {
         hub::VirtualMachine dst;
         restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID(&dst, Stored());
         // Depends on the call before it: the wait flags go only into a section that exists, and
         // the instance id step has just made it. In the opposite order the flags would be lost.
         restore_v1alpha6_VirtualMachineBootstrapCloudInitWaitOnNetwork(&dst, Stored());
         EXPECT_TRUE(dst.spec.bootstrap->cloud_init->wait_on_network4 == true);
         // The stored machine sets only the first of the two flags, so the second must stay unset.
         EXPECT_FALSE(dst.spec.bootstrap->cloud_init->wait_on_network6);
       }},
      {"without the instance id the wait flags find no section",
       [] {
         auto stored = Stored();
         // The stored section still has its wait flag but no instance id, so the first step
         // creates nothing and the second finds nowhere to write. Not even the bootstrap record
         // appears.
         stored.spec.bootstrap->cloud_init->instance_id.clear();
         hub::VirtualMachine dst;
         restore_v1alpha6_VirtualMachineBootstrapCloudInitInstanceID(&dst, stored);
         restore_v1alpha6_VirtualMachineBootstrapCloudInitWaitOnNetwork(&dst, stored);
         EXPECT_FALSE(dst.spec.bootstrap);
       }},
      {"linux prep only when both have it",
       [] {
         hub::VirtualMachine dst;
         // First a bootstrap without linux prep, where the step must create nothing. Then the
         // section is added empty, and the same stored values are taken.
         dst.spec.bootstrap.emplace();
         restore_v1alpha6_VirtualMachineBootstrapLinuxPrep(&dst, Stored());
         EXPECT_FALSE(dst.spec.bootstrap->linux_prep);
         dst.spec.bootstrap->linux_prep.emplace();
         restore_v1alpha6_VirtualMachineBootstrapLinuxPrep(&dst, Stored());
         EXPECT_TRUE(dst.spec.bootstrap->linux_prep->expire_password_after_next_login);
         EXPECT_TRUE(dst.spec.bootstrap->linux_prep->customize_at_next_power_on == true);
       }},
      {"sysprep: the record's fields only when both hold it; customisation flag always",
       [] {
         hub::VirtualMachine dst;
         // The sysprep section exists but its inner answers do not. The first call may therefore
         // set only the customisation flag, which belongs to the section; the password flag
         // follows once the answers exist too.
         dst.spec.bootstrap.emplace().sysprep.emplace();
         restore_v1alpha6_VirtualMachineBootstrapSysprep(&dst, Stored());
         EXPECT_FALSE(dst.spec.bootstrap->sysprep->sysprep);
         EXPECT_TRUE(dst.spec.bootstrap->sysprep->customize_at_next_power_on == false);
         dst.spec.bootstrap->sysprep->sysprep.emplace();
         restore_v1alpha6_VirtualMachineBootstrapSysprep(&dst, Stored());
         EXPECT_TRUE(dst.spec.bootstrap->sysprep->sysprep->expire_password_after_next_login);
       }},
      {"disabled only when stored true",
       [] {
         hub::VirtualMachine dst;
         // A stored machine that is not disabled must not cause an empty bootstrap record. The
         // second call, with true stored, has to create that record to hold the flag.
         restore_v1alpha6_VirtualMachineBootstrapDisabled(&dst, hub::VirtualMachine{});
         EXPECT_FALSE(dst.spec.bootstrap);
         restore_v1alpha6_VirtualMachineBootstrapDisabled(&dst, Stored());
         EXPECT_TRUE(dst.spec.bootstrap->disabled);
       }},
      {"domain name only where the hub has none",
       [] {
         hub::VirtualMachine dst;
         // The target has no network, so the step creates one for the stored domain.
         restore_v1alpha6_VirtualMachineSpecNetworkDomainName(&dst, Stored());
         EXPECT_EQ(dst.spec.network->domain_name, "stored.example");
         // A domain that came through the conversion wins over the stored one, so a change made
         // through v1alpha2 is not undone.
         dst.spec.network->domain_name = "own.example";
         restore_v1alpha6_VirtualMachineSpecNetworkDomainName(&dst, Stored());
         EXPECT_EQ(dst.spec.network->domain_name, "own.example");
       }},
      {"volumes by name, the last stored of a name counts, unmatched left alone",
       [] {
         hub::VirtualMachine dst;
         dst.spec.volumes.emplace(2);
         (*dst.spec.volumes)[0].name = "disk";
         (*dst.spec.volumes)[1].name = "renamed";
         // "disk" is stored twice, with unit numbers 1 and 2, and the later entry wins, so 2 and
         // its disk mode are taken. "renamed" has no stored counterpart and gets nothing.
         restore_v1alpha6_VirtualMachineVolumes(&dst, Stored());
         EXPECT_TRUE((*dst.spec.volumes)[0].unit_number == 2);
         EXPECT_EQ((*dst.spec.volumes)[0].disk_mode, "Persistent");
         EXPECT_FALSE((*dst.spec.volumes)[1].unit_number);
       }},
      {"vTPM mode only when both have crypto",
       [] {
         hub::VirtualMachine dst;
         // The stored mode is "Clone", but the target has no crypto record and the step must not
         // make one. After the emplace below, the same call fills the mode.
         restore_v1alpha6_VirtualMachineCryptoVTPM(&dst, Stored());
         EXPECT_FALSE(dst.spec.crypto);
         dst.spec.crypto.emplace();
         restore_v1alpha6_VirtualMachineCryptoVTPM(&dst, Stored());
         EXPECT_EQ(dst.spec.crypto->vtpm_mode, "Clone");
       }},
      {"volume attributes class only when stored non-empty",
       [] {
         hub::VirtualMachine dst;
         dst.spec.volume_attributes_class_name = "own";
         // An empty stored class leaves the target's own value, whereas a non-empty one replaces
         // it even when the target has one. The domain name step has the opposite preference.
         restore_v1alpha6_VirtualMachineVolumeAttributesClassName(&dst, hub::VirtualMachine{});
         EXPECT_EQ(dst.spec.volume_attributes_class_name, "own");
         restore_v1alpha6_VirtualMachineVolumeAttributesClassName(&dst, Stored());
         EXPECT_EQ(dst.spec.volume_attributes_class_name, "vac");
       }},
      {"VLANs only when stored has one; an empty list is not taken",
       [] {
         hub::VirtualMachine dst;
         auto stored = Stored();
         // Replaces the one stored VLAN by a present list with no items. That counts as nothing to
         // restore, so the target gets no network either.
         stored.spec.network->vla_ns.emplace();
         restore_v1alpha6_VirtualMachineNetworkVLANs(&dst, stored);
         EXPECT_FALSE(dst.spec.network);
         restore_v1alpha6_VirtualMachineNetworkVLANs(&dst, Stored());
         EXPECT_EQ(dst.spec.network->vla_ns->size(), 1u);
       }},
      {"advanced created when stored has it",
       [] {
         hub::VirtualMachine dst;
         // Nothing stored, nothing created. When the stored machine has the record, the step makes
         // it in the target first, unlike the vTPM step, which needs the target to have its own.
         restore_v1alpha6_VirtualMachineAdvanced(&dst, hub::VirtualMachine{});
         EXPECT_FALSE(dst.spec.advanced);
         restore_v1alpha6_VirtualMachineAdvanced(&dst, Stored());
         EXPECT_TRUE(dst.spec.advanced->prefer_ht_enabled == true);
       }},
      {"interfaces by name, the last stored of a name counts; none without interfaces",
       [] {
         hub::VirtualMachine dst;
         // A present interface list without entries: stored interfaces are matched to those in the
         // target and never appended, so the list must stay empty.
         dst.spec.network.emplace().interfaces.emplace();
         restore_v1alpha6_VirtualMachineNetworkInterfaces(&dst, Stored());
         EXPECT_TRUE(dst.spec.network->interfaces->empty());
         dst.spec.network->interfaces->resize(2);
         (*dst.spec.network->interfaces)[0].name = "eth0";
         (*dst.spec.network->interfaces)[1].name = "eth1";
         // Both stored entries are called "eth0"; the second wins, with type "last" and node 3.
         // "eth1" matches none and keeps its empty type.
         restore_v1alpha6_VirtualMachineNetworkInterfaces(&dst, Stored());
         EXPECT_EQ((*dst.spec.network->interfaces)[0].type, "last");
         EXPECT_TRUE((*dst.spec.network->interfaces)[0].vnuma_node_id == 3);
         EXPECT_EQ((*dst.spec.network->interfaces)[1].type, "");
       }},
      {"the unconditional fields and the status",
       [] {
         hub::VirtualMachine dst;
         // A status as a conversion would leave it; the last restore step replaces it by the
         // stored one, so this value must be gone afterwards.
         dst.status.node_name = "converted";
         // Runs the full sequence for the fields that are copied without a condition, which have
         // no rows of their own above.
         RestoreVirtualMachine(&dst, Stored());
         EXPECT_EQ(dst.spec.instance_uuid, "iu");
         EXPECT_EQ(dst.spec.bios_uuid, "bu");
         EXPECT_EQ(dst.spec.guest_id, "gid");
         EXPECT_EQ(dst.spec.promote_disks_mode, "Online");
         EXPECT_TRUE(dst.spec.boot_options && dst.spec.hardware && dst.spec.policies && dst.spec.affinity);
         EXPECT_EQ(dst.spec.current_snapshot_name, "snap");
         EXPECT_TRUE(dst.spec.resources && dst.spec.cpu_advanced && dst.spec.memory_advanced);
         EXPECT_EQ(dst.status.node_name, "stored-node");
         EXPECT_FALSE(dst.spec.class_);  // no step restores the class
       }},
  });
}

// Shows why the image step also copies absence: the reference that the conversion derives must not
// outlive a stored machine that had none.
TEST(RestoreSteps, StoredHubWinsOverTheConvertedImage) {
  // The conversion sets an image from the status image; the stored hub had none.
  VirtualMachine vm;
  vm.metadata.generation = 1;
  vm.spec.image_name = "img";
  // Generation 1 and a non-empty image name make the conversion create a reference to "img".
  auto h = ToHub(vm);
  ASSERT_TRUE(h.spec.image);
  hub::VirtualMachine stored;
  RestoreVirtualMachine(&h, stored);
  EXPECT_FALSE(h.spec.image);
  // The image name goes too, since the step takes it together with the reference; the stored one
  // is empty.
  EXPECT_EQ(h.spec.image_name, "");
}

// Hub to spoke, back to the hub, then restored from the original: the path a hub object takes when
// it is handled through v1alpha2. The result is not an exact copy where the restore has no step or
// where names repeat.
TEST(RestoreSteps, AHubRoundTripThroughTheSpoke) {
  auto stored = Stored();
  auto spoke = FromHub(stored);
  auto back = ToHub(spoke);
  RestoreVirtualMachine(&back, stored);
  EXPECT_EQ(back.spec.guest_id, "gid");
  // The stored first interface has type "first", but matching by name picks the last "eth0", so
  // the type changes over the round trip. Only unique names come back exactly.
  EXPECT_EQ((*back.spec.network->interfaces)[0].type, "last");
  // The spoke had no identification to hold the domain, so it reaches the result through its
  // restore step.
  EXPECT_EQ(back.spec.network->domain_name, "stored.example");
  EXPECT_FALSE(back.spec.class_);
}

// The publish request and the service have short restores that copy without conditions, so absent
// and zero values of the stored object are taken as well.
TEST(OtherKindsRestore, PublishRequestAndService) {
  hub::VirtualMachinePublishRequest stored_pr;
  stored_pr.spec.backoff_limit = 3;
  hub::VirtualMachinePublishRequest pr;
  RestoreVirtualMachinePublishRequest(&pr, stored_pr);
  EXPECT_EQ(pr.spec.backoff_limit, 3);
  // A stored limit of 0 replaces the 3 restored before: zero is a value like any other here, not a
  // sign that nothing was stored.
  RestoreVirtualMachinePublishRequest(&pr, hub::VirtualMachinePublishRequest{});
  EXPECT_EQ(pr.spec.backoff_limit, 0);

  hub::VirtualMachineService stored;
  stored.spec.ip_families.emplace(1, "IPv6");
  stored.spec.ip_family_policy = std::string("SingleStack");
  stored.status.load_balancer.ingress.emplace(1);
  VirtualMachineService spoke;
  EXPECT_TRUE(Convert_v1alpha6_VirtualMachineService_To_v1alpha2_VirtualMachineService(stored, &spoke, nullptr));
  spoke.status.load_balancer.ingress.reset();  // changed meanwhile
  hub::VirtualMachineService back;
  EXPECT_TRUE(Convert_v1alpha2_VirtualMachineService_To_v1alpha6_VirtualMachineService(spoke, &back, nullptr));
  // The families were set on the hub but have no counterpart after the spoke, so only the restore
  // can return them.
  EXPECT_FALSE(back.spec.ip_families);
  RestoreVirtualMachineService(&back, stored);
  EXPECT_EQ((*back.spec.ip_families)[0], "IPv6");
  EXPECT_TRUE(back.spec.ip_family_policy == std::string("SingleStack"));
  // The spoke's status was cleared in between, yet the stored entry is back: the whole status
  // comes from the stored service, so changes made to it through the spoke do not last.
  EXPECT_TRUE(back.status.load_balancer.ingress && back.status.load_balancer.ingress->size() == 1);
  hub::VirtualMachineService none;
  // Called on its own with an empty service: both values just restored must be removed again.
  restoreV1alpha6VirtualMachineServiceIPFamilies(&back, none);
  EXPECT_FALSE(back.spec.ip_families);
  EXPECT_FALSE(back.spec.ip_family_policy);
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

namespace gantrix::api::v1alpha2 {
namespace {

// Looks at single records instead of whole machines, often with a target that already holds
// something. That separates fields a conversion resets from fields it leaves alone.
TEST(FieldConversions, EdgeCasesOfTheMachineRecords) {
  RunRuleRows({
      {"no crypto and a present empty volume list, both ways; an absent list stays absent",
       [] {
         VirtualMachineSpec spoke;
         spoke.volumes.emplace();
         hub::VirtualMachineSpec h;
         h.crypto.emplace();  // held before: the absent source wins
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr));
         EXPECT_FALSE(h.crypto);
         // Present but empty must survive in both directions and not turn into absent, as the two
         // are written differently.
         ASSERT_TRUE(h.volumes);
         EXPECT_TRUE(h.volumes->empty());
         VirtualMachineSpec back;
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec(h, &back, nullptr));
         EXPECT_FALSE(back.crypto);
         ASSERT_TRUE(back.volumes);
         EXPECT_TRUE(back.volumes->empty());
         h.volumes.reset();
         // `back` still holds the empty list from the call before, so this also checks that an
         // absent source clears the target.
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec(h, &back, nullptr));
         EXPECT_FALSE(back.volumes);
       }},
      {"hub-only spec fields do not survive the generated conversions",
       [] {
         hub::VirtualMachineSpec h;
         h.image.emplace(hub::VirtualMachineImageRef{"VirtualMachineImage", "i"});
         h.guest_id = "g";
         h.hardware.emplace();
         VirtualMachineSpec spoke;
         // Calls the generated conversion directly. The wrapper of the same record would copy the
         // reference's name into the empty image name and so keep part of the image.
         EXPECT_TRUE(autoConvert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec(h, &spoke, nullptr));
         hub::VirtualMachineSpec back;
         EXPECT_TRUE(autoConvert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &back, nullptr));
         EXPECT_FALSE(back.image);
         EXPECT_EQ(back.guest_id, "");
         EXPECT_FALSE(back.hardware);
       }},
      {"a hub-only field of the target is left as it was",
       [] {
         VirtualMachineCryptoSpec spoke{"enc", true};
         hub::VirtualMachineCryptoSpec h;
         // The spoke has no such field, so the conversion must leave it as it is in the target
         // while it writes the two fields that both versions share. The restore relies on hub-only
         // fields being separate like this.
         h.vtpm_mode = "Clone";
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineCryptoSpec_To_v1alpha6_VirtualMachineCryptoSpec(spoke, &h, nullptr));
         EXPECT_EQ(h.vtpm_mode, "Clone");
         EXPECT_EQ(h.encryption_class_name, "enc");
         EXPECT_TRUE(h.use_default_key_provider == true);
       }},
      {"type metadata untouched; converted list items keep empty ones",
       [] {
         VirtualMachine spoke;
         spoke.type_meta = {"VirtualMachine", "gantrix.corvan.com/v1alpha2"};
         hub::VirtualMachine h;
         EXPECT_TRUE(autoConvert_v1alpha2_VirtualMachine_To_v1alpha6_VirtualMachine(spoke, &h, nullptr));
         // The conversion does not copy kind and version, so whoever calls it has to set them for
         // the target version.
         EXPECT_EQ(h.type_meta.kind, "");
         h.type_meta = {"VirtualMachine", "gantrix.corvan.com/v1alpha6"};
         VirtualMachine again;
         // Set beforehand to show that the field is left alone and not cleared: the hub's own kind
         // must not replace "Kept".
         again.type_meta = {"Kept", "kept/v1"};
         EXPECT_TRUE(autoConvert_v1alpha6_VirtualMachine_To_v1alpha2_VirtualMachine(h, &again, nullptr));
         EXPECT_EQ(again.type_meta.kind, "Kept");
         VirtualMachineList list;
         list.items.emplace(1, spoke);
         hub::VirtualMachineList hl;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineList_To_v1alpha6_VirtualMachineList(list, &hl, nullptr));
         // List items are new records, so their type metadata is empty even though the spoke's
         // item had it set.
         EXPECT_EQ((*hl.items)[0].type_meta.kind, "");
         EXPECT_EQ((*hl.items)[0].type_meta.api_version, "");
       }},
      {"DNS statuses carried by name, interface and IP stack, both ways",
       [] {
         VirtualMachineNetworkStatus spoke;
         // Creates a list of one interface and takes its DNS record in one go. The IP stack below
         // gets different names, so a mix-up of the two would be noticed.
         auto& dns = spoke.interfaces.emplace(1)[0].dns.emplace();
         dns.host_name = "host";
         dns.domain_name = "domain";
         auto& stack_dns = spoke.ip_stacks.emplace(1)[0].dns.emplace();
         stack_dns.host_name = "h2";
         stack_dns.domain_name = "d2";
         hub::VirtualMachineNetworkStatus h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineNetworkStatus_To_v1alpha6_VirtualMachineNetworkStatus(spoke, &h,
                                                                                                         nullptr));
         EXPECT_EQ((*h.interfaces)[0].dns->host_name, "host");
         EXPECT_EQ((*h.interfaces)[0].dns->domain_name, "domain");
         EXPECT_EQ((*h.ip_stacks)[0].dns->host_name, "h2");
         EXPECT_EQ((*h.ip_stacks)[0].dns->domain_name, "d2");
         VirtualMachineNetworkStatus back;
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineNetworkStatus_To_v1alpha2_VirtualMachineNetworkStatus(h, &back,
                                                                                                         nullptr));
         EXPECT_EQ((*back.interfaces)[0].dns->host_name, "host");
         EXPECT_EQ((*back.interfaces)[0].dns->domain_name, "domain");
         EXPECT_EQ((*back.ip_stacks)[0].dns->domain_name, "d2");
       }},
      {"status image and host are not carried by the generated conversion; node name stays",
       [] {
         VirtualMachineStatus spoke;
         spoke.image.emplace();
         spoke.host = "esx";
         hub::VirtualMachineStatus h;
         // The generated conversion must leave this value. The hand-written one then replaces it
         // by the host, so through it the result would be "esx".
         h.node_name = "before";
         EXPECT_TRUE(autoConvert_v1alpha2_VirtualMachineStatus_To_v1alpha6_VirtualMachineStatus(spoke, &h, nullptr));
         EXPECT_EQ(h.node_name, "before");
       }},
      {"a provisioning mode passes as text both ways, also one the other version lacks",
       [] {
         VirtualMachineAdvancedSpec spoke;
         // No list of permitted values is checked: a text unknown to either version goes through
         // unchanged, and rejecting it is not the conversion's task.
         spoke.default_volume_provisioning_mode = "NotAMode";
         hub::VirtualMachineAdvancedSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineAdvancedSpec_To_v1alpha6_VirtualMachineAdvancedSpec(spoke, &h,
                                                                                                       nullptr));
         EXPECT_EQ(h.default_volume_provisioning_mode, "NotAMode");
         h.default_volume_provisioning_mode = "Other";
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineAdvancedSpec_To_v1alpha2_VirtualMachineAdvancedSpec(h, &spoke,
                                                                                                       nullptr));
         EXPECT_EQ(spoke.default_volume_provisioning_mode, "Other");
       }},
      {"a record held directly is converted in place: the target's other fields stay",
       [] {
         VirtualMachineVolume spoke;
         spoke.name = "v";
         spoke.virtual_machine_volume_source.persistent_volume_claim.emplace()
             .persistent_volume_claim_volume_source.claim_name = "claim";
         hub::VirtualMachineVolume h;
         // Only the hub has the unit number. The volume is written field by field into the
         // existing target, so 4 must still be there after the claim has been converted.
         h.unit_number = 4;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineVolume_To_v1alpha6_VirtualMachineVolume(spoke, &h, nullptr));
         EXPECT_EQ(h.virtual_machine_volume_source.persistent_volume_claim->persistent_volume_claim_volume_source.claim_name,
                   "claim");
         EXPECT_TRUE(h.unit_number == 4);
       }},
      {"no scope is needed",
       [] {
         hub::VirtualMachineTemplate h;
         // The template's machine is an optional nested record, so a null scope has to work
         // through the nested conversions as well and not just at the top.
         h.vm.emplace().spec.class_name = "c";
         VirtualMachineTemplate spoke;
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineTemplate_To_v1alpha2_VirtualMachineTemplate(h, &spoke, nullptr));
         EXPECT_EQ(spoke.vm->spec.class_name, "c");
       }},
  });
}

// The same kind of checks for classes, images, publish requests and services, mainly on what is
// shared, what is converted anew and what is lost.
TEST(FieldConversions, EdgeCasesOfTheOtherKinds) {
  RunRuleRows({
      {"a class list holds the very items, type metadata included",
       [] {
         VirtualMachineClassList spoke;
         spoke.items.emplace(1);
         (*spoke.items)[0].type_meta = {"VirtualMachineClass", "gantrix.corvan.com/v1alpha2"};
         hub::VirtualMachineClassList h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineClassList_To_v1alpha6_VirtualMachineClassList(spoke, &h, nullptr));
         // Class records have the same shape in both versions, so the list is handed over without
         // converting its items. As a result the items still name v1alpha2, and a caller that
         // needs the hub's version must set it.
         EXPECT_TRUE(h.items.SharesWith(spoke.items));
         EXPECT_EQ((*h.items)[0].type_meta.api_version, "gantrix.corvan.com/v1alpha2");
       }},
      {"an image list gets new items with empty type metadata; empty and absent lists kept",
       [] {
         VirtualMachineImageList spoke;
         spoke.items.emplace(1);
         (*spoke.items)[0].type_meta = {"VirtualMachineImage", "gantrix.corvan.com/v1alpha2"};
         hub::VirtualMachineImageList h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineImageList_To_v1alpha6_VirtualMachineImageList(spoke, &h, nullptr));
         // Image records differ between the versions, so the items are built anew and, unlike the
         // shared class items, have no type metadata.
         EXPECT_EQ((*h.items)[0].type_meta.kind, "");
         // The same target is used three times, with one item, none and an absent list, so each
         // call must also replace what the previous one left.
         spoke.items.emplace();
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineImageList_To_v1alpha6_VirtualMachineImageList(spoke, &h, nullptr));
         EXPECT_TRUE(h.items && h.items->empty());
         spoke.items.reset();
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineImageList_To_v1alpha6_VirtualMachineImageList(spoke, &h, nullptr));
         EXPECT_FALSE(h.items);
       }},
      {"image status disks and type are lost through the spoke",
       [] {
         hub::VirtualMachineImageStatus h;
         h.disks.emplace(1);
         h.type = "OVF";
         VirtualMachineImageStatus spoke;
         // The spoke has no place for the two fields set above, and the conversion succeeds all
         // the same: the loss is silent.
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineImageStatus_To_v1alpha2_VirtualMachineImageStatus(h, &spoke, nullptr));
         hub::VirtualMachineImageStatus back;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineImageStatus_To_v1alpha6_VirtualMachineImageStatus(spoke, &back,
                                                                                                     nullptr));
         EXPECT_FALSE(back.disks);
         EXPECT_EQ(back.type, "");
       }},
      {"a publish request spec leaves the target's backoff limit",
       [] {
         VirtualMachinePublishRequestSpec spoke;
         hub::VirtualMachinePublishRequestSpec h;
         // The spoke does not hold a backoff limit, so a value already in the target must not be
         // reset to 0.
         h.backoff_limit = 5;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachinePublishRequestSpec_To_v1alpha6_VirtualMachinePublishRequestSpec(
             spoke, &h, nullptr));
         EXPECT_EQ(h.backoff_limit, 5);
       }},
      {"a service spec shares its selector; its type passes as text",
       [] {
         VirtualMachineServiceSpec spoke;
         spoke.selector.emplace();
         spoke.type = "NotAType";
         hub::VirtualMachineServiceSpec h;
         EXPECT_TRUE(
             Convert_v1alpha2_VirtualMachineServiceSpec_To_v1alpha6_VirtualMachineServiceSpec(spoke, &h, nullptr));
         // Both specs point to the same selector after the conversion, so do not treat the result
         // as an independent copy.
         EXPECT_TRUE(h.selector.SharesWith(spoke.selector));
         EXPECT_EQ(h.type, "NotAType");
         VirtualMachineServiceSpec back;
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineServiceSpec_To_v1alpha2_VirtualMachineServiceSpec(h, &back, nullptr));
         EXPECT_TRUE(back.selector.SharesWith(h.selector));
         EXPECT_EQ(back.type, "NotAType");
       }},
      {"a class status converts both ways untouched",
       [] {
         // Both records are empty, so this checks only that the two conversions succeed.
         VirtualMachineClassStatus a;
         hub::VirtualMachineClassStatus b;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineClassStatus_To_v1alpha6_VirtualMachineClassStatus(a, &b, nullptr));
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineClassStatus_To_v1alpha2_VirtualMachineClassStatus(b, &a, nullptr));
       }},
  });
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

namespace gantrix::api::v1alpha2 {
namespace {

// Covers conversions and restores whose input and output are the same object or share lists. Such
// code must read what it needs before it overwrites it, and must not write into a list that the
// stored object also holds.
TEST(Aliasing, InPlaceConversionsAndRestoresChangeNothing) {
  // Records of identical shape are one type: a conversion may be handed the same record twice.
  auto json = ::pkg::api::apitest::Filled(codec::kVirtualMachineClassList);
  VirtualMachineClassList list;
  auto text = json.dump();
  ASSERT_TRUE(runtime::DecodeValue(codec::kVirtualMachineClassList, json, &list, text));
  // Written out before the calls, because `list` is its own target and leaves no untouched
  // original to compare with.
  const auto before = apitest::Written(codec::kVirtualMachineClassList, &list);
  // The same list is input and output, which compiles because the class records of both versions
  // are one type. Clearing the target before reading the source would empty it.
  ASSERT_TRUE(Convert_v1alpha2_VirtualMachineClassList_To_v1alpha6_VirtualMachineClassList(list, &list, nullptr));
  ASSERT_TRUE(Convert_v1alpha6_VirtualMachineClass_To_v1alpha2_VirtualMachineClass((*list.items)[0], &(*list.items)[0],
                                                                                   nullptr));
  EXPECT_EQ(apitest::Written(codec::kVirtualMachineClassList, &list), before);

  // A machine sharing the stored machine's lists: the stored one stays as it was.
  auto stored = Stored();
  const auto stored_json = apitest::Written(hub::codec::kVirtualMachine, &stored);
  hub::VirtualMachine sharing;
  // From here both machines refer to the same volume list and the same network, so a restore step
  // writing straight into them would change the stored machine.
  sharing.spec.volumes = stored.spec.volumes;
  sharing.spec.network = stored.spec.network;
  RestoreVirtualMachine(&sharing, stored);
  EXPECT_EQ(apitest::Written(hub::codec::kVirtualMachine, &stored), stored_json);
  // The first volume went from unit number 1 to 2 in `sharing`, while the comparison above shows
  // that the stored machine still has its 1.
  EXPECT_TRUE((*sharing.spec.volumes)[0].unit_number == 2);  // the last of its name
  EXPECT_EQ((*sharing.spec.network->interfaces)[0].type, "last");

  // Restored into itself: every entry takes the last of its name as it was before the step.
  auto self = Stored();
  // Source and target are one object. The unit numbers 1 and 2 become 2 and 2, since both volumes
  // are named "disk" and the last one wins; the interfaces behave alike.
  RestoreVirtualMachine(&self, self);
  EXPECT_TRUE((*self.spec.volumes)[0].unit_number == 2);
  EXPECT_EQ((*self.spec.network->interfaces)[0].type, "last");
  EXPECT_TRUE((*self.spec.network->interfaces)[0].vnuma_node_id == 3);

  // Restored into itself, a machine whose names are unique is unchanged.
  stored.spec.volumes->pop_back();
  // With the second volume and the second interface removed, one "disk" and one "eth0" remain.
  // Each then matches itself, and the restore must change nothing.
  stored.spec.network->interfaces->pop_back();
  const auto unique_json = apitest::Written(hub::codec::kVirtualMachine, &stored);
  RestoreVirtualMachine(&stored, stored);
  EXPECT_EQ(apitest::Written(hub::codec::kVirtualMachine, &stored), unique_json);
}

}  // namespace
}  // namespace gantrix::api::v1alpha2

namespace gantrix::api::v1alpha2 {
namespace {

// Makes a record from the generated sample data of `type`, which must describe T. A decoding
// failure is recorded, but the record is still returned, so check the fields a test depends on.
template <typename T>
T FilledRecord(const runtime::FieldType& type) {
  T v;
  EXPECT_TRUE(::pkg::api::apitest::DecodeFilled(type, &v));
  return v;
}

// Takes whole objects of the other kinds from the hub to the spoke and back, to separate those
// that lose something from those that do not.
TEST(OtherKindsRoundTrips, ThroughTheSpokeAndBack) {
  RunRuleRows({
      {"a publish request's backoff limit comes back from the stored hub; without it 0",
       [] {
         hub::VirtualMachinePublishRequest h;
         h.spec.backoff_limit = 3;
         VirtualMachinePublishRequest spoke;
         ASSERT_TRUE(
             Convert_v1alpha6_VirtualMachinePublishRequest_To_v1alpha2_VirtualMachinePublishRequest(h, &spoke, nullptr));
         hub::VirtualMachinePublishRequest back;
         ASSERT_TRUE(Convert_v1alpha2_VirtualMachinePublishRequest_To_v1alpha6_VirtualMachinePublishRequest(spoke, &back,
                                                                                                           nullptr));
         // The limit of 3 had no place in the spoke, so the fresh target shows the default of 0
         // until the stored request is applied.
         EXPECT_EQ(back.spec.backoff_limit, 0);
         RestoreVirtualMachinePublishRequest(&back, h);
         EXPECT_EQ(back.spec.backoff_limit, 3);
       }},
      {"an image loses disks and type; no step brings them back",
       [] {
         auto h = FilledRecord<hub::VirtualMachineImage>(hub::codec::kVirtualMachineImage);
         // Makes sure that the sample really has both fields; without this, finding them empty
         // after the round trip would prove nothing.
         ASSERT_TRUE(h.status.disks && !h.status.type.empty());
         VirtualMachineImage spoke;
         ASSERT_TRUE(Convert_v1alpha6_VirtualMachineImage_To_v1alpha2_VirtualMachineImage(h, &spoke, nullptr));
         hub::VirtualMachineImage back;
         ASSERT_TRUE(Convert_v1alpha2_VirtualMachineImage_To_v1alpha6_VirtualMachineImage(spoke, &back, nullptr));
         EXPECT_FALSE(back.status.disks);
         EXPECT_EQ(back.status.type, "");
       }},
      {"a class, a group, a resource policy and a web console request lose nothing",
       [] {
         auto check = [](const runtime::FieldType& type, auto filled, auto to_spoke, auto to_hub) {
           // Both variables have the hub's type, even the one standing for the spoke. That works
           // only while the versions share one type for the record: should the shapes part, the
           // calls below no longer compile.
           decltype(filled) spoke, back;
           // A failed ASSERT leaves only this inner function, so the checks of the other kinds
           // still run.
           ASSERT_TRUE(to_spoke(filled, &spoke, nullptr));
           ASSERT_TRUE(to_hub(spoke, &back, nullptr));
           // Compares the written forms, which covers the fields of the filled record without
           // naming them one by one.
           EXPECT_EQ(apitest::Written(type, &back), apitest::Written(type, &filled));
         };
         check(hub::codec::kVirtualMachineClass, FilledRecord<hub::VirtualMachineClass>(hub::codec::kVirtualMachineClass),
               &Convert_v1alpha6_VirtualMachineClass_To_v1alpha2_VirtualMachineClass,
               &Convert_v1alpha2_VirtualMachineClass_To_v1alpha6_VirtualMachineClass);
         check(hub::codec::kVirtualMachineGroup, FilledRecord<hub::VirtualMachineGroup>(hub::codec::kVirtualMachineGroup),
               &Convert_v1alpha6_VirtualMachineGroup_To_v1alpha2_VirtualMachineGroup,
               &Convert_v1alpha2_VirtualMachineGroup_To_v1alpha6_VirtualMachineGroup);
         check(hub::codec::kVirtualMachineSetResourcePolicy,
               FilledRecord<hub::VirtualMachineSetResourcePolicy>(hub::codec::kVirtualMachineSetResourcePolicy),
               &Convert_v1alpha6_VirtualMachineSetResourcePolicy_To_v1alpha2_VirtualMachineSetResourcePolicy,
               &Convert_v1alpha2_VirtualMachineSetResourcePolicy_To_v1alpha6_VirtualMachineSetResourcePolicy);
         check(hub::codec::kVirtualMachineWebConsoleRequest,
               FilledRecord<hub::VirtualMachineWebConsoleRequest>(hub::codec::kVirtualMachineWebConsoleRequest),
               &Convert_v1alpha6_VirtualMachineWebConsoleRequest_To_v1alpha2_VirtualMachineWebConsoleRequest,
               &Convert_v1alpha2_VirtualMachineWebConsoleRequest_To_v1alpha6_VirtualMachineWebConsoleRequest);
       }},
  });
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
