#pragma once
// What the wrappers' operations make of a stub's result: the returned reference, the task it
// names, or the error of a reply that lacks what the operation needs.

#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/types.gen.h"

namespace stratolink::object::detail {

/// "<method>: the reply holds no result".
errors::Error NoResult(std::string_view method);

/// The stub's error alone, for a method whose reply carries nothing the operation needs.
template <class R>
errors::Status StatusOf(errors::Result<R> res) {
  if (!res) return errors::Fail(std::move(res.error()));
  return {};
}

/// Whether a returned reference names nothing (no type and no value).
inline bool Empty(const oxtypes::ManagedObjectReference& ref) { return ref.Type.empty() && ref.Value.empty(); }

/// The reference a reply returned (its Returnval): the stub's error as it is, or NoResult when
/// the reply holds no response or an empty reference.
template <class R>
errors::Result<oxtypes::ManagedObjectReference> Returned(errors::Result<::platform::rtype::Opt<R>> res,
                                                         std::string_view method) {
  if (!res) return errors::Fail(std::move(res.error()));
  if (!*res || Empty((*res)->Returnval)) return errors::Fail(NoResult(method));
  return std::move((*res)->Returnval);
}

/// A task wrapper on the client for the task reference of a reply.
errors::Result<std::shared_ptr<Task>> TaskOf(const ClientRef& c,
                                             errors::Result<oxtypes::ManagedObjectReference> ref);

template <class R>
errors::Result<std::shared_ptr<Task>> Started(const ClientRef& c, errors::Result<::platform::rtype::Opt<R>> res,
                                              std::string_view method) {
  return TaskOf(c, Returned(std::move(res), method));
}

}  // namespace stratolink::object::detail
