#pragma once
// Small aids that tests across the tree share.

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fileio/fileio.h"
#include "platform/fileio/walk.h"

namespace platform::testing {

/// The value of r, for a test that cannot go on without it; a failure ends the test (gtest
/// reports the exception with the error's message) where a dereference would crash the run.
template <class T>
T Must(errors::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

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

/// A shell command (for a stand-in's script) that writes `value` and a newline to `path`, both
/// shell words ("$$", '/tmp/x/pid', "$PID_FILE"), whole: under a name of its own first, then
/// renamed onto the path, so that a test that waits for the path to appear reads all of it.
inline std::string ShellWriteWhole(std::string_view value, std::string_view path) {
  const std::string part = std::string(path) + ".part";
  return "{ echo " + std::string(value) + " >" + part + " && mv -f " + part + " " +
         std::string(path) + "; }";
}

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

/// Makes dir the working directory of the process until the end of the scope, then returns to
/// the one before through a descriptor of it held meanwhile (a path removed or renamed by the
/// test does not matter). Holders take turns: one on another thread waits until this one ends,
/// so that no two change the directory under each other; one thread may nest them.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& dir) : lock_(Mutex()) {
    old_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok_ = old_ >= 0 && ::chdir(dir.c_str()) == 0;
  }
  ~ScopedWorkingDirectory() {
    if (old_ < 0) return;
    if (ok_ && ::fchdir(old_) != 0) std::abort();  // every later test would run in the wrong place
    ::close(old_);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

  /// Whether dir became the working directory.
  bool ok() const { return ok_; }

 private:
  static std::recursive_mutex& Mutex() {
    static std::recursive_mutex mu;
    return mu;
  }
  std::unique_lock<std::recursive_mutex> lock_;
  int old_ = -1;
  bool ok_ = false;
};

/// A new directory under the system's temporary directory (or under parent), removed with all it
/// holds at the end of the scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test", const std::string& parent = fileio::TempDirectory()) {
    std::string tmpl = parent + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = std::move(tmpl);
  }
  ~TempDir() {
    if (!path_.empty()) static_cast<void>(fileio::RemoveAll(path_));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory; empty when it could not be made.
  const std::string& path() const { return path_; }
  /// Leaves the directory in place at the end (for a look after a failure); returns it.
  std::string Keep() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

/// Where a test that makes and removes many directories keeps them: a memory file system when
/// there is one (a disk mounted with online discard pays milliseconds for every removal), else
/// the temporary directory.
inline std::string ScratchParent() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return fileio::TempDirectory();
}

/// Where a test keeps the home of a program that binds its own Unix sockets there by path (gpg's
/// agent), which it cannot reach past a socket address's 107 bytes: the temporary directory
/// while a socket path below it fits with room to spare, else /tmp.
inline std::string SocketHomeParent() {
  std::string parent = fileio::TempDirectory();
  if (parent.size() <= 48) return parent;
  return "/tmp";
}

/// Makes depth directories, each named name inside the one before, below the directory dir
/// (through descriptors: neither the path length nor the open-file limit bounds the depth).
inline bool MakeDeepTree(const std::string& dir, int depth, const std::string& name = "d") {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    const int child = ::mkdirat(fd, name.c_str(), 0755) == 0
                          ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : -1;
    ::close(fd);
    fd = child;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

/// Processor time the calling thread has used so far. Bounds on how long work takes are put on
/// this rather than on the wall clock, which a loaded machine stretches many times over.
inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

/// How many threads the process has now (the entries of /proc/self/task).
inline int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

/// Waits until the process has at most `threads` threads, for at most `bound` (threads that
/// have finished their work still take a moment to go); gives the count it saw last.
inline int WaitForThreadCount(int threads, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int n = ThreadCount();
  while (n > threads && std::chrono::steady_clock::now() < until) {
    ::usleep(1000);
    n = ThreadCount();
  }
  return n;
}

/// Whether done() holds within bound, asked every 10 ms (and once more at the end).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    ::usleep(10000);
  }
  return true;
}

/// Whether the process has ended: it is gone, or a zombie that its parent (an orphan's: the
/// system's reaper, which may take its time) has not reaped yet.
inline bool ProcessGone(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view line(buf, n);
  const auto paren = line.rfind(')');
  return paren != std::string_view::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

/// What a function did in a child process of its own.
struct ChildRun {
  bool ok = false;            ///< the child exited normally and fn returned true
  long long peak_bytes = -1;  ///< the child's peak resident memory above where it was started
  std::chrono::microseconds cpu_time{0};  ///< processor time the child used, user and system
};

namespace child_detail {

/// The resident size of this process, from /proc/self/status; -1 when it cannot be read.
inline long long ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  long long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

/// Where the peak of the running child started (its resident size then); -1 when it cannot be
/// told.
inline long long peak_start = -1;

/// Sets this process's allocator so that blocks of 128 KiB and more are mapped on their own
/// and unmapped when freed, as a fresh process has it. A fork inherits the size from which the
/// allocator maps blocks, and the parent's frees may have raised it to some MiB: the freed steps
/// of a buffer grown by doubling would then stay on the heap, resident beside the buffer, and
/// the peak would tell what the process did before rather than what the child holds.
inline void MapLargeBlocks() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

/// Starts the peak again at the resident size now and gives that size (the one before when the
/// peak cannot be started again: it stands at the size at the fork until the child passes it).
inline long long RestartPeak() {
  const long long before = ResidentBytes();
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  return reset ? ResidentBytes() : before;
}

}  // namespace child_detail

/// In a function that RunInChild runs: the peak the run reports starts here, at what the child
/// holds now, so that what it set up before (a server, a client and a first call through them)
/// is not counted.
inline void MeasurePeakFromHere() { child_detail::peak_start = child_detail::RestartPeak(); }

/// Runs fn in a forked child, so that its peak memory can be measured on its own (and a crash
/// or an exhausted heap stays in the child), and waits for it. The peak is what the child adds
/// to what it held as fn began (or where fn called MeasurePeakFromHere): the parent's pages the
/// child shares do not count, and every block of 128 KiB or more that fn's code allocates is
/// mapped anew, whatever the parent's allocator did before. (Smaller blocks may reuse the heap's
/// free memory inherited from the parent, already resident.)
inline ChildRun RunInChild(const std::function<bool()>& fn) {
  // The child tells where its peak started through a page it shares with this process.
  void* page = ::mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return ChildRun{};
  auto* start = static_cast<long long*>(page);
  *start = -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    child_detail::MapLargeBlocks();
    MeasurePeakFromHere();
    *start = child_detail::peak_start;
    const bool ok = fn();
    *start = child_detail::peak_start;
    ::_exit(ok ? 0 : 1);
  }
  ChildRun r;
  int status = 0;
  struct rusage usage {};
  const bool waited = pid > 0 && ::wait4(pid, &status, 0, &usage) == pid;
  const long long at = *start;
  ::munmap(page, sizeof(long long));
  if (!waited) return r;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_bytes = static_cast<long long>(usage.ru_maxrss) * 1024 - std::max(at, 0ll);
  for (const timeval& tv : {usage.ru_utime, usage.ru_stime})
    r.cpu_time += std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  return r;
}

/// Another process holding an exclusive lock (flock) on the file or folder at path, the file
/// made when missing, from construction until the object goes. held() tells whether it got it.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its ends of the pipes: a descriptor of this process shared with the child would
      // share its locks too.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0644);
      // A folder cannot be opened to be made: it is opened as it is.
      if (fd < 0 && errno == EISDIR) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    release_ = release[1];
  }
  ~LockHeldElsewhere() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

/// Hides the file at path (a shared library, say) from this process alone: the process moves to
/// a mount namespace of its own, where an empty file is bound over the file's real path, so that
/// opening it fails. False when the process may not (no privilege).
inline bool HideFileFromThisProcess(const char* path) {
  char real[PATH_MAX];
  if (!::realpath(path, real)) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("/dev/null", real, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace platform::testing
