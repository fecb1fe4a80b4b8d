/*
 * Builds a connected cluster client from a kubeconfig file and a context name. NewClient fills in
 * defaults for whatever the caller left out, then has UpdateK8sClients read the configuration once
 * and poll GetK8sClients until one attempt succeeds or the poller gives up. An attempt makes the
 * controller, discovery and dynamic clients from one REST configuration and counts only if the
 * server answers a version request. The three clients are stored together after success, so a
 * caller gets either a fully connected client or an error.
 */
#include "pkg/clusterclient/client.h"

#include <fmt/format.h>

#include <string_view>

#include "pkg/clusterclient/scheme.h"
#include "platform/curl/preload.h"
#include "platform/kube/client_config.h"

namespace pkg::clusterclient {

namespace {

namespace kube = ::platform::kube;
using namespace std::chrono_literals;

// These three defaults replace zero arguments of NewClient. Its comment in the header states the
// same figures, so change both together.
constexpr Duration kDefaultGetClientInterval = 10s;
constexpr Duration kDefaultGetClientTimeout = 300s;
constexpr Duration kDefaultOperationTimeout = 1800s;

// Client-side rate limit of every client the cluster client makes.
constexpr double kQPS = 200;
constexpr int kBurst = 200;

// Zero means "not given": OrDefault(0s, 10s) yields 10s, while 5s stays 5s. A negative duration is
// not zero and passes through unchanged.
Duration OrDefault(Duration d, Duration def) { return d == Duration::zero() ? def : d; }

}  // namespace

errors::Result<std::unique_ptr<Client>> NewClient(
    const std::string& kubeconfig_path, const std::string& context, std::shared_ptr<Poller> poller,
    std::shared_ptr<CrtClientFactory> crt_client_factory,
    std::shared_ptr<DiscoveryClientFactory> discovery_client_factory,
    std::shared_ptr<DynamicClientFactory> dynamic_client_factory, Duration get_client_interval,
    Duration get_client_timeout, Duration operation_timeout,
    const VerificationClientFactory* verification_client_factory) {
  // The clients that talk to the server need libcurl; it loads while the kubeconfig is read.
  if (!crt_client_factory) platform::curl::LoadInBackground();
  // The constructor is private and NewClient is a friend, so std::make_unique could not be used
  // here.
  std::unique_ptr<ClusterClient> c(new ClusterClient());
  c->kube_config_path_ = kubeconfig_path;
  // The loading rules are kept only when the path was defaulted; with an explicit path the
  // optional stays empty.
  if (c->kube_config_path_.empty()) {
    c->config_loading_rules_ = kube::DefaultLoadingRules();
    c->kube_config_path_ = c->config_loading_rules_->DefaultFilename();
  }
  c->poller_ = poller ? std::move(poller) : NewPoller();
  // The move empties the parameter, so the null test that decides on preloading libcurl has to
  // come before this.
  c->crt_client_factory_ = crt_client_factory ? std::move(crt_client_factory)
                                              : std::make_shared<DefaultCrtClientFactory>();
  c->discovery_client_factory_ = discovery_client_factory
                                     ? std::move(discovery_client_factory)
                                     : std::make_shared<DefaultDiscoveryClientFactory>();
  c->dynamic_client_factory_ = dynamic_client_factory
                                   ? std::move(dynamic_client_factory)
                                   : std::make_shared<DefaultDynamicClientFactory>();
  c->get_client_interval_ = OrDefault(get_client_interval, kDefaultGetClientInterval);
  c->get_client_timeout_ = OrDefault(get_client_timeout, kDefaultGetClientTimeout);
  c->operation_timeout_ = OrDefault(operation_timeout, kDefaultOperationTimeout);
  // Stored as a plain pointer and not owned: the caller's hooks must outlive every use the client
  // makes of them.
  c->verification_client_factory_ = verification_client_factory;
  // Must come last, since it uses the path, poller, factories and intervals set above. On failure
  // the half-built client is destroyed and only the error leaves.
  if (auto st = c->UpdateK8sClients(context); !st) return errors::Fail(st.error());
  return std::unique_ptr<Client>(std::move(c));
}

// An unreadable kubeconfig fails at once, without polling; only the making of the clients and the
// version request are retried.
errors::Status ClusterClient::UpdateK8sClients(const std::string& context) {
  auto kubeconfig = LoadKubeconfigAndEnsureContext(context);
  if (!kubeconfig)
    return errors::Fail(errors::Wrap(kubeconfig.error(), "unable to read kube config"));
  auto got = poller_->PollImmediateWithGetter(get_client_interval_, get_client_timeout_,
                                              [&]() -> GetterResult {
                                                auto set = GetK8sClients(*kubeconfig);
                                                if (!set) return {{}, set.error()};
                                                return {std::move(*set), std::nullopt};
                                              });
  if (!got) return errors::Fail(errors::Wrap(got.error(), "unable to get client"));
  // The cast must name exactly the type the getter returns; any other type makes std::any_cast
  // throw.
  const auto& set = std::any_cast<const K8ClientSet&>(*got);
  // Members change only from here on, so an error above leaves them as they were.
  client_set_ = set.crt;
  discovery_client_ = set.discovery;
  dynamic_client_ = set.dynamic;
  current_context_ = context;
  return {};
}

// The configuration is read once and kept as read: the clients of every attempt are made from
// it, with no writing out and reading back in between.
errors::Result<kube::Config> ClusterClient::LoadKubeconfigAndEnsureContext(
    const std::string& context) const {
  auto config = kube::LoadKubeconfigFile(kube_config_path_);
  if (!config) return errors::Fail(config.error());
  // The override touches only the copy in memory, not the file. An empty context keeps the file's
  // current one.
  if (!context.empty()) config->current_context = context;
  return config;
}

errors::Result<ClusterClient::K8ClientSet> ClusterClient::GetK8sClients(
    const kube::Config& kubeconfig) const {
  // Each prefix carries its own separator, so the cause is appended directly: "Failed to invoke
  // API on cluster : " plus "timeout" reads "Failed to invoke API on cluster : timeout".
  auto fail = [](std::string_view what, const errors::Error& cause) {
    return errors::Fail(errors::New(fmt::format("{}{}", what, cause.Message())));
  };
  kube::ClientConfig client_config(kubeconfig);
  auto rest = client_config.ToRestConfig();
  if (!rest) return fail("Unable to set up rest config due to : ", rest.error());
  // The limits have to be set before the first factory call, because all three factories receive
  // this same configuration.
  rest->qps = kQPS;
  rest->burst = kBurst;
  // Every request ends: by the configuration's request time-out, else by the REST client's
  // default, and inside a poll (this construction's included) by the poll's end.
  K8ClientSet set;
  auto crt = crt_client_factory_->NewClient(*rest, ClientOptions{&GetScheme()});
  if (!crt) return fail("Error getting controller client due to : ", crt.error());
  set.crt = std::move(*crt);
  auto discovery = discovery_client_factory_->NewDiscoveryClientForConfig(*rest);
  if (!discovery) return fail("Error getting discovery client due to : ", discovery.error());
  set.discovery = std::move(*discovery);
  // The version text is discarded; the call only proves that the server answers. Its failure fails
  // the whole attempt, and the next one starts again with new clients.
  if (auto v = set.discovery->ServerVersion(); !v)
    return fail("Failed to invoke API on cluster : ", v.error());
  auto dynamic = dynamic_client_factory_->NewDynamicClientForConfig(*rest);
  if (!dynamic) return fail("Error getting dynamic client due to : ", dynamic.error());
  set.dynamic = std::move(*dynamic);
  return set;
}

}  // namespace pkg::clusterclient
