/*
 * Runs an HTTP/1.1 server for tests: an accept thread polls the listener and starts a thread per
 * connection, which parses requests, logs them, calls the handler and writes the answer. Launch
 * prepares TLS contexts, listener and wake pipe before it starts the accept thread. Serve calls
 * ServeOn, which reads through a Stream (plain or TLS) and a Reader (the buffer) and takes either
 * the whole-body path or the streaming one. mu_ guards the connection list, log_mu_ the request
 * log. Stop must end the accept thread before the connections, so that none is added while they
 * are being closed.
 */
#include "platform/testing/server/http_server.h"
#include "platform/gocompat/strings.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "platform/fileio/unixsocket.h"
#include "platform/http/status/status.h"
#include "platform/testing/loopback.h"

namespace platform::testing::server {

namespace {

// Limit of 64 MiB for a body that ReadRequest collects in memory; the streaming path keeps no
// whole body and does not use it.
constexpr size_t kMaxBody = 64 * 1024 * 1024;


// A code the status table has no text for still gets a phrase, "Status", so the status line is
// never left without one.
std::string ReasonPhrase(int code) {
  std::string_view text = ::platform::http::status::Text(code);
  return text.empty() ? "Status" : std::string(text);
}

}  // namespace

namespace detail {

/// A connection's byte stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // The stream owns the SSL object but not the descriptor, which Reap closes after the
  // connection's thread has been joined.
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  /// Bytes read, 0 at the end of the stream or on error.
  size_t Read(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, int(n));
      return r > 0 ? size_t(r) : 0;
    }
    // A signal must not look like the end of the connection, so EINTR is retried. The receive
    // timeout set in AcceptLoop also comes out as 0 here, which ends an idle connection.
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? size_t(r) : 0;
    }
  }
  /// Ends the connection at once (for a peer that waits on it).
  void Shutdown() {
    // The TLS close alert has to go out before the socket is shut down, since nothing can be sent
    // after that.
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool Write(std::string_view data) {
    // One send may take only a part of the data, so the loop goes on with the rest. Empty data
    // returns true without touching the connection, so it cannot tell whether the peer is still
    // there.
    while (!data.empty()) {
      ssize_t r;
      if (ssl_) {
        int w = SSL_write(ssl_, data.data(), int(data.size()));
        r = w > 0 ? w : -1;
      } else {
        // MSG_NOSIGNAL covers plain sockets only; SSL_write has no such flag, which is why Serve
        // also blocks SIGPIPE.
        r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
      }
      if (r <= 0) return false;
      data.remove_prefix(size_t(r));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

/// Buffered reading of requests from a stream.
class Reader {
 public:
  Reader(Stream& s, size_t max_header) : s_(s), max_header_(max_header) {}
  size_t MaxHeader() const { return max_header_; }

  // Appends what one read gives, up to 16 KiB, behind the unread bytes. It may take in part of the
  // body or of the next request, so later reads have to go through this Reader.
  bool Fill() {
    char buf[16384];
    size_t n = s_.Read(buf, sizeof buf);
    if (n == 0) return false;
    buf_.append(buf, n);
    return true;
  }
  /// A line without its CRLF.
  bool Line(std::string& out) {
    for (;;) {
      // The search starts at pos_ again after each Fill, so a CR and LF that arrive in separate
      // reads are still found as a pair.
      size_t eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        out = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        return true;
      }
      // Bounds the buffer while a line has no end yet: once more than max_header_ unread bytes
      // hold no CRLF, the line is given up. A long line whose CRLF is already buffered passes
      // here; ReadHead counts the header's bytes itself.
      if (buf_.size() - pos_ > max_header_ || !Fill()) return false;
    }
  }
  // Appends to out rather than replacing it, which lets ReadRequest join chunks into one body. On
  // false nothing has been appended, though what was read stays buffered.
  bool Bytes(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n)
      if (!Fill()) return false;
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }
  // Drops the consumed bytes and keeps those after pos_, which may be the start of a next request
  // already sent. Without it the buffer would grow over the life of a keep-alive connection.
  void Compact() {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  /// Up to n bytes: what is buffered, else straight from the stream; 0 at its end.
  size_t Some(char* out, size_t n) {
    if (pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Reading past the buffer keeps a streamed body from piling up in buf_. It is right only
    // because the buffer is empty at this point; otherwise bytes would come out of order.
    return s_.Read(out, n);
  }

 private:
  Stream& s_;
  size_t max_header_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace detail

namespace {

using detail::Reader;
using detail::Stream;

/// Reads the request line and header of one request; false when the connection ended or sent
/// garbage.
bool ReadHead(Reader& r, HttpRequest& req, bool& keep_alive) {
  // Blank lines ahead of a request line are skipped.
  std::string line;
  do {
    if (!r.Line(line)) return false;
  } while (line.empty());
  // The target lies between the first and the last blank, so a line with a single blank is
  // refused. "GET /a%20b?x=1+2 HTTP/1.1" gives path "/a b", raw_query "x=1+2" and the query pair
  // x, "1 2".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.head = line + "\r\n";
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  size_t q = target.find('?');
  // The target is split at '?' before decoding, so an encoded %3F stays part of the path. A '+' in
  // the path is kept as it is.
  req.path = UrlDecode(target.substr(0, q), false);
  if (q != std::string::npos) {
    req.raw_query = target.substr(q + 1);
    std::string_view rest = req.raw_query;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      size_t eq = kv.find('=');
      // Empty pieces, as in "a=1&&b=2", are skipped; a name without '=' gets an empty value.
      if (!kv.empty())
        req.query.emplace_back(
            UrlDecode(kv.substr(0, eq), true),
            eq == std::string_view::npos ? "" : UrlDecode(kv.substr(eq + 1), true));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  size_t header_bytes = 0;
  for (;;) {
    if (!r.Line(line)) return false;
    if (line.empty()) break;
    req.head += line + "\r\n";
    // Sums the header lines without their CRLFs and without the request line, and drops the
    // request once they exceed the limit.
    header_bytes += line.size();
    if (header_bytes > r.MaxHeader()) return false;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // A repeated header keeps its last value in the map, while header_lines keeps each occurrence.
    req.headers[gocompat::ToLower(line.substr(0, colon))] = value;
    req.header_lines.emplace_back(line.substr(0, colon), value);
  }
  std::string conn = gocompat::ToLower(req.Header("connection"));
  // HTTP/1.1 connections persist unless the client says "close"; with another version the client
  // has to ask with "keep-alive".
  keep_alive = version == "HTTP/1.1" ? conn != "close" : conn == "keep-alive";
  req.chunked = gocompat::ToLower(req.Header("transfer-encoding")).find("chunked") != std::string::npos;
  return true;
}

/// Reads one request; false when the connection ended or sent garbage.
bool ReadRequest(Reader& r, HttpRequest& req, bool& keep_alive) {
  if (!ReadHead(r, req, keep_alive)) return false;
  std::string line;
  // Chunked framing takes precedence: Content-Length is looked at only when the request is not
  // chunked.
  if (req.chunked) {
    for (;;) {
      if (!r.Line(line)) return false;
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size > 0) req.chunk_sizes.push_back(size);
      if (size == 0) {
        // Trailer lines after the last chunk are read up to the blank line and dropped, so that
        // they are not taken for the next request line.
        while (r.Line(line) && !line.empty()) {
        }
        break;
      }
      // The last Line call takes the CRLF that follows a chunk's data; the next pass would
      // otherwise read it as a chunk size.
      if (req.body.size() + size > kMaxBody || !r.Bytes(size, req.body) || !r.Line(line))
        return false;
    }
  } else if (std::string cl = req.Header("content-length"); !cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    if (n > kMaxBody || !r.Bytes(n, req.body)) return false;
  }
  r.Compact();
  return true;
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The single deflate call with Z_FINISH can complete only if the output has room for everything,
  // hence a buffer of the size's upper bound, cut afterwards to the bytes written.
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

/// A request body read as it arrives: of the declared length, or chunked.
class BodyFraming {
 public:
  // Without chunking or a Content-Length the body counts as empty and complete, so the first Read
  // gives 0 and does not wait for bytes that will not come.
  BodyFraming(Reader& r, const HttpRequest& req) : r_(r), chunked_(req.chunked) {
    if (!chunked_) {
      const std::string cl = req.Header("content-length");
      left_ = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
      complete_ = left_ == 0;
    }
  }

  // Gives the number of bytes read, 0 at the end of the body and -1 once the framing is broken. In
  // chunked mode left_ is what remains of the current chunk, and 0 means that a size line comes
  // next. For "5\r\nhello\r\n0\r\n\r\n" and a 3-byte buffer the calls give 3, 2, then 0.
  long Read(char* buf, size_t n, HttpRequest* log) {
    if (broken_) return -1;
    if (complete_ || n == 0) return 0;
    if (chunked_ && left_ == 0) {
      std::string line;
      // The CRLF that closes a chunk is read when the next one is asked for, so the first chunk
      // has none before it. Anything else on that line means the size and the data disagree.
      if (started_ && (!r_.Line(line) || !line.empty())) return Break();
      started_ = true;
      // The first character must be a hex digit, because strtoull would turn a line of garbage
      // into 0, which reads as the end of the body.
      if (!r_.Line(line) || line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0]))) return Break();
      left_ = std::strtoull(line.c_str(), nullptr, 16);
      if (left_ == 0) {
        while (r_.Line(line) && !line.empty()) {
        }
        complete_ = true;
        return 0;
      }
      if (log) log->chunk_sizes.push_back(left_);
    }
    // Never asks for more than the chunk or the declared length has left, so the bytes of a
    // following request stay unread.
    size_t got = r_.Some(buf, size_t(std::min<uint64_t>(n, left_)));
    if (got == 0) return Break();
    left_ -= got;
    // A chunked body is not complete when a chunk runs out, only when the chunk of size 0 has been
    // read.
    if (!chunked_ && left_ == 0) complete_ = true;
    return long(got);
  }
  bool Complete() const { return complete_; }
  bool Broken() const { return broken_; }

 private:
  // Makes the failure last: later reads give -1 too, since the place in the byte stream is lost.
  long Break() {
    broken_ = true;
    return -1;
  }
  Reader& r_;
  bool chunked_;
  uint64_t left_ = 0;
  bool started_ = false;
  bool complete_ = false;
  bool broken_ = false;
};

/// Notes the protocols a client offers and picks HTTP/1.1 when offered (this server speaks
/// nothing else).
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // The vector is the alpn_offer of the identity in ServeOn, attached to the SSL object before the
  // handshake.
  auto* offer = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  bool h1 = false;
  // The offer is a row of names, each after a byte with its length. With "h2" and "http/1.1" it is
  // 12 bytes: n is 2 at i = 0, then 8 at i = 3, and i = 12 ends the loop. A name that would run
  // past inlen stops it.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      h1 = true;
    }
    if (offer) offer->push_back(std::move(proto));
    i += 1 + n;
  }
  // NOACK lets the handshake go on without an agreed protocol, so a client that offers only others
  // still connects and its offer is recorded.
  return h1 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

/// Subject fields of a certificate by NID.
std::vector<std::string> NameEntries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // Each search continues after the last index found, so a field that occurs several times, such
  // as the organization, gives one entry per occurrence.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
  }
  return out;
}

/// A TLS server context with the certificate kp, asking for client certificates of the authority
/// client_ca when one is given (and letting clients without one through).
errors::Result<SSL_CTX*> MakeServerContext(const KeyPair& kp, const std::string& client_ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return errors::Fail(SslError("TLS context"));
  // Takes the error text before freeing the context. The context belongs to this function until it
  // is returned, so failures after this point go through here.
  auto fail = [&](std::string_view what) {
    auto err = SslError(what);
    SSL_CTX_free(ctx);
    return errors::Fail(err);
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  BIO* cb = BIO_new_mem_buf(kp.cert_pem.data(), int(kp.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(kp.key_pem.data(), int(kp.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references after the two use calls, so the local ones are released
  // on success and failure alike; both frees accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return fail("server certificate");
  if (!client_ca.empty()) {
    BIO* ab = BIO_new_mem_buf(client_ca.data(), int(client_ca.size()));
    X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    if (!ca) return fail("client authority");
    // The store is what client certificates are verified against; the client CA list only tells
    // the client which authorities are accepted. Both are needed, and neither takes over ca.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    SSL_CTX_add_client_CA(ctx, ca);
    X509_free(ca);
    // Ask for a certificate but let clients without one through (they may use a token).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Without a session context a client that resumes its session (on a new connection
    // after one was dropped) is refused with an internal-error alert.
    static const unsigned char kSessionContext[] = "standin";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

}  // namespace

std::string UrlDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes only a '%' followed by two hex digits; "%4" or "%zz" is copied as it stands.
    // "a%2Fb+c" becomes "a/b c" with plus_is_space and "a/b+c" without.
    if (s[i] == '%' && i + 2 < s.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  // Returns a copy made under the lock, since connection threads may be adding to the log
  // meanwhile.
  std::lock_guard lock(log_mu_);
  return log_;
}

std::string HttpRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

std::string HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler, StreamHandler stream_handler)
    : options_(std::move(options)), handler_(std::move(handler)), stream_handler_(std::move(stream_handler)) {}

errors::Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options,
                                                              HttpHandler handler) {
  return Launch(std::unique_ptr<HttpServer>(new HttpServer(std::move(options), std::move(handler))));
}

errors::Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options,
                                                              StreamHandler handler) {
  return Launch(std::unique_ptr<HttpServer>(new HttpServer(std::move(options), nullptr, std::move(handler))));
}

// On failure the unique_ptr destroys the half-built server, whose destructor closes what was
// opened so far; each resource is therefore stored in s as soon as it exists.
errors::Result<std::unique_ptr<HttpServer>> HttpServer::Launch(std::unique_ptr<HttpServer> s) {
  if (s->options_.tls) {
    auto ctx = MakeServerContext(s->options_.server_cert, s->options_.client_ca);
    if (!ctx) return errors::Fail(ctx.error());
    s->ctx_ = *ctx;
  }
  if (s->options_.tunnel_cert) {
    auto ctx = MakeServerContext(*s->options_.tunnel_cert, s->options_.client_ca);
    if (!ctx) return errors::Fail(ctx.error());
    s->tunnel_ctx_ = *ctx;
  }

  if (!s->options_.unix_socket.empty()) {
    const std::string& path = s->options_.unix_socket;
    s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd_ < 0) return errors::Fail(errors::Errorf("socket: {}", std::strerror(errno)));
    if (auto st = ::platform::fileio::BindUnix(s->listen_fd_, path); !st)
      return errors::Fail(errors::Errorf("listen unix {}: bind: {}", path, ::platform::fileio::UnixSocketReason(st.error())));
    // Set only once the bind has succeeded, so that Stop does not remove a file this server did
    // not make.
    s->bound_socket_ = true;
    if (::listen(s->listen_fd_, 128) != 0) return errors::Fail(errors::Errorf("listen unix {}: {}", path, std::strerror(errno)));
  }
  // A Unix-domain listener is put into the same struct as a loopback one, with port 0, so the
  // steps below serve both.
  auto sock = s->listen_fd_ >= 0 ? ::platform::testing::LoopbackSocket{.fd = s->listen_fd_, .port = 0, .failed_at = {}} : ::platform::testing::BindLoopback(s->options_.port, 128);
  if (sock.fd < 0) {
    if (sock.failed_at == "bind")
      return errors::Fail(errors::Errorf("listen tcp 127.0.0.1:{}: bind: {}", s->options_.port,
                                         std::strerror(errno)));
    return errors::Fail(errors::Errorf("{}: {}", sock.failed_at, std::strerror(errno)));
  }
  s->listen_fd_ = sock.fd;
  s->port_ = sock.port;
  // The pipe has to exist before the accept thread, which polls its read end.
  if (::pipe2(s->wake_, O_CLOEXEC) != 0)
    return errors::Fail(errors::Errorf("pipe: {}", std::strerror(errno)));
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

HttpServer::~HttpServer() {
  Stop();
  if (ctx_) SSL_CTX_free(ctx_);
  if (tunnel_ctx_) SSL_CTX_free(tunnel_ctx_);
}

void HttpServer::Stop() {
  // Only the first call does the work; a later one, such as the destructor's, returns at once. A
  // handler must not call this, because Reap would then join the thread it runs on.
  if (stopping_.exchange(true)) return;
  // The byte wakes the accept thread from poll, so that the join below does not wait for the
  // timeout. The pipe is missing when Launch failed early.
  if (wake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down makes blocked reads and writes return, so the threads can end. The descriptors
    // stay open until Reap has joined them, so their numbers cannot be reused while a thread still
    // uses them.
    for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  }
  Reap(true);
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (bound_socket_) ::unlink(options_.unix_socket.c_str());
}

// Joins and closes the connections that are done, or with all every one. They are moved to a local
// list under the lock and joined outside it, so that mu_ is not held while a thread finishes.
// Splicing keeps each Conn at its address, which its thread points to.
void HttpServer::Reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : finished) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    // The timeout lets finished connections be reaped about once a second even when no client
    // comes. Reap is also what closes their sockets, so a connection that was not shut down
    // explicitly may stay open that long after its thread ended.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, 1000);
    Reap(false);
    // Nothing reads the wake byte; Stop sets stopping_ before writing it, so the loop condition
    // ends the thread.
    if (r <= 0 || (fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client silent for 60 seconds makes the read fail, which ends its connection.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    // The Conn is built in place in the list, because its atomic cannot be moved and its thread
    // keeps a pointer to it.
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    // accepted_ was raised just before, so the first connection gets number 1.
    c.number = accepted_;
    c.thread = std::thread([this, p = &c] { Serve(p); });
  }
}

bool HttpServer::ServeStreamed(Reader& reader, Stream& stream, HttpRequest& req) {
  // On failure the socket is shut down here instead of being left to the next Reap, so the client
  // sees the end at once.
  if (ServeStreamedOnce(reader, stream, req)) return true;
  stream.Shutdown();
  return false;
}

bool HttpServer::ServeStreamedOnce(Reader& reader, Stream& stream, HttpRequest& req) {
  bool keep_alive = false;
  if (!ReadHead(reader, req, keep_alive)) return false;
  // Only the head has been consumed; body bytes that came with it stay in the buffer for
  // BodyFraming.
  reader.Compact();
  if (gocompat::EqualFold(req.Header("expect"), "100-continue") && !stream.Write("HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  BodyFraming framing(reader, req);
  size_t logged = 0;
  {
    std::lock_guard lock(log_mu_);
    // The index stays valid without the lock because the log only grows. The request is logged
    // before the handler runs, and its chunk sizes are filled in afterwards.
    logged = log_.size();
    log_.push_back(req);
  }
  HttpRequest* log_entry = nullptr;  // the chunk sizes are noted in the handler's copy
  // log_entry is captured by reference, so setting it to &req below takes effect for the handler's
  // reads: chunk sizes appear in its request as chunks arrive.
  BodyStream body([&](char* buf, size_t n) { return framing.Read(buf, n, log_entry); });
  ResponseStream out([&](std::string_view data) { return stream.Write(data); }, keep_alive, req.method == "HEAD");
  log_entry = &req;
  bool keep = stream_handler_(req, body, out);
  {
    std::lock_guard lock(log_mu_);
    log_[logged].chunk_sizes = req.chunk_sizes;
  }
  // An incomplete response leaves the client unable to tell where the next one starts, so the
  // connection ends even if the handler wants to keep it.
  if (!keep || !keep_alive || !out.Complete()) return false;
  // What the handler left of the body goes, so that the next request starts where it should.
  char scratch[16384];
  while (!framing.Complete())
    if (framing.Read(scratch, sizeof scratch, nullptr) < 0) return false;
  reader.Compact();
  return true;
}

void HttpServer::Serve(Conn* conn) {
  // Writes to a peer that went away must fail, not raise SIGPIPE: block it for this thread
  // (a pending one dies with the thread).
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  ServeOn(conn, ctx_);
  ERR_clear_error();
  // Has to come last: once it is set, the accept thread may join this thread and destroy conn.
  conn->done = true;
}

void HttpServer::ServeOn(Conn* conn, SSL_CTX* tls) {
  SSL* ssl = nullptr;
  // Holds what the handshake tells about the client, copied into each request of the connection.
  // It is declared outside the loop because the SSL object keeps a pointer to its alpn_offer.
  HttpRequest identity;
  if (tls) {
    ssl = SSL_new(tls);
    SSL_set_app_data(ssl, &identity.alpn_offer);
    SSL_set_fd(ssl, conn->fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      // No Stream owns the SSL object yet, so it is freed by hand on this path.
      SSL_free(ssl);
      return;
    }
    if (X509* peer = SSL_get_peer_certificate(ssl)) {
      // A client without a certificate has no peer here and keeps an empty identity.
      if (SSL_get_verify_result(ssl) == X509_V_OK) {
        identity.client_cert_verified = true;
        X509_NAME* subject = X509_get_subject_name(peer);
        auto cns = NameEntries(subject, NID_commonName);
        identity.client_cert_cn = cns.empty() ? "" : cns.front();
        identity.client_cert_orgs = NameEntries(subject, NID_organizationName);
      }
      X509_free(peer);
    }
  }
  {
    Stream stream(conn->fd, ssl);
    Reader reader(stream, options_.max_header_bytes);
    for (;;) {
      HttpRequest req;
      req.client_cert_verified = identity.client_cert_verified;
      req.client_cert_cn = identity.client_cert_cn;
      req.client_cert_orgs = identity.client_cert_orgs;
      req.alpn_offer = identity.alpn_offer;
      req.connection = conn->number;
      bool keep_alive = false;
      // The streaming path reads the head, logs and answers by itself, so the code below is for
      // whole-body handlers only.
      if (stream_handler_) {
        if (!ServeStreamed(reader, stream, req) || stopping_) break;
        continue;
      }
      if (!ReadRequest(reader, req, keep_alive)) break;
      {
        std::lock_guard lock(log_mu_);
        log_.push_back(req);
      }
      HttpResponse resp = handler_(req);
      // A code of 0 ends the connection without a byte of answer, but the request is already in
      // the log.
      if (resp.code == 0) break;
      std::string reason = resp.reason.empty() ? ReasonPhrase(resp.code) : resp.reason;
      // The nested call puts a new Stream and Reader on the same socket, so the client must wait
      // for the 200 before it starts TLS. Inside it ssl is set, so a second CONNECT does not nest
      // again.
      if (req.method == "CONNECT" && resp.code == 200 && tunnel_ctx_ && !ssl) {
        // The client speaks TLS to the host it asked for from here on: this server is that host.
        if (stream.Write(fmt::format("HTTP/1.1 200 {}\r\n\r\n", reason))) ServeOn(conn, tunnel_ctx_);
        break;
      }
      // Compression comes before the head is built, so that Content-Length gives the compressed
      // size.
      if (resp.gzip) {
        resp.body = Gzip(resp.body);
        resp.headers.emplace_back("Content-Encoding", "gzip");
      }
      if (resp.endless) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n\r\n",
                                       resp.code, reason, resp.content_type);
        // Writing an empty body sends nothing and returns true, so the loop below would never
        // notice that the client is gone.
        if (resp.body.empty()) resp.body = " ";
        // A HEAD answer ends with its head here too: the connection closes after it.
        if (req.method == "HEAD") {
          stream.Write(head);
          break;
        }
        // A pause is slept in short steps, so that a stop is not held up by it.
        auto paused = [&] {
          // A pause of 50 ms is slept as 20, 20 and 10; with no pause this only checks for a stop.
          for (auto left = resp.pause; left > std::chrono::milliseconds::zero() && !stopping_;
               left -= std::chrono::milliseconds(20))
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
          return !stopping_;
        };
        if (stream.Write(head))
          while (paused() && stream.Write(resp.body)) {
          }
        break;
      }
      std::string head;
      head.reserve(128 + reason.size() + resp.content_type.size());
      fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", resp.code, reason);
      if (!resp.content_type.empty()) fmt::format_to(std::back_inserter(head), "Content-Type: {}\r\n", resp.content_type);
      // A 204 has no body, and so no length either (RFC 9110, 8.6).
      if (resp.code == 204)
        resp.body.clear();
      else
        fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", resp.body.size());
      for (const auto& [name, value] : resp.headers) head += fmt::format("{}: {}\r\n", name, value);
      head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
      // The answer to a HEAD request has the head a GET would have and no body (RFC 9110, 9.3.2):
      // bytes after it would be read as the next request's answer.
      if (req.method == "HEAD") resp.body.clear();
      // The connection goes on to another request only if both writes succeeded, the client wants
      // to keep it and no stop has begun.
      if (!stream.Write(head) || !stream.Write(resp.body) || !keep_alive || stopping_) break;
    }
    // Runs before the scope ends, since the Stream's destructor frees the SSL object.
    if (ssl) SSL_shutdown(ssl);
  }
}

bool ResponseStream::WriteHead(int code, std::string_view reason,
                               const std::vector<std::pair<std::string, std::string>>& headers, int64_t length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", code, reason.empty() ? ReasonPhrase(code) : std::string(reason));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  // A negative length means it is not known beforehand. The choice made here decides how Write
  // frames its data and what Complete expects.
  chunked_ = length < 0;
  length_ = length;
  head += chunked_ ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", length);
  head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  head_ = true;
  return write_(head);
}

bool ResponseStream::Write(std::string_view data) {
  // A HEAD request's answer ends with its head, whatever body the handler writes.
  if (data.empty() || head_only_) return true;
  // Each call makes one chunk with its size in hex: 26 bytes go out after "1a\r\n". Empty data has
  // to be left out above, because a chunk of size 0 would end the body.
  if (chunked_) return write_(fmt::format("{:x}\r\n", data.size())) && write_(data) && write_("\r\n");
  // Counted for Complete: with a declared length, a body that is shorter or longer closes the
  // connection after the answer.
  written_ += int64_t(data.size());
  return write_(data);
}

bool ResponseStream::End() {
  // Does nothing for a body of declared length, for a HEAD request or on a second call, since a
  // repeated last chunk would be read as part of the next answer.
  if (!chunked_ || ended_ || head_only_) return true;
  ended_ = true;
  return write_("0\r\n\r\n");
}

}  // namespace platform::testing::server
