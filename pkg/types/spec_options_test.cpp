/*
 * Checks that each option changes its own field and that a refusal names the type it was given.
 * The main test builds two fresh defaults per round, runs the option on one, makes the same change
 * by hand on the other and compares their JSON. Two fake types stand for specifications outside
 * the known four: one derives from BaseBakeSpecs and so offers SetOVF, the other implements only
 * AnyBakeSpecs. The type names used in the refusals are tested on their own as well.
 */
#include "pkg/types/spec_options.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/types/type_name.h"
#include "platform/gojson/gojson.h"

// Specification types other than the four known ones, in a named namespace so that their
// printed names are stable.
namespace faketypes {

using namespace pkg::types;

// Shares the common fields and SetOVF but is none of the four known records.
class OtherSpecs final : public BaseBakeSpecs {
 public:
  nlohmann::ordered_json ToJSON() const override { return {}; }
};

// Offers no SetOVF at all.
class BareSpecs final : public AnyBakeSpecs {
 public:
  pkg::types::BakeMode BakeMode() const override { return {}; }
  const DiskSpecs& Disk() const override { return disk; }
  const KubernetesSpecs& Kubernetes() const override { return kube; }
  const MetadataSpecs& Metadata() const override { return meta; }
  const OSSpecs& OS() const override { return os; }
  const OVFSpecs& OVF() const override { return ovf; }
  platform::errors::Status Validate() const override { return {}; }
  const VariantID& Variant() const override { return id; }
  std::string String() const override { return {}; }
  platform::slog::Value LogValue() const override { return {}; }
  nlohmann::ordered_json ToJSON() const override { return {}; }

  // The accessors return references, so the values they refer to have to live in the object.
  DiskSpecs disk;
  KubernetesSpecs kube;
  MetadataSpecs meta;
  OSSpecs os;
  OVFSpecs ovf;
  VariantID id;
};

}  // namespace faketypes

namespace pkg::types {
namespace {

// Sits in the unnamed namespace inside pkg::types, which must not show in the name: the expected
// text is types.TypeNameProbe.
struct TypeNameProbe {};

// Comparing serialised text reveals a change in any field that ToJSON writes, without a comparison
// for each field.
std::string OptionSpecsJSON(const AnyBakeSpecs& s) { return platform::gojson::Marshal(s.ToJSON()); }

std::unique_ptr<AnyBakeSpecs> OptionDefaults(const char* id) {
  auto s = NewSpecs(id);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(GoTypeName, NamesThePackageAndTheType) {
  UbuntuBakeSpecs ubuntu;
  // The pointer's static type is the interface, so the expected name shows that GoRefTypeName
  // looks at the object's dynamic type. The leading star marks a reference; GoTypeName below gives
  // the bare name.
  const AnyBakeSpecs* any = &ubuntu;
  EXPECT_EQ(GoRefTypeName(any), "*types.UbuntuBakeSpecs");
  EXPECT_EQ(GoRefTypeName(static_cast<const AnyBakeSpecs*>(nullptr)), "<nil>");
  EXPECT_EQ(GoTypeName(typeid(faketypes::BareSpecs)), "faketypes.BareSpecs");
  EXPECT_EQ(GoTypeName(typeid(int)), "int");
  // Anonymous namespaces and function bodies name no package; brackets hold no scope.
  struct Local {};
  // TEST turns its body into a member function of a class named after the suite and the test, so
  // that class is the scope left in front of Local.
  EXPECT_EQ(GoTypeName(typeid(Local)), "GoTypeName_NamesThePackageAndTheType_Test.Local");
  EXPECT_EQ(GoTypeName(typeid(TypeNameProbe)), "types.TypeNameProbe");
  // Only the outer name is shortened to its last namespace; the arguments inside the brackets stay
  // fully qualified.
  EXPECT_EQ(GoTypeName(typeid(List<faketypes::BareSpecs>)), "types.Nullable<std::vector<faketypes::BareSpecs, "
                                                            "std::allocator<faketypes::BareSpecs> > >");
}

// Every override on every variant: the field it names changes, and nothing else does.
TEST(SpecOptions, WriteTheirFieldOnEveryKnownType) {
  struct Case {
    const char* name;
    SpecOption option;
    // When true, the option must be refused on each variant that is not Lumora.
    bool lumora_only;
    std::function<void(BaseBakeSpecs&)> expect;  // applies the same change to a fresh default
  };
  const Case cases[] = {
      {"kubernetes image", WithKubernetesImage("k:1"), false, [](BaseBakeSpecs& s) { s.KubernetesSpec.Image = "k:1"; }},
      {"os image", WithOSImage(""), false, [](BaseBakeSpecs& s) { s.OSSpecs.Image = ""; }},
      {"disk size 0", WithDiskSizeMB(0), false, [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = 0; }},
      {"disk size negative", WithDiskSizeMB(-5), false, [](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = -5; }},
      {"metadata name", WithMetadataName("img"), false, [](BaseBakeSpecs& s) { s.MetadataSpec.Name = "img"; }},
      {"ovf", WithOVFProperties(OVFSpecs{19, StringMap(std::map<std::string, std::string>{{"a", "b"}}), 4, 8192}),
       false,
       [](BaseBakeSpecs& s) {
         s.OVFSpec = OVFSpecs{19, StringMap(std::map<std::string, std::string>{{"a", "b"}}), 4, 8192};
       }},
      {"snapshot url", WithSnapshotURL("https://snap"), true,
       [](BaseBakeSpecs& s) { dynamic_cast<LumoraBakeSpecs&>(s).SnapshotRepoURL = "https://snap"; }},
      {"snapshot number", WithSnapshotUpdateNumber("7"), true,
       [](BaseBakeSpecs& s) { dynamic_cast<LumoraBakeSpecs&>(s).SnapshotUpdateNumber = "7"; }},
  };
  // Eight options on six variants make 48 rounds. The two snapshot options are expected to fail
  // wherever IsLumora is false, and the other six must succeed everywhere.
  for (const char* id : {"lumora-5", "lumora-5-snapshot", "lumora-5-immutable", "ubuntu-22.04", "rhel-9",
                         "windows-2022"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(id) + ": " + c.name);
      // Both records are built anew in each round, so no change carries over from an earlier
      // option.
      auto got = OptionDefaults(id);
      auto want = OptionDefaults(id);
      auto st = c.option(*got);
      if (c.lumora_only && !VariantID(id).IsLumora()) {
        ASSERT_FALSE(st);
        EXPECT_EQ(OptionSpecsJSON(*got), OptionSpecsJSON(*want));  // refused: unchanged
        continue;
      }
      ASSERT_TRUE(st) << st.error().Message();
      // Makes the same change directly on the second record; equal JSON then shows that the field
      // was written and that nothing else serialised moved.
      c.expect(dynamic_cast<BaseBakeSpecs&>(*want));
      EXPECT_EQ(OptionSpecsJSON(*got), OptionSpecsJSON(*want));
    }
  }
}

// OtherSpecs has the common fields and is still refused by the options meant for the known
// records. UbuntuBakeSpecs is a known record, but the snapshot options refuse it because it is not
// Lumora.
TEST(SpecOptions, RefuseOtherTypesNamingThem) {
  faketypes::OtherSpecs other;
  faketypes::BareSpecs bare;
  UbuntuBakeSpecs ubuntu;
  struct Case {
    SpecOption option;
    AnyBakeSpecs* specs;
    const char* want;
  };
  const Case cases[] = {
      {WithKubernetesImage("x"), &other, "WithKubernetesImage: unsupported specs type *faketypes.OtherSpecs"},
      {WithOSImage("x"), &bare, "WithOSImage: unsupported specs type *faketypes.BareSpecs"},
      {WithDiskSizeMB(1), &other, "WithDiskSizeMB: unsupported specs type *faketypes.OtherSpecs"},
      {WithMetadataName("x"), &bare, "WithMetadataName: unsupported specs type *faketypes.BareSpecs"},
      {WithSnapshotURL("x"), &ubuntu,
       "WithSnapshotURL: snapshot URL is only supported for Lumora variants, got *types.UbuntuBakeSpecs"},
      {WithSnapshotUpdateNumber("x"), &other,
       "WithSnapshotUpdateNumber: snapshot update number is only supported for Lumora variants, got "
       "*faketypes.OtherSpecs"},
      {WithOVFProperties({}), &bare, "WithOVFProperties: specs type *faketypes.BareSpecs does not implement SetOVF"},
  };
  for (const auto& c : cases) {
    auto st = c.option(*c.specs);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Options carrying "x" and 1 were run on this record above, so the untouched defaults show that
  // a refusal writes nothing.
  EXPECT_EQ(other.KubernetesSpec.Image, "");
  EXPECT_EQ(other.DiskSpec.SizeMB, 0);
  // Whatever offers SetOVF takes the OVF record.
  ASSERT_TRUE(WithOVFProperties(OVFSpecs{20, {}, 0, 0})(other));
  EXPECT_EQ(other.OVFSpec.DravoVersion, 20);
}

TEST(SpecOptions, OVFReplacesTheWholeRecordWithACopy) {
  auto specs = OptionDefaults("lumora-5");
  // Fills every OVF field first, so that anything surviving the second option would show up below.
  ASSERT_TRUE(WithOVFProperties(OVFSpecs{20, StringMap(std::map<std::string, std::string>{{"k", "v"}}), 8, 4096})(*specs));
  OVFSpecs only_version{21, {}, 0, 0};
  auto option = WithOVFProperties(only_version);
  only_version.DravoVersion = 99;  // the value was captured when the option was made
  ASSERT_TRUE(option(*specs));
  EXPECT_EQ(specs->OVF().DravoVersion, 21);
  // Zeros and an empty map overwrite like any other value: the property, the 8 CPUs and the 4096
  // MB from the first option are gone, not kept as defaults.
  EXPECT_TRUE(specs->OVF().Properties.empty());
  EXPECT_EQ(specs->OVF().NumCPUs, 0);
  EXPECT_EQ(specs->OVF().MemoryMB, 0);
}

TEST(SpecOptions, NewSpecsReportsEveryFailureInOrder) {
  // The disk option between the two refused ones succeeds and adds nothing to the message. A
  // failure does not stop the run: the last option is still tried, and both errors follow a single
  // prefix, separated by a line break.
  auto r = NewSpecs("ubuntu-22.04", {WithSnapshotUpdateNumber("3"), WithDiskSizeMB(1), WithSnapshotURL("u")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to apply spec options for variant ubuntu-22.04: "
            "WithSnapshotUpdateNumber: snapshot update number is only supported for Lumora variants, got "
            "*types.UbuntuBakeSpecs\n"
            "WithSnapshotURL: snapshot URL is only supported for Lumora variants, got *types.UbuntuBakeSpecs");
}

}  // namespace
}  // namespace pkg::types
