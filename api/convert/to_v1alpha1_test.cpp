/*
 * Checks the specification-to-Image conversion in two ways. The first tests set single fields on a
 * variant's defaults and compare the resulting JSON text, which also fixes key order and which
 * keys are left out. The last test writes whole specifications to a YAML file, reads them back
 * with FromConfigFile and compares the two specifications. Before that comparison
 * AcceptWhatTheFormatCannotHold copies over the fields that cannot survive the trip, so a
 * difference that remains is a real loss.
 */
#include "api/convert/to_v1alpha1.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "api/convert/convert.h"
#include "api/v1alpha1/writer.h"
#include "pkg/types/variants.h"
#include "platform/gojson/gojson.h"
#include "platform/testing/testing.h"

namespace api::convert {
namespace {

namespace types = pkg::types;
using Json = nlohmann::ordered_json;

// An unknown id is recorded as a test failure and gives a null pointer, since a helper that
// returns a value cannot use ASSERT.
std::unique_ptr<types::AnyBakeSpecs> Defaults(const char* id) {
  auto s = types::NewSpecs(id);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// The written spec section of specs, as the configuration tools encode it.
Json SpecJSON(const types::AnyBakeSpecs& specs) {
  auto img = ToV1Alpha1(&specs);
  EXPECT_TRUE(img.has_value()) << img.error().Message();
  // A failed conversion has been recorded above; the null JSON returned here lets the caller's own
  // checks run on without dereferencing an error.
  if (!img) return {};
  return v1alpha1::ToJSON(**img)["spec"];
}

TEST(ToV1Alpha1, HeadAndCommonKeys) {
  auto specs = Defaults("lumora-5-immutable");
  auto img = ToV1Alpha1(specs.get());
  ASSERT_TRUE(img.has_value());
  // Comparing the full text fixes the order of the keys as well as their values. The two image
  // references are taken from the specification, so a change of default image does not break the
  // test. An empty gandrelPath is written, while an empty virtualSwitch is left out.
  EXPECT_EQ(v1alpha1::MarshalJSON(**img),
            R"({"kind":"Image","apiVersion":"imageconfiguration.corvan.com/v1alpha1",)"
            R"("metadata":{"name":"lumora-5-amd64-v1.36.0---corvan.1-dev.1","creationTimestamp":null},)"
            R"("spec":{"osSpec":{"name":"lumora","version":"5","image":")" +
                specs->OS().Image + R"(","gandrelPath":""},"kubernetesSpec":{"image":")" + specs->Kubernetes().Image +
                R"("},"diskSize":"20Gi","diskLayout":{"usr":{"mode":"ReadOnly"}}}})");

  auto none = ToV1Alpha1(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "specs cannot be nil");
}

TEST(ToV1Alpha1, DiskSizeAndLayout) {
  struct Case {
    int64_t size_mb;
    std::shared_ptr<types::DiskLayout> layout;
    const char* want;  // diskSize and diskLayout as JSON
  };
  // A layout with only a root file system: the layout object appears, but nothing inside it, which
  // is the "diskLayout":{} case below.
  auto no_usr = std::make_shared<types::DiskLayout>();
  no_usr->Root = "Xfs";  // has no key
  auto usr = std::make_shared<types::DiskLayout>();
  usr->Usr = std::make_shared<types::PartitionSpecs>(types::PartitionSpecs{"ReadWrite", "Erofs"});
  // The size is written with the largest binary unit that divides it evenly. 20480 MB is 20 * 1024
  // and becomes 20Gi, 20000 MB is no multiple of 1024 and stays 20000Mi, and 1048576 MB is 1024 *
  // 1024 and becomes 1Ti. Zero has no unit.
  const Case cases[] = {
      {20480, nullptr, R"({"diskSize":"20Gi"})"},
      {20000, nullptr, R"({"diskSize":"20000Mi"})"},
      {1, nullptr, R"({"diskSize":"1Mi"})"},
      {0, nullptr, R"({"diskSize":"0"})"},
      {1048576, no_usr, R"({"diskSize":"1Ti","diskLayout":{}})"},
      {61440, usr, R"({"diskSize":"60Gi","diskLayout":{"usr":{"mode":"ReadWrite","filesystem":"Erofs"}}})"},
  };
  for (const auto& c : cases) {
    auto specs = Defaults("rhel-9");
    // The fields set here belong to the base class, while Defaults returns the abstract type,
    // hence the cast. The reference form throws if the type is wrong instead of giving null.
    auto& base = dynamic_cast<types::BaseBakeSpecs&>(*specs);
    base.DiskSpec.SizeMB = c.size_mb;
    base.DiskSpec.Layout = c.layout;
    Json spec = SpecJSON(*specs);
    Json got = Json::object();
    // Only the two keys under test are copied, in a fixed order, so other defaults of the variant
    // do not enter the expected text.
    for (const char* key : {"diskSize", "diskLayout"})
      if (spec.contains(key)) got[key] = spec[key];
    EXPECT_EQ(got.dump(), c.want) << c.size_mb;
  }
  // Sizes whose bytes overflow are refused rather than written wrapped.
  for (int64_t huge : {std::numeric_limits<int64_t>::max(), int64_t{1} << 43, std::numeric_limits<int64_t>::min()}) {
    // Of these sizes 1 << 43 is the boundary: multiplied by 2^20 it is exactly 2^63, the first
    // positive value that does not fit. The other two are the ends of the range.
    auto specs = Defaults("rhel-9");
    dynamic_cast<types::BaseBakeSpecs&>(*specs).DiskSpec.SizeMB = huge;
    auto img = ToV1Alpha1(specs.get());
    ASSERT_FALSE(img) << huge;
    EXPECT_EQ(img.error().Message(), fmt::format("disk size {} MB is out of range", huge));
  }
  EXPECT_FALSE(toDiskLayout(nullptr).has_value());
}

TEST(ToV1Alpha1, SectionsOnlyWhenThereIsSomethingForThem) {
  // The Lumora default: no OVF section (version 0), no packages, no repositories.
  Json lumora = SpecJSON(*Defaults("lumora-5"));
  for (const char* key : {"customOVFProperties", "packages", "repositorySpec", "windowsProperties", "sysctls"})
    EXPECT_FALSE(lumora.contains(key)) << key;

  // A snapshot URL alone makes a repository section holding only the pin; the update number
  // has no key.
  auto snap = Defaults("lumora-5-snapshot");
  // Each field set here either reaches one expected key or must vanish. Of the four OVF values
  // only the version, 19, is written; the property map, 4 and 2048 are dropped.
  auto& l = dynamic_cast<types::LumoraBakeSpecs&>(*snap);
  l.SnapshotRepoURL = "https://snap.example/lumora/5";
  l.SnapshotUpdateNumber = "42";
  l.OVFSpec = types::OVFSpecs{19, types::StringMap(std::map<std::string, std::string>{{"p", "v"}}), 4, 2048};
  l.RepoSpecs.NuGets.push_back({"n", "https://nuget"});  // has no key and makes no section
  Json s = SpecJSON(*snap);
  EXPECT_EQ(s["repositorySpec"].dump(), R"({"snapshotPin":"https://snap.example/lumora/5"})");
  EXPECT_EQ(s["customOVFProperties"].dump(), R"({"dravo":{"version":19}})");
  // The search runs over the text of the whole spec section, so no other value in it may contain
  // these digits.
  EXPECT_EQ(s.dump().find("42"), std::string::npos);

  // An Ubuntu timestamp is the pin too.
  auto ubuntu = Defaults("ubuntu-22.04");
  // The timestamp lives in a field of the Ubuntu class, not the one Lumora uses, yet it must land
  // under the same snapshotPin key.
  dynamic_cast<types::UbuntuBakeSpecs&>(*ubuntu).SnapshotTimestamp = "20250101T000000Z";
  EXPECT_EQ(SpecJSON(*ubuntu)["repositorySpec"].dump(), R"({"snapshotPin":"20250101T000000Z"})");

  // Windows without accounts or registries still writes its properties, and no Linux keys.
  auto win = Defaults("windows-2022");
  Json w = SpecJSON(*win);
  // An empty object rather than a missing key: the section is present, and its unset list and
  // false flag are left out.
  EXPECT_EQ(w["windowsProperties"].dump(), "{}");
  EXPECT_EQ(w["osSpec"]["gandrelPath"], "");
  for (const char* key : {"packages", "repositorySpec", "sysctls", "kernelParameters", "services", "windowsRegistries"})
    EXPECT_FALSE(w.contains(key)) << key;
}

TEST(ToV1Alpha1, LinuxListsInOrder) {
  auto specs = Defaults("rhel-9");
  auto& r = dynamic_cast<types::RhelBakeSpecs&>(*specs);
  // Only the absent list is filled, so the expected section has no "present" key at all.
  r.PackageSpec.Absent.push_back({"nano", ""});
  // The two entries show which zero values are written. For "off", a false sslVerify, priority 0
  // and empty snapshot disappear, but enabled stays as false, because the configuration keeps it
  // as an optional value that is set.
  r.RepoSpecs.Repomds.push_back({"off", "https://a", false, false, 0, "", false});
  r.RepoSpecs.Repomds.push_back({"on", "https://b", true, true, 10, "https://snap/$basearch", true});
  r.RepoSpecs.CustomRepoLifecycle = "remove";
  r.SysctlList.push_back({"vm.swappiness", "10"});
  // The specification calls this field a key, the configuration calls it a name; the empty value
  // is left out.
  r.KernelSpec.Parameters.push_back({"quiet", ""});
  r.ServiceList.push_back({"a.service", "", "", false});
  r.ServiceList.push_back({"b.service", "enabled", "unmasked", true});
  Json s = SpecJSON(*specs);
  EXPECT_EQ(s["packages"].dump(), R"({"absent":[{"name":"nano"}]})");
  EXPECT_EQ(s["repositorySpec"].dump(),
            R"({"repomds":[{"name":"off","baseURL":"https://a","enabled":false},)"
            R"({"name":"on","baseURL":"https://b","enabled":true,"sslVerify":true,"priority":10,)"
            R"("snapshot":"https://snap/$basearch","skipMdFilelists":true}],"customRepoLifecycle":"remove"})");
  EXPECT_EQ(s["sysctls"].dump(), R"([{"key":"vm.swappiness","value":"10"}])");
  EXPECT_EQ(s["kernelParameters"].dump(), R"([{"name":"quiet"}])");
  EXPECT_EQ(s["services"].dump(),
            R"([{"name":"a.service"},{"name":"b.service","status":"enabled","mask":"unmasked","override":true}])");

  auto deb = Defaults("ubuntu-24.04");
  // The suites and components stay lists in their given order, and the snapshot choice is a plain
  // text value here, not a boolean.
  dynamic_cast<types::UbuntuBakeSpecs&>(*deb).RepoSpecs.Debs.push_back(
      {"d", "https://deb", {"noble"}, {"main", "universe"}, "https://key", "yes"});
  EXPECT_EQ(SpecJSON(*deb)["repositorySpec"].dump(),
            R"({"debs":[{"name":"d","url":"https://deb","suites":["noble"],"components":["main","universe"],)"
            R"("gpgKey":"https://key","snapshot":"yes"}]})");
}

TEST(ToV1Alpha1, WindowsSettings) {
  auto specs = Defaults("windows-2022");
  auto& w = dynamic_cast<types::WindowsBakeSpecs&>(*specs);
  w.WindowsSpec.GandrelPath = "C:\\tools\\g.exe";
  w.WindowsSpec.VirtualSwitch = "vs0";
  w.WindowsSpec.IgnoreGossFailures = true;
  w.WindowsSpec.Accounts.push_back({"admin", "pw", "d", "Admin", "Administrators"});
  // An integer value of 0 must be written, since a registry entry set to zero differs from one
  // with no integer; the empty string value is left out.
  w.WindowsSpec.Registries.push_back({"HKLM\\X", "n", "DWORD", "", 0});
  Json s = SpecJSON(*specs);
  EXPECT_EQ(s["osSpec"]["gandrelPath"], "C:\\tools\\g.exe");
  EXPECT_EQ(s["osSpec"]["virtualSwitch"], "vs0");
  EXPECT_EQ(s["windowsProperties"].dump(),
            R"({"localAccounts":[{"name":"admin","password":"pw","description":"d","displayName":"Admin",)"
            R"("group":"Administrators"}],"ignoreGossFailures":true})");
  EXPECT_EQ(s["windowsRegistries"].dump(), R"([{"key":"HKLM\\X","name":"n","type":"DWORD","integerValue":0}])");
}

// What the configuration cannot hold, or what its reader fills in, set on the specification
// read back from the values of the original, so that the rest must match exactly.
void AcceptWhatTheFormatCannotHold(const types::AnyBakeSpecs& original, types::AnyBakeSpecs& read) {
  auto& o = dynamic_cast<const types::BaseBakeSpecs&>(original);
  auto& r = dynamic_cast<types::BaseBakeSpecs&>(read);
  r.VariantID = o.VariantID;  // every Lumora file reads as lumora-5
  // The version has to be checked before the next statement overwrites the whole OVF section. A
  // version of 0 is never written, so the reader supplies 21; any other version must come back
  // unchanged.
  EXPECT_EQ(r.OVFSpec.DravoVersion, o.OVFSpec.DravoVersion == 0 ? 21 : o.OVFSpec.DravoVersion);
  r.OVFSpec = o.OVFSpec;  // version 21 filled in; properties, CPUs and memory have no key
  r.BakeModeValue = o.BakeModeValue;
  // Only the root file system is copied. The usr partition has keys of its own and stays as read,
  // so the final comparison still tests it.
  if (o.DiskSpec.Layout && r.DiskSpec.Layout) r.DiskSpec.Layout->Root = o.DiskSpec.Layout->Root;
  if (auto* rl = dynamic_cast<types::BaseLinuxBakeSpecs*>(&r)) {
    auto& ol = dynamic_cast<const types::BaseLinuxBakeSpecs&>(original);
    // The reader's repository defaults: lifecycles, enabled repomds with priority 99 and SSL
    // verification; NuGets have no key. Files, layers and details have no key either.
    for (size_t i = 0; i < rl->RepoSpecs.Repomds.size(); ++i) {
      // Entries are paired by index, which relies on the reader keeping their order and adding
      // none.
      auto& m = rl->RepoSpecs.Repomds.Mutable()[i];
      const auto& om = ol.RepoSpecs.Repomds[i];
      // Priority may differ in one way only: 0 in the original may come back as 99. A 5 that came
      // back as 99 would fail here.
      EXPECT_TRUE(m.Priority == om.Priority || (om.Priority == 0 && m.Priority == 99)) << m.Name;
      // Verification may be switched on by the reader but not off: true in the original and false
      // after reading is an error.
      EXPECT_TRUE(m.SSLVerify || !om.SSLVerify) << m.Name;
      // Both values are overwritten only after the two checks above, which would otherwise compare
      // the original with itself.
      m.Priority = om.Priority;
      m.SSLVerify = om.SSLVerify;
    }
    rl->RepoSpecs.CustomRepoLifecycle = ol.RepoSpecs.CustomRepoLifecycle;
    rl->RepoSpecs.BaseRepoLifecycle = ol.RepoSpecs.BaseRepoLifecycle;
    rl->RepoSpecs.NuGets = ol.RepoSpecs.NuGets;
    rl->FileList = ol.FileList;
    rl->BriscoPackageLayersList = ol.BriscoPackageLayersList;
  }
  if (auto* rlumora = dynamic_cast<types::LumoraBakeSpecs*>(&r))
    rlumora->SnapshotUpdateNumber = dynamic_cast<const types::LumoraBakeSpecs&>(original).SnapshotUpdateNumber;
}

// Lists compare by content: the reader may give an empty list where the original had none.
std::string Canonical(const types::AnyBakeSpecs& s) {
  Json j = s.ToJSON();
  // A std::function rather than a plain lambda, because the body calls itself by name.
  std::function<void(Json&)> drop_nulls = [&](Json& v) {
    if (v.is_object()) {
      for (auto& [k, e] : v.items()) {
        // Nothing is removed: an empty array is replaced by null under the same key. A null and an
        // empty list therefore compare equal, while a key present on one side only still shows as
        // a difference.
        if (e.is_null() || (e.is_array() && e.empty())) e = nullptr;
        drop_nulls(e);
      }
    } else if (v.is_array()) {
      for (auto& e : v) drop_nulls(e);
    }
  };
  drop_nulls(j);
  return platform::gojson::Marshal(j, {.indent = " "});
}

// Takes a specification through every stage a real file passes: Image, YAML text, file, reader. A
// failure at conversion or reading is recorded and gives null, which the caller must check.
std::unique_ptr<types::AnyBakeSpecs> ThroughFile(const types::AnyBakeSpecs& specs, const std::string& dir) {
  auto img = ToV1Alpha1(&specs);
  EXPECT_TRUE(img.has_value());
  if (!img) return nullptr;
  auto yaml = v1alpha1::MarshalYAML(**img);
  EXPECT_TRUE(yaml.has_value());
  const std::string path = dir + "/config.yaml";
  // Every call reuses the same path, so the old text is truncated. The temporary stream closes at
  // the end of the statement, before the reader opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << yaml.value_or("");
  auto read = FromConfigFile(path);
  EXPECT_TRUE(read.has_value()) << read.error().Message() << "\n" << yaml.value_or("");
  return read ? std::move(*read) : nullptr;
}

TEST(ToV1Alpha1, RoundTripThroughTheReader) {
  platform::testing::ScopedEnv strict("BAKER_FF_ALLOW_UNKNOWN_FIELDS", nullptr);
  platform::testing::TempDir dir("to-v1alpha1");
  std::vector<std::unique_ptr<types::AnyBakeSpecs>> all;
  for (const auto& entry : types::ListVariants()) all.push_back(entry.Defaults());

  // Filled specifications besides the bare defaults.
  auto lumora = Defaults("lumora-5-immutable");
  auto& l = dynamic_cast<types::LumoraBakeSpecs&>(*lumora);
  l.SnapshotRepoURL = "https://snap.example/5";
  l.SnapshotUpdateNumber = "9";
  l.OVFSpec = types::OVFSpecs{20, types::StringMap(std::map<std::string, std::string>{{"a", "b"}}), 2, 4096};
  l.BakeModeValue = "custom";
  // This variant's defaults already have a layout with a usr partition, as the first test shows,
  // so both pointers can be followed without creating them.
  l.DiskSpec.Layout->Usr->Filesystem = "Erofs";
  l.DiskSpec.Layout->Root = "Xfs";
  l.PackageSpec.Present.push_back({"vim", "9.1"});
  l.PackageSpec.Absent.push_back({"nano", ""});
  // This entry has priority 0 and no verification, the values the reader replaces; the next has
  // its own priority and verification on, which must survive as they are.
  l.RepoSpecs.Repomds.push_back({"base", "https://r", false, false, 0, "", true});
  l.RepoSpecs.Repomds.push_back({"extra", "https://e", true, true, 5, "https://s", false});
  l.RepoSpecs.BaseRepoLifecycle = "remove";
  l.SysctlList.push_back({"k", "v"});
  l.KernelSpec.Parameters.push_back({"quiet", "1"});
  l.ServiceList.push_back({"x.service", "disabled", "masked", true});
  // Like the update number, bake mode and root file system above, the file list has no key; it is
  // here to show that its loss disturbs nothing else.
  l.FileList.push_back({"/src", "/etc/dst", 0600});
  all.push_back(std::move(lumora));

  auto ubuntu = Defaults("ubuntu-24.04");
  auto& u = dynamic_cast<types::UbuntuBakeSpecs&>(*ubuntu);
  u.SnapshotTimestamp = "20250101T000000Z";
  u.RepoSpecs.Debs.push_back({"d", "https://deb", {"noble"}, {"main"}, "https://key", "no"});
  all.push_back(std::move(ubuntu));

  auto windows = Defaults("windows-2022");
  auto& w = dynamic_cast<types::WindowsBakeSpecs&>(*windows);
  w.WindowsSpec.Accounts.push_back({"admin", "pw", "", "", "Administrators"});
  // Zero again, this time to show that the integer value survives the YAML text and the reader,
  // and is not taken for absent.
  w.WindowsSpec.Registries.push_back({"HKLM\\K", "n", "DWORD", "", 0});
  w.WindowsSpec.IgnoreGossFailures = true;
  w.WindowsSpec.VirtualSwitch = "vs";
  all.push_back(std::move(windows));

  for (const auto& specs : all) {
    SCOPED_TRACE(specs->Variant().String());
    auto read = ThroughFile(*specs, dir.path());
    ASSERT_TRUE(read);
    // This changes only the copy that was read, and must come before the comparison, which would
    // otherwise report the fields the format drops.
    AcceptWhatTheFormatCannotHold(*specs, *read);
    EXPECT_EQ(Canonical(*read), Canonical(*specs));
    // Passwords are redacted in the serialised form; compare them directly.
    if (auto* rw = dynamic_cast<types::WindowsBakeSpecs*>(read.get())) {
      for (size_t i = 0; i < rw->WindowsSpec.Accounts.size(); ++i) {
        EXPECT_EQ(rw->WindowsSpec.Accounts[i].Password,
                  dynamic_cast<const types::WindowsBakeSpecs&>(*specs).WindowsSpec.Accounts[i].Password);
      }
    }
  }
}

}  // namespace
}  // namespace api::convert
