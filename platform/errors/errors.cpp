/*
 * Builds error values as shared handles to immutable implementation objects, which form a tree
 * through the causes that Unwrap returns. The factories choose the implementation and fix its text
 * and causes at construction; later calls only read them. Matching compares the objects the
 * handles point at, so equal texts do not make two errors equal, and it descends depth first
 * through the causes. Single-step unwrapping follows a sole cause but stops at joined errors.
 */
#include "platform/errors/errors.h"

#include "platform/errors/constant.h"

#include <algorithm>

namespace platform::errors {

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }
bool ErrorImpl::Is(const Error&) const { return false; }

Error::Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string m, std::vector<Error> causes) : msg_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

class JoinError final : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Several errors as one line: "[a, b]" of their distinct texts, in first-seen order.
class ListError final : public ErrorImpl {
 public:
  explicit ListError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    // The count tested is that of the errors, not of the distinct texts: one error prints bare,
    // while two with the same text "a" print as "[a]".
    if (errs_.size() == 1) return errs_.front().Message();
    std::vector<std::string> seen;
    for (const auto& e : errs_) {
      std::string m = e.Message();
      if (std::find(seen.begin(), seen.end(), m) == seen.end()) seen.push_back(std::move(m));
    }
    std::string out = "[";
    for (size_t i = 0; i < seen.size(); ++i) {
      if (i) out += ", ";
      out += seen[i];
    }
    return out + "]";
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

// Equality of shared_ptr compares the stored pointers, so handles made by separate calls with one
// impl are equal although they share no owner.
Error Constant(const ConstantError& impl) {
  // An empty owner: the handle points at impl and counts no references.
  return Error(std::shared_ptr<const ErrorImpl>(std::shared_ptr<const ErrorImpl>(), &impl));
}

Error New(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

Error WrapWith(std::string message, std::vector<Error> causes) {
  // With nothing to wrap the result is a plain text error, which is what Errorf gives when no
  // argument is an Error.
  if (causes.empty()) return New(std::move(message));
  return Error(std::make_shared<WrapError>(std::move(message), std::move(causes)));
}

Error Wrap(const Error& cause, std::string_view context) {
  return WrapWith(std::string(context) + ": " + cause.Message(), {cause});
}

std::optional<Error> Join(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  return Error(std::make_shared<JoinError>(errs));
}

std::optional<Error> Join(const std::vector<std::optional<Error>>& errs) {
  std::vector<Error> present;
  for (const auto& e : errs)
    if (e) present.push_back(*e);
  return Join(present);
}

std::optional<Error> JoinList(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  return Error(std::make_shared<ListError>(errs));
}

bool Is(const Error& err, const Error& target) {
  // Identity is tried first, then the implementation's own claim; the causes are searched only
  // when both say no.
  if (err == target || err.Impl()->Is(target)) return true;
  for (const auto& c : err.Unwrap())
    if (Is(c, target)) return true;
  return false;
}

bool Is(const std::optional<Error>& err, const Error& target) { return err && Is(*err, target); }

std::optional<Error> Unwrap(const Error& err) {
  // A join of a single error also has exactly one cause and would pass the size test below, so
  // joined errors are ruled out by type first.
  if (dynamic_cast<const JoinError*>(err.Impl()) || dynamic_cast<const ListError*>(err.Impl()))
    return std::nullopt;
  auto causes = err.Unwrap();
  // A WrapError with two causes, as from Errorf("{}: {}", a, b), has no single next error and
  // gives nothing.
  if (causes.size() != 1) return std::nullopt;
  return causes.front();
}

}  // namespace platform::errors
