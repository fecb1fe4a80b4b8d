/*
 * Runs build graphs and moves their results to and from the host. A state is marshalled, then
 * solved over a BuildKit connection, with named entries of the working directory as local sources
 * and the output prepared by the caller's hook. Archives are written to replacement files that
 * take their name only on commit, so a failed solve keeps the earlier file. CopyFromllb2Local
 * solves to such a tar and unpacks it. Apart from that, host files can be packed into a gzipped
 * tar that skips refused members but is dropped after a half-written one, and build information is
 * logged without the environment of exec steps.
 */
#include "internal/docker/solve.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/buildkit/buildkit.h"
#include "pkg/file/oserror.h"
#include "pkg/file/untar.h"
#include "platform/buildengine/client/progress.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/fileio/fileio.h"
#include "platform/gocompat/base64.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace llb = platform::buildengine::llb;
namespace bclient = platform::buildengine::client;
namespace fs = std::filesystem;

// A marker wrapped beside the real cause and tested with errors::Is. It separates a failure that
// ruins the whole tar stream from one that costs a single member; the message text itself names
// only the cause.
const errors::Error ErrBrokenArchive = errors::New("the archive is broken");

namespace {

/// The lexical path of target relative to base, as filepath.Rel gives it.
errors::Result<std::string> RelativePath(const std::string& base, const std::string& target) {
  // Works on the text of the paths and never touches the disk. With base /out, the target
  // /out/logs/a.log gives logs/a.log, and /var/x gives ../var/x.
  fs::path b = fs::path(base).lexically_normal(), t = fs::path(target).lexically_normal();
  if (b.is_absolute() != t.is_absolute())
    return errors::Fail(errors::Errorf("Rel: can't make {} relative to {}", target, base));
  fs::path rel = t.lexically_relative(b);
  // An empty result means there is no lexical answer, for example from base ".." to "a", where the
  // name of the directory to come back through is unknown. Equal paths give "." and are not caught
  // here.
  if (rel.empty())
    return errors::Fail(errors::Errorf("Rel: can't make {} relative to {}", target, base));
  // Normalising keeps a trailing slash, so /a/b/ relative to /a arrives as "b/" and is cut to "b".
  std::string s = rel.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ArchiveError(struct archive* a) {
  // libarchive returns null when it has recorded no message, and a std::string must not be built
  // from null.
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

/// Writes e's header. A warning (such as a name that is not UTF-8, kept as it is) still writes
/// it, and the content must follow; an entry the format refuses is left out whole; a fatal
/// failure (the archive's own write) breaks the archive.
errors::Status WriteHeader(struct archive* tar, struct archive_entry* e) {
  const int r = archive_write_header(tar, e);
  // libarchive's codes fall with severity: OK is 0, WARN -20, FAILED -25 and FATAL -30. This
  // comparison therefore accepts success and warnings and leaves the last two for the code below.
  if (r >= ARCHIVE_WARN) return {};
  const errors::Error cause = errors::New(ArchiveError(tar));
  if (r == ARCHIVE_FATAL)
    return errors::Fail(errors::WrapWith(fmt::format("failed to write tar header: {}", cause),
                                         {cause, ErrBrokenArchive}));
  // Without the marker, which tells the caller that the stream is still intact and the next member
  // may follow.
  return errors::Fail(errors::Errorf("failed to write tar header: {}", cause));
}

}  // namespace

// The target is fixed: graphs are marshalled for linux/amd64 whatever machine this runs on.
platform::buildengine::definition::Platform hostMarshalOpts() {
  return {.os = "linux", .architecture = "amd64"};
}

// Each name becomes a mount of the working directory narrowed to that name: in /work, the name
// cache gives the path /work with the include pattern cache. The directory is read at the time of
// the call, a repeated name ends up as one mount, and no names give an empty map.
errors::Result<std::map<std::string, platform::buildengine::session::LocalDir>>
createLocalMountsMap(const std::vector<std::string>& names) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return errors::Fail(errors::Errorf("error getting working directory: {}", ec.message()));
  struct stat st;
  // Yields errno when stat fails, 0 for a directory, and ENOTDIR for anything else that exists.
  int err = stat(cwd.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0)
    return errors::Fail(errors::Errorf("error creating filesystem: {}",
                                       pkg::file::NewPathError("stat", cwd.string(), err)));
  std::map<std::string, platform::buildengine::session::LocalDir> out;
  for (const auto& name : names) {
    // An empty pattern would offer the whole working directory.
    if (name.empty())
      return errors::Fail(errors::Errorf("error getting {} filesystem: {}", name,
                                         errors::New("empty include pattern")));
    out[name] = {.path = cwd.string(), .include_patterns = {name}, .exclude_patterns = {}};
  }
  return out;
}

// The order limits what a failure leaves behind: the graph is marshalled before a connection is
// made, and how.prepare, which may create the output, runs only once both have succeeded. The
// caller supplies the error prefixes and progress texts, and finishing the output after a good
// solve is also its job.
errors::Result<SolveResponse> SolveAndExport(const platform::context::Context& ctx,
                                             const std::vector<std::string>& local_names,
                                             const llb::State& state,
                                             std::vector<std::shared_ptr<Attachable>> attachables,
                                             const SolveExport& how) {
  auto def = state.Marshal(hostMarshalOpts());
  if (!def) return errors::Fail(errors::Errorf("{}: {}", how.marshal_error, def.error()));

  auto client = internal::buildkit::NewBuildKitClient(ctx);
  if (!client) return errors::Fail(errors::Errorf("buildkit client: {}", client.error()));
  // Closes the connection on every return below. It is declared after client and so destroyed
  // first, while the pointer it holds is still valid.
  struct Closer {
    bclient::Client* c;
    ~Closer() { (void)c->Close(); }
  } closer{client->get()};

  auto exported = how.prepare();
  if (!exported) return errors::Fail(exported.error());

  auto locals = createLocalMountsMap(local_names);
  if (!locals)
    return errors::Fail(errors::Errorf("error creating local mounts map: {}", locals.error()));

  bclient::SolveOpt opt;
  opt.exports.push_back(std::move(*exported));
  opt.local_mounts = std::move(*locals);
  opt.session = std::move(attachables);

  auto progress = bclient::ProgressWriter::New(platform::stdio::SideOutput::StandardError(),
                                               "plain", how.progress_desc, how.progress_label);
  if (!progress)
    return errors::Fail(errors::Errorf("error creating progress writer: {}", progress.error()));

  // The result is kept and examined only after the progress writer has finished, so a failed solve
  // also shows its last log lines, where a failing step's own message appears.
  auto resp = (*client)->Solve(*def, opt, &(*progress)->Channel(), ctx.Token());
  (*progress)->Wait();  // every status of the solve is printed before we return, either way
  if (!resp) return errors::Fail(errors::Errorf("{}: {}", how.solve_error, resp.error()));
  return std::move(*resp);
}

// Solves state into a tar at archive. The prepare hook stores the replacement file in the local
// variable, which keeps the descriptor open for the whole solve; the commit afterwards gives the
// file its name. The attachables are handed to the session unchanged.
errors::Result<SolveResponse> BuildStateWithSecrets(
    const platform::context::Context& ctx, const std::string& archive,
    const std::vector<std::string>& local_names, const llb::State& state,
    std::vector<std::shared_ptr<Attachable>> attachables) {
  // The archive appears at its path only whole: a solve that fails or is cut short leaves what
  // was there (a regular file, or nothing), never a part of it.
  std::optional<platform::fileio::AtomicFile> file;
  // The plain display shows each step under the name the engine gives it; the layer's own
  // label ("Baking <archive> layer") is not forced onto the lines.
  auto resp = SolveAndExport(
      ctx, local_names, state, std::move(attachables),
      {.marshal_error = "error marshaling state",
       .solve_error = "error solving docker template",
       .progress_desc = "progressTextDesc",
       .progress_label = archive,
       .prepare = [&]() -> errors::Result<bclient::ExportEntry> {
         auto made = platform::fileio::CreateReplacement(
             archive, platform::fileio::FileMode::KeepExisting(0644));
         if (!made) return errors::Fail(errors::Errorf("error creating archive: {}", made.error()));
         file = std::move(*made);
         // The engine's tar goes to the descriptor of the replacement file; the dest attribute
         // carries the final path, where nothing new appears before the commit.
         return bclient::ExportEntry{.type = "tar",
                                     .attrs = {{"dest", archive}},
                                     .output_fd = file->fd(),
                                     .output_dir = ""};
       }});
  // Returns without a commit, so the unfinished replacement is dropped together with the variable
  // that holds it.
  if (!resp) return resp;
  // A successful solve has run the hook, so this only guards the dereference below; it is reported
  // as closing a bad descriptor.
  if (!file)
    return errors::Fail(errors::Errorf("error closing archive: {}",
                                       pkg::file::NewPathError("close", archive, EBADF)));
  // A scratch archive its caller reads at once and removes: not worth flushing to disk.
  if (auto st = file->Commit(platform::fileio::Sync::kNone); !st)
    return errors::Fail(errors::Errorf("error closing archive: {}", st.error()));
  return resp;
}

errors::Result<SolveResponse> BuildState(const platform::context::Context& ctx,
                                         const std::string& archive,
                                         const std::vector<std::string>& local_names,
                                         const llb::State& state) {
  return BuildStateWithSecrets(ctx, archive, local_names, state, {});
}

llb::State copyToLocalState(const std::string& dir, const std::string& path,
                            const llb::State& state) {
  // The local directory is the base and state the source of the copy. With dir "work" and path
  // "boot/vmlinuz" the file is written to work/boot/vmlinuz in the new state.
  return llb::Local(dir).Copy(state, path, (fs::path(dir) / path).generic_string());
}

// Two steps joined by the tar at archive: BuildState writes it, then it is read back and unpacked
// into dir. The tar is not removed here, neither on success nor on failure.
errors::Status CopyFromllb2Local(const platform::context::Context& ctx, const std::string& dir,
                                 const std::string& path, const std::string& archive,
                                 const llb::State& state) {
  if (auto r = BuildState(ctx, archive, {dir}, copyToLocalState(dir, path, state)); !r)
    return errors::Fail(
        errors::Errorf("error building local state to copy from llb state: {}", r.error()));

  // O_NONBLOCK keeps the open from hanging should the path name a pipe; it makes no difference for
  // a regular file.
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return errors::Fail(errors::Errorf("error opening state tar file: {}",
                                       pkg::file::NewPathError("open", archive, errno)));
  pkg::file::FdReader reader(fd);
  // The three limits bound the total bytes, the bytes of one file and the number of entries that
  // unpacking may produce.
  auto s = pkg::file::UntarWithOptions(reader, dir, false, kCopyMaxTotalBytes, kCopyMaxFileBytes,
                                       kCopyMaxEntries);
  // Closed before the result is looked at, so the error return does not leak the descriptor.
  close(fd);
  if (!s) return errors::Fail(errors::Errorf("error untaring local state tar file: {}", s.error()));
  return {};
}

// Adds one link or regular file under name, with the size, mode and time from st, which the caller
// has already read. An error without ErrBrokenArchive means the member was left out and the
// archive can go on; with it, the stream is unusable.
errors::Status addFileToTar(struct archive* tar, const std::string& path, const std::string& name,
                            const struct stat& st) {
  struct archive_entry* e = archive_entry_new();
  struct EntryFree {
    struct archive_entry* e;
    ~EntryFree() { archive_entry_free(e); }
  } free_entry{e};
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

  if (S_ISLNK(st.st_mode)) {
    // The tree comes from an image: a link is kept as a link, never followed to the host.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    // readlink cuts a long target without an error and adds no terminator, so a result that fills
    // the buffer may be incomplete and is read again with twice the room. A size of 10 starts with
    // 266 bytes and is done after one call; the spare 256 also serve links that report size 0.
    for (;;) {
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0)
        return errors::Fail(errors::Errorf("failed to open file: {}",
                                           pkg::file::NewPathError("readlink", path, errno)));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    return WriteHeader(tar, e);
  }
  // Refused before a header is written, so a socket, pipe or device costs only its own entry.
  if (!S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("failed to open file: {}",
                                       errors::Errorf("{} is not a regular file or link", path)));

  // The path may have changed since st was taken. O_NOFOLLOW refuses a link that now stands there,
  // O_NONBLOCK avoids waiting on a pipe, and the fstat below checks the type of what was really
  // opened.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return errors::Fail(
        errors::Errorf("failed to open file: {}", pkg::file::NewPathError("open", path, errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode))
    return errors::Fail(errors::Errorf("failed to open file: {}",
                                       errors::Errorf("{} is not a regular file", path)));

  archive_entry_set_filetype(e, AE_IFREG);
  // Keeps the permission bits along with setuid, setgid and sticky, and drops the type bits:
  // 0100644 becomes 0644.
  archive_entry_set_perm(e, st.st_mode & 07777);
  // Taken from st and not from the later fstat, because the copy loop counts down from the same
  // number; header and content must agree.
  archive_entry_set_size(e, st.st_size);
  if (auto s = WriteHeader(tar, e); !s) return s;
  // Exactly the size in the header: a file that grew is cut, one that shrank is padded. Once the
  // header is out, content that cannot follow whole breaks the archive.
  auto broken = [](errors::Error cause) {
    return errors::Fail(errors::WrapWith(fmt::format("failed to write file to tar: {}", cause),
                                         {cause, ErrBrokenArchive}));
  };
  int64_t left = st.st_size;
  char buf[1 << 16];
  while (left > 0) {
    // Never asks for more than is left, so a file that grew cannot overrun its header. A size of
    // 100000 is read as 65536 and then 34464 bytes when the reads come back full.
    ssize_t n = read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return broken(pkg::file::NewPathError("read", path, errno));
    // The file ended early. libarchive fills the rest of the member with zero bytes when the entry
    // is finished, so the next header still lands in the right place.
    if (n == 0) break;
    if (archive_write_data(tar, buf, static_cast<size_t>(n)) < 0)
      return broken(errors::New(ArchiveError(tar)));
    left -= n;
  }
  return {};
}

// Packs the given files and directory trees into out_dir/archive_name, with member names relative
// to base. Absent or unreadable paths are logged and skipped. If nothing could be added, the call
// succeeds without creating an archive, and one from an earlier run stays as it was.
errors::Status archiveFilesAndDirectories(const std::string& base, const std::string& out_dir,
                                          const std::string& archive_name,
                                          const std::vector<std::string>& paths,
                                          const std::string& label) {
  const std::string archive_path = (fs::path(out_dir) / archive_name).string();
  // The archive appears at its path only whole: until then it has no name there, and an archive
  // broken or cut short (a crash included) leaves nothing.
  auto file = platform::fileio::CreateReplacement(archive_path,
                                                  platform::fileio::FileMode::KeepExisting(0644));
  if (!file) return errors::Fail(errors::Errorf("failed to create archive file: {}", file.error()));

  struct archive* tar = archive_write_new();
  // Declared after file and therefore freed before it: freeing an archive that is still open can
  // write its tail, which needs the descriptor to be open.
  struct ArchiveFree {
    struct archive* a;
    ~ArchiveFree() { archive_write_free(a); }
  } free_tar{tar};
  // Restricted pax writes plain ustar headers and adds extended ones only for members that ustar
  // cannot describe.
  archive_write_set_format_pax_restricted(tar);
  archive_write_set_format_option(tar, "pax", "hdrcharset",
                                  "BINARY");  // names are bytes, as on disk
  archive_write_add_filter_gzip(tar);
  if (archive_write_open_fd(tar, file->fd()) != ARCHIVE_OK)
    return errors::Fail(
        errors::Errorf("failed to create archive file: {}", errors::New(ArchiveError(tar))));

  int added = 0;
  // A member whose header went out without its whole content: the archive is given up.
  std::optional<errors::Error> broken;
  // Sorts the outcomes of addFileToTar: success is counted, a refused member is logged and
  // forgotten, and a ruined stream is remembered in broken, which both the path loop and the
  // directory walk check in order to stop.
  auto add = [&](const std::string& host, const std::string& name, const struct stat& st) {
    if (auto s = addFileToTar(tar, host, name, st); !s) {
      if (errors::Is(s.error(), ErrBrokenArchive))
        broken = s.error();
      else
        slog::Warn("Failed to add file to tar", "file", host, "error", s.error());
    } else {
      ++added;
    }
  };

  for (const auto& p : paths) {
    if (broken) break;
    struct stat st;
    // lstat does not follow links, so a path that is itself a link is stored as one and not walked
    // as a directory.
    if (lstat(p.c_str(), &st) != 0) {
      // Saved at once, since the logging calls below may change errno.
      int err = errno;
      if (err == ENOENT)
        slog::Debug(label + " path does not exist", "path", p);
      else
        slog::Warn(fmt::format("Could not stat {} path", label), "path", p, "error",
                   pkg::file::NewPathError("lstat", p, err));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto walked = platform::buildengine::fsutil::Walk(
          p,
          [&](const std::string& rel,
              const struct stat& est) -> errors::Result<platform::buildengine::fsutil::WalkAction> {
            // Directories are entered but get no member of their own, so an empty one leaves no
            // trace in the archive.
            if (S_ISDIR(est.st_mode)) return platform::buildengine::fsutil::WalkAction::Continue;
            // The walk reports paths relative to p, while members are named relative to base. With
            // base /out, p /out/logs and rel a/b.log, the host path is /out/logs/a/b.log and the
            // member logs/a/b.log.
            std::string host = (fs::path(p) / rel).string();
            auto name = RelativePath(base, host);
            if (!name)
              return errors::Fail(errors::Errorf("failed to get relative path: {}", name.error()));
            add(host, *name, est);
            // An error is the way to end the walk early. The check after the walk stays silent
            // about it, because it is returned once the path loop has ended.
            if (broken) return errors::Fail(*broken);
            return platform::buildengine::fsutil::WalkAction::Continue;
          });
      // Other walk errors cost only the rest of this directory: members already added stay, and
      // the next path is still tried.
      if (!walked && !broken)
        slog::Warn(fmt::format("Error walking {} directory", label), "dir", p, "error",
                   walked.error());
      continue;
    }
    auto name = RelativePath(base, p);
    if (!name) {
      slog::Warn("Failed to get relative path for file", "file", p, "error", name.error());
      continue;
    }
    add(p, *name, st);
  }
  if (broken) return errors::Fail(errors::Errorf("failed to write archive file: {}", *broken));

  // Closing writes the end of the tar stream and the gzip trailer: a failure there loses data.
  const bool closed = archive_write_close(tar) == ARCHIVE_OK;
  // Tested before the result of closing, so an empty run counts as success whatever closing gave.
  // Returning here skips the commit, and the replacement never gets its name.
  if (added == 0) {
    slog::Info(fmt::format("No {} files found to archive", label));
    return {};
  }
  if (!closed)
    return errors::Fail(
        errors::Errorf("failed to close archive file: {}", errors::New(ArchiveError(tar))));
  if (auto s = file->Commit(); !s)
    return errors::Fail(errors::Errorf("failed to close archive file: {}", s.error()));
  slog::Info(label + " archived", "path", archive_path, "files", added);
  return {};
}

// Builds a new object instead of trimming the old one, so top-level keys other than frontend and
// ops are dropped. An operation keeps its fields except exec.meta.env: one with args and env in
// its meta comes out with args alone.
errors::Result<std::string> SanitiseBuildInfo(const std::string& json) {
  // Encoding recurses once per level: refuse what would exhaust the stack, as Go's decoder does.
  constexpr int kMaxDepth = 10000;
  int deepest = 0;
  // The callback keeps every value and only records the greatest depth seen. The final false turns
  // off exceptions, so bad input comes back as a discarded value, which is the first thing checked
  // below.
  nlohmann::json in = nlohmann::json::parse(
      json,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        deepest = std::max(deepest, depth);
        return true;
      },
      false);
  auto fail = [](std::string why) {
    return errors::Fail(
        errors::Errorf("buildinfo unmarshal failed: {}", errors::New(std::move(why))));
  };
  if (in.is_discarded()) return fail("invalid JSON");
  if (deepest > kMaxDepth) return fail("exceeded max depth");
  if (!in.is_object()) return fail("build information is not an object");
  nlohmann::json out = nlohmann::json::object();
  // Null counts as absent and an empty string is left out, while another type rejects the whole
  // document. The ops list below treats null the same way but is always written, as an empty list
  // if need be.
  if (auto it = in.find("frontend"); it != in.end() && !it->is_null()) {
    if (!it->is_string()) return fail("frontend is not a string");
    if (!it->get_ref<const std::string&>().empty()) out["frontend"] = *it;
  }
  nlohmann::json ops = nlohmann::json::array();
  if (auto it = in.find("ops"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return fail("ops is not a list");
    for (const auto& op : *it) {
      if (!op.is_object()) return fail("an operation is not an object");
      nlohmann::json clean = op;
      if (auto exec = clean.find("exec"); exec != clean.end() && exec->is_object())
        if (auto meta = exec->find("meta"); meta != exec->end() && meta->is_object())
          meta->erase("env");
      ops.push_back(std::move(clean));
    }
  }
  out["ops"] = std::move(ops);
  // Compact output with non-ASCII text kept as it is; the replace handler substitutes invalid
  // UTF-8, where the default handler would throw.
  std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text;
}

void logBuildInfoDebug(const SolveResponse* resp) {
  if (!resp) return;
  std::string encoded;
  if (auto it = resp->exporter_response.find("containerimage.buildinfo");
      it != resp->exporter_response.end())
    encoded = it->second;
  auto base64 = platform::gocompat::Base64Decode(encoded);
  if (!base64) {
    slog::Warn("Could not decode base64 buildinfo", "error", base64.error());
    return;
  }
  const std::string& decoded = *base64;
  // The decoded text itself is not logged on any path: a failure here gives a warning with a fixed
  // reason, and success logs only the cleaned copy.
  auto clean = SanitiseBuildInfo(decoded);
  if (!clean) {
    slog::Warn("buildinfo sanitisation failed; skipping debug log to avoid credential leakage",
               "error", clean.error());
    return;
  }
  slog::Debug("Build info", "buildinfo", *clean);
}

}  // namespace internal::docker
