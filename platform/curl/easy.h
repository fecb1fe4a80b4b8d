#pragma once
// Pieces every libcurl client of the code base shares: the global set-up, reading a header
// line, a failed transfer's text, masking the credentials a peer may echo, the sockets of a
// handle's connections and what their peers have taken, the least pace of a transfer and a pool
// of easy handles.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
/// kMaxHeaderLine, which it tells as if memory had run out: that is said instead. One that failed
/// before the head with CURLE_SEND_FAIL_REWIND met a kept connection that the server closed
/// after it took the request: libcurl would send the request again on a new one and cannot
/// read its body again, and says so ("necessary data rewind wasn't possible"); what happened is
/// said instead, "the server closed the connection without answering".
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

/// The sockets a handle's connections are made on, for what the kernel still holds of the bytes
/// written to them. A connection outlives the transfer that made it and serves later ones, so
/// the record is kept beside the handle (or the pool it comes from), not beside a transfer. Used
/// from one thread at a time.
class Sockets {
 public:
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets();
  /// The handle opens (close-on-exec) and closes the sockets of the connections it makes from
  /// now on through this record, which must outlive those connections: the handle and any
  /// multi handle it is in.
  void Watch(CURL* handle);
  /// How many sockets were opened through the record so far: those a transfer opens come after.
  std::uint64_t Opened() const { return opened_; }
  /// Whether a socket opened after the first `since` has its connection now.
  bool ConnectedSince(std::uint64_t since) const;
  /// The peer of the one socket opened after the first `since` that has its connection now, as
  /// "192.0.2.1:443" or "[2001:db8::1]:443"; empty when no such socket or more than one has, or
  /// its peer is no IP address.
  std::string PeerSince(std::uint64_t since) const;
  /// Bytes written to the open sockets that their peers have not taken yet: unsent, or sent and
  /// not acknowledged (SIOCOUTQ), and for a peer on the loopback, what its reader has not read
  /// of what its kernel acknowledged; none for a socket that cannot tell.
  std::int64_t Unsent() const;
  /// Of `sent` bytes written to the sockets (a body's, as libcurl counts them), those their
  /// peers have taken. libcurl writes again only once the kernel has room, which with a full
  /// send queue and a slow but steady peer may take minutes: what it wrote is no measure of the
  /// peer's pace.
  std::int64_t Taken(std::int64_t sent) const { return sent - std::min(sent, Unsent()); }

 private:
  struct Socket {
    int fd;
    std::uint64_t serial;
    /// Once its connection stands, looked up once: whether the peer is on the loopback, and
    /// then the question for the kernel's diagnostics about the connection's other end.
    mutable bool peer_known = false;
    mutable std::string peer_question;
  };
  /// What the reader at the other end of a loopback connection has not read (see Unsent).
  std::int64_t PeerUnread(const Socket& s) const;
  static curl_socket_t OnOpen(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnClose(void* self, curl_socket_t fd);

  std::vector<Socket> open_;
  std::uint64_t opened_ = 0;
  /// The socket the kernel's diagnostics are asked through, opened at the first question.
  mutable int diag_ = -1;
  mutable std::uint32_t diag_seq_ = 0;
};

/// Ends the transfer of one handle that falls below its pace, through the handle's progress
/// callback (which libcurl calls at least once a second, data or not, the wait for an answer
/// included). What it sends counts once its peer has taken it, where the handle's sockets are
/// known; else once written.
class PaceGuard {
 public:
  /// Takes the handle's progress callback and starts the first window. With stop, the transfer
  /// also ends once stop answers true (it is asked at every progress call: several times a
  /// second while bytes move, about once a second while none do).
  PaceGuard(CURL* handle, Pace pace, const Sockets* sockets = nullptr, std::function<bool()> stop = {});
  PaceGuard(const PaceGuard&) = delete;
  PaceGuard& operator=(const PaceGuard&) = delete;

  /// Whether the transfer was ended for its pace (libcurl then says CURLE_ABORTED_BY_CALLBACK).
  bool Tripped() const { return tripped_; }
  /// Whether the transfer was ended because stop answered true.
  bool Stopped() const { return stopped_; }
  /// What ended it: "the transfer moved 12 bytes in 60s, less than 1024 bytes a second".
  std::string Message() const { return window_.Message(); }

 private:
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  PaceWindow window_;
  const Sockets* sockets_;
  std::int64_t taken_ = 0;
  bool tripped_ = false;
  std::function<bool()> stop_;
  bool stopped_ = false;
};

/// Easy handles kept between requests, so their connections and TLS sessions are reused. A
/// handle comes back reset to libcurl's defaults (HTTP/1.1 alone where HTTP/2 is not available),
/// and, in a pool that keeps their sockets, opening and closing its sockets through a record of
/// the pool's (SocketsOf); the last one returned is given out first. The handles of a pool that
/// keeps their sockets must not share connections with others (CURLOPT_SHARE): a connection
/// would outlive the pool, or move to a handle of another thread.
class HandlePool {
 public:
  explicit HandlePool(bool keep_sockets = false) : keep_sockets_(keep_sockets) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  /// An idle handle, reset, or a new one; null when libcurl cannot make one.
  CURL* Take();
  /// Keeps the handle for a later Take.
  void Put(CURL* handle);
  /// The sockets of a handle given out by Take, while the pool lives; null for another, or in a
  /// pool that does not keep them.
  const Sockets* SocketsOf(CURL* handle);

 private:
  const bool keep_sockets_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
  std::map<CURL*, std::unique_ptr<Sockets>> sockets_;
};

}  // namespace platform::curl
