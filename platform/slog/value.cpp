/*
 * Builds group values, reports a value's kind and redacts secrets; a group's attributes sit behind
 * a shared pointer to const, so copies of a Value share them.
 */
#include "platform/slog/value.h"

namespace platform::slog {

namespace {
bool IsEmptyGroup(const Value& v) { return v.kind() == Kind::Group && v.AsGroup().empty(); }
}  // namespace

Value Value::Group(std::vector<Attr> attrs) {
  // Inner groups were filtered when built, so one level is enough.
  std::erase_if(attrs, [](const Attr& a) { return IsEmptyGroup(a.value); });
  Value v;
  v.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Kind Value::kind() const {
  // The cases follow the order of the variant's alternatives; nil (0) and errors (9) are Any.
  switch (v_.index()) {
    case 1: return Kind::Bool;
    case 2: return Kind::Int64;
    case 3: return Kind::Uint64;
    case 4: return Kind::Float64;
    case 5: return Kind::String;
    case 6: return Kind::Duration;
    case 7: return Kind::Time;
    case 8: return Kind::Group;
    default: return Kind::Any;
  }
}

const std::vector<Attr>& Value::AsGroup() const {
  return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
}

Value Secret::LogValue() const { return Value(Redacted); }

}  // namespace platform::slog
