/*
 * Encodes a run of raw grains into stream records that can be written to the file as they are. A
 * grain that is all zeros yields no record; any other is hashed, compressed behind its marker and
 * padded to a sector boundary. Records collect in one byte buffer, while a parallel list keeps the
 * grain number, the offset and the digest by which the stream writer later fills its tables and
 * content ID. The compressor and the SHA-256 handle are obtained once and reused for every grain.
 */
#include "tools/vmdkconvert/grain_encoder.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "tools/vmdkconvert/vmdk_format.h"

namespace tools::vmdkconvert {

namespace errors = platform::errors;

// Compares the buffer with itself shifted by one byte: if every byte equals its successor and the
// first is zero, all are zero. Empty data counts as zero, and testing that first keeps data[0] and
// size() - 1 valid.
bool AllZero(std::span<const uint8_t> data) {
  return data.empty() ||
         (data[0] == 0 && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0);
}

errors::Result<GrainEncoder> GrainEncoder::New(int level) {
  if (level < 1 || level > 12) {
    return errors::Fail(errors::Errorf("compression level {} out of range 1..12", level));
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) return errors::Fail(errors::New("cannot allocate a deflate compressor"));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    libdeflate_free_compressor(c);
    return errors::Fail(errors::New("SHA-256 is not available"));
  }
  return GrainEncoder(c, md);
}

GrainEncoder::GrainEncoder(libdeflate_compressor* compressor, evp_md_st* sha256)
    : compressor_(compressor), sha256_(sha256) {}

// The source is left with null handles, which its destructor skips, so each handle is freed once.
GrainEncoder::GrainEncoder(GrainEncoder&& other) noexcept
    : compressor_(std::exchange(other.compressor_, nullptr)),
      sha256_(std::exchange(other.sha256_, nullptr)) {}

GrainEncoder::~GrainEncoder() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
  if (sha256_ != nullptr) EVP_MD_free(sha256_);
}

errors::Status GrainEncoder::Encode(uint64_t first_grain, std::span<const uint8_t> data,
                                    EncodedBatch& out) {
  out.bytes.clear();
  out.grains.clear();
  const size_t bound = libdeflate_zlib_compress_bound(compressor_, kGrainSize);
  const size_t count = data.size() / kGrainSize;
  // Room for the worst case of each grain, padding included, so the resizes below need not
  // reallocate.
  out.bytes.reserve(count * (kGrainMarkerSize + bound + kSectorSize));
  for (size_t i = 0; i < count; ++i) {
    std::span<const uint8_t> grain = data.subspan(i * kGrainSize, kGrainSize);
    // The index still advances past a dropped grain, so later records keep their true disk
    // position.
    if (AllZero(grain)) continue;

    EncodedGrain g{.index = first_grain + i, .offset = out.bytes.size(), .digest = {}};
    unsigned int digest_len = 0;
    if (EVP_Digest(grain.data(), grain.size(), g.digest.data(), &digest_len, sha256_, nullptr) !=
        1) {
      return errors::Fail(errors::New("SHA-256 of a grain failed"));
    }

    // Grows to the worst case first, and takes the pointer afterwards because a resize may move
    // the buffer.
    out.bytes.resize(g.offset + kGrainMarkerSize + bound);
    uint8_t* record = out.bytes.data() + g.offset;
    size_t n = libdeflate_zlib_compress(compressor_, grain.data(), grain.size(),
                                        record + kGrainMarkerSize, bound);
    if (n == 0) return errors::Fail(errors::Errorf("compressing grain {} failed", g.index));
    EncodeGrainMarker(record, g.index * kGrainSectors, static_cast<uint32_t>(n));
    size_t used = kGrainMarkerSize + n;
    // With n = 1000, used is 1012 and padded 1024, so 12 zero bytes follow. Offsets thus stay
    // multiples of 512, as sector-numbered table entries require.
    size_t padded = (used + kSectorSize - 1) / kSectorSize * kSectorSize;
    out.bytes.resize(g.offset + padded);
    std::memset(out.bytes.data() + g.offset + used, 0, padded - used);
    out.grains.push_back(g);
  }
  return {};
}

}  // namespace tools::vmdkconvert
