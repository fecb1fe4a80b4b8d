#pragma once
// Streams of JSON values: a Decoder reads one value after another from a byte source, an
// Encoder writes one value per call to a byte sink.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gojson/scanner.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/discriminator.h"
#include "stratolink/oxla25/json/encode.h"

namespace stratolink::oxla25::json {

/// The end of the stream, where no further value starts.
const platform::errors::Error& ErrEOF();
/// The stream ended inside a value.
const platform::errors::Error& ErrUnexpectedEOF();

/// A byte source: Read places up to buf.size() bytes and gives their count, and an error when
/// no more will come (ErrEOF at the end), possibly together with bytes.
class Reader {
 public:
  struct Result {
    std::size_t n = 0;
    std::optional<platform::errors::Error> err;
  };
  virtual ~Reader() = default;
  virtual Result Read(char* buf, std::size_t size) = 0;
};

/// A byte sink: writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::errors::Status Write(std::string_view data) = 0;
};

/// Reads from text held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result Read(char* buf, std::size_t size) override;

 private:
  std::string_view text_;
};

/// Appends to a string.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  platform::errors::Status Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

class Decoder {
 public:
  explicit Decoder(Reader& r) : r_(r) {}

  /// Type discriminators for every later Decode.
  void SetDiscriminator(std::string type_field, std::string value_field, DiscriminatorToTypeFunc fn);
  /// The most bytes each later Decode may allocate for the values it makes (DecodeState's
  /// max_value_bytes); 0, the default, derives the bound from the size of each value's text.
  void SetMaxValueBytes(std::size_t n) { d_.max_value_bytes = n; }

  /// Reads the next value of the stream and decodes it into what v (of type t) refers to. The
  /// end of the stream, a read error or a syntax error is returned from then on; a decoding
  /// error is not, as the value has been consumed.
  platform::errors::Status Decode(platform::rtype::Type t, const void* v);
  template <class T>
  platform::errors::Status Decode(T* v) {
    platform::rtype::PtrData p{v};
    return Decode(platform::rtype::PointerTo(platform::rtype::TypeOf<T>()), &p);
  }

  /// The stream position just after the last value read.
  std::int64_t InputOffset() const { return scanned_ + static_cast<std::int64_t>(scanp_); }

 private:
  platform::errors::Result<std::size_t> ReadValue();
  std::optional<platform::errors::Error> Refill();

  Reader& r_;
  std::vector<char> buf_;
  std::size_t scanp_ = 0;
  std::int64_t scanned_ = 0;
  platform::gojson::Scanner scan_;
  std::optional<platform::errors::Error> err_;
  DecodeState d_;
};

class Encoder {
 public:
  explicit Encoder(Writer& w) : w_(w) {}

  /// Type discriminators for every later Encode; resets the type-name function to ShortName.
  void SetDiscriminator(std::string type_field, std::string value_field, std::uint8_t mode);
  /// The type-name function; none restores ShortName.
  void SetTypeToDiscriminatorFunc(TypeToDiscriminatorFunc fn) { opts_.type_to_discriminator = std::move(fn); }
  /// Re-indents every value written (both empty: compact).
  void SetIndent(std::string prefix, std::string indent);

  /// Writes the value's JSON text and a line feed with one write, or nothing when encoding
  /// fails. A write error is returned from then on.
  platform::errors::Status Encode(platform::rtype::Type t, const void* v);
  template <class T>
  platform::errors::Status Encode(const T& v) {
    return Encode(platform::rtype::TypeOf<T>(), &v);
  }

 private:
  Writer& w_;
  std::optional<platform::errors::Error> err_;
  EncodeOptions opts_;
  std::string indent_prefix_, indent_value_;
};

}  // namespace stratolink::oxla25::json
