#pragma once
// Helpers of the generated conversions between API versions of shared holding: an optional record
// or a list of records whose shapes differ between the versions is converted into new storage.

#include <cstddef>

#include "pkg/api/runtime/scheme.h"
#include "pkg/api/runtime/shared.h"
#include "platform/errors/errors.h"

namespace pkg::api::runtime {

/// Called after each record that ConvertOptional or ConvertList filled, with the record's
/// address; an error it returns is returned as the conversion's. Unset outside tests.
using ConversionFault = errors::Status (*)(const void* converted);

namespace detail {
inline thread_local ConversionFault conversion_fault = nullptr;

inline errors::Status AfterConversion(const void* converted) {
  if (auto* fault = conversion_fault) return fault(converted);
  return {};
}
}  // namespace detail

/// Sets the fault of this thread's conversions (nullptr: none) and returns the one before.
inline ConversionFault SetConversionFault(ConversionFault fault) {
  auto old = detail::conversion_fault;
  detail::conversion_fault = fault;
  return old;
}

/// An absent `in` makes `out` absent; otherwise `out` gets a new empty record that `fn` fills.
template <typename In, typename Out>
errors::Status ConvertOptional(const Shared<In>& in, Shared<Out>& out,
                               errors::Status (*fn)(const In&, Out*, ConversionScope*), ConversionScope* s) {
  if (!in) {
    out.reset();
    return {};
  }
  auto& item = out.emplace();
  if (auto st = fn(*in, &item, s); !st) return st;
  return detail::AfterConversion(&item);
}

/// An absent `in` makes `out` absent; otherwise `out` gets a new list of `in`'s length (a present
/// empty list stays present) whose items `fn` fills in order. On the first error the items after
/// the failing one stay empty and the error is returned.
template <typename In, typename Out>
errors::Status ConvertList(const SharedList<In>& in, SharedList<Out>& out,
                           errors::Status (*fn)(const In&, Out*, ConversionScope*), ConversionScope* s) {
  if (!in) {
    out.reset();
    return {};
  }
  auto& items = out.emplace(in->size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto st = fn((*in)[i], &items[i], s); !st) return st;
    if (auto st = detail::AfterConversion(&items[i]); !st) return st;
  }
  return {};
}

}  // namespace pkg::api::runtime
