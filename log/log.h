#pragma once
// The plug-in runtime's leveled logger, the twin of the cluster client's (pkg/log): type
// indicators in front of messages ("[i] ", "[!] ", "[x] ", "[ok] "), a time-stamped header,
// replaceable output streams and a threshold read from OZV_CLI_LOG_LEVEL when it is made.
// (The namespace is runtimelog: a namespace named log would clash with the C library's log.)

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/log/basic_logger.h"

namespace runtimelog {

using pkg::log::FormatMsg;
using pkg::log::Msg;
using pkg::log::Value;

struct RuntimeTraits {
  static constexpr bool kHasSuccess = true;
  static std::string_view Indicator(std::string_view type);
  /// The local time as RFC 3339 without fractions, then a blank.
  static std::string Header(std::string_view type, const std::source_location& loc);
  static void Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                    std::string_view type);
};

using Logger = pkg::log::BasicLogger<RuntimeTraits>;

class Writer {
 public:
  void SetFile(std::string path) { log_file_ = std::move(path); }
  void SetAuditLog(std::string path) { audit_file_ = std::move(path); }
  void QuietMode(bool quiet) { quiet_ = quiet; }
  void ShowTimestamp(bool show) { show_timestamp_ = show; }
  /// Streams for OUTPUT lines and for the others; nullptr gives the process's own.
  void SetStdout(std::ostream* out) { stdout_ = out; }
  void SetStderr(std::ostream* err) { stderr_ = err; }
  /// Sets the writer's verbosity and raises the package's file verbosity to it when higher.
  void SetVerbosity(std::int32_t verbosity);

  /// Copies header+line to the audit file (levels below 9) and, when the file verbosity is at
  /// least `level`, to the log file; shows the line on the console unless quiet or not enabled,
  /// with its header when timestamps are shown (not for OUTPUT). Returns the line's length.
  std::size_t Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                    std::string_view type);

 private:
  std::string log_file_;
  std::int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string audit_file_;
  bool show_timestamp_ = false;
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
};

/// A logger whose threshold is OZV_CLI_LOG_LEVEL read as an unsigned 32-bit number; 3 when
/// unset or empty; 3 after "invalid value "<v>" for OZV_CLI_LOG_LEVEL" on standard error when
/// unreadable.
Logger NewLogger();
/// The indicator of a log type, "" for a type without one.
std::string_view GetLogTypeIndicator(std::string_view type);

/// The package's logger and writer, made at start.
Logger& GetLogger();
Writer& GetWriter();
/// The package's file verbosity: 4 at start, raised by SetVerbosity.
std::int32_t FileVerbosity();

}  // namespace runtimelog
