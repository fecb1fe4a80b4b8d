#pragma once
// Media types of "Content-Type" fields by the rules of Go's mime.ParseMediaType: the type
// lower-cased and checked, the parameters split, their names lower-cased, quoted values unquoted.
// Parameters continued or encoded after RFC 2231 ("name*0", "name*") are kept under their names
// as written, undecoded.

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gocompat {

struct MediaType {
  /// "application/json": lower case, without white space around it.
  std::string type;
  std::map<std::string, std::string> params;
};

/// The media type of v, or the error Go gives ("mime: no media type", "mime: expected slash
/// after first token", "mime: expected token after slash", "mime: unexpected content after media
/// subtype", "mime: invalid media parameter", "mime: duplicate parameter name").
errors::Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace platform::gocompat
