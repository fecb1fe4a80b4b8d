#pragma once
// Where streamed content goes: a callback that takes each piece in order and may stop the
// stream by returning an error.

#include <functional>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::oci {

using ByteSink = std::function<errors::Status(std::string_view)>;

}  // namespace platform::oci
