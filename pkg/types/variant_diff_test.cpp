/*
 * Takes default specifications from the registry, changes chosen fields and checks the text
 * DiffFromVariant gives. Two helpers turn an error result into a test failure, so the cases work
 * with plain values. The cases fix the order of the lines, the fields left out of the comparison,
 * the quoting of unprintable text and the error for an unregistered variant.
 */
#include "pkg/types/variant_diff.h"

#include <gtest/gtest.h>

#include "pkg/types/variants.h"

namespace pkg::types {
namespace {

// A failed lookup records a non-fatal failure and gives null. The streamed message is evaluated
// only when the check fails, so error() is not called on a good result.
std::unique_ptr<AnyBakeSpecs> DiffDefaults(const char* id) {
  auto s = NewSpecs(id);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// On an error this returns an empty string, which matches neither form of the report.
std::string DiffReport(const AnyBakeSpecs& s) {
  auto r = DiffFromVariant(s);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

TEST(DiffFromVariant, ReportsTheHeadlineSettingsInOrder) {
  auto specs = DiffDefaults("lumora-5-snapshot");
  auto& lumora = dynamic_cast<LumoraBakeSpecs&>(*specs);
  // The fields are set in a different order from the report's, so the expected order can come only
  // from DiffFromVariant.
  lumora.SnapshotRepoURL = "https://snap.example/5";
  lumora.MetadataSpec.Name = "Mine";
  lumora.OVFSpec.DravoVersion = 21;
  lumora.DiskSpec.SizeMB = 40960;
  lumora.KubernetesSpec.Image = "k:2";
  lumora.OSSpecs.Image = "os:2";
  lumora.SnapshotUpdateNumber = "12";
  // lumora-5 and lumora-5-snapshot have the same default images. The string is copied out before
  // the temporary specification is destroyed at the end of the statement.
  const std::string k8s = dynamic_cast<BaseBakeSpecs&>(*DiffDefaults("lumora-5")).KubernetesSpec.Image;
  const std::string os = dynamic_cast<BaseBakeSpecs&>(*DiffDefaults("lumora-5")).OSSpecs.Image;
  EXPECT_EQ(DiffReport(*specs), "Differences from variant:\n"
                            "  OS Image: os:2 (variant: " + os + ")\n"
                            "  Kubernetes Image: k:2 (variant: " + k8s + ")\n"
                            "  Disk Size: 40960 MB (variant: 20480 MB)\n"
                            "  Dravo Version: 21 (variant: 0)\n"
                            "  Metadata Name: Mine (variant: lumora-5-amd64-v1.36.0---corvan.1-dev.1)\n"
                            "  Snapshot URL: https://snap.example/5 (variant: )\n"
                            "  Snapshot Update Number: 12 (variant: )");
}

TEST(DiffFromVariant, IgnoresWhatItDoesNotCompare) {
  for (const char* id : {"lumora-5", "ubuntu-24.04", "rhel-9", "windows-2022"}) {
    SCOPED_TRACE(id);
    auto specs = DiffDefaults(id);
    EXPECT_EQ(DiffReport(*specs), "No differences from variant configuration");
    auto& base = dynamic_cast<BaseBakeSpecs&>(*specs);
    base.OSSpecs.Name = "other";
    base.OSSpecs.Version = "99";
    base.DiskSpec.Layout = std::make_shared<DiskLayout>();
    base.OVFSpec.NumCPUs = 8;
    base.OVFSpec.MemoryMB = 1024;
    base.OVFSpec.Properties = StringMap(std::map<std::string, std::string>{{"a", "b"}});
    // Null for a specification that is not a BaseLinuxBakeSpecs, which then skips the list
    // changes.
    if (auto* linux_specs = dynamic_cast<BaseLinuxBakeSpecs*>(specs.get())) {
      linux_specs->PackageSpec.Present.push_back({"vim", ""});
      linux_specs->SysctlList.push_back({"a", "b"});
      linux_specs->ServiceList.push_back({"x.service", "", "", false});
    }
    EXPECT_EQ(DiffReport(*specs), "No differences from variant configuration");
    // Texts compare byte for byte.
    base.MetadataSpec.Name += " ";
    EXPECT_NE(DiffReport(*specs).find("Metadata Name: "), std::string::npos);
  }
}

// Values from a file reach a terminal: one holding a character that is not printable is quoted
// with escapes, on either side of the line; printable text, other scripts included, is shown as
// it is.
TEST(DiffFromVariant, ValuesWithUnprintableCharactersAreQuoted) {
  struct Row {
    std::string name;
    std::string shown;
  };
  // The explicit length 3 keeps the NUL and the b after it, which a plain literal would lose. The
  // last two rows stay unquoted: quotes and a backslash alone do not cause quoting, and a
  // correctly encoded U+FFFD is not a stray byte.
  const Row rows[] = {
      {"a\x1b[2Jb", R"("a\x1b[2Jb")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"x\xff\xfey", R"("x\xff\xfey")"},
      {"tab\there", R"("tab\there")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"del\x7f", R"("del\x7f")"},
      {"bidi\u202e", R"("bidi\u202e")"},
      {"img\u2019s \"q\" \\", "img\u2019s \"q\" \\"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    auto specs = DiffDefaults("lumora-5");
    dynamic_cast<BaseBakeSpecs&>(*specs).MetadataSpec.Name = row.name;
    EXPECT_EQ(DiffReport(*specs),
              "Differences from variant:\n  Metadata Name: " + row.shown + " (variant: lumora-5-amd64-v1.36.0---corvan.1-dev.1)")
        << row.shown;
  }
  // The snapshot URL is quoted in the same way: byte 0x07 becomes \a, while the empty default is
  // shown bare.
  auto specs = DiffDefaults("lumora-5");
  auto& lumora = dynamic_cast<LumoraBakeSpecs&>(*specs);
  lumora.SnapshotRepoURL = "https://snap.example/\x1b]0;title\x07";
  EXPECT_EQ(DiffReport(*specs), "Differences from variant:\n  Snapshot URL: \"https://snap.example/\\x1b]0;title\\a\" (variant: )");
}

TEST(DiffFromVariant, SnapshotLinesOnlyBetweenLumoraSpecs) {
  auto specs = DiffDefaults("ubuntu-22.04");
  // An Ubuntu specification fails the cast to LumoraBakeSpecs, so this field has no line in the
  // report.
  dynamic_cast<UbuntuBakeSpecs&>(*specs).SnapshotTimestamp = "20240101T000000Z";
  EXPECT_EQ(DiffReport(*specs), "No differences from variant configuration");
}

TEST(DiffFromVariant, UnregisteredVariantFails) {
  auto specs = DiffDefaults("rhel-9");
  // The object is still the one built for rhel-9, but the defaults are looked up by identifier, so
  // the call fails before a field is compared.
  dynamic_cast<BaseBakeSpecs&>(*specs).VariantID = "rhel-10";
  auto r = DiffFromVariant(*specs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to get default specs for variant rhel-10: unknown variant: rhel-10");
}

}  // namespace
}  // namespace pkg::types
