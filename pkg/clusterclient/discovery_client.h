#pragma once
// The discovery client (what the API server offers) and the dynamic client (objects of any
// resource as JSON), as the cluster client holds them.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/discovery.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_config.h"

namespace pkg::clusterclient {

namespace errors = ::platform::errors;

/// The resources of one group version.
struct ApiResourceList {
  std::string group_version;  ///< "group/version", or the version alone for the core group
  std::vector<::platform::kube::ApiResource> resources;
};

class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;

  /// The OpenAPI v2 document (GET /openapi/v2).
  virtual errors::Result<nlohmann::json> OpenAPISchema() = 0;
  /// The OpenAPI v3 index of paths (GET /openapi/v3).
  virtual errors::Result<nlohmann::json> OpenAPIV3() = 0;
  virtual ::platform::kube::RestClient& RESTClient() = 0;
  virtual errors::Result<std::vector<::platform::kube::ApiGroup>> ServerGroups() = 0;
  /// The groups and the resources of every version of every group.
  virtual errors::Result<
      std::pair<std::vector<::platform::kube::ApiGroup>, std::vector<ApiResourceList>>>
  ServerGroupsAndResources() = 0;
  /// The namespaced resources of each group's preferred version.
  virtual errors::Result<std::vector<ApiResourceList>> ServerPreferredNamespacedResources() = 0;
  /// The resources of each group's preferred version.
  virtual errors::Result<std::vector<ApiResourceList>> ServerPreferredResources() = 0;
  /// The resources of one group version ("apps/v1", "v1").
  virtual errors::Result<ApiResourceList> ServerResourcesForGroupVersion(
      const std::string& group_version) = 0;
  /// GET /version.
  virtual errors::Result<::platform::kube::VersionInfo> ServerVersion() = 0;
  /// The client that asks the legacy discovery paths (/api, /apis); this one does.
  virtual DiscoveryClient& WithLegacy() = 0;
};

/// Objects of one resource, as JSON.
class DynamicResource {
 public:
  virtual ~DynamicResource() = default;
  /// The same resource in one namespace.
  virtual std::unique_ptr<DynamicResource> Namespace(const std::string& ns) = 0;
  virtual errors::Result<nlohmann::json> Get(const std::string& name) = 0;
  virtual errors::Result<nlohmann::json> List(const ::platform::kube::ListOptions& options) = 0;
  virtual errors::Result<nlohmann::json> Create(const nlohmann::json& object) = 0;
  virtual errors::Result<nlohmann::json> Update(const nlohmann::json& object) = 0;
  virtual errors::Result<nlohmann::json> Patch(const std::string& name,
                                               ::platform::kube::PatchType type,
                                               const std::string& data) = 0;
  virtual errors::Status Delete(const std::string& name) = 0;
};

class DynamicClient {
 public:
  virtual ~DynamicClient() = default;
  /// Access to one resource by group, version and resource name.
  virtual std::unique_ptr<DynamicResource> Resource(
      const ::platform::kube::GroupVersionResource& gvr) = 0;
};

/// A discovery client for the API server of `config`. Makes no request.
errors::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(
    const ::platform::kube::RestConfig& config);

/// A dynamic client for the API server of `config`. Makes no request.
errors::Result<std::shared_ptr<DynamicClient>> NewDynamicClient(
    const ::platform::kube::RestConfig& config);

}  // namespace pkg::clusterclient
