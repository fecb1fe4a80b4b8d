#pragma once
// Points in time as JSON strings: RFC 3339 with nanoseconds, as Go's time package writes and
// reads them.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"

namespace stratolink::oxla25::json {

/// Appends t as a quoted RFC 3339 text with the fraction's trailing zeros dropped
/// ("2025-01-01T02:02:03.5+01:00"); years outside 0..9999 fail.
platform::errors::Status AppendTime(std::string& out, const platform::rtype::Time& t);

/// Reads an RFC 3339 text (without quotes): date, "T", time, optional fraction, "Z" or an offset.
platform::errors::Result<platform::rtype::Time> ParseTime(std::string_view text);

}  // namespace stratolink::oxla25::json
