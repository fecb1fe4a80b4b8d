#pragma once
// Sentinel errors whose text is a constant of the program. New() allocates the error and its text
// when a program starts; a ConstantError is made by the compiler, and the Error naming it is two
// pointers, so a library's sentinels cost no allocation at start, whether or not a run meets them.
//
//   constinit const ConstantError kNotFoundText{"store: not found"};
//   const Error ErrNotFound = Constant(kNotFoundText);

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::errors {

/// The implementation of a sentinel error with a constant text. Its constructor runs at compile
/// time only, so the text is a literal (or another constant) that lives as long as the program.
class ConstantError final : public ErrorImpl {
 public:
  consteval explicit ConstantError(std::string_view text) : text_(text) {}
  ConstantError(const ConstantError&) = delete;
  ConstantError& operator=(const ConstantError&) = delete;

  std::string Message() const override { return std::string(text_); }

 private:
  std::string_view text_;
};

/// The error whose implementation is impl, which must have static storage duration: nothing is
/// allocated and nothing owns it. Every copy has impl's identity, as copies of a New() error
/// have that error's; two ConstantErrors are two errors even when their texts are equal.
Error Constant(const ConstantError& impl);
/// A temporary would be gone before its first use.
Error Constant(const ConstantError&& impl) = delete;

}  // namespace platform::errors
