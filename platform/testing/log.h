#pragma once
// Collects what the process's default logger writes while a test runs.

#include <sstream>
#include <string>

#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace platform::testing {

/// Until the end of the scope, the default logger writes its records from DEBUG up as text
/// without times to a string; then the logger there was before is back.
class CapturedLog {
 public:
  CapturedLog() : saved_(slog::Default()) {
    slog::SetDefault(slog::Logger(
        slog::NewTextHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(out_)}),
        nullptr));
  }
  ~CapturedLog() { slog::SetDefault(saved_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// What was written so far.
  std::string str() const { return out_.str(); }
  /// Replaces what was written so far, as std::ostringstream::str does.
  void str(const std::string& text) { out_.str(text); }

 private:
  slog::Logger saved_;
  std::ostringstream out_;
};

}  // namespace platform::testing
