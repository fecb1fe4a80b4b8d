/*
 * Asks the API server through a shared RestClient what it offers and reads the JSON answers into
 * plain structs. Documents are read inside Decode, which turns JSON exceptions into error results.
 * ResourceFor builds on ServerResourcesForGroupVersion and keeps the fetched lists in a map keyed
 * by group version, guarded by a mutex, until Invalidate empties it.
 */
#include "platform/kube/discovery.h"

#include "platform/gocompat/strconv.h"
#include "platform/kube/status_error.h"

namespace platform::kube {

using json = nlohmann::json;

std::string GroupVersionText(std::string_view group, std::string_view version) {
  return group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
}

GroupVersionKind ParseApiVersion(std::string_view api_version, std::string_view kind) {
  size_t slash = api_version.find('/');
  // Without a slash the whole text is the version and the group is empty. Otherwise the first
  // slash splits, so "a/b/c" gives group "a" and version "b/c".
  if (slash == std::string_view::npos) return {"", std::string(api_version), std::string(kind)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1)),
          std::string(kind)};
}

std::string NoKindMatchError::Message() const {
  return fmt::format("no matches for kind {} in version {}", gocompat::Quote(gvk_.kind),
                     gocompat::Quote(GroupVersionText(gvk_.group, gvk_.version)));
}

DiscoveryClient::DiscoveryClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

namespace {

/// Runs `read` over a decoded document, turning type mismatches into an error.
template <typename F>
auto Decode(std::string_view what, F&& read) -> errors::Result<decltype(read())> {
  // The value() calls in the readers use their default for a missing key but throw on a wrong
  // type: a numeric "major" ends up as a "decoding /version: ..." error.
  try {
    return read();
  } catch (const json::exception& e) {
    return errors::Fail(errors::Errorf("decoding {}: {}", what, e.what()));
  }
}

std::vector<std::string> Strings(const json& doc, const char* key) {
  std::vector<std::string> out;
  // A missing key or a non-array gives an empty list, but an element that is not a string throws,
  // so calls belong inside Decode.
  if (auto it = doc.find(key); it != doc.end() && it->is_array())
    for (const auto& s : *it) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace

errors::Result<VersionInfo> DiscoveryClient::ServerVersion() {
  auto doc = rest_->GetPath("/version");
  if (!doc) return errors::Fail(doc.error());
  return Decode("/version", [&] {
    return VersionInfo{doc->value("major", ""), doc->value("minor", ""),
                       doc->value("gitVersion", ""), doc->value("platform", "")};
  });
}

errors::Result<std::vector<ApiGroup>> DiscoveryClient::ServerGroups() {
  std::vector<ApiGroup> groups;
  auto core = rest_->GetPath("/api");
  // A server without the legacy core path still has named groups.
  if (!core && !IsNotFound(core.error())) return errors::Fail(core.error());
  if (core) {
    auto g = Decode("/api", [&] {
      ApiGroup g;
      g.versions = Strings(*core, "versions");
      // No preferred version is read from the core document, so the first one listed stands in.
      if (!g.versions.empty()) g.preferred_version = g.versions.front();
      return g;
    });
    if (!g) return errors::Fail(g.error());
    // A core group without versions is left out.
    if (!g->versions.empty()) groups.push_back(std::move(*g));
  }
  auto named = rest_->GetPath("/apis");
  // Unlike the core path, a not-found answer here fails the whole call.
  if (!named) return errors::Fail(named.error());
  auto more = Decode("/apis", [&] {
    std::vector<ApiGroup> out;
    if (auto it = named->find("groups"); it != named->end() && it->is_array())
      for (const auto& g : *it) {
        ApiGroup ag;
        ag.name = g.value("name", "");
        if (auto vs = g.find("versions"); vs != g.end() && vs->is_array())
          for (const auto& v : *vs) ag.versions.push_back(v.value("version", ""));
        if (auto pv = g.find("preferredVersion"); pv != g.end() && pv->is_object())
          ag.preferred_version = pv->value("version", "");
        out.push_back(std::move(ag));
      }
    return out;
  });
  if (!more) return errors::Fail(more.error());
  for (auto& g : *more) groups.push_back(std::move(g));
  return groups;
}

errors::Result<std::vector<ApiResource>> DiscoveryClient::ServerResourcesForGroupVersion(
    std::string_view group, std::string_view version) {
  auto built = GroupVersionPath(group, version);
  if (!built) return errors::Fail(built.error());
  const std::string& path = *built;
  auto doc = rest_->GetPath(path);
  if (!doc) return errors::Fail(doc.error());
  return Decode(path, [&] {
    std::vector<ApiResource> out;
    if (auto it = doc->find("resources"); it != doc->end() && it->is_array())
      for (const auto& r : *it) {
        ApiResource ar;
        ar.name = r.value("name", "");
        ar.singular_name = r.value("singularName", "");
        ar.namespaced = r.value("namespaced", false);
        ar.kind = r.value("kind", "");
        ar.verbs = Strings(r, "verbs");
        ar.short_names = Strings(r, "shortNames");
        out.push_back(std::move(ar));
      }
    return out;
  });
}

errors::Result<ResourceMapping> DiscoveryClient::ResourceFor(const GroupVersionKind& gvk) {
  std::string key = GroupVersionText(gvk.group, gvk.version);
  std::vector<ApiResource> resources;
  {
    // The list is copied under the lock and searched without it. The lock is also free during the
    // request, so two threads may fetch the same list; the later one overwrites the entry.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) resources = it->second;
  }
  // Empty also stands for "not kept", so a group version without resources is fetched again on
  // each call.
  if (resources.empty()) {
    auto fetched = ServerResourcesForGroupVersion(gvk.group, gvk.version);
    if (!fetched) {
      // An unknown group version means the kind is not served. Other failures keep their own
      // error, so callers can tell an absent kind from a failed request.
      if (IsNotFound(fetched.error()))
        return errors::Fail(errors::Error(std::make_shared<NoKindMatchError>(gvk)));
      return errors::Fail(fetched.error());
    }
    resources = *fetched;
    std::lock_guard lock(mu_);
    cache_[key] = resources;
  }
  // The first match wins. Names with a slash, such as "pods/status", are passed over because a
  // subresource can carry its parent's kind. A miss does not refresh a kept list, so a kind added
  // on the server later is found only after Invalidate.
  for (const auto& r : resources)
    if (r.kind == gvk.kind && r.name.find('/') == std::string::npos)
      return ResourceMapping{{gvk.group, gvk.version, r.name}, r.namespaced};
  return errors::Fail(errors::Error(std::make_shared<NoKindMatchError>(gvk)));
}

void DiscoveryClient::Invalidate() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

}  // namespace platform::kube
