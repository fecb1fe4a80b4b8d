#pragma once
// The characters a YAML text may hold: tab, line feed, carriage return, U+0020 to U+007E,
// U+0085, U+00A0 to U+D7FF, U+E000 to U+FFFD and U+10000 on. The parser does not check them and
// reads some others as something else (a NUL byte inside a plain scalar starts an escape, so
// "a<NUL>nb" reads as "a", a line feed and "b"), so one corrupted byte would become another
// value. Every reader of this library checks its text with this rule before reading it.
// Characters such as "\x01" or "\e" written as escapes inside double quotes are text like any
// other and stay allowed.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::goyaml {

/// Checks that text, in the encoding the parser reads it in (UTF-32 or UTF-16 when its first
/// bytes say so by their zero bytes or byte-order mark, UTF-8 otherwise), is well formed and
/// holds only characters YAML allows. Fails with the line of the first offence: "yaml: line 3:
/// control character U+0000 is not allowed", "yaml: line 1: character U+FFFE is not allowed",
/// "yaml: line 2: invalid UTF-8 byte 0xff", "yaml: line 1: invalid UTF-16: unpaired surrogate
/// U+D800", "yaml: line 4: invalid UTF-16: the text ends inside a character", "yaml: line 1:
/// invalid UTF-32: 0x00110000 is not a character".
errors::Status CheckPrintable(std::string_view text);

/// text with every carriage return that no line feed follows made a line feed, in the text's
/// encoding (as CheckPrintable tells it): YAML breaks a line at a carriage return, a line feed or
/// the two together, the parser only at the last two, so that a file whose lines end in a
/// carriage return alone would read as one line (its first comment swallowing the rest).
/// Nothing when text holds no such carriage return. Every reader of this library reads its text
/// through this first; the lines it counts in its messages are then YAML's.
std::optional<std::string> LoneCarriageReturnsAsLineFeeds(std::string_view text);

}  // namespace platform::goyaml
