#pragma once
// The reason phrases of HTTP status codes. A library of its own: its users link nothing of the
// HTTP client.

#include <string_view>

namespace platform::http::status {

/// The standard reason phrase of a status code ("Not Found"); empty when there is none.
std::string_view Text(int code);

}  // namespace platform::http::status
