#pragma once
// Test helper: runs a function in a child process inside a new user namespace in which the
// caller's user and group are root, as a rootless engine runs.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace platform::buildengine::fsutil::testing {

/// The ids of the namespace: root alone, or root and the 65535 ids above it, these mapped to a
/// range far above the ids of real users (as a subordinate range is; needs a root caller).
enum class Ids { kRootOnly, kSubordinateRange };

/// The first outside id of the subordinate range.
inline constexpr unsigned kSubordinateBase = 1000000000;

/// The child's exit status of fn (0 for true, 1 for false), or -1 when no user namespace can be made.
inline int RunInUserNamespace(const std::function<bool()>& fn, Ids ids = Ids::kRootOnly) {
  auto write = [](const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return ok;
  };
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // With a range, the caller writes the maps once the child is in its namespace.
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    if (unshare(CLONE_NEWUSER) != 0) _exit(100);
    if (ids == Ids::kRootOnly) {
      if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        _exit(100);
    } else {
      char c = 1;
      if (::write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 || c != 1) _exit(100);
    }
    _exit(fn() ? 0 : 1);
  }
  close(ready[1]);
  close(go[0]);
  if (pid > 0 && ids == Ids::kSubordinateRange) {
    char c = 0;
    if (read(ready[0], &c, 1) == 1) {  // (else the child has ended)
      const std::string pid_dir = "/proc/" + std::to_string(pid);
      const std::string range = " 1\n1 " + std::to_string(kSubordinateBase) + " 65535\n";
      c = write(pid_dir + "/uid_map", "0 " + std::to_string(uid) + range) &&
          write(pid_dir + "/gid_map", "0 " + std::to_string(gid) + range);
      (void)::write(go[1], &c, 1);
    }
  }
  close(ready[0]);
  close(go[1]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

}  // namespace platform::buildengine::fsutil::testing
