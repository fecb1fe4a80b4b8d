#pragma once
// Text conversions with the behaviour and error texts of Go's strconv package.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gocompat {

/// Go's strconv.Quote: double-quoted, with Go escapes; printable Unicode is kept as is.
std::string Quote(std::string_view s);
/// Quote of at most the first limit bytes of s (cut where a character starts), followed by
/// "... (<n> more bytes)" for the n left out, as the bounded QuoteIfUnprintable shows them.
std::string Quote(std::string_view s, std::size_t limit);

/// s as it is when it is valid UTF-8 of printable characters only, else Quote(s): a value from
/// outside shown on a terminal, whose control characters and stray bytes never reach it raw.
std::string QuoteIfUnprintable(std::string_view s);
/// The same of at most the first limit bytes of s (cut where a character starts), followed by
/// "... (<n> more bytes)" for the n left out: a value of any size shown in one line of bounded
/// length.
std::string QuoteIfUnprintable(std::string_view s, std::size_t limit);

/// s between the quote characters a message puts around it ("'a.yaml'" for quote '\''), or
/// Quote(s) in their place when s holds what QuoteIfUnprintable quotes or the quote character
/// itself: a value is quoted once, never shown as a quoted text inside other quotes, and never
/// ends its quotes early.
std::string InQuotes(std::string_view s, char quote);

/// How much of a server's text an error shows: the first bytes, up to this many; the rest is
/// only counted. An error that always quotes what it shows uses Quote(s, kShownTextBytes).
inline constexpr std::size_t kShownTextBytes = 256;

/// A server's text (a name, a type, a value, a path, a version) as an error shows it: as it is
/// when it is printable, else quoted, so that nothing of it reaches a terminal raw; at most
/// kShownTextBytes of it, followed by "... (<n> more bytes)" for the rest. Every error that
/// carries what a peer sent shows it through this (or Quote(s, kShownTextBytes)), from the
/// codecs that read a reply to the records built from it.
std::string ServerText(std::string_view s);

/// QuoteIfUnprintable of each line of s (split at "\n", which stays): a message of several lines
/// shown on a terminal, each line as it is or quoted on its own. It only keeps what a terminal
/// acts on from reaching it: a value from outside (a path, a name) is quoted where it enters the
/// message (QuoteIfUnprintable, InQuotes), since a line end of its own would otherwise begin a
/// line here that looks like any other.
std::string QuoteLinesIfUnprintable(std::string_view s);

/// Go's strconv.QuoteRune (and %q of an integer): a character literal in single quotes ('x',
/// '\n', '\'', 'Ã' for 0xC3).
std::string QuoteRune(char32_t r);

/// Go's strconv.CanBackquote: whether s can be written between backquotes unchanged (valid
/// UTF-8 without a backquote, a byte-order mark or control characters other than tab).
bool CanBackquote(std::string_view s);

/// Go's unicode.IsPrint for one code point.
bool IsPrint(char32_t r);

/// Go's strconv.ParseBool ("1", "t", "T", "TRUE", "true", "True" and the false forms).
errors::Result<bool> ParseBool(std::string_view s);

/// Go's strconv.ParseInt: base 0 reads the 0x/0o/0b/0 prefixes and underscores; bits 8..64.
errors::Result<int64_t> ParseInt(std::string_view s, int base, int bits);

/// Go's strconv.ParseUint.
errors::Result<uint64_t> ParseUint(std::string_view s, int base, int bits);

/// Sentinels matched by the errors above ("invalid syntax", "value out of range").
extern const errors::Error ErrSyntax;
extern const errors::Error ErrRange;

}  // namespace platform::gocompat
