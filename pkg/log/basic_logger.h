#pragma once
// The leveled logger that the client logger (pkg/log) and the runtime logger (log) share. A
// logger is a value: copies are cheap and made by V, WithName, WithValues and the like; only
// the threshold is shared between a logger and its copies. `Traits` gives the flavour: the
// header of a line, the indicator put in front of messages and the writer that receives lines.

#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/log/line.h"

namespace pkg::log {

/// A message with the place it is logged from.
struct Msg {
  std::string_view text;
  std::source_location loc;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

/// A format string with the place it is logged from.
template <typename... Args>
struct FormatMsg {
  fmt::format_string<Args...> format;
  std::source_location loc;

  template <typename S>
  consteval FormatMsg(const S& s, std::source_location l = std::source_location::current()) : format(s), loc(l) {}
};

template <typename Traits>
class BasicLogger {
 public:
  BasicLogger() = default;
  explicit BasicLogger(std::shared_ptr<std::int32_t> threshold) : threshold_(std::move(threshold)) {}

  /// Whether this logger's level is shown on the console: no threshold, or level <= threshold.
  bool Enabled() const { return !threshold_ || *threshold_ >= level_; }

  BasicLogger V(std::int32_t level) const { return CloneWithLevel(level); }
  BasicLogger CloneWithLevel(std::int32_t level) const {
    BasicLogger l = *this;
    l.level_ = level;
    return l;
  }
  BasicLogger Clone() const { return *this; }
  /// Kept for callers that wrap the logger; the place of a message is the caller's source
  /// location, whatever the depth.
  BasicLogger WithCallDepth(int depth) const {
    BasicLogger l = *this;
    l.call_depth_ = depth;
    return l;
  }
  /// The prefix becomes "<prefix>/<name>", or the name when there was none.
  BasicLogger WithName(std::string_view name) const {
    BasicLogger l = *this;
    l.prefix_ = l.prefix_.empty() ? std::string(name) : l.prefix_ + "/" + std::string(name);
    return l;
  }
  BasicLogger WithValues(std::vector<Value> pairs) const {
    BasicLogger l = *this;
    l.values_.insert(l.values_.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    return l;
  }
  /// Shares `threshold` with every copy made afterwards.
  void SetThreshold(std::shared_ptr<std::int32_t> threshold) { threshold_ = std::move(threshold); }

  template <typename... KV>
  void Info(Msg msg, const KV&... kv) const {
    Print(msg, std::nullopt, "INFO", {Value(kv)...});
  }
  template <typename... KV>
  void Warning(Msg msg, const KV&... kv) const {
    Print(msg, std::nullopt, "WARN", {Value(kv)...});
  }
  template <typename... KV>
  void Error(const errors::Error& err, Msg msg, const KV&... kv) const {
    Print(msg, err, "ERROR", {Value(kv)...});
  }
  template <typename... KV>
  [[noreturn]] void Fatal(const errors::Error& err, Msg msg, const KV&... kv) const {
    Print(msg, err, "ERROR", {Value(kv)...});
    std::exit(1);
  }
  template <typename... KV>
  void Success(Msg msg, const KV&... kv) const
    requires Traits::kHasSuccess
  {
    Print(msg, std::nullopt, "SUCCESS", {Value(kv)...});
  }

  template <typename... Args>
  void Infof(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Printf(f.loc, "INFO", fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warningf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Printf(f.loc, "WARN", fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Outputf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const {
    Printf(f.loc, "OUTPUT", fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const
    requires Traits::kHasSuccess
  {
    Printf(f.loc, "ERROR", fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Successf(FormatMsg<std::type_identity_t<Args>...> f, Args&&... args) const
    requires Traits::kHasSuccess
  {
    Printf(f.loc, "SUCCESS", fmt::format(f.format, std::forward<Args>(args)...));
  }

  /// The common path: the logger's values, the given pairs, "msg" and "error" make the line,
  /// which the writer receives with the header.
  void Print(Msg msg, const std::optional<errors::Error>& err, std::string_view type,
             std::vector<Value> pairs) const {
    std::vector<Value> all = values_;
    all.insert(all.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    all.emplace_back("msg");
    all.emplace_back(std::string(Traits::Indicator(type)) + std::string(msg.text));
    if (err) {
      all.emplace_back("error");
      all.emplace_back(*err);
    }
    std::string header = Traits::Header(type, msg.loc);
    auto line = BuildLine(prefix_, all);
    if (!line) {
      Traits::Write("", line.error().Message(), Enabled(), 0, "WARN");
      line = std::string();
    }
    Traits::Write(header, *line, Enabled(), level_, type);
  }

  std::int32_t level() const { return level_; }
  const std::string& prefix() const { return prefix_; }

 private:
  void Printf(const std::source_location& loc, std::string_view type, std::string text) const {
    Print(Msg(text, loc), std::nullopt, type, {});
  }

  std::shared_ptr<std::int32_t> threshold_;
  std::int32_t level_ = 0;
  std::string prefix_;
  std::vector<Value> values_;
  int call_depth_ = 0;
};

}  // namespace pkg::log
