#pragma once
// TCP sockets on 127.0.0.1 for test servers and for ports that must refuse or never answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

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

/// A port on 127.0.0.1 that was free a moment ago and that nothing listens on (bound, then
/// closed); 0 when no port could be bound.
inline int FreeLoopbackPort() {
  LoopbackSocket s = BindLoopback(0, -1);
  if (s.fd < 0) return 0;
  ::close(s.fd);
  return s.port;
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

}  // namespace platform::testing
