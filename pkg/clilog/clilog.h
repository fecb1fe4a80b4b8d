#pragma once
// The front end's error line: a red mark, the message and a line end on standard error. The
// colour codes are always written, whatever the terminal.

#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "platform/errors/errors.h"

namespace pkg::clilog {

/// The streams bound at start-up; tests may redirect them.
std::ostream& Out();
std::ostream& Err();
void SetStreams(std::ostream* out, std::ostream* err);

/// The error line for a message: ESC[31m "✕ " ESC[0m message "\n", each line of the message that
/// holds a character that is not printable quoted (QuoteLinesIfUnprintable).
std::string ErrorLine(const std::string& message);

namespace detail {
template <typename T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void Put(std::ostringstream& os, const T& v) {
  if constexpr (std::is_same_v<T, platform::errors::Error>) os << v.Message();
  else if constexpr (std::is_same_v<T, bool>) os << (v ? "true" : "false");
  else os << v;
}
}  // namespace detail

/// The values one after another in their default text form, a blank only between two adjacent
/// values that are not texts.
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::ostringstream os;
  bool prev_text = true, first = true;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    bool text = detail::IsText<T>;
    if (!first && !text && !prev_text) os << ' ';
    detail::Put(os, v);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return os.str();
}

template <typename... Args>
void Error(const Args&... args) {
  Err() << ErrorLine(Sprint(args...)) << std::flush;
}

[[noreturn]] void Exit1();

template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) {
  Error(args...);
  Exit1();
}

}  // namespace pkg::clilog
