/*
 * Writes a JSON value tree as text in one recursive walk that appends to a single string. Marshal
 * and TryMarshal each build an Encoder for one call and differ in strictness: the first turns
 * values without a JSON form into null, the second returns an error and no text. Containers call
 * back into Encode for their children, passing the depth that sets the indentation. Strings and
 * keys go through AppendQuotedString and finite floats through FormatFloat, both of which can also
 * be called on their own.
 */
#include "platform/gojson/gojson.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/utf8.h"
#include "platform/gojson/floatfmt.h"
#include "platform/gojson/raw.h"
#include "platform/stack/stack.h"

namespace platform::gojson {
namespace {

using gocompat::AppendRune;
using gocompat::DecodeRune;
using gocompat::kRuneError;

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  out += '"';
  out += gocompat::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  out += '"';
}

// Holds the settings and the growing output of one encoding. It keeps a reference to the options,
// so they must outlive it. Take() moves the text out and is meant as the last call.
class Encoder {
 public:
  Encoder(const Options& opts, bool strict) : opts_(opts), strict_(strict) {
    indenting_ = !opts.prefix.empty() || !opts.indent.empty();
  }

  // Children of lists and objects come back through here rather than going straight to EncodeHere,
  // so the stack check is repeated at each level. Scalars skip it because they do not recurse.
  std::optional<errors::Error> Encode(const Json& v, int depth) {
    // A value nested deeper than this thread's stack holds is written on fresh stacks (or here,
    // when none can be had).
    if (v.is_structured() && stack::Short()) [[unlikely]]
      return stack::OnFreshStack([&] { return EncodeHere(v, depth); }, [&] { return EncodeHere(v, depth); });
    return EncodeHere(v, depth);
  }

  std::string Take() { return std::move(out_); }

 private:
  std::optional<errors::Error> EncodeHere(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        return std::nullopt;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return std::nullopt;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        return std::nullopt;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        return std::nullopt;
      case Json::value_t::number_float: {
        const double f = v.get<double>();
        // JSON has no notation for NaN or infinity, so the choice is between an error and null.
        if (!std::isfinite(f)) {
          if (strict_)
            return errors::New("json: unsupported value: " + FormatFloatShortest(f, 'g'));
          out_ += "null";
          return std::nullopt;
        }
        out_ += FormatFloat(f);
        return std::nullopt;
      }
      case Json::value_t::string:
        AppendQuotedString(out_, v.get_ref<const std::string&>(), opts_.escape_html);
        return std::nullopt;
      case Json::value_t::binary:
        // Raw JSON text is held as a binary value too, so it must be told apart before the base64
        // form is used.
        if (IsRaw(v)) return EncodeRaw(RawText(v), depth);
        AppendBase64(out_, v.get_binary());
        return std::nullopt;
      case Json::value_t::array:
        return EncodeArray(v, depth);
      case Json::value_t::object:
        return EncodeObject(v, depth);
    }
    return std::nullopt;
  }

  // Does nothing in the compact form, so callers can use it wherever a line break may belong. The
  // outermost value is at depth 0.
  void Newline(int depth) {
    if (!indenting_) return;
    out_ += '\n';
    out_ += opts_.prefix;
    for (int i = 0; i < depth; ++i) out_ += opts_.indent;
  }

  // Raw text: compacted, then indented as the rest of the output.
  std::optional<errors::Error> EncodeRaw(std::string_view raw, int depth) {
    // The loop below relies on Compact refusing malformed text: it looks for closing quotes
    // without a bounds check and changes depth without checking that brackets balance.
    auto compact = Compact(raw, opts_.escape_html);
    if (!compact) {
      if (strict_)
        return errors::New("json: error calling MarshalJSON for type json.RawMessage: " + compact.error().Message());
      out_ += "null";
      return std::nullopt;
    }
    if (!indenting_) {
      out_ += *compact;
      return std::nullopt;
    }
    const std::string& c = *compact;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const char ch = c[i];
      if (ch == '"') {
        // A string is copied whole, so brackets, commas and colons inside it do not affect the
        // layout. Skipping the byte after a backslash keeps an escaped quote from ending the
        // string early.
        const std::size_t start = i;
        for (++i; c[i] != '"'; ++i)
          if (c[i] == '\\') ++i;
        out_.append(c, start, i - start + 1);
      } else if (ch == '{' || ch == '[') {
        out_ += ch;
        // With the white space gone, a closing bracket directly after the opening one means an
        // empty container, which stays on one line and leaves depth unchanged.
        if (i + 1 < c.size() && (c[i + 1] == '}' || c[i + 1] == ']')) {
          out_ += c[++i];
        } else {
          // Counting starts from the depth of the raw value itself, so its lines align with those
          // around it: {"a":[]} at depth 1 puts its member at depth 2 and its closing brace back
          // at 1.
          Newline(++depth);
        }
      } else if (ch == '}' || ch == ']') {
        Newline(--depth);
        out_ += ch;
      } else if (ch == ',') {
        out_ += ch;
        Newline(depth);
      } else if (ch == ':') {
        out_ += ": ";
      } else {
        out_ += ch;
      }
    }
    return std::nullopt;
  }

  std::optional<errors::Error> EncodeArray(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return std::nullopt;
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      if (auto err = Encode(e, depth + 1)) return err;
    }
    Newline(depth);
    out_ += ']';
    return std::nullopt;
  }

  std::optional<errors::Error> EncodeObject(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return std::nullopt;
    }
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    // Only pointers are collected and sorted, so v keeps its own order and no key or value is
    // copied. They stay valid because v is not changed during the walk.
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (opts_.sort_keys)
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      AppendQuotedString(out_, *key, opts_.escape_html);
      out_ += indenting_ ? ": " : ":";
      if (auto err = Encode(*value, depth + 1)) return err;
    }
    Newline(depth);
    out_ += '}';
    return std::nullopt;
  }

  const Options& opts_;
  bool strict_;
  bool indenting_ = false;
  std::string out_;
};

}  // namespace

// Copies runs of plain bytes in one go: start marks the first byte not yet written, and each
// escape flushes s from start up to i before start moves past the character. s must not be a view
// into out, since appending may reallocate it.
void AppendQuotedString(std::string& out, std::string_view s, bool escape_html, bool short_bf) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += short_bf ? "\\b" : "\\u0008"; break;
        case '\f': out += short_bf ? "\\f" : "\\u000c"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    // Width 1 is what marks an invalid byte. A real U+FFFD in the input decodes to the same
    // character with width 3 and is copied unchanged.
    if (r == kRuneError && w == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two are escaped even when escape_html is off.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string FormatFloat(double f, int bits) {
  const double abs = std::fabs(f);
  // Zero lies below the lower bound, so it is excluded explicitly to keep it as "0" rather than
  // "0e+00".
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (bits == 32) {
    const float a32 = static_cast<float>(abs);
    exponent = a32 != 0 && (a32 < 1e-6f || a32 >= 1e21f);
  }
  std::string s = FormatFloatShortest(f, exponent ? 'e' : 'f', bits);
  if (exponent) {
    // Only a negative exponent padded with a zero is trimmed: "1e-07" has n = 5, so indexes 1 to 3
    // hold "e-0" and the zero at index 3 goes. Positive exponents start at 21 here and have no
    // padding.
    const std::size_t n = s.size();
    // e-07 -> e-7
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string Marshal(const nlohmann::ordered_json& v, const Options& opts) {
  Encoder enc(opts, /*strict=*/false);
  // The result is not examined: without strict, a non-finite float or malformed raw text becomes
  // null instead of an error.
  enc.Encode(v, 0);
  std::string out = enc.Take();
  if (opts.final_newline) out += '\n';
  return out;
}

errors::Result<std::string> TryMarshal(const nlohmann::ordered_json& v, const Options& opts) {
  Encoder enc(opts, /*strict=*/true);
  // Returning before Take() drops the half-written text together with the encoder.
  if (auto err = enc.Encode(v, 0)) return errors::Fail(*err);
  std::string out = enc.Take();
  if (opts.final_newline) out += '\n';
  return out;
}

}  // namespace platform::gojson
