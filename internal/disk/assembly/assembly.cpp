/*
 * Turns a bake spec into the request for a disk assembler, checks such requests, and renders
 * requests and answers as text or JSON. DiskAssembleSpecsFromBakeSpecs copies and resolves the
 * plain fields first and derives the reproducible identifiers from them last. It does not
 * validate, so missing values surface only through Validate or ValidateForTarExport, which gather
 * their failures into one joined error instead of stopping at the first.
 */
#include "internal/disk/assembly/assembly.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/gojson/gojson.h"

namespace internal::disk::assembly {

namespace errors = platform::errors;

const errors::Error ErrSpecsValidationFailed =
    errors::New("disk/disk_assemble_specs: validation failed");
const errors::Error ErrDiskOutputPathMissing =
    errors::New("disk/disk_assemble_specs: disk output path not provided");
const errors::Error ErrRootfsTarPathMissing =
    errors::New("disk/disk_assemble_specs: rootfs tar path not provided");
const errors::Error ErrDiskSizeNotPositive =
    errors::New("disk/disk_assemble_specs: disk size must be > 0");
const errors::Error ErrOSNameMissing =
    errors::New("disk/disk_assemble_specs: os name not provided");
const errors::Error ErrPartitionLayoutMissing =
    errors::New("disk/disk_assemble_specs: partition layout not provided");

namespace {

// A spec with no layout, or a layout without Usr, falls back to standard; the layout is tested
// before it is dereferenced.
PartitionLayout ResolvePartitionLayout(const pkg::types::AnyBakeSpecs& spec) {
  const auto& layout = spec.Disk().Layout;
  return layout && layout->Usr ? PartitionLayoutImmutable : PartitionLayoutStandard;
}

GRUBConfig GRUBConfigFromBakeSpecs(const pkg::types::AnyBakeSpecs& spec) {
  GRUBConfig config;
  // The pointer form of dynamic_cast gives null for a spec that is not a Linux one, which then
  // gets a config without parameters.
  const auto* linux_spec = dynamic_cast<const pkg::types::AnyLinuxBakeSpecs*>(&spec);
  if (!linux_spec) return config;
  // Spec order is kept. Key "console" with value "ttyS0" becomes "console=ttyS0"; an empty value
  // still leaves the "=".
  for (const auto& p : linux_spec->Kernel().Parameters)
    config.KernelParameters.push_back(p.Key + "=" + p.Value);
  return config;
}

// Go's %+v of a record of texts and lists: {Name:value Name:[a b]}.
std::string PlusV(const GRUBConfig& c) {
  // Doubled braces are fmt's escape for literal ones, so parameters a=1 and b=2 print as
  // {KernelParameters:[a=1 b=2]}.
  return fmt::format("{{KernelParameters:[{}]}}", fmt::join(c.KernelParameters.Items(), " "));
}

std::string PlusV(const ReproducibleConfig& r) {
  return fmt::format("{{SourceDateEpoch:{} FilesystemUUID:{} BootUUID:{} EFIUUID:{} UsrUUID:{}}}",
                     r.SourceDateEpoch, r.FilesystemUUID, r.BootUUID, r.EFIUUID, r.UsrUUID);
}

}  // namespace

// The archive path is left out here because only the tar export needs it. The layout is tested for
// being empty, not for being a known name.
errors::Status DiskAssembleSpecs::Validate() const {
  std::vector<errors::Error> failed;
  if (DiskOutputPath.empty()) failed.push_back(ErrDiskOutputPathMissing);
  if (DiskSizeBytes <= 0) failed.push_back(ErrDiskSizeNotPositive);
  if (OSName.empty()) failed.push_back(ErrOSNameMissing);
  if (PartitionLayout.empty()) failed.push_back(ErrPartitionLayoutMissing);
  if (failed.empty()) return {};
  // Added only once something has failed, so the general error leads the specific ones and an
  // intact request yields none.
  failed.insert(failed.begin(), ErrSpecsValidationFailed);
  return errors::Fail(*errors::Join(failed));
}

errors::Status DiskAssembleSpecs::ValidateForTarExport() const {
  std::vector<errors::Error> collected;
  // Validate's joined error enters as a single entry. If only the archive path is missing, the
  // result holds ErrRootfsTarPathMissing without ErrSpecsValidationFailed, which Validate alone
  // adds.
  if (auto s = Validate(); !s) collected.push_back(s.error());
  if (RootfsTarPath.empty()) collected.push_back(ErrRootfsTarPathMissing);
  if (collected.empty()) return {};
  return errors::Fail(*errors::Join(collected));
}

std::string DiskAssembleSpecs::String() const {
  std::string out = "DiskAssembleSpecs:\n";
  out += fmt::format("  DiskOutputPath:  {}\n", DiskOutputPath);
  out += fmt::format("  RootfsTarPath:   {}\n", RootfsTarPath);
  out += fmt::format("  DiskSizeBytes:   {}\n", DiskSizeBytes);
  out += fmt::format("  OSName:          {}\n", OSName);
  out += fmt::format("  PartitionLayout: {}\n", PartitionLayout);
  out += fmt::format("  GRUBConfig:      {}\n", PlusV(GRUBConfig));
  out += fmt::format("  Reproducible:    {}\n", PlusV(Reproducible));
  return out;
}

DiskAssembleSpecs DiskAssembleSpecsFromBakeSpecs(const pkg::types::AnyBakeSpecs& spec,
                                                 std::string disk_output_path,
                                                 std::string rootfs_tar_path) {
  DiskAssembleSpecs specs;
  specs.DiskOutputPath = std::move(disk_output_path);
  specs.RootfsTarPath = std::move(rootfs_tar_path);
  // Counts in units of 1024 * 1024 bytes: a SizeMB of 10 becomes 10485760. Zero is carried through
  // and left for Validate to reject.
  specs.DiskSizeBytes = spec.Disk().SizeMB * 1024 * 1024;
  specs.OSName = spec.OS().Name;
  specs.PartitionLayout = ResolvePartitionLayout(spec);
  specs.GRUBConfig = GRUBConfigFromBakeSpecs(spec);
  // Has to stay last: it is handed specs as filled so far, and a field set afterwards would not
  // enter the derivation.
  specs.Reproducible = DeriveReproducibleConfig(specs);
  return specs;
}

errors::Result<std::string> DiskAssembleResponse::MarshalJSON() const {
  // ordered_json keeps keys in insertion order, whereas nlohmann's default object sorts them by
  // name, so the order of these assignments matters.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vmdk_path"] = VMDKPath;
  j["checksum"] = Checksum;
  j["specs_id"] = SpecsID;
  j["status"] = Status;
  auto out = platform::gojson::TryMarshal(j, {.indent = "  "});
  if (!out)
    return errors::Fail(errors::Errorf("disk assemble response marshal json: {}", out.error()));
  return out;
}

std::string DiskAssembleResponse::String() const {
  return fmt::format(
      "DiskAssembleResponse:\n  VMDKPath: {}\n  Checksum: {}\n  SpecsID:  {}\n  Status:   {}\n",
      VMDKPath, Checksum, SpecsID, Status);
}

errors::Result<std::string> DiskAssembleResponse::ToJSON() const {
  auto out = MarshalJSON();
  // A failure carries both prefixes, this one first and MarshalJSON's after it.
  if (!out) return errors::Fail(errors::Errorf("disk assemble response to json: {}", out.error()));
  return out;
}

}  // namespace internal::disk::assembly
