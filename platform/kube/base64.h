#pragma once
// Standard (RFC 4648, padded) Base64, as kubeconfig "-data" fields and credentials carry it.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

std::string Base64Encode(std::string_view data);

/// Decodes padded standard Base64; line breaks and blanks are skipped.
errors::Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::kube
