/*
 * Unpacks a tar stream, plain or gzipped, beneath one target directory, under limits on total
 * bytes, bytes per file and entry count. Data is pulled: the archive library's callback reads from
 * a byte limiter, which reads from the gzip decoder or straight from the source. Each entry's name
 * and type are checked before anything is created for it, and directories are then opened element
 * by element through descriptors. The first error ends the run, and a read error is kept beside
 * the archive handle so that passing the size limit is still recognised after crossing the
 * library.
 */
#include "pkg/file/untar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"
#include "platform/slog/time.h"

namespace pkg::file {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

// LimitedReader returns this sentinel and IsSizeLimit looks for it; callers of the extraction get
// the message of TotalLimitError instead, which names the limit in bytes.
const Error ErrSizeLimitExceeded = errors::New("extraction size limit exceeded");

// Returns after one successful read, so the count may be smaller than n; 0 means the end of the
// input. Only an interrupted call is repeated.
Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return errors::Fail(NewPathError("read", fmt::format("fd {}", fd_), errno));
  }
}

namespace {

constexpr size_t kChunk = 64 * 1024;

// Passes at most `left` bytes of src through; past that every read fails with the sentinel.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& src, int64_t limit) : src_(src), left_(limit) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return errors::Fail(ErrSizeLimitExceeded);
    // left_ is positive here, so the unsigned comparison holds. With a limit of 100, a read of 64
    // leaves 36, the next request for 64 is cut to 36, and the one after that fails.
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_)) n = static_cast<size_t>(left_);
    auto r = src_.Read(buf, n);
    if (r) left_ -= static_cast<int64_t>(*r);
    return r;
  }

 private:
  Reader& src_;
  int64_t left_;
};

// Decompresses a stream of one or more gzip members.
class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& src) : src_(src), in_(kChunk) {}
  ~GzipReader() override {
    if (initialised_) inflateEnd(&zs_);
  }
  // A copy would end the same inflate state twice, and zlib's state also refers back to the
  // z_stream it was initialised with.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  /// Checks the first member's header, as opening a gzip stream does.
  Status Open() {
    // Open must come before Read: need_header_ starts out false, so Read would otherwise call
    // inflate on a stream that was never initialised.
    auto header = StartMember(/*first=*/true);
    if (!header) return errors::Fail(header.error());
    return {};
  }

  // Loops until inflate yields some output, because a return of 0 tells the caller that the data
  // has ended. Input can be used up without producing anything, for instance while a header is
  // being parsed.
  Result<size_t> Read(char* buf, size_t n) override {
    while (!done_) {
      if (need_header_) {
        auto more = StartMember(/*first=*/false);
        if (!more) return errors::Fail(more.error());
        if (!*more) {
          done_ = true;
          break;
        }
      }
      if (avail_ == 0) {
        auto r = Fill();
        if (!r) return errors::Fail(r.error());
        // The source ended inside a member, before inflate reported its end, so the stream is
        // truncated. An end between members is handled by StartMember instead.
        if (*r == 0) return errors::Fail(errors::New("unexpected EOF"));
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      zs_.avail_in = static_cast<uInt>(avail_);
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      // zlib counts in 32-bit uInt, so a large size_t is capped before the cast; 4 GiB would
      // otherwise wrap to 0.
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      const uInt out_before = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t used = avail_ - zs_.avail_in;
      // inflate may stop before the end of the buffer, as it does when a member finishes. The
      // unused bytes stay buffered and are the start of the next member's header.
      pos_ += used;
      avail_ -= used;
      size_t produced = out_before - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // The next header is checked only on the following pass or call, so the last bytes of this
        // member are delivered before any error in what follows it.
        need_header_ = true;
      } else if (rc == Z_DATA_ERROR) {
        std::string msg = zs_.msg ? zs_.msg : "";
        // zlib reports a wrong CRC as "incorrect data check" and a wrong length as "incorrect
        // length check"; both count as a checksum error, and other bad data as corrupt input.
        if (msg.find("check") != std::string::npos)
          return errors::Fail(errors::New("gzip: invalid checksum"));
        return errors::Fail(errors::New("flate: corrupt input"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return errors::Fail(errors::New(fmt::format("gzip: inflate failed ({})", rc)));
      }
      if (produced > 0) return produced;
    }
    return size_t{0};
  }

 private:
  // Reads more of the source behind what is buffered; 0 at its end.
  Result<size_t> Fill() {
    // The unread bytes move to the front so that the free space is one block behind them. This
    // lets StartMember gather a header split over two reads.
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, avail_);
      pos_ = 0;
    }
    // A full buffer must not reach the source, since a read of length 0 would return 0 and look
    // like the end of the stream.
    if (avail_ == in_.size()) return avail_;
    auto r = src_.Read(in_.data() + avail_, in_.size() - avail_);
    if (r) avail_ += *r;
    return r;
  }

  // Checks the next member's header; false when the stream ends before one (only allowed after
  // the first member).
  Result<bool> StartMember(bool first) {
    // Ten bytes is the fixed part of a gzip header. Short reads are accumulated, so a source that
    // gives 4 bytes at a time takes three fills.
    while (avail_ < 10) {
      auto r = Fill();
      if (!r) return errors::Fail(r.error());
      if (*r == 0) break;
    }
    if (avail_ == 0) {
      if (first) return errors::Fail(errors::New("EOF"));
      return false;
    }
    if (avail_ < 10) return errors::Fail(errors::New("unexpected EOF"));
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    // The bytes are only looked at, with pos_ and avail_ unchanged, because inflate parses the
    // same header again itself. The check tests the two magic bytes and the deflate method.
    if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8)
      return errors::Fail(errors::New("gzip: invalid header"));
    if (!initialised_) {
      std::memset(&zs_, 0, sizeof zs_);
      // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its trailer. It
      // is done once; later members reuse the state through inflateReset, and the destructor frees
      // it.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK)
        return errors::Fail(errors::New("gzip: cannot initialise decompression"));
      initialised_ = true;
    } else {
      inflateReset(&zs_);
    }
    need_header_ = false;
    return true;
  }

  Reader& src_;
  std::vector<char> in_;
  size_t pos_ = 0;
  size_t avail_ = 0;
  z_stream zs_{};
  bool initialised_ = false;
  bool need_header_ = false;
  bool done_ = false;
};

// What the archive library reads from: the bounded stream, and the first error it gave.
struct Feed {
  Reader* src;
  std::vector<char> buf = std::vector<char>(kChunk);
  std::optional<Error> err;
};

// Hands the library a pointer into feed's own buffer, which stays valid until the next call
// overwrites it. A count of 0 signals the end of the stream.
la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) {
  auto* feed = static_cast<Feed*>(data);
  auto r = feed->src->Read(feed->buf.data(), feed->buf.size());
  if (!r) {
    // The library keeps only a number and a text, so the Error itself is saved here for
    // ArchiveError. The first one is kept because later failures may merely follow from it.
    if (!feed->err) feed->err = r.error();
    // The message goes through "%s" because it may contain percent signs, which would otherwise be
    // taken as format directives.
    archive_set_error(a, EIO, "%s", r.error().Message().c_str());
    return -1;
  }
  *out = feed->buf.data();
  return static_cast<la_ssize_t>(*r);
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Prefers the saved stream error, the actual cause, to the library's own text, and copes with the
// library having none.
Error ArchiveError(struct archive* a, const Feed& feed) {
  if (feed.err) return *feed.err;
  const char* msg = archive_error_string(a);
  return errors::New(msg ? msg : "unreadable tar stream");
}

// The text search also catches an error that carries the sentinel's message but no longer its
// identity, as when it was wrapped as plain text.
bool IsSizeLimit(const Error& err) {
  return errors::Is(err, ErrSizeLimitExceeded) ||
         err.Message().find(ErrSizeLimitExceeded.Message()) != std::string::npos;
}

Error TotalLimitError(int64_t max_total) {
  return errors::New(fmt::format(
      "tar extraction aborted: total uncompressed size exceeds {} bytes limit", max_total));
}

// The cleaned form decides whether a name climbs out: "a/../b" becomes "b" and passes, while
// "a/../../b" becomes "../b" and is refused. A name such as "..a" passes, since only ".." as a
// whole element counts.
bool ValidRelPath(const std::string& p) {
  if (p.empty() || p.find('\\') != std::string::npos || p.front() == '/') return false;
  std::string c = Clean(p);
  return c != ".." && !c.starts_with("../");
}

// An owned descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one of the two objects closes the descriptor.
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The elements of a cleaned relative path ("." has none).
std::vector<std::string> Elements(const std::string& clean) {
  std::vector<std::string> out;
  if (clean == ".") return out;
  for (size_t i = 0; i <= clean.size();) {
    size_t slash = clean.find('/', i);
    if (slash == std::string::npos) slash = clean.size();
    out.push_back(clean.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Refuses a symbolic link at name in the directory dirfd (path is its full name for messages).
Status RejectSymlinkAt(int dirfd, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::Errorf("lstat {}: {}", platform::gocompat::QuoteIfUnprintable(path), NewPathError("lstat", path, errno)));
  }
  if (S_ISLNK(st.st_mode))
    return errors::Fail(
        errors::New(fmt::format("tar extraction refused: {} is a symbolic link", platform::gocompat::QuoteIfUnprintable(path))));
  return {};
}

// write may accept only part of the data, so the rest is offered again until nothing is left.
Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(NewPathError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

class Extraction {
 public:
  Extraction(const std::string& dir, int64_t max_total, int64_t max_file, int64_t max_entries)
      : dir_(dir), max_total_(max_total), max_file_(max_file), max_entries_(max_entries) {}

  Status Run(Reader& src, bool gzipped) {
    std::unique_ptr<GzipReader> gz;
    Reader* stream = &src;
    if (gzipped) {
      gz = std::make_unique<GzipReader>(src);
      if (auto s = gz->Open(); !s)
        return errors::Fail(
            errors::New(fmt::format("requires gzip-compressed body: {}", s.error().Message())));
      stream = gz.get();
    }
    // The limit sits behind the decoder and so counts decompressed bytes, tar headers and padding
    // included; a small archive that expands enormously is cut off while it is being read. feed_
    // points at this local reader, which is declared before the archive handle and therefore
    // outlives it.
    LimitedReader limited(*stream, max_total_);
    feed_.src = &limited;

    std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
    // No decompression filter is registered, so the library never unpacks compressed data itself,
    // which would happen after the bytes were counted.
    archive_read_support_format_tar(a.get());
    // Without the empty format, a stream of no bytes would be an unrecognised archive; with it,
    // the first header read reports the end and the run succeeds.
    archive_read_support_format_empty(a.get());
    if (archive_read_open(a.get(), &feed_, nullptr, ReadCallback, nullptr) != ARCHIVE_OK)
      return ReadFailure(a.get());

    for (;;) {
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) return {};
      if (rc == ARCHIVE_RETRY) continue;
      // Codes below ARCHIVE_WARN are failures. A warning still delivers a usable entry, which goes
      // on to Entry and its checks.
      if (rc < ARCHIVE_WARN) return ReadFailure(a.get());
      if (auto s = Entry(a.get(), entry); !s) return s;
    }
  }

  int64_t entries() const { return entries_; }
  size_t dirs() const { return dirs_.size(); }

 private:
  // Turns a library failure into the caller's error. The total limit has to be tested first, or it
  // would surface as a general "tar error".
  Status ReadFailure(struct archive* a) {
    Error err = ArchiveError(a, feed_);
    if (IsSizeLimit(err)) return errors::Fail(TotalLimitError(max_total_));
    platform::slog::Info(fmt::format("tar reading error: {}", err.Message()));
    return errors::Fail(errors::New(fmt::format("tar error: {}", err.Message())));
  }

  Status Entry(struct archive* a, struct archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the raw bytes are then used, and a
    // name missing altogether becomes empty and is refused.
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!ValidRelPath(name))
      return errors::Fail(errors::New(
          fmt::format("tar contained invalid name error {}", platform::gocompat::Quote(name))));
    // Counting comes before the type is looked at, so directories and refused types use up the
    // limit too. With a limit of 2, the third entry makes the count 3 and stops the run.
    if (++entries_ > max_entries_)
      return errors::Fail(errors::New(
          fmt::format("tar extraction aborted: entry count exceeds limit of {}", max_entries_)));
    const std::string clean = Clean(name);
    std::string target = Join(dir_, clean);

    const std::string quoted = platform::gocompat::Quote(name);
    // The archive library hides the tar type letter: it reads global and extension headers
    // itself, and reads letters it has no type for (contiguous '7', sparse 'S', vendor letters)
    // as regular files, which are then written like any other file. Only entries it reports
    // with some other file type reach the default branch, whose number is that file type.
    if (archive_entry_hardlink(entry) != nullptr)
      return errors::Fail(errors::New(
          fmt::format("tar entry {}: symlinks and hardlinks are not permitted", quoted)));
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        // Only the directory's existence is taken from the entry: its mode and time are not
        // applied, and "." simply makes the target directory.
        auto d = OpenDir(clean);
        if (!d) return errors::Fail(d.error());
        dirs_.insert(target);
        return {};
      }
      case AE_IFREG:
        // "." or "a/.." names the target directory itself, which a file cannot replace.
        if (clean == ".")
          return errors::Fail(errors::New(fmt::format("tar contained invalid name error {}", quoted)));
        return RegularFile(a, entry, name, clean, target);
      case AE_IFLNK:
        return errors::Fail(errors::New(
            fmt::format("tar entry {}: symlinks and hardlinks are not permitted", quoted)));
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO:
        return errors::Fail(errors::New(
            fmt::format("tar entry {}: device and fifo entries are not permitted", quoted)));
      default:
        return errors::Fail(errors::New(fmt::format("tar entry {}: unsupported entry type {}",
                                                    quoted, archive_entry_filetype(entry))));
    }
  }

  Status RegularFile(struct archive* a, struct archive_entry* entry, const std::string& name,
                     const std::string& clean, const std::string& target) {
    // Every element is opened beneath the target directory without following links, so a
    // link planted in the tree (or already there) cannot lead the file elsewhere.
    const std::string parent = Dir(target);
    const std::string parent_rel = Dir(clean);
    auto dirfd = OpenDir(parent_rel);
    if (!dirfd) return errors::Fail(dirfd.error());
    // The set counts distinct directories, so many files in one folder add one. Parents made on
    // the way to a deeper folder are not entered separately.
    dirs_.insert(parent);
    const std::string leaf = clean.substr(clean.find_last_of('/') + 1);
    if (auto s = RejectSymlinkAt(*dirfd, leaf, target); !s) return s;
    // An existing file is removed, not truncated, so other hard links to it keep their contents. A
    // directory in the way goes only if it is empty, by the rmdir below.
    if (unlinkat(*dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      int err = errno;
      if (unlinkat(*dirfd, leaf.c_str(), AT_REMOVEDIR) != 0) {
        // A directory refuses the unlink, anything else the rmdir: report the telling one.
        if (errno != ENOTDIR) err = errno;
        return errors::Fail(errors::Errorf("could not remove existing file {} before extraction: {}",
                                           platform::gocompat::QuoteIfUnprintable(target), NewPathError("remove", target, err)));
      }
    }

    // Only the execute bits of the archive matter: any one of them gives 0755, otherwise 0644, so
    // 0700 becomes 0755 and 0600 becomes 0644. Setuid, setgid and sticky bits are dropped, and the
    // umask still applies.
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL makes the open fail if something has taken the name since the removal above, so the
    // data goes only into a file created here.
    int fd = openat(*dirfd, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errors::Fail(NewPathError("open", target, errno));

    // One byte over the limit is enough to prove an entry too large. With a limit of 10, a 25-byte
    // entry stops at 11 written bytes and is refused below, while a 10-byte entry ends normally.
    const int64_t allowed = max_file_ + 1;
    int64_t written = 0;
    std::optional<Error> copy_err;
    while (written < allowed) {
      size_t want = static_cast<size_t>(std::min<int64_t>(copy_buf_.size(), allowed - written));
      la_ssize_t n = archive_read_data(a, copy_buf_.data(), want);
      if (n == ARCHIVE_RETRY) continue;
      if (n < 0) {
        copy_err = ArchiveError(a, feed_);
        break;
      }
      if (n == 0) break;
      if (auto s = WriteAll(fd, copy_buf_.data(), static_cast<size_t>(n), target); !s) {
        copy_err = s.error();
        break;
      }
      written += n;
    }
    // close can report a delayed write error, so it counts as a failure, but it does not displace
    // an earlier one.
    if (close(fd) != 0 && !copy_err) copy_err = NewPathError("close", target, errno);

    if (copy_err) {
      if (IsSizeLimit(*copy_err)) return errors::Fail(TotalLimitError(max_total_));
      return errors::Fail(
          errors::New(fmt::format("error writing to {}: {}", platform::gocompat::QuoteIfUnprintable(target), copy_err->Message())));
    }
    // This test precedes the size comparison because an oversized entry was cut short on purpose
    // and would otherwise be reported as an incomplete write.
    if (written > max_file_)
      return errors::Fail(errors::New(
          fmt::format("entry {} exceeds per-file size limit of {} bytes", platform::gocompat::QuoteIfUnprintable(name), max_file_)));
    if (written != archive_entry_size(entry))
      return errors::Fail(errors::New(fmt::format("only wrote {} bytes to {}; expected {}", written,
                                                  platform::gocompat::QuoteIfUnprintable(target), archive_entry_size(entry))));
    SetTimes(entry, *dirfd, leaf, target);
    return {};
  }

  // The directory at the cleaned relative path rel beneath the target, made (mode 0755) with
  // every missing parent; no element may be a link. The last one opened is kept for the next
  // file of the same directory.
  Result<int> OpenDir(const std::string& rel) {
    if (cached_.ok() && cached_rel_ == rel) return cached_.get();
    // The target directory is made on first need, so an archive without entries creates nothing.
    // Links are followed in dir_ itself; the ban applies to the elements beneath it.
    if (!root_.ok()) {
      if (auto s = MkdirAll(dir_, 0755); !s) return errors::Fail(s.error());
      root_ = OwnedFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root_.ok()) return errors::Fail(NewPathError("open", dir_, errno));
    }
    OwnedFd cur;
    int at = root_.get();
    std::string path = dir_;
    for (const std::string& element : Elements(rel)) {
      path = Join(path, element);
      // EEXIST says only that the name is taken. The open that follows decides whether it is a
      // real directory, and fails for a file or a link.
      if (mkdirat(at, element.c_str(), 0755) != 0 && errno != EEXIST)
        return errors::Fail(NewPathError("mkdir", path, errno));
      OwnedFd next(openat(at, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) {
        // errno is saved because the link check makes a system call of its own, which may
        // overwrite it.
        const int err = errno;
        if (auto s = RejectSymlinkAt(at, element, path); !s) return errors::Fail(s.error());
        return errors::Fail(NewPathError("mkdir", path, err == ELOOP ? ENOTDIR : err));
      }
      // The assignment closes the previous parent, which is no longer needed once its child is
      // open; root_ is never held by cur and so stays open.
      cur = std::move(next);
      at = cur.get();
    }
    if (!cur.ok()) {
      // For "." there are no elements to open. The duplicate gives cached_ a descriptor of its
      // own, so replacing the cache later does not close root_.
      cur = OwnedFd(dup(root_.get()));
      if (!cur.ok()) return errors::Fail(NewPathError("open", dir_, errno));
    }
    cached_ = std::move(cur);
    cached_rel_ = rel;
    return cached_.get();
  }

  void SetTimes(struct archive_entry* entry, int dirfd, const std::string& leaf,
                const std::string& target) {
    if (!archive_entry_mtime_is_set(entry)) return;
    using namespace std::chrono;
    auto mtime = sys_seconds(seconds(archive_entry_mtime(entry))) +
                 nanoseconds(archive_entry_mtime_nsec(entry));
    // A time in the future is pulled back to the moment this extraction was set up.
    if (mtime > start_) mtime = start_;
    auto since_epoch = mtime.time_since_epoch();
    // Rounding down keeps the nanoseconds within 0 to 999999999, as utimensat requires, even
    // before 1970: -1.5 s becomes -2 s plus 500000000 ns.
    auto secs = floor<seconds>(since_epoch);
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(secs.count());
    ts[0].tv_nsec = static_cast<long>((since_epoch - secs).count());
    ts[1] = ts[0];
    // A time that cannot be set does not fail the extraction; it is logged once per run so that a
    // large archive does not flood the log.
    if (utimensat(dirfd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0 && !chtimes_reported_) {
      chtimes_reported_ = true;
      platform::slog::Info(
          fmt::format("error changing modtime: {} (further Chtimes errors suppressed)",
                      NewPathError("chtimes", target, errno).Message()));
    }
  }

  std::string dir_;
  int64_t max_total_;
  int64_t max_file_;
  int64_t max_entries_;
  std::chrono::sys_time<std::chrono::nanoseconds> start_ =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Feed feed_{};
  std::vector<char> copy_buf_ = std::vector<char>(kChunk);
  int64_t entries_ = 0;
  std::set<std::string> dirs_;
  bool chtimes_reported_ = false;
  OwnedFd root_;        // the target directory, once made
  OwnedFd cached_;      // the directory of the last file
  std::string cached_rel_;
};

}  // namespace

Status UntarWithOptions(Reader& src, const std::string& dir, bool gzipped, int64_t max_total_bytes,
                        int64_t max_file_bytes, int64_t max_entries) {
  // Zero or a negative limit selects the default, so no value passed here switches a limit off.
  if (max_total_bytes <= 0) max_total_bytes = kDefaultMaxTotalBytes;
  if (max_file_bytes <= 0) max_file_bytes = kDefaultMaxFileBytes;
  if (max_entries <= 0) max_entries = kDefaultMaxEntries;

  const auto started = std::chrono::steady_clock::now();
  Extraction x(dir, max_total_bytes, max_file_bytes, max_entries);
  // Nothing is rolled back on failure: entries extracted before the error remain in dir, and the
  // log line below tells how far the run got.
  Status result = x.Run(src, gzipped);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  if (result) {
    platform::slog::Info(fmt::format("extracted tarball into {}: {} files, {} dirs ({})", platform::gocompat::QuoteIfUnprintable(dir),
                                     x.entries(), x.dirs(),
                                     platform::slog::FormatDuration(elapsed)));
  } else {
    platform::slog::Info(fmt::format(
        "error extracting tarball into {} after {} files, {} dirs, {}: {}", platform::gocompat::QuoteIfUnprintable(dir), x.entries(),
        x.dirs(), platform::slog::FormatDuration(elapsed), result.error().Message()));
  }
  return result;
}

}  // namespace pkg::file
