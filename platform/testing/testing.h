#pragma once
// Small aids that tests across the tree share.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::testing {

/// Sets or unsets an environment variable until the end of the scope, then restores what was
/// there before.
class ScopedEnv {
 public:
  /// Keeps the variable's current value and restores it at the end of the scope.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  /// Sets the variable to `value`; a null value unsets it.
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  /// Sets the variable to `value`; no value unsets it.
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : ScopedEnv(name, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct ShellResult {
  std::string output;  ///< standard output and standard error
  int status = -1;     ///< exit status; -1 when the shell did not exit normally
};

/// Runs a command line through /bin/sh with standard error merged into standard output.
inline ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    r.output = "popen failed";
    return r;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// A new directory under the system's temporary directory, removed with all it holds at the end
/// of the scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// What a function did in a child process of its own.
struct ChildRun {
  bool ok = false;            ///< the child exited normally and fn returned true
  long long peak_bytes = -1;  ///< the child's peak resident memory
};

/// Runs fn in a forked child, so that its peak memory can be measured on its own (and a crash
/// or an exhausted heap stays in the child), and waits for it.
inline ChildRun RunInChild(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  ChildRun r;
  if (pid < 0) return r;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return r;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_bytes = static_cast<long long>(usage.ru_maxrss) * 1024;
  return r;
}

}  // namespace platform::testing
