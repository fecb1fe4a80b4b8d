/*
 * Implements the discovery client and the dynamic JSON client as thin layers over a shared REST
 * client. NewDiscoveryClient and NewDynamicClient build that REST client from the configuration
 * and hand it to LegacyDiscovery or JsonClient, which share its ownership. Discovery calls either
 * fetch a path directly or go through kube::DiscoveryClient, and the wider listings combine one
 * ForGroupVersion call per version. Dynamic calls pass from JsonClient to a JsonResource, which
 * builds a ResourceRef for each request.
 */
#include "pkg/clusterclient/discovery_client.h"

#include <algorithm>

namespace pkg::clusterclient {

namespace {

namespace kube = ::platform::kube;
using json = nlohmann::json;

class LegacyDiscovery final : public DiscoveryClient {
 public:
  // The pointer is copied into rest_ first and moved into discovery_ second. Members initialize in
  // declaration order, so rest_ must stay declared before discovery_; otherwise rest_ would copy
  // an emptied pointer.
  explicit LegacyDiscovery(std::shared_ptr<kube::RestClient> rest)
      : rest_(rest), discovery_(std::move(rest)) {}

  errors::Result<json> OpenAPISchema() override { return rest_->GetPath("/openapi/v2"); }
  errors::Result<json> OpenAPIV3() override { return rest_->GetPath("/openapi/v3"); }
  kube::RestClient& RESTClient() override { return *rest_; }
  errors::Result<std::vector<kube::ApiGroup>> ServerGroups() override {
    return discovery_.ServerGroups();
  }

  errors::Result<std::pair<std::vector<kube::ApiGroup>, std::vector<ApiResourceList>>>
  ServerGroupsAndResources() override {
    auto groups = ServerGroups();
    if (!groups) return errors::Fail(groups.error());
    std::vector<ApiResourceList> lists;
    for (const auto& g : *groups)
      for (const auto& v : g.versions) {
        // Called for each version of each group, so groups with two versions and one version give
        // three lists, in the order the groups came. The first failure ends the call and drops the
        // lists gathered so far.
        auto list = ForGroupVersion(g.name, v);
        if (!list) return errors::Fail(list.error());
        lists.push_back(std::move(*list));
      }
    // The groups may be moved only here, because the loops above hold references into them.
    return std::pair{std::move(*groups), std::move(lists)};
  }

  errors::Result<std::vector<ApiResourceList>> ServerPreferredNamespacedResources() override {
    auto lists = ServerPreferredResources();
    if (!lists) return lists;
    // Only the resources are filtered. A group version with no namespaced resource keeps its
    // entry, with an empty resource list.
    for (auto& l : *lists)
      std::erase_if(l.resources, [](const kube::ApiResource& r) { return !r.namespaced; });
    return lists;
  }

  errors::Result<std::vector<ApiResourceList>> ServerPreferredResources() override {
    auto groups = ServerGroups();
    if (!groups) return errors::Fail(groups.error());
    std::vector<ApiResourceList> lists;
    for (const auto& g : *groups) {
      // Without a preferred version the first listed one stands in: versions v1 and v1beta1 with
      // an empty preference give v1. A group that has neither yields an empty text and is skipped
      // below.
      std::string v = g.preferred_version.empty() && !g.versions.empty() ? g.versions.front()
                                                                         : g.preferred_version;
      if (v.empty()) continue;
      auto list = ForGroupVersion(g.name, v);
      if (!list) return errors::Fail(list.error());
      lists.push_back(std::move(*list));
    }
    return lists;
  }

  errors::Result<ApiResourceList> ServerResourcesForGroupVersion(
      const std::string& group_version) override {
    auto gvk = kube::ParseApiVersion(group_version);
    return ForGroupVersion(gvk.group, gvk.version);
  }

  errors::Result<kube::VersionInfo> ServerVersion() override { return discovery_.ServerVersion(); }
  DiscoveryClient& WithLegacy() override { return *this; }

 private:
  // Shared by the listings above; it pairs the resources found with the group version text that
  // labels them.
  errors::Result<ApiResourceList> ForGroupVersion(const std::string& group,
                                                  const std::string& version) {
    auto resources = discovery_.ServerResourcesForGroupVersion(group, version);
    if (!resources) return errors::Fail(resources.error());
    return ApiResourceList{kube::GroupVersionText(group, version), std::move(*resources)};
  }

  std::shared_ptr<kube::RestClient> rest_;
  kube::DiscoveryClient discovery_;
};

// Holds its resource and namespace unchanged after construction, so one instance can serve many
// calls.
class JsonResource final : public DynamicResource {
 public:
  JsonResource(std::shared_ptr<kube::RestClient> rest, kube::GroupVersionResource gvr,
               std::string ns)
      : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

  // Returns a new object that shares the REST client; this one keeps its own namespace. A second
  // call replaces the namespace and does not nest it.
  std::unique_ptr<DynamicResource> Namespace(const std::string& ns) override {
    return std::make_unique<JsonResource>(rest_, gvr_, ns);
  }
  errors::Result<json> Get(const std::string& name) override { return rest_->Get(Ref(name)); }
  errors::Result<json> List(const kube::ListOptions& options) override {
    return rest_->List(Ref(""), options);
  }
  errors::Result<json> Create(const json& object) override {
    // The name stays empty because a create goes to the collection; the object's own name travels
    // in its body.
    return rest_->Create(Ref(""), object);
  }
  errors::Result<json> Update(const json& object) override {
    std::string name;
    // The name comes from the body: {"metadata":{"name":"web"}} updates "web". The is_object test
    // must come first, since value() throws on other JSON types.
    if (auto m = object.find("metadata"); m != object.end() && m->is_object())
      name = m->value("name", "");
    return rest_->Update(Ref(name), object);
  }
  errors::Result<json> Patch(const std::string& name, kube::PatchType type,
                             const std::string& data) override {
    return rest_->Patch(Ref(name), type, data);
  }
  errors::Status Delete(const std::string& name) override {
    // The server's answer is dropped; callers learn only success or the error.
    auto r = rest_->Delete(Ref(name));
    if (!r) return errors::Fail(r.error());
    return {};
  }

 private:
  kube::ResourceRef Ref(const std::string& name) const { return {gvr_, ns_, name, ""}; }

  std::shared_ptr<kube::RestClient> rest_;
  kube::GroupVersionResource gvr_;
  std::string ns_;
};

class JsonClient final : public DynamicClient {
 public:
  explicit JsonClient(std::shared_ptr<kube::RestClient> rest) : rest_(std::move(rest)) {}
  std::unique_ptr<DynamicResource> Resource(const kube::GroupVersionResource& gvr) override {
    // Starts with no namespace; callers narrow it through Namespace().
    return std::make_unique<JsonResource>(rest_, gvr, "");
  }

 private:
  std::shared_ptr<kube::RestClient> rest_;
};

}  // namespace

errors::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(
    const kube::RestConfig& config) {
  auto rest = kube::RestClient::New(config);
  if (!rest) return errors::Fail(rest.error());
  return std::shared_ptr<DiscoveryClient>(std::make_shared<LegacyDiscovery>(*rest));
}

errors::Result<std::shared_ptr<DynamicClient>> NewDynamicClient(const kube::RestConfig& config) {
  auto rest = kube::RestClient::New(config);
  if (!rest) return errors::Fail(rest.error());
  return std::shared_ptr<DynamicClient>(std::make_shared<JsonClient>(*rest));
}

}  // namespace pkg::clusterclient
