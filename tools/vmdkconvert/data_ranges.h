#pragma once
// Where a raw disk file holds data: its allocated ranges, found with SEEK_DATA/SEEK_HOLE and
// widened to whole grains, so that holes are never read.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace tools::vmdkconvert {

/// Grains [first, end) of the disk.
struct GrainRange {
  uint64_t first = 0;
  uint64_t end = 0;
  bool operator==(const GrainRange&) const = default;
};

/// The grains of the first `size` bytes of fd that hold allocated data, in order, merged.
/// Where the file system cannot tell holes, the whole file is data. `name` is for messages.
platform::errors::Result<std::vector<GrainRange>> DataGrains(int fd, uint64_t size,
                                                             const std::string& name);

}  // namespace tools::vmdkconvert
