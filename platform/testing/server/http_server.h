#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (or a Unix-domain socket) for tests, plain or over TLS (optionally asking for
// client certificates). One thread per connection; keep-alive; Content-Length and chunked
// request bodies. It keeps every request as it came (header lines, chunk sizes, the protocols
// offered by ALPN) for tests to inspect, and answers with any status, gzip-compressed on demand.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/testing/server/pki.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace platform::testing::server {

namespace detail {
class Reader;
class Stream;
}  // namespace detail

struct HttpRequest {
  std::string method;
  std::string path;                                        ///< decoded, without the query
  std::string raw_query;                                   ///< as sent, without '?'
  std::vector<std::pair<std::string, std::string>> query;  ///< decoded
  std::map<std::string, std::string> headers;              ///< names in lower case
  std::string body;
  /// Request line and header lines as sent, each with its CRLF.
  std::string head;
  /// Header lines in the order sent, names as written.
  std::vector<std::pair<std::string, std::string>> header_lines;
  /// The body came chunked, in chunks of these sizes.
  bool chunked = false;
  std::vector<std::size_t> chunk_sizes;
  /// Protocols the client offered by ALPN (TLS only).
  std::vector<std::string> alpn_offer;
  /// Which connection (1 for the first accepted) carried the request.
  int connection = 0;
  /// Subject of a client certificate that the server's client authority verified.
  bool client_cert_verified = false;
  std::string client_cert_cn;
  std::vector<std::string> client_cert_orgs;

  /// The first value of a query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  /// A header by lower-case name; empty when absent.
  std::string Header(const std::string& name) const;
};

struct HttpResponse {
  int code = 200;  ///< 0: close the connection without an answer; 204: no length and no body
  std::string content_type = "application/json";  ///< empty: no "Content-Type" at all
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  ///< more header lines
  /// Send body again and again, without a length, until the client goes away (a HEAD request
  /// gets the head alone, and the connection ends).
  bool endless = false;
  /// With endless: wait this long before each sending of the body (a server that drips).
  std::chrono::milliseconds pause{0};
  /// Reason phrase of the status line; empty: the standard one.
  std::string reason = {};
  /// Send the body gzip-compressed, with "Content-Encoding: gzip".
  bool gzip = false;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

/// The body of a request while it arrives, for a streaming handler.
class BodyStream {
 public:
  explicit BodyStream(std::function<long(char*, size_t)> read) : read_(std::move(read)) {}
  /// The next bytes of the body into buf: how many, 0 at its end, -1 when the connection ended
  /// before the body did or its chunked framing is broken.
  long Read(char* buf, size_t n) { return read_(buf, n); }

 private:
  std::function<long(char*, size_t)> read_;
};

/// A response written piece by piece, for a streaming handler.
class ResponseStream {
 public:
  ResponseStream(std::function<bool(std::string_view)> write, bool keep_alive, bool head_only = false)
      : write_(std::move(write)), keep_alive_(keep_alive), head_only_(head_only) {}
  /// The status line and header; a body of unknown length (-1) goes chunked. Content-Length,
  /// Transfer-Encoding and Connection are the server's. False once the client is gone.
  bool WriteHead(int code, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers,
                 int64_t length);
  /// The connection may serve another request after this one (as the request asked).
  bool KeepAlive() const { return keep_alive_; }
  /// Body bytes (a chunk of their own when chunked).
  bool Write(std::string_view data);
  /// Ends a chunked body.
  bool End();
  /// Bytes on the connection as they are, outside the framing: what another ResponseStream
  /// writes through this one (a server that sends its answer at a pace of its own).
  bool WriteRaw(std::string_view data) { return write_(data); }
  /// The head was written and then the whole body it declared (for a HEAD request: the head).
  bool Complete() const { return head_ && (head_only_ || (chunked_ ? ended_ : written_ == length_)); }

 private:
  std::function<bool(std::string_view)> write_;
  bool keep_alive_;
  bool head_only_;
  bool head_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  int64_t length_ = 0;
  int64_t written_ = 0;
};

/// Serves one request whose head is read: reads as much of its body as it likes and writes the
/// whole response. Gives whether the connection may serve further requests (it is closed
/// anyway when the body was not read to its end and cannot be, or the response is not complete).
using StreamHandler = std::function<bool(const HttpRequest& head, BodyStream& body, ResponseStream& out)>;

struct HttpServerOptions {
  int port = 0;  ///< zero: any free port
  bool tls = false;
  KeyPair server_cert;    ///< with tls
  std::string client_ca;  ///< PEM; with tls, client certificates signed by it are verified
  /// A request whose header lines take more is dropped (the connection closed).
  size_t max_header_bytes = 64 * 1024;
  /// When set, a CONNECT request that the handler answers with 200 (over a plain connection)
  /// turns the connection into a TLS one with this certificate, whose requests are served as
  /// any others: the server acts as the proxy and as the host asked for.
  std::optional<KeyPair> tunnel_cert = {};
  /// When set, the server listens on a Unix-domain socket at this path (made at the start,
  /// removed at the stop) instead of on 127.0.0.1; port() is 0.
  std::string unix_socket = {};
};

class HttpServer {
 public:
  static errors::Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options,
                                                           HttpHandler handler);
  /// A server whose handler streams bodies both ways: nothing is held whole, and the requests
  /// kept are heads (their body empty; chunk sizes as sent). An "Expect: 100-continue" is
  /// answered before the handler runs.
  static errors::Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options,
                                                           StreamHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  /// How many connections (TLS handshakes, with TLS) the server has taken.
  int accepted() const { return accepted_; }
  /// Closes the listener and every connection and waits for their threads.
  void Stop();
  /// Every request served so far, in the order they were read.
  std::vector<HttpRequest> Requests() const;

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    int number = 0;
  };

  HttpServer(HttpServerOptions options, HttpHandler handler, StreamHandler stream_handler = nullptr);
  void AcceptLoop();
  void Serve(Conn* conn);
  /// Serves the requests of conn, after a TLS handshake with tls when given.
  void ServeOn(Conn* conn, SSL_CTX* tls);
  /// Reads the head of one request and hands it to the streaming handler; false when the
  /// connection is to end.
  bool ServeStreamed(detail::Reader& reader, detail::Stream& stream, HttpRequest& req);
  bool ServeStreamedOnce(detail::Reader& reader, detail::Stream& stream, HttpRequest& req);
  static errors::Result<std::unique_ptr<HttpServer>> Launch(std::unique_ptr<HttpServer> s);
  void Reap(bool all);

  HttpServerOptions options_;
  HttpHandler handler_;
  StreamHandler stream_handler_;
  SSL_CTX* ctx_ = nullptr;
  SSL_CTX* tunnel_ctx_ = nullptr;
  int listen_fd_ = -1;
  /// The Unix-domain socket's file was made by this server.
  bool bound_socket_ = false;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Conn> conns_;
  mutable std::mutex log_mu_;
  std::vector<HttpRequest> log_;
};

/// data as one gzip member, as a body goes with "Content-Encoding: gzip".
std::string Gzip(std::string_view data);

/// Percent-decoding ('+' is a blank in queries).
std::string UrlDecode(std::string_view s, bool plus_is_space);

}  // namespace platform::testing::server
