/*
 * Checks the choice of baker, the refusals of both bakers, the gated /usr queries with their log
 * lines, and the conversion of the disk size. Most tests walk a table of cases, with SCOPED_TRACE
 * naming the failing row. The /usr table runs the log function and the three Effective queries on
 * the same layout and gates, so that what is logged and what is answered are held to agree.
 */
#include "internal/bakery/bakery.h"

#include <gtest/gtest.h>

#include "pkg/types/variants.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::bakery {
namespace {

namespace types = pkg::types;
namespace vg = pkg::versiongate;

// The caller owns the returned specification and may change its fields without touching another
// test's.
std::unique_ptr<types::AnyBakeSpecs> Specs(const char* variant) {
  auto s = types::NewSpecs(variant);
  EXPECT_TRUE(s) << variant;
  return std::move(*s);
}

// Success becomes the empty string, so one EXPECT_EQ covers both the outcome and the exact error
// text.
std::string StatusText(const platform::errors::Status& st) { return st ? "" : st.error().Message(); }

TEST(BakeryFactoryTest, BakerByOSName) {
  auto factory = NewBakeryFactory();
  struct Case {
    const char* variant;
    std::string os_override;  // empty: the variant's own name
    std::string baker;        // "buildkit", "wmi" or the refusal
  };
  // "Lumora" with a capital is refused although "lumora" is served, which pins the exact
  // comparison of names.
  const std::vector<Case> cases = {
      {types::VariantLumora5, "", "buildkit"},
      {types::VariantUbuntu2204, "", "buildkit"},
      {types::VariantRHEL9, "", "buildkit"},
      {types::VariantWindows2022, "", "wmi"},
      {types::VariantLumora5, "Lumora", "unsupported OS name: Lumora"},
      {types::VariantUbuntu2204, "", "buildkit"},
      {types::VariantUbuntu2204, "debian", "unsupported OS name: debian"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + "/" + c.os_override);
    auto specs = Specs(c.variant);
    // Only the OS name changes; the object keeps the type of its variant. This shows that the
    // factory decides by name, not by type.
    if (!c.os_override.empty()) dynamic_cast<types::BaseBakeSpecs&>(*specs).OSSpecs.Name = c.os_override;
    auto baker = factory->CreateBaker(*specs);
    // Any other text in the baker column is the whole error message expected from the factory.
    if (c.baker != "buildkit" && c.baker != "wmi") {
      ASSERT_FALSE(baker);
      EXPECT_EQ(baker.error().Message(), c.baker);
      continue;
    }
    ASSERT_TRUE(baker) << baker.error().Message();
    // Both casts are checked in each case, so a baker of the wrong type fails whichever one was
    // expected.
    EXPECT_EQ(dynamic_cast<BuildkitBaker*>(baker->get()) != nullptr, c.baker == "buildkit");
    EXPECT_EQ(dynamic_cast<WMIBaker*>(baker->get()) != nullptr, c.baker == "wmi");
  }
}

TEST(BakeryFactoryTest, BakersRefuseWhatTheyCannotBake) {
  auto windows = Specs(types::VariantWindows2022);
  auto ubuntu = Specs(types::VariantUbuntu2204);
  WMIBaker wmi;
  EXPECT_TRUE(wmi.GetSupportedOSTypes().empty());
  // An Ubuntu specification is refused with the same platform message, since WMIBaker never looks
  // at what it is given.
  EXPECT_EQ(StatusText(wmi.Bake(platform::context::Context::Background(), *ubuntu, {})),
            "internal/bakery: WMI baking is only supported on Windows (current platform: linux)");
  EXPECT_EQ(StatusText(wmi.ValidateSpecs(*windows)),
            "internal/bakery: WMI config validation is only supported on Windows (current platform: linux)");

  BuildkitBaker buildkit;
  // Compared as a vector, so the order of the names counts as well as the names.
  EXPECT_EQ(buildkit.GetSupportedOSTypes(), (std::vector<OSType>{"ubuntu", "lumora", "rhel"}));
  EXPECT_EQ(StatusText(buildkit.ValidateSpecs(*windows)), "BuildkitBaker does not support OS \"windows\"");
  EXPECT_EQ(StatusText(buildkit.ValidateSpecs(*ubuntu)), "");
  // Here the refusal names the C++ type of the specification, whereas ValidateSpecs above names
  // its OS.
  EXPECT_EQ(StatusText(buildkit.Bake(platform::context::Context::Background(), *windows, {})),
            "BuildkitBaker requires AnyLinuxBakeSpecs, got pkg::types::WindowsBakeSpecs");
}

TEST(UsrQueriesTest, LayoutAndGates) {
  // Three Kubernetes versions step through the gates: 1.35.0 lies below both constraints, 1.36.0
  // opens the read-only gate alone, and 1.37.0 opens the Erofs gate too.
  auto none = vg::NewVersionGates({"v1.35.0", vg::SourceAnnotation}, {vg::WithOSName("lumora")});
  auto readonly = vg::NewVersionGates({"v1.36.0", vg::SourceAnnotation}, {vg::WithOSName("lumora")});
  auto both = vg::NewVersionGates({"v1.37.0", vg::SourceAnnotation}, {vg::WithOSName("lumora")});
  // Asserted rather than expected, because the table below means nothing if these versions no
  // longer open the gates it assumes.
  ASSERT_TRUE(vg::IsEnabled(readonly.get(), vg::LumoraUsrReadOnly));
  ASSERT_FALSE(vg::IsEnabled(readonly.get(), vg::LumoraUsrErofs));
  ASSERT_TRUE(vg::IsEnabled(both.get(), vg::LumoraUsrErofs));

  auto layout = [](std::string mode, std::string fs) {
    auto l = std::make_shared<types::DiskLayout>();
    l->Usr = std::make_shared<types::PartitionSpecs>(types::PartitionSpecs{std::move(mode), std::move(fs)});
    return l;
  };
  // A layout whose Usr is never set, to tell a missing partition from a missing layout.
  const auto plain = std::make_shared<types::DiskLayout>();
  struct Case {
    std::string name;
    std::shared_ptr<types::DiskLayout> layout;
    const vg::VersionGates* gates;
    bool separate, readonly;
    std::string fs;
    std::string said;  // at INFO, of the gate that changed what the layout asks for
  };
  // Without gates nothing names a constraint or a version.
  const auto left_out = [](std::string constraint_and_version) {
    return "level=INFO msg=\"the disk layout's /usr partition is left out, /usr stays on the root "
           "file system: its version gate is off\" gate=lumora-usr-readonly " +
           constraint_and_version + "\n";
  };
  const std::string as_ext4 =
      "level=INFO msg=\"/usr is made as Ext4, not the Erofs the disk layout asks for: its version "
      "gate is off\" gate=lumora-usr-erofs constraint=\">= 1.37.0\" kubernetes=v1.36.0\n";
  // The same read-only Erofs layout moves through four gate states. With null gates or 1.35.0 it
  // loses its /usr and logs that once; with 1.36.0 it keeps a read-only /usr but as Ext4, with the
  // other message; with 1.37.0 it gets Erofs and logs nothing. The remaining rows show that an
  // unnamed file system becomes Ext4 silently, and that the mode "readonly" does not count as
  // "ReadOnly".
  const std::vector<Case> cases = {
      {"no layout", nullptr, both.get(), false, false, "Ext4", ""},
      {"layout without usr", plain, both.get(), false, false, "Ext4", ""},
      {"erofs without gates", layout("ReadOnly", "Erofs"), nullptr, false, false, "Ext4", left_out("constraint=\"\" kubernetes=\"\"")},
      {"erofs before the gates", layout("ReadOnly", "Erofs"), none.get(), false, false, "Ext4",
       left_out("constraint=\">= 1.36.0\" kubernetes=v1.35.0")},
      {"erofs with read-only gate only", layout("ReadOnly", "Erofs"), readonly.get(), true, true, "Ext4", as_ext4},
      {"erofs with both gates", layout("ReadOnly", "Erofs"), both.get(), true, true, "Erofs", ""},
      {"read-write ext4", layout("ReadWrite", "Ext4"), both.get(), true, false, "Ext4", ""},
      {"no file system named", layout("ReadOnly", ""), readonly.get(), true, true, "Ext4", ""},
      {"mode compared exactly", layout("readonly", "Xfs"), both.get(), true, false, "Xfs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A new capture for each case, so the text compared holds only this case's lines; an empty
      // expectation means that nothing was logged.
      platform::testing::CapturedLog log;
      LogGatedUsr(c.layout.get(), c.gates);
      EXPECT_EQ(log.str(), c.said);
    }
    EXPECT_EQ(EffectiveNeedsSeparateUsr(c.layout.get(), c.gates), c.separate);
    EXPECT_EQ(EffectiveLumoraUsrReadOnly(c.layout.get(), c.gates), c.readonly);
    EXPECT_EQ(EffectiveUsrFilesystem(c.layout.get(), c.gates), c.fs);
  }
  // The ungated queries take no gates at all. A Usr with an empty mode and file system still
  // counts as separate, since only its presence matters.
  EXPECT_TRUE(NeedsSeparateUsr(layout("", "").get()));
  EXPECT_TRUE(IsUsrReadOnly(layout("ReadOnly", "").get()));
  EXPECT_FALSE(IsUsrReadOnly(plain.get()));
}

TEST(DiskSizeBytesTest, MebibytesAsBytes) {
  auto specs = Specs(types::VariantUbuntu2204);
  // A reference into the specification, so each SizeMB set in the loop is what DiskSizeBytes reads
  // next.
  auto& disk = dynamic_cast<types::BaseBakeSpecs&>(*specs).DiskSpec;
  // The last row goes beyond 64 bits: INT64_MAX times 1048576 must come out exact, not wrapped.
  for (auto [mb, text] : std::vector<std::pair<int64_t, std::string>>{
           {20480, "21474836480"}, {1, "1048576"}, {0, "0"}, {-5, "0"}, {INT64_MAX, "9671406556917033396600832"}}) {
    disk.SizeMB = mb;
    EXPECT_EQ(DiskSizeBytes(*specs), text) << mb;
  }
}

}  // namespace
}  // namespace internal::bakery
