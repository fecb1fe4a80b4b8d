#pragma once
// Values and key/value attributes of structured log records.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/slog/time.h"

namespace platform::slog {

class Value;
struct Attr;

/// A type that decides how it is logged: a value of it is logged as what LogValue returns.
/// Secrets use this to log themselves redacted.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

/// The text logged in place of a secret.
inline constexpr std::string_view Redacted = "[REDACTED]";

template <typename T>
concept HasLogValue = requires(const T& t) {
  { t.LogValue() } -> std::same_as<Value>;
};

enum class Kind { Any, Bool, Duration, Float64, Int64, String, Time, Uint64, Group };

/// A logged value. A default Value is nil; an error value is of kind Any and logs its message.
class Value {
 public:
  Value() = default;
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<int64_t>(n);
    else
      v_ = static_cast<uint64_t>(n);
  }
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const Time& t) : v_(t) {}
  Value(const errors::Error& e) : v_(e) {}
  /// A value of a type with a LogValue() method (a LogValuer, or any record that declares one)
  /// is resolved at once: it becomes what LogValue() returns.
  template <typename T>
    requires HasLogValue<T>
  Value(const T& t) : Value(t.LogValue()) {}
  /// Any other type with a String() method logs that text.
  template <typename T>
    requires(!HasLogValue<T> && requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    })
  Value(const T& t) : v_(std::string(t.String())) {}

  /// A group of attributes; groups without attributes are dropped from it.
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const;
  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const Time& AsTime() const { return std::get<Time>(v_); }
  const std::vector<Attr>& AsGroup() const;
  /// The error of an error value, or nullptr.
  const errors::Error* AsError() const { return std::get_if<errors::Error>(&v_); }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::chrono::nanoseconds, Time,
               std::shared_ptr<const std::vector<Attr>>, errors::Error>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

/// A text that logs itself as [REDACTED]; Reveal gives the text for the code that needs it.
class Secret final : public LogValuer {
 public:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  const std::string& Reveal() const { return text_; }
  Value LogValue() const override;

 private:
  std::string text_;
};

inline Attr String(std::string key, std::string_view v) { return {std::move(key), Value(v)}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value(v)}; }
inline Attr Int64(std::string key, int64_t v) { return {std::move(key), Value(v)}; }
inline Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value(v)}; }
inline Attr Float64(std::string key, double v) { return {std::move(key), Value(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value(v)}; }
inline Attr Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), Value(v)}; }
template <typename T>
Attr Any(std::string key, T&& v) {
  return {std::move(key), Value(std::forward<T>(v))};
}

namespace detail {

template <typename T>
concept KeyText = std::convertible_to<const T&, std::string_view> && !std::same_as<std::decay_t<T>, std::nullptr_t>;

inline void ArgsToAttrs(std::vector<Attr>&) {}

/// Turns the alternating arguments of a log call into attributes: an Attr stands for itself, a
/// text is a key followed by its value; a key without a value and a value without a key are
/// logged under "!BADKEY".
template <typename A, typename... Rest>
void ArgsToAttrs(std::vector<Attr>& out, A&& a, Rest&&... rest) {
  if constexpr (std::same_as<std::decay_t<A>, Attr>) {
    out.push_back(std::forward<A>(a));
    ArgsToAttrs(out, std::forward<Rest>(rest)...);
  } else if constexpr (KeyText<A>) {
    if constexpr (sizeof...(Rest) == 0) {
      out.push_back(Attr{"!BADKEY", Value(std::string_view(a))});
    } else {
      [&]<typename V, typename... Tail>(V&& v, Tail&&... tail) {
        out.push_back(Attr{std::string(std::string_view(a)), Value(std::forward<V>(v))});
        ArgsToAttrs(out, std::forward<Tail>(tail)...);
      }(std::forward<Rest>(rest)...);
    }
  } else {
    out.push_back(Attr{"!BADKEY", Value(std::forward<A>(a))});
    ArgsToAttrs(out, std::forward<Rest>(rest)...);
  }
}

}  // namespace detail

/// A group attribute from key/value arguments or Attrs, as a log call takes them.
template <typename... Args>
Attr Group(std::string key, Args&&... args) {
  std::vector<Attr> attrs;
  detail::ArgsToAttrs(attrs, std::forward<Args>(args)...);
  return {std::move(key), Value::Group(std::move(attrs))};
}

}  // namespace platform::slog
