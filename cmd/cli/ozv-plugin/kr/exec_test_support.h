/*
 * Constructing a Process starts the child, and Wait drains both pipes to end of file before it
 * reaps the child and fills a Result. Exited checks in between without blocking; it shares status_
 * and done_ with Wait, so a child it has reaped is not waited for again.
 */
#pragma once
// Runs the built plug-in executable as a child process with a given environment and working
// directory and collects its standard output, standard error and exit status.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kr_test {

namespace fs = std::filesystem;

inline const std::string kBinary = std::string(OZV_BINARY_DIR) + "/bin/darivarura-razurer";
inline const std::string kRed = "\x1b[31m\xe2\x9c\x95 \x1b[0m";

struct Result {
  int status = -1;
  std::string out, err;
};

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
    // Everything the child needs is prepared before fork: the parent may run other threads.
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    int o[2], e[2];
    // dup2 clears close-on-exec on descriptors 1 and 2, so execve drops just the original pipe
    // ends.
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      // Exit status 126 marks a failed chdir, 127 a failed execve.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(kBinary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(o[1]), ::close(e[1]);
    out_ = o[0];
    err_ = e[0];
  }
  // True on the call that reaps the child; a later call gets -1 from waitpid and returns false.
  bool Exited() { return ::waitpid(pid_, &status_, WNOHANG) == pid_ && (done_ = true); }
  pid_t pid() const { return pid_; }
  Result Wait() {
    Result r;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    // Both pipes are read together: a child blocked on one full pipe would never close the other.
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips a negative descriptor.
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (!done_) ::waitpid(pid_, &status_, 0);
    // A child ended by a signal gives -1, exit(1) gives 1.
    r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, status_ = 0;
  bool done_ = false;
};

}  // namespace kr_test
