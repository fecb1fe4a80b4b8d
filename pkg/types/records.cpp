#include "pkg/types/records.h"

#include <cctype>

#include "platform/gourl/url.h"

namespace pkg::types {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string NormalizeDebSnapshot(std::string_view snapshot) {
  std::string_view trimmed = Trim(snapshot);
  std::string lower = Lower(trimmed);
  if (lower == "yes" || lower == "no") return lower;
  return std::string(trimmed);
}

bool IsURLSource(std::string_view text) {
  auto url = platform::gourl::Parse(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace pkg::types
