/*
 * Accepts connections on a Unix socket and answers one request on each, on a thread of its own, by
 * calling the shared controller. Serve accepts and starts Handle, which reads the first message
 * and picks the call by its type. A solve goes on using the connection both ways: status and
 * secret requests go out while a reader thread takes answers in, and the end of that input cancels
 * the solve. Stop shuts the open connections down, which sets off the same cancellation, then
 * joins the threads.
 */
#include "platform/buildengine/daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>

#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/gocompat/base64.h"

namespace platform::buildengine::daemon {

using nlohmann::json;

namespace {

/// Secrets asked of the client over the connection of its solve.
class RemoteSecrets final : public session::SecretStore {
 public:
  explicit RemoteSecrets(wire::Conn& conn) : conn_(conn) {}

  // Sends a numbered request and blocks until the reader thread hands Answer the reply with that
  // number. The lock is let go while sending, so a slow write doesn't keep Answer from storing
  // replies. A reply that comes before the wait stays in answers_, where the predicate finds it at
  // once.
  errors::Result<std::optional<std::string>> GetSecret(std::string_view id) const override {
    std::unique_lock lock(mu_);
    int seq = next_++;
    lock.unlock();
    if (auto st = conn_.Send({{"type", "secret_request"}, {"seq", seq}, {"id", id}}); !st)
      return errors::Fail(st.error());
    lock.lock();
    cv_.wait(lock, [&] { return closed_ || answers_.contains(seq); });
    auto it = answers_.find(seq);
    if (it == answers_.end())
      return errors::Fail(errors::Errorf("secret {}: the client went away", id));
    auto a = std::move(it->second);
    answers_.erase(it);
    return a;
  }

  /// Takes a "secret" message of the client; false when it is malformed.
  bool Answer(const json& m) {
    errors::Result<std::optional<std::string>> a;
    int seq;
    try {
      seq = m.at("seq").get<int>();
      if (std::string e = m.value("error", ""); !e.empty()) {
        a = errors::Fail(errors::New(e));
      } else if (m.value("found", false)) {
        auto value = gocompat::Base64Decode(m.at("value").get<std::string>());
        if (!value) return false;
        a = std::optional<std::string>(std::move(*value));
      }
    } catch (const json::exception&) {
      return false;
    }
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(seq, std::move(a));
    cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  wire::Conn& conn_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int next_ = 0;
  mutable std::map<int, errors::Result<std::optional<std::string>>> answers_;
  bool closed_ = false;
};

/// Status updates of a solve sent to its client.
class RemoteStatus final : public session::StatusSink {
 public:
  explicit RemoteStatus(wire::Conn& conn) : conn_(conn) {}
  void Write(session::SolveStatus st) override {
    json j = wire::StatusToJSON(st);
    j["type"] = "status";
    (void)conn_.Send(j);  // a client that went away is cancelled by the reader
  }

 private:
  wire::Conn& conn_;
};

/// An error's message; one the engine's damaged state gave says so, for the client to match it.
json ErrorMessage(const errors::Error& e) {
  json m = {{"type", "error"}, {"message", e.Message()}};
  if (errors::Is(e, control::ErrDamagedState)) m["damaged_state"] = true;
  return m;
}

// Runs one solve from parsing to the final message. It owns the descriptors in m.fds: close_fds is
// declared first and so destroyed last, which keeps them open through controller.Solve and closes
// them on every return.
void Solve(control::Controller& controller, wire::Conn& conn, wire::Message& m) {
  struct CloseFds {
    std::vector<int>& fds;
    ~CloseFds() {
      for (int fd : fds) close(fd);
    }
  } close_fds{m.fds};
  const json& b = m.body;
  std::optional<definition::Definition> def;
  session::Session s;
  std::vector<exporter::Entry> exports;
  bool wants_secrets = false;
  try {
    auto dump = gocompat::Base64Decode(b.at("definition").get<std::string>());
    if (!dump) throw std::runtime_error("the definition is not Base64");
    auto parsed = definition::Definition::Parse(*dump);
    if (!parsed) {
      (void)conn.Send(ErrorMessage(parsed.error()));
      return;
    }
    def.emplace(std::move(*parsed));
    wants_secrets = b.value("secrets", false);
    // Named copies, because items() only refers to its object: called on the temporary that
    // value() returns, it would leave the loop below reading a destroyed one.
    const json locals = b.value("locals", json::object());
    const json exports_json = b.value("exports", json::array());
    for (const auto& [name, d] : locals.items())
      s.local_dirs[name] = {d.value("path", ""), d.value("include", std::vector<std::string>{}),
                            d.value("exclude", std::vector<std::string>{})};
    size_t next_fd = 0;
    for (const auto& e : exports_json) {
      exporter::Entry entry;
      entry.type = e.value("type", "");
      entry.attrs = e.value("attrs", std::map<std::string, std::string>{});
      entry.output_dir = e.value("output_dir", "");
      if (e.value("fd", false)) {
        // Descriptors are matched to exports by order, and only exports with fd set use one: for a
        // local, a tar with fd and another tar with fd, the tars get m.fds[0] and m.fds[1].
        if (next_fd >= m.fds.size()) throw std::runtime_error("an export's descriptor is missing");
        entry.output_fd = m.fds[next_fd++];
      }
      exports.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    (void)conn.Send(ErrorMessage(errors::Errorf("malformed solve request: {}", e.what())));
    return;
  }
  auto secrets = std::make_shared<RemoteSecrets>(conn);
  if (wants_secrets) s.attachables.push_back(secrets);
  RemoteStatus status(conn);
  s.status = &status;

  // Reads what the client sends while the solve runs: secret answers and cancellation.
  std::thread reader([&] {
    for (;;) {
      auto in = conn.Receive();
      if (!in) break;
      for (int fd : in->fds) close(fd);
      std::string type = in->body["type"];
      // A malformed answer or an unknown message ends the call like a cancellation.
      if (type != "secret" || !secrets->Answer(in->body)) break;
    }
    // Cancels before Close, so a GetSecret that Close wakes with an error fails in a session
    // already marked cancelled. This also runs after a finished solve.
    s.cancel.Cancel();
    secrets->Close();
  });
  auto r = controller.Solve(*def, exports, s);
  if (r)
    (void)conn.Send({{"type", "result"}, {"exporter_response", r->exporter_response}});
  else
    (void)conn.Send(ErrorMessage(r.error()));
  // Ends the reader's Receive; a client that keeps its side open would otherwise hold up the join.
  // The final message has to go out first.
  conn.Shutdown();
  reader.join();
}

void ResolveImageConfig(control::Controller& controller, wire::Conn& conn, const json& b) {
  std::string ref, mode;
  try {
    ref = b.at("ref").get<std::string>();
    mode = b.value("mode", "");
  } catch (const json::exception& e) {
    (void)conn.Send(ErrorMessage(errors::Errorf("malformed request: {}", e.what())));
    return;
  }
  auto c = controller.ResolveImageConfig(ref, mode);
  if (!c) {
    (void)conn.Send(ErrorMessage(c.error()));
    return;
  }
  (void)conn.Send(
      {{"type", "result"},
       {"config", {{"env", c->env}, {"working_dir", c->working_dir}, {"user", c->user}}}});
}

}  // namespace

Server::Server(control::Controller& c, int listen_fd, std::string path)
    : controller_(c), listen_fd_(listen_fd), path_(std::move(path)) {
  (void)!pipe2(stop_pipe_, O_CLOEXEC);
}

errors::Result<std::unique_ptr<Server>> Server::Listen(control::Controller& controller,
                                                       const std::string& address) {
  auto path = wire::SocketPath(address);
  if (!path) return errors::Fail(path.error());
  auto fd = wire::Listen(address);
  if (!fd) return errors::Fail(fd.error());
  return std::unique_ptr<Server>(new Server(controller, *fd, *path));
}

// Serve must have returned by now, since it polls the descriptors closed here.
Server::~Server() {
  Stop();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(path_.c_str());
}

void Server::Serve() {
  while (!stopped_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Stop sets stopped_ before it takes mu_, so either the check here sees it, or fd and its
    // thread are registered before Stop walks them. Holding mu_ until emplace also keeps Handle
    // from finishing before its thread is listed.
    std::lock_guard lock(mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    ReapLocked();
    open_.insert(fd);
    std::thread t([this, fd] { Handle(fd); });
    threads_.emplace(t.get_id(), std::move(t));
  }
}

void Server::ReapLocked() {
  for (const auto& id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    // Joining with mu_ held can't deadlock: a thread puts its id in finished_ under that lock and
    // doesn't take it again.
    it->second.join();
    threads_.erase(it);
  }
  finished_.clear();
}

void Server::Stop() {
  // Only the first call does the work. The byte written below is never read, so the pipe stays
  // readable and Serve's poll returns whenever it looks.
  if (stopped_.exchange(true)) return;
  (void)!write(stop_pipe_[1], "x", 1);
  // The threads are moved out and joined without mu_, since each Handle needs that lock to finish.
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);  // the readers cancel their solves
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

void Server::Handle(int fd) {
  {
    wire::Conn conn(fd);
    auto m = conn.Receive();
    if (m) {
      std::string type = m->body["type"];
      if (type == "solve") {
        std::shared_lock solving(prune_mu_);
        Solve(controller_, conn, *m);
      } else {
        for (int f : m->fds) close(f);
        if (type == "prune") {
          std::unique_lock pruning(prune_mu_);
          auto st = controller_.Prune();
          (void)conn.Send(st ? json{{"type", "result"}} : ErrorMessage(st.error()));
        } else if (type == "resolve_image_config") {
          ResolveImageConfig(controller_, conn, m->body);
        } else {
          (void)conn.Send(ErrorMessage(errors::Errorf("unknown request {}", type)));
        }
      }
    }
    // conn was declared first and outlives this lock, so fd leaves open_ before conn's destructor
    // runs, and Stop can't act on the number after that.
    std::lock_guard lock(mu_);
    open_.erase(fd);
    // Once Stop has taken the threads it joins them itself; an id is listed only while ReapLocked
    // can still find it.
    if (threads_.contains(std::this_thread::get_id()))
      finished_.push_back(std::this_thread::get_id());
  }
}

}  // namespace platform::buildengine::daemon
