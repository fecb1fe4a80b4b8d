/*
 * Pins the contract of the disk assembly request and response: which fields validation demands,
 * the exact text and JSON forms, and how a bake specification becomes a request. Complete()
 * supplies a request that passes both validations, and the validation and text tests alter copies
 * of it. The bake test sets SOURCE_DATE_EPOCH in the process environment before it builds a
 * request and unsets it at the end.
 */
#include "internal/disk/assembly/assembly.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace internal::disk::assembly {
namespace {

namespace errors = platform::errors;

DiskAssembleSpecs Complete() {
  DiskAssembleSpecs s;
  s.DiskOutputPath = "cache/raw-disk.img";
  s.RootfsTarPath = "rootfs.tar";
  // 20 GiB, that is 20 * 1024 * 1024 * 1024; the value does not fit in 32 bits.
  s.DiskSizeBytes = 21474836480;
  s.OSName = "ubuntu";
  s.PartitionLayout = PartitionLayoutStandard;
  return s;
}

// The messages are compared whole, so the order of the lines counts as well: path, size, os,
// layout and, for the tar export, the archive last.
TEST(DiskAssembleSpecsTest, ValidateReportsEveryMissingField) {
  const std::string header = "disk/disk_assemble_specs: validation failed\n";
  const std::string path = "disk/disk_assemble_specs: disk output path not provided";
  const std::string size = "disk/disk_assemble_specs: disk size must be > 0";
  const std::string os = "disk/disk_assemble_specs: os name not provided";
  const std::string layout = "disk/disk_assemble_specs: partition layout not provided";
  const std::string tar = "disk/disk_assemble_specs: rootfs tar path not provided";
  struct Case {
    std::string name;
    DiskAssembleSpecs specs;
    std::string validate;  // empty: passes
    // Expected message of ValidateForTarExport(), which also demands the archive path; empty means
    // it passes.
    std::string tar_export;
    std::vector<errors::Error> sentinels;
  };
  DiskAssembleSpecs negative = Complete();
  // A negative size must fail like zero does, so the check cannot be a mere test for a missing
  // value.
  negative.DiskSizeBytes = -1;
  DiskAssembleSpecs no_tar = Complete();
  no_tar.RootfsTarPath.clear();
  DiskAssembleSpecs odd_layout = Complete();
  // Validation asks only that the layout is not empty; an unknown name such as this one passes.
  odd_layout.PartitionLayout = "sideways";
  const std::vector<Case> cases = {
      {"complete", Complete(), "", "", {}},
      {"layout value is not checked", odd_layout, "", "", {}},
      {"every field empty",
       DiskAssembleSpecs{},
       header + path + "\n" + size + "\n" + os + "\n" + layout,
       header + path + "\n" + size + "\n" + os + "\n" + layout + "\n" + tar,
       {ErrSpecsValidationFailed, ErrDiskOutputPathMissing, ErrDiskSizeNotPositive,
        ErrOSNameMissing, ErrPartitionLayoutMissing, ErrRootfsTarPathMissing}},
      {"negative size",
       negative,
       header + size,
       header + size,
       {ErrSpecsValidationFailed, ErrDiskSizeNotPositive}},
      {"only the archive is missing", no_tar, "", tar, {ErrRootfsTarPathMissing}},
  };
  // When the archive is the sole missing field, the tar export reports that error bare, without
  // the header line. With other fields missing, it becomes the last line under the shared header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = c.specs.Validate();
    EXPECT_EQ(v ? "" : v.error().Message(), c.validate);
    auto t = c.specs.ValidateForTarExport();
    EXPECT_EQ(t ? "" : t.error().Message(), c.tar_export);
    // Cases that pass list no sentinels, so t.error() is not touched on a successful result here.
    for (const auto& sentinel : c.sentinels)
      EXPECT_TRUE(errors::Is(t.error(), sentinel)) << sentinel.Message();
  }
}

// The layout name is compared with case, and an empty layout does not count as immutable.
TEST(DiskAssembleSpecsTest, IsImmutableIsExact) {
  for (auto [layout, want] : std::vector<std::pair<std::string, bool>>{
           {"immutable", true}, {"Immutable", false}, {"standard", false}, {"", false}}) {
    DiskAssembleSpecs s;
    s.PartitionLayout = layout;
    EXPECT_EQ(s.IsImmutable(), want) << layout;
  }
  EXPECT_EQ(Complete().GetSpecsID(), "assembly.DiskAssembleSpecs");
  EXPECT_EQ(Complete().GetSpecsName(), "disk_assemble");
}

TEST(DiskAssembleSpecsTest, String) {
  DiskAssembleSpecs s = Complete();
  // Positional values follow the field order of ReproducibleConfig: source date, root, boot, EFI,
  // /usr. A reordering there would show up in the expected text below.
  s.Reproducible = {42, "r", "b", "e", "u"};
  EXPECT_EQ(
      s.String(),
      "DiskAssembleSpecs:\n"
      "  DiskOutputPath:  cache/raw-disk.img\n"
      "  RootfsTarPath:   rootfs.tar\n"
      "  DiskSizeBytes:   21474836480\n"
      "  OSName:          ubuntu\n"
      "  PartitionLayout: standard\n"
      "  GRUBConfig:      {KernelParameters:[]}\n"
      "  Reproducible:    {SourceDateEpoch:42 FilesystemUUID:r BootUUID:b EFIUUID:e UsrUUID:u}\n");
  // Several parameters are printed with one space between them and no quotes.
  s.GRUBConfig.KernelParameters = {"a=1", "b=2"};
  EXPECT_NE(s.String().find("  GRUBConfig:      {KernelParameters:[a=1 b=2]}\n"),
            std::string::npos);
}

TEST(DiskAssembleSpecsTest, FromBakeSpecs) {
  // A fixed source date keeps the clock out of the request; line by line the loop expects this
  // same 100 back.
  setenv("SOURCE_DATE_EPOCH", "100", 1);
  struct Case {
    std::string name;
    std::shared_ptr<pkg::types::DiskLayout> layout;
    std::string want_layout;
  };
  auto with_usr = std::make_shared<pkg::types::DiskLayout>();
  // An empty PartitionSpecs is enough: the presence of Usr selects the immutable layout, not its
  // contents.
  with_usr->Usr = std::make_shared<pkg::types::PartitionSpecs>();
  auto root_only = std::make_shared<pkg::types::DiskLayout>();
  // Guards against taking just any layout object as a sign of a separate /usr.
  root_only->Root = pkg::types::PartitionFilesystemXfs;
  const std::vector<Case> cases = {
      {"no layout", nullptr, "standard"},
      {"layout without /usr", root_only, "standard"},
      {"layout with /usr", with_usr, "immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkg::types::RhelBakeSpecs spec;
    spec.OSSpecs.Name = "rhel";
    spec.DiskSpec.SizeMB = 3;
    spec.DiskSpec.Layout = c.layout;
    spec.KernelSpec.Parameters.push_back({"console", "ttyS0"});
    // A parameter without a value keeps its equals sign, so this one is expected as "quiet=".
    spec.KernelSpec.Parameters.push_back({"quiet", ""});
    DiskAssembleSpecs s = DiskAssembleSpecsFromBakeSpecs(spec, "out.img", "in.tar");
    EXPECT_EQ(s.DiskOutputPath, "out.img");
    EXPECT_EQ(s.RootfsTarPath, "in.tar");
    // SizeMB counts units of 1048576 bytes, so 3 becomes 3145728.
    EXPECT_EQ(s.DiskSizeBytes, 3 * 1048576);
    EXPECT_EQ(s.OSName, "rhel");
    EXPECT_EQ(s.PartitionLayout, c.want_layout);
    EXPECT_EQ(s.GRUBConfig.KernelParameters.Items(),
              (std::vector<std::string>{"console=ttyS0", "quiet="}));
    EXPECT_EQ(s.Reproducible.SourceDateEpoch, 100);
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

TEST(DiskAssembleResponseTest, TextAndJSONForms) {
  DiskAssembleResponse r("cache/raw-disk.img", "ab12", SpecsID, StatusPass);
  // The getters are called through the base interface, while r stays at hand for changing a field
  // further down.
  const AnyDiskAssembleResponse& any = r;
  EXPECT_EQ(any.GetVMDKPath(), "cache/raw-disk.img");
  EXPECT_EQ(any.GetChecksum(), "ab12");
  EXPECT_EQ(any.GetSpecsID(), "assembly.DiskAssembleSpecs");
  EXPECT_EQ(any.GetStatus(), "pass");
  EXPECT_EQ(any.String(),
            "DiskAssembleResponse:\n"
            "  VMDKPath: cache/raw-disk.img\n"
            "  Checksum: ab12\n"
            "  SpecsID:  assembly.DiskAssembleSpecs\n"
            "  Status:   pass\n");
  // The key order, the two-space indent and the absence of a final newline are all part of the
  // expected form.
  const std::string json =
      "{\n"
      "  \"vmdk_path\": \"cache/raw-disk.img\",\n"
      "  \"checksum\": \"ab12\",\n"
      "  \"specs_id\": \"assembly.DiskAssembleSpecs\",\n"
      "  \"status\": \"pass\"\n"
      "}";
  EXPECT_EQ(any.MarshalJSON().value(), json);
  EXPECT_EQ(any.ToJSON().value(), json);
  r.VMDKPath = "a<b>&c";
  EXPECT_NE(r.ToJSON().value().find(R"("a\u003cb\u003e\u0026c")"), std::string::npos);
}

}  // namespace
}  // namespace internal::disk::assembly
