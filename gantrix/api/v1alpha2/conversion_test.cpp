/*
 * Checks conversions between the v1alpha2 types (the spoke) and the v1alpha6 types (the hub), each
 * called with a null scope. One test fills every convertible object, converts it in both
 * directions and compares the written result with a stored text. Another changes one side after a
 * conversion and looks at the other, which pins down where the two share storage and where they
 * hold separate copies. The remaining tests install a hook through SetConversionFault that makes a
 * conversion fail midway, then check which fields of the target were already written. That hook
 * and fail_at are process-wide state, which the fixture puts back after each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "gantrix/api/v1alpha2/conversion.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/convert.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace hub = ::gantrix::api::v1alpha6;
namespace runtime = ::pkg::api::runtime;
namespace apitest = ::pkg::api::apitest;
using ::platform::errors::Status;

// Builds a T from the filled form that DecodeFilled makes for the given type. A failed decode is
// recorded with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value, so the caller still gets v and carries on.
template <typename T>
T FilledOf(const runtime::FieldType& type) {
  T v;
  auto st = apitest::DecodeFilled(type, &v);
  EXPECT_TRUE(st) << st.error().Message();
  return v;
}

// Converts a filled spoke to a fresh hub object and a separately filled hub to a fresh spoke
// object. It is not a round trip: each direction starts from its own filled source, so a member
// dropped one way cannot hide a loss the other way. The result is two labelled blocks, "to-hub"
// written with the hub type and "from-hub" written with the spoke type.
template <typename S, typename H>
std::string Forms(const std::string& name, const runtime::FieldType& spoke_type, const runtime::FieldType& hub_type,
                  Status (*to_hub)(const S&, H*, runtime::ConversionScope*),
                  Status (*from_hub)(const H&, S*, runtime::ConversionScope*)) {
  auto spoke = FilledOf<S>(spoke_type);
  H h;
  EXPECT_TRUE(to_hub(spoke, &h, nullptr)) << name;
  auto filled_hub = FilledOf<H>(hub_type);
  S s;
  EXPECT_TRUE(from_hub(filled_hub, &s, nullptr)) << name;
  return name + " to-hub " + apitest::Written(hub_type, &h) + "\n" + name + " from-hub " +
         apitest::Written(spoke_type, &s) + "\n";
}

// One name R yields the label, both type descriptions and both converters, so it works only for
// types that have the same name in both versions and follow the Convert_ naming pattern.
#define OZV_FORMS(R)                                                                                         \
  Forms<R, hub::R>(#R, codec::k##R, hub::codec::k##R, &Convert_v1alpha2_##R##_To_v1alpha6_##R,             \
                   &Convert_v1alpha6_##R##_To_v1alpha2_##R)
// Joins the kind with its list: VirtualMachineClass gives the forms of VirtualMachineClass, then
// those of VirtualMachineClassList. The expansion is a bare sum, so use it only as an operand of
// +.
#define OZV_KIND_FORMS(K) OZV_FORMS(K) + OZV_FORMS(K##List)

// Nine kinds with their lists plus the template, which has no list form here, make 19 Forms calls
// and 38 labelled blocks. Their order is part of the compared text, so adding or moving a kind
// changes what the golden file must hold.
TEST(Conversion, GoldenFilledObjectsBothWays) {
  // Every member set on one side, converted to the other: what is carried, dropped and moved.
  std::string got = OZV_KIND_FORMS(VirtualMachine) + OZV_KIND_FORMS(VirtualMachineClass) +
                    OZV_KIND_FORMS(VirtualMachineGroup) + OZV_KIND_FORMS(VirtualMachineImage) +
                    OZV_KIND_FORMS(ClusterVirtualMachineImage) + OZV_KIND_FORMS(VirtualMachinePublishRequest) +
                    OZV_KIND_FORMS(VirtualMachineService) + OZV_KIND_FORMS(VirtualMachineSetResourcePolicy) +
                    OZV_KIND_FORMS(VirtualMachineWebConsoleRequest) + OZV_FORMS(VirtualMachineTemplate);
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/conversions.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

// What a change made through one side after a conversion does to the other: {seen by the source
// after a change through the target, seen by the target after a change through the source}.
struct SharingRow {
  const char* holding;
  // Expected for both halves of the pair: sharing must show in both directions or in neither.
  bool shared;
  std::function<std::pair<bool, bool>()> run;
};

// Converts a list of two items and changes a different item from each side, so neither check can
// be satisfied by the other's write. L and H are deduced from the converter passed in.
template <typename L, typename H>
std::pair<bool, bool> ListItemsSeen(Status (*to_hub)(const L&, H*, runtime::ConversionScope*)) {
  L spoke;
  spoke.items.emplace(2);
  H h;
  EXPECT_TRUE(to_hub(spoke, &h, nullptr));
  (*h.items)[1].metadata.name = "through-hub";
  // Must be read before the spoke is changed below, so that it reflects the hub's write alone.
  bool back = (*spoke.items)[1].metadata.name == "through-hub";
  (*spoke.items)[0].metadata.name = "through-spoke";
  return {back, (*h.items)[0].metadata.name == "through-spoke"};
}

TEST(Conversion, SharingByHoldingForm) {
  const SharingRow rows[] = {
      {"optional bool", true,
       [] {
         VirtualMachineSpec spoke;
         // Starts as false so that the hub's write of true is visible. The spoke then writes false
         // again, which is why the second half of the pair is negated.
         spoke.advanced.emplace().change_block_tracking = false;
         hub::VirtualMachineSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr));
         *h.advanced->change_block_tracking = true;
         bool back = *spoke.advanced->change_block_tracking;
         *spoke.advanced->change_block_tracking = false;
         return std::pair{back, !*h.advanced->change_block_tracking};
       }},
      {"optional record of identical shape", true,
       [] {
         VirtualMachineSpec spoke;
         // The record must exist before the conversion, since an unset optional would leave
         // nothing to share. Setting different members from each side keeps the two checks apart.
         spoke.affinity.emplace();
         hub::VirtualMachineSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr));
         h.affinity->vm_affinity.emplace();
         bool back = spoke.affinity->vm_affinity.has_value();
         spoke.affinity->vm_anti_affinity.emplace();
         return std::pair{back, h.affinity->vm_anti_affinity.has_value()};
       }},
      {"text list", true,
       [] {
         VirtualMachineSpec spoke;
         // An empty but present list is enough: the hub's append must bring the spoke to size 1,
         // and the spoke's append must bring the hub to size 2. So the length is shared, not just
         // the elements.
         spoke.network.emplace().nameservers.emplace();
         hub::VirtualMachineSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr));
         h.network->nameservers->push_back("10.0.0.1");
         bool back = spoke.network->nameservers->size() == 1;
         spoke.network->nameservers->push_back("10.0.0.2");
         return std::pair{back, h.network->nameservers->size() == 2};
       }},
      {"map", true,
       [] {
         // This row converts from hub to spoke, so the source is the hub and the target is the
         // spoke. An insertion goes one way and the removal of the same key goes the other.
         hub::VirtualMachineServiceSpec h;
         h.selector.emplace();
         VirtualMachineServiceSpec spoke;
         EXPECT_TRUE(Convert_v1alpha6_VirtualMachineServiceSpec_To_v1alpha2_VirtualMachineServiceSpec(h, &spoke, nullptr));
         (*spoke.selector)["app"] = "web";
         bool back = h.selector->count("app") == 1;
         h.selector->erase("app");
         return std::pair{back, spoke.selector->empty()};
       }},
      {"raw buffer", true,
       [] {
         VirtualMachineClassSpec spoke;
         spoke.config_spec = std::string("{}");
         hub::VirtualMachineClassSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineClassSpec_To_v1alpha6_VirtualMachineClassSpec(spoke, &h, nullptr));
         *h.config_spec = "{\"a\":1}";
         bool back = *spoke.config_spec == "{\"a\":1}";
         *spoke.config_spec = "[]";
         return std::pair{back, *h.config_spec == "[]"};
       }},
      {"list of records of identical shape", true,
       [] {
         VirtualMachineGroupSpec spoke;
         spoke.boot_order.emplace(1);
         hub::VirtualMachineGroupSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineGroupSpec_To_v1alpha6_VirtualMachineGroupSpec(spoke, &h, nullptr));
         // Growing the hub's list from 1 to 2 must show in the spoke, which proves one list rather
         // than two lists with common elements.
         h.boot_order->emplace_back();
         bool back = spoke.boot_order->size() == 2;
         (*spoke.boot_order)[0].members.emplace();
         return std::pair{back, (*h.boot_order)[0].members.has_value()};
       }},
      {"annotations of copied object metadata", true,
       [] {
         VirtualMachineClass spoke;
         // The metadata objects are separate members of spoke and h, yet the annotation map inside
         // them is expected to be the same one.
         spoke.metadata.annotations.emplace();
         hub::VirtualMachineClass h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineClass_To_v1alpha6_VirtualMachineClass(spoke, &h, nullptr));
         (*h.metadata.annotations)["a"] = "1";
         bool back = spoke.metadata.annotations->count("a") == 1;
         (*spoke.metadata.annotations)["b"] = "2";
         return std::pair{back, h.metadata.annotations->count("b") == 1};
       }},
      {"items of VirtualMachineClassList", true,
       [] { return ListItemsSeen(&Convert_v1alpha2_VirtualMachineClassList_To_v1alpha6_VirtualMachineClassList); }},
      {"items of VirtualMachineGroupList", true,
       [] { return ListItemsSeen(&Convert_v1alpha2_VirtualMachineGroupList_To_v1alpha6_VirtualMachineGroupList); }},
      {"items of VirtualMachineSetResourcePolicyList", true,
       [] {
         return ListItemsSeen(
             &Convert_v1alpha2_VirtualMachineSetResourcePolicyList_To_v1alpha6_VirtualMachineSetResourcePolicyList);
       }},
      {"items of VirtualMachineWebConsoleRequestList", true,
       [] {
         return ListItemsSeen(
             &Convert_v1alpha2_VirtualMachineWebConsoleRequestList_To_v1alpha6_VirtualMachineWebConsoleRequestList);
       }},
      {"optional record of another shape (new record)", false,
       [] {
         VirtualMachineSpec spoke;
         spoke.crypto.emplace().encryption_class_name = "spoke";
         hub::VirtualMachineSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr));
         h.crypto->encryption_class_name = "hub";
         bool back = spoke.crypto->encryption_class_name == "hub";
         // With separate records the hub still reads "hub" here, so both halves come out false.
         spoke.crypto->encryption_class_name = "spoke again";
         return std::pair{back, h.crypto->encryption_class_name == "spoke again"};
       }},
      {"list of records of another shape (new list)", false,
       [] {
         VirtualMachineSpec spoke;
         spoke.volumes.emplace(1);
         hub::VirtualMachineSpec h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr));
         h.volumes->emplace_back();
         (*h.volumes)[0].name = "hub";
         // Either trace of sharing counts: the appended second item or the renamed first one.
         bool back = spoke.volumes->size() == 2 || (*spoke.volumes)[0].name == "hub";
         (*spoke.volumes)[0].name = "spoke";
         return std::pair{back, (*h.volumes)[0].name == "spoke"};
       }},
      {"items of VirtualMachineList (new items)", false,
       [] {
         VirtualMachineList spoke;
         spoke.items.emplace(1);
         hub::VirtualMachineList h;
         EXPECT_TRUE(Convert_v1alpha2_VirtualMachineList_To_v1alpha6_VirtualMachineList(spoke, &h, nullptr));
         (*h.items)[0].spec.class_name = "hub";
         bool back = (*spoke.items)[0].spec.class_name == "hub";
         (*spoke.items)[0].spec.class_name = "spoke";
         return std::pair{back, (*h.items)[0].spec.class_name == "spoke"};
       }},
  };
  // Each row builds its own objects inside run, so the rows do not depend on one another, and a
  // failing row does not stop the rest.
  for (const auto& row : rows) {
    auto [back, forth] = row.run();
    EXPECT_EQ(back, row.shared) << row.holding << ": a change through the target";
    EXPECT_EQ(forth, row.shared) << row.holding << ": a change through the source";
  }
}

// The conversion fault of the test below: fails once the record at `fail_at` has been filled.
const void* fail_at = nullptr;
const ::platform::errors::Error kInjected = ::platform::errors::New("injected");

// Returns success for any record other than the one at fail_at, so with fail_at null a non-null
// record passes.
Status FailAt(const void* converted) {
  if (converted == fail_at) return ::platform::errors::Fail(kInjected);
  return {};
}

// Keeps the hook that was active before the test. A test may install another hook in its body
// without saving the returned one, because TearDown restores old_, not the hook installed last.
class InjectedFault : public ::testing::Test {
 protected:
  void SetUp() override { old_ = runtime::SetConversionFault(&FailAt); }
  void TearDown() override {
    runtime::SetConversionFault(old_);
    // Cleared so that the address of an object from a finished test cannot match a record in a
    // later one.
    fail_at = nullptr;
  }
  runtime::ConversionFault old_ = nullptr;
};

TEST_F(InjectedFault, ThirdOfFiveItemsStopsTheConversion) {
  VirtualMachineSpec spoke;
  spoke.volumes.emplace(5);
  for (int i = 0; i < 5; ++i) (*spoke.volumes)[i].name = "v" + std::to_string(i + 1);
  spoke.advanced.emplace();
  spoke.group_name = "group";
  hub::VirtualMachineSpec h;
  h.group_name = "before";
  // The target's list is made before its items are filled: stop after item 3.
  struct Hook {
    static Status Run(const void* converted) {
      // The cast holds only while the records reported up to v3 are volumes. Setting another spoke
      // member that is converted before the list would break that.
      auto* items = static_cast<const hub::VirtualMachineVolume*>(converted);
      if (items->name == "v3") fail_at = converted;
      return FailAt(converted);
    }
  };
  runtime::SetConversionFault(&Hook::Run);
  auto st = Convert_v1alpha2_VirtualMachineSpec_To_v1alpha6_VirtualMachineSpec(spoke, &h, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kInjected);  // the very error, not wrapped
  ASSERT_TRUE(h.volumes);
  // All five slots exist although only three were filled, so a caller that gets an error must not
  // take the list's size as a sign of completeness.
  ASSERT_EQ(h.volumes->size(), 5u);
  EXPECT_EQ((*h.volumes)[0].name, "v1");
  EXPECT_EQ((*h.volumes)[1].name, "v2");
  EXPECT_EQ((*h.volumes)[2].name, "v3");  // what its conversion wrote stays
  EXPECT_EQ((*h.volumes)[3].name, "");
  EXPECT_EQ((*h.volumes)[4].name, "");
  EXPECT_FALSE(h.advanced);             // fields after the list untouched
  EXPECT_EQ(h.group_name, "before");
}

// The hook fails on the first record it is given, here crypto. The target keeps that record with
// its converted content, while network and group_name, which come later, are not reached.
TEST_F(InjectedFault, AFailingOptionalRecordStaysInPlace) {
  hub::VirtualMachineSpec h;
  h.crypto.emplace().encryption_class_name = "c";
  h.network.emplace();
  h.group_name = "group";
  VirtualMachineSpec spoke;
  spoke.group_name = "before";
  struct Hook {
    static Status Run(const void* converted) {
      // Pointing fail_at at the current record makes FailAt match at once, whatever its type, so
      // no cast is needed.
      fail_at = converted;
      return FailAt(converted);
    }
  };
  runtime::SetConversionFault(&Hook::Run);
  auto st = Convert_v1alpha6_VirtualMachineSpec_To_v1alpha2_VirtualMachineSpec(h, &spoke, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kInjected);
  ASSERT_TRUE(spoke.crypto);
  EXPECT_EQ(spoke.crypto->encryption_class_name, "c");
  EXPECT_FALSE(spoke.network);
  EXPECT_EQ(spoke.group_name, "before");
}

TEST_F(InjectedFault, AFailingItemOfAListKindIsReturnedByTheKind) {
  VirtualMachineList spoke;
  spoke.items.emplace(5);
  spoke.metadata.resource_version = "7";
  hub::VirtualMachineList h;
  // Items are filled one by one into the list made first: the third fill fails.
  static int calls;
  // The counter is static because a member function of a local struct cannot use an automatic
  // variable of the enclosing function. It therefore keeps its value between runs and has to be
  // reset when the test is repeated in one process.
  calls = 0;
  struct Counting {
    static Status Run(const void*) { return ++calls == 3 ? ::platform::errors::Fail(kInjected) : Status{}; }
  };
  runtime::SetConversionFault(&Counting::Run);
  auto st = Convert_v1alpha2_VirtualMachineList_To_v1alpha6_VirtualMachineList(spoke, &h, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == kInjected);
  EXPECT_EQ(h.metadata.resource_version, "7");  // before the items
  // The list keeps its full length of 5 even though the conversion stopped at the third call of
  // the hook.
  ASSERT_EQ(h.items->size(), 5u);
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
