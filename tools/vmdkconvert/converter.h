#pragma once
// Conversion of a raw disk image into a stream-optimised VMDK. Only grains that hold data are
// read and written; they are compressed on a pool of threads (reader -> compressors -> ordered
// writer) and the output is byte-identical for any number of threads.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tools/vmdkconvert/data_ranges.h"

namespace tools::vmdkconvert {

struct ConvertOptions {
  unsigned threads = 1;  ///< compressing threads; 1 does all the work on the calling thread
  int level = 6;         ///< deflate level, 1..12
};

/// A raw disk open for reading: its first `size` bytes are the disk.
struct RawDisk {
  int fd = -1;
  uint64_t size = 0;
  std::string name;  ///< for messages
};

/// Writes the VMDK of disk to out_fd, an empty file open for writing (named out_name in
/// messages), reading only the grains in `data` (DataGrains of the disk); the rest of the disk
/// reads as zero. The descriptor names `extent_name` as the file holding the disk's data.
platform::errors::Status WriteStreamOptimized(const RawDisk& disk,
                                              const std::vector<GrainRange>& data, int out_fd,
                                              const std::string& out_name,
                                              const std::string& extent_name,
                                              const ConvertOptions& options);

/// Converts the raw disk image at src (a regular file or a block device) into a new VMDK at dst.
/// An existing dst is refused, and so is a base name of dst that the descriptor cannot hold
/// (CheckExtentName). dst appears only once complete and on the disk, and nothing is left behind
/// on failure.
platform::errors::Status Convert(const std::string& src, const std::string& dst,
                                 const ConvertOptions& options);

/// The number of CPUs this process may run on.
unsigned AvailableCpus();

}  // namespace tools::vmdkconvert
