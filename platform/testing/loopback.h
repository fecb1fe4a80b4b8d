#pragma once
// TCP sockets on 127.0.0.1 for test servers and for ports that must refuse or never answer;
// server programs started on a port of 127.0.0.1, and whether they listen there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::testing {

struct LoopbackSocket {
  int fd = -1;                 ///< -1 when a step failed; errno then tells why
  int port = 0;                ///< the port bound
  std::string_view failed_at;  ///< "socket", "bind" or "listen" when fd is -1
};

/// Binds a close-on-exec TCP socket (with SO_REUSEADDR) to 127.0.0.1:`port`, where 0 lets the
/// system pick a free port, and listens on it with `backlog` unless that is negative.
inline LoopbackSocket BindLoopback(int port = 0, int backlog = 16) {
  LoopbackSocket s;
  auto fail = [&](std::string_view step) {
    int err = errno;
    if (s.fd >= 0) ::close(s.fd);
    errno = err;
    s.fd = -1;
    s.failed_at = step;
    return s;
  };
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return fail("socket");
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (backlog >= 0 && ::listen(s.fd, backlog) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  return s;
}

/// Sends raw on a fresh connection to 127.0.0.1:`port` and gives what comes back until the peer
/// closes the connection, or once more than `most` bytes came (an answer that does not end); a
/// failed connect or send gives "connect/send: <reason>". Each read waits 30 s at most.
inline std::string ExchangeOnLoopback(int port, std::string_view raw, std::size_t most = 65536) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + std::string(std::strerror(errno));
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != ssize_t(raw.size())) {
    got = "connect/send: " + std::string(std::strerror(errno));
  } else {
    char buf[4096];
    for (ssize_t n; got.size() <= most && (n = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

/// A port on 127.0.0.1 that was free a moment ago and that nothing listens on (bound, then
/// closed); 0 when no port could be bound. Anyone may take it from then on: a port that must
/// refuse comes from RefusingLoopbackPort, and a program given this port to listen on is
/// checked with ListensOnLoopback.
inline int FreeLoopbackPort() {
  LoopbackSocket s = BindLoopback(0, -1);
  if (s.fd < 0) return 0;
  ::close(s.fd);
  return s.port;
}

/// A port on 127.0.0.1 that refuses connections while this lives: bound without SO_REUSEADDR
/// and not listening, so that no other socket can take the port meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  /// 0 when no port could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// Whether the process `pid` itself holds a socket listening on 127.0.0.1:`port` (or on every
/// address at that port): not merely whether something answers there, which may be another
/// program that took the port first.
inline bool ListensOnLoopback(pid_t pid, int port) {
  // Inodes of the sockets listening at the port, from the kernel's table of TCP sockets.
  std::vector<std::string> listening;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  char local[64], remote[64], state[8];
  unsigned long inode = 0;
  for (; std::getline(table, line);) {
    if (std::sscanf(line.c_str(), " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
      continue;
    unsigned address = 0, at = 0;
    if (std::string_view(state) != "0A" || std::sscanf(local, "%x:%x", &address, &at) != 2) continue;
    if (static_cast<int>(at) != port || (address != 0 && address != htonl(INADDR_LOOPBACK))) continue;
    listening.push_back("socket:[" + std::to_string(inode) + "]");
  }
  if (listening.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && std::find(listening.begin(), listening.end(), target) != listening.end()) return true;
  }
  return false;
}

/// Reads a request's head from the connection `fd`: up to the blank line that ends it, or to the
/// end of the stream (what arrived after the blank line in the same read is kept).
inline std::string ReadRequestHead(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

enum class ServerStart { kListening, kExited, kTimedOut };

/// Waits until the child `pid` listens on 127.0.0.1:`port`, or exits (reaped then, its status in
/// `status`; a program whose port another took first ends so), or `limit` passes.
inline ServerStart WaitUntilListening(pid_t pid, int port, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ListensOnLoopback(pid, port)) return ServerStart::kListening;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      if (status) *status = st;
      return ServerStart::kExited;
    }
    if (std::chrono::steady_clock::now() > deadline) return ServerStart::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace platform::testing
