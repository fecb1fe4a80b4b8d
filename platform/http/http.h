#pragma once
// The HTTP client of the tree, on libcurl (loaded on first use): a pooling keep-alive transport
// and a client that adds a cookie jar and follows redirects by the customary rules (below).
// Bodies stream both ways: a request body is pulled from a reader while it is sent (chunked when
// its length is unknown), and a handler reads the response body while it arrives. The transport
// adds no "Accept" and no "Expect" header, asks for gzip and decodes it unless the caller asked
// for an encoding itself, and takes the proxy from the environment, never for loopback hosts.
// Servers are verified against the system's root authorities or a pool given instead, a hook may
// have the last word, and a client certificate goes to a server that asks for one. A transport
// may also carry every connection over one Unix-domain socket, or open one for every request.
// A response is read inside a handler, or handed out (Send) for its caller to read and close.
//
//   http::Client client;
//   http::Request req{.method = "POST", .url = "https://host/sdk"};
//   req.SetBody(envelope);
//   auto st = client.Do(ctx, req, [](http::Response& resp) -> errors::Status { ... });

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/curl/pace.h"
#include "platform/errors/errors.h"
#include "platform/gourl/url.h"
#include "platform/http/cookie.h"

namespace platform::http {

class Transfer;

/// The least pace of a transfer, which may take several requests one after another (a read that
/// goes on with a new request where an answer ended short, the blocks of a file read one by
/// one): every request that carries the meter counts on it, so that its windows run on from one
/// request into the next and a request that ends before a window closes leaves what it moved
/// and waited to the next. Once its first byte has come or gone (a body's goes once written;
/// an answer's first is its final head's), the time its requests wait for their peer
/// is cut into windows of pace.window, and a window in which they move less than pace.Quota()
/// bytes, both ways together, fails the request that finds it; the making of a later request's
/// connection and its wait for an answer count then as well. A body's byte counts once the peer
/// has taken it: the end of a body that a server's receive buffer holds, which the server then
/// reads with nothing on the wire, is its silence. An interim head (1xx but 101) is no part of
/// the answer and moves nothing. Time the caller spends elsewhere (between reads and requests,
/// in a body's reader) is not counted. Carried by one request at a time.
class PaceMeter {
 public:
  /// With answers_only, only the bytes of answers count, and only while one arrives: its final
  /// head from its first byte to its end, its body from its first byte on. The silence before
  /// either, however long, is no part of the pace (a server's hold of a call, which may send its
  /// head at once and its body when the hold ends, and which an idle limit bounds); windows
  /// start afresh when the answer goes on.
  explicit PaceMeter(curl::Pace pace, bool answers_only = false) : window_(pace), answers_only_(answers_only) {}
  /// A meter for a pace that asks something (a rate and a window above zero); else none.
  static std::shared_ptr<PaceMeter> For(curl::Pace pace, bool answers_only = false);

 private:
  friend class Transfer;
  curl::PaceWindow window_;
  bool answers_only_;
  /// What its requests moved, and the time they waited for their peers.
  std::int64_t moved_ = 0;
  std::chrono::nanoseconds waited_{0};
  /// For a meter of answers: what had moved when the answer was last silent, where a window
  /// that starts when it goes on counts from.
  std::int64_t quiet_moved_ = 0;
};

/// Header fields in the order given; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value);
  /// Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  /// The first value of the name; empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// Reads the next bytes of a request body into buf: how many, 0 at its end, or an error that ends
/// the request.
using BodyReader = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

/// Which redirects of a request the Client follows.
enum class Redirects {
  /// By the customary rules (see Client).
  kFollow,
  /// None: the 3xx answer goes to the handler as it came.
  kNone,
  /// Those of a GET or HEAD without body, to the same scheme, host and port, with the same
  /// method. A redirect (301, 302, 303, 307, 308) of any other request, or to another place,
  /// fails naming its status: `Put "<url>": 302 Found: a request with a body is not redirected`,
  /// `Get "<url>": 302 Found: no redirect to another scheme, host or port ("<location>")`.
  kSameOrigin,
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  /// None: a request without body.
  BodyReader body;
  /// -1: unknown; the body goes chunked.
  int64_t content_length = -1;
  /// A fresh reader of the same body; a body without one is not sent again on a redirect.
  std::function<BodyReader()> get_body;
  Redirects redirects = Redirects::kFollow;
  /// Close the connection after this request ("Connection: close"), instead of keeping it.
  bool close = false;
  /// Above zero: while the caller waits for the answer or its body, no byte coming or going for
  /// this long, once the connection stands, fails the request ("no byte for 60s, the request's
  /// idle limit"). Zero: no limit. Making the connection has the transport's own time-outs. A
  /// byte of the body goes once the peer has taken it; the bytes of an interim head (1xx but
  /// 101) are none of the answer's, so that a server cannot keep a silent request alive with
  /// them.
  std::chrono::milliseconds idle_limit{0};
  /// When set, the least pace of the transfer this request is part of (see PaceMeter); a window
  /// that moves too little fails the request with a TooSlowError. A redirect followed goes on
  /// with it.
  std::shared_ptr<PaceMeter> pace;

  /// A body held in memory, of known length and replayable.
  void SetBody(std::string bytes);
};

class Exchange;

/// A response while its body arrives: inside the handler given to Do, or handed out by Send
/// until its caller closes it (or destroys it, which closes it).
class Response {
 public:
  Response();
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status_code = 0;
  /// Code and reason, "503 Service Unavailable".
  std::string status;
  /// "HTTP/1.1" or "HTTP/2".
  std::string proto;
  Header header;
  /// The body was decoded by the transport ("Content-Encoding" and "Content-Length" removed): a
  /// gzip (or zlib) body of a request that did not ask for an encoding itself and has no
  /// "Range". Any other encoding stays in the head, its body as it came.
  bool uncompressed = false;
  /// The URL of the request that this answers (after redirects).
  std::string url;
  /// The body's length as the head declares it; -1 when it declares none (chunked, decoded by
  /// the transport, no "Content-Length").
  int64_t content_length = -1;
  /// When set, Read and ReadAll take the body through it (a reader that copies what it reads
  /// elsewhere, say), which reads the transport's body with ReadTransport.
  BodyReader reader;

  /// The next bytes of the body into buf: how many, 0 at its end.
  errors::Result<std::size_t> Read(char* buf, std::size_t n);
  /// The next bytes as the transport delivers them, past any reader.
  errors::Result<std::size_t> ReadTransport(char* buf, std::size_t n);
  /// The rest of the body; an error past limit bytes, before reading any when the head declares
  /// a longer body ("response body larger than <limit> bytes" either way; "decompressed response
  /// body larger than <limit> bytes" for a body the transport decoded). What it holds meanwhile
  /// never takes more room than limit.
  errors::Result<std::string> ReadAll(std::size_t limit = std::size_t{64} << 20);
  /// The cookies of the "Set-Cookie" fields that parse.
  std::vector<Cookie> Cookies() const;
  /// Ends the exchange: what is left of the body is not read (the connection is then dropped,
  /// else it goes back to the pool). Reads give the end of the body afterwards. Idempotent.
  void Close();

 private:
  friend class Transport;
  Transfer* transfer_ = nullptr;
  std::unique_ptr<Exchange> exchange_;
};

/// Why a request fell below its pace: "the transfer moved 12 bytes in 60s, less than 1024 bytes
/// a second". errors::As finds it through the transport's wrapping.
class TooSlowError final : public errors::ErrorImpl {
 public:
  explicit TooSlowError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

/// The longest part of a server's header value (a Location, say) that an error shows.
inline constexpr std::size_t kMaxShownHeaderValue = 4096;

/// Gets the response, its body not yet read; the result is the result of Do.
using Handler = std::function<errors::Status(Response&)>;

/// Root authorities: the certificates a server's chain may lead to. Copies share the certificates;
/// an empty pool trusts no chain.
class CertPool {
 public:
  CertPool();
  /// Adds every certificate of the PEM text (other blocks and text around them are skipped);
  /// how many it added.
  int AppendPEM(std::string_view pem);
  std::size_t Size() const;

  struct Certs;
  const std::shared_ptr<const Certs>& Shared() const { return certs_; }

 private:
  std::shared_ptr<const Certs> certs_;
};

/// A certificate chain with its private key, shown to a server that asks the client for one.
class TLSCertificate {
 public:
  /// The certificates of cert_pem (leaf first) and the private key of key_pem, which must be the
  /// leaf's.
  static errors::Result<TLSCertificate> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  /// The chain as DER, leaf first.
  const std::vector<std::string>& Chain() const;

  struct Material;
  const std::shared_ptr<const Material>& Shared() const { return material_; }

 private:
  TLSCertificate() = default;
  std::shared_ptr<const Material> material_;
};

/// A server certificate that the standard verification refused: "SSL certificate problem:
/// <reason>". The kind tells an authority the client does not know and a certificate for other
/// names from the rest (expired, malformed, …); errors::As finds it through any wrapping.
class CertificateError final : public errors::ErrorImpl {
 public:
  enum class Kind { kUnknownAuthority, kHostnameMismatch, kOther };
  CertificateError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  std::string Message() const override { return "SSL certificate problem: " + reason_; }
  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }

 private:
  Kind kind_;
  std::string reason_;
};

/// What the TLS verification hook sees of a server.
struct PeerCertificates {
  std::string host;
  /// The "host:port" dialled (the port made explicit, an IPv6 host in brackets).
  std::string address;
  /// The address and port the connection stands to ("192.0.2.1:443", "[2001:db8::1]:443"): where
  /// the host's name led. Empty where that is not the server's own (through a proxy or a
  /// Unix-domain socket) or cannot be told.
  std::string connected;
  /// The server's chain as sent, leaf first, DER.
  std::vector<std::string> chain_der;
  /// The standard verification (chain to a trusted root, host name) passed.
  bool verified = false;
  /// Its failure text when it did not.
  std::string verify_error;
  /// Its failure when it did not: a CertificateError.
  std::optional<errors::Error> error;
};

/// How a verification hook accepts a server.
enum class PeerTrust {
  /// As the standard verification would: the connection goes on as configured.
  kVerified,
  /// On grounds of the hook's own (a pinned certificate, say): no client certificate is shown to
  /// this server.
  kPinned,
};

/// Decides whether a server's certificates are accepted.
using VerifyPeer = std::function<errors::Result<PeerTrust>(const PeerCertificates&)>;

struct TransportOptions {
  /// Idle connections kept for reuse.
  int max_idle = 100;
  /// An idle connection is dropped after this long.
  std::chrono::seconds idle_timeout{90};
  /// Time for the TCP connection.
  std::chrono::seconds connect_timeout{30};
  /// Time for the TLS handshake once the TCP connection stands ("net/http: TLS handshake
  /// timeout").
  std::chrono::seconds tls_handshake_timeout{10};
  /// Offer HTTP/2 (over TLS) where its library can be had; HTTP/1.1 otherwise.
  bool http2 = false;
  /// Accept any server certificate.
  bool insecure_skip_verify = false;
  /// When set, decides about every server certificate instead of the standard verification
  /// (which it is told the result of).
  VerifyPeer verify_peer;
  /// Root authorities in place of the system's; none: the system's.
  std::optional<CertPool> root_cas;
  /// The first is shown to a server that asks for a client certificate.
  std::vector<TLSCertificate> certificates;
  /// The proxy for a URL, none for a direct connection. Default: the environment's.
  std::function<std::optional<std::string>(const gourl::URL&)> proxy;
  /// When set, every connection is made to this Unix-domain socket, whatever the URL's host and
  /// port (which still name the server in the request); no proxy is used.
  std::string unix_socket;
  /// Every request on a fresh connection, closed after it ("Connection: close").
  bool disable_keep_alives = false;
  /// The clock that idle time is measured with. Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The proxy that the environment names for a URL ("HTTPS_PROXY"/"https_proxy" for https,
/// "HTTP_PROXY"/"http_proxy" for http, "NO_PROXY"/"no_proxy" exempting hosts): none for
/// localhost and loopback addresses, whatever the environment says.
std::optional<std::string> ProxyFromEnvironment(const gourl::URL& url);

/// Sends one request on a pooled connection. Safe for concurrent use.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// The options as they are now (root authorities and certificates included).
  TransportOptions Options() const;
  /// A new transport with the same options and no connections.
  std::shared_ptr<Transport> Clone() const;
  /// Replaces the root authorities (none: the system's) and drops idle connections, which were
  /// verified against the old ones.
  void SetRootCAs(std::optional<CertPool> roots);
  /// Replaces the client certificates and drops idle connections.
  void SetCertificates(std::vector<TLSCertificate> certificates);

  /// Sends req and calls handler with the response; the body is closed when handler returns.
  /// Transport failures are `<Method> "<url>": <cause>` (a gourl::Error); a cancelled ctx ends
  /// the transfer at once with the context's error as cause. req is taken (moved from).
  errors::Status RoundTrip(const context::Context& ctx, Request& req, const Handler& handler);
  /// Sends req and gives the response once its head arrived; its body is read after the call,
  /// until the response is closed, under ctx (which the response keeps). Fails as RoundTrip.
  /// A transport made with make_shared is kept alive by the responses it handed out.
  errors::Result<std::unique_ptr<Response>> Open(const context::Context& ctx, Request req);

  /// Drops every idle connection.
  void CloseIdleConnections();
  /// Idle connections held now.
  int IdleConnections() const;

 private:
  struct Slot;
  friend class Exchange;
  std::unique_ptr<Slot> Take(const std::string& origin);
  void Put(std::unique_ptr<Slot> slot);

  TransportOptions options_;
  /// Guards the options' root authorities and certificates, which may change after construction.
  mutable std::mutex tls_mu_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

/// A transport, a cookie jar (optional) and the customary redirect rules: 301, 302 and 303 are
/// followed with a GET without body (a HEAD stays a HEAD); 307 and 308 repeat method and body when
/// the body can be made again, else the 3xx response itself goes to the handler; at most 10 hops. A
/// request that does not follow redirects gets the 3xx response itself; one that follows them
/// only to the same origin is told in Redirects::kSameOrigin.
class Client {
 public:
  std::shared_ptr<Transport> transport;
  std::shared_ptr<CookieJar> jar;
  int max_redirects = 10;

  /// A client on a new transport with the default options and a new jar.
  Client();
  Client(std::shared_ptr<Transport> transport, std::shared_ptr<CookieJar> jar);

  errors::Status Do(const context::Context& ctx, Request req, const Handler& handler) const;
  /// Sends req as Do does and hands out the final response, which its caller reads and closes;
  /// the client's transport stays alive while it is open.
  errors::Result<std::unique_ptr<Response>> Send(const context::Context& ctx, Request req) const;
};

}  // namespace platform::http
