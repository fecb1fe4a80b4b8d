/*
 * Decodes a layer blob piece by piece and hands the uncompressed bytes to a sink, so a layer is
 * not gathered in memory. NewDecompressor picks the decoder for the stored format, and LayerReader
 * wraps the caller's sink so that decoded bytes pass a digester on their way out. Close must
 * follow the last Write, because a truncated stream or a wrong digest is reported only there,
 * after the sink has already received the data.
 */
#include "platform/oci/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <vector>

#include "platform/oci/digest.h"

namespace platform::oci {

namespace {

constexpr size_t kOutChunk = 64 * 1024;

class Passthrough final : public Decompressor {
 public:
  explicit Passthrough(ByteSink out) : out_(std::move(out)) {}
  errors::Status Write(std::string_view in) override { return out_(in); }
  errors::Status Close() override { return {}; }

 private:
  ByteSink out_;
};

class Gunzip final : public Decompressor {
 public:
  explicit Gunzip(ByteSink out) : out_(std::move(out)), buf_(kOutChunk) {
    // Window bits 15 allow the largest deflate window; the added 16 makes zlib expect a gzip
    // header and trailer instead of a zlib one.
    inflateInit2(&z_, 15 + 16);
  }
  ~Gunzip() override { inflateEnd(&z_); }

  errors::Status Write(std::string_view in) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another gzip member follows (concatenated streams are one stream).
        inflateReset(&z_);
        // Cleared so that a further member which breaks off makes Close fail, even though the
        // member before it was complete.
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return errors::Fail(errors::Errorf("gzip: {}", z_.msg ? z_.msg : "corrupt data"));
      size_t got = buf_.size() - z_.avail_out;
      if (got > 0)
        if (auto s = out_(std::string_view(buf_.data(), got)); !s) return s;
      if (rc == Z_STREAM_END) ended_ = true;
      // No input was usable and no output came, so another round would change nothing and the loop
      // would not end.
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
    started_ = true;
    return {};
  }

  errors::Status Close() override {
    if (!started_ || !ended_) return errors::Fail(errors::New("gzip: unexpected end of stream"));
    return {};
  }

 private:
  ByteSink out_;
  std::vector<char> buf_;
  z_stream z_{};
  bool ended_ = false, started_ = false;
};

class Unzstd final : public Decompressor {
 public:
  explicit Unzstd(ByteSink out)
      : out_(std::move(out)), buf_(ZSTD_DStreamOutSize()), ctx_(ZSTD_createDCtx()) {}
  ~Unzstd() override { ZSTD_freeDCtx(ctx_); }

  errors::Status Write(std::string_view in) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    // Until the input is used up and the decoder has nothing more to give for it.
    bool full = false;
    while (input.pos < input.size || full) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
      if (ZSTD_isError(rc)) return errors::Fail(errors::Errorf("zstd: {}", ZSTD_getErrorName(rc)));
      if (output.pos > 0)
        if (auto s = out_(std::string_view(buf_.data(), output.pos)); !s) return s;
      // Zero means that a frame is completely decoded and flushed, anything else that the decoder
      // expects more. Close looks at the value left by the last round.
      pending_ = rc;
      full = output.pos == output.size;
    }
    started_ = true;
    return {};
  }

  errors::Status Close() override {
    if (!started_ || pending_ != 0)
      return errors::Fail(errors::New("zstd: unexpected end of stream"));
    return {};
  }

 private:
  ByteSink out_;
  std::vector<char> buf_;
  ZSTD_DCtx* ctx_;
  // Starts non-zero because an empty Write sets started_ without entering the decode loop; Close
  // must still fail then.
  size_t pending_ = 1;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Decompressor> NewDecompressor(Compression c, ByteSink out) {
  switch (c) {
    case Compression::kGzip:
      return std::make_unique<Gunzip>(std::move(out));
    case Compression::kZstd:
      return std::make_unique<Unzstd>(std::move(out));
    case Compression::kNone:
      break;
  }
  return std::make_unique<Passthrough>(std::move(out));
}

LayerReader::LayerReader(Compression c, std::string diff_id, ByteSink out)
    : diff_id_(std::move(diff_id)) {
  auto parsed = ParseDigest(diff_id_);
  digester_ = std::make_unique<Digester>(parsed ? parsed->algorithm : "sha256");
  // The lambda keeps a plain pointer to the digester. That holds because the digester lives on the
  // heap and decompressor_, which owns the lambda, is declared after digester_ and so destroyed
  // before it.
  Digester* d = digester_.get();
  decompressor_ = NewDecompressor(c, [d, out = std::move(out)](std::string_view data) {
    d->Update(data);
    return out(data);
  });
}

errors::Status LayerReader::Close() {
  // Goes first so that a truncated blob is reported as such and not as a digest mismatch.
  if (auto s = decompressor_->Close(); !s) return s;
  if (diff_id_.empty()) return {};
  std::string got = digester_->Finish().String();
  if (got != diff_id_)
    return errors::Fail(errors::Errorf("layer {}: {} (uncompressed content is {})", diff_id_,
                                       ErrDigestMismatch, got));
  return {};
}

}  // namespace platform::oci
