#pragma once
// Copies partition images into a raw disk at their partitions' offsets, keeping the disk sparse,
// and hashes the finished disk.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::disk::ingraph {

/// "ingraph: partition image missing from export".
extern const platform::errors::Error ErrPartitionImageMissing;
/// "ingraph: partition image larger than its partition".
extern const platform::errors::Error ErrPartitionImageTooLarge;

/// One image and the byte range of the disk it goes to.
struct Placement {
  uint64_t StartByte = 0;
  uint64_t SizeBytes = 0;
  std::string Path;
};

/// Writes each image at its range, in order, into the existing disk file. Only the image's data
/// is written; its holes become holes of the disk (they read as zeros), so the disk's allocated
/// size follows the images' data.
platform::errors::Status PlaceImages(const std::string& raw_disk, const std::vector<Placement>& placements);

/// The SHA-256 of the file as 64 lower-case hexadecimal digits; stops early with the context's
/// error once ctx is cancelled (a large disk takes a while).
platform::errors::Result<std::string> FileChecksum(
    const std::string& path, const platform::context::Context& ctx = platform::context::Context::Background());

}  // namespace internal::disk::ingraph
