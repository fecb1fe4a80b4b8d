#pragma once
// Discovery: what the API server offers (its version, group versions and resources), and the
// mapping from a kind to the resource that serves it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/rest_client.h"

namespace platform::kube {

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
};

/// "group/version", or "version" for the core group.
std::string GroupVersionText(std::string_view group, std::string_view version);
/// Splits an apiVersion ("apps/v1" -> apps, v1; "v1" -> "", v1).
GroupVersionKind ParseApiVersion(std::string_view api_version, std::string_view kind = "");

struct VersionInfo {
  std::string major;
  std::string minor;
  std::string git_version;
  std::string platform;
};

struct ApiGroup {
  std::string name;  ///< empty for the core group
  std::vector<std::string> versions;
  std::string preferred_version;
};

struct ApiResource {
  std::string name;  ///< plural, or "name/subresource"
  std::string singular_name;
  bool namespaced = false;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

/// Where objects of a kind live.
struct ResourceMapping {
  GroupVersionResource resource;
  bool namespaced = false;
};

/// The error for a kind the server does not serve ("no matches for kind ...").
class NoKindMatchError final : public errors::ErrorImpl {
 public:
  explicit NoKindMatchError(GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  std::string Message() const override;
  const GroupVersionKind& kind() const { return gvk_; }

 private:
  GroupVersionKind gvk_;
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RestClient> rest);

  /// GET /version.
  errors::Result<VersionInfo> ServerVersion();
  /// GET /api and /apis: the core group first, then the named groups in the server's order.
  errors::Result<std::vector<ApiGroup>> ServerGroups();
  /// GET /api/<version> or /apis/<group>/<version>.
  errors::Result<std::vector<ApiResource>> ServerResourcesForGroupVersion(std::string_view group,
                                                                          std::string_view version);
  /// The resource of a kind (subresources excluded). Resource lists are fetched once per
  /// group version and kept; a failed look-up is not kept.
  errors::Result<ResourceMapping> ResourceFor(const GroupVersionKind& gvk);
  /// Forgets the kept resource lists.
  void Invalidate();

  RestClient& rest() { return *rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
  std::mutex mu_;
  std::map<std::string, std::vector<ApiResource>> cache_;
};

}  // namespace platform::kube
