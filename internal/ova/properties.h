#pragma once
// The OVF product properties of a node image: the Kubernetes release the image was baked for
// (release document, add-on packages, OS images, bootstrap template, compatibility records,
// constraint files, static resources) turned into a map of property key to value, each value
// already escaped for XML, and stored as the property file custom_ovf_properties.json.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"

namespace internal::ova {

using PropertyMap = std::map<std::string, std::string>;

/// Component versions read from kubernetes_config.json.
struct VersionMaps {
  std::string Image;
  std::string K8s;
  std::string CloudInit;
  std::string CoreDNS;
  std::string ETCD;
};

/// Which add-on package each config file belongs to: the first package, in the order given, whose
/// name, or whose letters and digits ("csi" for a pv-csi package), the lower-cased file name
/// holds. Each name is read once, however many packages there are.
class AddonFileOwners {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit AddonFileOwners(const std::vector<std::string>& package_paths);
  /// The index of the owning package, or kNone.
  std::size_t Owner(std::string_view file_name) const;

 private:
  struct Node {
    std::vector<unsigned char> children;
    std::size_t fallback = 0;
    std::size_t first = kNone;  // first package whose text ends here or at a fallback
  };
  static std::uint64_t Key(std::size_t node, unsigned char c) { return (std::uint64_t{node} << 8) | c; }
  // The node reached from at by c, through the fallbacks as far as needed (the root if none).
  std::size_t Step(std::size_t at, unsigned char c) const;

  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::size_t> edges_;
};

/// Builds the property map of one bake.
class CustomOVFProperties {
 public:
  /// Reads the versions and the metadata folder, fills the map and writes the property file
  /// (mode 0600). Progress lines go to standard output.
  platform::errors::Status CreateOVFProperties(const std::string& kubernetes_config_path,
                                               const std::string& metadata_folder,
                                               const std::string& properties_path);

  PropertyMap& GetProperties() { return properties_; }
  const VersionMaps& Versions() const { return versions_; }

 private:
  platform::errors::Status SetVersions(const std::string& kubernetes_config_path);
  platform::errors::Status CreateQKRMetadataOVFProperties(const std::string& metadata_folder);
  platform::errors::Status CreateNonAddonOVFProperties(const std::string& metadata_folder);
  platform::errors::Status CreateNonAddonQKRConstraintsOVFProperties(const std::string& metadata_folder);
  void StoreLimited(const std::string& key, std::string value);

  VersionMaps versions_;
  PropertyMap properties_;
  std::map<std::string, std::vector<std::string>> config_data_list_;
};

/// The eleven keys the descriptor writes itself; callers cannot set them.
bool IsBuiltInOVFKey(std::string_view key);

/// Merges the caller's properties into generated: built-in keys are dropped with a warning,
/// generated keys replaced with a warning. Caller values are escaped for XML as they enter.
PropertyMap& MergeCallerProperties(PropertyMap& generated, const PropertyMap& caller);

/// The caller's properties as they go into the property file of a custom OVA: values escaped
/// for XML, keys as given.
PropertyMap EscapeCallerProperties(const PropertyMap& caller);

/// Writes a property map as compact JSON with sorted keys, mode 0600.
platform::errors::Status WriteCustomOVFProperties(const PropertyMap& properties, const std::string& path);

/// Base64 (standard alphabet, padded) of the gzip compression of text.
platform::errors::Result<std::string> CompressAndBase64Encode(std::string_view text);

/// The packed property: {"name","type":"inline","version","value":<compressed text>} as compact
/// JSON, escaped for XML.
platform::errors::Result<std::string> EncodeOVFProperty(std::string_view text, std::string_view name,
                                                        std::string_view version);

/// & < > ' " written as &amp; &lt; &gt; &#39; &quot;.
std::string ConvertToXML(std::string_view text);

/// Fills the placeholders of a compatibility template and re-encodes it as compact JSON with
/// sorted members.
platform::errors::Result<std::string> SubstituteData(std::string_view tmpl, const VersionMaps& versions,
                                                     std::string_view release_version);

/// The text at a key path of a decoded YAML value.
platform::errors::Result<std::string> GetMapStringField(const nlohmann::ordered_json& value,
                                                        const std::vector<std::string>& keys);

/// Sets the text at a key path whose every step but the last is an existing mapping; false
/// (and nothing changed) otherwise.
bool SetMapStringField(nlohmann::ordered_json& value, const std::vector<std::string>& keys,
                       std::string text);

/// The properties file's map, read back: a JSON object of texts.
platform::errors::Result<PropertyMap> OpenCustomProperties(const std::string& path);

}  // namespace internal::ova
