/*
 * Reads, writes and patches cluster objects through client_set_, and answers what the kubeconfig
 * file says about namespace, context and cluster. The calls that take a pointer check that it is a
 * single object or a list before they touch the server; where poll options are given, the attempt
 * is handed to poller_ instead of being made once. Results land in the caller's object, so the
 * polls carry only errors. The kubeconfig is loaded again by each call that needs it, so changes
 * to the file are seen.
 */
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/clusterclient/client.h"
#include "pkg/clusterclient/scheme.h"
#include "pkg/log/log.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/timefmt.h"

namespace pkg::clusterclient {

namespace {

namespace kube = ::platform::kube;
using ::platform::gocompat::Quote;
using namespace std::chrono_literals;

constexpr std::string_view kClusterNameLabel = "cluster.x-k8s.io/cluster-name";
constexpr std::string_view kObservedTimestampAnnotation = "MKGOperationLastObservedTimestamp";

errors::Error InvalidObjectType() { return errors::New("invalid object type"); }

/// The value as an object of the client (not a list); anything else is "invalid object type".
errors::Result<runtime::Object*> GetRuntimeObject(runtime::Object* value) {
  // The cast looks at the run-time type, since the parameter's static type accepts lists and
  // objects alike. Null is refused here because the callers dereference the result without a
  // further check.
  if (!value || !dynamic_cast<metav1::MetaObject*>(value)) return errors::Fail(InvalidObjectType());
  return value;
}

/// The value as a list object of the client.
errors::Result<runtime::Object*> GetRuntimeObjectList(runtime::Object* value) {
  if (!value || !dynamic_cast<metav1::ListObject*>(value)) return errors::Fail(InvalidObjectType());
  return value;
}

/// The kind information of an object as it holds it, each part quoted.
std::string KindInfo(const runtime::Object& obj) {
  const auto& tm = obj.GetObjectKind();
  // Doubled braces print one literal brace each, so a cluster with its kind set reads {"Cluster"
  // "cluster.x-k8s.io/v1beta2"}, and an object whose kind is not filled in reads {"" ""}.
  return fmt::format("{{{} {}}}", Quote(tm.kind), Quote(tm.api_version));
}

// Gives a status the shape the poller wants. The value stays empty because the attempt writes its
// result into the caller's object.
GetterResult FromStatus(const errors::Status& st) {
  if (!st) return {{}, st.error()};
  return {};
}

/// A failed create or update of `obj`; both read as a create failure.
errors::Status WriteFailed(const errors::Error& cause, const runtime::Object& obj,
                           const std::string& ns, const std::string& name) {
  return errors::Fail(errors::Wrap(
      cause, fmt::format("error while creating object for {} {}/{}", KindInfo(obj), ns, name)));
}

/// The kubeconfig file at `path`, failing with a message that names it.
errors::Result<kube::Config> LoadConfigFile(const std::string& path) {
  auto config = kube::LoadKubeconfigFile(path);
  if (!config)
    return errors::Fail(errors::Wrap(
        config.error(), fmt::format("failed to load kubeconfig file from {}", Quote(path))));
  return config;
}

}  // namespace

errors::Status ClusterClient::ListResources(runtime::Object* list, const ListOptions& options) {
  auto obj = GetRuntimeObjectList(list);
  if (!obj) return errors::Fail(obj.error());
  // The namespace option goes through as given; unlike in GetResource, an empty one is not
  // replaced.
  if (auto st = client_set_->List(**obj, options); !st)
    return errors::Fail(
        errors::Wrap(st.error(), fmt::format("failed to list {}", TypeName(**obj))));
  return {};
}

errors::Status ClusterClient::Get(const std::string& name, const std::string& ns,
                                  runtime::Object& obj, const PostVerifyrFunc& check) {
  if (auto st = client_set_->Get({ns, name}, obj); !st) return st;
  // The check's verdict becomes the attempt's result, so a polled read goes on until the object
  // exists and also passes the check.
  if (check) return check(obj);
  return {};
}

errors::Status ClusterClient::GetResource(runtime::Object* obj, const std::string& name,
                                          const std::string& ns, const PostVerifyrFunc& check,
                                          std::optional<PollOptions> poll) {
  std::string namespace_ = ns;
  // Settled once, before polling, so a change of context during the wait doesn't move the later
  // attempts. It also comes before the type check: with no namespace given, a broken kubeconfig is
  // reported ahead of an invalid object.
  if (namespace_.empty()) {
    auto current = GetCurrentNamespace();
    if (!current) return errors::Fail(current.error());
    namespace_ = *current;
  }
  auto o = GetRuntimeObject(obj);
  if (!o) return errors::Fail(o.error());
  if (!poll) return Get(name, namespace_, **o, check);
  ::pkg::log::V(4).Infof("waiting for resource {} of type {} to be up and running", name,
                         TypeName(**o));
  // Capturing by reference works because the poll runs on this thread and ends before the locals
  // do. Attempts share one target object, and a failing check is retried like a failed read,
  // unless its text marks a denied request.
  auto got = poller_->PollImmediateWithGetter(
      poll->interval, poll->timeout, [&] { return FromStatus(Get(name, namespace_, **o, check)); });
  if (!got) return errors::Fail(got.error());
  return {};
}

errors::Status ClusterClient::List(const std::string& cluster_name, const std::string& ns,
                                   runtime::Object& list, const PostVerifyListrFunc& check) {
  ListOptions options;
  options.namespace_ = ns;
  // Only objects that carry this label with the cluster's name are asked for, whatever else of the
  // kind lives in the namespace.
  options.match_labels.emplace(kClusterNameLabel, cluster_name);
  if (auto st = client_set_->List(list, options); !st) return st;
  if (check) return check(list);
  return {};
}

errors::Status ClusterClient::GetResourceList(runtime::Object* list,
                                              const std::string& cluster_name,
                                              const std::string& ns,
                                              const PostVerifyListrFunc& check,
                                              std::optional<PollOptions> poll) {
  std::string namespace_ = ns;
  if (namespace_.empty()) {
    auto current = GetCurrentNamespace();
    if (!current) return errors::Fail(current.error());
    namespace_ = *current;
  }
  auto l = GetRuntimeObjectList(list);
  if (!l) return errors::Fail(l.error());
  if (!poll) return List(cluster_name, namespace_, **l, check);
  ::pkg::log::V(4).Infof("waiting for resources type {} to be up and running", TypeName(**l));
  // The list is fetched again on each attempt, so the check judges the current set of objects, not
  // the one seen first.
  auto got = poller_->PollImmediateWithGetter(poll->interval, poll->timeout, [&] {
    return FromStatus(List(cluster_name, namespace_, **l, check));
  });
  if (!got) return errors::Fail(got.error());
  return {};
}

errors::Status ClusterClient::CreateResource(runtime::Object* obj, const std::string& name,
                                             const std::string& ns, const CreateOptions& options) {
  auto o = GetRuntimeObject(obj);
  if (!o) return errors::Fail(o.error());
  // name and ns serve only the error text; what is created, and where, comes from the object
  // itself.
  if (auto st = client_set_->Create(**o, options); !st)
    return WriteFailed(st.error(), **o, ns, name);
  return {};
}

errors::Status ClusterClient::UpdateResource(runtime::Object* obj, const std::string& name,
                                             const std::string& ns, const UpdateOptions& options) {
  auto o = GetRuntimeObject(obj);
  if (!o) return errors::Fail(o.error());
  // As in CreateResource, name and ns don't steer the request, so the object's own metadata must
  // be filled in.
  if (auto st = client_set_->Update(**o, options); !st)
    return WriteFailed(st.error(), **o, ns, name);
  return {};
}

errors::Status ClusterClient::DeleteResource(runtime::Object* obj) {
  auto o = GetRuntimeObject(obj);
  if (!o) return errors::Fail(o.error());
  // The object needs only enough metadata to be identified: DeleteCluster passes one with just a
  // name and a namespace set.
  if (auto st = client_set_->Delete(**o, {}); !st)
    return errors::Fail(
        errors::Wrap(st.error(), fmt::format("failed to delete {}", TypeName(**o))));
  return {};
}

errors::Status ClusterClient::PatchResourceOnce(runtime::Object* obj, const std::string& name,
                                                const std::string& ns, const std::string& patch,
                                                kube::PatchType type) {
  RawPatch raw{type, patch};
  auto o = GetRuntimeObject(obj);
  if (!o) return errors::Fail(o.error());
  // The read fills the object before the patch is applied to it, so a missing object fails here
  // with "error reading". An empty ns stays empty, as SetInactiveLabel relies on.
  if (auto st = client_set_->Get({ns, name}, **o); !st)
    return errors::Fail(
        errors::Wrap(st.error(), fmt::format("error reading {} {}/{}", KindInfo(**o), ns, name)));
  if (auto st = client_set_->Patch(**o, raw, {}); !st)
    return errors::Fail(errors::Wrap(
        st.error(),
        fmt::format("error while applying patch for {} {}/{}", KindInfo(**o), ns, name)));
  return {};
}

errors::Status ClusterClient::PatchResource(runtime::Object* obj, const std::string& name,
                                            const std::string& ns, const std::string& patch,
                                            kube::PatchType type, std::optional<PollOptions> poll) {
  if (!poll) return PatchResourceOnce(obj, name, ns, patch, type);
  ::pkg::log::V(6).Infof("Applying patch to resource {} of type {} ...", name,
                         obj ? TypeName(*obj) : std::string("<nil>"));
  // An attempt is the read and the patch together, so a retry works from a new read of the object.
  auto got = poller_->PollImmediateWithGetter(poll->interval, poll->timeout, [&] {
    return FromStatus(PatchResourceOnce(obj, name, ns, patch, type));
  });
  if (!got) return errors::Fail(got.error());
  return {};
}

errors::Status ClusterClient::PatchClusterObjectWithPollOptions(const std::string& name,
                                                                const std::string& ns,
                                                                const std::string& patch,
                                                                std::optional<PollOptions> poll) {
  // The registry supplies an object of this kind for PatchResource to read into; the caller gets
  // back only the status.
  auto cluster = GetScheme().New({"cluster.x-k8s.io", "v1beta2", "Cluster"});
  if (!cluster)
    return errors::Fail(errors::Wrap(cluster.error(), "unable to patch the cluster object"));
  if (auto st = PatchResource(cluster->get(), name, ns, patch, kube::PatchType::kMergePatch, poll);
      !st)
    return errors::Fail(errors::Wrap(st.error(), "unable to patch the cluster object"));
  return {};
}

errors::Status ClusterClient::PatchClusterObject(const std::string& name, const std::string& ns,
                                                 const std::string& patch) {
  // Tries at once and then at 30 s intervals, so a lasting failure holds the caller for 300 s; a
  // denied request returns sooner.
  return PatchClusterObjectWithPollOptions(name, ns, patch, PollOptions{30s, 300s});
}

// Records the present time in an annotation of the cluster. Failure is only logged, at verbosity
// 6, and not reported, but the call still blocks while PatchClusterObject retries.
void ClusterClient::PatchClusterWithOperationObservedTimestamp(const std::string& name,
                                                               const std::string& ns) {
  nlohmann::json patch;
  patch["metadata"]["annotations"][std::string(kObservedTimestampAnnotation)] =
      ObservedTimestampText(std::chrono::system_clock::now());
  if (auto st = PatchClusterObject(name, ns, patch.dump()); !st)
    ::pkg::log::V(6).Infof("unable to patch cluster object with operation status, {}",
                           st.error().Message());
}

std::string ObservedTimestampText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t).time_since_epoch();
  // floor, unlike a truncating cast, keeps the remainder between 0 and 999999999 ns before 1970 as
  // well: -0.5 s becomes -1 s plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return ::platform::gocompat::FormatTimeString({secs.count(), std::int32_t((ns - secs).count()), 0});
}

errors::Result<std::string> ClusterClient::GetCurrentNamespace() {
  auto config = kube::LoadKubeconfigFile(kube_config_path_);
  if (!config) return errors::Fail(errors::Wrap(config.error(), "failed to load Kubeconfig"));
  // A non-empty current_context_ wins over the context that the file marks as current.
  const std::string& name = current_context_.empty() ? config->current_context : current_context_;
  auto it = config->contexts.find(name);
  if (it == config->contexts.end())
    return errors::Fail(errors::New(
        fmt::format("failed to get context {} from {}", Quote(name), Quote(kube_config_path_))));
  // A context without a namespace stands for "default", as in kubectl.
  if (it->second.namespace_.empty()) return std::string("default");
  return it->second.namespace_;
}

errors::Status ClusterClient::SetNamespace(std::string& ns) {
  // A namespace that is already set is left alone, and the kubeconfig isn't even read.
  if (!ns.empty()) return {};
  auto current = GetCurrentNamespace();
  if (!current)
    return errors::Fail(errors::Wrap(current.error(), "failed to get current namespace"));
  ns = *current;
  return {};
}

errors::Result<std::string> ClusterClient::GetCurrentKubeContext() {
  auto config = LoadConfigFile(kube_config_path_);
  if (!config) return errors::Fail(config.error());
  // This is the file's own current context; current_context_ plays no part here, unlike in
  // GetCurrentNamespace.
  return config->current_context;
}

errors::Result<std::string> ClusterClient::GetCurrentClusterName(const std::string& context) {
  auto config = LoadConfigFile(kube_config_path_);
  if (!config) return errors::Fail(config.error());
  // An empty argument falls back to the file's current context, not to current_context_.
  const std::string& name = context.empty() ? config->current_context : context;
  auto it = config->contexts.find(name);
  if (it == config->contexts.end())
    return errors::Fail(errors::New(fmt::format(
        "unable to find cluster name from kubeconfig file: {}", Quote(kube_config_path_))));
  return it->second.cluster;
}

}  // namespace pkg::clusterclient
