/*
 * Checks image names and reads the release suffix off their end. Fault runs its tests in order and
 * returns at the first that applies, so a name yields one reason at most. ReleaseSuffix tries the
 * "---" form first and falls back to IsReleaseSuffix on the last piece.
 */
#include "pkg/imagename/imagename.h"

#include <fmt/format.h>

#include <vector>

#include "platform/gocompat/strings.h"
#include "platform/gocompat/utf8.h"

namespace pkg::imagename {

namespace errors = platform::errors;

namespace {

// True when s is a letter, then letters or digits, a dot and one or more digits.
bool IsReleaseSuffix(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !alpha(s[0])) return false;
  // Only the first dot is found, so a second one fails the digit loop below: rel..1 is refused.
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot + 1 == s.size()) return false;
  for (std::size_t i = 1; i < dot; ++i)
    if (!alpha(s[i]) && !digit(s[i])) return false;
  for (std::size_t i = dot + 1; i < s.size(); ++i)
    if (!digit(s[i])) return false;
  return true;
}

}  // namespace

std::string Fault(std::string_view name, std::size_t max_bytes) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is \".\" or \"..\"";
  if (!platform::gocompat::ValidUTF8(name)) return "is not valid UTF-8";
  // Whole runes are tested because bytes mislead: É is C3 89, and 0x89 alone would look like a
  // control character.
  for (std::size_t i = 0; i < name.size();) {
    auto [r, width] = platform::gocompat::DecodeRune(name.substr(i));
    if (r == '/') return "holds a \"/\"";
    if (r == '"') return "holds a double quote";
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return "holds a control character";
    i += width;
  }
  if (name.size() > max_bytes) return fmt::format("is longer than {} bytes", max_bytes);
  return {};
}

errors::Result<std::string> ReleaseSuffix(std::string_view name) {
  if (name.find("---") != std::string_view::npos) {
    // node---build-x---y-z gives build-x and then x; a single piece falls through to the form
    // check.
    const auto pieces = platform::gocompat::Split(platform::gocompat::Split(name, "---")[1], "-");
    if (pieces.size() > 1) return std::string(pieces.back());
  }
  if (const auto last = platform::gocompat::Split(name, "-").back(); IsReleaseSuffix(last))
    return std::string(last);
  return errors::Fail(
      errors::New(fmt::format("metadata name {} is not specified in correct format", name)));
}

}  // namespace pkg::imagename
