#pragma once
// Escaping of text and attribute values, CDATA sections, and the XML name test.

#include <string>
#include <string_view>

#include "stratolink/oxla25/xml/token.h"

namespace stratolink::oxla25::xml {

/// Writes s escaped (newlines as "&#xA;"); gives the writer's first error.
errors::Status EscapeText(Writer& w, std::string_view s);

/// EscapeText with newline escaping as a choice.
errors::Status escapeText(Writer& w, std::string_view s, bool escapeNewline);

/// Appends s escaped as EscapeText writes it.
void AppendEscaped(std::string& out, std::string_view s, bool escapeNewline = true);

/// Writes s as a CDATA section ("]]>" split across two sections); nothing for empty s.
errors::Status emitCDATA(Writer& w, std::string_view s);

/// Whether s is an XML 1.0 name.
bool isNameString(std::string_view s);

/// Whether r may start an XML name (Letter, '_' or ':').
bool IsNameStartChar(char32_t r);
/// Whether r may continue an XML name.
bool IsNameChar(char32_t r);
/// Whether r is in the XML 1.0 Char range.
bool IsInCharacterRange(char32_t r);

/// The offset of the first byte of s that XML text cannot carry as it is (a byte that is no part
/// of valid UTF-8, or one starting a character outside the XML 1.0 Char range); npos when none.
std::size_t FirstUnwritable(std::string_view s);

}  // namespace stratolink::oxla25::xml
