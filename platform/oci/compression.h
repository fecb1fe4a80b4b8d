#pragma once
// Streaming decompression of layer blobs (gzip, zstd or none) with a check of the uncompressed
// digest (the layer's diff ID).

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/oci/image.h"
#include "platform/oci/stream.h"

namespace platform::oci {

/// Turns compressed pieces into uncompressed pieces for out.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  virtual errors::Status Write(std::string_view in) = 0;
  /// Ends the stream; a truncated stream is an error.
  virtual errors::Status Close() = 0;
};

std::unique_ptr<Decompressor> NewDecompressor(Compression c, ByteSink out);

/// A sink that takes a layer blob as stored, decompresses it into out and, on Close, checks the
/// uncompressed content against diff_id (skipped when diff_id is empty).
class LayerReader {
 public:
  LayerReader(Compression c, std::string diff_id, ByteSink out);
  errors::Status Write(std::string_view in) { return decompressor_->Write(in); }
  errors::Status Close();

 private:
  std::string diff_id_;
  std::unique_ptr<class Digester> digester_;
  std::unique_ptr<Decompressor> decompressor_;
};

}  // namespace platform::oci
