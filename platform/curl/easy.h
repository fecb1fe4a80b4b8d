#pragma once
// Pieces every libcurl client of the code base shares: the global set-up, reading a header
// line, a failed transfer's text, masking the credentials a peer may echo, the least pace of a
// transfer and a pool of easy handles.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl/pace.h"
#include "platform/gourl/url.h"

namespace platform::curl {

/// libcurl's process-wide set-up, done once whoever asks first.
void GlobalInit();

/// One "Name: value" line of a response head, both parts trimmed of blanks and the line end.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

/// The field of a header line as libcurl hands it over; none for a line without a colon (the
/// status line, the blank line ending the head).
std::optional<HeaderField> ParseHeaderField(std::string_view line);

/// The most one line of an answer's head may take: libcurl refuses a longer one.
inline constexpr std::size_t kMaxHeaderLine = std::size_t{100} << 10;

/// What a failed transfer says: libcurl's detailed message when the error buffer holds one
/// (a URL quoted in it with its password masked by "xxxxx", as gourl::Redacted masks it, the
/// password running to the last '@' of the quoted text, or to the end of a message cut short),
/// else the code's own text. A transfer that failed before the answer's head ended
/// (!head_ended) with CURLE_OUT_OF_MEMORY met libcurl's refusal of a header line past
/// kMaxHeaderLine, which it tells as if memory had run out: that is said instead.
std::string ErrorText(CURLcode code, const char* errbuf = nullptr, bool head_ended = true);

/// text with every secret in it replaced by "***", the longer secrets first (so that no part of
/// one that holds another stays); empty secrets are passed over. For what a client shows of a
/// peer's answer, which may echo the credentials the client sent.
std::string MaskSecrets(std::string text, std::vector<std::string> secrets);

/// Where the user information of a URL holding a password lies, as libcurl reads a server or
/// proxy URL: its authority follows the "://" that ends its scheme, or starts the text when there
/// is no scheme.
std::optional<gourl::UserinfoSpan> PasswordSpan(std::string_view url);

/// The forms in which the user information of a URL (read as PasswordSpan reads it) travels as
/// basic credentials: its password and the base64 of "user:password"; nothing without a password.
std::vector<std::string> UserInfoSecrets(std::string_view url);

/// UserInfoSecrets of every proxy of the environment that libcurl may use (http_proxy,
/// HTTPS_PROXY, all_proxy, in either case).
std::vector<std::string> EnvironmentProxySecrets();

/// Whether libnghttp2, which libcurl speaks HTTP/2 through, can be had (decided once). Without
/// it a transfer must not offer HTTP/2: one a server agrees to would fail.
bool Http2Available();

/// Ends the transfer of one handle that falls below its pace, through the handle's progress
/// callback (which libcurl calls at least once a second, data or not, the wait for an answer
/// included).
class PaceGuard {
 public:
  /// Takes the handle's progress callback and starts the first window.
  PaceGuard(CURL* handle, Pace pace);
  PaceGuard(const PaceGuard&) = delete;
  PaceGuard& operator=(const PaceGuard&) = delete;

  /// Whether the transfer was ended for its pace (libcurl then says CURLE_ABORTED_BY_CALLBACK).
  bool Tripped() const { return tripped_; }
  /// What ended it: "the transfer moved 12 bytes in 60s, less than 1024 bytes a second".
  std::string Message() const { return window_.Message(); }

 private:
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  PaceWindow window_;
  bool tripped_ = false;
};

/// Easy handles kept between requests, so their connections and TLS sessions are reused. A
/// handle comes back reset to libcurl's defaults (HTTP/1.1 alone where HTTP/2 is not available);
/// the last one returned is given out first.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  /// An idle handle, reset, or a new one; null when libcurl cannot make one.
  CURL* Take();
  /// Keeps the handle for a later Take.
  void Put(CURL* handle);

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace platform::curl
