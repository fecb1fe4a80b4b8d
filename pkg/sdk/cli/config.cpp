/*
 * Writes variant defaults as YAML and checks or compares configuration files. Generating starts
 * from a variant's specification, converts it to an Image and marshals that; reading goes the
 * other way, from a file to a specification, which is then compared or validated. The functions
 * keep no state between calls, and each stops at the first stage that fails, with a prefix that
 * tells the stages apart where one is added.
 */
#include "pkg/sdk/cli/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "api/convert/convert.h"
#include "api/convert/to_v1alpha1.h"
#include "api/v1alpha1/writer.h"
#include "pkg/sdk/bake.h"
#include "pkg/types/spec_options.h"
#include "pkg/types/variant_diff.h"
#include "platform/gocompat/strconv.h"

namespace pkg::sdk::cli {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace v1 = api::v1alpha1;

namespace {

// Turns the set fields into specification options. The order shows in the output: when a variant
// refuses several of them, their messages are joined in the order of this list.
std::vector<types::SpecOption> Overrides(const GenerateConfigInput& in) {
  std::vector<types::SpecOption> options;
  if (!in.kubernetesImage.empty()) options.push_back(types::WithKubernetesImage(in.kubernetesImage));
  if (!in.osImage.empty()) options.push_back(types::WithOSImage(in.osImage));
  if (in.diskSizeMB > 0) options.push_back(types::WithDiskSizeMB(in.diskSizeMB));
  if (!in.snapshotURL.empty()) options.push_back(types::WithSnapshotURL(in.snapshotURL));
  if (!in.snapshotUpdateNumber.empty()) options.push_back(types::WithSnapshotUpdateNumber(in.snapshotUpdateNumber));
  if (!in.metadataName.empty()) options.push_back(types::WithMetadataName(in.metadataName));
  // The version goes in as a complete OVF record, so the empty properties and the two zeros also
  // replace what the variant had there.
  if (in.dravoVersion > 0) options.push_back(types::WithOVFProperties(types::OVFSpecs{in.dravoVersion, {}, 0, 0}));
  return options;
}

}  // namespace

errors::Result<std::string> GenerateConfig(const GenerateConfigInput& in) {
  auto specs = types::NewSpecs(in.variant, Overrides(in));
  if (!specs) return errors::Fail(errors::Errorf("failed to get variant specs for {}: {}", platform::gocompat::QuoteIfUnprintable(in.variant), specs.error()));
  auto img = api::convert::ToV1Alpha1(specs->get());
  if (!img) return errors::Fail(errors::Errorf("failed to convert specs to v1alpha1.Image: {}", img.error()));
  // Set on the finished Image, because the version is a matter of the written form and the
  // specification options above do not carry it.
  if (!in.apiVersion.empty()) (*img)->TypeMeta.APIVersion = in.apiVersion;
  auto yaml = v1::MarshalYAML(**img);
  if (!yaml) return errors::Fail(errors::Errorf("failed to marshal Image to YAML: {}", yaml.error()));
  return std::move(*yaml);
}

std::vector<types::NewVariantEntry> ListVariants() { return types::ListVariants(); }

errors::Result<std::string> GetVariantAsYAML(const std::string& variant) {
  auto specs = types::NewSpecs(variant);
  if (!specs) return errors::Fail(errors::Errorf("failed to get defaults for variant {}: {}", platform::gocompat::QuoteIfUnprintable(variant), specs.error()));
  auto img = api::convert::ToV1Alpha1(specs->get());
  if (!img) return errors::Fail(errors::Errorf("failed to convert specs to v1alpha1.Image: {}", img.error()));
  auto yaml = v1::MarshalYAML(**img);
  if (!yaml) return errors::Fail(errors::Errorf("failed to marshal to YAML: {}", yaml.error()));
  return std::move(*yaml);
}

errors::Result<std::unique_ptr<v1::Image>> GetVariantAsV1Alpha1(const std::string& variant) {
  auto specs = types::NewSpecs(variant);
  if (!specs) return errors::Fail(errors::Errorf("failed to get defaults for variant {}: {}", platform::gocompat::QuoteIfUnprintable(variant), specs.error()));
  // The conversion's result is returned directly, so its error has no prefix here, unlike in
  // GetVariantAsYAML.
  return api::convert::ToV1Alpha1(specs->get());
}

errors::Result<std::string> DiffConfig(const std::string& path) {
  auto specs = api::convert::FromConfigFile(path);
  // The path as given, quoted only where a terminal would act on it; the reader's cause names
  // the cleaned path once more and nothing else does.
  if (!specs)
    return errors::Fail(errors::Errorf("failed to parse config file {}: {}",
                                       platform::gocompat::QuoteIfUnprintable(path), specs.error()));
  return types::DiffFromVariant(**specs);
}

errors::Status ValidateConfig(const std::string& path) {
  struct stat st {};
  // Only a path that does not exist is answered here. Other stat failures, and paths that exist
  // but are no usable file, such as a directory, go on to the reader, whose error gives the cause.
  // errno is read straight after the call, before anything can change it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return errors::Fail(errors::Errorf("config file does not exist: {}", platform::gocompat::QuoteIfUnprintable(path)));
  auto specs = api::convert::FromConfigFile(path);
  // The path is left out of this prefix, unlike in DiffConfig, as the reader's cause already names
  // it.
  if (!specs) return errors::Fail(errors::Errorf("failed to parse config file: {}", specs.error()));
  return pkg::sdk::Validate(specs->get());
}

}  // namespace pkg::sdk::cli
