/*
 * Tests that a deep copy owns its storage while plain assignment of a record shares it. Filled
 * builds a record by decoding generated JSON, and Text turns a record back into JSON so that two
 * states can be compared. Mutate uses both to apply one change to a copy, to a source and to an
 * alias, and reports what the other side saw. The remaining tests cover presence, raw bytes,
 * targets that already hold data, null sources and records without fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gantrix/api/v1alpha6/types.h"
#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace gantrix::api::v1alpha6 {
namespace {

namespace apitest = ::pkg::api::apitest;
namespace runtime = ::pkg::api::runtime;
using ::testing::IsEmpty;

// Encodes through the record's codec, so two records count as equal here when their JSON is equal,
// whether or not they share storage.
template <typename T>
std::string Text(const T& v) {
  return ::platform::gojson::Marshal(runtime::EncodeValue(T::Codec(), &v));
}

// A T with every member set (apitest::Filled).
template <typename T>
T Filled() {
  T v;
  const std::string text = ::platform::gojson::Marshal(apitest::Filled(T::Codec()));
  // The function returns a value, so the fatal ASSERT macros cannot be used. A failed parse is
  // recorded and a default record is returned.
  auto parsed = runtime::ParseJSON(text);
  EXPECT_TRUE(parsed.has_value());
  if (parsed) {
    EXPECT_TRUE(runtime::DecodeValue(T::Codec(), *parsed, &v, text).has_value());
  }
  return v;
}

// The helper reports faults as text, and an empty text means it found none among the prototypes.
TEST(DeepCopy, EveryKindAndListSharesNothingWithItsSource) {
  EXPECT_EQ(apitest::DeepCopyFaults(KindPrototypes()), "");
}

// Sharing on assignment is intended behaviour, so code that needs an independent record has to
// call DeepCopy.
TEST(DeepCopy, PlainAssignmentShares) {
  auto vm = Filled<VirtualMachine>();
  VirtualMachine alias = vm;
  // For the machine only the listed paths must be among the shared ones; further paths may appear.
  // The class below is compared with the full list, order included, so a new shared member there
  // needs a new entry.
  const auto shared = apitest::SharedStorage(VirtualMachine::Codec(), &vm, &alias);
  for (const char* path : {".metadata.labels", ".metadata.annotations", ".metadata.ownerReferences",
                           ".metadata.finalizers", ".metadata.managedFields", ".spec.volumes", ".spec.crypto",
                           ".spec.bootstrap", ".status.conditions"})
    EXPECT_NE(std::find(shared.begin(), shared.end(), path), shared.end()) << path;
  auto cls = Filled<VirtualMachineClass>();
  VirtualMachineClass cls_alias = cls;
  EXPECT_EQ(apitest::SharedStorage(VirtualMachineClass::Codec(), &cls, &cls_alias),
            (std::vector<std::string>{".metadata.labels", ".metadata.annotations", ".metadata.ownerReferences",
                                      ".metadata.finalizers", ".metadata.managedFields",
                                      ".spec.hardware.devices.vgpuDevices", ".spec.hardware.devices.dynamicSolvaneIODevices",
                                      ".spec.hardware.instanceStorage.volumes", ".spec.configSpec"}));
}

// What a change does to a record, its deep copy and a plain assignment of it.
struct Outcome {
  // Each flag needs two facts: the edited side changed, and the other side reacted as expected.
  bool copy_change_kept_from_source = false;
  bool source_change_kept_from_copy = false;
  bool assignment_change_shows_in_source = false;

  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print the three flags in words.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{copy change kept from source " << o.copy_change_kept_from_source << ", source change kept from copy "
            << o.source_change_kept_from_copy << ", assignment shows " << o.assignment_change_shows_in_source << "}";
}

// Runs the same change three times, each on a newly filled record, so no edit from one block can
// reach the next. The change must alter the JSON, or all three flags stay false.
template <typename T, typename Change>
Outcome Mutate(Change change) {
  Outcome o;
  const T fresh = Filled<T>();
  const std::string before = Text(fresh);
  {
    auto src = Filled<T>();
    auto copy = src.DeepCopy();
    change(*copy);
    // The first half guards against a change that does nothing, which would otherwise look like
    // perfect isolation.
    o.copy_change_kept_from_source = Text(*copy) != before && Text(src) == before;
  }
  {
    auto src = Filled<T>();
    auto copy = src.DeepCopy();
    change(src);
    o.source_change_kept_from_copy = Text(src) != before && Text(*copy) == before;
  }
  {
    auto src = Filled<T>();
    T alias = src;
    change(alias);
    // The source must equal the changed alias, not merely differ from its old text.
    o.assignment_change_shows_in_source = Text(alias) != before && Text(src) == Text(alias);
  }
  return o;
}

// Changes one byte of raw JSON text {"a":[1,"b"]}: "b" becomes "c".
void ChangeRawByte(runtime::RawJSON& raw) {
  // A failed assertion leaves only this function. The caller goes on with unchanged bytes, so its
  // flags come out false too.
  ASSERT_TRUE(raw.has_value());
  // The match starts at the opening quote, offset 8 in that text, so the byte after it, offset 9,
  // is the letter. Editing in place keeps the length and the shared storage.
  auto at = raw->find("\"b\"");
  ASSERT_NE(at, std::string::npos) << *raw;
  (*raw)[at + 1] = 'c';
}

TEST(DeepCopy, ChangesAfterACopyAndAfterAnAssignment) {
  struct Case {
    const char* name;
    Outcome got;
  };
  // Each change edits inside storage the record already holds, such as one map entry or one list
  // element, because the third flag needs the edit to reach the source through the alias.
  const Case cases[] = {
      {"label", Mutate<VirtualMachine>([](VirtualMachine& v) { (*v.metadata.labels)["k"] = "changed"; })},
      {"annotation", Mutate<VirtualMachine>([](VirtualMachine& v) { (*v.metadata.annotations)["k"] = "changed"; })},
      {"finalizer", Mutate<VirtualMachine>([](VirtualMachine& v) { v.metadata.finalizers->push_back("added"); })},
      {"label of a list's item",
       Mutate<VirtualMachineList>([](VirtualMachineList& l) { (*(*l.items)[0].metadata.labels)["k"] = "changed"; })},
      {"template label",
       Mutate<VirtualMachineReplicaSet>([](VirtualMachineReplicaSet& r) { (*r.spec.template_.object_meta.labels)["k"] = "x"; })},
      {"list element", Mutate<VirtualMachine>([](VirtualMachine& v) { (*v.spec.volumes)[0].name = "changed"; })},
      {"element of a nested list",
       Mutate<VirtualMachine>([](VirtualMachine& v) { (*v.spec.network->interfaces)[0].nameservers->at(0) = "x"; })},
      {"configSpec byte", Mutate<VirtualMachineClass>([](VirtualMachineClass& c) { ChangeRawByte(c.spec.config_spec); })},
      {"runcmd byte", Mutate<VirtualMachine>([](VirtualMachine& v) {
         ChangeRawByte(v.spec.bootstrap->cloud_init->cloud_config->run_cmd);
       })},
      {"content byte", Mutate<VirtualMachine>([](VirtualMachine& v) {
         ChangeRawByte((*v.spec.bootstrap->cloud_init->cloud_config->write_files)[0].content);
       })},
      {"optional flag", Mutate<VirtualMachine>([](VirtualMachine& v) { *v.spec.crypto->use_default_key_provider = false; })},
      {"optional text", Mutate<VirtualMachine>([](VirtualMachine& v) {
         *(*v.spec.bootstrap->cloud_init->cloud_config->users)[0].shell = "/bin/false";
       })},
      {"condition", Mutate<VirtualMachine>([](VirtualMachine& v) { (*v.status.conditions)[0].reason = "Changed"; })},
      {"the template's machine",
       Mutate<VirtualMachineTemplate>([](VirtualMachineTemplate& t) { t.vm->spec.image_name = "changed"; })},
      {"the template's network", Mutate<VirtualMachineTemplate>([](VirtualMachineTemplate& t) {
         (*t.net.devices)[0].ip_addresses->push_back("10.0.0.9");
       })},
  };
  // All three flags are expected for each case: isolated in both directions after a deep copy,
  // visible after an assignment.
  for (const auto& c : cases)
    EXPECT_EQ(c.got, (Outcome{true, true, true})) << c.name;
}

TEST(DeepCopy, PresenceIsKept) {
  // The two lists differ only in presence, which JSON shows as null against an empty array.
  VirtualMachineList absent, empty;
  empty.items.emplace();
  EXPECT_EQ(runtime::Marshal(*absent.DeepCopyObject()), R"({"metadata":{},"items":null})");
  EXPECT_EQ(runtime::Marshal(*empty.DeepCopyObject()), R"({"metadata":{},"items":[]})");

  cloudinit::CloudConfig cfg;
  cfg.run_cmd.emplace();                   // present, no bytes
  cfg.users.emplace();                     // present, no users
  cfg.ssh_pwd_auth = false;                // present false
  cloudinit::CloudConfig copy;
  cfg.DeepCopyInto(&copy);
  ASSERT_TRUE(copy.run_cmd.has_value());
  EXPECT_TRUE(copy.run_cmd->empty());
  // Even a held value with no bytes gets its own storage, so filling the copy later cannot touch
  // the source.
  EXPECT_FALSE(copy.run_cmd.SharesWith(cfg.run_cmd));
  ASSERT_TRUE(copy.users.has_value());
  EXPECT_TRUE(copy.users->empty());
  EXPECT_FALSE(copy.users.SharesWith(cfg.users));
  EXPECT_EQ(copy.ssh_pwd_auth, false);
  EXPECT_FALSE(copy.write_files.has_value());

  VirtualMachineAdvancedSpec adv;
  // Presence has to survive for a zero quantity as well, so the copy is checked for holding a
  // value and not only for equal text.
  adv.boot_disk_capacity.emplace();  // a present zero quantity
  adv.pnuma_node_affinity = std::vector<std::int32_t>{0, 3};
  auto adv_copy = adv.DeepCopy();
  ASSERT_TRUE(adv_copy->boot_disk_capacity.has_value());
  EXPECT_EQ(Text(*adv_copy), Text(adv));
  // The copied vector has room for exactly its two elements.
  EXPECT_EQ(adv_copy->pnuma_node_affinity->capacity(), 2u);

  // Raw bytes are copied as they are, valid JSON or not; such bytes are never written as they are.
  VirtualMachineClass cls;
  // The explicit length 9 covers the whole text. The copy keeps these bytes, TryMarshal reports
  // failure, and Marshal gives a result that does not contain them.
  cls.spec.config_spec = std::string("{not json", 9);
  EXPECT_EQ(*cls.spec.DeepCopy()->config_spec, "{not json");
  EXPECT_FALSE(runtime::TryMarshal(*cls.DeepCopyObject()).has_value());
  EXPECT_EQ(runtime::Marshal(cls).find("not json"), std::string::npos);
}

// Copying into a filled target replaces it instead of merging: volumes, conditions and labels that
// the source lacks must be gone afterwards.
TEST(DeepCopy, IntoATargetThatHoldsDataLeavesOnlyTheSource) {
  auto target = Filled<VirtualMachine>();
  VirtualMachine source;
  source.spec.image_name = "img";
  source.DeepCopyInto(&target);
  EXPECT_EQ(Text(target), Text(source));
  EXPECT_FALSE(target.spec.volumes.has_value());
  EXPECT_FALSE(target.status.conditions.has_value());
  EXPECT_FALSE(target.metadata.labels.has_value());
}

TEST(DeepCopy, MissingAndFieldlessRecords) {
  // A null source gives a null result, while an empty record, even one without fields, still gives
  // a real object.
  EXPECT_EQ(runtime::DeepCopy<VirtualMachine>(nullptr), nullptr);
  EXPECT_EQ(runtime::DeepCopy<VirtualMachineClassStatus>(nullptr), nullptr);
  EXPECT_EQ(runtime::DeepCopyObject<VirtualMachineList>(nullptr), nullptr);
  VirtualMachineList list;
  EXPECT_NE(runtime::DeepCopyObject(&list), nullptr);
  VirtualMachineClassStatus status;
  EXPECT_NE(runtime::DeepCopy(&status), nullptr);
  VirtualMachineClassInstanceStatus instance_status;
  EXPECT_NE(runtime::DeepCopy(&instance_status), nullptr);

  VirtualMachineTemplate t = Filled<VirtualMachineTemplate>();
  auto copy = t.DeepCopy();
  // Checked first because the comparison of the two held machines below means nothing if the copy
  // has none.
  ASSERT_TRUE(copy->vm.has_value());
  EXPECT_FALSE(copy->vm.SharesWith(t.vm));
  EXPECT_THAT(apitest::SharedStorage(VirtualMachineTemplate::Codec(), &t, copy.get()), IsEmpty());
}

}  // namespace
}  // namespace gantrix::api::v1alpha6
