/*
 * Carries JSON messages and open descriptors over a Unix stream socket, and turns solve progress
 * into JSON and back. Send and Receive mirror each other: the header's first byte crosses alone
 * with the descriptors, then the other three bytes and the text follow through WriteAll and
 * ReadAll. Dial and Listen both resolve their address with SocketPath; Dial hands its descriptor
 * to a Conn, which closes it, while Listen returns a bare one that the caller must close. A peer
 * that hangs up shows as ErrClosed, which callers can tell from other failures.
 */
#include "platform/buildengine/wire/conn.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/buildengine/definition/digest.h"
#include "platform/fileio/unixsocket.h"
#include "platform/gocompat/base64.h"

namespace platform::buildengine::wire {

const errors::Error ErrClosed = errors::New("connection closed");

namespace {

// Sizes the control buffers of both ends: Send refuses more, so the descriptors of one Send fit
// the buffer Receive offers.
constexpr size_t kMaxFds = 16;

errors::Error SysErr(const std::string& what) { return errors::Errorf("{}: {}", what, std::strerror(errno)); }

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a vanished peer an EPIPE
// here instead of a SIGPIPE that would by default end the process.
errors::Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errors::Fail(errno == EPIPE || errno == ECONNRESET ? ErrClosed : SysErr("send"));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// End of stream before n bytes is ErrClosed, even in the middle of a message. With n = 0 it
// succeeds without touching the socket.
errors::Status ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::Fail(errno == ECONNRESET ? ErrClosed : SysErr("receive"));
    if (r == 0) return errors::Fail(ErrClosed);
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

int64_t Nanos(session::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Inverse of Nanos; a clock with a tick coarser than a nanosecond loses the remainder.
session::Clock::time_point Time(int64_t n) {
  return session::Clock::time_point(std::chrono::duration_cast<session::Clock::duration>(std::chrono::nanoseconds(n)));
}

}  // namespace

Conn::~Conn() { close(fd_); }

// Leaves the descriptor open, so its number cannot be reused while another thread still reads from
// it; only the destructor closes it.
void Conn::Shutdown() { shutdown(fd_, SHUT_RDWR); }

errors::Status Conn::Send(const nlohmann::json& body, const std::vector<int>& fds) {
  // Invalid UTF-8 is replaced rather than thrown on, so raw bytes must be encoded before they get
  // here.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Both limits are checked before the first byte goes out: a refused message leaves the stream
  // usable.
  if (text.size() > kMaxMessage) return errors::Fail(errors::Errorf("message of {} bytes is too large", text.size()));
  if (fds.size() > kMaxFds) return errors::Fail(errors::New("too many descriptors in one message"));
  // Most significant byte first: a text of 300 bytes gives 0, 0, 1, 44.
  unsigned char header[4] = {static_cast<unsigned char>(text.size() >> 24), static_cast<unsigned char>(text.size() >> 16),
                             static_cast<unsigned char>(text.size() >> 8), static_cast<unsigned char>(text.size())};
  // Held until the text is written; otherwise frames from two threads could interleave and the
  // reader would lose the message boundaries.
  std::lock_guard lock(send_mu_);
  // The descriptors ride on the header's first byte.
  iovec iov{header, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    msg.msg_control = control;
    // The space includes the padding after the data, whereas cmsg_len below counts only the header
    // and the data itself.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t w;
  do w = sendmsg(fd_, &msg, MSG_NOSIGNAL);
  while (w < 0 && errno == EINTR);
  if (w < 0) return errors::Fail(errno == EPIPE || errno == ECONNRESET ? ErrClosed : SysErr("send"));
  if (auto st = WriteAll(fd_, reinterpret_cast<const char*>(header) + 1, 3); !st) return st;
  return WriteAll(fd_, text.data(), text.size());
}

errors::Result<Message> Conn::Receive() {
  Message m;
  unsigned char header[4];
  // Asks for one byte through recvmsg because descriptors arrive with the byte they were sent on;
  // a plain read of it would discard them.
  iovec iov{header, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  // Close-on-exec is set as the descriptors are received, so a process started by another thread
  // meanwhile does not inherit them.
  do r = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  while (r < 0 && errno == EINTR);
  if (r < 0) return errors::Fail(errno == ECONNRESET ? ErrClosed : SysErr("receive"));
  if (r == 0) return errors::Fail(ErrClosed);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts its own header, which is taken off first: two descriptors leave 8 bytes, so
    // n is 2 with a 4-byte int.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      m.fds.push_back(fd);
    }
  }
  // Message does not close its descriptors, so each failure after this point must go through drop
  // or they leak.
  auto drop = [&](errors::Error e) -> errors::Result<Message> {
    for (int fd : m.fds) close(fd);
    return errors::Fail(std::move(e));
  };
  if (auto st = ReadAll(fd_, reinterpret_cast<char*>(header) + 1, 3); !st) return drop(st.error());
  size_t size = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
  // Checked before the text is allocated, so a header alone cannot demand up to 4 GiB.
  if (size > kMaxMessage) return drop(errors::Errorf("message of {} bytes is too large", size));
  std::string text(size, '\0');
  if (auto st = ReadAll(fd_, text.data(), size); !st) return drop(st.error());
  // With exceptions off, a syntax error yields a discarded value, which the next check catches; so
  // does an empty text.
  m.body = nlohmann::json::parse(text, nullptr, false);
  if (m.body.is_discarded() || !m.body.is_object() || !m.body.contains("type") || !m.body["type"].is_string())
    return drop(errors::New("malformed message"));
  return m;
}

errors::Result<std::string> SocketPath(const std::string& address) {
  std::string path = address;
  if (address.starts_with("unix://")) path = address.substr(7);
  else if (address.find("://") != std::string::npos)
    return errors::Fail(errors::Errorf("unsupported address {}: only unix:// sockets are served", address));
  if (path.empty()) return errors::Fail(errors::Errorf("address {} has no socket path", address));
  return path;
}

errors::Result<std::unique_ptr<Conn>> Dial(const std::string& address) {
  auto path = SocketPath(address);
  if (!path) return errors::Fail(path.error());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysErr("socket"));
  if (auto st = fileio::ConnectUnix(fd, *path); !st) {
    close(fd);
    return errors::Fail(errors::Errorf("connect {}: {}", address, fileio::UnixSocketReason(st.error())));
  }
  return std::make_unique<Conn>(fd);
}

errors::Result<int> Listen(const std::string& address) {
  auto path = SocketPath(address);
  if (!path) return errors::Fail(path.error());
  struct stat st;
  // lstat does not follow links, so only a socket itself is removed, not a link to one or a
  // regular file.
  if (lstat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path->c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysErr("socket"));
  auto fail = [&](const std::string& reason) {
    close(fd);
    return errors::Fail(errors::Errorf("listen on {}: {}", address, reason));
  };
  if (auto st = fileio::BindUnix(fd, *path); !st) return fail(fileio::UnixSocketReason(st.error()));
  // The mode is set before listen, since no client can connect until then. The error text is taken
  // before fail closes the descriptor, which could change errno.
  if (chmod(path->c_str(), 0660) != 0 || listen(fd, 64) != 0) return fail(std::strerror(errno));
  return fd;
}

nlohmann::json StatusToJSON(const session::SolveStatus& st) {
  nlohmann::json vs = nlohmann::json::array(), ls = nlohmann::json::array();
  for (const auto& v : st.vertexes) {
    nlohmann::json j = {{"digest", v.digest}, {"name", v.name}, {"inputs", v.inputs}, {"cached", v.cached},
                        {"error", v.error}};
    // An unset time is left out rather than sent as zero, so StatusFromJSON leaves it unset too.
    if (v.started) j["started"] = Nanos(*v.started);
    if (v.completed) j["completed"] = Nanos(*v.completed);
    vs.push_back(std::move(j));
  }
  for (const auto& l : st.logs)
    ls.push_back({{"digest", l.digest}, {"stream", l.stream}, {"data", gocompat::Base64Encode(l.data)},
                  {"timestamp", Nanos(l.timestamp)}});
  return {{"vertexes", vs}, {"logs", ls}};
}

session::SolveStatus StatusFromJSON(const nlohmann::json& j) try {
  session::SolveStatus st;
  // Missing keys take defaults, but a value of the wrong type throws, and the handler below
  // returns an empty status in place of the part already read.
  const nlohmann::json vertexes = j.value("vertexes", nlohmann::json::array());
  const nlohmann::json logs = j.value("logs", nlohmann::json::array());
  for (const auto& v : vertexes) {
    session::VertexStatus s;
    s.digest = v.value("digest", "");
    s.name = v.value("name", "");
    s.inputs = v.value("inputs", std::vector<std::string>{});
    s.cached = v.value("cached", false);
    s.error = v.value("error", "");
    if (v.contains("started")) s.started = Time(v["started"].get<int64_t>());
    if (v.contains("completed")) s.completed = Time(v["completed"].get<int64_t>());
    st.vertexes.push_back(std::move(s));
  }
  for (const auto& l : logs) {
    auto data = gocompat::Base64Decode(l.value("data", ""));
    // Bad Base64 does not throw, so this return discards the vertexes read so far as well.
    if (!data) return {};
    st.logs.push_back({l.value("digest", ""), l.value("stream", 1), std::move(*data), Time(l.value("timestamp", int64_t{0}))});
  }
  return st;
} catch (const nlohmann::json::exception&) {
  return {};  // a malformed update is dropped
}

}  // namespace platform::buildengine::wire
