/*
 * Runs the final solve into a tar archive and gathers metadata, repository configuration and
 * kernel tunables from it into the output directory. RunSysPrep drives the whole: it builds and
 * opens the archive, hands the descriptor to a materialiser that puts a root tree on disk, and
 * passes the returned path to the steps that pack files from that tree. The metadata step reads
 * the archive itself, through a descriptor of its own. Configuration files are extracted relative
 * to a directory descriptor, so that names and links in the archive cannot lead a write out of the
 * tree. Failures up to the materialised root end the run, while those of the gathering steps are
 * logged.
 */
#include "internal/docker/sysprep.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "pkg/cache/cache.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/source/layer.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;

namespace {

/// Archive entry name to the file it becomes in the output directory.
const std::map<std::string, std::string> kSysPrepMetadata = {
    {"tmp/installed-packages.json", "package_list.json"},
    {"tmp/kernel_config", "kernel_config"},
    {"tmp/system_info.json", "system_info.json"},
    {"tmp/offline-packages.json", "offline_package_list.json"},
};

// Relative, so it is taken from the process's working directory.
constexpr char kFullRootfsDir[] = "mount";

// Freeing the reader does not close the descriptor it was opened on; that stays with the caller's
// Fd.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveFree>;

// Sole owner of a file descriptor: it can be moved but not copied, and a negative value means that
// it holds nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping leaves the old descriptor in o, whose destructor closes it. With a temporary, as in
  // fd = Fd(), that happens at the end of the statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  /// Hands the descriptor over; the Fd no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// A tar reader over fd that seeks over the data of the entries it is not asked for.
errors::Result<ArchiveReader> OpenTar(int fd) {
  ArchiveReader a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  // Reading starts at the descriptor's current offset, so a caller whose descriptor was used
  // before has to rewind it. No decompression filter is enabled: the archive must be a plain tar.
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK)
    return errors::Fail(
        errors::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot read"));
  return a;
}

// libarchive may have no message for a failure, hence the fallback text. Call it before the reader
// is freed, as the message belongs to the reader.
errors::Error ArchiveReadError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return errors::New(msg ? msg : "truncated archive");
}

/// Opens an existing archive for reading; anything but a regular file is refused, so a FIFO
/// planted in its place cannot hang the bake.
errors::Result<Fd> OpenArchiveFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below is reached.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errors::Fail(pkg::file::NewPathError("open", path, errno));
  // The check is made on the open descriptor, not on the path, so the file checked is the one that
  // is read.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errors::Fail(pkg::file::NewPathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(pkg::file::NewPathError("open", path, EINVAL));
  // Non-blocking mode was needed just for the open; reads go back to the usual blocking behaviour.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

/// openat2 relative to dirfd that fails (EXDEV) rather than leave the tree below dirfd, through
/// ".." or any symbolic link.
int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, mode_t mode = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  // The kernel answers EINVAL to a mode without O_CREAT, so it is passed on just for creating
  // opens.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    // EAGAIN means that a rename or mount running at the same time kept the kernel from proving
    // that the path stays below dirfd; the lookup is simply tried again.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

/// The directory rel below root, made with its parents (0755) where missing, opened beneath root.
errors::Result<Fd> MkdirBeneath(int root, const std::string& rel) {
  // The part of rel handled so far. For "etc/apt" the loop opens the root and makes "etc", then
  // opens "etc" and makes "apt"; the last open returns "etc/apt".
  std::string done;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    // Looked up from root again for each component, so a link extracted earlier is followed just
    // as long as it stays below root. mkdirat itself takes a single component and follows no link
    // there.
    Fd parent(OpenBeneath(root, done, O_PATH | O_DIRECTORY));
    if (parent.get() < 0) return errors::Fail(pkg::file::NewPathError("open", done, errno));
    // EEXIST is accepted whatever is there; if it is not a directory, the next open with
    // O_DIRECTORY fails.
    if (mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return errors::Fail(
          pkg::file::NewPathError("mkdir", done.empty() ? part : done + "/" + part, errno));
    done = done.empty() ? part : done + "/" + part;
    i = j + 1;
  }
  Fd dir(OpenBeneath(root, done, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return errors::Fail(pkg::file::NewPathError("open", rel, errno));
  return dir;
}

/// Copies the current entry's data to fd at its offsets; more than max bytes fail.
errors::Status CopyEntryData(struct archive* a, int fd, int64_t max) {
  const void* block;
  size_t size;
  la_int64_t offset = 0;
  int r;
  while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    // Checked before the block is written, against the block's end: the data that arrives counts,
    // not the size the header gives.
    if (offset + static_cast<int64_t>(size) > max)
      return errors::Fail(errors::Errorf("larger than {} bytes", max));
    const char* p = static_cast<const char*>(block);
    // pwrite may take fewer bytes than asked for, so the pointer, the rest and the offset move on
    // together until the block is done.
    while (size > 0) {
      ssize_t n = pwrite(fd, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(errors::Errorf("write: {}", std::strerror(errno)));
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // Any result other than a plain end of data is a failure, warnings included, so a cut entry is
  // not taken for a whole one.
  if (r != ARCHIVE_EOF) return errors::Fail(ArchiveReadError(a));
  return {};
}

/// The entry name made relative to the root: "/" in front, cleaned, the "/" removed again.
std::string NormaliseName(const char* name) {
  // "./etc/hosts" becomes "/./etc/hosts", then "/etc/hosts", and comes back as "etc/hosts". A null
  // or empty name gives an empty string.
  std::string clean = pkg::file::Clean("/" + std::string(name ? name : ""));
  return clean.substr(1);
}

/// Writes the current entry as the regular file rel below root: parents made, an existing file
/// truncated, a link there replaced rather than followed.
errors::Status writeConfigFile(int root, const std::string& rel, struct archive* a,
                               struct archive_entry* e) {
  // Refuses by the declared size before anything is created or truncated; CopyEntryData applies
  // the same limit to the data itself.
  if (archive_entry_size(e) > kMaxConfigEntryBytes)
    return errors::Fail(errors::Errorf("entry of {} bytes is larger than the limit of {} bytes",
                                       archive_entry_size(e), kMaxConfigEntryBytes));
  std::string dir = pkg::file::Dir(rel);
  auto parent = MkdirBeneath(root, dir);
  if (!parent) return errors::Fail(parent.error());
  std::string base = rel.substr(rel.rfind('/') + 1);
  // O_NOFOLLOW turns a link in the last place into ELOOP, which the retry below depends on.
  // O_NONBLOCK keeps a FIFO of that name from blocking the open.
  const uint64_t flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  Fd fd(OpenBeneath(parent->get(), base, flags, 0666));
  // Removes the link itself, not its target, and tries once more; a second failure is reported as
  // it stands.
  if (fd.get() < 0 && errno == ELOOP) {
    unlinkat(parent->get(), base.c_str(), 0);
    fd = Fd(OpenBeneath(parent->get(), base, flags, 0666));
  }
  if (fd.get() < 0) return errors::Fail(pkg::file::NewPathError("open", rel, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Fail(pkg::file::NewPathError("open", rel, EINVAL));
  if (auto s = CopyEntryData(a, fd.get(), kMaxConfigEntryBytes); !s) return s;
  // Gaps in a sparse entry are not written, so one that ends in a gap would come out short: with
  // 512 bytes of data in an entry of 4096, this sets the length to 4096.
  if (ftruncate(fd.get(), archive_entry_size(e)) != 0)
    return errors::Fail(pkg::file::NewPathError("truncate", rel, errno));
  // Released first, so that the descriptor is closed once, and by the call whose result is
  // returned.
  return platform::fileio::Close(fd.release(), rel);
}

// Recreates one entry below root according to its type. Regular files, symbolic links and
// directories are handled; devices, FIFOs and the like are passed over with success.
errors::Status ExtractEntry(int root, const std::string& rel, struct archive* a,
                            struct archive_entry* e) {
  // Tested before the type, since libarchive can report a hard link as a regular file, which would
  // then be written without its data.
  if (archive_entry_hardlink(e)) return {};
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return writeConfigFile(root, rel, a, e);
    case AE_IFLNK: {
      auto parent = MkdirBeneath(root, pkg::file::Dir(rel));
      if (!parent) return errors::Fail(parent.error());
      std::string base = rel.substr(rel.rfind('/') + 1);
      // Clears the name for the new link: a file or link first, otherwise an empty directory. The
      // results are ignored because symlinkat fails with EEXIST if something is still there, such
      // as a directory with content.
      if (unlinkat(parent->get(), base.c_str(), 0) != 0)
        unlinkat(parent->get(), base.c_str(), AT_REMOVEDIR);
      // The target is stored as given, even if absolute. Extraction does not follow it out of the
      // tree, and PathsInRoot later reads it relative to the root.
      const char* target = archive_entry_symlink(e);
      if (symlinkat(target ? target : "", parent->get(), base.c_str()) != 0)
        return errors::Fail(pkg::file::NewPathError("symlink", rel, errno));
      return {};
    }
    case AE_IFDIR: {
      // An existing directory is kept, and a new one gets 0755 rather than the mode in the entry.
      auto dir = MkdirBeneath(root, rel);
      if (!dir) return errors::Fail(dir.error());
      return {};
    }
    default:
      return {};
  }
}

/// The host paths of rels inside the materialised root, links resolved as the image would see
/// them: a link such as etc/apt -> /etc/apt names the image's directory, never the host's.
std::vector<std::string> PathsInRoot(const std::string& root,
                                     const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  for (const auto& rel : rels) {
    auto p = platform::buildengine::fsutil::ResolveInRoot(root, rel, false);
    // A path that cannot be resolved is logged and left out, so the result can be shorter than
    // rels, or empty; the others keep their order.
    if (!p) {
      slog::Warn("Could not resolve path in root", "path", rel, "error", p.error());
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

}  // namespace

// Extracts the entries below etc/ in one pass, in archive order, so of two files with the same
// name the later one stays. The first failure ends the pass and leaves what was already written.
errors::Status extractConfigTree(int archive_fd, const std::string& dest) {
  // The caller's descriptor may have been read before, and OpenTar starts wherever it stands.
  if (lseek(archive_fd, 0, SEEK_SET) != 0)
    return errors::Fail(
        errors::Errorf("rewinding archive: {}", pkg::file::NewPathError("seek", "archive", errno)));
  // The folder is the cache's: a link there would have the image's files extracted where it
  // points.
  if (auto made = pkg::file::MkdirAll(dest, 0755, platform::fileio::FinalLink::kRefuse); !made)
    return errors::Fail(errors::Errorf("creating {}: {}", dest, made.error()));
  // Every extraction starts from this descriptor, so they all work on the same directory even if
  // the path is renamed meanwhile. O_NOFOLLOW refuses a link put in place of dest after the check
  // above.
  Fd root(open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return errors::Fail(pkg::file::NewPathError("open", dest, errno));
  auto a = OpenTar(archive_fd);
  if (!a) return errors::Fail(errors::Errorf("reading archive: {}", a.error()));
  struct archive_entry* e;
  int r;
  // A header read with a warning is still usable, so the walk goes on; any other result ends it
  // and is judged after the loop.
  while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    std::string rel = NormaliseName(archive_entry_pathname(e));
    // The entry for "etc" itself does not match, as its name has no trailing slash after cleaning;
    // MkdirBeneath makes that directory when the first entry below it needs it.
    if (!rel.starts_with("etc/")) continue;
    if (auto s = ExtractEntry(root.get(), rel, a->get(), e); !s)
      return errors::Fail(errors::Errorf("extracting {}: {}", rel, s.error()));
  }
  if (r != ARCHIVE_EOF)
    return errors::Fail(errors::Errorf("reading archive: {}", ArchiveReadError(a->get())));
  return {};
}

// Unpacks the whole archive, after rewinding it, and returns the relative directory the tree is
// in.
errors::Result<std::string> FullRootfsUnpack::Materialise(int archive_fd) {
  if (lseek(archive_fd, 0, SEEK_SET) != 0)
    return errors::Fail(
        errors::Errorf("unpacking rootfs: {}", pkg::file::NewPathError("seek", "archive", errno)));
  if (auto s = platform::buildengine::source::UnpackTree(kFullRootfsDir, archive_fd); !s)
    return errors::Fail(errors::Errorf("unpacking rootfs: {}", s.error()));
  return std::string(kFullRootfsDir);
}

// Extracts just etc/ into the cache's mount folder. That is enough for the steps after it: the
// repository and tunables paths all lie below etc/, and the metadata is read from the archive, not
// from the tree.
errors::Result<std::string> ConfigTreeOnly::Materialise(int archive_fd) {
  if (auto s = extractConfigTree(archive_fd, pkg::cache::kMount); !s)
    return errors::Fail(s.error());
  return std::string(pkg::cache::kMount);
}

// Makes one pass over the archive, keeping the wanted entries in memory, and writes them after its
// end was reached, so a truncated archive yields no metadata files at all. It opens the archive by
// path and so has its own offset, independent of the materialiser's. An entry that is absent or
// cannot be written is logged, and the result is still success.
errors::Status ExtractSysPrepMetadata(const std::string& archive_path,
                                      const std::string& output_dir) {
  auto fd = OpenArchiveFile(archive_path);
  if (!fd)
    return errors::Fail(
        errors::Errorf("error opening archive for metadata extraction: {}", fd.error()));
  auto a = OpenTar(fd->get());
  if (!a)
    return errors::Fail(
        errors::Errorf("error reading tar entries for metadata extraction: {}", a.error()));
  std::map<std::string, std::string> found;
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    // Names are compared as stored, without NormaliseName: "tmp/kernel_config" matches,
    // "./tmp/kernel_config" does not.
    if (!name || !kSysPrepMetadata.contains(name)) continue;
    // Held in memory: bounded like every configuration file.
    if (archive_entry_size(e) > kMaxConfigEntryBytes)
      return errors::Fail(
          errors::Errorf("error reading tar entry {}: {}", name,
                         errors::Errorf("larger than {} bytes", kMaxConfigEntryBytes)));
    std::string data(static_cast<size_t>(std::max<int64_t>(archive_entry_size(e), 0)), '\0');
    la_ssize_t n = archive_read_data(a->get(), data.data(), data.size());
    // Fewer bytes than the header promised count as a failure, just like a read error.
    if (n < 0 || static_cast<size_t>(n) != data.size())
      return errors::Fail(
          errors::Errorf("error reading tar entry {}: {}", name, ArchiveReadError(a->get())));
    // If an entry occurs twice, the later one replaces the earlier, as when a tar is unpacked.
    found[name] = std::move(data);
  }
  if (r != ARCHIVE_EOF)
    return errors::Fail(errors::Errorf("error reading tar entries for metadata extraction: {}",
                                       ArchiveReadError(a->get())));
  // Goes through the table rather than through what was found, so that each missing entry gets its
  // warning.
  for (const auto& [entry, file] : kSysPrepMetadata) {
    auto it = found.find(entry);
    if (it == found.end()) {
      slog::Warn("Could not find metadata entry in sysprep tar", "entry", entry);
      continue;
    }
    std::string path = pkg::file::Join(output_dir, file);
    // Whole or not at all: a file that could not be written (a full disk) is missing, not cut.
    errors::Status st =
        pkg::file::WriteFile(path, it->second, platform::fileio::FileMode::KeepExisting(0644));
    if (!st) {
      slog::Warn("Could not write metadata file", "path", path, "error", st.error());
      continue;
    }
    slog::Info("Metadata saved", "path", path);
  }
  return {};
}

// Picks the package manager's source files by os_name and packs them from root, the path a
// materialiser returned. An unknown name fails before anything is packed.
errors::Status ExtractAndArchiveRepoConfigs(const std::string& root, const std::string& output_dir,
                                            const std::string& os_name) {
  std::vector<std::string> rels;
  if (os_name == "rhel" || os_name == "lumora") {
    rels = {"etc/yum.repos.d"};
  } else if (os_name == "ubuntu") {
    rels = {"etc/apt/sources.list.d", "etc/apt/sources.list"};
  } else {
    return errors::Fail(errors::Errorf("unsupported OS type: {}", os_name));
  }
  return archiveFilesAndDirectories(root, output_dir, "repo_sources.tgz", PathsInRoot(root, rels),
                                    "Repository configurations");
}

// Unlike the repository step this needs no os_name, as the same two paths are used for every
// flavour.
errors::Status ExtractAndArchiveKernelTunables(const std::string& root,
                                               const std::string& output_dir) {
  return archiveFilesAndDirectories(root, output_dir, "kernel_tunables.tgz",
                                    PathsInRoot(root, {"etc/sysctl.conf", "etc/sysctl.d"}),
                                    "Kernel tunables");
}

errors::Status RunSysPrep(const Context& ctx, const FinalSolveRequest& req) {
  // The archive is scratch: it goes on every way out, a solve that failed or was stopped
  // half-way through writing it included.
  Fd fd;
  // Declared before the solve so that it covers each return below, and after fd so that it is
  // destroyed while fd still exists. It refers to fd because the descriptor is moved in later. The
  // result of unlink is ignored: after a failed solve there may be no file.
  struct CloseAndRemove {
    Fd& fd;
    const std::string& path;
    ~CloseAndRemove() {
      fd = Fd();
      unlink(path.c_str());
    }
  } cleanup{fd, req.archive_name};
  auto resp =
      BuildStateWithSecrets(ctx, req.archive_name, req.local_sources, req.state, req.secrets);
  if (!resp)
    return errors::Fail(
        errors::Errorf("error building final {} state: {}", req.os_name, resp.error()));
  auto opened = OpenArchiveFile(req.archive_name);
  if (!opened) return errors::Fail(errors::Errorf("error opening archive: {}", opened.error()));
  // Moved into the outer fd, so that the cleanup closes the archive before removing it.
  fd = std::move(*opened);

  std::shared_ptr<RootfsMaterialiser> materialiser = req.materialiser;
  // A request that names no materialiser gets the full unpack.
  if (!materialiser) materialiser = std::make_shared<FullRootfsUnpack>();
  auto root = materialiser->Materialise(fd.get());
  if (!root) return errors::Fail(errors::Errorf("error materialising rootfs: {}", root.error()));

  // From here on the build itself has succeeded, so each step runs whatever became of the one
  // before. A failure is logged and the run still returns success, possibly with some outputs
  // missing.
  if (auto s = ExtractSysPrepMetadata(req.archive_name, req.output_dir); !s)
    slog::Warn("Could not extract sysprep metadata", "error", s.error());
  if (auto s = ExtractAndArchiveRepoConfigs(*root, req.output_dir, req.os_name); !s)
    slog::Warn("Could not archive repository configurations", "error", s.error());
  if (auto s = ExtractAndArchiveKernelTunables(*root, req.output_dir); !s)
    slog::Warn("Could not archive kernel tunables", "error", s.error());
  if (slog::Default().Enabled(slog::LevelDebug)) logBuildInfoDebug(&*resp);
  return {};
}

}  // namespace internal::docker
