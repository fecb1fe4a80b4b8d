#pragma once
// Turns runs of raw grains into the grain records of the stream: all-zero grains are dropped,
// the others deflate-compressed behind their grain marker and padded to whole sectors.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/errors/errors.h"

struct libdeflate_compressor;
struct evp_md_st;

namespace tools::vmdkconvert {

using Digest = std::array<uint8_t, 32>;

/// One grain of an encoded batch.
struct EncodedGrain {
  uint64_t index = 0;   ///< grain number on the disk
  uint64_t offset = 0;  ///< where its record starts in EncodedBatch::bytes
  Digest digest{};      ///< SHA-256 of the grain's uncompressed content
};

/// The records of the non-zero grains of a run of grains, back to back, in disk order.
struct EncodedBatch {
  std::vector<uint8_t> bytes;
  std::vector<EncodedGrain> grains;
};

/// Compresses grains. Holds a compressor's state: use one per thread.
class GrainEncoder {
 public:
  /// A compressor at the given deflate level (1..12).
  static platform::errors::Result<GrainEncoder> New(int level);
  GrainEncoder(GrainEncoder&& other) noexcept;
  GrainEncoder& operator=(GrainEncoder&&) = delete;
  GrainEncoder(const GrainEncoder&) = delete;
  ~GrainEncoder();

  /// Replaces out with the records of `data`: whole grains, the first being grain `first_grain`.
  platform::errors::Status Encode(uint64_t first_grain, std::span<const uint8_t> data,
                                  EncodedBatch& out);

 private:
  GrainEncoder(libdeflate_compressor* compressor, evp_md_st* sha256);

  libdeflate_compressor* compressor_;
  evp_md_st* sha256_;
};

/// Whether every byte of data is zero.
bool AllZero(std::span<const uint8_t> data);

}  // namespace tools::vmdkconvert
