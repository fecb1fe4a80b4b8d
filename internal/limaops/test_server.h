#pragma once
// Test aid: a raw HTTP server on 127.0.0.1 whose handler writes each answer itself.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/testing/loopback.h"

namespace internal::limaops::testing {

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An HTTP server on 127.0.0.1 whose handler writes the raw answer itself, so that bodies can be
// streamed without being held and can stall. One connection at a time, each closed after its
// answer.
class RawServer {
 public:
  // The handler gets the connection, the request's target and a stop flag to poll while it
  // stalls.
  using Handler = std::function<void(int fd, const std::string& target, const std::atomic<bool>& stop)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    auto s = platform::testing::BindLoopback();
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head = ::platform::testing::ReadRequestHead(c);
      size_t sp = head.find(' ');
      std::string target = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      handler_(c, target, stop_);
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline void Answer(int fd, int status, const std::string& body, const std::string& extra = "") {
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + extra + "\r\n" + body);
}

}  // namespace internal::limaops::testing
