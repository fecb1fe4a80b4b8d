#pragma once
// A minimal tar writer for the OVA: regular-file members only, USTAR headers, a PAX extended
// header for a member whose name or size does not fit, owners 0, empty owner names, time 0, and
// two zero blocks at the end without padding to a record. Every byte written passes through
// the SHA-256 of the archive.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/buildengine/definition/digest.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::ova {

class TarWriter {
 public:
  /// Writes to fd, which stays owned by the caller.
  explicit TarWriter(int fd) : fd_(fd) {}

  /// Appends the file at path as a member named name, with its size and permission bits; stops
  /// with the context's error once ctx is cancelled.
  platform::errors::Status AddFile(const platform::context::Context& ctx, const std::string& path,
                                   std::string_view name);

  /// The header blocks for a member (a PAX header first when needed).
  static std::string Header(std::string_view name, uint64_t size, uint32_t mode);

  /// Writes the two end blocks.
  platform::errors::Status Close();

  /// The SHA-256 of everything written, in lower-case hexadecimal; call after Close.
  std::string Sum();

  /// Bytes read from member files so far.
  uint64_t BytesRead() const { return bytes_read_; }

 private:
  platform::errors::Status Write(std::string_view bytes);

  int fd_;
  platform::buildengine::definition::Hasher hasher_;
  uint64_t bytes_read_ = 0;
};

/// The SHA-256 of the file at path in lower-case hexadecimal: "failed to open file: ..." or
/// "failed to read file: ..." (also around the context's error once ctx is cancelled).
platform::errors::Result<std::string> CalculateSHA256(const platform::context::Context& ctx,
                                                      const std::string& path);

}  // namespace internal::ova
