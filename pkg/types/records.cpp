/*
 * Normalises Debian snapshot settings and tells web sources from other texts.
 */
#include "pkg/types/records.h"
#include "platform/gocompat/strings.h"

#include <cctype>

#include "platform/gourl/url.h"

namespace pkg::types {
namespace gocompat = platform::gocompat;

namespace {




}  // namespace

std::string NormalizeDebSnapshot(std::string_view snapshot) {
  std::string_view trimmed = gocompat::TrimSpace(snapshot);
  std::string lower = gocompat::ToLower(trimmed);
  // " YES " becomes "yes", but a timestamp such as 20240101T000000Z keeps its capitals.
  if (lower == "yes" || lower == "no") return lower;
  return std::string(trimmed);
}

bool IsURLSource(std::string_view text) {
  // Text that does not parse counts as no URL.
  auto url = platform::gourl::Parse(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace pkg::types
