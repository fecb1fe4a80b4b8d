#include "pkg/api/meta/v1/duration.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/slog/time.h"

namespace pkg::api::meta::v1 {

namespace {

constexpr std::uint64_t kMax = std::uint64_t{1} << 63;

errors::Error Invalid(std::string_view orig) {
  return errors::New("time: invalid duration " + platform::gocompat::Quote(orig));
}

std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void EncodeDuration(const runtime::FieldType&, const void* value, runtime::Json& out) {
  out = platform::slog::FormatDuration(static_cast<const Duration*>(value)->duration);
}

errors::Status DecodeDuration(const runtime::FieldType&, const runtime::Json& in, void* value,
                              runtime::DecodeContext&) {
  if (in.is_null()) return {};
  if (!in.is_string()) return errors::Fail(runtime::TypeError(in, "string", runtime::DecodeContext{}));
  auto d = ParseDuration(in.get_ref<const std::string&>());
  if (!d) return errors::Fail(d.error());
  static_cast<Duration*>(value)->duration = *d;
  return {};
}

bool DurationEmpty(const runtime::FieldType&, const void*) { return false; }
bool DurationZero(const runtime::FieldType&, const void* value) {
  return static_cast<const Duration*>(value)->duration.count() == 0;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Fail(Invalid(orig));
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return errors::Fail(Invalid(orig));
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kMax / 10) return errors::Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return errors::Fail(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return errors::Fail(Invalid(orig));
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return errors::Fail(errors::New("time: missing unit in duration " + platform::gocompat::Quote(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = UnitOf(unit_text);
    if (unit == 0)
      return errors::Fail(errors::New(fmt::format("time: unknown unit {} in duration {}",
                                                  platform::gocompat::Quote(unit_text), platform::gocompat::Quote(orig))));
    if (v > kMax / unit) return errors::Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return errors::Fail(Invalid(orig));
    }
    d += v;
    if (d > kMax) return errors::Fail(Invalid(orig));
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kMax - 1) return errors::Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

namespace codec {
constinit const runtime::FieldType kDuration{"v1.Duration", &EncodeDuration, &DecodeDuration, &DurationEmpty,
                                             &DurationZero};
}  // namespace codec

}  // namespace pkg::api::meta::v1
