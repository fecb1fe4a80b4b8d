#include "platform/slog/level.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace platform::slog {

std::string Level::String() const {
  auto named = [](std::string_view base, int offset) {
    if (offset == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, offset);
  };
  if (v_ < LevelInfo.Int()) return named("DEBUG", v_ - LevelDebug.Int());
  if (v_ < LevelWarn.Int()) return named("INFO", v_ - LevelInfo.Int());
  if (v_ < LevelError.Int()) return named("WARN", v_ - LevelWarn.Int());
  return named("ERROR", v_ - LevelError.Int());
}

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The offset after the level's name, read as a decimal 64-bit integer with an optional sign;
// errors are worded as those of the integer conversion that Go programs use for it (Atoi).
errors::Result<std::int64_t> ParseOffset(std::string_view s) {
  auto n = gocompat::ParseInt(s, 10, 64);
  if (!n) {
    const auto& cause = errors::Is(n.error(), gocompat::ErrRange) ? gocompat::ErrRange : gocompat::ErrSyntax;
    return errors::Fail(errors::Errorf("strconv.Atoi: parsing {}: {}", gocompat::Quote(s), cause));
  }
  return *n;
}

}  // namespace

errors::Result<Level> ParseLevel(std::string_view text) {
  auto fail = [&](const errors::Error& cause) {
    return errors::Fail(errors::Errorf("slog: level string {}: {}", gocompat::Quote(text), cause));
  };
  std::string_view name = text;
  std::string_view offset_text;
  std::int64_t offset = 0;
  if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    offset_text = text.substr(i);
    auto off = ParseOffset(offset_text);
    if (!off) return fail(off.error());
    offset = *off;
  }
  const std::string upper = Upper(name);
  Level base;
  if (upper == "DEBUG") {
    base = LevelDebug;
  } else if (upper == "INFO") {
    base = LevelInfo;
  } else if (upper == "WARN") {
    base = LevelWarn;
  } else if (upper == "ERROR") {
    base = LevelError;
  } else {
    return fail(errors::New("unknown name"));
  }
  // The offset is at most 64 bits wide, so the sum cannot overflow; a level must fit an int.
  const std::int64_t level = std::int64_t{base.Int()} + offset;
  if (level < INT32_MIN || level > INT32_MAX)
    return fail(errors::Errorf("strconv.Atoi: parsing {}: {}", gocompat::Quote(offset_text),
                               gocompat::ErrRange));
  return Level(static_cast<int>(level));
}

}  // namespace platform::slog
