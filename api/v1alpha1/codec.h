#pragma once
// Decoding of the configuration file: YAML or JSON text into an Image, strictly. A key the
// format does not know and a key given twice are strict-decoding problems: they are reported
// together with the object decoded without them, so that a caller may choose to go on. Every
// other problem (text that does not parse, a value of the wrong type, another kind) is an
// error. Keys match case-sensitively; a document without apiVersion or kind is taken as an
// Image of imageconfiguration.corvan.com/v1alpha1.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/errors/errors.h"

namespace api::v1alpha1 {

/// Unknown or repeated keys: "strict decoding error: unknown field \"spec.foo\", ...".
class StrictDecodingError : public platform::errors::ErrorImpl {
 public:
  explicit StrictDecodingError(std::vector<std::string> problems)
      : problems_(std::move(problems)) {}
  std::string Message() const override;
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
};

/// Whether err is, or wraps, a StrictDecodingError.
bool IsStrictDecodingError(const platform::errors::Error& err);

struct Decoded {
  Image Object;  ///< without the keys that Strict names
  std::optional<platform::errors::Error> Strict;
};

/// The decoders of the kinds of a type registry; the configuration reads only Image.
class CodecFactory {
 public:
  explicit CodecFactory(std::shared_ptr<const pkg::api::runtime::Scheme> scheme)
      : scheme_(std::move(scheme)) {}

  /// Decodes data as JSON when its first non-blank character is "{", as YAML otherwise (only
  /// the first YAML document counts; an empty document gives an empty Image). A kind or
  /// version the registry does not know fails with "no kind \"K\" is registered for version
  /// \"g/v\" in scheme \"...\""; a kind it knows that is not Image with "decoded object is of
  /// kind \"K\", not Image". No defaults are applied.
  platform::errors::Result<Decoded> Decode(std::string_view data) const;

  const pkg::api::runtime::Scheme& Scheme() const { return *scheme_; }

 private:
  std::shared_ptr<const pkg::api::runtime::Scheme> scheme_;
};

/// The codecs over a new registry in which Image is registered (AddToScheme), or the
/// registration's error.
platform::errors::Result<CodecFactory> NewSchemeAndCodecs();

/// Reads the JSON form of an Image into img, without defaults; keys the format does not know,
/// and keys given twice, are added to strict ("unknown field \"spec.foo\"").
platform::errors::Status DecodeImageJSON(const nlohmann::ordered_json& in, Image& img,
                                         std::vector<std::string>& strict);

}  // namespace api::v1alpha1
