/*
 * Builds log records and passes them to a handler, and holds the process's default logger. Emit
 * checks no level itself; Log and LogAttrs do so before calling it. The default logger and its
 * flag are guarded by one mutex.
 */
#include "platform/slog/logger.h"

#include <mutex>

namespace platform::slog {

Logger::Logger(std::shared_ptr<const Handler> handler, Clock clock)
    : handler_(std::move(handler)), clock_(std::move(clock)) {}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(name), clock_);
}

void Logger::Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Record r;
  if (clock_) r.time = clock_();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  // Value::Group already drops empty groups nested in a group, so only the top level needs
  // filtering.
  std::erase_if(r.attrs, [](const Attr& a) { return a.value.kind() == Kind::Group && a.value.AsGroup().empty(); });
  // A failing destination has nowhere to report to; the record is lost.
  (void)handler_->Handle(r);
}

namespace {

std::mutex default_mu;
bool default_set = false;

// Callers hold default_mu while they use the reference.
Logger& DefaultSlot() {
  static Logger logger(NewPlainHandler({}));
  return logger;
}

}  // namespace

void SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
  default_set = true;
}

bool HasDefault() {
  std::lock_guard lock(default_mu);
  return default_set;
}

// Returns a copy, so the lock is released before the caller logs through it.
Logger Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

std::optional<std::string> Lost() { return Default().GetHandler()->Lost(); }

}  // namespace platform::slog
