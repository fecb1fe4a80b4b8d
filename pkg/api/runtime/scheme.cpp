/*
 * Keeps record types by group, version and kind, and conversions by pairs of record types.
 * Registration fills types_ for lookup by kind, kinds_ for the way back and versions_ for the
 * order of first appearance; the three change together. Decode reads the type metadata first, lets
 * New build an object through the type's factory, then reads the same text again into that object.
 * Record types are held and compared by address, so they must outlive the registry, and an equal
 * copy of a table counts as another type.
 */
#include "pkg/api/runtime/scheme.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/gojson/outline.h"

namespace pkg::api::runtime {

Scheme::Scheme(std::string name) : name_(std::move(name)) {}

errors::Status Scheme::AddKnownType(const GroupVersion& gv, const RecordType& type) {
  return AddKnownTypeWithName({gv.group, gv.version, std::string(type.name)}, type);
}

errors::Status Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, const RecordType& type) {
  // Both refusals come before the tables are touched, so a failed registration changes nothing.
  if (gvk.version.empty())
    return errors::Fail(errors::New(fmt::format("version is required on all types: {}", gvk.String())));
  if (!type.make)
    return errors::Fail(errors::New(fmt::format("{} is not an object type: {}", type.name, gvk.String())));
  // emplace leaves an existing entry alone, so on a conflict the first type stays registered and
  // can be named in the error.
  auto [it, inserted] = types_.emplace(gvk, &type);
  if (!inserted) {
    // Returning here keeps a repeated registration from listing the kind twice in kinds_.
    if (it->second == &type) return {};
    return errors::Fail(errors::New(fmt::format("double registration of different types for {}: {}.{} and {}.{}",
                                                gvk.String(), it->second->go_package, it->second->name,
                                                type.go_package, type.name)));
  }
  kinds_[&type].push_back(gvk);
  GroupVersion gv = gvk.GetGroupVersion();
  if (std::find(versions_.begin(), versions_.end(), gv) == versions_.end()) versions_.push_back(std::move(gv));
  return {};
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return types_.contains(gvk); }

const RecordType* Scheme::TypeFor(const GroupVersionKind& gvk) const {
  auto it = types_.find(gvk);
  return it == types_.end() ? nullptr : it->second;
}

std::map<std::string, const RecordType*> Scheme::KnownTypes(const GroupVersion& gv) const {
  std::map<std::string, const RecordType*> out;
  // The map orders by group, then version, then kind, and the empty kind sorts first. The entries
  // of one group version therefore lie side by side from this bound, and the loop can stop at the
  // first foreign one.
  for (auto it = types_.lower_bound({gv.group, gv.version, ""});
       it != types_.end() && it->first.group == gv.group && it->first.version == gv.version; ++it)
    out.emplace(it->first.kind, it->second);
  return out;
}

std::vector<GroupVersionKind> Scheme::KindsFor(const RecordType& type) const {
  auto it = kinds_.find(&type);
  return it == kinds_.end() ? std::vector<GroupVersionKind>{} : it->second;
}

errors::Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  const RecordType* type = TypeFor(gvk);
  if (!type)
    return errors::Fail(errors::New(fmt::format("no kind \"{}\" is registered for version \"{}\" in scheme \"{}\"",
                                                gvk.kind, gvk.GetGroupVersion().String(), name_)));
  auto obj = type->make(*type);
  obj->SetGroupVersionKind(gvk);
  return obj;
}

errors::Result<std::vector<GroupVersionKind>> Scheme::ObjectKinds(const Object& obj) const {
  auto kinds = KindsFor(obj.Type());
  // With a single registered kind the object's own metadata is not consulted. With several,
  // metadata that names none of them falls through, and the whole list is returned.
  if (kinds.size() > 1) {
    auto own = obj.GetGroupVersionKind();
    if (std::find(kinds.begin(), kinds.end(), own) != kinds.end()) return std::vector<GroupVersionKind>{own};
  }
  if (kinds.empty())
    return errors::Fail(errors::New(fmt::format("no kind is registered for the type {}.{} in scheme \"{}\"",
                                                obj.Type().go_package, obj.Type().name, name_)));
  return kinds;
}

errors::Result<std::unique_ptr<Object>> Scheme::Decode(std::string_view text) const {
  // The text is read twice, its kind first: it is outlined, or parsed where the outline refuses
  // it, once for both.
  const auto outline = platform::gojson::OutlineOf(text);
  std::optional<Json> parsed;
  if (!outline) {
    auto p = ParseJSON(text);
    if (!p) return errors::Fail(p.error());
    parsed = std::move(*p);
  }
  // Both reads go through this lambda, so they use the same source: the outline when there is one,
  // else the parsed tree.
  const auto decode = [&](const FieldType& type, void* value) {
    return outline ? DecodeText(type, text, *outline, value) : DecodeValue(type, *parsed, value, text);
  };
  TypeMeta tm;
  if (auto st = decode(TypeMeta::Codec(), &tm); !st) return errors::Fail(st.error());
  if (tm.kind.empty())
    return errors::Fail(errors::New(fmt::format("Object 'Kind' is missing in '{}'", text)));
  auto gv = ParseGroupVersion(tm.api_version);
  // An unreadable apiVersion is an error here; TypeMeta::GetGroupVersionKind would turn it into an
  // empty group version.
  if (!gv) return errors::Fail(gv.error());
  auto obj = New({gv->group, gv->version, tm.kind});
  if (!obj) return errors::Fail(obj.error());
  Object& o = **obj;
  // The second read fills the whole object, over the metadata that New has set.
  if (auto st = decode(*o.Type().codec, const_cast<void*>(dynamic_cast<const void*>(&o))); !st)
    return errors::Fail(st.error());
  return obj;
}

errors::Status Scheme::AddGeneratedConversionFunc(const RecordType& in, const RecordType& out, ConversionFunc fn) {
  return AddConversion(in, out, fn, false);
}

errors::Status Scheme::AddConversionFunc(const RecordType& in, const RecordType& out, ConversionFunc fn) {
  return AddConversion(in, out, fn, true);
}

errors::Status Scheme::AddConversion(const RecordType& in, const RecordType& out, ConversionFunc fn,
                                     bool handwritten) {
  if (!fn)
    return errors::Fail(errors::New(fmt::format("no conversion function given for {}.{} to {}.{}", in.go_package,
                                                in.name, out.go_package, out.name)));
  for (auto& c : conversions_) {
    // The handwritten flag is part of the key, so a pair can hold two entries, one generated and
    // one by hand, and replacing one leaves the other in place.
    if (c.in == &in && c.out == &out && c.handwritten == handwritten) {
      c.fn = fn;
      return {};
    }
  }
  conversions_.push_back({&in, &out, fn, handwritten});
  return {};
}

errors::Status Scheme::Convert(const void* in, const RecordType& in_type, void* out, const RecordType& out_type,
                               ConversionScope* scope) const {
  const Conversion* generated = nullptr;
  for (const auto& c : conversions_) {
    if (c.in != &in_type || c.out != &out_type) continue;
    if (c.handwritten) return c.fn(in, out, scope);
    // Remembered rather than called, because a handwritten entry for the pair may still follow in
    // the table.
    generated = &c;
  }
  if (generated) return generated->fn(in, out, scope);
  return errors::Fail(errors::New(fmt::format("converting ({}.{}) to ({}.{}): unknown conversion", in_type.go_package,
                                              in_type.name, out_type.go_package, out_type.name)));
}

errors::Status SchemeBuilder::AddToScheme(Scheme& scheme) const {
  // Steps that ran before a failing one keep their registrations; nothing is rolled back.
  for (AddFunc f : funcs_)
    if (auto st = f(scheme); !st) return st;
  return {};
}

}  // namespace pkg::api::runtime
