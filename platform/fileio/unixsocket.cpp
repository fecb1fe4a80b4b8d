/*
 * Turns a socket's path into an address the kernel takes, and binds or connects with it.
 * UnixSocketAddress::Of copies a path that fits; for a longer one it opens the folder and writes a
 * path through that descriptor. The address object owns the descriptor, so BindUnix and
 * ConnectUnix hold it across their system call and its destructor closes it when they return.
 */
#include "platform/fileio/unixsocket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/gocompat/strconv.h"

namespace platform::fileio {

namespace {

// The longest path a socket address holds, its terminating zero left out.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

errors::Error SocketError(std::string_view op, const std::string& path, int err) {
  return errors::Error(std::make_shared<UnixSocketError>(std::string(op), path, err, std::strerror(err)));
}

}  // namespace

UnixSocketError::UnixSocketError(std::string op, std::string path, int err, std::string reason)
    : op_(std::move(op)), path_(std::move(path)), errno_(err), reason_(std::move(reason)) {}

std::string UnixSocketError::Message() const {
  return fmt::format("{} {}: {}", op_, gocompat::QuoteIfUnprintable(path_), reason_);
}

std::string UnixSocketReason(const errors::Error& err) {
  if (auto* e = errors::As<UnixSocketError>(err)) return e->Reason();
  return err.Message();
}

errors::Result<UnixSocketAddress> UnixSocketAddress::Of(const std::string& path, std::string_view op) {
  UnixSocketAddress a;
  a.addr_.sun_family = AF_UNIX;
  // Linux reads a socket path that starts with a zero byte as an abstract name, outside the file
  // system, so an empty path must not reach the kernel.
  if (path.empty())
    return errors::Fail(errors::Error(std::make_shared<UnixSocketError>(std::string(op), path, EINVAL, "no socket path")));
  if (path.size() <= kMaxSocketPath) {
    // No terminator is copied: addr_ starts zeroed and the limit leaves at least one byte, so
    // Path() still ends.
    std::memcpy(a.addr_.sun_path, path.data(), path.size());
    return a;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty())
    return errors::Fail(errors::Error(
        std::make_shared<UnixSocketError>(std::string(op), path, EINVAL, "the path ends in a slash, not a socket's name")));
  // Stored in a at once, so the failure returns below close it through the destructor. O_DIRECTORY
  // makes a plain file fail with ENOTDIR.
  a.folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (a.folder_ < 0) return errors::Fail(SocketError(op, path, errno));
  const std::string through = fmt::format("/proc/self/fd/{}/{}", a.folder_, name);
  if (through.size() > kMaxSocketPath) {
    // What is left for the name after the prefix: "/proc/self/fd/5/" is 16 bytes, which leaves 91
    // of 107.
    const std::size_t room = kMaxSocketPath - (through.size() - name.size());
    return errors::Fail(errors::Error(std::make_shared<UnixSocketError>(
        std::string(op), path, ENAMETOOLONG,
        fmt::format("the socket's name of {} bytes is longer than a socket address holds ({} at most)", name.size(),
                    room))));
  }
  std::memcpy(a.addr_.sun_path, through.data(), through.size());
  return a;
}

UnixSocketAddress::UnixSocketAddress(UnixSocketAddress&& other) noexcept
    : addr_(other.addr_), folder_(std::exchange(other.folder_, -1)) {}

UnixSocketAddress& UnixSocketAddress::operator=(UnixSocketAddress&& other) noexcept {
  // Assigning an object to itself would otherwise close the descriptor and then keep its number.
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    addr_ = other.addr_;
    folder_ = std::exchange(other.folder_, -1);
  }
  return *this;
}

UnixSocketAddress::~UnixSocketAddress() {
  if (folder_ >= 0) ::close(folder_);
}

errors::Status BindUnix(int fd, const std::string& path) {
  auto a = UnixSocketAddress::Of(path, "bind");
  if (!a) return errors::Fail(a.error());
  // errno is read before a's destructor runs, whose close could change it. The error names the
  // caller's path, not the /proc form.
  if (::bind(fd, a->Get(), a->Size()) != 0) return errors::Fail(SocketError("bind", path, errno));
  return {};
}

errors::Status ConnectUnix(int fd, const std::string& path) {
  auto a = UnixSocketAddress::Of(path, "connect");
  if (!a) return errors::Fail(a.error());
  if (::connect(fd, a->Get(), a->Size()) != 0) return errors::Fail(SocketError("connect", path, errno));
  return {};
}

}  // namespace platform::fileio
