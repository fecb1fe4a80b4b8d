#pragma once
// Content digests ("sha256:<hex>") and streaming digest computation.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::oci {

/// A validated content digest: algorithm "sha256" or "sha512" and its lower-case hex encoding.
struct Digest {
  std::string algorithm;
  std::string hex;

  std::string String() const { return algorithm + ":" + hex; }
  bool operator==(const Digest&) const = default;
};

/// Parses "algorithm:hex"; rejects unknown algorithms and encodings of the wrong length or case.
errors::Result<Digest> ParseDigest(std::string_view s);

/// Digest of a whole byte string with the given algorithm.
Digest DigestOf(std::string_view data, std::string_view algorithm = "sha256");

/// Computes a digest over data given in pieces.
class Digester {
 public:
  /// algorithm must be "sha256" or "sha512" (ParseDigest guarantees it).
  explicit Digester(std::string_view algorithm = "sha256");
  ~Digester();
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;

  void Update(std::string_view data);
  /// The digest of everything given so far; the digester is spent afterwards.
  Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string algorithm_;
};

/// Sentinel matched by every error that reports content not matching its digest.
extern const errors::Error ErrDigestMismatch;

}  // namespace platform::oci
