/*
 * Formats log lines and sends them to an audit file, a log file and the console, each under its
 * own condition. RuntimeTraits supplies the indicator and header and passes finished lines to the
 * one Writer behind GetWriter. The logger's threshold comes from the environment when the logger
 * is made, while file_verbosity is shared by all Writers and decides what reaches the log file.
 */
#include "log/log.h"

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <iostream>

#include "platform/gocompat/strconv.h"

namespace runtimelog {

namespace {

std::int32_t file_verbosity = 4;
constexpr std::int32_t kDefaultThreshold = 3;
constexpr std::string_view kLevelVariable = "OZV_CLI_LOG_LEVEL";

std::int32_t ThresholdFromEnvironment() {
  // getenv needs a terminated C string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(kLevelVariable).c_str());
  if (!v || !*v) return kDefaultThreshold;
  auto n = platform::gocompat::ParseUint(v, 10, 32);
  if (!n) {
    std::cerr << fmt::format("invalid value {} for {}\n", platform::gocompat::Quote(v), kLevelVariable) << std::flush;
    return kDefaultThreshold;
  }
  // Values above 2147483647 wrap to negative ones: 4294967295 becomes -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
}

}  // namespace

std::string_view GetLogTypeIndicator(std::string_view type) {
  if (type == "INFO") return "[i] ";
  if (type == "WARN") return "[!] ";
  if (type == "ERROR") return "[x] ";
  if (type == "SUCCESS") return "[ok] ";
  return "";
}

std::string_view RuntimeTraits::Indicator(std::string_view type) { return GetLogTypeIndicator(type); }

std::string RuntimeTraits::Header(std::string_view, const std::source_location&) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is taken off beforehand so that both divisions work on a positive number: -12600
    // seconds gives "-03:30".
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

void RuntimeTraits::Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                          std::string_view type) {
  GetWriter().Write(header, line, enabled, level, type);
}

void Writer::SetVerbosity(std::int32_t verbosity) {
  verbosity_ = verbosity;
  // The shared value is only ever raised, so a Writer with a lower verbosity cannot reduce what
  // another one asked for.
  if (verbosity > file_verbosity) file_verbosity = verbosity;
}

std::size_t Writer::Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                          std::string_view type) {
  std::string full = std::string(header) + std::string(line);
  // Neither quiet mode, enabled nor the verbosity holds back the audit copy; only the level does.
  if (!audit_file_.empty() && level < 9) pkg::log::AppendToFile(audit_file_, full, 0755);
  if (file_verbosity >= level && !log_file_.empty()) pkg::log::AppendToFile(log_file_, full, 0755);
  if (!quiet_ && enabled) {
    // OUTPUT lines stay without a header even when timestamps are shown.
    std::string_view shown = show_timestamp_ && type != "OUTPUT" ? std::string_view(full) : line;
    std::ostream& os = type == "OUTPUT" ? (stdout_ ? *stdout_ : std::cout) : (stderr_ ? *stderr_ : std::cerr);
    // The console gets each line that holds what a terminal would act on quoted; the files keep
    // the line as it was logged.
    os << platform::gocompat::QuoteLinesIfUnprintable(shown) << std::flush;
  }
  // The header is not counted, and the result is the same when nothing was written.
  return line.size();
}

Logger NewLogger() { return Logger(std::make_shared<std::int32_t>(ThresholdFromEnvironment())); }

Logger& GetLogger() {
  // Made on the first call, so later changes to the environment variable do not affect this
  // logger.
  static Logger logger = NewLogger();
  return logger;
}

Writer& GetWriter() {
  static Writer writer;
  return writer;
}

std::int32_t FileVerbosity() { return file_verbosity; }

}  // namespace runtimelog
