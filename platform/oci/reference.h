#pragma once
// Image references: "[host[:port]/]path[:tag][@digest]", normalised the way container tools do
// (no host means docker.io, a single-component docker.io path gets "library/", no tag and no
// digest means the tag "latest").

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::oci {

/// A parsed, normalised image reference.
struct Reference {
  std::string domain;  ///< "docker.io", "quay.example.com", "localhost:5000", "[::1]:5000"
  std::string path;    ///< repository path on the registry, e.g. "library/ubuntu"
  std::string tag;     ///< may be empty only when digest is set
  std::string digest;  ///< "sha256:<hex>" or empty

  /// domain + "/" + path.
  std::string Name() const;
  /// The whole reference: Name(), then ":" tag and "@" digest where present.
  std::string String() const;
  /// What the registry is asked for: the digest when present, else the tag.
  std::string Object() const;
  /// Host[:port] the registry API is served on ("registry-1.docker.io" for docker.io).
  std::string RegistryHost() const;
  /// The same repository with a different object (digest or tag).
  Reference WithDigest(std::string digest) const;

  bool operator==(const Reference&) const = default;
};

/// Parses and normalises s. Errors name the input and match ErrInvalidReference.
errors::Result<Reference> ParseReference(std::string_view s);

/// Maps a configured registry name to the host its API is served on (docker.io and
/// index.docker.io to registry-1.docker.io; others unchanged).
std::string RegistryHostFor(std::string_view domain);

/// Whether host (with or without port) names the loopback interface.
bool IsLoopbackHost(std::string_view host);

extern const errors::Error ErrInvalidReference;

}  // namespace platform::oci
