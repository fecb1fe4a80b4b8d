#include "stratolink/oxla25/json/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/gojson/indent.h"

namespace stratolink::oxla25::json {
namespace {

namespace errors = platform::errors;
using platform::gojson::kScanEnd;
using platform::gojson::kScanEndArray;
using platform::gojson::kScanEndObject;
using platform::gojson::kScanError;

// The least free room a refill reads into.
constexpr std::size_t kMinRead = 512;

bool NonSpace(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return true;
  return false;
}

}  // namespace

const errors::Error& ErrEOF() {
  static const errors::Error e = errors::New("EOF");
  return e;
}

const errors::Error& ErrUnexpectedEOF() {
  static const errors::Error e = errors::New("unexpected EOF");
  return e;
}

Reader::Result StringReader::Read(char* buf, std::size_t size) {
  if (text_.empty()) return {0, ErrEOF()};
  const std::size_t n = std::min(size, text_.size());
  std::memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  return {n, std::nullopt};
}

void Decoder::SetDiscriminator(std::string type_field, std::string value_field, DiscriminatorToTypeFunc fn) {
  d_.discriminator_type_field = std::move(type_field);
  d_.discriminator_value_field = std::move(value_field);
  d_.discriminator_to_type = std::move(fn);
}

std::optional<errors::Error> Decoder::Refill() {
  if (scanp_ > 0) {
    scanned_ += static_cast<std::int64_t>(scanp_);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(scanp_));
    scanp_ = 0;
  }
  if (buf_.capacity() - buf_.size() < kMinRead) buf_.reserve(2 * buf_.capacity() + kMinRead);
  const std::size_t filled = buf_.size();
  const std::size_t room = buf_.capacity() - filled;
  buf_.resize(filled + room);
  Reader::Result r = r_.Read(buf_.data() + filled, room);
  buf_.resize(filled + std::min(r.n, room));
  return r.err;
}

errors::Result<std::size_t> Decoder::ReadValue() {
  scan_.Reset();
  std::optional<errors::Error> read_err;
  // A valid value is found quickly, read again from its start as more of it comes in; anything
  // else goes to the scanner, byte by byte, which words the error. A value that comes in many
  // small reads (a slow or dripping peer) goes to the scanner too once the quick reads of it have
  // read eight times what is buffered, so that the work stays linear in the value's size. Each
  // read is followed by a look: a value that is whole in the buffer never waits for more input.
  std::size_t looked = 0;
  for (;;) {
    const std::size_t have = buf_.size() - scanp_;
    if (looked > 8 * have) break;
    looked += have;
    const platform::gojson::QuickScan quick =
        platform::gojson::ScanValueQuickly(std::string_view(buf_.data() + scanp_, have));
    if (quick.outcome == platform::gojson::QuickScan::kComplete) {
      scan_.bytes += static_cast<std::int64_t>(quick.end);
      return quick.end;
    }
    if (quick.outcome == platform::gojson::QuickScan::kScanner || read_err) break;
    read_err = Refill();
  }
  std::size_t scanp = scanp_;
  for (;;) {
    // Look in the buffer for the end of the value.
    for (; scanp < buf_.size(); ++scanp) {
      const auto c = static_cast<unsigned char>(buf_[scanp]);
      ++scan_.bytes;
      switch (scan_.Step(c)) {
        case kScanEnd:
          // The byte after a number or literal ended it; it belongs to what follows.
          --scan_.bytes;
          return scanp - scanp_;
        case kScanEndObject:
        case kScanEndArray:
          if (scan_.parse_state.empty()) return scanp + 1 - scanp_;
          break;
        case kScanError:
          err_ = errors::Error(scan_.err);
          return errors::Fail(*err_);
        default:
          break;
      }
    }
    if (read_err) {
      if (errors::Is(*read_err, ErrEOF())) {
        if (scan_.Step(' ') == kScanEnd) return scanp - scanp_;
        if (NonSpace(buf_.data() + scanp_, buf_.size() - scanp_)) read_err = ErrUnexpectedEOF();
      }
      err_ = read_err;
      return errors::Fail(*err_);
    }
    const std::size_t n = scanp - scanp_;
    read_err = Refill();
    scanp = scanp_ + n;
  }
}

errors::Status Decoder::Decode(platform::rtype::Type t, const void* v) {
  if (err_) return errors::Fail(*err_);
  auto n = ReadValue();
  if (!n) return errors::Fail(n.error());
  const std::string_view value(buf_.data() + scanp_, *n);
  scanp_ += *n;
  return d_.Unmarshal(value, t, v);
}

void Encoder::SetDiscriminator(std::string type_field, std::string value_field, std::uint8_t mode) {
  opts_.discriminator_type_field = std::move(type_field);
  opts_.discriminator_value_field = std::move(value_field);
  opts_.discriminator_encode_mode = mode;
  opts_.type_to_discriminator = nullptr;
}

void Encoder::SetIndent(std::string prefix, std::string indent) {
  indent_prefix_ = std::move(prefix);
  indent_value_ = std::move(indent);
}

errors::Status Encoder::Encode(platform::rtype::Type t, const void* v) {
  if (err_) return errors::Fail(*err_);
  std::string text;
  if (auto st = json::Encode(text, t, v, opts_); !st) return st;
  text += '\n';
  if (!indent_prefix_.empty() || !indent_value_.empty()) {
    std::string indented;
    if (auto st = platform::gojson::Indent(indented, text, indent_prefix_, indent_value_); !st) return st;
    text = std::move(indented);
  }
  if (auto st = w_.Write(text); !st) {
    err_ = st.error();
    return st;
  }
  return {};
}

}  // namespace stratolink::oxla25::json
