#include "platform/gocompat/mime.h"

#include "platform/gocompat/strings.h"

namespace platform::gocompat {

namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool IsTSpecial(char c) { return kTSpecials.find(c) != std::string_view::npos; }

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (std::size_t n = SpacePrefixLength(s)) s.remove_prefix(n);
  return s;
}

/// The leading token of v and what follows it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

/// A token or a quoted string and what follows it; an empty value with v itself as the rest when
/// neither stands there.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [token, rest] = ConsumeToken(v);
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
    } else if (c == '\r' || c == '\n') {
      return {"", v};
    } else {
      out += c;
    }
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string name, value;
  std::string_view rest;
};

/// One "; name=value" from the start of v; an empty name with v itself as the rest when none
/// stands there.
Param ConsumeParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return {"", "", v};
  rest = TrimLeftSpace(after_name);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  if (value.empty() && after_value.data() == rest.data()) return {"", "", v};
  return {ToLower(name), std::move(value), after_value};
}

errors::Status CheckType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return errors::Fail(errors::New("mime: no media type"));
  if (rest.empty()) return {};
  if (rest[0] != '/') return errors::Fail(errors::New("mime: expected slash after first token"));
  auto [subtype, after] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return errors::Fail(errors::New("mime: expected token after slash"));
  if (!after.empty()) return errors::Fail(errors::New("mime: unexpected content after media subtype"));
  return {};
}

}  // namespace

errors::Result<MediaType> ParseMediaType(std::string_view v) {
  const std::string_view base = v.substr(0, v.find(';'));
  MediaType out;
  out.type = std::string(TrimSpace(ToLower(base)));
  if (auto st = CheckType(out.type); !st) return errors::Fail(st.error());
  v.remove_prefix(base.size());
  while (!(v = TrimLeftSpace(v)).empty()) {
    Param p = ConsumeParam(v);
    if (p.name.empty()) {
      // A trailing semicolon is no parameter, and no error either.
      if (TrimSpace(p.rest) == ";") break;
      return errors::Fail(errors::New("mime: invalid media parameter"));
    }
    if (!out.params.emplace(p.name, std::move(p.value)).second)
      return errors::Fail(errors::New("mime: duplicate parameter name"));
    v = p.rest;
  }
  return out;
}

}  // namespace platform::gocompat
