/*
 * Formats log headers and passes each finished line to a process-wide writer, which sends it to up
 * to four places: audit file, log file, JSON channel and console. A logger asks
 * ClientTraits::Header for the header, and ClientTraits::Write forwards it with the line to the
 * writer from GetWriter. Each destination has its own condition, so a line hidden on the console
 * can still reach the files. The file verbosity and the clock are variables of this translation
 * unit, shared by all Writer objects; replacing a Writer does not reset them.
 */
#include "pkg/log/log.h"

#include <ctime>
#include <iostream>

#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"

namespace pkg::log {

namespace {

constexpr std::int32_t kStartFileVerbosity = 4;
std::int32_t file_verbosity = kStartFileVerbosity;
std::chrono::system_clock::time_point (*now_func)() = &std::chrono::system_clock::now;

// The result points into `path`, so it must not outlive it. "a/b.cpp" gives "b.cpp"; a path
// without a slash comes back whole.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads the type back from the header's first letter, so the header must come first in the text. A
// header made from an empty type starts with a space and gives "UNKNOWN", as does an empty line.
std::string LogTypeOf(std::string_view full_line) {
  switch (full_line.empty() ? '\0' : full_line.front()) {
    case 'E':
      return "ERROR";
    case 'F':
      return "FATAL";
    case 'I':
      return "INFO";
    case 'W':
      return "WARN";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

std::string ClientTraits::Header(std::string_view type, const std::source_location& loc) {
  auto now = now_func();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // The remainder takes the sign of the count, so a time before 1970 gives a negative one: -1
  // becomes 999999, which fits the six-digit field.
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string_view file = loc.file_name();
  int line = static_cast<int>(loc.line());
  if (file.empty()) {
    file = "???";
    line = 1;
  }
  return fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {}:{}] ", type.empty() ? ' ' : type.front(), tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, BaseName(file), line);
}

void ClientTraits::Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                         std::string_view type) {
  GetWriter().Write(header, line, enabled, level, type);
}

void Writer::SetVerbosity(std::int32_t verbosity) {
  verbosity_ = verbosity;
  // The file verbosity only rises here: from 4, a call with 2 leaves it at 4 and a call with 6
  // makes it 6.
  if (verbosity > file_verbosity) file_verbosity = verbosity;
}

std::size_t Writer::Write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
                          std::string_view type) {
  std::string full = std::string(header) + std::string(line);
  // The audit copy comes before the level test, so it takes lines of every level.
  if (!audit_file_.empty()) AppendToFile(audit_file_, full, 0755);
  if (file_verbosity >= level) {
    if (!log_file_.empty()) AppendToFile(log_file_, full, 0755);
    if (channel_) {
      nlohmann::ordered_json data = nlohmann::ordered_json::object();
      if (!full.empty()) data["message"] = full;
      data["logType"] = LogTypeOf(full);
      channel_(platform::gojson::Marshal({{"type", "log"}, {"data", data}}));
    }
  }
  // The console gets each line that holds what a terminal would act on (a server's text, say)
  // quoted; the files keep the line as it was logged.
  if (!quiet_ && enabled) {
    if (type == "OUTPUT")
      std::cout << platform::gocompat::QuoteLinesIfUnprintable(line) << std::flush;
    else
      std::cerr << platform::gocompat::QuoteLinesIfUnprintable(line) << std::flush;
  }
  // The header is not counted, and the result is the same whichever destinations took the line.
  return line.size();
}

void Writer::SendProgressUpdate(const std::string& status, const std::string& current_phase,
                                const std::vector<std::string>& total_phases) {
  if (!channel_) return;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  if (!status.empty()) data["status"] = status;
  if (!current_phase.empty()) data["currentPhase"] = current_phase;
  if (!total_phases.empty()) data["totalPhases"] = total_phases;
  channel_(platform::gojson::Marshal({{"type", "progress"}, {"data", data}}));
}

Logger NewLogger() { return Logger(); }

Logger& GetLogger() {
  static Logger logger = NewLogger();
  return logger;
}

Writer& GetWriter() {
  static Writer writer;
  return writer;
}

std::int32_t FileVerbosity() { return file_verbosity; }

void ForceWriteToStdErr(std::string_view bytes) { std::cerr << bytes << std::flush; }

void SetNowForTesting(std::chrono::system_clock::time_point (*now)()) { now_func = now; }

void ResetFileVerbosityForTesting() { file_verbosity = kStartFileVerbosity; }

}  // namespace pkg::log
