#include "platform/curl/easy.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/curl/preload.h"
#include "platform/gocompat/base64.h"
#include "platform/gocompat/ip.h"
#include "platform/gocompat/strings.h"
#include "platform/gourl/url.h"

namespace platform::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitOpenSslAsPreparedAhead();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

namespace {

// HTTP's own blanks around a name and a value (plus the line end); any other byte, a
// non-ASCII space included, belongs to the value.
bool IsHeaderBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimHeaderBlanks(std::string_view s) {
  while (!s.empty() && IsHeaderBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHeaderBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Where the authority of a server or proxy URL starts as libcurl reads it: after "://" when the
// text starts with a scheme (which ends at its first ':'; a "://" further on is part of a
// path), else at the start.
size_t AuthorityStart(std::string_view url) {
  size_t scheme = url.find(':');
  return scheme != std::string_view::npos && url.compare(scheme, 3, "://") == 0 ? scheme + 3 : 0;
}

}  // namespace

std::optional<HeaderField> ParseHeaderField(std::string_view line) {
  // A line starting with a blank continues the previous field's value; it is no field.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return std::nullopt;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{TrimHeaderBlanks(line.substr(0, colon)), TrimHeaderBlanks(line.substr(colon + 1))};
}

std::string ErrorText(CURLcode code, const char* errbuf, bool head_ended) {
  if (code == CURLE_OUT_OF_MEMORY && !head_ended && (!errbuf || !errbuf[0]))
    return fmt::format("a line of the answer's header is larger than {} bytes", kMaxHeaderLine);
  if (code == CURLE_SEND_FAIL_REWIND && !head_ended) return "the server closed the connection without answering";
  if (!errbuf || !errbuf[0]) return curl_easy_strerror(code);
  // libcurl quotes a URL it cannot use between single quotes ("Unsupported proxy syntax in
  // '<proxy>'"), a proxy of the environment too, and the URL may be written without a scheme:
  // its password is masked. The outermost quotes bound it, whatever the password holds; a
  // message cut short at the buffer's end may have lost the closing one. Such a URL is shown as
  // written, so its password may hold '/', '?' or '#' unescaped (that is often why libcurl
  // refused it): the user information runs to the quoted text's last '@'. A text cut short
  // before that '@' may end inside the password (a long token): all that follows its ':' is.
  std::string text = errbuf;
  size_t open = text.find('\''), close = text.rfind('\'');
  if (open == std::string::npos) return text;
  // Cut short: the buffer is full and the closing quote is gone.
  const bool cut = close == open && text.size() + 1 >= CURL_ERROR_SIZE;
  if (close == open) close = text.size();
  std::string_view quoted = std::string_view(text).substr(open + 1, close - open - 1);
  size_t authority = AuthorityStart(quoted);
  size_t at = quoted.rfind('@');
  if (at == std::string_view::npos || at < authority) {
    if (!cut) return text;
    at = quoted.size();
  }
  size_t colon = quoted.find(':', authority);
  if (colon >= at) return text;
  return text.replace(open + 1 + colon + 1, at - colon - 1, "xxxxx");
}

std::string MaskSecrets(std::string text, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) text = gocompat::ReplaceAll(text, secret, "***");
  return text;
}

std::optional<gourl::UserinfoSpan> PasswordSpan(std::string_view url) {
  return gourl::FindPassword(url, AuthorityStart(url));
}

std::vector<std::string> UserInfoSecrets(std::string_view url) {
  auto span = PasswordSpan(url);
  if (!span) return {};
  std::string_view user_info = url.substr(span->user, span->end - span->user);
  std::vector<std::string> out{std::string(url.substr(span->password, span->end - span->password)),
                               gocompat::Base64Encode(user_info)};
  // Escapes are decoded before the credentials are sent.
  if (user_info.find('%') != std::string_view::npos)
    if (auto parsed = gourl::Parse("http://" + std::string(user_info) + "@h"); parsed && parsed->user) {
      out.push_back(parsed->user->password);
      out.push_back(gocompat::Base64Encode(parsed->user->username + ":" + parsed->user->password));
    }
  return out;
}

std::vector<std::string> EnvironmentProxySecrets() {
  std::vector<std::string> out;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name))
      for (auto& s : UserInfoSecrets(v)) out.push_back(std::move(s));
  return out;
}

bool Http2Available() {
  // Where the build found the library, a plain file is taken for the one the loader would open,
  // without opening it (mapping it costs a process that never speaks HTTP/2). Elsewhere, or not
  // at all, opening it decides; a library so opened stays for the first HTTP/2 call.
  static const bool available = [] {
    struct stat st {};
    if (::stat(OZV_LIBNGHTTP2, &st) == 0 && S_ISREG(st.st_mode)) return true;
    const char* slash = std::strrchr(OZV_LIBNGHTTP2, '/');
    return ::dlopen(slash ? slash + 1 : OZV_LIBNGHTTP2, RTLD_NOW | RTLD_LOCAL) != nullptr;
  }();
  return available;
}

namespace {

CURL* WithUsableVersion(CURL* h) {
  if (h && !Http2Available()) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  return h;
}

}  // namespace

HandlePool::~HandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

void Sockets::Watch(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Sockets::OnOpen);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Sockets::OnClose);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t Sockets::OnOpen(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* r = static_cast<Sockets*>(self);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  r->open_.push_back({.fd = fd, .serial = r->opened_++, .peer_known = false, .peer_question = {}});
  return fd;
}

int Sockets::OnClose(void* self, curl_socket_t fd) {
  // Forgotten before the number is free to name another file.
  std::erase_if(static_cast<Sockets*>(self)->open_, [fd](const Socket& s) { return s.fd == fd; });
  return ::close(fd);
}

bool Sockets::ConnectedSince(std::uint64_t since) const {
  return std::any_of(open_.begin(), open_.end(), [since](const Socket& s) {
    if (s.serial < since) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  });
}

std::string Sockets::PeerSince(std::uint64_t since) const {
  std::string found;
  for (const Socket& s : open_) {
    if (s.serial < since) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (!found.empty()) return "";
    gocompat::IP ip{};
    unsigned port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &v4->sin_addr, 4);
      port = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      std::memcpy(ip.data(), &v6->sin6_addr, 16);
      port = ntohs(v6->sin6_port);
    } else {
      return "";
    }
    const std::string text = gocompat::FormatIP(ip);
    found = (gocompat::IsIPv4(ip) ? text : "[" + text + "]") + ":" + std::to_string(port);
  }
  return found;
}

namespace {

// 127/8 and ::1, and 127/8 written as an IPv6 address (::ffff:127.x.y.z), which an IPv6 socket
// uses for an IPv4 peer. The kernel's diagnostics look such a pair of ends up as IPv4.
bool Loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Puts the address and port of a into the diagnostics' form of one end of a connection.
void DiagEnd(const sockaddr_storage& a, __be16& port, __be32 (&addr)[4]) {
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    port = v4->sin_port;
    addr[0] = v4->sin_addr.s_addr;
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    port = v6->sin6_port;
    std::memcpy(addr, &v6->sin6_addr, sizeof addr);
  }
}

// The question for the kernel's socket diagnostics about the other end of fd's connection, when
// its peer is on this host's loopback: an exact lookup by the connection's two ends. Empty for a
// peer elsewhere or a socket without a connection.
std::string PeerQuestion(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      self.ss_family != peer.ss_family || !Loopback(peer))
    return {};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = static_cast<__u8>(peer.ss_family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  // The peer's socket: its own end is this one's peer.
  DiagEnd(peer, ask.req.id.idiag_sport, ask.req.id.idiag_src);
  DiagEnd(self, ask.req.id.idiag_dport, ask.req.id.idiag_dst);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&ask), sizeof ask);
}

}  // namespace

Sockets::~Sockets() {
  if (diag_ >= 0) ::close(diag_);
}

// Over the loopback a segment is 64 KiB, so a reader with a large receive buffer may announce no
// room for a minute while it reads slowly and steadily: its reads, not its kernel's
// acknowledgements, tell what it takes. What it has not read is its socket's receive queue.
std::int64_t Sockets::PeerUnread(const Socket& s) const {
  if (!s.peer_known) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Not yet connected: asked again at the next look.
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
    s.peer_question = PeerQuestion(s.fd);
    s.peer_known = true;
  }
  if (s.peer_question.empty()) return 0;
  if (diag_ < 0) diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag_ < 0) return 0;
  // Each question has a number of its own: an answer is taken only from the kernel and only
  // for that question.
  std::string ask = s.peer_question;
  const std::uint32_t seq = ++diag_seq_;
  reinterpret_cast<nlmsghdr*>(ask.data())->nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(ask.size()))
    return 0;
  const auto* asked = reinterpret_cast<const inet_diag_req_v2*>(ask.data() + sizeof(nlmsghdr));
  alignas(nlmsghdr) char reply[8192];
  // The kernel answers within the send: nothing is waited for, and what an earlier question
  // left is read past.
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(diag_, reply, sizeof reply, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) return 0;
    if (from.nl_pid != 0) continue;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return 0;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != asked->id.idiag_sport || m->id.idiag_dport != asked->id.idiag_dport ||
          m->idiag_state != TCP_ESTABLISHED)
        return 0;
      return m->idiag_rqueue;
    }
  }
}

std::int64_t Sockets::Unsent() const {
  std::int64_t unsent = 0;
  for (const Socket& s : open_) {
    int n = 0;
    if (::ioctl(s.fd, SIOCOUTQ, &n) == 0 && n > 0) unsent += n;
    unsent += PeerUnread(s);
  }
  return unsent;
}

PaceGuard::PaceGuard(CURL* handle, Pace pace, const Sockets* sockets, std::function<bool()> stop)
    : window_(pace), sockets_(sockets), stop_(std::move(stop)) {
  window_.Start(std::chrono::steady_clock::now().time_since_epoch(), 0);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &PaceGuard::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

int PaceGuard::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* g = static_cast<PaceGuard*>(self);
  if (g->stop_ && g->stop_()) {
    g->stopped_ = true;
    return 1;
  }
  // Only what is written and not yet taken is asked after.
  if (ulnow > g->taken_) g->taken_ = std::max(g->taken_, g->sockets_ ? g->sockets_->Taken(ulnow) : std::int64_t(ulnow));
  if (g->window_.Keep(std::chrono::steady_clock::now().time_since_epoch(), dlnow + g->taken_)) return 0;
  g->tripped_ = true;
  return 1;
}

CURL* HandlePool::Take() {
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (h) {
    curl_easy_reset(h);
  } else {
    GlobalInit();  // else the first handle would set libcurl up on its own
    h = curl_easy_init();
    if (!h) return nullptr;
  }
  if (!keep_sockets_) return WithUsableVersion(h);
  Sockets* sockets = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& record = sockets_[h];
    if (!record) record = std::make_unique<Sockets>();
    sockets = record.get();
  }
  sockets->Watch(h);
  return WithUsableVersion(h);
}

const Sockets* HandlePool::SocketsOf(CURL* handle) {
  std::lock_guard lock(mu_);
  auto it = sockets_.find(handle);
  return it == sockets_.end() ? nullptr : it->second.get();
}

void HandlePool::Put(CURL* handle) {
  if (!handle) return;
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

}  // namespace platform::curl
