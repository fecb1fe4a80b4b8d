#pragma once
// The engine served on a Unix socket: every connection carries one call of a client (a solve,
// a prune or an image-configuration look-up) to the same controller an in-process client uses.
// The daemon runs on the client's host: local sources and export destinations are host paths,
// and an export's open file travels with the solve as a descriptor. Solves run side by side; a
// prune waits for the solves in progress and holds off new ones until it is done.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/buildengine/control/controller.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::daemon {

class Server {
 public:
  /// Listens on address ("unix:///path"); the controller must outlive the server.
  static errors::Result<std::unique_ptr<Server>> Listen(control::Controller& controller, const std::string& address);
  ~Server();

  /// Serves connections until Stop; each runs on a task of its own.
  void Serve();
  /// Stops accepting, cancels the calls in progress and waits for them to end. Thread-safe.
  void Stop();

 private:
  Server(control::Controller& c, int listen_fd, std::string path);
  void Handle(int fd);
  /// Joins the tasks whose calls have ended. Called with mu_ held.
  void ReapLocked();

  control::Controller& controller_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::string path_;
  std::mutex mu_;
  std::set<int> open_;  // connections being served
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;  // tasks that are done but not joined yet
  std::atomic<bool> stopped_{false};
  /// Solves hold it shared; a prune waits for them and holds it alone.
  std::shared_mutex prune_mu_;
};

}  // namespace platform::buildengine::daemon
