/*
 * Implements a typed Kubernetes client on top of a REST client. An operation looks up the object's
 * kind in the type registry, maps that kind to a resource through discovery, builds a request and
 * sends it through one shared exchange step, which turns a bad status into an error and reads a
 * good answer back into the caller's object. Subresource clients hold a name and a reference to
 * the main client and forward to it, so both follow the same path. The registry is held by
 * reference and has to outlive the client.
 */
#include "pkg/clusterclient/crt_client.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/meta/v1/object.h"
#include "pkg/api/validation/labels.h"
#include "platform/gocompat/strconv.h"
#include "platform/kube/status_error.h"

namespace pkg::clusterclient {

namespace {

namespace kube = ::platform::kube;
namespace metav1 = ::pkg::api::meta::v1;
using ::platform::gocompat::Quote;

// Adapts discovery to the mapper interface, so that callers of RESTMapper and the client's own
// lookups get their answers from the same place.
class DiscoveryMapper final : public RestMapper {
 public:
  // Takes a share of the client's REST client instead of making one, so that discovery and object
  // requests use the same transport.
  explicit DiscoveryMapper(std::shared_ptr<kube::RestClient> rest) : discovery_(std::move(rest)) {}

  errors::Result<kube::ResourceMapping> RESTMapping(const runtime::GroupVersionKind& gvk) override {
    return discovery_.ResourceFor({gvk.group, gvk.version, gvk.kind});
  }

 private:
  kube::DiscoveryClient discovery_;
};

/// Where requests about one object go.
struct Target {
  // The kind of the object as registered. For a list this stays the list kind, while the mapping
  // belongs to the items.
  runtime::GroupVersionKind gvk;
  kube::ResourceMapping mapping;
};

/// The object's name, or the error of a value without object metadata.
errors::Result<const metav1::MetaObject*> Meta(const runtime::Object& obj) {
  // The pointer form of the cast gives null for a type without metadata, such as a list, and that
  // becomes an error naming the type. The result points into the caller's object and is valid only
  // as long as that object.
  auto* meta = dynamic_cast<const metav1::MetaObject*>(&obj);
  if (!meta)
    return errors::Fail(errors::Errorf("{} is not an object with metadata", TypeName(obj)));
  return meta;
}

/// A name that can stand in the object's path, checked before any request (discovery included).
errors::Status NeedName(const std::string& name) {
  // Only the verdict is used here; the name itself goes into the resource reference later.
  if (auto segment = kube::PathSegment("resource name", name); !segment)
    return errors::Fail(segment.error());
  return {};
}

// For requests that write an object. Deletes carry the same choice in their body instead, see
// DeleteBody.
void AddDryRun(kube::Request& r, bool dry_run) {
  if (dry_run) r.query.emplace_back("dryRun", "All");
}
void AddFieldManager(kube::Request& r, const std::string& manager) {
  if (!manager.empty()) r.query.emplace_back("fieldManager", manager);
}

// Empty when no option is set, and callers then send neither a body nor a content type. With a
// grace period of 0 and the policy "Foreground" the text is
// {"kind":"DeleteOptions","apiVersion":"v1","gracePeriodSeconds":0,"propagationPolicy":"Foreground"}.
std::string DeleteBody(const DeleteOptions& o) {
  if (o.propagation_policy.empty() && !o.grace_period_seconds && !o.dry_run) return "";
  // Left open until the return. Since these two fields are always present, each later part can
  // begin with a comma.
  std::string body = R"({"kind":"DeleteOptions","apiVersion":"v1")";
  // Tests whether a value is present, not whether it is zero: a period of 0 asks for immediate
  // deletion and must be sent.
  if (o.grace_period_seconds)
    body += fmt::format(R"(,"gracePeriodSeconds":{})", *o.grace_period_seconds);
  if (!o.propagation_policy.empty())
    body += fmt::format(R"(,"propagationPolicy":{})", Quote(o.propagation_policy));
  if (o.dry_run) body += R"(,"dryRun":["All"])";
  return body + "}";
}

// Declared ahead because the subresource client refers to the main client, which in turn creates
// subresource clients.
class RegistryClient;

// Holds no connection or registry of its own; each call adds the subresource's name and goes to
// the matching Sub method of the main client.
class SubResourceAccess final : public SubResourceClient {
 public:
  SubResourceAccess(RegistryClient& client, std::string name)
      : client_(client), name_(std::move(name)) {}

  // The first argument only names the parent object; the answer is read into the second.
  errors::Status Get(const runtime::Object& obj, runtime::Object& sub) override;
  errors::Status Create(const runtime::Object& obj, runtime::Object& sub,
                        const CreateOptions& options) override;
  errors::Status Update(runtime::Object& obj, const UpdateOptions& options) override;
  errors::Status Patch(runtime::Object& obj, const RawPatch& patch,
                       const PatchOptions& options) override;

 private:
  // Borrowed, not owned: the client that created this object has to outlive it.
  RegistryClient& client_;
  std::string name_;
};

class RegistryClient final : public CrtClient {
 public:
  RegistryClient(std::shared_ptr<kube::RestClient> rest, const runtime::Scheme& scheme)
      : rest_(std::move(rest)), scheme_(scheme), mapper_(rest_) {}

  // Server-side apply: the whole object is sent as the patch, and the server's merged result
  // replaces the contents of obj. The field manager is checked first, so a call without one fails
  // before discovery or any other request.
  errors::Status Apply(runtime::Object& obj, const ApplyOptions& options) override {
    if (options.field_manager.empty())
      return errors::Fail(errors::New("fieldManager is required for apply"));
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto ref = Ref(*t, obj, "");
    if (!ref) return errors::Fail(ref.error());
    auto r = kube::NewRequest("PATCH", *ref, Encode(obj, t->gvk),
                              std::string(kube::PatchContentType(kube::PatchType::kApplyPatch)));
    if (!r) return errors::Fail(r.error());
    AddFieldManager(*r, options.field_manager);
    // Lets this manager take over fields that another manager owns; without it the server answers
    // such a conflict with an error.
    if (options.force) r->query.emplace_back("force", "true");
    return Exchange(*r, "patch", *t, &obj);
  }

  // Posts to the collection, so the name is not part of the path and is not checked here. On
  // success obj holds what the server stored, including the fields it filled in.
  errors::Status Create(runtime::Object& obj, const CreateOptions& options) override {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto meta = Meta(obj);
    if (!meta) return errors::Fail(meta.error());
    kube::ResourceRef ref{t->mapping.resource, Scoped(*t, (*meta)->GetNamespace()), "", ""};
    auto r = kube::NewRequest("POST", ref, Encode(obj, t->gvk), "application/json");
    if (!r) return errors::Fail(r.error());
    AddDryRun(*r, options.dry_run);
    AddFieldManager(*r, options.field_manager);
    return Exchange(*r, "post", *t, &obj);
  }

  // The object serves only to find the kind, namespace and name, and is left unchanged.
  errors::Status Delete(const runtime::Object& obj, const DeleteOptions& options) override {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto ref = Ref(*t, obj, "");
    if (!ref) return errors::Fail(ref.error());
    std::string body = DeleteBody(options);
    auto r = kube::NewRequest("DELETE", *ref, body, body.empty() ? "" : "application/json");
    if (!r) return errors::Fail(r.error());
    // No target is given, so the body of a 2xx answer is ignored, whatever kind of object the
    // server puts there.
    return Exchange(*r, "delete", *t, nullptr);
  }

  errors::Status DeleteAllOf(const runtime::Object& obj,
                             const DeleteAllOfOptions& options) override {
    // Built before the kind is resolved, so that an invalid label stops the call before anything
    // is sent.
    auto sel = SelectorText(options.match_labels, options.label_selector);
    if (!sel) return errors::Fail(sel.error());
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    kube::ResourceRef ref{t->mapping.resource, Scoped(*t, options.namespace_), "", ""};
    std::string body = DeleteBody(options.delete_options);
    auto r = kube::NewRequest("DELETE", ref, body, body.empty() ? "" : "application/json");
    if (!r) return errors::Fail(r.error());
    // An empty selector adds no parameter. If the field selector is empty too, the request covers
    // the whole collection in the chosen scope.
    if (!sel->empty()) r->query.emplace_back("labelSelector", *sel);
    if (!options.field_selector.empty())
      r->query.emplace_back("fieldSelector", options.field_selector);
    return Exchange(*r, "delete", *t, nullptr);
  }

  // Only the key decides which object is read; obj supplies the type and receives the answer. The
  // name is checked first because resolving the kind can itself send discovery requests.
  errors::Status Get(const ObjectKey& key, runtime::Object& obj) override {
    if (auto st = NeedName(key.name); !st) return st;
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    kube::ResourceRef ref{t->mapping.resource, Scoped(*t, key.namespace_), key.name, ""};
    auto r = kube::NewRequest("GET", ref);
    if (!r) return errors::Fail(r.error());
    return Exchange(*r, "get", *t, &obj);
  }

  // Answers from the registry alone, without a request.
  errors::Result<runtime::GroupVersionKind> GroupVersionKindFor(
      const runtime::Object& obj) override {
    auto kinds = scheme_.ObjectKinds(obj);
    if (!kinds) return errors::Fail(kinds.error());
    // A type can be registered under several kinds; the first one is used throughout this client.
    return kinds->front();
  }

  // Needs the resource mapping and can therefore fail on discovery, unlike the lookup of the kind.
  errors::Result<bool> IsObjectNamespaced(const runtime::Object& obj) override {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    return t->mapping.namespaced;
  }

  // Reads one page. With a limit set, the caller passes the continue token from the answer into
  // the next call to get the rest.
  errors::Status List(runtime::Object& list, const ListOptions& options) override {
    auto sel = SelectorText(options.match_labels, options.label_selector);
    if (!sel) return errors::Fail(sel.error());
    auto t = Resolve(list);
    if (!t) return errors::Fail(t.error());
    kube::ResourceRef ref{t->mapping.resource, Scoped(*t, options.namespace_), "", ""};
    auto r = kube::NewRequest("GET", ref);
    if (!r) return errors::Fail(r.error());
    if (!sel->empty()) r->query.emplace_back("labelSelector", *sel);
    if (!options.field_selector.empty())
      r->query.emplace_back("fieldSelector", options.field_selector);
    // Zero or less means no limit and leaves the parameter out.
    if (options.limit > 0) r->query.emplace_back("limit", std::to_string(options.limit));
    if (!options.continue_token.empty()) r->query.emplace_back("continue", options.continue_token);
    return Exchange(*r, "list", *t, &list);
  }

  errors::Status Patch(runtime::Object& obj, const RawPatch& patch,
                       const PatchOptions& options) override {
    // An empty subresource name addresses the object itself, so patches of objects and of
    // subresources share one implementation.
    return PatchSub(obj, "", patch, options);
  }

  RestMapper& RESTMapper() override { return mapper_; }
  const runtime::Scheme& Scheme() override { return scheme_; }
  std::unique_ptr<SubResourceClient> Status() override { return SubResource("status"); }
  std::unique_ptr<SubResourceClient> SubResource(const std::string& name) override {
    // Each call gives a new object that refers back to this client, so it must not be used after
    // the client is gone.
    return std::make_unique<SubResourceAccess>(*this, name);
  }

  errors::Status Update(runtime::Object& obj, const UpdateOptions& options) override {
    return UpdateSub(obj, "", options);
  }

  // Shared with the subresource clients.

  errors::Status GetSub(const runtime::Object& obj, const std::string& sub, runtime::Object& out) {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto ref = Ref(*t, obj, sub);
    if (!ref) return errors::Fail(ref.error());
    auto r = kube::NewRequest("GET", *ref);
    if (!r) return errors::Fail(r.error());
    return Exchange(*r, "get", *t, &out);
  }

  // The parent gives the path, while the body has a kind of its own, and the answer is read back
  // into the body.
  errors::Status CreateSub(const runtime::Object& obj, const std::string& sub,
                           runtime::Object& body, const CreateOptions& options) {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto ref = Ref(*t, obj, sub);
    if (!ref) return errors::Fail(ref.error());
    // The registry is enough here: the body's kind is needed for its type metadata only, and it
    // need not be a resource that discovery can map.
    auto body_kind = GroupVersionKindFor(body);
    if (!body_kind) return errors::Fail(body_kind.error());
    auto r = kube::NewRequest("POST", *ref, Encode(body, *body_kind), "application/json");
    if (!r) return errors::Fail(r.error());
    AddDryRun(*r, options.dry_run);
    AddFieldManager(*r, options.field_manager);
    return Exchange(*r, "post", *t, &body);
  }

  // Sends the complete object, so fields missing from obj are missing from the request as well. On
  // success obj is overwritten with the server's answer and carries its new resource version.
  errors::Status UpdateSub(runtime::Object& obj, const std::string& sub,
                           const UpdateOptions& options) {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto ref = Ref(*t, obj, sub);
    if (!ref) return errors::Fail(ref.error());
    auto r = kube::NewRequest("PUT", *ref, Encode(obj, t->gvk), "application/json");
    if (!r) return errors::Fail(r.error());
    AddDryRun(*r, options.dry_run);
    AddFieldManager(*r, options.field_manager);
    return Exchange(*r, "put", *t, &obj);
  }

  errors::Status PatchSub(runtime::Object& obj, const std::string& sub, const RawPatch& patch,
                          const PatchOptions& options) {
    auto t = Resolve(obj);
    if (!t) return errors::Fail(t.error());
    auto ref = Ref(*t, obj, sub);
    if (!ref) return errors::Fail(ref.error());
    // The same rule as in Apply, needed again because an apply patch can also arrive here as raw
    // data. Other patch types may leave the manager empty.
    if (patch.type == kube::PatchType::kApplyPatch && options.field_manager.empty())
      return errors::Fail(errors::New("fieldManager is required for apply"));
    // The patch data goes out as given, without encoding, so it has to match the content type
    // chosen by patch.type.
    auto r = kube::NewRequest("PATCH", *ref, patch.data,
                              std::string(kube::PatchContentType(patch.type)));
    if (!r) return errors::Fail(r.error());
    AddDryRun(*r, options.dry_run);
    AddFieldManager(*r, options.field_manager);
    if (options.force) r->query.emplace_back("force", "true");
    return Exchange(*r, "patch", *t, &obj);
  }

 private:
  /// The kind of `obj` and its resource; a list kind maps to the resource of its items.
  errors::Result<Target> Resolve(const runtime::Object& obj) {
    // Two steps: the registry turns the C++ type into a kind, then discovery turns the kind into a
    // resource. An error from either ends the operation before its own request is built.
    auto gvk = GroupVersionKindFor(obj);
    if (!gvk) return errors::Fail(gvk.error());
    runtime::GroupVersionKind item = *gvk;
    constexpr std::string_view kList = "List";
    // "KubernetesReleaseList" becomes "KubernetesRelease". The type must really be a list, so an
    // ordinary kind that happens to end in "List" keeps its name, and the length check keeps a
    // kind called just "List" from becoming empty.
    if (dynamic_cast<const metav1::ListObject*>(&obj) && item.kind.size() > kList.size() &&
        item.kind.ends_with(kList))
      item.kind.resize(item.kind.size() - kList.size());
    auto mapping = mapper_.RESTMapping(item);
    if (!mapping) return errors::Fail(mapping.error());
    // Returns the kind before shortening, since that is the one that belongs in the object's own
    // type metadata.
    return Target{*gvk, *mapping};
  }

  static std::string Scoped(const Target& t, const std::string& ns) {
    // Drops the namespace for a cluster-scoped resource even when the caller set one, because such
    // a resource has no namespace in its path.
    return t.mapping.namespaced ? ns : std::string();
  }

  /// The reference of the object `obj` names.
  errors::Result<kube::ResourceRef> Ref(const Target& t, const runtime::Object& obj,
                                        const std::string& sub) {
    // Fails for an object without metadata and for a name that cannot stand in a path, so callers
    // get either a usable reference or an error. An empty sub refers to the object itself.
    auto meta = Meta(obj);
    if (!meta) return errors::Fail(meta.error());
    if (auto st = NeedName((*meta)->GetName()); !st) return errors::Fail(st.error());
    return kube::ResourceRef{t.mapping.resource, Scoped(t, (*meta)->GetNamespace()),
                             (*meta)->GetName(), sub};
  }

  /// The object's JSON text with its type metadata set to `gvk`.
  static std::string Encode(const runtime::Object& obj, const runtime::GroupVersionKind& gvk) {
    // Works on a copy, because obj is const and the caller's type metadata must not change as a
    // side effect of sending.
    auto copy = obj.DeepCopyObject();
    // Set from the registry, so an object whose caller never filled in its kind and version is
    // still sent with both.
    copy->SetGroupVersionKind(gvk);
    return runtime::Marshal(*copy);
  }

  /// Sends the request; an answer other than 2xx is the API server's error, a 2xx answer is
  /// read into `into` when one is given.
  errors::Status Exchange(const kube::Request& r, std::string_view verb, const Target& t,
                          runtime::Object* into) {
    auto resp = rest_->Send(r);
    // No answer arrived at all, so the transport's error is passed on as it is, without the verb
    // or resource.
    if (!resp) return errors::Fail(resp.error());
    if (resp->code < 200 || resp->code > 299)
      return errors::Fail(
          kube::StatusErrorFromResponse(resp->code, resp->body, verb, t.mapping.resource.resource));
    // Success without a body is still success; the caller's object then keeps its earlier
    // contents.
    if (!into || resp->body.empty()) return {};
    // A 2xx answer that cannot be decoded is reported as an error naming the method, the host with
    // the path, and the expected type, since the status code alone would look like success.
    if (auto st = runtime::Unmarshal(resp->body, *into); !st)
      return errors::Fail(
          errors::Errorf("{} {}: the answer is not a valid {}: {}", kube::MethodName(r.method),
                         Quote(rest_->display_host() + r.path), TypeName(*into), st.error()));
    return {};
  }

  // Has to stay ahead of mapper_: members are initialised in the order of declaration, and the
  // mapper is built from rest_.
  std::shared_ptr<kube::RestClient> rest_;
  const runtime::Scheme& scheme_;
  DiscoveryMapper mapper_;
};

// The forwarding methods are defined down here because they call into the main client, whose class
// has to be complete by then.
errors::Status SubResourceAccess::Get(const runtime::Object& obj, runtime::Object& sub) {
  return client_.GetSub(obj, name_, sub);
}
errors::Status SubResourceAccess::Create(const runtime::Object& obj, runtime::Object& sub,
                                         const CreateOptions& options) {
  return client_.CreateSub(obj, name_, sub, options);
}
errors::Status SubResourceAccess::Update(runtime::Object& obj, const UpdateOptions& options) {
  return client_.UpdateSub(obj, name_, options);
}
errors::Status SubResourceAccess::Patch(runtime::Object& obj, const RawPatch& patch,
                                        const PatchOptions& options) {
  return client_.PatchSub(obj, name_, patch, options);
}

}  // namespace

errors::Result<std::shared_ptr<CrtClient>> NewCrtClient(const kube::RestConfig& config,
                                                        const ClientOptions& options) {
  // Checked before the REST client is created, since the registry is dereferenced below and kept
  // as a reference.
  if (!options.scheme) return errors::Fail(errors::New("the client options name no type registry"));
  auto rest = kube::RestClient::New(config);
  if (!rest) return errors::Fail(rest.error());
  // The registry is not copied: the one the options point to has to live as long as the returned
  // client.
  return std::shared_ptr<CrtClient>(std::make_shared<RegistryClient>(*rest, *options.scheme));
}

// Labels come first, in the key order of the map, then the selector text. Labels app=web and
// tier=db with the selector "env in (a,b)" give "app=web,tier=db,env in (a,b)". A comma means
// "and", so an object has to match every term.
errors::Result<std::string> SelectorText(const std::map<std::string, std::string>& labels,
                                         const std::string& selector) {
  // The selector syntax has no escapes: a key or value outside the label rules ("a,b", "x=y",
  // "k in (v)") would add terms of its own, so it is refused.
  std::string out;
  for (const auto& [k, v] : labels) {
    if (auto errs = ::pkg::api::validation::IsQualifiedName(k); !errs.empty())
      return errors::Fail(errors::Errorf("invalid label key {}: {}", Quote(k), fmt::join(errs, "; ")));
    if (auto errs = ::pkg::api::validation::IsValidLabelValue(v); !errs.empty())
      return errors::Fail(
          errors::Errorf("invalid label value {} of label {}: {}", Quote(v), Quote(k), fmt::join(errs, "; ")));
    if (!out.empty()) out += ',';
    out += k + "=" + v;
  }
  // Appended as it stands, since it is already in selector syntax; the checks above apply to the
  // label map only. With no labels it goes out without a leading comma.
  if (!selector.empty()) {
    if (!out.empty()) out += ',';
    out += selector;
  }
  return out;
}

// Written like a Go pointer type, for use in error texts: package "v1" and name "Pod" give
// "*v1.Pod".
std::string TypeName(const runtime::Object& obj) {
  const auto& type = obj.Type();
  return fmt::format("*{}.{}", type.go_package, type.name);
}

}  // namespace pkg::clusterclient
