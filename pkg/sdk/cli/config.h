#pragma once
// The configuration operations of the baker's programming interface: write a variant's
// defaults (with a few overrides) as a configuration, list the variants, compare a
// configuration file with its variant's defaults and check that a file would be accepted for
// a bake.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/v1alpha1/types.h"
#include "pkg/types/variants.h"
#include "platform/errors/errors.h"

namespace pkg::sdk::cli {

/// What GenerateConfig changes of a variant's defaults. Empty texts and sizes or versions of 0
/// or below leave the default.
struct GenerateConfigInput {
  std::string variant;
  std::string kubernetesImage;
  std::string osImage;
  int64_t diskSizeMB = 0;
  std::string snapshotURL;           ///< Lumora only
  std::string snapshotUpdateNumber;  ///< Lumora only; the configuration has no key for it
  std::string metadataName;
  int64_t dravoVersion = 0;  ///< replaces the whole OVF record (no properties, 0 CPUs, 0 MiB)
  std::string apiVersion;    ///< replaces the written apiVersion, unchecked
};

/// The YAML of an Image holding the variant's defaults with the overrides applied. Errors:
/// "failed to get variant specs for <variant>: <cause>" (unknown variant, refused override),
/// "failed to convert specs to v1alpha1.Image: <cause>", "failed to marshal Image to YAML: <cause>".
platform::errors::Result<std::string> GenerateConfig(const GenerateConfigInput& in);

/// Every registered variant, ordered by id.
std::vector<pkg::types::NewVariantEntry> ListVariants();

/// The YAML of an Image holding the variant's defaults. Errors: "failed to get defaults for
/// variant <variant>: <cause>", "failed to convert specs to v1alpha1.Image: <cause>",
/// "failed to marshal to YAML: <cause>".
platform::errors::Result<std::string> GetVariantAsYAML(const std::string& variant);

/// The variant's defaults as an Image. Errors: "failed to get defaults for variant <variant>:
/// <cause>", or the writer's error as it is.
platform::errors::Result<std::unique_ptr<api::v1alpha1::Image>> GetVariantAsV1Alpha1(const std::string& variant);

/// The report of how the configuration file at path differs from its variant's defaults.
/// A file that cannot be read or converted gives "failed to parse config file <path>: <cause>".
platform::errors::Result<std::string> DiffConfig(const std::string& path);

/// Nothing when the file at path would be accepted for a bake. Errors: "config file does not
/// exist: <path>", "failed to parse config file: <cause>", or the bake validation's own error.
platform::errors::Status ValidateConfig(const std::string& path);

}  // namespace pkg::sdk::cli
