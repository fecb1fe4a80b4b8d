#pragma once
// The structured logger: records with a message and key/value attributes, handed to a handler
// that writes them as text or JSON. One logger is the process's default; the free functions
// Debug, Info, Warn and Error log through it.
//
//   slog::Info("feature flag", "flag", name, "enabled", on);
//   auto log = slog::Default().With("variant", id);

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/slog/handler.h"
#include "platform/slog/level.h"
#include "platform/slog/value.h"

namespace platform::slog {

/// The source of record times. An empty clock gives records without a time.
using Clock = std::function<Time()>;

class Logger {
 public:
  /// A logger over handler whose records are stamped by clock (the local time by default).
  explicit Logger(std::shared_ptr<const Handler> handler, Clock clock = &Time::Now);

  const std::shared_ptr<const Handler>& GetHandler() const { return handler_; }

  /// Whether a record at level would be written.
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  /// Logs msg with args: Attrs, or keys each followed by its value.
  template <typename... Args>
  void Log(Level level, std::string_view msg, Args&&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    detail::ArgsToAttrs(attrs, std::forward<Args>(args)...);
    Emit(level, msg, std::move(attrs));
  }
  void LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const {
    if (Enabled(level)) Emit(level, msg, std::move(attrs));
  }

  template <typename... Args>
  void Debug(std::string_view msg, Args&&... args) const {
    Log(LevelDebug, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(std::string_view msg, Args&&... args) const {
    Log(LevelInfo, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(std::string_view msg, Args&&... args) const {
    Log(LevelWarn, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(std::string_view msg, Args&&... args) const {
    Log(LevelError, msg, std::forward<Args>(args)...);
  }

  /// A logger whose records all carry args.
  template <typename... Args>
  Logger With(Args&&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return *this;
    } else {
      std::vector<Attr> attrs;
      detail::ArgsToAttrs(attrs, std::forward<Args>(args)...);
      return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
    }
  }

  /// A logger that puts the attributes of later records and With calls into group name.
  Logger WithGroup(std::string_view name) const;

 private:
  void Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  std::shared_ptr<const Handler> handler_;
  Clock clock_;
};

/// Makes logger the process's default logger.
void SetDefault(Logger logger);

/// Whether SetDefault was called: the program made a log of its own (until then the default
/// logger is a stand-in on standard error).
bool HasDefault();

/// The process's default logger; until SetDefault it writes plain lines to standard error at
/// INFO and above.
Logger Default();

/// Why the default logger's destination stopped taking records ("standard output: Broken
/// pipe"), once it has: the log then goes quiet and the program goes on without it.
std::optional<std::string> Lost();

template <typename... Args>
void Log(Level level, std::string_view msg, Args&&... args) {
  Default().Log(level, msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(std::string_view msg, Args&&... args) {
  Default().Debug(msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(std::string_view msg, Args&&... args) {
  Default().Info(msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(std::string_view msg, Args&&... args) {
  Default().Warn(msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(std::string_view msg, Args&&... args) {
  Default().Error(msg, std::forward<Args>(args)...);
}

}  // namespace platform::slog
