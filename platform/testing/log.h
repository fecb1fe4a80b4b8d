#pragma once
// Collects what the process's default logger writes while a test runs.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/gocompat/strconv.h"
#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace platform::testing {

/// Until the end of the scope, the default logger writes its records from level (DEBUG unless
/// given) up as text without times to a string; then the logger there was before is back. The
/// string may be read while other threads log.
class CapturedLog {
 public:
  explicit CapturedLog(slog::Level level = slog::LevelDebug) : saved_(slog::Default()) {
    slog::SetDefault(
        slog::Logger(slog::NewTextHandler({.level = level, .writer = text_}), nullptr));
  }
  ~CapturedLog() { slog::SetDefault(saved_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// What was written so far.
  std::string str() const {
    std::lock_guard lock(text_->mu);
    return text_->text;
  }
  /// Replaces what was written so far, as std::ostringstream::str does.
  void str(const std::string& text) {
    std::lock_guard lock(text_->mu);
    text_->text = text;
  }

 private:
  struct Text final : slog::Writer {
    errors::Status Write(std::string_view data) override {
      std::lock_guard lock(mu);
      text.append(data);
      return {};
    }
    std::mutex mu;
    std::string text;
  };

  slog::Logger saved_;
  std::shared_ptr<Text> text_ = std::make_shared<Text>();
};

/// The last record of a log in format ("json" or "plain") is one ERROR record whose message is
/// message, as a failed command's log ends.
inline void ExpectLastRecordIsTheError(const std::string& log, const std::string& format,
                                       const std::string& message) {
  std::istringstream lines(log);
  std::string last;
  for (std::string l; std::getline(lines, l);) last = l;
  if (format == "json") {
    const auto record = nlohmann::json::parse(last, nullptr, false);
    ASSERT_TRUE(record.is_object()) << last;
    EXPECT_EQ(record.value("level", ""), "ERROR") << last;
    EXPECT_EQ(record.value("msg", ""), message) << last;
  } else {
    EXPECT_TRUE(last.ends_with(" level=ERROR msg=" + gocompat::Quote(message))) << last;
  }
}

}  // namespace platform::testing
