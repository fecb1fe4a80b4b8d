#pragma once
// The engine's socket protocol: JSON messages, each sent as a 4-byte big-endian length and the
// JSON text, over a Unix stream socket. A message may carry open file descriptors (an export's
// output file) as ancillary data. Bytes that need not be text (a definition, step output, a
// secret's value) travel in Base64.
//
// One connection carries one call. The client sends {"type": "solve" | "prune" |
// "resolve_image_config", ...}; the daemon ends the call with {"type": "result", ...} or
// {"type": "error", "message"}. During a solve the daemon also sends "status" updates and
// "secret_request"s ({"seq", "id"}), which the client answers with "secret" ({"seq", "found",
// "value"} or {"seq", "error"}); the client may send "cancel" at any time.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/buildengine/session/status.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::wire {

/// The largest message either side accepts.
inline constexpr size_t kMaxMessage = 16 << 20;

/// The peer closed the connection.
extern const errors::Error ErrClosed;

struct Message {
  nlohmann::json body;
  /// Descriptors that came with the message; the receiver owns them.
  std::vector<int> fds;
};

/// One connection. Send may be called from several threads; Receive from one at a time.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  errors::Status Send(const nlohmann::json& body, const std::vector<int>& fds = {});
  /// The next message; one that is not a JSON object with a string "type" is an error.
  errors::Result<Message> Receive();
  /// Ends both directions; a Receive waiting in another thread returns ErrClosed.
  void Shutdown();

 private:
  int fd_;
  std::mutex send_mu_;
};

/// The socket path of an address "unix:///path" (or a plain path).
errors::Result<std::string> SocketPath(const std::string& address);
errors::Result<std::unique_ptr<Conn>> Dial(const std::string& address);
/// A listening socket at address (a stale socket file there is replaced), mode 0660.
errors::Result<int> Listen(const std::string& address);

nlohmann::json StatusToJSON(const session::SolveStatus& st);
/// The update of a status message (empty when malformed).
session::SolveStatus StatusFromJSON(const nlohmann::json& j);

}  // namespace platform::buildengine::wire
