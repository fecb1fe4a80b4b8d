// Records whose wire forms are easy to get wrong, in one table through both codecs the client
// speaks: each value as XML and as JSON, both pinned, and both read back to an equal value of the
// same records.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/AlarmCreatedEvent.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfEvent.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfPlaceVmsXClusterResultPlacementFaults.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfPlaceVmsXClusterResultPlacementInfo.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfPlaceVmsXClusterSpecVmPlacementSpec.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfPlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks.gen.h"
#include "stratolink/oxla25/types/records/ArrayUpdateOperation.gen.h"
#include "stratolink/oxla25/types/records/ClusterConfigInfoEx.gen.h"
#include "stratolink/oxla25/types/records/ClusterConfigSpecEx.gen.h"
#include "stratolink/oxla25/types/records/ClusterDrsConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/ClusterRuleSpec.gen.h"
#include "stratolink/oxla25/types/records/ClusterVmHostRuleInfo.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterResultPlacementFaults.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterResultPlacementInfo.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterSpecVmPlacementSpec.gen.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace stratolink::oxla25::types {
namespace {

namespace rt = ::platform::rtype;

// Each case travels as type-erased data: a runtime type, a value behind a void pointer, the exact
// text expected from each codec, and an optional extra check. Cases builds the table and the one
// test walks it, handing type and value to WriteXML and WriteJSON, then giving the text just
// written to ReadXML and ReadJSON, which return fresh values to compare with the original. The
// void pointers are only meaningful together with the type beside them, so type and value must
// always describe the same record.
struct WireCase {
  std::string name;
  rt::Type type;
  // Created by make_shared for the concrete record, so the pointer remembers how to destroy it
  // even though its static type is void.
  std::shared_ptr<void> value;
  // Compared character for character, so member order, empty elements and JSON nulls all count.
  // Neither text ends in a newline.
  std::string xml, json;
  /// What the values read back must show beyond equality (each read-back in turn).
  std::function<void(const void* back)> check;
};

// T is named explicitly at every call, which lets a caller pass {} for a default record and a
// plain lambda for the check. Taking the runtime type and the stored value from the same T is what
// keeps the two in step.
template <class T>
WireCase Case(std::string name, T value, std::string xml, std::string json,
              std::function<void(const T& back)> check = {}) {
  WireCase c{std::move(name), rt::TypeOf<T>(), std::make_shared<T>(std::move(value)), std::move(xml), std::move(json), {}};
  // The typed check is wrapped only when one was given. Wrapping an empty one would make c.check
  // look set, and calling it would then throw std::bad_function_call. The cast back to T is valid
  // because the readers build their value from the same c.type.
  if (check) c.check = [check](const void* back) { check(*static_cast<const T*>(back)); };
  return c;
}

// The schema-instance prefix as the XML encoder names it.
const std::string kXsi = R"(xmlns:_XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" _XMLSchema-instance:type=)";

std::vector<WireCase> Cases() {
  std::vector<WireCase> cases;

  // The configuration's failover and scheduling settings are plain records: written even when
  // never set. The change form's are optional: written only when set.
  cases.push_back(Case<ClusterConfigInfoEx>(
      "a configuration with dasConfig and drsConfig never set", {},
      "<ClusterConfigInfoEx><vmSwapPlacement></vmSwapPlacement><dasConfig></dasConfig><drsConfig></drsConfig>"
      "</ClusterConfigInfoEx>",
      R"({"_typeName":"ClusterConfigInfoEx","vmSwapPlacement":"","dasConfig":{"_typeName":"ClusterDasConfigInfo"},)"
      R"("drsConfig":{"_typeName":"ClusterDrsConfigInfo"}})"));
  cases.push_back(Case<ClusterConfigSpecEx>("a change without dasConfig and drsConfig", {},
                                            "<ClusterConfigSpecEx></ClusterConfigSpecEx>", R"({"_typeName":"ClusterConfigSpecEx"})",
                                            [](const ClusterConfigSpecEx& back) {
                                              // Equality alone would compare two values; these
                                              // lines state outright that an absent element leaves
                                              // the setting unset rather than present with
                                              // defaults.
                                              EXPECT_FALSE(back.DasConfig);
                                              EXPECT_FALSE(back.DrsConfig);
                                            }));
  ClusterConfigSpecEx with_drs;
  ClusterDrsConfigInfo drs;
  // False here is a set value, distinct from never set, so it has to reach the wire. Compare the
  // first case, where an untouched ClusterDrsConfigInfo is written with no enabled member at all.
  drs.Enabled = false;
  with_drs.DrsConfig = drs;
  cases.push_back(Case<ClusterConfigSpecEx>(
      "a change with drsConfig whose enabled is false", with_drs,
      "<ClusterConfigSpecEx><drsConfig><enabled>false</enabled></drsConfig></ClusterConfigSpecEx>",
      R"({"_typeName":"ClusterConfigSpecEx","drsConfig":{"_typeName":"ClusterDrsConfigInfo","enabled":false}})",
      [](const ClusterConfigSpecEx& back) {
        ASSERT_TRUE(back.DrsConfig);
        // Presence is asserted before the value is read, since the next line dereferences Enabled.
        // A reader that dropped a false value would fail here.
        ASSERT_TRUE(back.DrsConfig->Enabled);
        EXPECT_FALSE(*back.DrsConfig->Enabled);
        EXPECT_FALSE(back.DasConfig);
      }));

  // A rule change holding a VM-host rule reads back as that rule, not as its base.
  ClusterRuleSpec rule;
  // ArrayUpdateSpec is a nested member in C++ but leaves no level of its own on the wire:
  // operation appears directly under ClusterRuleSpec in both forms.
  rule.ArrayUpdateSpec.Operation = ArrayUpdateOperation{"add"};
  ClusterVmHostRuleInfo vm_host;
  vm_host.ClusterRuleInfo.Name = "keep-together";
  vm_host.VmGroupName = "vms";
  vm_host.AffineHostGroupName = "hosts";
  // Info can hold a rule of a derived kind, so the concrete type must travel with it: as the type
  // attribute on info in XML, and as _typeName in JSON. The name set through ClusterRuleInfo comes
  // out first, ahead of the derived record's own members.
  rule.Info = vm_host;
  cases.push_back(Case<ClusterRuleSpec>(
      "a rule change holding a VM-host rule", rule,
      "<ClusterRuleSpec><operation>add</operation><info " + kXsi +
          R"("ClusterVmHostRuleInfo"><name>keep-together</name><vmGroupName>vms</vmGroupName>)"
          "<affineHostGroupName>hosts</affineHostGroupName></info></ClusterRuleSpec>",
      R"({"_typeName":"ClusterRuleSpec","operation":"add","info":{"_typeName":"ClusterVmHostRuleInfo",)"
      R"("name":"keep-together","vmGroupName":"vms","affineHostGroupName":"hosts"}})",
      [](const ClusterRuleSpec& back) {
        // As yields null when the held value is of another type, and the failure message then
        // prints the type that was actually read.
        auto* got = back.Info.As<ClusterVmHostRuleInfo>();
        ASSERT_NE(got, nullptr) << back.Info.type().String();
        EXPECT_EQ(got->AffineHostGroupName, "hosts");
        // Get gives the base view of the same rule, so the name is reachable without knowing the
        // derived type.
        EXPECT_EQ(back.Info.Get()->Name, "keep-together");
      }));

  // A list of events holding an alarm's: the member element is named Event and typed.
  ArrayOfEvent events;
  AlarmCreatedEvent created;
  // Key sits two records deep, yet it is written flat: the Event members come first, then alarm,
  // then entity. Members left alone here, such as chainId, createdTime and userName, still appear
  // with their zero values, 0, 0001-01-01T00:00:00Z and an empty string.
  created.AlarmEvent.Event.Key = 7;
  created.AlarmEvent.Event.FullFormattedMessage = "Alarm created";
  created.AlarmEvent.Alarm.Alarm = ManagedObjectReference{.Type = "Alarm", .Value = "alarm-12"};
  created.Entity.Entity = ManagedObjectReference{.Type = "Folder", .Value = "group-d1"};
  events.Event = {created};
  cases.push_back(Case<ArrayOfEvent>(
      "a list of events holding an alarm's", events,
      "<ArrayOfEvent><Event " + kXsi +
          R"("AlarmCreatedEvent"><key>7</key><chainId>0</chainId><createdTime>0001-01-01T00:00:00Z</createdTime>)"
          "<userName></userName><fullFormattedMessage>Alarm created</fullFormattedMessage><alarm><name></name>"
          R"(<alarm type="Alarm">alarm-12</alarm></alarm><entity><name></name><entity type="Folder">group-d1</entity>)"
          "</entity></Event></ArrayOfEvent>",
      R"({"_typeName":"ArrayOfEvent","_value":[{"_typeName":"AlarmCreatedEvent","key":7,"chainId":0,)"
      R"("createdTime":"0001-01-01T00:00:00Z","userName":"","fullFormattedMessage":"Alarm created",)"
      R"("alarm":{"_typeName":"AlarmEventArgument","name":"","alarm":{"_typeName":"ManagedObjectReference",)"
      R"("type":"Alarm","value":"alarm-12"}},"entity":{"_typeName":"ManagedEntityEventArgument","name":"",)"
      R"("entity":{"_typeName":"ManagedObjectReference","type":"Folder","value":"group-d1"}}}]})",
      [](const ArrayOfEvent& back) {
        // The size is asserted first because the next line indexes element 0.
        ASSERT_EQ(back.Event.size(), 1u);
        auto* got = back.Event[0].As<AlarmCreatedEvent>();
        ASSERT_NE(got, nullptr) << back.Event[0].type().String();
        EXPECT_EQ(got->AlarmEvent.Alarm.Alarm.Value, "alarm-12");
      }));

  // The four unreleased list records carry their list under the field's own name, no "_value";
  // their members have no JSON names either.
  ArrayOfPlaceVmsXClusterResultPlacementFaults faults;
  // Faults and Vm stay unset, which the codecs show differently: XML leaves them out, while JSON
  // writes null. The capitalised JSON names stop at this record; the reference inside ResourcePool
  // keeps its lower-case type and value.
  PlaceVmsXClusterResultPlacementFaults fault;
  fault.ResourcePool = ManagedObjectReference{.Type = "ResourcePool", .Value = "resgroup-8"};
  fault.VmName = "web";
  faults.PlaceVmsXClusterResultPlacementFaults = {fault};
  cases.push_back(Case<ArrayOfPlaceVmsXClusterResultPlacementFaults>(
      "placement faults", faults,
      "<ArrayOfPlaceVmsXClusterResultPlacementFaults><PlaceVmsXClusterResultPlacementFaults>"
      R"(<resourcePool type="ResourcePool">resgroup-8</resourcePool><vmName>web</vmName>)"
      "</PlaceVmsXClusterResultPlacementFaults></ArrayOfPlaceVmsXClusterResultPlacementFaults>",
      R"({"_typeName":"ArrayOfPlaceVmsXClusterResultPlacementFaults","PlaceVmsXClusterResultPlacementFaults":)"
      R"([{"_typeName":"PlaceVmsXClusterResultPlacementFaults","ResourcePool":{"_typeName":"ManagedObjectReference",)"
      R"("type":"ResourcePool","value":"resgroup-8"},"VmName":"web","Faults":null,"Vm":null}]})"));
  ArrayOfPlaceVmsXClusterResultPlacementInfo infos;
  PlaceVmsXClusterResultPlacementInfo info;
  // Only VmName is set, yet the recommendation is written in full with empty and zero members in
  // both forms, whereas the unset Vm is null in JSON and missing from XML.
  info.VmName = "db";
  infos.PlaceVmsXClusterResultPlacementInfo = {info};
  cases.push_back(Case<ArrayOfPlaceVmsXClusterResultPlacementInfo>(
      "placement infos", infos,
      "<ArrayOfPlaceVmsXClusterResultPlacementInfo><PlaceVmsXClusterResultPlacementInfo><vmName>db</vmName>"
      "<recommendation><key></key><type></type><time>0001-01-01T00:00:00Z</time><rating>0</rating><reason></reason>"
      "<reasonText></reasonText></recommendation></PlaceVmsXClusterResultPlacementInfo>"
      "</ArrayOfPlaceVmsXClusterResultPlacementInfo>",
      R"({"_typeName":"ArrayOfPlaceVmsXClusterResultPlacementInfo","PlaceVmsXClusterResultPlacementInfo":)"
      R"([{"_typeName":"PlaceVmsXClusterResultPlacementInfo","VmName":"db","Recommendation":{"_typeName":)"
      R"("ClusterRecommendation","key":"","type":"","time":"0001-01-01T00:00:00Z","rating":0,"reason":"",)"
      R"("reasonText":""},"Vm":null}]})"));
  ArrayOfPlaceVmsXClusterSpecVmPlacementSpec specs;
  // One default element, not an empty list. Its ConfigSpec is written even when untouched, while
  // Vm, RelocateSpec and CandidateNetworks are null in JSON only.
  specs.PlaceVmsXClusterSpecVmPlacementSpec = {PlaceVmsXClusterSpecVmPlacementSpec{}};
  cases.push_back(Case<ArrayOfPlaceVmsXClusterSpecVmPlacementSpec>(
      "placement specs", specs,
      "<ArrayOfPlaceVmsXClusterSpecVmPlacementSpec><PlaceVmsXClusterSpecVmPlacementSpec>"
      "<configSpec></configSpec></PlaceVmsXClusterSpecVmPlacementSpec></ArrayOfPlaceVmsXClusterSpecVmPlacementSpec>",
      R"({"_typeName":"ArrayOfPlaceVmsXClusterSpecVmPlacementSpec","PlaceVmsXClusterSpecVmPlacementSpec":)"
      R"([{"_typeName":"PlaceVmsXClusterSpecVmPlacementSpec","Vm":null,"ConfigSpec":{"_typeName":)"
      R"("VirtualMachineConfigSpec"},"RelocateSpec":null,"CandidateNetworks":null}]})"));
  ArrayOfPlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks networks;
  // The inner braces stand for a single element left at its defaults, so the list has one member
  // with nothing inside it in XML and a null Networks in JSON.
  networks.PlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks = {{}};
  cases.push_back(Case<ArrayOfPlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks>(
      "candidate networks", networks,
      "<ArrayOfPlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks><PlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks>"
      "</PlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks></ArrayOfPlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks>",
      R"({"_typeName":"ArrayOfPlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks",)"
      R"("PlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks":[{"_typeName":)"
      R"("PlaceVmsXClusterSpecVmPlacementSpecCandidateNetworks","Networks":null}]})"));
  return cases;
}

std::string WriteXML(rt::Type t, const void* v) {
  std::string out;
  xml::Encoder e(out);
  // A failed encode is returned as text, so the comparison with the pinned form fails and prints
  // the reason.
  if (auto st = e.Encode(t, v); !st) return "error: " + st.error().Message();
  return out;
}

std::string WriteJSON(rt::Type t, const void* v) {
  std::string out;
  json::StringWriter w(out);
  json::Encoder e = NewJSONEncoder(w);
  if (auto st = e.Encode(t, v); !st) return "error: " + st.error().Message();
  // Drops one trailing newline if the encoder left one, because the pinned texts have none.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// A fresh value of t that text was read into by the codec; null when reading failed.
std::shared_ptr<void> ReadXML(rt::Type t, const std::string& text) {
  // The value is allocated by runtime type, so the deleter has to carry t as well; a void pointer
  // alone cannot say how to destroy it.
  std::shared_ptr<void> v(rt::New(t), [t](void* p) { rt::Delete(t, p); });
  xml::Decoder d(text);
  // Adapts the registry's found-and-ok pair to the optional the decoder expects. The lookup turns
  // a type name in the text, such as ClusterVmHostRuleInfo, into the record to build.
  d.TypeFunc = [](std::string_view name) -> std::optional<rt::Type> {
    auto [found, ok] = TypeFunc()(name);
    if (!ok) return std::nullopt;
    return found;
  };
  // The decoder is handed a pointer to t, so it needs the address of a variable holding that
  // pointer. p only borrows the address; v remains the owner.
  rt::PtrData p{v.get()};
  auto st = d.Decode(rt::PointerTo(t), &p);
  // The message is evaluated only on failure, so error() is not called on a successful status.
  EXPECT_TRUE(st) << st.error().Message();
  return st ? v : nullptr;
}

// Follows the same steps as ReadXML, except that NewJSONDecoder supplies the decoder and no type
// lookup is set here.
std::shared_ptr<void> ReadJSON(rt::Type t, const std::string& text) {
  std::shared_ptr<void> v(rt::New(t), [t](void* p) { rt::Delete(t, p); });
  json::StringReader r(text);
  json::Decoder d = NewJSONDecoder(r);
  rt::PtrData p{v.get()};
  auto st = d.Decode(rt::PointerTo(t), &p);
  EXPECT_TRUE(st) << st.error().Message();
  return st ? v : nullptr;
}

TEST(WireCases, ThroughBothCodecs) {
  for (const WireCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The text produced here, not the pinned one, is what gets read back below. A mismatch with
    // the pinned form is not fatal, so the JSON half and the read-backs still run.
    const std::string xml = WriteXML(c.type, c.value.get());
    EXPECT_EQ(xml, c.xml);
    const std::string json = WriteJSON(c.type, c.value.get());
    EXPECT_EQ(json, c.json);
    // The quotes are part of the search, so only a member or string that is exactly _value
    // matches. It must be found for ArrayOfEvent and be absent for every other record in the
    // table.
    EXPECT_EQ(json.find("\"_value\"") != std::string::npos, c.type.Name() == "ArrayOfEvent")
        << "only the released list record has a value member";
    // Both reads finish before the loop body starts, so a decoding failure is reported under the
    // case name, and the codec name is added only to the checks inside.
    for (const auto& [codec, back] : {std::pair{"xml", ReadXML(c.type, xml)}, std::pair{"json", ReadJSON(c.type, json)}}) {
      SCOPED_TRACE(codec);
      // Stops the whole test, later cases included, because the comparison and the check below
      // would otherwise receive a null pointer.
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(rt::Equal(c.type, back.get(), c.value.get()));
      // An ASSERT that fails inside a check leaves only that lambda, so the loop goes on to the
      // next codec or case.
      if (c.check) c.check(back.get());
    }
  }
}

}  // namespace
}  // namespace stratolink::oxla25::types
