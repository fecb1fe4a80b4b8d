#pragma once
// Whole-file reads and writes: a bounded read that refuses what is not a regular file before it
// can block on it, and an atomic replacement that never leaves a half-written file behind.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/fileio/oserror.h"

namespace platform::fileio {

/// "not a regular file": the path names a FIFO, socket or device.
extern const errors::Error ErrNotRegularFile;
/// "file too large": the file holds more bytes than the reader accepts.
extern const errors::Error ErrFileTooLarge;
/// "is a symbolic link": a link stands where a file or folder of ours is expected. The writers
/// and removers here refuse it rather than follow it.
extern const errors::Error ErrSymlink;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

/// What ReadFile does when path itself is a symbolic link.
enum class FinalLink {
  kFollow,
  kRefuse,  ///< fails with "open <path>: too many levels of symbolic links" (ELOOP)
};

/// The whole content of the regular file at path. Opening fails with the PathError "open <path>:
/// <cause>"; a directory with "read <path>: is a directory"; a FIFO, socket or device with
/// "open <path>: not a regular file" (ErrNotRegularFile), without waiting for a writer; more
/// than max bytes with "read <path>: file too large (more than <max> bytes)" (ErrFileTooLarge).
errors::Result<std::string> ReadFile(const std::string& path, std::size_t max = kNoLimit,
                                     FinalLink final_link = FinalLink::kFollow);

/// "bufio.Scanner: token too long": a line longer than its reader takes.
const errors::Error& ErrLineTooLong();

/// Calls line with each line of the regular file at path, in order, without its line feed (nor a
/// carriage return before it); the last line need not end with one. Fails as ReadFile fails, and
/// with ErrLineTooLong at a line longer than max_line bytes (the lines before it were handed over).
errors::Status ReadLines(const std::string& path, std::size_t max_line,
                         const std::function<void(std::string_view)>& line);

/// A regular file open for reading; the descriptor is its own, closed when it goes.
class ReadableFile {
 public:
  /// Opens the regular file at path, refusing what ReadFile refuses (with its errors) before it
  /// could wait on it; the size is the opened file's.
  static errors::Result<ReadableFile> Open(const std::string& path,
                                           FinalLink final_link = FinalLink::kFollow);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  /// The size the file had when it was opened.
  std::int64_t Size() const { return size_; }
  /// The next bytes into buf: how many, 0 at the end; fails with "read <path>: <cause>".
  errors::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  ReadableFile(int fd, std::string path, std::int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_ = -1;
  std::string path_;
  std::int64_t size_ = 0;
};

/// Writes all of data to fd, the open file at path, from its current offset: an interrupted or
/// short write is taken up again; a write that takes nothing fails as EIO. Fails with "write
/// <path>: <cause>".
errors::Status WriteAll(int fd, std::string_view data, const std::string& path);

/// Closes fd, the open file at path, and reports what a close that nobody checks would lose (a
/// write the file system could only refuse at the close): "close <path>: <cause>". The
/// descriptor is gone either way.
errors::Status Close(int fd, const std::string& path);

/// Whether a written file is flushed to disk before it is put at its path.
enum class Sync {
  kToDisk,  ///< the file and its directory entry outlive a crash
  kNone,    ///< for a file the next run makes again: a crash may leave it empty, never partial
};

/// The mode a written file gets, chosen by each writer: whether a regular file it replaces passes
/// on what it was given, or the writer's mode stands whatever stood at the path.
class FileMode {
 public:
  /// Over a regular file, that file's permission bits less set-user-ID and set-group-ID (new
  /// content is no program anyone vouched for), its access ACL and user.* extended attributes
  /// where the file system keeps them, and, where this process may give them (as root, say), its
  /// owner and group. A file this process could not open for writing is not replaced (see
  /// AtomicFile::Create). Where nothing stands, fresh less the umask. For a file the user names or
  /// may have set up: a download, a generated configuration, an archive.
  static constexpr FileMode KeepExisting(std::uint32_t fresh) { return FileMode(fresh, true); }
  /// mode less the umask, owned by this process, whatever stood at the path: for a file whose
  /// mode is part of what it is (a private key, a credential) and for records of ours.
  static constexpr FileMode Exactly(std::uint32_t mode) { return FileMode(mode, false); }

  /// The mode a file made new gets (less the umask).
  constexpr std::uint32_t bits() const { return bits_; }
  /// Whether a regular file that is replaced passes on its mode, owner and group.
  constexpr bool keeps_existing() const { return keep_; }

 private:
  constexpr FileMode(std::uint32_t bits, bool keep) : bits_(bits), keep_(keep) {}
  std::uint32_t bits_;
  bool keep_;
};

/// The permission bits a replacement of a regular file of mode old gets under
/// FileMode::KeepExisting: old's permission bits less set-user-ID and set-group-ID. Where old's
/// extended access ACL, lost_acl (the value of its system.posix_acl_access attribute), cannot be
/// given to the replacement, no class gets more than that ACL gave it: the group bits are the
/// owning group's entry under the mask, and the others' bits lose what a named user or group
/// lacked.
std::uint32_t KeptMode(std::uint32_t old, std::string_view lost_acl = {});

/// A file written in full before it appears at its path. Until Commit it has no name where the
/// file system allows it (O_TMPFILE), so a process killed while writing leaves nothing behind;
/// elsewhere it is a hidden ".<name>.tmp-<random>" file beside path, removed when discarded.
/// Destroying an uncommitted file discards it.
class AtomicFile {
 public:
  /// Opens the new file in path's directory with mode's bits (less the umask); under
  /// FileMode::KeepExisting, Commit gives it what the regular file it replaces has (see
  /// FileMode). Fails with "open <path>: <cause>"; where the folder takes no new file from this
  /// process (a file there may be writable while the folder is not) it is named instead: "open
  /// <path>: cannot make a file in <folder>: permission denied". Under FileMode::KeepExisting a
  /// regular file at path that this process could not open for writing is refused, here and again
  /// at Commit, with "open <path>: permission denied" ("operation not permitted" for an immutable
  /// file), so that a rename never overrides what the file forbids. What may be written is what
  /// the kernel grants the effective user: a privileged process (root, CAP_DAC_OVERRIDE) may
  /// replace a 0444 file as it could have written it.
  static errors::Result<AtomicFile> Create(const std::string& path, FileMode mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  /// The descriptor to write through (owned by this object).
  int fd() const { return fd_; }
  /// Writes all of data; fails with "write <path>: <cause>".
  errors::Status Write(std::string_view data);
  /// Under FileMode::KeepExisting gives the file what the regular file at path has (see
  /// FileMode; a change of owner this process may not make, or that the file system does not
  /// keep, is left out, and so are extended attributes the file system refuses; an access ACL it
  /// refuses narrows the mode as KeptMode says, logged at DEBUG; any other failure is "chown
  /// <path>: <cause>" or "chmod <path>: <cause>"),
  /// then flushes the file to disk (unless
  /// Sync::kNone), closes it and puts it at path, replacing what is there (a link at path is
  /// replaced, not followed), so a reader sees the old or the new content, never a part. Fails with
  /// the PathError of the failing call ("close <path>: no space left on device") and discards the
  /// file: nothing new stands at path then.
  errors::Status Commit(Sync sync = Sync::kToDisk);

 private:
  AtomicFile(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  void Discard();

  std::string path_;
  std::string temp_;  ///< the visible temporary name, empty for an unnamed file
  int fd_ = -1;
  bool keep_ = false;        ///< FileMode::KeepExisting
  std::uint32_t fresh_ = 0;  ///< under keep_, the mode it was made with
};

/// An AtomicFile for path, refusing first what WriteFile refuses there, with its errors: for a file
/// of ours written piece by piece (an archive, say) that replaces only a regular file. Its mode
/// is chosen as FileMode says.
errors::Result<AtomicFile> CreateReplacement(const std::string& path, FileMode mode);

/// Whether name (a file name without directory) is that of an AtomicFile's visible temporary
/// file, ".<name>.tmp-<16 hex digits>", which only a crash between naming it and the rename
/// leaves behind; walks of a folder skip such files.
bool IsTemporaryName(std::string_view name);

/// The longest start of name that, with extra bytes more, is a name the file system of the folder
/// dir takes (its longest name, NAME_MAX where it does not tell): for a temporary or staging name
/// built from its file's name, which must fit wherever that file's own name fits.
std::string FittingName(const std::string& dir, std::string_view name, std::size_t extra);

/// Replaces the regular file at path (or makes it) with data atomically through an AtomicFile: a
/// reader sees the old or the new content, never a part, and a crash leaves no partial file. Its
/// mode (and owner) are chosen as FileMode says: a new file gets mode's bits less the umask; over
/// a regular file, KeepExisting passes on what FileMode says. Anything
/// else at path is refused before a byte is written, never replaced nor followed: a link with
/// "open <path>: is a symbolic link" (ErrSymlink), a folder, FIFO, socket or device with "open
/// <path>: not a regular file" (ErrNotRegularFile). Fails besides with the PathError of the
/// failing call; the old file, or nothing, stays at path then.
errors::Status WriteFile(const std::string& path, std::string_view data, FileMode mode,
                         Sync sync = Sync::kToDisk);

/// Whether a regular file stands at path, a link there not followed: true for one, false for
/// nothing. Anything else is refused as WriteFile refuses it, with "<path>: is a symbolic link"
/// (ErrSymlink) or "<path>: not a regular file" (ErrNotRegularFile) for a folder, FIFO, socket or
/// device; a look that fails otherwise with "lstat <path>: <cause>". For a file of ours that is
/// taken as it stands (reused, handed to a program) rather than opened here.
errors::Result<bool> RegularFileExists(const std::string& path);

/// Opens the regular file at path with flags (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT to make
/// it with mode when missing, O_TRUNC and the like), close-on-exec; the caller closes the
/// descriptor. What WriteFile refuses is refused with its errors (a folder with "open <path>: is
/// a directory"), never followed and without waiting on a FIFO: for a file of ours that a damaged
/// or hostile folder may have replaced with a link or a special file.
errors::Result<int> OpenRegular(const std::string& path, int flags, std::uint32_t mode);

/// Opens the file at path to append to it (a log the user names), close-on-exec and without
/// waiting on a FIFO that has no reader ("open <path>: no such device or address"); its writes
/// block again. What stands at path is opened as it is, through a link too (a log to /dev/stderr,
/// say); a missing file is made with mode (less the umask) and never through a link: a link that
/// names nothing is refused with "open <path>: is a symbolic link" (ErrSymlink), and the file it
/// names is not made. Fails besides with "open <path>: <cause>".
errors::Result<int> OpenAppending(const std::string& path, std::uint32_t mode);

/// Replaces the regular file at path (or makes it) with data as WriteFile does, not flushed to
/// disk (Sync::kNone), and with mode itself whatever the umask: for files that are made again
/// with each run (templates written out for a tool, say). What WriteFile refuses is refused with
/// its errors, a folder with "open <path>: is a directory"; a failure leaves the old file, or
/// nothing, at path.
errors::Status WriteRegularFile(const std::string& path, std::string_view data, std::uint32_t mode);

/// Creates the folder path and every missing parent with mode (less the umask); a folder that is
/// there is no error. Fails with "mkdir <path>: <cause>" for the first folder that cannot be made
/// ("not a directory" where something else stands). Links among the parents are followed; with
/// FinalLink::kRefuse a link at path itself is refused ("mkdir <path>: is a symbolic link",
/// ErrSymlink): for a folder of ours, whose content must not land where a link points.
errors::Status MkdirAll(const std::string& path, std::uint32_t mode,
                        FinalLink final_link = FinalLink::kFollow);

/// The directory for temporary files, as Go's os.TempDir: $TMPDIR when set and not empty, else
/// "/tmp". Neither checked nor cleaned.
std::string TempDirectory();

}  // namespace platform::fileio
