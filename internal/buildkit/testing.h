#pragma once
// Test helpers: the default logger captured into a text, and the host daemon's default socket in
// a child process with /run of its own, where a test daemon can listen at the default address
// (or none does) without touching the host's /run.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/file/file.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/daemon/server.h"
#include "platform/slog/logger.h"

namespace internal::buildkit::testing {

/// Routes the default logger, as text lines without times at DEBUG and above, into a string
/// until destroyed.
class LogCapture {
 public:
  LogCapture() : old_(platform::slog::Default()) {
    namespace slog = platform::slog;
    slog::SetDefault(slog::Logger(
        slog::NewTextHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(out_)}), slog::Clock{}));
  }
  ~LogCapture() { platform::slog::SetDefault(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  platform::slog::Logger old_;
};

/// Runs body in a forked child that has a mount namespace of its own with an empty tmpfs on
/// /run. Returns what body returns ("" for success), or why the child could not run it. Needs
/// root.
inline std::string InPrivateRun(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(p[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0) out = std::string("unshare: ") + std::strerror(errno);
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      out = std::string("make / private: ") + std::strerror(errno);
    else if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      out = std::string("mount /run: ") + std::strerror(errno);
    else
      out = body();
    if (out.empty()) out = "ok";
    (void)!write(p[1], out.data(), out.size());
    close(p[1]);
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out == "ok") return "";
  return out.empty() ? "the child ended without an answer" : out;
}

/// A daemon serving a fresh controller at the default address until it is destroyed.
class TestDaemon {
 public:
  static platform::errors::Result<std::unique_ptr<TestDaemon>> Start(const std::string& state_dir) {
    namespace engine = platform::buildengine;
    if (auto st = pkg::file::MkdirAll("/run/buildkit", 0755); !st) return platform::errors::Fail(st.error());
    engine::control::Options opts;
    opts.state_dir = state_dir;
    auto c = engine::control::Controller::Open(opts);
    if (!c) return platform::errors::Fail(c.error());
    auto d = std::unique_ptr<TestDaemon>(new TestDaemon());
    d->controller = std::move(*c);
    auto s = engine::daemon::Server::Listen(*d->controller, engine::client::kDefaultAddress);
    if (!s) return platform::errors::Fail(s.error());
    d->server = std::move(*s);
    d->serving = std::thread([srv = d->server.get()] { srv->Serve(); });
    return d;
  }
  ~TestDaemon() {
    server->Stop();
    serving.join();
  }

  std::unique_ptr<platform::buildengine::control::Controller> controller;

 private:
  TestDaemon() = default;
  std::unique_ptr<platform::buildengine::daemon::Server> server;
  std::thread serving;
};

}  // namespace internal::buildkit::testing
