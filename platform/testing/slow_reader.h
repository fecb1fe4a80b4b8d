#pragma once
// A test server on 127.0.0.1 that reads request bodies at a pace of its own: for clients whose
// uploads are judged by what their peer takes.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/loopback.h"

namespace platform::testing {

/// A server that reads one request at a time, its body at `rate` bytes a second (a tenth of a
/// second's worth at a time), through a receive buffer of a fixed size. One the kernel grows
/// would hold more of a body's end, which the server then reads with nothing on the wire; and a
/// receiver announces room only once a good part of its buffer is free (on loopback, whose
/// segments are of 64 KiB, a reader of 2 KiB a second with the default buffer does so every
/// half minute to minute): a small one makes it do so as often as a network path's segments
/// would. It stops reading after `read_at_most` bytes of a body and then holds the connection
/// until it is destroyed; else it answers 200 once the body is in, and closes the connection
/// unless it keeps it (`keep_alive`), reading the next request on it then.
class SlowReader {
 public:
  SlowReader(std::size_t rate, std::size_t read_at_most = SIZE_MAX, int receive_buffer = 128 << 10,
             bool keep_alive = false) {
    auto sock = ::platform::testing::BindLoopback(0, -1);
    fd_ = sock.fd;
    port_ = sock.port;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    ::listen(fd_, 4);
    thread_ = std::thread([this, rate, read_at_most, keep_alive] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard lock(mu_);
          conn_ = c;
          ++accepted_;
        }
        for (bool again = true; again;) {
          again = false;
          std::string head = ::platform::testing::ReadRequestHead(c);
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) break;
          std::size_t length = 0;
          if (auto at = Lower(head).find("content-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 15));
          std::size_t read = head.size() - end - 4;
          std::vector<char> piece(std::max<std::size_t>(rate / 10, 1));
          bool gone = false;
          while (read < length && !gone) {
            if (read >= read_at_most) {
              Hold();
              gone = true;
              break;
            }
            if (Wait(std::chrono::milliseconds(100))) {
              gone = true;
              break;
            }
            const ssize_t n = ::recv(c, piece.data(), std::min(piece.size(), length - read), MSG_WAITALL);
            if (n <= 0) gone = true;
            read += n > 0 ? std::size_t(n) : 0;
          }
          if (!gone) {
            const std::string ok = keep_alive ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                              : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            const bool answered = ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL) == ssize_t(ok.size());
            again = keep_alive && answered;
          }
        }
        std::lock_guard lock(mu_);
        conn_ = -1;
        ::close(c);
        if (stopping_) return;
      }
    });
  }
  ~SlowReader() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  /// How many connections it took so far.
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return s;
  }
  /// Waits d, or until the server stops: true then.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

  int fd_ = -1, port_ = 0, conn_ = -1, accepted_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::testing
