#pragma once
// HTTP(S) requests over libcurl for the registry client: system trust roots plus optional extra
// CA certificates, plain HTTP only where the caller allows it, redirects followed by hand so that
// credentials never travel to another host or over a downgraded connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/curl/easy.h"
#include "platform/errors/errors.h"
#include "platform/oci/stream.h"

namespace platform::oci {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// When set, the body is read from this file instead: body_length bytes from body_offset.
  std::string body_file;
  int64_t body_offset = 0;
  int64_t body_length = 0;
  /// Skip TLS certificate verification (explicitly insecure registries only).
  bool insecure_tls = false;
  /// Content that may be large (a blob, a downloaded file) goes either way: the request is
  /// bounded by the transport's pace alone, not by its deadline.
  bool bulk = false;
  /// With a sink: called once with the status and headers of a 2xx answer, before its body goes
  /// to the sink (not at all for an empty body); an error ends the transfer with it.
  std::function<errors::Status(const HttpResponse& head)> on_head{};
  /// Asked before the request and while it runs (about once a second while nothing moves): an
  /// error ends it with that error, such as a cancelled context's.
  std::function<errors::Status()> stop{};
};

struct HttpResponse {
  long status = 0;
  std::string url;  ///< the URL that answered, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  ///< names in lower case
  std::string body;                                          ///< the body, unless it went to a sink

  /// The first value of a header (name in any case), or empty.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

/// How long a request that is not bulk (a token, a manifest, a HEAD) may take, the whole exchange
/// with its body included, when the options do not say.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{std::chrono::seconds(30)};

struct TransportOptions {
  /// PEM files whose certificates are trusted in addition to the system roots.
  std::vector<std::string> ca_files{};
  std::chrono::milliseconds connect_timeout{30000};
  /// The deadline of every request that is not bulk (0: kDefaultRequestTimeout).
  std::chrono::milliseconds request_timeout{kDefaultRequestTimeout};
  /// The least pace of every request; a bulk one is bounded by it alone: a server that stalls,
  /// or drips its bytes, ends it.
  curl::Pace pace{};
  std::string user_agent = "ozv-registry-client";
  /// Whether a redirect may lead to plain HTTP on this host[:port].
  std::function<bool(std::string_view host)> plain_http_allowed{};
};

/// Sends requests. Error results are transport failures; any HTTP status is a response.
class Transport {
 public:
  virtual ~Transport() = default;
  /// With a sink, a 2xx body streams into it; other bodies are kept in the response (capped).
  virtual errors::Result<HttpResponse> Do(const HttpRequest& request, const ByteSink* sink) = 0;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport() override;
  errors::Result<HttpResponse> Do(const HttpRequest& request, const ByteSink* sink) override;

 private:
  errors::Result<HttpResponse> Once(const HttpRequest& request, const ByteSink* sink,
                                    std::string* redirect);

  TransportOptions options_;
  std::string extra_roots_;  // PEM text of ca_files
  /// Their sockets kept, for what the pace counts of an upload.
  curl::HandlePool handles_{/*keep_sockets=*/true};
};

/// Sentinel of transport failures (no HTTP answer at all: refused, TLS failure, time-out).
extern const errors::Error ErrTransport;
/// Sentinel of a server certificate that failed verification (also an ErrTransport).
extern const errors::Error ErrCertificate;

/// The longest part of a registry's text (a header's value, a host or field it names) that an
/// error shows.
inline constexpr std::size_t kMaxShownText = 4096;
/// A registry's text as an error shows it: as it is when printable, else quoted; past
/// kMaxShownText bytes cut, saying how many more there were.
std::string ShownText(std::string_view text);

/// "host[:port]" of an absolute URL; scheme of an absolute URL.
std::string UrlHost(std::string_view url);
std::string UrlScheme(std::string_view url);
/// Percent-encodes a query value.
std::string QueryEscape(std::string_view s);

/// The reason phrase of a status code ("Not Found"), empty for codes without one.
std::string_view StatusText(long status);
/// A response status as one text, code and reason phrase: "404 Not Found" ("599" alone when the
/// code has no reason phrase).
std::string StatusLine(long status);

}  // namespace platform::oci
