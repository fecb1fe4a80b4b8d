#include "platform/kube/status_error.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/curl/easy.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gocompat/utf8.h"

namespace platform::kube {

namespace {

using json = nlohmann::json;

constexpr std::array<std::pair<StatusReason, std::string_view>, 18> kReasons{{
    {StatusReason::kUnauthorized, "Unauthorized"},
    {StatusReason::kForbidden, "Forbidden"},
    {StatusReason::kNotFound, "NotFound"},
    {StatusReason::kAlreadyExists, "AlreadyExists"},
    {StatusReason::kConflict, "Conflict"},
    {StatusReason::kGone, "Gone"},
    {StatusReason::kInvalid, "Invalid"},
    {StatusReason::kServerTimeout, "ServerTimeout"},
    {StatusReason::kTimeout, "Timeout"},
    {StatusReason::kTooManyRequests, "TooManyRequests"},
    {StatusReason::kBadRequest, "BadRequest"},
    {StatusReason::kMethodNotAllowed, "MethodNotAllowed"},
    {StatusReason::kNotAcceptable, "NotAcceptable"},
    {StatusReason::kRequestEntityTooLarge, "RequestEntityTooLarge"},
    {StatusReason::kUnsupportedMediaType, "UnsupportedMediaType"},
    {StatusReason::kInternalError, "InternalError"},
    {StatusReason::kExpired, "Expired"},
    {StatusReason::kServiceUnavailable, "ServiceUnavailable"},
}};

/// How much of an answer's body an error message quotes.
constexpr size_t kBodyExcerpt = 256;

/// The start of a body for a message: white space trimmed, cut short, quoted so that control
/// characters from the server reach no terminal.
std::string Excerpt(std::string_view body) {
  body = gocompat::TrimSpace(body);
  if (body.empty()) return "unknown";
  return gocompat::Quote(body.substr(0, kBodyExcerpt));
}

std::string GenericServerMessage(std::string_view body) {
  return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                     Excerpt(body));
}

/// A Status made from the HTTP code alone, as for an answer that carries none. With
/// `quote_body` the message is the generic one that quotes the start of the body, whatever the
/// code.
Status FromCode(int code, std::string_view body, std::string_view verb, std::string_view resource,
                bool quote_body = false) {
  Status s;
  s.status = "Failure";
  s.code = code;
  std::string message;
  switch (code) {
    case 400:
      s.reason = StatusReason::kBadRequest;
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      s.reason = StatusReason::kUnauthorized;
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      s.reason = StatusReason::kForbidden;
      message = "the server does not allow access to the requested resource";
      break;
    case 404:
      s.reason = StatusReason::kNotFound;
      message = "the server could not find the requested resource";
      break;
    case 405:
      s.reason = StatusReason::kMethodNotAllowed;
      message = "the server does not allow this method on the requested resource";
      break;
    case 406:
      s.reason = StatusReason::kNotAcceptable;
      message = "the server was unable to respond with a content type that the client supports";
      break;
    case 409:
      s.reason = StatusReason::kConflict;
      message = "the server reported a conflict";
      break;
    case 410:
      s.reason = StatusReason::kGone;
      message = "the server could not find the requested resource, which is gone";
      break;
    case 413:
      s.reason = StatusReason::kRequestEntityTooLarge;
      message = "the server has rejected the request due to its size";
      break;
    case 415:
      s.reason = StatusReason::kUnsupportedMediaType;
      message = "the server was unable to handle the media type requested";
      break;
    case 422:
      s.reason = StatusReason::kInvalid;
      message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      s.reason = StatusReason::kTooManyRequests;
      message = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      s.reason = StatusReason::kServiceUnavailable;
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      s.reason = StatusReason::kTimeout;
      message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the request";
      break;
    default:
      s.reason = code >= 500 ? StatusReason::kInternalError : StatusReason::kUnknown;
      message = GenericServerMessage(body);
      break;
  }
  if (quote_body) message = GenericServerMessage(body);
  s.reason_text = std::string(ReasonText(s.reason));
  if (!verb.empty() && !resource.empty()) message += fmt::format(" ({} {})", verb, resource);
  s.message = message;
  return s;
}

/// Field readers that accept only the expected JSON type: an absent field gives the default, a
/// field of another type makes the whole document unreadable.
bool ReadText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool ReadInt(const json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

/// The Status in `doc`, or none when `doc` is not a v1 Status or any field has the wrong type.
std::optional<Status> DecodeStatus(const json& doc, int code) {
  std::string kind, api_version;
  if (!ReadText(doc, "kind", kind) || !ReadText(doc, "apiVersion", api_version)) return {};
  if (kind != "Status" || api_version != "v1") return {};
  Status s;
  s.code = code;
  if (!ReadText(doc, "status", s.status) || !ReadText(doc, "message", s.message) ||
      !ReadText(doc, "reason", s.reason_text) || !ReadInt(doc, "code", s.code))
    return {};
  s.reason = ReasonFromText(s.reason_text);
  auto d = doc.find("details");
  if (d == doc.end() || d->is_null()) return s;
  if (!d->is_object()) return {};
  if (!ReadText(*d, "name", s.details_name) || !ReadText(*d, "group", s.details_group) ||
      !ReadText(*d, "kind", s.details_kind) ||
      !ReadInt(*d, "retryAfterSeconds", s.retry_after_seconds))
    return {};
  auto cs = d->find("causes");
  if (cs == d->end() || cs->is_null()) return s;
  if (!cs->is_array()) return {};
  for (const auto& c : *cs) {
    if (!c.is_object()) return {};
    StatusCause cause;
    if (!ReadText(c, "reason", cause.type) || !ReadText(c, "message", cause.message) ||
        !ReadText(c, "field", cause.field))
      return {};
    s.causes.push_back(std::move(cause));
  }
  return s;
}

const StatusError* Find(const errors::Error& err) { return errors::As<StatusError>(err); }

/// The bytes a JSON text writes at `at` (itself, or what an escape such as "\/", "\u0026" or
/// "\u00e4" stands for, in UTF-8; a surrogate pair gives one character), and how many bytes of
/// the text that takes; none for a broken escape.
std::optional<std::pair<std::string, size_t>> JsonCharAt(std::string_view text, size_t at) {
  auto one = [](char c, size_t used) { return std::pair{std::string(1, c), used}; };
  if (text[at] != '\\') return one(text[at], 1);
  if (at + 1 >= text.size()) return {};
  switch (text[at + 1]) {
    case '"': case '\\': case '/': return one(text[at + 1], 2);
    case 'b': return one('\b', 2);
    case 'f': return one('\f', 2);
    case 'n': return one('\n', 2);
    case 'r': return one('\r', 2);
    case 't': return one('\t', 2);
    case 'u': {
      // The four hex digits of "\u" at p.
      auto hex = [&](size_t p, unsigned& value) {
        if (p + 6 > text.size() || text[p + 1] != 'u') return false;
        const char* digits = text.data() + p + 2;
        return std::from_chars(digits, digits + 4, value, 16).ptr == digits + 4;
      };
      unsigned value = 0, low = 0;
      if (!hex(at, value)) return {};
      size_t used = 6;
      if (value >= 0xD800 && value < 0xDC00 && at + 6 < text.size() && text[at + 6] == '\\' &&
          hex(at + 6, low) && low >= 0xDC00 && low < 0xE000) {
        value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        used = 12;
      }
      std::string bytes;
      gocompat::AppendRune(bytes, static_cast<char32_t>(value));
      return std::pair{std::move(bytes), used};
    }
    default: return {};
  }
}

/// `text` with the places that write `secret` with the escapes of a JSON string ("\/",
/// "\u0026") replaced by "***": those that start at `from` or later, until `shown` bytes have been
/// written from there on. What follows, which no error shows, is left as it is.
std::string ReplaceJsonEscaped(std::string_view text, std::string_view secret, size_t from, size_t shown) {
  std::string out(text.substr(0, from));
  size_t at = from;
  while (at < text.size() && out.size() - from < shown) {
    size_t end = at, matched = 0;
    while (matched < secret.size() && end < text.size()) {
      auto c = JsonCharAt(text, end);
      if (!c || secret.substr(matched, c->first.size()) != c->first) break;
      end += c->second;
      matched += c->first.size();
    }
    if (matched == secret.size()) {
      out += "***";
      at = end;
    } else {
      out += text[at++];
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string_view ReasonText(StatusReason reason) {
  for (const auto& [r, t] : kReasons)
    if (r == reason) return t;
  return "";
}

StatusReason ReasonFromText(std::string_view text) {
  for (const auto& [r, t] : kReasons)
    if (t == text) return r;
  return StatusReason::kUnknown;
}

errors::Error StatusErrorFromResponse(int code, std::string_view body, std::string_view verb,
                                      std::string_view resource) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const bool is_object = doc.is_object();
  if (is_object) {
    if (auto s = DecodeStatus(doc, code)) {
      // A Status without a reason still says what happened through its code.
      if (s->reason == StatusReason::kUnknown && s->reason_text.empty()) {
        Status guess = FromCode(s->code, "", "", "");
        s->reason = guess.reason;
        if (s->message.empty()) s->message = guess.message;
      }
      return errors::Error(std::make_shared<StatusError>(std::move(*s)));
    }
  }
  // A JSON object that is no well-formed Status (fields of the wrong types, a kind that is not
  // text) is judged by its code and quoted, so that what the server said is not lost.
  return errors::Error(
      std::make_shared<StatusError>(FromCode(code, body, verb, resource, is_object)));
}

std::string MaskErrorBody(std::string body, const std::vector<std::string>& secrets) {
  auto mask = [&](std::string text) { return curl::MaskSecrets(std::move(text), secrets); };
  // A body that is not a Status is shown as it came, where a secret may be written with the
  // escapes of a JSON string. Only its start is shown, after the blanks it begins with; a secret
  // written with escapes takes six bytes a character at the most.
  auto mask_text = [&](std::string text) {
    text = mask(std::move(text));
    if (text.find('\\') == std::string::npos) return text;
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      size_t lead = 0;
      while (size_t n = gocompat::SpacePrefixLength(std::string_view(text).substr(lead))) lead += n;
      size_t from = lead - std::min(lead, 6 * secret.size());
      text = ReplaceJsonEscaped(text, secret, from, lead - from + kBodyExcerpt);
    }
    return text;
  };
  if (std::all_of(secrets.begin(), secrets.end(), [](const std::string& s) { return s.empty(); })) return body;
  // Without an escape in the body a secret can only be written as itself: an answer that holds
  // none is left as it is, unparsed (the reader parses it anyway).
  if (body.find('\\') == std::string::npos &&
      std::none_of(secrets.begin(), secrets.end(),
                   [&](const std::string& s) { return !s.empty() && body.find(s) != std::string::npos; }))
    return body;
  // Only an object can be a Status: anything else is masked as text without parsing it. A byte
  // order mark may stand before the object, as for StatusErrorFromResponse's reader; a Status's
  // texts are masked as it decodes them, escapes and all.
  size_t first = body.find_first_not_of(" \t\r\n", body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (first == std::string::npos || body[first] != '{') return mask_text(std::move(body));
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !DecodeStatus(doc, 0)) return mask_text(std::move(body));
  bool changed = false;
  auto fix = [&](json& holder, const char* key) {
    auto it = holder.find(key);
    if (it == holder.end() || !it->is_string()) return;
    std::string masked = mask(it->get<std::string>());
    if (masked == it->get_ref<const std::string&>()) return;
    *it = std::move(masked);
    changed = true;
  };
  fix(doc, "message");
  if (auto d = doc.find("details"); d != doc.end() && d->is_object()) {
    fix(*d, "name");
    if (auto cs = d->find("causes"); cs != d->end() && cs->is_array())
      for (auto& c : *cs) {
        fix(c, "message");
        fix(c, "field");
      }
  }
  if (!changed) return body;
  // Written out with only the fields a Status is read from: the rest of a hostile answer may
  // nest deeper than writing it out can go.
  auto keep_only = [](json& obj, std::initializer_list<std::string_view> keys) {
    for (auto it = obj.begin(); it != obj.end();)
      it = std::ranges::find(keys, it.key()) != keys.end() ? std::next(it) : obj.erase(it);
  };
  keep_only(doc, {"kind", "apiVersion", "status", "message", "reason", "code", "details"});
  if (auto d = doc.find("details"); d != doc.end() && d->is_object()) {
    keep_only(*d, {"name", "group", "kind", "retryAfterSeconds", "causes"});
    if (auto cs = d->find("causes"); cs != d->end() && cs->is_array())
      for (auto& c : *cs) keep_only(c, {"reason", "message", "field"});
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

StatusReason ReasonForError(const errors::Error& err) {
  const StatusError* s = Find(err);
  return s ? s->status().reason : StatusReason::kUnknown;
}

int CodeForError(const errors::Error& err) {
  const StatusError* s = Find(err);
  return s ? s->status().code : 0;
}

namespace {
bool HasReasonOrCode(const errors::Error& err, StatusReason reason, int code) {
  const StatusError* s = Find(err);
  if (!s) return false;
  if (s->status().reason == reason) return true;
  // Only a Status without a known reason is judged by its code.
  return s->status().reason == StatusReason::kUnknown && s->status().code == code;
}
}  // namespace

bool IsNotFound(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kNotFound, 404);
}
bool IsAlreadyExists(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kAlreadyExists, 0);
}
bool IsConflict(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kConflict, 409);
}
bool IsForbidden(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kForbidden, 403);
}
bool IsUnauthorized(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kUnauthorized, 401);
}
bool IsInvalid(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kInvalid, 422);
}
bool IsBadRequest(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kBadRequest, 400);
}
bool IsGone(const errors::Error& err) { return HasReasonOrCode(err, StatusReason::kGone, 410); }
bool IsTimeout(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kTimeout, 504);
}
bool IsServerTimeout(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kServerTimeout, 0);
}
bool IsTooManyRequests(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kTooManyRequests, 429);
}
bool IsMethodNotSupported(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kMethodNotAllowed, 405);
}
bool IsInternalError(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kInternalError, 500);
}
bool IsServiceUnavailable(const errors::Error& err) {
  return HasReasonOrCode(err, StatusReason::kServiceUnavailable, 503);
}

}  // namespace platform::kube
