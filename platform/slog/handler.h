#pragma once
// Records, destinations and the handlers that write records as text or JSON lines.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/slog/level.h"
#include "platform/slog/value.h"

namespace platform::slog {

/// One log event. Without a time, handlers leave the time out.
struct Record {
  std::optional<Time> time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

/// Where a handler writes. Each call carries one whole record; implementations serialise calls
/// from several threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view data) = 0;
  /// Why the destination stopped taking records, for a writer that goes quiet after a failed
  /// write ("<destination>: <why>"); nothing while it takes them.
  virtual std::optional<std::string> Lost() const { return std::nullopt; }
};

/// Writes to a stream that outlives the writer (standard output, a test's string stream).
std::shared_ptr<Writer> NewStreamWriter(std::ostream& out);

/// Writes to a file descriptor as a side output (stdio::SideOutput) that owns it and closes it
/// once nothing writes to it. A record waits for the descriptor's reader until the program is
/// told to stop (stdio::StopWaiting); then it is written if the reader takes it, else dropped.
/// After a write that fails (a full disk, a reader gone) it writes nothing more: the program goes
/// on without its log, and Lost() names the destination as name and why.
std::shared_ptr<Writer> NewFdWriter(int fd, std::string name = "log");

/// Turns records into output. Handlers are immutable; WithAttrs and WithGroup return new ones.
class Handler {
 public:
  virtual ~Handler() = default;
  /// Whether a record of this level would be written.
  virtual bool Enabled(Level level) const = 0;
  /// Writes the record; called only for enabled levels.
  virtual errors::Status Handle(const Record& record) const = 0;
  /// A handler whose records all carry attrs (in the groups opened so far).
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  /// A handler that puts every later attribute into the group name.
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
  /// Why its destination stopped taking records (its writer's Lost()), once it has.
  virtual std::optional<std::string> Lost() const { return std::nullopt; }
};

struct HandlerOptions {
  /// Records below this level are dropped.
  Level level = LevelInfo;
  /// Destination; standard error when absent.
  std::shared_ptr<Writer> writer;
};

/// One line per record: time=... level=... msg=... then key=value pairs, quoted where needed;
/// keys inside groups are joined with ".".
std::shared_ptr<const Handler> NewTextHandler(HandlerOptions options);

/// One JSON object per line: "time", "level", "msg", then the attributes, groups as objects.
std::shared_ptr<const Handler> NewJSONHandler(HandlerOptions options);

/// The process's handler before anything else is installed: lines of the form
/// "2006/01/02 15:04:05 INFO message key=value" at INFO and above.
std::shared_ptr<const Handler> NewPlainHandler(HandlerOptions options);

}  // namespace platform::slog
