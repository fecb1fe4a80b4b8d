/*
 * Carries out a wrapper's remote operations and the checks on replies that they share. An
 * operation that changes the object builds a request on the held reference, sends it through the
 * held client, and turns the reply into a task or a bare status. Reads all go through ReadObject,
 * which retrieves properties with the client's default collector, checks the references they hold,
 * and then either loads a record or hands the raw contents over. The remaining helpers judge
 * names, keys and references without a call, and their errors name the object or method concerned.
 */
#include "stratolink/object/common.h"

#include <unordered_map>

#include "platform/gocompat/path.h"
#include "platform/rtype/unknown.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/types/records/ArrayOfManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/Destroy_Task.gen.h"
#include "stratolink/oxla25/types/records/Destroy_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/Rename_Task.gen.h"
#include "stratolink/oxla25/types/records/Rename_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValue.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValueResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/property/collector.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;

// With the path /dc1/vm/web the result ends in " @ /dc1/vm/web"; without one it is the bare
// reference text, with no trailing separator.
std::string Common::String() const {
  std::string s = oxtypes::String(r_);
  if (InventoryPath.empty()) return s;
  return s + " @ " + InventoryPath;
}

// For /dc1/vm/web this gives web. The empty path is answered before PathBase, so a wrapper without
// a path yields an empty name and not whatever PathBase makes of empty text.
std::string Common::Name() const {
  if (InventoryPath.empty()) return {};
  return ::platform::gocompat::PathBase(InventoryPath);
}

errors::Status Common::Properties(const Context& ctx, const oxtypes::ManagedObjectReference& ref,
                                  const ::platform::rtype::List<std::string>& paths,
                                  ::platform::rtype::Type dst_type, void* dst) const {
  // Each path is converted without a kind, so references among the values are not checked for what
  // they name. With kObject, a property that the reply leaves unset is no error by itself.
  return detail::ReadObject(c_, ctx, ref, std::vector<detail::Path>(paths.begin(), paths.end()),
                            detail::Need::kObject, dst_type, dst);
}

errors::Result<std::string> Common::ObjectName(const Context& ctx) const {
  ::platform::rtype::List<oxtypes::ObjectContent> content;
  // Reading into contents with kValues makes success mean that there is an object holding a
  // non-nil name, which is why content[0] needs no check of its own below.
  if (auto st = detail::ReadObject(c_, ctx, r_, {"name"}, detail::Need::kValues, &content); !st)
    return errors::Fail(st.error());
  for (const auto& p : content[0].PropSet) {
    if (p.Name != "name") continue;
    if (const auto* name = p.Val.As<std::string>()) return *name;
    return errors::Fail(errors::Errorf("{}: the name is of type {}, not text", mo::ServerText(String()),
                                       ::platform::rtype::HeldTypeText(p.Val.data())));
  }
  // ReadObject has already refused a reply without a name, so this only closes the path on which
  // the loop finds nothing.
  return errors::Fail(errors::Errorf("{}: the reply holds no name", mo::Shown(r_)));
}

// Success means that the server named a task, not that the object is gone: the outcome has to be
// followed through the returned Task.
errors::Result<std::shared_ptr<Task>> Common::Destroy(const Context& ctx) const {
  oxtypes::Destroy_Task req;
  req.This = r_;
  return detail::Started(c_, methods::Destroy_Task(ctx, *c_, req), "Destroy_Task");
}

errors::Result<std::shared_ptr<Task>> Common::Rename(const Context& ctx, std::string_view name) const {
  oxtypes::Rename_Task req;
  req.This = r_;
  req.NewName = name;
  return detail::Started(c_, methods::Rename_Task(ctx, *c_, req), "Rename_Task");
}

// Unlike Destroy and Rename this starts no task, so the stub's error, or its absence, is the whole
// result.
errors::Status Common::SetCustomValue(const Context& ctx, std::string_view key, std::string_view value) const {
  oxtypes::SetCustomValue req;
  req.This = r_;
  req.Key = key;
  req.Value = value;
  return detail::StatusOf(methods::SetCustomValue(ctx, *c_, req));
}

Common NewCommon(ClientRef c, const oxtypes::ManagedObjectReference& ref) { return Common(std::move(c), ref); }

// Gives the constructors a non-null handle to fall back on, since the operations dereference c_
// without testing it.
ClientRef Common::NoClient() { return std::make_shared<::stratolink::oxla25::Client>(); }

namespace detail {

errors::Error NoResult(std::string_view method) { return errors::Errorf("{}: the reply holds no result", method); }

errors::Status OfKind(const oxtypes::ManagedObjectReference& ref, std::string_view kind,
                      std::string_view method) {
  // The last argument is the prefix of the error text, for example "Rename_Task: the reply".
  return mo::OfKind(ref, kind, std::string(method) + ": the reply");
}

namespace {

// A property that is listed but holds nil counts as having no value, just like one that is not
// listed.
bool HasValue(const oxtypes::ObjectContent& o, std::string_view path) {
  for (const auto& p : o.PropSet)
    if (p.Name == path && !p.Val.IsNil()) return true;
  return false;
}

/// The reference, or the list of references, that a property of the object of holds must name
/// objects of kind. A value of another type is the loader's to judge when a record is loaded;
/// handed on in the contents, where no loader looks at it, it is refused here, so that no reader
/// takes it for a property the object does not have.
errors::Status Refers(const oxtypes::DynamicProperty& p, std::string_view kind,
                      const oxtypes::ManagedObjectReference& of, bool loaded) {
  const auto where = [&] { return mo::Shown(of) + ": " + p.Name; };
  // A reference can arrive bare or in an optional, alone or as an array, so four held types are
  // tried in turn. An optional that is present but empty names nothing and passes.
  if (const auto* ref = p.Val.As<oxtypes::ManagedObjectReference>())
    return mo::OfKind(*ref, kind, where());
  if (const auto* held = p.Val.As<rt::Opt<oxtypes::ManagedObjectReference>>())
    return *held ? mo::OfKind(**held, kind, where()) : errors::Status();
  if (const auto* refs = p.Val.As<oxtypes::ArrayOfManagedObjectReference>())
    return mo::OfKind(refs->ManagedObjectReference, kind, where());
  if (const auto* held = p.Val.As<rt::Opt<oxtypes::ArrayOfManagedObjectReference>>())
    return *held ? mo::OfKind((*held)->ManagedObjectReference, kind, where()) : errors::Status();
  // With loaded true the type mismatch is left to the loader; a nil value passes here in either
  // case, and is refused later only if the caller asked for kValues.
  if (loaded || p.Val.IsNil()) return {};
  return errors::Fail(errors::Errorf("{} is of type {}, not a reference to a {}", where(),
                                     rt::HeldTypeText(p.Val.data()), kind));
}

}  // namespace

errors::Status ReadObject(const ClientRef& c, const Context& ctx,
                          const oxtypes::ManagedObjectReference& ref,
                          const std::vector<Path>& paths, Need need, rt::Type dst_type, void* dst) {
  rt::List<std::string> names;
  names.Reserve(paths.size());
  for (const auto& p : paths) names.push_back(p.path);
  // The collector refuses an empty reference, a reply about another object and one that holds
  // an object or a property twice.
  rt::List<oxtypes::ObjectContent> content;
  if (auto st = ::stratolink::property::DefaultCollector(c)->Retrieve(
          ctx, rt::List<oxtypes::ManagedObjectReference>{ref}, names, &content);
      !st)
    return st;
  // The destination type alone picks the mode: exactly a pointer to a list of ObjectContent takes
  // the raw contents, and anything else goes through the loader.
  const bool into_contents =
      dst_type == rt::PointerTo(rt::TypeOf<rt::List<oxtypes::ObjectContent>>());
  // An empty reply passes only for contents read with kObject, where the caller gets an empty
  // list. Refusing it under kValues also keeps content[0] valid in the checks further down.
  if ((!into_contents || need == Need::kValues) && content.empty())
    return errors::Fail(
        errors::Errorf("{}: the reply holds nothing of the object", mo::Shown(ref)));
  // Kinds are checked before anything is written, so a reference to the wrong kind of object
  // leaves dst untouched.
  for (const auto& path : paths) {
    if (path.kind.empty()) continue;
    for (const auto& o : content)
      for (const auto& p : o.PropSet)
        if (p.Name == path.path)
          if (auto st = Refers(p, path.kind, ref, !into_contents); !st) return st;
  }
  // The record is loaded first: a property the server could not read gives its own fault.
  if (!into_contents)
    if (auto st = mo::LoadObjectContent(content, dst_type, dst); !st) return st;
  // For a record this runs after loading, so a missing value can be reported when the destination
  // has already been filled; callers should use it only on success.
  if (need == Need::kValues)
    for (const auto& path : paths) {
      if (HasValue(content[0], path.path)) continue;
      // The loader has given the fault of a property the server could not read, but for those
      // it passes over; contents are not loaded.
      if (into_contents)
        for (const auto& m : content[0].MissingSet)
          if (m.Path == path.path) return errors::Fail(mo::MissingPropertyError(m));
      return errors::Fail(
          errors::Errorf("{}: the reply holds no {}", mo::Shown(ref), path.path));
    }
  // dst points to a PtrData whose p is the address of the caller's list. The move comes last,
  // after every check that reads content, so a failed read leaves that list as it was.
  if (into_contents)
    *static_cast<rt::List<oxtypes::ObjectContent>*>(static_cast<rt::PtrData*>(dst)->p) =
        std::move(content);
  return {};
}

// Only whole names "." and ".." are refused, so "web.1" or "..." passes, while "a/b" fails for its
// slash.
errors::Status PathElement(std::string_view name, const oxtypes::ManagedObjectReference& of) {
  if (name.empty())
    return errors::Fail(errors::Errorf("{}: an empty name is not one element of an inventory path", mo::Shown(of)));
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return errors::Fail(errors::Errorf("{}: the name {} is not one element of an inventory path", mo::Shown(of),
                                       mo::ServerText(name)));
  return {};
}

errors::Status EachKeyOnce(const oxtypes::ManagedObjectReference& of, std::string_view property,
                           const std::vector<oxtypes::ManagedObjectReference>& keys) {
  // Counting is complete before any error is made, so the message can give the total. For keys h1,
  // h2, h2, h1 both counts reach 2, and the second pass over the list, not over the unordered map,
  // reports h1 with 2 times.
  std::unordered_map<oxtypes::ManagedObjectReference, std::size_t> count;
  count.reserve(keys.size());
  bool repeated = false;
  for (const auto& k : keys) repeated |= ++count[k] > 1;
  if (!repeated) return {};
  // The first key, in the list's order, that comes again.
  for (const auto& k : keys)
    if (const std::size_t n = count[k]; n > 1)
      return errors::Fail(errors::Errorf("{}: {} holds {} {} times", mo::Shown(of), property, mo::Shown(k), n));
  return {};
}

// Empty requires both type and value to be blank, so a reference with just one of them set passes
// this check.
errors::Status Named(const oxtypes::ManagedObjectReference& self, std::string_view manager) {
  if (Empty(self)) return errors::Fail(errors::Errorf("the service content names no {}", manager));
  return {};
}

}  // namespace detail

}  // namespace stratolink::object
