#pragma once
// Image documents in OCI and the older "vnd.docker" media types: descriptors, image indexes
// (manifest lists), manifests and image configurations, with their media types and JSON forms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::oci {

namespace media {
inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOCIConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view kOCILayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view kOCILayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view kOCILayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view kDockerLayerGzip =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";

bool IsIndex(std::string_view media_type);
bool IsManifest(std::string_view media_type);
}  // namespace media

/// Compression of a layer blob, from its media type.
enum class Compression { kNone, kGzip, kZstd };
errors::Result<Compression> LayerCompression(std::string_view media_type);

struct Platform {
  std::string architecture;
  std::string os;
  std::string variant;
  std::string os_version;
  std::vector<std::string> os_features;

  bool operator==(const Platform&) const = default;
};

/// linux/amd64, the platform every image of this system is built for.
Platform DefaultPlatform();

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;
  std::string artifact_type;
};

struct Index {
  int schema_version = 2;
  std::string media_type;
  std::vector<Descriptor> manifests;
  std::map<std::string, std::string> annotations;
};

struct Manifest {
  int schema_version = 2;
  std::string media_type;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::map<std::string, std::string> annotations;
};

/// The parts of an image configuration that running containers on it needs; raw keeps the
/// whole document.
struct ImageConfig {
  std::string architecture;
  std::string os;
  std::string variant;
  std::string user;
  std::vector<std::string> env;
  std::string working_dir;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::map<std::string, std::string> labels;
  std::vector<std::string> diff_ids;
  std::string raw;
};

errors::Result<Index> ParseIndex(std::string_view json);
errors::Result<Manifest> ParseManifest(std::string_view json);
errors::Result<ImageConfig> ParseImageConfig(std::string_view json);
errors::Result<Descriptor> ParseDescriptor(std::string_view json);

std::string ToJSON(const Index& index);
std::string ToJSON(const Manifest& manifest);
std::string ToJSON(const Descriptor& descriptor);

/// Whether a descriptor's platform matches want: same OS and architecture, and the same variant
/// when want names one.
bool PlatformMatches(const std::optional<Platform>& have, const Platform& want);

/// The manifest of index for want: the first match in document order. A missing platform in the
/// index makes the error name the platforms it has.
errors::Result<Descriptor> SelectManifest(const Index& index, const Platform& want);

std::string PlatformString(const Platform& p);

/// The media type a manifest or index document declares, or what its fields show it to be
/// (OCI types); empty when it is neither.
std::string DocumentMediaType(std::string_view json);

}  // namespace platform::oci
