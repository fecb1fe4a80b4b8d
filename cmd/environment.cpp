#include "cmd/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/cache/cache.h"
#include "pkg/errortypes/errortypes.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/slog/logger.h"

namespace cmd {

namespace errors = platform::errors;
namespace slog = platform::slog;

const std::vector<std::string>& AllowedLogFormats() {
  static const std::vector<std::string> formats{"plain", "json"};
  return formats;
}

errors::Status CheckLogFormat(const std::string& format) {
  for (const auto& f : AllowedLogFormats())
    if (f == format) return {};
  std::string list;
  for (const auto& f : AllowedLogFormats()) list += (list.empty() ? "" : " ") + f;
  return errors::Fail(
      errors::Errorf("{}: must be one of [{}]", pkg::errortypes::ErrUnsupportedOutputFormat, list));
}

errors::Result<slog::Level> ParseLogLevel(const std::string& text) {
  auto level = slog::ParseLevel(text);
  if (!level)
    return errors::Fail(errors::Errorf("log level {} not supported: {}", text, level.error()));
  return *level;
}

namespace {

struct LogDestination {
  int fd = -1;
  std::string name;
};

errors::Result<LogDestination> OpenLogDestination(const std::string& path) {
  if (path.empty()) {
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
      return errors::Fail(
          errors::Errorf("error opening log file {}: {}", path,
                         platform::fileio::NewPathError("dup", "/dev/stdout", errno)));
    return LogDestination{fd, "standard output"};
  }
  // The log names the bake's paths and images: a file made for it is the user's alone.
  auto fd = platform::fileio::OpenAppending(path, 0600);
  if (!fd) return errors::Fail(errors::Errorf("error opening log file {}: {}", path, fd.error()));
  return LogDestination{*fd, path};
}

std::optional<pkg::cache::FileID> FileOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return pkg::cache::FileID{st.st_dev, st.st_ino};
}

void InstallLogger(const LogOptions& options, const LogDestination& to) {
  slog::HandlerOptions handler{.level = options.level, .writer = slog::NewFdWriter(to.fd, to.name)};
  slog::SetDefault(slog::Logger(options.format == "json"
                                    ? slog::NewJSONHandler(std::move(handler))
                                    : slog::NewTextHandler(std::move(handler))));
}

}  // namespace

errors::Status StartLog(const LogOptions& options, bool lock_work_folder) {
  auto to = OpenLogDestination(options.path);
  if (!to) return errors::Fail(to.error());
  if (!lock_work_folder) {
    InstallLogger(options, *to);
    return {};
  }
  // The log is made the default only once the lock is decided: a bake refused the directory must
  // not write into the holder's log, which the holder named in the lock file.
  const auto file = FileOf(to->fd);
  auto locked = pkg::cache::LockWorkFolder(file);
  if (!locked && errors::Is(locked.error(), pkg::errortypes::ErrFolderInUse) && file &&
      pkg::cache::HolderLog() == file) {
    ::close(to->fd);
    return locked;
  }
  InstallLogger(options, *to);
  return locked;
}

errors::Status LogWritten() {
  auto lost = slog::Lost();
  if (!lost) return {};
  return errors::Fail(errors::Errorf("error writing the log to {}", *lost));
}

errors::Status CreateCacheFolder() {
  // The bake writes into the folder and --no-cache empties it: a link there would lead both to
  // the folder it names.
  if (auto st = platform::fileio::MkdirAll(pkg::cache::kFolder, 0755,
                                           platform::fileio::FinalLink::kRefuse);
      !st)
    return errors::Fail(errors::Errorf("error creating cache folder: {}", st.error()));
  return {};
}

errors::Status ClearCacheFolder() {
  slog::Info("clearing cache");
  if (auto st = pkg::cache::Clear(); !st)
    return errors::Fail(errors::Errorf("error clearing cache: {}", st.error()));
  return {};
}

}  // namespace cmd
