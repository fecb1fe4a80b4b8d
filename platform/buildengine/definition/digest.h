#pragma once
// Content digests ("sha256:" and 64 lower-case hexadecimal digits).

#include <string>
#include <string_view>

#include "platform/oci/digest.h"

namespace platform::buildengine::definition {

/// An incremental SHA-256.
class Hasher {
 public:
  void Update(std::string_view bytes) { digester_.Update(bytes); }
  /// "sha256:<hex>"; the hasher cannot be used afterwards.
  std::string Digest() { return digester_.Finish().String(); }

 private:
  oci::Digester digester_{"sha256"};
};

/// "sha256:<hex>" of the bytes.
std::string Sha256Digest(std::string_view bytes);

}  // namespace platform::buildengine::definition
