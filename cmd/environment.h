#pragma once
// What a bake command sets up before it runs: the process's structured logger (format, level,
// destination) and the working directory's cache folder. Shared by the image baker's own root
// and by the plug-in that carries its bake command.

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/slog/handler.h"
#include "platform/slog/level.h"

namespace cmd {

/// The log formats, in the order the messages list them.
const std::vector<std::string>& AllowedLogFormats();

/// Nothing when format is one of the allowed ones (compared exactly); else
/// "unsupported output format: must be one of [plain json]", wrapping the sentinel.
platform::errors::Status CheckLogFormat(const std::string& format);

/// A level name (DEBUG, INFO, WARN, ERROR in any case) with an optional signed offset; else
/// "log level <text> not supported: <cause>".
platform::errors::Result<platform::slog::Level> ParseLogLevel(const std::string& text);

/// How a command logs: the --log-format, --log-level and --log-file it was given.
struct LogOptions {
  std::string format;  ///< "json" or "plain" (CheckLogFormat)
  platform::slog::Level level = platform::slog::LevelInfo;
  std::string path;  ///< empty: standard output
};

/// Makes the command's log the process's default: a JSON ("json") or key=value ("plain") logger
/// at its level on standard output for an empty path, else on the file, opened for appending and
/// created with mode 0600 when missing. A FIFO nobody reads is refused at once instead of
/// blocking the run; the log waits for a reader that takes nothing until the program is told to
/// stop (NewFdWriter). With lock_work_folder (a bake, or what empties the cache) the working
/// directory is locked first (pkg::cache::LockWorkFolder), recording where the log goes. A
/// command refused the directory writes nothing to the log of the process that holds it: when
/// its log would go to the same file (or pipe, or terminal) it makes none, and its failure is
/// reported on standard error alone; else its log is made and takes the refusal's ERROR record
/// as any failure's. Errors: "error opening log file <path>: <cause>", and LockWorkFolder's.
platform::errors::Status StartLog(const LogOptions& options, bool lock_work_folder);

/// Fails with "error writing the log to <destination>: <why>" once the default logger's
/// destination has stopped taking records (the log goes quiet then, and the command goes on
/// without it): the end of a command whose log is part of what it was asked for.
platform::errors::Status LogWritten();

/// Creates the folder "cache" in the working directory (mode 0755); an existing directory is
/// fine, a link there is refused. Errors: "error creating cache folder: <cause>".
platform::errors::Status CreateCacheFolder();

/// Logs "clearing cache" and empties the cache folder. Errors: "error clearing cache: <cause>".
platform::errors::Status ClearCacheFolder();

}  // namespace cmd
