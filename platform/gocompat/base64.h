#pragma once
// Standard (RFC 4648, padded) Base64, as Go's encoding/base64 StdEncoding.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gocompat {

std::string Base64Encode(std::string_view data);

/// Decodes padded standard Base64 as Go's StdEncoding: line breaks ('\r', '\n') are skipped,
/// anything else outside the alphabet, missing or misplaced padding and bytes after the padding
/// fail with "illegal base64 data at input byte N" (N counted in text).
errors::Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::gocompat
