#pragma once
// The reproducible identifiers of a disk: file-system UUIDs derived from the disk's shape, the
// operating system, the kernel parameters and a source date, so that two bakes of the same
// configuration with the same SOURCE_DATE_EPOCH give partitions with the same identifiers.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace internal::disk::assembly {

struct DiskAssembleSpecs;

struct ReproducibleConfig {
  int64_t SourceDateEpoch = 0;  ///< seconds since 1970-01-01 UTC
  std::string FilesystemUUID;   ///< the root file system
  std::string BootUUID;         ///< the boot file system
  std::string EFIUUID;          ///< source of the EFI system partition's FAT volume id
  std::string UsrUUID;          ///< the /usr file system (immutable layout only)
};

inline constexpr char RoleRoot[] = "root";
inline constexpr char RoleBoot[] = "boot";
inline constexpr char RoleEFI[] = "efi";
inline constexpr char RoleUsr[] = "usr";

/// The source date and the four role UUIDs of specs. Never fails: a missing or malformed
/// SOURCE_DATE_EPOCH logs a warning and takes the current time.
ReproducibleConfig DeriveReproducibleConfig(const DiskAssembleSpecs& specs);

namespace detail {

using Seed = std::array<uint8_t, 32>;

/// SOURCE_DATE_EPOCH as a signed decimal integer, or the current time (with a warning).
int64_t SourceDateEpoch();
/// The bytes the seed is the SHA-256 of: the compact JSON of the seed fields, then the epoch.
std::string SeedInput(const DiskAssembleSpecs& specs, int64_t epoch);
Seed DeriveSeed(const DiskAssembleSpecs& specs, int64_t epoch);
/// The version-4 UUID text of SHA-256(seed || role).
std::string DeriveUUID(const Seed& seed, std::string_view role);

}  // namespace detail

}  // namespace internal::disk::assembly
