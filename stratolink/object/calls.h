#pragma once
// What the wrappers' operations make of a stub's result: the returned reference, the task or
// lease it names, or the error of a reply that lacks what the operation needs.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/object/common.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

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

/// A request's optional reference of an optional wrapper (a datacenter, say): a copy of its
/// reference, or none for no wrapper.
inline ::platform::rtype::Opt<oxtypes::ManagedObjectReference> RefOf(const Common* w) {
  if (w == nullptr) return {};
  return w->Reference();
}

/// The reference a reply returned (its Returnval): the stub's error as it is, or NoResult when
/// the reply holds no response or an empty reference.
template <class R>
errors::Result<oxtypes::ManagedObjectReference> Returned(errors::Result<::platform::rtype::Opt<R>> res,
                                                         std::string_view method) {
  if (!res) return errors::Fail(std::move(res.error()));
  if (!*res || Empty((*res)->Returnval)) return errors::Fail(NoResult(method));
  return std::move((*res)->Returnval);
}

/// "<method>: the reply names <reference>, not a <kind>" when ref is not of the managed-object
/// kind the method makes (or one built on it), or names no object (mo::OfKind).
errors::Status OfKind(const oxtypes::ManagedObjectReference& ref, std::string_view kind,
                      std::string_view method);

/// The reference a reply returned, of the kind the method makes: the errors of Returned, or
/// that of OfKind.
template <class R>
errors::Result<oxtypes::ManagedObjectReference> Returned(errors::Result<::platform::rtype::Opt<R>> res,
                                                         std::string_view method, std::string_view kind) {
  auto ref = Returned(std::move(res), method);
  if (!ref) return ref;
  if (auto st = OfKind(*ref, kind, method); !st) return errors::Fail(std::move(st.error()));
  return ref;
}

/// The value a reply returned (its Returnval, an empty list included): the stub's error as it
/// is, or NoResult when the reply holds no response.
template <class R>
auto Value(errors::Result<::platform::rtype::Opt<R>> res, std::string_view method)
    -> errors::Result<decltype(R::Returnval)> {
  if (!res) return errors::Fail(std::move(res.error()));
  if (!*res) return errors::Fail(NoResult(method));
  return std::move((*res)->Returnval);
}

/// The wrapper make gives on the client for the reference of a reply, which must be of the kind
/// make wraps, or the error of Returned.
template <class W, class R>
errors::Result<std::shared_ptr<W>> Made(const ClientRef& c, errors::Result<::platform::rtype::Opt<R>> res,
                                        std::string_view method, std::string_view kind,
                                        std::shared_ptr<W> (*make)(ClientRef, const oxtypes::ManagedObjectReference&)) {
  auto ref = Returned(std::move(res), method, kind);
  if (!ref) return errors::Fail(std::move(ref.error()));
  return make(c, *ref);
}

/// The same for a reply that may name no object: no wrapper (and no error) then.
template <class W, class R>
errors::Result<std::shared_ptr<W>> MadeOrNone(const ClientRef& c, errors::Result<::platform::rtype::Opt<R>> res,
                                              std::string_view method, std::string_view kind,
                                              std::shared_ptr<W> (*make)(ClientRef,
                                                                         const oxtypes::ManagedObjectReference&)) {
  if (!res) return errors::Fail(std::move(res.error()));
  if (!*res || Empty((*res)->Returnval)) return std::shared_ptr<W>();
  return Made(c, std::move(res), method, kind, make);
}

/// The task wrapper on the client for the task a reply names; a reply naming anything else than
/// a task is an error at once.
template <class R>
errors::Result<std::shared_ptr<Task>> Started(const ClientRef& c, errors::Result<::platform::rtype::Opt<R>> res,
                                              std::string_view method) {
  return Made(c, std::move(res), method, "Task", &NewTask);
}

/// The disk-transfer lease on the client for the lease a reply names.
template <class R>
errors::Result<nfc::Lease> Leased(const ClientRef& c, errors::Result<::platform::rtype::Opt<R>> res,
                                  std::string_view method) {
  auto ref = Returned(std::move(res), method, "HttpNfcLease");
  if (!ref) return errors::Fail(std::move(ref.error()));
  return nfc::NewLease(c, std::move(*ref));
}

/// A copy of an optional value of a response on the heap, or null for an absent one.
template <class T>
std::shared_ptr<T> Shared(::platform::rtype::Opt<T>& v) {
  if (!v) return nullptr;
  return std::make_shared<T>(std::move(*v));
}

/// What a one-object read needs of the reply besides the object itself.
enum class Need {
  /// The object, whose properties may be unset.
  kObject,
  /// The object and a value of every path asked for.
  kValues,
};

/// A property path to read, with the kind of managed object that a reference it holds, or each
/// of a list of references it holds, must name (mo::OfKind); no kind for a path that holds no
/// reference.
struct Path {
  Path(const char* p) : path(p) {}  // NOLINT: a path alone converts
  Path(std::string p, std::string_view k = {}) : path(std::move(p)), kind(k) {}  // NOLINT: as above
  std::string path;
  std::string_view kind;
};

/// One retrieval of the paths of the object ref (not an empty one) through c's property
/// collector, into dst as Common::Properties loads it. The reply must be about ref alone (an
/// object it was not asked for is an error) and hold it at most once with each property once;
/// into a managed-object record it must hold ref, and with Need::kValues, into any destination,
/// it must hold ref with a value of every path (the fault of a property the server could not
/// read is the error). A reference a path holds must name an object of the path's kind, and into
/// a list of ObjectContent such a path's value must be a reference (or a list of them): the error
/// names the property and what it held.
errors::Status ReadObject(const ClientRef& c, const Context& ctx,
                          const oxtypes::ManagedObjectReference& ref,
                          const std::vector<Path>& paths, Need need,
                          ::platform::rtype::Type dst_type, void* dst);
template <class T>
errors::Status ReadObject(const ClientRef& c, const Context& ctx,
                          const oxtypes::ManagedObjectReference& ref,
                          const std::vector<Path>& paths, Need need, T* dst) {
  ::platform::rtype::PtrData p{dst};
  return ReadObject(c, ctx, ref, paths, need, ::platform::rtype::PointerTo(::platform::rtype::TypeOf<T>()), &p);
}

/// The property path of the object ref, read through w's property collector into a fresh
/// managed-object record M, with the checks of ReadObject.
template <class M>
errors::Result<M> Read(const Common& w, const Context& ctx,
                       const oxtypes::ManagedObjectReference& ref, Path path,
                       Need need = Need::kObject) {
  M m;
  if (auto st = ReadObject(w.Client(), ctx, ref, {std::move(path)}, need, &m); !st)
    return errors::Fail(std::move(st.error()));
  return m;
}
/// The property path of w's own object.
template <class M>
errors::Result<M> Read(const Common& w, const Context& ctx, Path path, Need need = Need::kObject) {
  return Read<M>(w, ctx, w.Reference(), std::move(path), need);
}

/// The name a server gives an object as one element of an inventory path: an error for a name
/// that is empty, holds a slash, or is "." or ".." (a path join would resolve it elsewhere),
/// which shows the name as mo::ServerText does.
errors::Status PathElement(std::string_view name, const oxtypes::ManagedObjectReference& of);

/// The keys of a list of keyed records that property of the object of holds (a datastore's host
/// mounts, say): each key once, "<of>: <property> holds <key> <n> times" otherwise, so that no
/// reader takes the first or the last record of a key for the one the server meant.
errors::Status EachKeyOnce(const oxtypes::ManagedObjectReference& of, std::string_view property,
                           const std::vector<oxtypes::ManagedObjectReference>& keys);

/// The error of every operation of a manager wrapper whose reference the service content did
/// not name (an empty one): "the service content names no <manager>", without a call.
errors::Status Named(const oxtypes::ManagedObjectReference& self, std::string_view manager);

}  // namespace stratolink::object::detail
