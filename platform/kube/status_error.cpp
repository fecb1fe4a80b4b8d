#include "platform/kube/status_error.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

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

/// A Status made from the HTTP code alone, as for an answer that carries none.
Status FromCode(int code, std::string_view body, std::string_view verb, std::string_view resource) {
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
      message =
          fmt::format("an error on the server ({}) has prevented the request from succeeding",
                      body.empty() ? std::string("unknown") : std::string(body.substr(0, 256)));
      break;
  }
  s.reason_text = std::string(ReasonText(s.reason));
  if (!verb.empty() && !resource.empty()) message += fmt::format(" ({} {})", verb, resource);
  s.message = message;
  return s;
}

const StatusError* Find(const errors::Error& err) { return errors::As<StatusError>(err); }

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
  if (doc.is_object() && doc.value("kind", "") == "Status" && doc.value("apiVersion", "") == "v1") {
    Status s;
    try {
      s.status = doc.value("status", "");
      s.message = doc.value("message", "");
      s.reason_text = doc.value("reason", "");
      s.reason = ReasonFromText(s.reason_text);
      s.code = doc.value("code", code);
      if (auto d = doc.find("details"); d != doc.end() && d->is_object()) {
        s.details_name = d->value("name", "");
        s.details_group = d->value("group", "");
        s.details_kind = d->value("kind", "");
        s.retry_after_seconds = d->value("retryAfterSeconds", 0);
        if (auto cs = d->find("causes"); cs != d->end() && cs->is_array())
          for (const auto& c : *cs)
            if (c.is_object())
              s.causes.push_back(
                  {c.value("reason", ""), c.value("message", ""), c.value("field", "")});
      }
      // A Status without a reason still says what happened through its code.
      if (s.reason == StatusReason::kUnknown && s.reason_text.empty()) {
        Status guess = FromCode(s.code, "", "", "");
        s.reason = guess.reason;
        if (s.message.empty()) s.message = guess.message;
      }
      return errors::Error(std::make_shared<StatusError>(std::move(s)));
    } catch (const json::exception&) {
      // A Status with fields of the wrong types: fall back to the code.
    }
  }
  return errors::Error(std::make_shared<StatusError>(FromCode(code, body, verb, resource)));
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
