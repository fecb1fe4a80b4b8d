/*
 * Makes one TLS connection on the caller's thread, under time limits, and returns the certificates
 * the server sent. HandshakeTLS gets a non-blocking socket from Connect, sets up OpenSSL's checks
 * on it, then repeats SSL_connect, with WaitFor sleeping in between until the socket is ready or
 * the deadline passes. The roots, the name to check and the client certificate must be in place
 * before the first SSL_connect. Socket and OpenSSL objects are released on success and failure
 * alike, and SIGPIPE is held back throughout.
 */
#include "platform/http/tls_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileio/oserror.h"
#include "platform/gocompat/ip.h"
#include "platform/http/tls.h"
#include "platform/openssl/errors.h"

namespace platform::http {

namespace {

namespace fileio = ::platform::fileio;
using SteadyClock = std::chrono::steady_clock;

/// "host:port" split at the last ":" unless it lies inside brackets; the brackets dropped.
std::pair<std::string, std::string> SplitAddress(std::string_view address) {
  // "[::1]:443" has its last colon after the bracket and gives "::1" and "443". In "[::1]" the
  // last colon lies inside the brackets, so the port stays empty.
  const std::size_t colon = address.rfind(':');
  const std::size_t close = address.rfind(']');
  std::string_view host = address, port;
  if (colon != std::string_view::npos && (close == std::string_view::npos || close < colon)) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Rounded up: a deadline less than a millisecond away has not passed.
int MillisLeft(SteadyClock::time_point deadline) {
  // With 0.3 ms left this gives 1; rounding down would give 0, which callers read as time out. The
  // cap keeps the value within poll's int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int(left);
}

/// Waits until fd is ready for events; false when the deadline passed first.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int left = MillisLeft(deadline);
    if (left == 0) return false;
    const int n = poll(&p, 1, left);
    // Readiness includes an error or hang-up on the socket, so true means only that the next call
    // will not block; the caller still has to ask how it went.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report it
  }
}

/// SIGPIPE held back on this thread while it lives, for writes to a socket the peer closed; one
/// raised meanwhile is taken, unless it was pending before.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Looked up before blocking: a SIGPIPE already pending belongs to the caller and must still be
    // there afterwards.
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
  }
  ~NoSigpipe() {
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      // Drained while still blocked, with a zero time-out so that it does not wait. Restoring the
      // mask first would deliver the signal, whose default action ends the process.
      while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool blocked_ = false, was_pending_ = false;
};

errors::Error DialError(std::string_view address, std::string_view what) {
  return errors::New("dial tcp " + std::string(address) + ": " + std::string(what));
}

/// A connected socket to address (non-blocking), or the error of the last address tried.
errors::Result<int> Connect(std::string_view address, SteadyClock::time_point deadline) {
  // The caller owns the descriptor returned. One deadline covers the attempts on all the
  // addresses, so a slow first address leaves less time for the next, while a refused one costs
  // little and the loop moves on.
  auto [host, port] = SplitAddress(address);
  if (port.empty()) return errors::Fail(DialError(address, "missing port in address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return errors::Fail(DialError(address, std::string("lookup ") + host + ": " + gai_strerror(rc)));
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    // Non-blocking from the start: connect then returns EINPROGRESS and WaitFor can keep the
    // deadline, as it does for SSL_connect later.
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last = "socket: " + fileio::ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!WaitFor(s, POLLOUT, deadline)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          // A socket that turns writable may have failed to connect; SO_ERROR holds the outcome, 0
          // when it stands.
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      fd = s;
    } else {
      close(s);
      last = err == ETIMEDOUT ? "i/o timeout" : "connect: " + fileio::ErrnoText(err);
      // With the time used up, further addresses could not be waited for.
      if (MillisLeft(deadline) == 0) break;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return errors::Fail(DialError(address, last));
  return fd;
}

std::string QueuedReason() {
  // The fallback keeps a message from ending at its prefix when OpenSSL queued nothing.
  std::string reason = ::platform::openssl::TakeError();
  return reason.empty() ? "handshake failed" : reason;
}

}  // namespace

errors::Result<TLSConnectionState> HandshakeTLS(std::string_view address, const TLSConfig& config) {
  // Declared first and so destroyed last, after the writes of the handshake and of SSL_shutdown.
  NoSigpipe no_sigpipe;
  auto fd = Connect(address, SteadyClock::now() + config.connect_timeout);
  if (!fd) return errors::Fail(fd.error());
  const std::string name = config.server_name.empty() ? SplitAddress(address).first : config.server_name;
  // Decides two things: whether the certificate is matched by IP address or by host name, and
  // whether SNI is sent, which does not carry IP literals.
  const bool is_ip = gocompat::ParseIP(name).has_value();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  // SSL_set_fd leaves the descriptor with its caller, so it is closed here.
  auto done = [&] {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    close(*fd);
    ERR_clear_error();
  };
  // The error is built before the call, so its text can still read the OpenSSL queue and the
  // session that done() clears.
  auto fail = [&](errors::Error err) {
    done();
    return errors::Fail(std::move(err));
  };
  const std::string prefix = "tls: handshake with " + std::string(address) + ": ";
  if (!ssl) return fail(errors::New(prefix + QueuedReason()));
  if (!config.insecure_skip_verify) {
    // The callback swaps the error code but returns ok unchanged, so a refused chain stays
    // refused. SSL_get_verify_result reads the new code below.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int ok, X509_STORE_CTX* store) {
      if (!ok)
        X509_STORE_CTX_set_error(
            store, ValidityFirst(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get_error(store)));
      return ok;
    });
    if (config.root_cas) {
      X509_STORE* store = config.root_cas->Shared()->store;
      // SSL_CTX_set_cert_store takes over one reference. Without the extra one, SSL_CTX_free would
      // release the store the pool still uses.
      if (!store || X509_STORE_up_ref(store) != 1) return fail(errors::New(prefix + "no root store"));
      SSL_CTX_set_cert_store(ctx, store);
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      ERR_clear_error();  // no system authorities: nothing verifies
    }
    // The host name goes with its full length: OpenSSL then sees a NUL inside it and refuses the
    // name, instead of checking just the part before it.
    const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                         : X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), name.data(), name.size());
    if (ok != 1) return fail(errors::New(prefix + "cannot check the name " + name));
  }
  if (!is_ip && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!config.certificates.empty() && !config.certificates.front().Shared()->Use(ssl))
    return fail(errors::New(prefix + "the client certificate cannot be used"));
  if (SSL_set_fd(ssl, *fd) != 1) return fail(errors::New(prefix + QueuedReason()));

  // A fresh deadline: time spent connecting is not taken from the handshake's.
  const auto deadline = SteadyClock::now() + config.handshake_timeout;
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int why = SSL_get_error(ssl, rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(*fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return fail(errors::New(prefix + "i/o timeout"));
      continue;
    }
    // Looked at before the queue, whose text would not say why the certificate failed. With
    // verification off, OpenSSL may still record a result, which is not the cause.
    if (const long v = SSL_get_verify_result(ssl); !config.insecure_skip_verify && v != X509_V_OK)
      return fail(errors::Error(std::make_shared<CertificateError>(VerifyErrorKind(int(v)), X509_verify_cert_error_string(v))));
    // With nothing queued the failure is the socket's own: errno gives the reason, and 0 is
    // reported as EOF.
    if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return fail(errors::New(prefix + (errno != 0 ? fileio::ErrnoText(errno) : std::string("EOF"))));
    return fail(errors::New(prefix + QueuedReason()));
  }
  TLSConnectionState state;
  // The chain belongs to ssl, so the DER copies are made before done() frees it.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(chain); ++i) state.peer_certificates.push_back(DerOf(sk_X509_value(chain, i)));
  SSL_shutdown(ssl);  // a close_notify, not waited for
  done();
  return state;
}

}  // namespace platform::http
