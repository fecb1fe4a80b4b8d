#pragma once
// Errors as returned values, after the model of Go's error values: a message, optional wrapped
// causes, sentinel errors made once and recognised through any depth of wrapping, and joined
// errors. Result<T> is std::expected<T, Error>.

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::errors {

class Error;

/// The behaviour behind an Error. Derive from it for error types that carry data; find them
/// again with As<T>().
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  /// The error's full text.
  virtual std::string Message() const = 0;
  /// The errors this one wraps (one for a wrapping error, several for a joined one).
  virtual std::vector<Error> Unwrap() const;
  /// An error type may declare itself equal to a target other than itself.
  virtual bool Is(const Error& target) const;
};

/// A non-null error value. Copies share identity: a copy of a sentinel still matches it.
class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorImpl> impl);

  std::string Message() const { return impl_->Message(); }
  std::vector<Error> Unwrap() const { return impl_->Unwrap(); }
  const ErrorImpl* Impl() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& Shared() const { return impl_; }

  /// Identity comparison, as Go's == on error values made by New.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

/// A new error with a fixed text and its own identity (use for sentinels).
Error New(std::string message);

/// An error whose text is `message` and which wraps `causes` (the %w operands of Go's Errorf).
Error WrapWith(std::string message, std::vector<Error> causes);

/// "context: cause", wrapping cause.
Error Wrap(const Error& cause, std::string_view context);

/// Joins the errors: texts on separate lines, matching every one. Nothing when all are absent.
std::optional<Error> Join(const std::vector<std::optional<Error>>& errs);
std::optional<Error> Join(const std::vector<Error>& errs);

/// Joins the errors into one line: the text of the only error, else the distinct texts in
/// first-seen order, ", "-separated, in square brackets ("[a, b]"). Matches every one. Nothing
/// when there are none.
std::optional<Error> JoinList(const std::vector<Error>& errs);

/// Whether err or anything it wraps, at any depth, is target.
bool Is(const Error& err, const Error& target);
bool Is(const std::optional<Error>& err, const Error& target);

/// The first error in the chain (depth first) whose implementation is a T.
template <typename T>
const T* As(const Error& err) {
  if (auto* p = dynamic_cast<const T*>(err.Impl())) return p;
  for (const auto& c : err.Unwrap())
    if (auto* p = As<T>(c)) return p;
  return nullptr;
}

/// The wrapped error of a singly wrapping error, as Go's errors.Unwrap.
std::optional<Error> Unwrap(const Error& err);

namespace detail {
inline void Collect(std::vector<Error>&) {}
template <typename A, typename... Rest>
void Collect(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  Collect(out, rest...);
}
}  // namespace detail

/// Formats like fmt::format; every Error argument is printed by its message and wrapped, as Go's
/// %w. Pass err.Message() to print an error without wrapping it.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::Collect(causes, args...);
  return WrapWith(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform::errors

template <>
struct fmt::formatter<platform::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::errors::Error& e, fmt::format_context& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
