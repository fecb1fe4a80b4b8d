#pragma once
// URLs parsed by the rules of Go's net/url: the same accepted texts, the same fields and the same
// error texts (`parse "x": first path segment in URL cannot contain colon`).

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gourl {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;  ///< the userinfo held a colon

  bool operator==(const Userinfo&) const = default;
};

/// "scheme:opaque?query#fragment" or "scheme://userinfo@host/path?query#fragment". Escapes are
/// decoded in path and fragment; raw_path and raw_fragment keep the written form when it is not
/// the default encoding of the decoded one.
struct URL {
  std::string scheme;  ///< lower-cased
  std::string opaque;  ///< the rest of a URL with a scheme that does not begin with "/"
  std::optional<Userinfo> user;
  std::string host;  ///< "host" or "host:port", escapes decoded
  std::string path;
  std::string raw_path;
  bool omit_host = false;    ///< "scheme:/path": a scheme and a path but no authority
  bool force_query = false;  ///< a "?" with nothing after it
  std::string raw_query;     ///< without the "?", not decoded
  std::string fragment;
  std::string raw_fragment;

  bool operator==(const URL&) const = default;
};

/// The longest part of a URL that an error shows (one a server sent may be of any size).
inline constexpr std::size_t kMaxShownURL = 4096;

/// The error of Parse: `<op> "<url>": <cause>`, wrapping the cause. The message shows the URL
/// as Redacted gives it, whether it parsed or not, at most its first kMaxShownURL bytes; URL()
/// keeps the text as it was given.
class Error final : public errors::ErrorImpl {
 public:
  Error(std::string op, std::string url, errors::Error cause);

  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const errors::Error& Cause() const { return cause_; }

  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override { return {cause_}; }

 private:
  std::string op_;
  std::string url_;
  errors::Error cause_;
};

/// Parses an absolute URL or a relative reference, as Go's url.Parse.
errors::Result<URL> Parse(std::string_view raw);

/// s escaped for one segment of a path, as Go's url.PathEscape: letters, digits, "-_.~" and
/// "$&+:=@" stay, every other byte ("/", "?", "#", "%", ";", "," among them) becomes "%XX".
std::string PathEscape(std::string_view s);
/// The path as a request line writes it: raw_path when the URL keeps one, else the path with
/// "?" and the bytes a path may not hold escaped.
std::string EscapedPath(const URL& u);

/// s escaped for a query component, as Go's url.QueryEscape: letters, digits and "-_.~" stay, a
/// space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

/// The first value of key among the pairs of a raw query text, as Go's url.Values' Get of the
/// parsed query: "k=v" pairs split at "&", both sides unescaped ("+" a blank), malformed pairs
/// (a semicolon, a bad escape) dropped; empty when there is none.
std::string QueryValue(std::string_view raw_query, std::string_view key);

/// Where the user information of a URL text lies, when it holds a password: [user, end) is the
/// user information ("name:password"), [password, end) the password. The authority starts at
/// `authority` and runs to the next "/", "?" or "#"; the user information is what comes before
/// its last "@", and the password what follows the first ":" of that. Every masker of URL
/// passwords finds them here, whatever it shows in their place.
struct UserinfoSpan {
  size_t user = 0;
  size_t password = 0;
  size_t end = 0;
};
std::optional<UserinfoSpan> FindPassword(std::string_view raw, size_t authority);

/// The URL text with the password of its user information replaced by "xxxxx", for logs and
/// error texts; a text without a password comes back unchanged. The text need not be a valid
/// URL: the user information is what lies between the first "//" and the last "@" before the
/// next "/", "?" or "#", and its password what follows its first ":".
std::string Redacted(std::string_view raw);

}  // namespace platform::gourl
