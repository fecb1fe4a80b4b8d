#pragma once
// The EFI system partition of the in-graph road: a FAT32 image made from the exported tree, with
// the reproducible volume id written over the writer's.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/disk/ingraph/fat32.h"
#include "platform/errors/errors.h"

namespace internal::disk::ingraph {

/// Builds "esp.img" beside `tree` (replacing an earlier one), `size_bytes` long, labelled
/// "EFI System", holding the tree's directories and regular files and carrying `volume_id`.
/// Returns the image's path.
platform::errors::Result<std::string> BuildEFISysPartImage(const std::string& tree, uint64_t size_bytes,
                                                           std::string_view volume_id);

/// The parent directory of `path`.
std::string CacheDirOf(std::string_view path);

/// Copies the directories and regular files below `dir` into `fs`, in lexical order, depth first.
/// Other kinds of entries are skipped with a warning.
platform::errors::Status CopyTreeInto(Fat32Image& fs, const std::string& dir);

/// Writes the 8-hex-digit `volume_id` into the boot sector and its backup at sector 6.
platform::errors::Status PinFAT32VolumeID(const std::string& image, std::string_view volume_id);

}  // namespace internal::disk::ingraph
