/*
 * Checks the registry through its public functions: the listed entries, the defaults that each
 * variant's factory produces, and the way NewSpecs applies options and reports errors. Expected
 * values are written out in tables here, so a new variant or a changed default needs a matching
 * edit. Images are matched by pattern, which leaves registry hosts and digests free to change.
 */
#include "pkg/types/variants.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/gojson/gojson.h"

namespace pkg::types {
namespace {

namespace errors = platform::errors;

// Gives a specification as text, so that two of them can be compared in one step.
std::string JSONOf(const AnyBakeSpecs& s) { return platform::gojson::Marshal(s.ToJSON()); }

TEST(VariantsTest, ListIsOrderedByID) {
  struct Want {
    const char* id;
    const char* description;
    const char* since;
  };
  // Sorted by ID, not by order of registration: the immutable variant comes before the snapshot
  // one although it is registered after it, and "lumora-5" precedes both because it is their
  // prefix.
  const Want want[] = {
      {"lumora-5", "Lumora OS 5.0 - Standard variant", "v3.5.0"},
      {"lumora-5-immutable", "Lumora OS 5.0 - Immutable /usr partition", "v3.7.0"},
      {"lumora-5-snapshot", "Lumora OS 5.0 - Snapshot pinned for reproducible builds", "v3.6.0"},
      {"rhel-9", "Red Hat Enterprise Linux 9", "v3.6.0"},
      {"ubuntu-22.04", "Ubuntu 22.04 LTS", "v3.5.0"},
      {"ubuntu-24.04", "Ubuntu 24.04 LTS", "v3.8.0"},
      {"windows-2022", "Windows Server 2022", "v3.5.0"},
  };
  const auto list = ListVariants();
  // Fatal on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].ID.String(), want[i].id);
    EXPECT_EQ(list[i].Description, want[i].description);
    EXPECT_EQ(list[i].Since, want[i].since);
    EXPECT_FALSE(list[i].Deprecated);
    EXPECT_EQ(list[i].DepMessage, "");
    // An empty std::function would throw when NewSpecs calls it.
    ASSERT_TRUE(list[i].Defaults);
  }
}

TEST(VariantsTest, DefaultsOfEveryVariant) {
  struct Want {
    const char* id;
    const char* os;
    const char* version;
    const char* image;  // pattern of the OS base image
    int64_t size_mb;
    const char* image_name;
  };
  // All three Lumora variants expect the same image name, since the name prefix is "lumora-5"
  // whatever the ID.
  const Want want[] = {
      {"lumora-5", "lumora", "5", R"(.+/lumora@sha256:[0-9a-f]{64})", 20480, "lumora-5-amd64-v1.36.0---corvan.1-dev.1"},
      {"lumora-5-snapshot", "lumora", "5", R"(.+/lumora@sha256:[0-9a-f]{64})", 20480,
       "lumora-5-amd64-v1.36.0---corvan.1-dev.1"},
      {"lumora-5-immutable", "lumora", "5", R"(.+/lumora@sha256:[0-9a-f]{64})", 20480,
       "lumora-5-amd64-v1.36.0---corvan.1-dev.1"},
      {"ubuntu-22.04", "ubuntu", "22.04", R"([^/]+/canonical/corvan-qks-images/ubuntu:22\.04\.20260515)", 20480,
       "ubuntu-2204-amd64-v1.36.0---corvan.1-dev.1"},
      {"ubuntu-24.04", "ubuntu", "24.04", R"([^/]+/canonical/corvan-qks-images/ubuntu:24\.04\.20260421)", 20480,
       "ubuntu-2404-amd64-v1.36.0---corvan.1-dev.1"},
      {"rhel-9", "rhel", "9", R"(.+/rhel@sha256:[0-9a-f]{64})", 20480, "rhel-9-amd64-v1.36.0---corvan.1-dev.1"},
      {"windows-2022", "windows", "2022", R"(C:\\Users\\Administrator\\isos\\windows-2022\.iso)", 61440,
       "windows-2022-amd64-v1.36.0---corvan.1-dev.1"},
  };
  // The version is spelled out, so a new Kubernetes release must be entered here and in the image
  // names above.
  const std::regex k8s(R"([^/]+/[^/]+/kubernetes_distribution/kubernetes-distribution-image:v1\.36\.0_corvan\.1-dev\.1)");
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    auto specs = NewSpecs(w.id);
    ASSERT_TRUE(specs.has_value()) << specs.error().Message();
    const AnyBakeSpecs& s = **specs;
    EXPECT_EQ(s.Variant().String(), w.id);
    EXPECT_EQ(s.OS().Name, w.os);
    EXPECT_EQ(s.OS().Version, w.version);
    // regex_match must cover the whole string, so text before or after the pattern fails the
    // check.
    EXPECT_TRUE(std::regex_match(s.OS().Image, std::regex(w.image))) << s.OS().Image;
    EXPECT_TRUE(std::regex_match(s.Kubernetes().Image, k8s)) << s.Kubernetes().Image;
    EXPECT_EQ(s.Disk().SizeMB, w.size_mb);
    EXPECT_EQ(s.Metadata().Name, w.image_name);
    EXPECT_EQ(s.BakeMode(), "");
    EXPECT_EQ(s.OVF().DravoVersion, 0);
    EXPECT_TRUE(s.OVF().Properties.empty());
    // Wrapped in std::string to compare the text; two char pointers would compare addresses. The
    // immutable variant has a layout, which its own test examines.
    if (w.id != std::string("lumora-5-immutable")) {
      EXPECT_EQ(s.Disk().Layout, nullptr);
    }

    const std::string family = w.os;
    // Comparing two booleans checks both directions: the right type must match, and the other
    // three casts must give null.
    EXPECT_EQ(family == "lumora", dynamic_cast<const LumoraBakeSpecs*>(&s) != nullptr);
    EXPECT_EQ(family == "ubuntu", dynamic_cast<const UbuntuBakeSpecs*>(&s) != nullptr);
    EXPECT_EQ(family == "rhel", dynamic_cast<const RhelBakeSpecs*>(&s) != nullptr);
    EXPECT_EQ(family == "windows", dynamic_cast<const WindowsBakeSpecs*>(&s) != nullptr);
    // Skipped for a specification that does not offer the Linux interface.
    if (const auto* linux_specs = dynamic_cast<const AnyLinuxBakeSpecs*>(&s)) {
      EXPECT_TRUE(linux_specs->Packages().Present.empty());
      EXPECT_TRUE(linux_specs->Repositories().Repomds.empty());
      EXPECT_EQ(linux_specs->Repositories().BaseRepoLifecycle, "");
      EXPECT_EQ(linux_specs->Details(), "");
    }
  }
  // Every variant bakes the same Kubernetes image.
  EXPECT_EQ((*NewSpecs(VariantWindows2022))->Kubernetes().Image, (*NewSpecs(VariantLumora5))->Kubernetes().Image);
}

TEST(VariantsTest, ImmutableLumoraHasAReadOnlyUsrWithoutFileSystems) {
  auto specs = NewSpecs(VariantLumora5Immutable);
  ASSERT_TRUE(specs.has_value());
  const auto* lumora = dynamic_cast<const LumoraBakeSpecs*>(specs->get());
  ASSERT_NE(lumora, nullptr);
  const auto& layout = lumora->Disk().Layout;
  // These two checks are fatal because the lines after them dereference the pointers.
  ASSERT_NE(layout, nullptr);
  ASSERT_NE(layout->Usr, nullptr);
  EXPECT_EQ(layout->Usr->Mode, "ReadOnly");
  EXPECT_EQ(layout->Usr->Filesystem, "");
  EXPECT_EQ(layout->Root, "");
  EXPECT_EQ(lumora->SnapshotRepoURL, "");
  EXPECT_EQ(lumora->SnapshotUpdateNumber, "");
}

TEST(VariantsTest, SnapshotVariantDiffersOnlyInItsID) {
  auto standard = NewSpecs(VariantLumora5);
  auto snapshot = NewSpecs(VariantLumora5Snapshot);
  ASSERT_TRUE(standard && snapshot);
  // VariantID is checked and then erased from both objects, so the remaining fields must give
  // identical text. If the snapshot variant gets defaults of its own, this comparison has to
  // change.
  auto a = (*standard)->ToJSON(), b = (*snapshot)->ToJSON();
  EXPECT_EQ(a["VariantID"], "lumora-5");
  EXPECT_EQ(b["VariantID"], "lumora-5-snapshot");
  a.erase("VariantID");
  b.erase("VariantID");
  EXPECT_EQ(platform::gojson::Marshal(a), platform::gojson::Marshal(b));
}

TEST(VariantsTest, EachCallGivesAnIndependentSpecification) {
  auto first = NewSpecs(VariantLumora5Immutable);
  auto second = NewSpecs(VariantLumora5Immutable);
  ASSERT_TRUE(first && second);
  // Taken before the first specification is edited, as the reference for the second.
  const std::string before = JSONOf(**second);
  auto& changed = dynamic_cast<LumoraBakeSpecs&>(**first);
  changed.DiskSpec.SizeMB = 1;
  // The layout is held through a shared_ptr, so this write would also appear in the second
  // specification if the factory handed out one common layout.
  changed.DiskSpec.Layout->Usr->Filesystem = PartitionFilesystemErofs;
  changed.OVFSpec.Properties.Mutable()["k"] = "v";
  changed.PackageSpec.Present.push_back({"vim", ""});
  EXPECT_EQ(JSONOf(**second), before);
  // Proves that the edits are visible in the JSON; without this, the check above could pass for a
  // text that leaves them out.
  EXPECT_NE(JSONOf(**first), before);
}

TEST(VariantsTest, OptionsRunInOrderAndAllFailuresAreReported) {
  // The options append to this list by reference, which records both that they ran and in what
  // order.
  std::vector<std::string> ran;
  auto rename = [&](AnyBakeSpecs& s) -> errors::Status {
    ran.push_back("rename");
    dynamic_cast<BaseBakeSpecs&>(s).MetadataSpec.Name = "renamed";
    return {};
  };
  auto fail = [&](const char* what) {
    // what is captured by value because the outer call has returned by the time the option runs.
    return [&ran, what](AnyBakeSpecs&) -> errors::Status {
      ran.push_back(what);
      return errors::Fail(errors::New(std::string(what) + " failed"));
    };
  };
  // An option may itself consult the registry.
  auto nested = [&](AnyBakeSpecs&) -> errors::Status {
    // The count must equal the number of registered variants. The nested calls lock the registry's
    // mutex again, which works because NewSpecs released it before running the options.
    ran.push_back(ListVariants().size() == 7 && NewSpecs(VariantRHEL9) ? "nested" : "nested broken");
    return {};
  };

  auto ok = NewSpecs(VariantUbuntu2204, {rename, nested});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Metadata().Name, "renamed");
  EXPECT_EQ(ran, (std::vector<std::string>{"rename", "nested"}));

  // The same list is used again, so the names from the first call must go.
  ran.clear();
  // rename stands between two failing options to show that a failure stops neither it nor the last
  // one.
  auto bad = NewSpecs(VariantUbuntu2204, {fail("first"), rename, fail("second")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "rename", "second"}));
  EXPECT_EQ(bad.error().Message(),
            "failed to apply spec options for variant ubuntu-22.04: first failed\nsecond failed");
}

TEST(VariantsTest, FailedOptionErrorsStayRecognisable) {
  const errors::Error sentinel = errors::New("bad option");
  auto bad = NewSpecs(VariantRHEL9, {[&](AnyBakeSpecs&) -> errors::Status { return errors::Fail(sentinel); }});
  ASSERT_FALSE(bad.has_value());
  // The original error must be found through both the joining and the added message, so callers
  // can test for a cause without comparing text.
  EXPECT_TRUE(errors::Is(bad.error(), sentinel));
}

TEST(VariantsTest, UnknownVariants) {
  // Lookup is exact: other letter case, a trailing space, a bare family name and an empty ID all
  // fail. These IDs are printable, so the message shows them unquoted.
  for (const char* id : {"", "LUMORA-5", "Lumora-5", "lumora-6", "ubuntu-22.04 ", "lumora"}) {
    bool called = false;
    auto r = NewSpecs(id, {[&](AnyBakeSpecs&) -> errors::Status {
                        called = true;
                        return {};
                      }});
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().Message(), std::string("unknown variant: ") + id);
    // NewSpecs returns before its option loop when the ID is unknown.
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace pkg::types
