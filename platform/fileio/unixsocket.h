#pragma once
// Unix-domain socket addresses for paths of any length. A socket address holds at most 107 bytes
// of path; a longer path is reached through its folder, held open while the address lives, as
// /proc/self/fd/<N>/<name>. Nothing changes the working folder, so threads may bind and connect
// at the same time.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::fileio {

/// The failure to reach a socket's path: "<op> <path>: <reason>", the reason as the C library
/// words an errno ("No such file or directory") or the name's length.
class UnixSocketError : public errors::ErrorImpl {
 public:
  UnixSocketError(std::string op, std::string path, int err, std::string reason);
  std::string Message() const override;
  const std::string& Reason() const { return reason_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
  std::string reason_;
};

/// The reason of a UnixSocketError within err, else err's message.
std::string UnixSocketReason(const errors::Error& err);

class UnixSocketAddress {
 public:
  /// The address of the socket at path: the path itself when it fits, else through its folder.
  /// Fails on a folder that cannot be opened and on a name too long for any socket address.
  /// op names the call in the error ("connect").
  static errors::Result<UnixSocketAddress> Of(const std::string& path, std::string_view op);

  UnixSocketAddress(UnixSocketAddress&& other) noexcept;
  UnixSocketAddress& operator=(UnixSocketAddress&& other) noexcept;
  UnixSocketAddress(const UnixSocketAddress&) = delete;
  UnixSocketAddress& operator=(const UnixSocketAddress&) = delete;
  ~UnixSocketAddress();

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Size() const { return sizeof addr_; }
  /// The path the kernel is given (the path itself or the /proc form), valid while this lives;
  /// for a client that takes a socket path (libcurl).
  const char* Path() const { return addr_.sun_path; }
  /// The path is reached through its folder's descriptor.
  bool ThroughFolder() const { return folder_ >= 0; }

 private:
  UnixSocketAddress() = default;
  sockaddr_un addr_{};
  int folder_ = -1;
};

/// Binds the socket fd to path; a UnixSocketError "bind <path>: <reason>" on failure.
errors::Status BindUnix(int fd, const std::string& path);
/// Connects the socket fd to path; a UnixSocketError "connect <path>: <reason>" on failure.
errors::Status ConnectUnix(int fd, const std::string& path);

}  // namespace platform::fileio
