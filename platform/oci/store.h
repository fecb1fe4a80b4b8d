#pragma once
// Content store on disk: blobs by digest under <root>/blobs/<algorithm>/<hex>, each written
// beside its place and put there only once its digest is verified (fileio::AtomicFile), and a
// record per image reference of the descriptor it resolved to, for offline resolution.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/oci/digest.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"

namespace platform::oci {

class ContentStore;

/// Receives one blob; Commit verifies it and moves it into the store. Dropping the writer
/// without committing discards what was written.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&&) noexcept = default;
  BlobWriter& operator=(BlobWriter&&) = delete;

  /// Fails with "write <blob path>: <cause>" (no space left on device, say).
  errors::Status Write(std::string_view data);
  /// Puts the blob in the store once its size and digest are those announced (an error matching
  /// ErrDigestMismatch otherwise), flushed to disk; any failure leaves no blob. The writer is
  /// closed afterwards either way.
  errors::Status Commit();

 private:
  friend class ContentStore;
  BlobWriter(fileio::AtomicFile file, Descriptor desc, Digest want);

  Descriptor desc_;
  Digest want_;
  Digester digester_;
  std::optional<fileio::AtomicFile> file_;
  int64_t written_ = 0;
};

class ContentStore {
 public:
  /// Uses root, creating its directories as needed.
  static errors::Result<ContentStore> Open(std::string root);

  const std::string& Root() const { return root_; }
  /// Path of a blob in the store (whether or not it is present).
  std::string BlobPath(const Digest& digest) const;
  bool Has(std::string_view digest) const;

  errors::Result<BlobWriter> Writer(const Descriptor& desc) const;
  /// Stores data as desc, checking it.
  errors::Status WriteBlob(const Descriptor& desc, std::string_view data) const;
  /// The whole blob, re-checked against its digest; ErrNotFound when absent.
  errors::Result<std::string> ReadBlob(const Descriptor& desc) const;
  /// Reads the stored blob through and checks its size and digest (an error matching
  /// ErrDigestMismatch when they differ, ErrNotFound when it is absent).
  errors::Status CheckBlob(const Descriptor& desc) const;
  /// Removes the stored blob (nothing when it is absent).
  errors::Status RemoveBlob(const Descriptor& desc) const;

  /// Records (and replaces) what ref resolved to.
  errors::Status SetReference(const Reference& ref, const Descriptor& desc) const;
  /// What ref resolved to when it was recorded; a reference with a digest needs no record when
  /// its blob is present. ErrNotFound otherwise.
  errors::Result<Descriptor> GetReference(const Reference& ref) const;

 private:
  explicit ContentStore(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace platform::oci
