#pragma once
// Client of the OCI distribution API: resolves references to descriptors, fetches manifests,
// indexes, configurations and blobs (every blob checked against its digest while it streams),
// and pushes blobs and manifests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/oci/credentials.h"
#include "platform/oci/http.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"
#include "platform/oci/stream.h"

namespace platform::oci {

struct ClientOptions {
  /// Directory of config.json for credentials (default: $DOCKER_CONFIG, then ~/.docker).
  std::optional<std::string> config_dir{};
  /// Replaces the configuration file as the source of credentials when set.
  CredentialFunc credentials{};
  /// PEM files trusted in addition to the system roots.
  std::vector<std::string> ca_files{};
  /// Registries (host[:port] as in references) reached over plain HTTP or unverified TLS.
  /// Loopback registries may use plain HTTP without being listed.
  std::vector<std::string> insecure_registries{};
  std::chrono::milliseconds connect_timeout{30000};
  /// The deadline of each request but a blob's transfer, which the transport's pace bounds
  /// (0: kDefaultRequestTimeout).
  std::chrono::milliseconds request_timeout{kDefaultRequestTimeout};
  /// The pause before a blob transfer that broke off is tried again (once).
  std::chrono::milliseconds blob_retry_backoff{1000};
  /// Sends the requests; a libcurl transport with the options above when absent.
  std::shared_ptr<Transport> transport{};
  /// Given to every request the client sends (tokens included) as its stop: an error it gives
  /// ends the request with that error, before it is sent or while it runs.
  std::function<errors::Status()> stop{};
};

/// An image resolved down to one platform.
struct ResolvedImage {
  Reference reference;         ///< as asked for
  Descriptor root;             ///< what the reference names: an index or a manifest
  std::optional<Index> index;  ///< the root index with its annotations, when root is one
  std::string index_json;
  Descriptor manifest_descriptor;
  Manifest manifest;
  std::string manifest_json;
  ImageConfig config;  ///< config.raw holds the blob
};

class RegistryClient {
 public:
  explicit RegistryClient(ClientOptions options = {});
  ~RegistryClient();
  RegistryClient(RegistryClient&&) noexcept;
  RegistryClient& operator=(RegistryClient&&) noexcept;

  /// The descriptor of the manifest or index the reference names (HEAD, GET when needed).
  errors::Result<Descriptor> Resolve(const Reference& ref);

  /// The manifest or index bytes of desc, checked against desc.digest.
  errors::Result<std::string> FetchManifest(const Reference& ref, const Descriptor& desc);

  /// Streams a blob into sink, checking size and digest. The data is unverified until the call
  /// returns success; on a mismatch the error matches ErrDigestMismatch. A transfer that breaks
  /// off (the connection fails, or the body ends short) is tried once more after a pause, from
  /// where it stopped when the registry serves byte ranges, else from the start with the bytes
  /// the sink has already skipped; the digest of the whole decides.
  errors::Status FetchBlob(const Reference& ref, const Descriptor& desc, const ByteSink& sink);
  /// A whole (small) blob in memory, checked.
  errors::Result<std::string> FetchBlobBytes(const Reference& ref, const Descriptor& desc);
  /// A blob written to path, which it replaces only once it is verified and flushed to disk
  /// (fileio::CreateReplacement: a link or special file at path is refused); a failure leaves
  /// what was there.
  errors::Status FetchBlobToFile(const Reference& ref, const Descriptor& desc,
                                 const std::string& path);

  /// Reference -> index (kept with its annotations) -> the manifest for platform -> config.
  errors::Result<ResolvedImage> ResolveImage(const Reference& ref,
                                             const Platform& platform = DefaultPlatform());

  /// Whether the repository of ref holds the blob.
  errors::Result<bool> BlobExists(const Reference& ref, std::string_view digest);
  /// Uploads data as one blob (skipped when the registry has it).
  errors::Status PushBlob(const Reference& ref, const Descriptor& desc, std::string_view data);
  /// Uploads a file as a blob: in one request when chunk_size is 0, else in PATCH chunks.
  errors::Status PushBlobFile(const Reference& ref, const Descriptor& desc, const std::string& path,
                              int64_t chunk_size = 0);
  /// Stores a manifest or index under ref's tag (or digest); returns its descriptor.
  errors::Result<Descriptor> PushManifest(const Reference& ref, std::string_view media_type,
                                          std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Sentinel of a manifest, blob or repository the registry does not have.
extern const errors::Error ErrNotFound;

/// The Accept header of manifest requests: every index and manifest type.
std::string ManifestAcceptHeader();

}  // namespace platform::oci
