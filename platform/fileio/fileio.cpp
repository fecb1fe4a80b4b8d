#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "platform/slog/logger.h"

namespace platform::fileio {

const errors::Error ErrNotRegularFile = errors::New("not a regular file");
const errors::Error ErrFileTooLarge = errors::New("file too large");
const errors::Error ErrSymlink = errors::New("is a symbolic link");

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Inlined: the start of the program closes its configuration files through it.
  [[gnu::always_inline]] ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Hands the descriptor over.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string Dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

std::string TempName(const std::string& path) {
  // Made on a thread's first call: 2.5 KB of state in every thread's start-up block otherwise.
  static thread_local auto rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // A long name gives up its end (the random digits keep it apart from its neighbours').
  const std::string base =
      FittingName(Dir(path), slash == std::string::npos ? path : path.substr(slash + 1),
                  1 + kTempMark.size() + kTempDigits);
  return fmt::format("{}.{}{}{:0{}x}", dir, base, kTempMark, (*rng)(), kTempDigits);
}

}  // namespace

std::string FittingName(const std::string& dir, std::string_view name, std::size_t extra) {
  long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  const std::size_t room =
      static_cast<std::size_t>(longest) > extra ? static_cast<std::size_t>(longest) - extra : 0;
  return std::string(name.substr(0, room));
}

bool IsTemporaryName(std::string_view name) {
  const std::size_t tail = kTempMark.size() + kTempDigits;
  // A dot, a name of at least one byte, the mark and the digits.
  if (name.size() < 2 + tail || name.front() != '.') return false;
  const std::string_view end = name.substr(name.size() - tail);
  return end.starts_with(kTempMark) &&
         end.substr(kTempMark.size()).find_first_not_of("0123456789abcdef") ==
             std::string_view::npos;
}

namespace {

/// Opens the regular file at path for reading, refusing what ReadFile refuses; its size in st.
/// Inlined, as what every start of the program reads comes through here.
[[gnu::always_inline]] inline errors::Result<int> OpenRegular(const std::string& path,
                                                              FinalLink final_link,
                                                              struct stat& st) {
  // Non-blocking so that opening a FIFO does not wait for a writer; the type is checked next.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                 (final_link == FinalLink::kRefuse ? O_NOFOLLOW : 0)));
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
  return fd.Release();
}

}  // namespace

const errors::Error& ErrLineTooLong() {
  static const errors::Error err = errors::New("bufio.Scanner: token too long");
  return err;
}

namespace {

/// Hands the bytes of the regular file at path (refused as ReadFile refuses what is not one) to
/// chunk, piece by piece, until the end or chunk's error; sized is told the file's size first.
template <class Sized, class Chunk>
[[gnu::always_inline]] inline errors::Status EachChunk(const std::string& path,
                                                       FinalLink final_link, const Sized& sized,
                                                       const Chunk& chunk) {
  struct stat st {};
  auto opened = OpenRegular(path, final_link, st);
  if (!opened) return errors::Fail(opened.error());
  Fd fd(*opened);
  sized(st.st_size);
  // On the heap: 64 KiB in this frame pushed every callee, the error paths' too, onto fresh stack.
  constexpr std::size_t kChunk = 65536;
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(NewPathError("read", path, errno));
    }
    if (n == 0) return {};
    if (auto st = chunk(std::string_view(buf.get(), static_cast<std::size_t>(n))); !st) return st;
  }
}

}  // namespace

errors::Result<ReadableFile> ReadableFile::Open(const std::string& path, FinalLink final_link) {
  struct stat st {};
  auto fd = OpenRegular(path, final_link, st);
  if (!fd) return errors::Fail(fd.error());
  return ReadableFile(*fd, path, std::int64_t(st.st_size));
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::size_t> ReadableFile::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errors::Fail(NewPathError("read", path_, errno));
  }
}

errors::Result<std::string> ReadFile(const std::string& path, std::size_t max,
                                     FinalLink final_link) {
  std::string out;
  auto st = EachChunk(
      path, final_link,
      [&](off_t size) {
        // The size is only a hint (it changes, and pseudo files report none): reserve a bounded
        // part.
        constexpr std::size_t kMaxReserve = std::size_t{16} << 20;
        if (size > 0) out.reserve(std::min({static_cast<std::size_t>(size), max, kMaxReserve}));
      },
      [&](std::string_view data) -> errors::Status {
        if (data.size() > max - out.size())
          return errors::Fail(
              errors::Errorf("read {}: {} (more than {} bytes)", path, ErrFileTooLarge, max));
        out.append(data);
        return {};
      });
  if (!st) return errors::Fail(st.error());
  return out;
}

errors::Status ReadLines(const std::string& path, std::size_t max_line,
                         const std::function<void(std::string_view)>& line) {
  std::string pending;
  auto emit = [&](std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    line(l);
  };
  auto st = EachChunk(
      path, FinalLink::kFollow, [](off_t) {},
      [&](std::string_view data) -> errors::Status {
        for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos;
             data.remove_prefix(nl + 1)) {
          if (pending.size() + nl > max_line) return errors::Fail(ErrLineTooLong());
          if (pending.empty()) {
            emit(data.substr(0, nl));
          } else {
            pending.append(data.substr(0, nl));
            emit(pending);
            pending.clear();
          }
        }
        if (pending.size() + data.size() > max_line) return errors::Fail(ErrLineTooLong());
        pending.append(data);
        return {};
      });
  if (!st) return st;
  if (!pending.empty()) emit(pending);
  return {};
}

namespace {

/// Whether a failed change of mode or owner says only that the file system keeps no such thing
/// (a FAT or SMB mount, say): the file is written all the same, with what the file system gives.
bool Unsupported(int err) { return err == EPERM || err == EOPNOTSUPP; }

/// The failure to make a new file beside path: where the folder refuses this process, the folder
/// is named, since the file at path may well be writable.
errors::Error CreateError(const std::string& path, int err) {
  if (err == EACCES || err == EPERM)
    return errors::Errorf("open {}: {}", path,
                          NewPathError("cannot make a file in", Dir(path), err));
  return NewPathError("open", path, err);
}

/// Whether the regular file at path, a link not followed, is one this process could have opened
/// for writing: what the kernel grants the effective user decides, so root writes a 0444 file and
/// nobody an immutable one. Returns the errno of the refusal, 0 where it may (or nothing stands).
int WriteRefused(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  return err == EACCES || err == EPERM || err == EROFS ? err : 0;
}

}  // namespace

errors::Result<AtomicFile> AtomicFile::Create(const std::string& path, FileMode mode) {
  if (mode.keeps_existing())
    if (const int err = WriteRefused(path); err != 0)
      return errors::Fail(NewPathError("open", path, err));
  const auto bits = static_cast<mode_t>(mode.bits());
  auto made = [&]() -> errors::Result<AtomicFile> {
    // An unnamed file is given its name through /proc (linking the descriptor itself needs a
    // privilege): without /proc it could not be named at all.
    static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
    if (can_name) {
      const int unnamed = ::open(Dir(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
      if (unnamed >= 0) return AtomicFile(path, "", unnamed);
      // File systems without unnamed files answer one of these; anything else is the real cause.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errors::Fail(CreateError(path, errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string tmp = TempName(path);
      const int fd =
          ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
      if (fd >= 0) return AtomicFile(path, std::move(tmp), fd);
      if (errno != EEXIST) return errors::Fail(CreateError(path, errno));
    }
    return errors::Fail(NewPathError("open", path, EEXIST));
  }();
  if (!made || !mode.keeps_existing()) return made;
  // A file that takes over another's mode at Commit is its owner's alone until then, so that no
  // reader the old file's mode kept out sees the new content; the mode it was made with is kept
  // for when nothing stands at path by then.
  struct stat st {};
  if (::fstat(made->fd_, &st) != 0) return errors::Fail(NewPathError("stat", path, errno));
  made->fresh_ = st.st_mode & 07777;
  made->keep_ = true;
  if (struct stat old{}; ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                         ::fchmod(made->fd_, st.st_mode & 0700) != 0 && !Unsupported(errno))
    return errors::Fail(NewPathError("chmod", path, errno));
  return made;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      keep_(other.keep_),
      fresh_(other.fresh_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    keep_ = other.keep_;
    fresh_ = other.fresh_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

errors::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Fail(NewPathError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Status Close(int fd, const std::string& path) {
  // Linux releases the descriptor even when close fails, EINTR included: never closed twice.
  if (::close(fd) != 0 && errno != EINTR) return errors::Fail(NewPathError("close", path, errno));
  return {};
}

errors::Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return errors::Fail(NewPathError("write", path_, EBADF));
  return WriteAll(fd_, data, path_);
}

namespace {

/// Gives the unnamed file open at fd the name to; errno tells why not.
bool LinkUnnamed(int fd, const std::string& to) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

/// The value of the extended attribute name of the file at path, a link not followed; none where
/// it has none or it cannot be read (errno tells).
std::optional<std::string> Attribute(const std::string& path, const char* name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  return std::nullopt;
}

/// Gives the new file open at fd the user.* extended attributes of the file at path where the
/// file system takes them; one that cannot be read (the file is not readable to us) or set is
/// left out.
void CopyUserAttributes(int fd, const std::string& path) {
  std::string names;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return;
    names.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return;
    names.clear();
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (!name.starts_with("user.")) continue;
    const auto value = Attribute(path, name.c_str());
    if (!value || ::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0) {
      const int err = errno;
      slog::Debug("extended attribute not kept", "path", path, "name", name, "error",
                  ErrnoText(err));
    }
  }
}

/// Gives the new file open at fd what the regular file at path has (see FileMode::KeepExisting):
/// its user.* attributes while the file is still its maker's, its owner and group where this
/// process may, then its permission bits and access ACL. Where no regular file stands, the mode
/// fresh it was made with. Returns the failing call and its errno.
std::pair<const char*, int> TakeOver(int fd, const std::string& path, std::uint32_t fresh) {
  struct stat old {};
  if (::lstat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    if (::fchmod(fd, static_cast<mode_t>(fresh)) != 0 && !Unsupported(errno))
      return {"chmod", errno};
    return {nullptr, 0};
  }
  // The file may have been made unwritable to us since the replacement began.
  if (const int err = WriteRefused(path); err != 0) return {"open", err};
  const auto acl = Attribute(path, kAccessAcl);
  // What a folder's default ACL gave the new file makes way for what the old file had.
  if (!acl && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && !Unsupported(errno))
    return {"chmod", errno};
  // Attributes of the user namespace are set only by who may write the file.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 && !Unsupported(errno)) return {"chmod", errno};
  CopyUserAttributes(fd, path);
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return {"stat", errno};
  if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) {
    // Without the privilege to give a file away, the group alone may still be one of ours.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      if (!Unsupported(errno)) return {"chown", errno};
      if (mine.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
          !Unsupported(errno))
        return {"chown", errno};
    }
  }
  if (::fchmod(fd, static_cast<mode_t>(KeptMode(old.st_mode))) != 0 && !Unsupported(errno))
    return {"chmod", errno};
  if (acl && ::fsetxattr(fd, kAccessAcl, acl->data(), acl->size(), 0) != 0) {
    // Named users lose their access then, and the mode's group bits, the ACL's mask, would give
    // the owning group what only they had.
    const int err = errno;
    slog::Debug("access ACL not kept; the mode is narrowed to what it gave", "path", path, "error",
                ErrnoText(err));
    if (::fchmod(fd, static_cast<mode_t>(KeptMode(old.st_mode, *acl))) != 0 &&
        !Unsupported(errno))
      return {"chmod", errno};
  }
  return {nullptr, 0};
}

}  // namespace

std::uint32_t KeptMode(std::uint32_t old, std::string_view lost_acl) {
  std::uint32_t mode = old & 07777 & ~std::uint32_t{S_ISUID | S_ISGID};
  // The attribute: a 4-byte version (2), then entries of a 2-byte tag, 2-byte permissions and a
  // 4-byte id, little-endian.
  constexpr std::size_t kHeader = 4, kEntry = 8;
  if (lost_acl.size() < kHeader || (lost_acl.size() - kHeader) % kEntry != 0) return mode;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(lost_acl[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(lost_acl[at + 1])) << 8;
  };
  constexpr std::uint32_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10;
  std::uint32_t group = (mode >> 3) & 7, mask = 7, named = 7;
  bool any_named = false;
  for (std::size_t at = kHeader; at < lost_acl.size(); at += kEntry) {
    const std::uint32_t tag = u16(at), perm = u16(at + 2) & 7;
    if (tag == kGroupObj) group = perm;
    if (tag == kMask) mask = perm;
    if (tag == kUser || tag == kGroup) {
      named &= perm;
      any_named = true;
    }
  }
  const std::uint32_t others = mode & 7 & (any_named ? named & mask : 7);
  return (mode & ~std::uint32_t{077}) | (group & mask) << 3 | others;
}

errors::Status AtomicFile::Commit(Sync sync) {
  auto fail = [&](const char* op, int err) {
    Discard();
    return errors::Fail(NewPathError(op, path_, err));
  };
  if (fd_ < 0) return fail("write", EBADF);
  // The unnamed file is always linked to a temporary name first and renamed from there: linked
  // straight to path, a close that fails next would leave the file there. It is linked before it
  // takes over another's owner, which could forbid this process to link it.
  if (temp_.empty()) {
    for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
      std::string tmp = TempName(path_);
      if (LinkUnnamed(fd_, tmp))
        temp_ = std::move(tmp);
      else if (errno != EEXIST)
        return fail("link", errno);
    }
    if (temp_.empty()) return fail("link", EEXIST);
  }
  if (keep_)
    if (const auto [op, err] = TakeOver(fd_, path_, fresh_); op) return fail(op, err);
  if (sync == Sync::kToDisk && ::fsync(fd_) != 0) return fail("sync", errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail("close", errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail("rename", errno);
  temp_.clear();
  if (sync == Sync::kNone) return {};
  // The new name lasts once the directory is on disk; a directory that cannot be synced
  // (some file systems refuse) leaves the file in place all the same.
  if (const int dir = ::open(Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

/// Refuses what is at path unless it is a regular file (or nothing): the node a writer of a file
/// of ours would replace or write through. A look that fails is left to the open that follows.
errors::Status RegularOrAbsent(const std::string& path) {
  auto there = RegularFileExists(path);
  if (there) return {};
  for (const errors::Error* refused : {&ErrSymlink, &ErrNotRegularFile})
    if (errors::Is(there.error(), *refused))
      return errors::Fail(errors::Errorf("open {}: {}", path, *refused));
  return {};
}

}  // namespace

errors::Result<bool> RegularFileExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return errors::Fail(NewPathError("lstat", path, errno));
  }
  if (S_ISREG(st.st_mode)) return true;
  return errors::Fail(
      errors::Errorf("{}: {}", path, S_ISLNK(st.st_mode) ? ErrSymlink : ErrNotRegularFile));
}

errors::Result<AtomicFile> CreateReplacement(const std::string& path, FileMode mode) {
  if (auto st = RegularOrAbsent(path); !st) return errors::Fail(st.error());
  return AtomicFile::Create(path, mode);
}

errors::Status WriteFile(const std::string& path, std::string_view data, FileMode mode, Sync sync) {
  auto file = CreateReplacement(path, mode);
  if (!file) return errors::Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Commit(sync);
}

errors::Result<int> OpenRegular(const std::string& path, int flags, std::uint32_t mode) {
  // Without blocking, so that a FIFO is refused rather than waited on; without following a link.
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, mode));
  if (fd.get() < 0) {
    const int err = errno;
    // A folder says so itself; a link or special file is named as WriteFile names it.
    if (err != EISDIR)
      if (auto st = RegularOrAbsent(path); !st) return errors::Fail(st.error());
    return errors::Fail(NewPathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::Fail(NewPathError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("open {}: {}", path, ErrNotRegularFile));
  // A regular file's reads and writes never wait in the way O_NONBLOCK concerns: cleared anyway.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return errors::Fail(NewPathError("fcntl", path, errno));
  return fd.Release();
}

errors::Result<int> OpenAppending(const std::string& path, std::uint32_t mode) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), flags);
  int err = errno;
  if (fd < 0 && err == ENOENT) {
    // Made only where nothing stands: O_EXCL takes a link, one that names nothing too, as
    // something that stands there, and follows none.
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    err = errno;
    if (fd < 0 && err == EEXIST) {
      // Another writer made it meanwhile, or a link that names nothing stands there.
      fd = ::open(path.c_str(), flags);
      err = errno;
      if (fd < 0 && err == ENOENT)
        return errors::Fail(errors::Errorf("open {}: {}", path, ErrSymlink));
    }
  }
  if (fd < 0) return errors::Fail(NewPathError("open", path, err));
  Fd owned(fd);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return errors::Fail(NewPathError("fcntl", path, errno));
  return owned.Release();
}

errors::Status WriteRegularFile(const std::string& path, std::string_view data,
                                std::uint32_t mode) {
  // A folder says what it is, as an open of it for writing would.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return errors::Fail(NewPathError("open", path, EISDIR));
  auto file = CreateReplacement(path, FileMode::Exactly(mode));
  if (!file) return errors::Fail(file.error());
  if (::fchmod(file->fd(), mode) != 0) return errors::Fail(NewPathError("chmod", path, errno));
  if (auto st = file->Write(data); !st) return st;
  return file->Commit(Sync::kNone);
}

errors::Status MkdirAll(const std::string& path, std::uint32_t mode, FinalLink final_link) {
  // Without its trailing slashes, which would make lstat follow a link at path.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::string bare(p);
  // What stands at path: a folder (true), nothing (false), or what is refused.
  auto judge = [&](int missing_err) -> errors::Result<bool> {
    struct stat st {};
    const int rc =
        final_link == FinalLink::kRefuse ? ::lstat(bare.c_str(), &st) : ::stat(bare.c_str(), &st);
    if (rc != 0) {
      if (missing_err == 0) return false;
      return errors::Fail(NewPathError("mkdir", path, missing_err));
    }
    if (S_ISDIR(st.st_mode)) return true;
    if (S_ISLNK(st.st_mode)) return errors::Fail(errors::Errorf("mkdir {}: {}", path, ErrSymlink));
    return errors::Fail(NewPathError("mkdir", path, ENOTDIR));
  };
  auto there = judge(0);
  if (!there) return errors::Fail(there.error());
  if (*there) return {};
  const std::size_t slash = p.find_last_of('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto made = MkdirAll(std::string(p.substr(0, slash)), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; what stands there now is judged as above (a
    // dangling link, say, is no folder).
    if (err != EEXIST) return errors::Fail(NewPathError("mkdir", path, err));
    if (auto now = judge(err); !now) return errors::Fail(now.error());
  }
  return {};
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace platform::fileio
