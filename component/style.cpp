#include "component/style.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace component {

namespace {
bool SetNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Made when the program starts, so the decision is taken once.
const Aurora& kAuroraAtStart = NewAurora();
}  // namespace

bool IsTTYEnabled() {
  if (SetNonEmpty("OZV_CLI_NO_COLOR") || SetNonEmpty("NO_COLOR")) return false;
  if (const char* term = std::getenv("TERM"); term && ::strcasecmp(term, "dumb") == 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string Aurora::Bold(std::string_view s) const {
  if (!enabled_) return std::string(s);
  return "\x1b[1m" + std::string(s) + "\x1b[0m";
}

std::string Aurora::Underline(std::string_view s) const {
  if (!enabled_) return std::string(s);
  return "\x1b[4m" + std::string(s) + "\x1b[0m";
}

const Aurora& NewAurora() {
  static const Aurora aurora(IsTTYEnabled());
  return aurora;
}

std::string Bold(std::string_view s) { return NewAurora().Bold(s); }
std::string Underline(std::string_view s) { return NewAurora().Underline(s); }

std::string Rpad(std::string_view s, int width) {
  std::string out(s);
  if (static_cast<int>(out.size()) < width) out.append(static_cast<size_t>(width) - out.size(), ' ');
  return out;
}

std::string TrimRightSpace(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' ||
                   s[n - 1] == '\v' || s[n - 1] == '\f'))
    --n;
  return std::string(s.substr(0, n));
}

bool BeginsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace component
