#pragma once
// The controller client: typed reads and writes of objects of any kind that a type registry
// knows, over the API server's REST interface. The registry gives an object's group, version and
// kind; discovery gives the resource that serves it and whether it is namespaced.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/runtime/object.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/errors/errors.h"
#include "platform/kube/discovery.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_config.h"

namespace pkg::clusterclient {

namespace errors = ::platform::errors;
namespace runtime = ::pkg::api::runtime;

/// Namespace and name of one object; the namespace is empty for cluster-scoped kinds.
struct ObjectKey {
  std::string namespace_;
  std::string name;
};

/// Options of a list.
struct ListOptions {
  std::string namespace_;  ///< empty: every namespace
  /// Labels an object must carry with these values.
  std::map<std::string, std::string> match_labels;
  std::string label_selector;  ///< a selector text, joined with match_labels
  std::string field_selector;
  int64_t limit = 0;  ///< page size; zero asks for everything
  std::string continue_token;
};

struct CreateOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct UpdateOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct PatchOptions {
  bool dry_run = false;
  std::string field_manager;
  bool force = false;  ///< apply patches: take over conflicting fields
};

struct DeleteOptions {
  bool dry_run = false;
  std::string propagation_policy;  ///< Orphan, Background or Foreground; empty: the server's
  std::optional<int64_t> grace_period_seconds;
};

struct DeleteAllOfOptions {
  std::string namespace_;
  std::map<std::string, std::string> match_labels;
  std::string label_selector;
  std::string field_selector;
  DeleteOptions delete_options;
};

struct ApplyOptions {
  std::string field_manager;  ///< required
  bool force = false;
};

/// A patch of a given type ("application/merge-patch+json" and the others).
struct RawPatch {
  ::platform::kube::PatchType type = ::platform::kube::PatchType::kMergePatch;
  std::string data;
};

/// The resource behind a kind.
class RestMapper {
 public:
  virtual ~RestMapper() = default;
  virtual errors::Result<::platform::kube::ResourceMapping> RESTMapping(
      const runtime::GroupVersionKind& gvk) = 0;
};

/// Reads and writes of one subresource ("status", "scale") of objects.
class SubResourceClient {
 public:
  virtual ~SubResourceClient() = default;
  /// Reads the subresource of `obj` into `sub`.
  virtual errors::Status Get(const runtime::Object& obj, runtime::Object& sub) = 0;
  /// Creates `sub` as the subresource of `obj`; the answer goes into `sub`.
  virtual errors::Status Create(const runtime::Object& obj, runtime::Object& sub,
                                const CreateOptions& options) = 0;
  /// Writes the subresource from `obj`; the answer goes into `obj`.
  virtual errors::Status Update(runtime::Object& obj, const UpdateOptions& options) = 0;
  virtual errors::Status Patch(runtime::Object& obj, const RawPatch& patch,
                               const PatchOptions& options) = 0;
};

class CrtClient {
 public:
  virtual ~CrtClient() = default;

  /// Server-side apply of `obj`; the answer goes into `obj`.
  virtual errors::Status Apply(runtime::Object& obj, const ApplyOptions& options) = 0;
  /// Creates the object its metadata names; the answer goes into `obj`.
  virtual errors::Status Create(runtime::Object& obj, const CreateOptions& options) = 0;
  virtual errors::Status Delete(const runtime::Object& obj, const DeleteOptions& options) = 0;
  /// Deletes every object of `obj`'s kind that the options select.
  virtual errors::Status DeleteAllOf(const runtime::Object& obj,
                                     const DeleteAllOfOptions& options) = 0;
  /// Reads one object into `obj`.
  virtual errors::Status Get(const ObjectKey& key, runtime::Object& obj) = 0;
  /// The group, version and kind of the object's type in the registry.
  virtual errors::Result<runtime::GroupVersionKind> GroupVersionKindFor(
      const runtime::Object& obj) = 0;
  virtual errors::Result<bool> IsObjectNamespaced(const runtime::Object& obj) = 0;
  /// Reads a list of objects into the list object `list`.
  virtual errors::Status List(runtime::Object& list, const ListOptions& options) = 0;
  /// Sends `patch` for the object `obj` names; the answer goes into `obj`.
  virtual errors::Status Patch(runtime::Object& obj, const RawPatch& patch,
                               const PatchOptions& options) = 0;
  virtual RestMapper& RESTMapper() = 0;
  virtual const runtime::Scheme& Scheme() = 0;
  /// The "status" subresource.
  virtual std::unique_ptr<SubResourceClient> Status() = 0;
  virtual std::unique_ptr<SubResourceClient> SubResource(const std::string& name) = 0;
  /// Replaces the object its metadata names; the answer goes into `obj`.
  virtual errors::Status Update(runtime::Object& obj, const UpdateOptions& options) = 0;
};

/// Options of a new controller client.
struct ClientOptions {
  /// The registry that maps object types to kinds; required.
  const runtime::Scheme* scheme = nullptr;
};

/// A controller client for the API server of `config`. Makes no request.
errors::Result<std::shared_ptr<CrtClient>> NewCrtClient(const ::platform::kube::RestConfig& config,
                                                        const ClientOptions& options);

/// The label selector text of `labels` (sorted "k=v" pairs) joined with `selector`. A key that is
/// not a qualified name, or a value that is not a label value, is refused: it would read as more
/// terms of the selector.
errors::Result<std::string> SelectorText(const std::map<std::string, std::string>& labels,
                                         const std::string& selector);

/// Go's %T of an object: "*v1alpha1.KubernetesReleaseList".
std::string TypeName(const runtime::Object& obj);

}  // namespace pkg::clusterclient
