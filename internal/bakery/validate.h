#pragma once
// The bake driver's validation: a specification's own rules, then what only the driver knows
// about: a registered variant, an image name the OVA writer can name the release after, a disk
// layout the disk stages can build, the RHEL subscription credentials, and the limits of the
// Windows settings.

#include <string_view>

#include "pkg/types/bake_specs.h"
#include "platform/errors/errors.h"

namespace internal::bakery {

/// Nothing, or one error carrying every problem. When the specification's own rules fail, their
/// error is returned alone. Settles a /usr partition of Erofs without a mode to ReadOnly, in
/// the specification itself (the disk layout is shared).
platform::errors::Status Validate(const pkg::types::AnyBakeSpecs* specs);

/// For the standard bake mode (empty or "standard"): the image name ends in a release suffix
/// (pkg::imagename::ReleaseSuffix), after which the OVA writer names the release.
platform::errors::Status ValidateImageName(std::string_view name, std::string_view bake_mode);

/// The first problem of the disk layout for the OS, if any; an absent layout is valid. Gives an
/// Erofs /usr without a mode the mode ReadOnly.
platform::errors::Status ValidateDiskLayout(pkg::types::DiskLayout* layout,
                                            std::string_view os_name);

/// For "rhel": RH_USERNAME and then RH_PASSWORD must be set and not empty. Only their presence
/// is looked at; the values are never shown.
platform::errors::Status ValidateRHELCredentials(std::string_view os_name);

/// For "windows": a non-empty guest-tools path must be at most 256 bytes and a Windows path
/// ("C:\", "\\") or an http(s) URL.
platform::errors::Status ValidateGandrelPath(std::string_view path, std::string_view os_name);

/// For "windows": a non-empty virtual switch name must be at most 64 bytes.
platform::errors::Status ValidateVirtualSwitch(std::string_view name, std::string_view os_name);

}  // namespace internal::bakery
