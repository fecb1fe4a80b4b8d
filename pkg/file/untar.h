#pragma once
// Guarded extraction of tar streams: nothing is written outside the target directory, links
// and device entries are refused, and the stream, each file and the number of entries are
// bounded.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors/errors.h"

namespace pkg::file {

/// "extraction size limit exceeded": a bounded stream ran past its limit.
extern const platform::errors::Error ErrSizeLimitExceeded;

inline constexpr int64_t kDefaultMaxTotalBytes = int64_t{32} << 30;
inline constexpr int64_t kDefaultMaxFileBytes = int64_t{4} << 30;
inline constexpr int64_t kDefaultMaxEntries = 500000;

/// A source of bytes read in order.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Up to n bytes into buf; 0 at the end of the stream.
  virtual platform::errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

/// Reads an open file descriptor, which stays open and owned by the caller.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  platform::errors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

/// Extracts the tar stream src (gzip-compressed when gzipped) into dir. Limits of 0 or less
/// take the defaults: 32 GiB of (decompressed) stream, 4 GiB per file, 500,000 entries.
/// Refuses entry names that are empty, hold a backslash, are absolute or lead above dir;
/// symbolic and hard links, devices and FIFOs; and a regular file whose target is a symbolic
/// link. The first problem ends the extraction; what was written until then stays.
platform::errors::Status UntarWithOptions(Reader& src, const std::string& dir, bool gzipped,
                                          int64_t max_total_bytes, int64_t max_file_bytes,
                                          int64_t max_entries);

}  // namespace pkg::file
