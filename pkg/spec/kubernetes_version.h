#pragma once
// The Kubernetes version read from the distribution image's reference and the image name, for
// when the image itself does not say.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace pkg::spec {

/// A digest-pinned image ("...@sha256:...") takes the version from name: with the name
/// "lumora-5-amd64-v1.36.0---corvan.1-qkr.2" it is "v1.36.0_corvan.1". Any other image takes it
/// from the tag after the reference's last ":", cut before a "-qkr" suffix: "v1.36.0_corvan.1"
/// for "...:v1.36.0_corvan.1-qkr.2".
platform::errors::Result<std::string> ParseKubernetesVersion(std::string_view image,
                                                             std::string_view name);

}  // namespace pkg::spec
