#pragma once
// Test helpers: the host daemon's default socket in a child process with /run of its own, where
// a test daemon can listen at the default address (or none does) without touching the host's
// /run; and an unprivileged user with subordinate ID ranges for rootless runs.

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/file/file.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/daemon/server.h"
#include "platform/process/process.h"
#include "platform/testing/mountns.h"

namespace internal::buildkit::testing {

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
    if (!platform::testing::EnterPrivateMountNamespace())
      out = std::string("a mount namespace of its own: ") + std::strerror(errno);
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

/// An unprivileged user with subordinate ID ranges, removed again when destroyed.
class TestUser {
 public:
  static platform::errors::Result<std::unique_ptr<TestUser>> Create(const std::string& home) {
    std::string name = "ozvrl" + std::to_string(getpid() % 100000);
    // No automatic ranges: the test writes its own.
    auto r = platform::process::Run({"useradd", "-M", "-d", home, "-s", "/bin/sh", "-K", "SUB_UID_COUNT=0", "-K",
                                     "SUB_GID_COUNT=0", name});
    if (!r) return platform::errors::Fail(r.error());
    if (r->exit_code != 0) return platform::errors::Fail(platform::errors::Errorf("useradd: {}", r->err));
    auto u = std::unique_ptr<TestUser>(new TestUser(name));
    struct passwd* pw = getpwnam(name.c_str());
    if (!pw) return platform::errors::Fail(platform::errors::New("the new user is not found"));
    u->uid = pw->pw_uid;
    u->gid = pw->pw_gid;
    // A range after every range that is handed out already.
    uint64_t start = 100000;
    for (const char* f : {"/etc/subuid", "/etc/subgid"}) {
      std::istringstream in(pkg::file::ReadFile(f).value_or(""));
      for (std::string line; std::getline(in, line);) {
        auto a = line.find(':'), b = line.rfind(':');
        if (a == std::string::npos || a == b) continue;
        start = std::max<uint64_t>(start, std::stoull(line.substr(a + 1, b - a - 1)) + std::stoull(line.substr(b + 1)));
      }
    }
    std::string range = std::to_string(start) + "-" + std::to_string(start + 65535);
    r = platform::process::Run({"usermod", "--add-subuids", range, "--add-subgids", range, name});
    if (!r) return platform::errors::Fail(r.error());
    if (r->exit_code != 0) return platform::errors::Fail(platform::errors::Errorf("usermod: {}", r->err));
    u->first_subuid = start;
    return u;
  }

  ~TestUser() {
    (void)platform::process::Run({"userdel", name});
    // userdel normally drops the ranges too; make sure nothing of ours stays.
    for (const char* f : {"/etc/subuid", "/etc/subgid"}) {
      std::istringstream in(pkg::file::ReadFile(f).value_or(""));
      std::string kept;
      bool changed = false;
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) changed = true;
        else kept += line + "\n";
      }
      if (changed) std::ofstream(f, std::ios::trunc) << kept;
    }
  }

  /// Runs argv as this user with exactly env, in dir; standard error merged into the output.
  platform::errors::Result<platform::process::ProcessResult> Run(const std::vector<std::string>& env,
                                                       const std::vector<std::string>& argv,
                                                       const std::string& dir) const {
    std::vector<std::string> full = {"runuser", "-u", name, "--", "/usr/bin/env", "-i"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    platform::process::Options o;
    o.dir = dir;
    o.stderr_to = platform::process::Stream::kMerge;
    o.timeout = std::chrono::minutes(5);
    return platform::process::Run(full, o);
  }

  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t first_subuid = 0;

 private:
  explicit TestUser(std::string n) : name(std::move(n)) {}
};

}  // namespace internal::buildkit::testing
