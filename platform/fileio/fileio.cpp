#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace platform::fileio {

const errors::Error ErrNotRegularFile = errors::New("not a regular file");
const errors::Error ErrFileTooLarge = errors::New("file too large");

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now, reporting the error a deferred close would lose.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string Dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TempName(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.tmp-{:016x}", dir, base, rng());
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path, std::size_t max) {
  // Non-blocking so that opening a FIFO does not wait for a writer; the type is checked next.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0) {
    const int err = errno;
    // A socket cannot be opened at all: say what it is rather than "no such device".
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return errors::Fail(errors::Errorf("open {}: {}", path, ErrNotRegularFile));
    return errors::Fail(NewPathError("open", path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return errors::Fail(NewPathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return errors::Fail(NewPathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("open {}: {}", path, ErrNotRegularFile));
  std::string out;
  // The size is only a hint (it changes, and pseudo files report none): reserve a bounded part.
  constexpr std::size_t kMaxReserve = std::size_t{16} << 20;
  if (st.st_size > 0)
    out.reserve(std::min({static_cast<std::size_t>(st.st_size), max, kMaxReserve}));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(NewPathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max - out.size())
      return errors::Fail(
          errors::Errorf("read {}: {} (more than {} bytes)", path, ErrFileTooLarge, max));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

errors::Status WriteFile(const std::string& path, std::string_view data, std::uint32_t mode) {
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = TempName(path);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(mode));
    if (raw < 0 && errno != EEXIST) return errors::Fail(NewPathError("open", path, errno));
  }
  if (raw < 0) return errors::Fail(NewPathError("open", path, EEXIST));
  Fd fd(raw);
  auto fail = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return errors::Fail(NewPathError(op, path, err));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself lasts once the directory is on disk; a directory that cannot be synced
  // (some file systems refuse) leaves the file in place all the same.
  if (const int dir = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform::fileio
