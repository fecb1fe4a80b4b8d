#pragma once
// From a bake configuration file to the bake specification of its operating system. The file
// is read, decoded strictly, defaulted and converted; the specification is not validated here.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/v1alpha1/types.h"
#include "pkg/types/bake_specs.h"
#include "platform/errors/errors.h"

namespace api::convert {

struct ConvertOptions {
  /// Unknown and repeated keys are logged as a warning and dropped instead of failing.
  bool allowUnknownFields = false;
};

/// Changes the options of one conversion.
using Option = std::function<void(ConvertOptions&)>;

/// Configuration files larger than this are refused.
inline constexpr size_t MaxConfigFileBytes = 8u << 20;

/// Reads the configuration file at path (cleaned lexically first) and returns its
/// specification. allowUnknownFields starts from BAKER_FF_ALLOW_UNKNOWN_FIELDS, then options
/// apply in order. Errors: "reading config file <path>: <cause>", "config file <path> is empty"
/// (zero bytes; blanks only are not empty), "decoding config file <path>: <cause>", and those of
/// FromV1Alpha1; paths are quoted.
platform::errors::Result<std::unique_ptr<pkg::types::AnyBakeSpecs>> FromConfigFile(
    std::string_view path, const std::vector<Option>& options = {});

/// The specification of a defaulted Image, chosen by the exact OS name: "lumora" (lumora-5),
/// "ubuntu" (ubuntu-24.04 for version "24.04", ubuntu-22.04 otherwise), "rhel" (rhel-9) or
/// "windows" (windows-2022). A snapshot pin is refused for RHEL and Windows.
platform::errors::Result<std::unique_ptr<pkg::types::AnyBakeSpecs>> FromV1Alpha1(
    const v1alpha1::Image* img);

}  // namespace api::convert
