#pragma once
// The contract between disk creation and the disk assemblers: the request, the assembler
// interface and the assembler's answer.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/disk/assembly/reproducible.h"
#include "pkg/types/bake_specs.h"
#include "pkg/types/nullable.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::disk::assembly {

/// "standard": EFI system partition, boot and root; "immutable": a separate /usr besides.
using PartitionLayout = std::string;
inline constexpr char PartitionLayoutStandard[] = "standard";
inline constexpr char PartitionLayoutImmutable[] = "immutable";

struct GRUBConfig {
  /// Extra kernel command-line parameters, each "key=value"; never set when there are none.
  pkg::types::List<std::string> KernelParameters;
};

extern const platform::errors::Error ErrSpecsValidationFailed;
extern const platform::errors::Error ErrDiskOutputPathMissing;
extern const platform::errors::Error ErrRootfsTarPathMissing;
extern const platform::errors::Error ErrDiskSizeNotPositive;
extern const platform::errors::Error ErrOSNameMissing;
extern const platform::errors::Error ErrPartitionLayoutMissing;

inline constexpr char SpecsID[] = "assembly.DiskAssembleSpecs";
inline constexpr char SpecsName[] = "disk_assemble";

/// What one disk assembly is asked to build. Passed by value.
struct DiskAssembleSpecs {
  std::string DiskOutputPath;  ///< where the raw disk image is written
  std::string RootfsTarPath;   ///< a root file-system archive; only ValidateForTarExport needs it
  int64_t DiskSizeBytes = 0;
  std::string OSName;  ///< "lumora", "ubuntu", "rhel"
  assembly::PartitionLayout PartitionLayout;
  assembly::GRUBConfig GRUBConfig;
  ReproducibleConfig Reproducible;

  /// PartitionLayout is exactly "immutable".
  bool IsImmutable() const { return PartitionLayout == PartitionLayoutImmutable; }
  /// Every missing field at once, joined after ErrSpecsValidationFailed.
  platform::errors::Status Validate() const;
  /// Validate's error and the missing archive path, joined.
  platform::errors::Status ValidateForTarExport() const;
  std::string GetSpecsID() const { return SpecsID; }
  std::string GetSpecsName() const { return SpecsName; }
  /// "DiskAssembleSpecs:" and one indented line per field.
  std::string String() const;
};

/// The request for spec: its disk size, OS name, configured layout, kernel parameters and the
/// identifiers derived from them.
DiskAssembleSpecs DiskAssembleSpecsFromBakeSpecs(const pkg::types::AnyBakeSpecs& spec,
                                                 std::string disk_output_path,
                                                 std::string rootfs_tar_path);

/// What an assembler answers for a finished disk.
class AnyDiskAssembleResponse {
 public:
  virtual ~AnyDiskAssembleResponse() = default;
  virtual std::string GetChecksum() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetVMDKPath() const = 0;
  /// The fields as a JSON object indented by two blanks, without a final line break.
  virtual platform::errors::Result<std::string> MarshalJSON() const = 0;
  virtual std::string String() const = 0;
  virtual platform::errors::Result<std::string> ToJSON() const = 0;
};

inline constexpr char StatusPass[] = "pass";

struct DiskAssembleResponse final : AnyDiskAssembleResponse {
  std::string VMDKPath;  ///< the raw disk that was written
  std::string Checksum;  ///< lower-case hex SHA-256 of the raw disk, or empty
  std::string SpecsID;
  std::string Status;  ///< "pass"

  DiskAssembleResponse() = default;
  DiskAssembleResponse(std::string vmdk_path, std::string checksum, std::string specs_id,
                       std::string status)
      : VMDKPath(std::move(vmdk_path)),
        Checksum(std::move(checksum)),
        SpecsID(std::move(specs_id)),
        Status(std::move(status)) {}

  std::string GetChecksum() const override { return Checksum; }
  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::string GetVMDKPath() const override { return VMDKPath; }
  platform::errors::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
  platform::errors::Result<std::string> ToJSON() const override;
};

/// A disk assembler: writes the bootable raw disk, running the operating system's bake inside.
class AnyDiskAssemble {
 public:
  /// The bake's context: its cancellation and the values the bake reads reach the assembler here.
  using Context = platform::context::Context;

  virtual ~AnyDiskAssemble() = default;
  /// Writes the disk at specs.DiskOutputPath; the response's status is "pass".
  virtual platform::errors::Result<std::unique_ptr<AnyDiskAssembleResponse>> AssembleDisk(
      const Context& ctx, DiskAssembleSpecs specs) = 0;
  /// Releases whatever AssembleDisk holds; safe on an assembler that did nothing.
  virtual platform::errors::Status Cleanup(const Context& ctx) = 0;
  /// A short name for error prefixes and log lines.
  virtual std::string String() const = 0;
  /// Nothing when this assembler can build specs; otherwise why not.
  virtual platform::errors::Status Supports(const DiskAssembleSpecs& specs) const = 0;
  /// Whether the assembler itself is ready.
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

}  // namespace internal::disk::assembly
