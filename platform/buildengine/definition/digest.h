#pragma once
// Content digests ("sha256:" and 64 lower-case hexadecimal digits) and Base64.

#include <string>
#include <string_view>

namespace platform::buildengine::definition {

/// An incremental SHA-256.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view bytes);
  /// "sha256:<hex>"; the hasher cannot be used afterwards.
  std::string Digest();

 private:
  void* ctx_;
};

/// "sha256:<hex>" of the bytes.
std::string Sha256Digest(std::string_view bytes);

std::string Base64Encode(std::string_view bytes);
/// Standard Base64 with padding; false on malformed input.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace platform::buildengine::definition
