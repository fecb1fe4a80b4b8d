#pragma once
// FAT volume ids of the EFI system partition, made from its role UUID.

#include <string>
#include <string_view>

namespace internal::disk::assembly {

/// The 32-bit FAT volume id for a UUID: its first 8 characters once the hyphens are gone (all
/// of them when fewer remain).
std::string VFATVolumeID(std::string_view uuid);

/// How the host's tools show a volume id: upper case, and "ABCD-1234" when 8 characters long.
std::string FATDisplayUUID(std::string_view volume_id);

}  // namespace internal::disk::assembly
