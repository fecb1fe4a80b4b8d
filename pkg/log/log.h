#pragma once
// The cluster client's leveled logger: one line per message with an optional name prefix and
// key/value pairs, shown on standard error (standard output for OUTPUT) when its level is
// enabled, and copied with a header ("I0514 09:12:41.123456 file.cpp:42] ") to a log file, an
// audit file and a channel of JSON updates.

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/basic_logger.h"

namespace pkg::log {

struct ClientTraits {
  static constexpr bool kHasSuccess = false;
  static std::string_view Indicator(std::string_view) { return ""; }
  /// "%c%02d%02d %02d:%02d:%02d.%06d %s:%d] ": the type's first letter, the local time, the
  /// caller's file name and line.
  static std::string Header(std::string_view type, const std::source_location& loc);
  static void Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                    std::string_view type);
};

using Logger = BasicLogger<ClientTraits>;

/// Receives the JSON updates of a writer; it is called on the logging thread and the logger
/// waits until it returns.
using LogChannel = std::function<void(std::string update)>;

class Writer {
 public:
  void SetFile(std::string path) { log_file_ = std::move(path); }
  void SetAuditLog(std::string path) { audit_file_ = std::move(path); }
  void SetChannel(LogChannel channel) { channel_ = std::move(channel); }
  void QuietMode(bool quiet) { quiet_ = quiet; }
  /// Sets the writer's verbosity and raises the package's file verbosity to it when higher.
  void SetVerbosity(std::int32_t verbosity);

  /// Copies header+line to the audit file; to the log file and the channel when the file
  /// verbosity is at least `level`; shows the line alone on the console unless quiet or not
  /// enabled. Returns the line's length.
  std::size_t Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                    std::string_view type);
  /// Sends a progress update on the channel, if there is one.
  void SendProgressUpdate(const std::string& status, const std::string& current_phase,
                          const std::vector<std::string>& total_phases);

 private:
  std::string log_file_;
  LogChannel channel_;
  std::int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string audit_file_;
};

/// A logger with every field empty: no threshold (every level shown), level 0.
Logger NewLogger();
/// The package's logger and writer, made at start.
Logger& GetLogger();
Writer& GetWriter();
/// The package's file verbosity: 4 at start, raised by SetVerbosity.
std::int32_t FileVerbosity();

/// The package logger at `level`.
inline Logger V(std::int32_t level) { return GetLogger().V(level); }
template <typename... KV>
void Info(Msg msg, const KV&... kv) {
  GetLogger().Info(msg, kv...);
}
template <typename... Args>
void Infof(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) {
  GetLogger().Print(Msg(fmt::format(f.format, std::forward<Args>(args)...), f.loc), std::nullopt, "INFO", {});
}

/// Writes bytes to standard error.
void ForceWriteToStdErr(std::string_view bytes);

/// Replaces the clock of the headers (tests).
void SetNowForTesting(std::chrono::system_clock::time_point (*now)());
/// Puts the package's file verbosity back to its value at start (tests: a process runs many).
void ResetFileVerbosityForTesting();

}  // namespace pkg::log
