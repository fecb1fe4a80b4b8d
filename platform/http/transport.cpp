#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/curl/easy.h"
#include "platform/fileio/unixsocket.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/status/status.h"
#include "platform/http/tls.h"

namespace platform::http {

namespace {

/// How often a wait looks for what the peer took of the bytes the kernel holds.
constexpr int kLookForTaken = 50;
/// Unread body bytes held before the transfer is paused.
constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;
/// libcurl's upload buffer: its default size and the most it takes.
constexpr std::size_t kDefaultUploadBuffer = std::size_t{64} << 10;
constexpr std::size_t kMaxUploadBuffer = std::size_t{2} << 20;
/// A body of at least kLargeBody bytes is read kLargeBodyPiece at a time, and every answer's body
/// is received in pieces of up to kReceivePiece.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr std::size_t kLargeBodyPiece = std::size_t{512} << 10;
constexpr long kReceivePiece = 256L << 10;

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos) return false;
  return true;
}

bool ValidFieldValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  return true;
}

errors::Error TransportError(const Request& req, errors::Error cause) {
  return errors::Error(std::make_shared<gourl::Error>(internal::OpName(req.method), gourl::Redacted(req.url), std::move(cause)));
}

/// Why a transfer bound to ctx stops: the context's reason ("context canceled" or "context
/// deadline exceeded").
errors::Error Stopped(const context::Context& ctx) {
  auto st = ctx.Err();
  return st ? context::Canceled() : st.error();
}

errors::Error TLSHandshakeTimeout() {
  static const errors::Error err = errors::New("net/http: TLS handshake timeout");
  return err;
}

/// "60s", "1.5s", "250ms".
errors::Error IdleLimitPassed(std::chrono::milliseconds limit) {
  return errors::Errorf("no byte for {}, the request's idle limit", curl::DurationText(limit));
}

/// The longest reason of a status line kept; a longer one is cut.
constexpr std::size_t kMaxReason = 256;

/// Encodings the transport decodes itself when it asked for gzip.
bool DecodedEncoding(std::string_view encoding) {
  return gocompat::EqualFold(encoding, "gzip") || gocompat::EqualFold(encoding, "x-gzip") ||
         gocompat::EqualFold(encoding, "deflate");
}

/// Checks the chain against roots instead of the authorities store holds, with store's
/// parameters (the host name among them); the verification error, X509_V_OK when it passed.
int VerifyAgainst(const CertPool& roots, X509_STORE_CTX* store) {
  X509_STORE_CTX* own = X509_STORE_CTX_new();
  if (!own) return X509_V_ERR_OUT_OF_MEM;
  int err = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(own, roots.Shared()->store, X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store)) == 1) {
    X509_STORE_CTX_set_default(own, "ssl_server");
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(own), X509_STORE_CTX_get0_param(store));
    if (X509_verify_cert(own) == 1) {
      err = X509_V_OK;
    } else if (int why = X509_STORE_CTX_get_error(own); why != X509_V_OK) {
      err = why;
    }
  }
  X509_STORE_CTX_free(own);
  return err;
}

}  // namespace

// What a cancellation reaches: it may run on another thread at any time, also after the transfer
// ended, so it holds the multi handle only while the transfer runs.
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  CURLM* multi = nullptr;

  void Cancel() {
    cancelled = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// One transfer on a slot's handles: the callbacks' state and the loop that drives libcurl on the
// caller's thread.
class Transfer {
 public:
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Request* req = nullptr;
  Response* resp = nullptr;
  const TransportOptions* options = nullptr;
  /// The context of the call: it outlives the transfer.
  const context::Context* ctx = nullptr;
  std::string host;
  /// The "host:port" connected to, as the verification hook is told it.
  std::string address;
  /// The connection goes to the server itself (no proxy, no Unix-domain socket): its socket's
  /// peer is the address the host led to.
  bool to_server = false;
  /// The Unix-domain socket's address, its folder held open while libcurl may connect.
  std::optional<fileio::UnixSocketAddress> unix_address;
  /// Over TLS: the server's certificate is checked (by OnVerify), against roots when set; the
  /// certificates a server that asks is shown; the hook let the server in on its own grounds.
  bool verify = false;
  std::optional<CertPool> roots;
  std::vector<TLSCertificate> certificates;
  bool pinned = false;
  /// The sockets of the slot's connections, and how many had been opened when this transfer
  /// began: those after are a new connection's.
  curl::Sockets* sockets = nullptr;
  std::uint64_t sockets_before = 0;
  /// Over TLS: when a socket of a new connection was seen connected while the handshake was not
  /// done.
  bool tls = false;
  std::optional<std::chrono::steady_clock::time_point> handshake_since;

  std::optional<errors::Error> body_error;
  std::optional<errors::Error> verify_error;
  std::string buf;
  std::size_t pos = 0;
  std::uint64_t delivered = 0;  // body bytes handed to the caller
  /// While a Read waits with nothing buffered: its buffer, which the body goes to first.
  char* direct = nullptr;
  std::size_t direct_cap = 0;
  std::size_t direct_len = 0;
  /// A gzip or zlib body of a request that asked for gzip is decoded here through inflate, as
  /// the caller reads it.
  std::unique_ptr<z_stream, void (*)(z_stream*)> inflate{nullptr, [](z_stream* z) {
                                                           inflateEnd(z);
                                                           delete z;
                                                         }};
  /// inflate ended a member, and has taken input since it started.
  bool member_ended = false;
  bool inflated_any = false;
  /// When a byte of the exchange last came or went (a byte of the body once the peer took
  /// it), and since when the connection stands (the request about to go out); none before.
  std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> connected;
  /// The pace of the transfer, the bytes of the body libcurl wrote and those the peer has taken
  /// of them as far as seen, and the time spent in the body's reader (the caller's, not the
  /// peer's).
  std::shared_ptr<PaceMeter> pace;
  std::int64_t sent = 0;
  std::int64_t taken = 0;
  std::chrono::nanoseconds in_source{0};
  /// Why a wait failed (a limit, the pace, a cancellation): the exchange is over, and every
  /// later wait gives it at once.
  std::optional<errors::Error> failed;
  bool paused = false;
  /// The head being read is an interim one (1xx but 101), no part of the answer; the final
  /// head's first byte came; a byte of the body (or its trailer) came.
  bool interim_head = false;
  bool head_begun = false;
  bool body_begun = false;
  bool headers_done = false;
  bool done = false;
  bool added = false;
  CURLcode result = CURLE_OK;
  std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
  char errbuf[CURL_ERROR_SIZE] = {};

  std::size_t Unread() const { return buf.size() - pos; }

  /// Runs libcurl until ready() holds or the transfer ends. An error for a cancelled context
  /// (its reason), for a TLS handshake that takes longer than its time-out and for a wait in
  /// which no byte comes or goes for the request's idle limit, counted from the latest of the
  /// call, the connection standing and the last byte: time the caller spends elsewhere is not
  /// idle, nor is the making of the connection, which has time-outs of its own. With a pace, an
  /// error once a window of the time waited here moves too little. After an error, that error.
  errors::Status Drive(const std::function<bool()>& ready) {
    if (failed) return errors::Fail(*failed);
    const auto called = std::chrono::steady_clock::now();
    const auto source_before = in_source;
    auto st = Loop(ready, called, source_before);
    if (pace) pace->waited_ += std::chrono::steady_clock::now() - called - (in_source - source_before);
    if (!st) {
      failed = Failure(st.error());
      return errors::Fail(*failed);
    }
    return st;
  }

  /// Drive's loop, for a wait that began at called, when the body's reader had taken
  /// source_before.
  errors::Status Loop(const std::function<bool()>& ready,
                      std::chrono::steady_clock::time_point called,
                      std::chrono::nanoseconds source_before) {
    // The time waited for the peer, this wait's included: what the pace counts.
    auto waited_now = [&] {
      return pace->waited_ + (std::chrono::steady_clock::now() - called) - (in_source - source_before);
    };
    while (!ready() && !done) {
      if (cancel->cancelled || ctx->Cancelled()) return errors::Fail(Stopped(*ctx));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return errors::Fail(errors::New(curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      const bool untaken = CountTaken();
      if (ready() || done) break;
      // Nothing wakes the wait when the peer takes what the kernel holds: it is looked at often.
      int wait_ms = untaken ? kLookForTaken : 1000;
      if (pace) {
        curl::PaceWindow& window = pace->window_;
        const auto at = waited_now();
        if (window.Started() && !window.Keep(at, pace->moved_))
          return errors::Fail(errors::Error(std::make_shared<TooSlowError>(window.Message())));
        if (pace->answers_only_) {
          // Only while the answer arrives; the silence before its head or its body is the
          // server's, and a window starts afresh when the answer goes on.
          if (!AnswerArriving()) {
            window.Stop();
            pace->quiet_moved_ = pace->moved_;
          } else if (!window.Started()) {
            window.Start(at, pace->quiet_moved_);
          }
        } else if (!window.Started() && (pace->moved_ > 0 || sent > 0)) {
          // A byte of the body has gone once written, and counts once taken.
          window.Start(at, 0);
        }
        if (window.Started()) {
          const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(window.Left(at)).count();
          wait_ms = int(std::min<std::int64_t>(wait_ms, std::max<std::int64_t>(left_ms, 1)));
        }
      }
      if (auto left_ms = HandshakeLeft()) {
        if (*left_ms <= 0) return errors::Fail(TLSHandshakeTimeout());
        wait_ms = int(std::min<std::int64_t>(wait_ms, *left_ms));
      }
      if (const auto limit = req->idle_limit; limit.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!connected) {
          curl_off_t pretransfer = 0;
          long head_sent = 0;
          curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
          curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &head_sent);
          if (pretransfer > 0 || head_sent > 0) connected = now;
        }
        if (connected) {
          const auto left = std::max({called, active, *connected}) + limit - now;
          const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          if (left_ms <= 0) return errors::Fail(IdleLimitPassed(limit));
          wait_ms = int(std::min<std::int64_t>(wait_ms, left_ms));
        }
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    return {};
  }

  /// The answer is on its way: its final head has begun and not ended, or its body has begun.
  bool AnswerArriving() const { return body_begun || (head_begun && !headers_done); }

  /// Bytes of the answer that came, as the pace and the idle clock count them.
  void Received(std::size_t n) {
    active = std::chrono::steady_clock::now();
    if (pace) pace->moved_ += std::int64_t(n);
  }

  /// The bytes of the body that the peer took since the last look count as moved: libcurl's
  /// count of what it wrote, less what the sockets still hold. Whether some that it wrote are
  /// not taken yet.
  bool CountTaken() {
    if (!req->body) return false;
    curl_off_t written = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &written) != CURLE_OK) return false;
    sent = std::max<std::int64_t>(sent, written);
    if (sent <= taken) return false;
    if (const std::int64_t now_taken = sockets->Taken(sent); now_taken > taken) {
      if (pace && !pace->answers_only_) pace->moved_ += now_taken - taken;
      taken = now_taken;
      active = std::chrono::steady_clock::now();
    }
    return taken < sent;
  }

  /// Over TLS, while the connection is up and its handshake is not done: the milliseconds the
  /// handshake has left. Once the request goes out (a reused connection at once) the handshake
  /// is behind it.
  std::optional<std::int64_t> HandshakeLeft() {
    if (!tls || sockets->Opened() == sockets_before) return std::nullopt;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) {
      tls = false;
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!handshake_since) {
      if (!sockets->ConnectedSince(sockets_before)) return std::nullopt;
      handshake_since = now;
    }
    const auto left = *handshake_since + options->tls_handshake_timeout - now;
    // Rounded up: the part of a millisecond left is still time to wait, not the time-out.
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }

  /// Up to n decoded bytes of the body into out: how many, 0 at its end. The encoded bytes are
  /// buffered as any body's are (the transfer paused while the buffer is full); nothing decoded
  /// is kept.
  errors::Result<std::size_t> Inflate(char* out, std::size_t n) {
    if (n == 0) return std::size_t{0};
    const uInt room = uInt(std::min<std::size_t>(n, UINT32_MAX));
    for (;;) {
      if (Unread() == 0 && !done) {
        if (pos > 0) {
          buf.clear();
          pos = 0;
        }
        if (paused) {
          paused = false;
          curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        if (auto st = Drive([this] { return Unread() > 0; }); !st) return errors::Fail(st.error());
      }
      if (Unread() == 0) {
        if (done && result != CURLE_OK) return errors::Fail(Failure());
        if (inflated_any && !member_ended) return errors::Fail(errors::New("gzip: unexpected EOF"));
        return std::size_t{0};
      }
      z_stream* z = inflate.get();
      if (member_ended) {
        // Another member follows; anything else fails as data that is not gzip.
        inflateReset(z);
        member_ended = false;
      }
      z->next_in = reinterpret_cast<Bytef*>(buf.data() + pos);
      z->avail_in = uInt(std::min<std::size_t>(Unread(), UINT32_MAX));
      z->next_out = reinterpret_cast<Bytef*>(out);
      z->avail_out = room;
      const uInt offered = z->avail_in;
      const int rc = ::inflate(z, Z_NO_FLUSH);
      pos += offered - z->avail_in;
      inflated_any = inflated_any || offered != z->avail_in;
      if (rc == Z_STREAM_END) {
        member_ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return errors::Fail(errors::Errorf("gzip: {}", z->msg ? z->msg : "invalid data"));
      }
      if (const std::size_t produced = room - z->avail_out; produced > 0) {
        delivered += produced;
        return produced;
      }
    }
  }

  /// The cause of a failed transfer: once the context has ended, its reason, whichever check or
  /// callback stopped the transfer first and whatever that one says of it (libcurl's "aborted by
  /// callback", the body's own error, an idle limit that ran out meanwhile); else why the body,
  /// the verification or libcurl failed.
  errors::Error Failure(std::optional<errors::Error> found = std::nullopt) const {
    if (cancel->cancelled || ctx->Cancelled()) return Stopped(*ctx);
    if (found) return *found;
    if (body_error) return *body_error;
    if (verify_error) return *verify_error;
    return errors::New(curl::ErrorText(result, errbuf, headers_done));
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // After the final head, libcurl hands over a chunked body's trailer lines: the body's, not
    // the head's.
    if (t->headers_done) {
      t->body_begun = true;
      t->Received(size * n);
      return size * n;
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& r = *t->resp;
    if (line.starts_with("HTTP/")) {
      // A new header block: the final response or an interim one.
      r.header = Header();
      size_t sp = line.find(' ');
      r.proto = std::string(line.substr(0, sp));
      if (r.proto == "HTTP/2.0" || r.proto == "HTTP/2") r.proto = "HTTP/2";
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      r.status_code = std::atoi(code.c_str());
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : gocompat::TrimSpace(rest.substr(sp2 + 1));
      if (reason.empty()) reason = status::Text(r.status_code);
      // The status line goes into errors and reports: the server's reason is shown bounded and
      // quoted when it holds what a terminal would act on.
      r.status = std::to_string(r.status_code) +
                 (reason.empty() ? "" : " " + gocompat::QuoteIfUnprintable(reason, kMaxReason));
      t->interim_head = r.status_code >= 100 && r.status_code < 200 && r.status_code != 101;
    }
    // An interim head (100 Continue, 103 Early Hints) is no part of the answer: it neither starts
    // the pace nor shows the server alive.
    if (!t->interim_head) {
      t->head_begun = true;
      t->Received(size * n);
    }
    if (line.starts_with("HTTP/")) return size * n;
    if (line.empty()) {
      if (r.status_code >= 200 || r.status_code == 101) t->headers_done = true;
      return size * n;
    }
    if (auto field = curl::ParseHeaderField(line)) r.header.Add(std::string(field->name), std::string(field->value));
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t total = size * n;
    t->body_begun = true;
    t->Received(total);
    if (t->direct && t->direct_len < t->direct_cap) {
      // Straight into the waiting reader's buffer; only what does not fit is kept.
      const std::size_t k = std::min(total, t->direct_cap - t->direct_len);
      std::memcpy(t->direct + t->direct_len, data, k);
      t->direct_len += k;
      if (k == total) return total;
      t->buf.append(data + k, total - k);
      return total;
    }
    if (t->Unread() >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pos > 0 && t->pos == t->buf.size()) {
      t->buf.clear();
      t->pos = 0;
    }
    t->buf.append(data, size * n);
    return size * n;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel->cancelled) return CURL_READFUNC_ABORT;
    const auto asked = std::chrono::steady_clock::now();
    auto got = t->req->body(out, size * n);
    // The time the caller's reader takes is neither idle nor the peer's pace; what it gives
    // counts once the peer has taken it.
    const auto answered = std::chrono::steady_clock::now();
    t->in_source += answered - asked;
    t->active = std::max(t->active, answered);
    if (!got) {
      t->body_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  static int OnVerify(X509_STORE_CTX* store, void* user) {
    auto* t = static_cast<Transfer*>(user);
    PeerCertificates peer;
    peer.host = t->host;
    peer.address = t->address;
    // The handshake runs on the connection this transfer made, the one socket of its own.
    if (t->to_server) peer.connected = t->sockets->PeerSince(t->sockets_before);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str()) != 1)
      X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), t->host.size());
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) peer.chain_der.push_back(DerOf(leaf));
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store))
      for (int i = 0; i < sk_X509_num(rest); ++i)
        if (X509* c = sk_X509_value(rest, i); c && X509_cmp(c, leaf) != 0) peer.chain_der.push_back(DerOf(c));
    int why = X509_V_OK;
    if (t->roots) {
      why = VerifyAgainst(*t->roots, store);
    } else if (X509_verify_cert(store) != 1) {
      why = X509_STORE_CTX_get_error(store);
      if (why == X509_V_OK) why = X509_V_ERR_UNSPECIFIED;
    }
    ERR_clear_error();
    why = ValidityFirst(leaf, why);
    peer.verified = why == X509_V_OK;
    if (!peer.verified) {
      peer.verify_error = X509_verify_cert_error_string(why);
      peer.error = errors::Error(std::make_shared<CertificateError>(VerifyErrorKind(why), peer.verify_error));
    }
    auto refuse = [&](errors::Error err) {
      t->verify_error = std::move(err);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    };
    if (t->options->verify_peer) {
      auto trust = t->options->verify_peer(peer);
      if (!trust) return refuse(trust.error());
      t->pinned = *trust == PeerTrust::kPinned;
    } else if (!peer.verified) {
      return refuse(*peer.error);
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }

  /// Shows the client certificate to a server that asks for one, unless the server was let in
  /// on the verification hook's own grounds.
  static int OnCertificateRequest(SSL* ssl, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->pinned || t->certificates.empty()) return 1;
    if (!t->certificates.front().Shared()->Use(ssl)) {
      t->verify_error = errors::New("tls: the client certificate cannot be used");
      return 0;
    }
    return 1;
  }

  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The callbacks below reach this transfer, which the connection outlives: nothing may run
    // them again once it is done, as a renegotiation asked for by the server would.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (t->verify) SSL_CTX_set_cert_verify_callback(ctx, &Transfer::OnVerify, user);
    if (!t->certificates.empty()) SSL_CTX_set_cert_cb(ctx, &Transfer::OnCertificateRequest, user);
    return CURLE_OK;
  }
};

namespace {

// The body length the answer's head declares: none for an answer that has no body (to a HEAD,
// 1xx, 204, 304), a chunked one, one decoded here (its head's length was removed with its
// encoding), or one without a length of plain digits; a length past 64 bits as the largest there
// is.
std::optional<std::uint64_t> DeclaredLength(const Request& req, const Response& resp) {
  if (req.method == "HEAD" || resp.status_code < 200 || resp.status_code == 204 || resp.status_code == 304)
    return std::nullopt;
  if (resp.header.Has("Transfer-Encoding")) return std::nullopt;
  const std::string text(gocompat::TrimSpace(resp.header.Get("Content-Length")));
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

}  // namespace

struct Transport::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  /// The sockets of its connections, which later requests may reuse.
  curl::Sockets sockets;
  std::string origin;
  std::chrono::steady_clock::time_point idle_since;
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// One request on a slot's connection, from its start until its response is closed: what the
// transfer's callbacks reach lives here, at a place that does not move.
class Exchange {
 public:
  Transport* owner = nullptr;
  /// Keeps the transport while a response handed out is open.
  std::shared_ptr<Transport> keep;
  std::unique_ptr<Transport::Slot> slot;
  Request req;
  context::Context ctx = context::Context::Background();
  Transfer t;
  curl_slist* list = nullptr;
  std::optional<buildengine::session::CancelCallback> on_cancel;

  ~Exchange() { Finish(); }

  /// Ends the transfer and gives the slot back.
  void Finish() {
    if (!slot) return;
    t.cancel->cancelled = true;  // nothing more reads from the caller's body
    t.cancel->Detach();
    on_cancel.reset();
    if (t.added) curl_multi_remove_handle(t.multi, slot->easy);
    t.added = false;
    curl_easy_setopt(slot->easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    list = nullptr;
    owner->Put(std::move(slot));
  }
};

Response::Response() = default;

Response::~Response() { Close(); }

void Response::Close() {
  transfer_ = nullptr;
  if (auto x = std::move(exchange_)) x->Finish();
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return gocompat::EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (gocompat::EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (gocompat::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (gocompat::EqualFold(f.first, name)) return true;
  return false;
}

std::shared_ptr<PaceMeter> PaceMeter::For(curl::Pace pace, bool answers_only) {
  if (pace.min_rate <= 0 || pace.window.count() <= 0) return nullptr;
  return std::make_shared<PaceMeter>(pace, answers_only);
}

void Request::SetBody(std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  content_length = int64_t(data->size());
  get_body = [data]() -> BodyReader {
    auto offset = std::make_shared<std::size_t>(0);
    return [data, offset](char* buf, std::size_t n) -> errors::Result<std::size_t> {
      std::size_t k = std::min(n, data->size() - *offset);
      std::memcpy(buf, data->data() + *offset, k);
      *offset += k;
      return k;
    };
  };
  body = get_body();
}

std::vector<Cookie> Response::Cookies() const {
  std::vector<Cookie> out;
  for (const std::string& line : header.Values("Set-Cookie"))
    if (auto c = ParseSetCookie(line)) out.push_back(std::move(*c));
  return out;
}

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  if (!options_.proxy) options_.proxy = ProxyFromEnvironment;
  if (!options_.now) options_.now = std::chrono::steady_clock::now;
}

Transport::~Transport() = default;

TransportOptions Transport::Options() const {
  std::lock_guard lock(tls_mu_);
  return options_;
}

std::shared_ptr<Transport> Transport::Clone() const { return std::make_shared<Transport>(Options()); }

void Transport::SetRootCAs(std::optional<CertPool> roots) {
  {
    std::lock_guard lock(tls_mu_);
    options_.root_cas = std::move(roots);
  }
  CloseIdleConnections();
}

void Transport::SetCertificates(std::vector<TLSCertificate> certificates) {
  {
    std::lock_guard lock(tls_mu_);
    options_.certificates = std::move(certificates);
  }
  CloseIdleConnections();
}

int Transport::IdleConnections() const {
  std::lock_guard lock(mu_);
  return int(idle_.size());
}

void Transport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> drop;
  std::lock_guard lock(mu_);
  drop.swap(idle_);
}

std::unique_ptr<Transport::Slot> Transport::Take(const std::string& origin) {
  std::vector<std::unique_ptr<Slot>> expired;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    const auto deadline = options_.now() - options_.idle_timeout;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->idle_since <= deadline) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin == origin) {
        auto slot = std::move(*it);
        idle_.erase(std::next(it).base());
        return slot;
      }
    }
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  curl::GlobalInit();
  auto slot = std::make_unique<Slot>();
  slot->easy = curl_easy_init();
  slot->multi = curl_multi_init();
  if (slot->multi) curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
  return slot;
}

void Transport::Put(std::unique_ptr<Slot> slot) {
  slot->idle_since = options_.now();
  std::lock_guard lock(mu_);
  if (int(idle_.size()) < options_.max_idle) idle_.push_back(std::move(slot));
}

errors::Status Transport::RoundTrip(const context::Context& ctx, Request& req, const Handler& handler) {
  auto resp = Open(ctx, std::move(req));
  if (!resp) return errors::Fail(resp.error());
  auto st = handler(**resp);
  (*resp)->Close();
  return st;
}

errors::Result<std::unique_ptr<Response>> Transport::Open(const context::Context& call_ctx, Request request) {
  auto x = std::make_unique<Exchange>();
  x->owner = this;
  x->keep = weak_from_this().lock();
  x->req = std::move(request);
  x->ctx = call_ctx;
  const Request& req = x->req;
  const context::Context& ctx = x->ctx;
  auto parsed = gourl::Parse(req.url);
  if (!parsed) return errors::Fail(TransportError(req, parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return errors::Fail(TransportError(req, errors::Errorf("unsupported protocol scheme \"{}\"", parsed->scheme)));
  if (parsed->host.empty()) return errors::Fail(TransportError(req, errors::New("no Host in request URL")));
  if (ctx.Cancelled()) return errors::Fail(TransportError(req, Stopped(ctx)));
  // A field that would end the header early or start another one is refused, not sent.
  for (const auto& [k, v] : req.header.Fields()) {
    if (!ValidFieldName(k)) return errors::Fail(TransportError(req, errors::Errorf("invalid header field name \"{}\"", k)));
    if (!ValidFieldValue(v)) return errors::Fail(TransportError(req, errors::Errorf("invalid header field value for \"{}\"", k)));
  }
  if (req.method.empty() || !ValidFieldName(req.method))
    return errors::Fail(TransportError(req, errors::Errorf("invalid method \"{}\"", req.method)));

  // A streamed body goes out of libcurl's upload buffer, and so must a request head that does not
  // go out at once (over TLS): a head larger than the buffer would never be sent whole.
  std::size_t upload_buffer = 0;
  if (req.body && req.content_length < 0 && req.method != "HEAD") {
    upload_buffer = req.url.size() + 1024;
    for (const auto& [k, v] : req.header.Fields()) upload_buffer += k.size() + v.size() + 4;
    if (upload_buffer > kMaxUploadBuffer)
      return errors::Fail(TransportError(req, errors::Errorf("request header larger than {} bytes", kMaxUploadBuffer)));
  }

  // A socket path longer than a socket address holds is given to libcurl through its folder,
  // held open for the transfer.
  std::optional<fileio::UnixSocketAddress> unix_address;
  if (!options_.unix_socket.empty()) {
    auto a = fileio::UnixSocketAddress::Of(options_.unix_socket, "connect");
    if (!a)
      return errors::Fail(TransportError(
          req, errors::Errorf("dial unix {}: {}", options_.unix_socket, fileio::UnixSocketReason(a.error()))));
    unix_address.emplace(std::move(*a));
  }

  std::string origin = parsed->scheme + "://" + parsed->host;
  auto slot = Take(origin);
  if (!slot->easy || !slot->multi) return errors::Fail(TransportError(req, errors::New(curl::ErrorText(CURLE_FAILED_INIT))));
  slot->origin = origin;
  CURL* h = slot->easy;
  curl_easy_reset(h);

  x->slot = std::move(slot);
  auto resp_owner = std::make_unique<Response>();
  Response& resp = *resp_owner;
  Transfer& t = x->t;
  t.easy = h;
  t.multi = x->slot->multi;
  t.req = &x->req;
  t.resp = &resp;
  t.options = &options_;
  t.ctx = &ctx;
  t.pace = req.pace;
  t.sockets = &x->slot->sockets;
  t.sockets_before = t.sockets->Opened();
  t.tls = parsed->scheme == "https";
  t.host = parsed->host;
  std::string port;
  if (!t.host.empty() && t.host.front() == '[') {
    const size_t close = t.host.find(']');
    if (close != std::string::npos && close + 1 < t.host.size() && t.host[close + 1] == ':') port = t.host.substr(close + 2);
    t.host = t.host.substr(1, close - 1);
  } else if (size_t colon = t.host.rfind(':'); colon != std::string::npos) {
    port = t.host.substr(colon + 1);
    t.host.resize(colon);
  }
  if (port.empty()) port = t.tls ? "443" : "80";
  t.address = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + port;
  {
    std::lock_guard lock(tls_mu_);
    t.roots = options_.root_cas;
    t.certificates = options_.certificates;
  }
  t.verify = !options_.insecure_skip_verify || options_.verify_peer;
  resp.url = req.url;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // The path goes as written: dot segments are the server's to read, never folded here.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(options_.idle_timeout.count()));
  // libcurl's one connect time-out covers the TCP connection and the TLS handshake; the
  // handshake's own time-out is kept by Drive.
  long connect_ms = long(std::chrono::milliseconds(options_.connect_timeout).count());
  if (parsed->scheme == "https") connect_ms += long(std::chrono::milliseconds(options_.tls_handshake_timeout).count());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  t.sockets->Watch(h);
  const bool http2 = options_.http2 && curl::Http2Available();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, http2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  // An empty proxy turns off libcurl's own reading of the environment.
  std::optional<std::string> proxy;
  if (options_.unix_socket.empty()) {
    proxy = options_.proxy(*parsed);
  } else {
    t.unix_address = std::move(unix_address);
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, t.unix_address->Path());
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  t.to_server = options_.unix_socket.empty() && !proxy;
  // A request that asks for it closes its connection after it, on a kept one too; without
  // keep-alives every request has a fresh one.
  const bool close_after = options_.disable_keep_alives || req.close;
  if (close_after) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (options_.disable_keep_alives) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (t.tls) {
    // The verification is OnVerify's, the host name's check included.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, t.verify ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    // Roots of the caller's: the system's are not even loaded.
    if (t.roots || !t.verify) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }

  // Caller's fields, then the removal of libcurl's own defaults that the caller did not set.
  curl_slist* list = nullptr;
  const bool own_encoding = req.header.Has("Accept-Encoding");
  // gzip is asked for, and decoded here as the caller reads, unless the caller asked for an
  // encoding itself or for a range (whose bytes are the file's, never of an encoded whole).
  // libcurl decodes nothing: what it decodes it must hold whole while the caller does not read.
  const bool asks_gzip = !own_encoding && req.method != "HEAD" && !req.header.Has("Range");
  if (asks_gzip) list = curl_slist_append(list, "Accept-Encoding: gzip");
  for (const auto& [k, v] : req.header.Fields()) {
    if (gocompat::EqualFold(k, "Host") || gocompat::EqualFold(k, "Content-Length") ||
        gocompat::EqualFold(k, "Transfer-Encoding"))
      continue;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!req.header.Has(name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  if (close_after && !req.header.Has("Connection")) list = curl_slist_append(list, "Connection: close");
  x->list = list;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // A large body goes in large pieces: fewer reads of the caller's source, each worth more.
  if (req.body && req.content_length >= std::int64_t(kLargeBody)) upload_buffer = std::max(upload_buffer, kLargeBodyPiece);
  if (upload_buffer > kDefaultUploadBuffer) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, long(upload_buffer));
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (req.content_length >= 0) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.content_length));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceivePiece);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // A cancellation wakes the loop wherever it waits, also while the caller reads the body.
  t.cancel->multi = t.multi;
  x->on_cancel.emplace(ctx.Token(), [cancel = t.cancel] { cancel->Cancel(); });
  t.added = curl_multi_add_handle(t.multi, h) == CURLM_OK;
  if (!t.added) return errors::Fail(TransportError(req, errors::New("cannot start the transfer")));
  if (auto st = t.Drive([&t] { return t.headers_done; }); !st) return errors::Fail(TransportError(req, st.error()));
  if (!t.headers_done)
    return errors::Fail(TransportError(
        req,
        t.Failure(t.done && t.result != CURLE_OK ? std::nullopt
                                                 : std::optional(errors::New("unexpected EOF")))));
  if (asks_gzip) {
    const auto encodings = resp.header.Values("Content-Encoding");
    if (encodings.size() == 1 && DecodedEncoding(gocompat::TrimSpace(encodings.front()))) {
      auto z = std::make_unique<z_stream>();
      // A gzip or a zlib header, whichever the body starts with.
      if (inflateInit2(z.get(), 15 + 32) != Z_OK)
        return errors::Fail(TransportError(req, errors::New("gzip: cannot start decoding")));
      t.inflate.reset(z.release());
      resp.header.Del("Content-Encoding");
      resp.header.Del("Content-Length");
      resp.uncompressed = true;
    }
  }
  if (auto declared = DeclaredLength(req, resp); declared && *declared <= std::uint64_t(INT64_MAX))
    resp.content_length = std::int64_t(*declared);
  resp.transfer_ = &t;
  resp.exchange_ = std::move(x);
  return resp_owner;
}

errors::Result<std::size_t> Response::Read(char* out, std::size_t n) {
  if (reader) return reader(out, n);
  return ReadTransport(out, n);
}

errors::Result<std::size_t> Response::ReadTransport(char* out, std::size_t n) {
  Transfer* t = transfer_;
  if (!t) return std::size_t{0};
  if (t->inflate) {
    auto got = t->Inflate(out, n);
    if (!got) return errors::Fail(TransportError(*t->req, got.error()));
    return got;
  }
  if (t->Unread() == 0 && !t->done && n > 0) {
    // Nothing buffered: what arrives now goes to out without a copy in between.
    if (t->pos > 0) {
      t->buf.clear();
      t->pos = 0;
    }
    t->direct = out;
    t->direct_cap = n;
    t->direct_len = 0;
    if (t->paused) {
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    auto st = t->Drive([t] { return t->direct_len > 0 || t->Unread() > 0; });
    const std::size_t got = t->direct_len;
    t->direct = nullptr;
    t->direct_cap = t->direct_len = 0;
    if (!st) return errors::Fail(TransportError(*t->req, st.error()));
    if (got > 0) {
      t->delivered += got;
      return got;
    }
  }
  if (t->Unread() == 0) {
    if (t->done && t->result != CURLE_OK) return errors::Fail(TransportError(*t->req, t->Failure()));
    return std::size_t{0};
  }
  std::size_t k = std::min(n, t->Unread());
  std::memcpy(out, t->buf.data() + t->pos, k);
  t->pos += k;
  t->delivered += k;
  return k;
}


errors::Result<std::string> Response::ReadAll(std::size_t limit) {
  auto larger = [&] {
    return errors::Errorf("{}response body larger than {} bytes",
                          uncompressed ? "decompressed " : "", limit);
  };
  // A body declared longer than the limit is refused before any of it is read.
  if (transfer_) {
    const auto declared = DeclaredLength(*transfer_->req, *this);
    if (declared && *declared > transfer_->delivered && *declared - transfer_->delivered > limit)
      return errors::Fail(larger());
  }
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return errors::Fail(larger());
    // Grown by doubling, as append would, but never past the limit.
    if (out.size() + *n > out.capacity())
      out.reserve(std::min(limit, std::max(out.capacity() * 2, out.size() + *n)));
    out.append(buf, *n);
  }
}

}  // namespace platform::http
