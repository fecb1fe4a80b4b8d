#pragma once
// Lays out a stream-optimised VMDK in a file: takes encoded grains in disk order and writes
// them with their grain tables, then the grain directory, footer, end-of-stream marker and the
// descriptor, whose content ID is derived from the grains it has seen.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tools/vmdkconvert/grain_encoder.h"

namespace tools::vmdkconvert {

class StreamWriter {
 public:
  /// A writer of a disk of `capacity_sectors` to `fd` (positioned at 0, owned by the caller);
  /// `name` names the file in messages.
  StreamWriter(int fd, std::string name, uint64_t capacity_sectors);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  /// Writes the header and reserves the descriptor's sectors.
  platform::errors::Status Begin();
  /// Appends a batch; its grains follow every grain appended before.
  platform::errors::Status Append(const EncodedBatch& batch);
  /// Writes the last grain table, the directory, footer, end marker and the descriptor naming
  /// `extent_name` as the disk's extent.
  platform::errors::Status Finish(const std::string& extent_name);

 private:
  platform::errors::Status Write(const void* data, size_t size);
  platform::errors::Status FlushGrainTable();

  int fd_;
  std::string name_;
  uint64_t capacity_sectors_;
  uint64_t position_ = 0;  ///< bytes written so far
  std::vector<uint32_t> directory_;
  uint64_t table_index_ = 0;
  bool table_used_ = false;
  std::vector<uint32_t> table_;
  EVP_MD_CTX* content_hash_;
};

}  // namespace tools::vmdkconvert
