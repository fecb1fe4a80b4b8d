#pragma once
// API server errors: the Status object of a failed request, as a typed error value.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::kube {

/// Why a request failed, as the server's Status "reason" names it.
enum class StatusReason {
  kUnknown,
  kUnauthorized,
  kForbidden,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kGone,
  kInvalid,
  kServerTimeout,
  kTimeout,
  kTooManyRequests,
  kBadRequest,
  kMethodNotAllowed,
  kNotAcceptable,
  kRequestEntityTooLarge,
  kUnsupportedMediaType,
  kInternalError,
  kExpired,
  kServiceUnavailable,
};

/// The text of a reason as it is written in a Status ("NotFound"); empty for kUnknown.
std::string_view ReasonText(StatusReason reason);
StatusReason ReasonFromText(std::string_view text);

struct StatusCause {
  std::string type;
  std::string message;
  std::string field;
};

/// The decoded Status.
struct Status {
  std::string status;  ///< "Failure"
  std::string message;
  StatusReason reason = StatusReason::kUnknown;
  std::string reason_text;  ///< as received, also for reasons this client does not know
  int code = 0;
  std::string details_name;
  std::string details_group;
  std::string details_kind;
  std::vector<StatusCause> causes;
  int retry_after_seconds = 0;
};

/// An error answer of the API server. Its text is the Status message.
class StatusError final : public errors::ErrorImpl {
 public:
  explicit StatusError(Status status) : status_(std::move(status)) {}
  std::string Message() const override { return status_.message; }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

/// The error for an answer with HTTP status `code` and `body`: the Status the body holds, or
/// one made up from the code when the body is not a Status. `verb` and `resource` describe the
/// request in made-up messages ("get", "pods").
errors::Error StatusErrorFromResponse(int code, std::string_view body, std::string_view verb,
                                      std::string_view resource);

/// The body of an error answer with each of `secrets` (the credentials its request carried,
/// which a server may echo) replaced by "***" wherever StatusErrorFromResponse would show it: in
/// the texts of a Status (message, details' name, causes), which keeps what decides the error
/// (kind, reason, code) untouched; anywhere in any other body.
std::string MaskErrorBody(std::string body, const std::vector<std::string>& secrets);

/// The reason of the first StatusError in the chain; kUnknown when there is none.
StatusReason ReasonForError(const errors::Error& err);
/// The HTTP code of the first StatusError in the chain; 0 when there is none.
int CodeForError(const errors::Error& err);

bool IsNotFound(const errors::Error& err);
bool IsAlreadyExists(const errors::Error& err);
bool IsConflict(const errors::Error& err);
bool IsForbidden(const errors::Error& err);
bool IsUnauthorized(const errors::Error& err);
bool IsInvalid(const errors::Error& err);
bool IsBadRequest(const errors::Error& err);
bool IsGone(const errors::Error& err);
bool IsTimeout(const errors::Error& err);
bool IsServerTimeout(const errors::Error& err);
bool IsTooManyRequests(const errors::Error& err);
bool IsMethodNotSupported(const errors::Error& err);
bool IsInternalError(const errors::Error& err);
bool IsServiceUnavailable(const errors::Error& err);

}  // namespace platform::kube
