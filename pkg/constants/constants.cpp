/*
 * Holds the tables that pair dotted paths in a cluster object with configuration variable names,
 * along with a few sets and maps about those paths and the providers. The rows are constant
 * arrays; the first call of an accessor makes Get run Fill once, which builds the containers
 * together in one static Tables. After that the accessors hand out const references into that
 * object, so callers share the same tables and nothing is rebuilt. The per-provider map holds
 * pointers to a table in the same object, which ties its contents to the order and place of the
 * filling.
 */
#include "pkg/constants/constants.h"

#include <mutex>
#include <utility>

namespace pkg::constants {

namespace {

using Row = std::pair<const char*, const char*>;

// Rows that do not depend on a provider; Fill puts them in the common table and again in the
// platform table, so a row added here shows up in both. A path and paths below it can each have a
// row: "spec.topology.variables.proxy" stands beside its own "proxy.httpProxy". A row pairs names
// only and says nothing of how a value is converted.
constexpr Row kCommonRows[] = {
    {"metadata.name", "CLUSTER_NAME"},
    {"metadata.namespace", "NAMESPACE"},
    {"spec.clusterNetwork.pods.cidrBlocks", "CLUSTER_CIDR"},
    {"spec.clusterNetwork.services.cidrBlocks", "SERVICE_CIDR"},
    {"spec.topology.class", "CLUSTER_CLASS"},
    {"spec.topology.version", "KUBERNETES_VERSION"},
    {"spec.topology.controlPlane.replicas", "CONTROL_PLANE_MACHINE_COUNT"},
    {"spec.topology.controlPlane.metadata.annotations.run.mirel.corvan.com/resolve-os-image", ""},

    {"spec.topology.variables.network.ipv6Primary", "MKG_IPV6_PRIMARY"},
    {"spec.topology.variables.proxy", "MKG_HTTP_PROXY_ENABLED"},
    {"spec.topology.variables.proxy.httpProxy", "MKG_HTTP_PROXY"},
    {"spec.topology.variables.proxy.httpsProxy", "MKG_HTTPS_PROXY"},
    {"spec.topology.variables.proxy.noProxy", "MKG_NO_PROXY"},
    {"spec.topology.variables.imageRepository.host", "MKG_CUSTOM_IMAGE_REPOSITORY"},
    {"spec.topology.variables.imageRepository.tlsCertificateValidation",
     "MKG_CUSTOM_IMAGE_REPOSITORY_SKIP_TLS_VERIFY"},
    {"spec.topology.variables.clusterRole", "MKG_CLUSTER_ROLE"},
    {"spec.topology.variables.trust.additionalTrustedCAs.proxy", "MKG_PROXY_CA_CERT"},
    {"spec.topology.variables.trust.additionalTrustedCAs.imageRepository",
     "MKG_CUSTOM_IMAGE_REPOSITORY_CA_CERTIFICATE"},
    {"spec.topology.variables.trust.additionalTrustedCAs.additional", "MKG_ADDITIONAL_TRUSTED_CAS"},

    {"spec.topology.variables.auditLogging.enabled", "ENABLE_AUDIT_LOGGING"},
    {"spec.topology.variables.apiServerPort", "CLUSTER_API_SERVER_PORT"},
    {"spec.topology.variables.apiServerEndpointTimeout", "TIMEOUT_FOR_APISERVER_ENDPOINT"},

    {"spec.topology.variables.podSecurityStandard.deactivated",
     "POD_SECURITY_STANDARD_DEACTIVATED"},
    {"spec.topology.variables.podSecurityStandard.audit", "POD_SECURITY_STANDARD_AUDIT"},
    {"spec.topology.variables.podSecurityStandard.warn", "POD_SECURITY_STANDARD_WARN"},
    {"spec.topology.variables.podSecurityStandard.enforce", "POD_SECURITY_STANDARD_ENFORCE"},

    {"spec.topology.variables.security.imagePolicy.webhook.enabled",
     "SECURITY_IMAGE_POLICY_WEBHOOK_ENABLED"},
    {"spec.topology.variables.security.imagePolicy.webhook.url",
     "SECURITY_IMAGE_POLICY_WEBHOOK_URL"},
    {"spec.topology.variables.security.imagePolicy.webhook.caCertificate",
     "SECURITY_IMAGE_POLICY_WEBHOOK_CA_CERTIFICATE"},
    {"spec.topology.variables.security.imagePolicy.webhook.spec.allowTTL",
     "SECURITY_IMAGE_POLICY_WEBHOOK_SPEC_ALLOW_TTL"},
    {"spec.topology.variables.security.imagePolicy.webhook.spec.denyTTL",
     "SECURITY_IMAGE_POLICY_WEBHOOK_SPEC_DENY_TTL"},
    {"spec.topology.variables.security.imagePolicy.webhook.spec.retryBackoff",
     "SECURITY_IMAGE_POLICY_WEBHOOK_SPEC_RETRY_BACKOFF"},
    {"spec.topology.variables.security.imagePolicy.webhook.spec.defaultAllow",
     "SECURITY_IMAGE_POLICY_WEBHOOK_SPEC_DEFAULT_ALLOW"},
    {"spec.topology.variables.security.kubeletOptions.eventQPS",
     "SECURITY_KUBELET_OPTIONS_EVENT_QPS"},
    {"spec.topology.variables.security.kubeletOptions.eventBurst",
     "SECURITY_KUBELET_OPTIONS_EVENT_BURST"},
    {"spec.topology.variables.security.kubeletOptions.readOnlyPort",
     "SECURITY_KUBELET_OPTIONS_READ_ONLY_PORT"},
    {"spec.topology.variables.security.kubeletOptions.streamConnectionIdleTimeout",
     "SECURITY_KUBELET_OPTIONS_STREAM_CONNECTION_IDLE_TIMEOUT"},
    {"spec.topology.variables.security.kubeletOptions.protectKernelDefaults",
     "SECURITY_KUBELET_OPTIONS_PROTECT_KERNEL_DEFAULTS"},
    {"spec.topology.variables.security.kubeletOptions.tlsCipherSuites",
     "SECURITY_KUBELET_OPTIONS_TLS_CIPHER_SUITES"},
    {"spec.topology.variables.security.systemCryptoPolicy", "SECURITY_SYSTEM_CRYPTO_POLICY"},
    {"spec.topology.variables.security.auditLogOptions.maxAge",
     "SECURITY_AUDIT_LOG_OPTIONS_MAX_AGE"},
};

// Rows that go into the platform table alone. A number in a path is a list position, and nothing
// generates the rows for further positions: a fourth machine deployment needs its own set, like
// those for 0, 1 and 2. Variable names are not unique here, as WORKER_ROLLOUT_STRATEGY serves all
// three deployments, so turning the table round to go from variable to path would have to allow
// several paths for one name. Suffixes differ as well: position 0 has WORKER_MACHINE_COUNT without
// a number but NIMBARA_AZ_0 with one.
constexpr Row kPlatformRows[] = {
    {"spec.topology.variables.apiServerEndpoint", "NIMBARA_CONTROL_PLANE_ENDPOINT"},
    {"spec.topology.variables.vipNetworkInterface", "VIP_NETWORK_INTERFACE"},
    // Hands the control plane's high availability to an external load balancer.
    {"spec.topology.variables.externalLoadBalancer.controlPlaneHA",
     "EXTERNAL_LOAD_BALANCER_CONTROL_PLANE_HA"},

    {"spec.topology.variables.brixell.cloneMode", "NIMBARA_CLONE_MODE"},
    {"spec.topology.variables.brixell.network", "NIMBARA_NETWORK"},
    {"spec.topology.variables.brixell.resourcePool", "NIMBARA_RESOURCE_POOL"},
    {"spec.topology.variables.brixell.template", "NIMBARA_TEMPLATE"},
    {"spec.topology.variables.brixell.tlsThumbprint", "NIMBARA_TLS_THUMBPRINT"},
    {"spec.topology.variables.brixell.datacenter", "NIMBARA_DATACENTER"},
    {"spec.topology.variables.brixell.datastore", "NIMBARA_DATASTORE"},
    {"spec.topology.variables.brixell.folder", "NIMBARA_FOLDER"},
    {"spec.topology.variables.brixell.server", "NIMBARA_SERVER"},
    {"spec.topology.variables.brixell.insecure", "NIMBARA_INSECURE"},
    {"spec.topology.variables.user.sshAuthorizedKeys", "NIMBARA_SSH_AUTHORIZED_KEY"},

    {"spec.topology.variables.controlPlane.machine.diskGiB", "NIMBARA_CONTROL_PLANE_DISK_GIB"},
    {"spec.topology.variables.controlPlane.machine.memoryMiB", "NIMBARA_CONTROL_PLANE_MEMORY_MIB"},
    {"spec.topology.variables.controlPlane.machine.numCPUs", "NIMBARA_CONTROL_PLANE_NUM_CPUS"},
    {"spec.topology.variables.controlPlane.machine.numCoresPerSocket",
     "NIMBARA_CONTROL_PLANE_NUM_CORES_PER_SOCKET"},
    {"spec.topology.variables.worker.machine.diskGiB", "NIMBARA_WORKER_DISK_GIB"},
    {"spec.topology.variables.worker.machine.memoryMiB", "NIMBARA_WORKER_MEMORY_MIB"},
    {"spec.topology.variables.worker.machine.numCPUs", "NIMBARA_WORKER_NUM_CPUS"},
    {"spec.topology.variables.worker.machine.numCoresPerSocket",
     "NIMBARA_WORKER_NUM_CORES_PER_SOCKET"},
    {"spec.topology.variables.controlPlane.network.nameservers", "CONTROL_PLANE_NODE_NAMESERVERS"},
    {"spec.topology.variables.worker.network.nameservers", "WORKER_NODE_NAMESERVERS"},
    {"spec.topology.variables.pci.controlPlane.hardwareVersion",
     "NIMBARA_CONTROL_PLANE_HARDWARE_VERSION"},
    {"spec.topology.variables.pci.worker.hardwareVersion", "NIMBARA_WORKER_HARDWARE_VERSION"},

    {"spec.topology.variables.network.addressesFromPools.0.apiGroup", ""},
    {"spec.topology.variables.network.addressesFromPools.0.kind", "NODE_IPAM_IP_POOL_KIND"},
    {"spec.topology.variables.network.addressesFromPools.0.name", "NODE_IPAM_IP_POOL_NAME"},
    {"spec.topology.variables.network.addressesFromPools.1.apiGroup", ""},
    {"spec.topology.variables.network.addressesFromPools.1.kind",
     "NODE_IPAM_SECONDARY_IP_POOL_KIND"},
    {"spec.topology.variables.network.addressesFromPools.1.name",
     "NODE_IPAM_SECONDARY_IP_POOL_NAME"},

    {"spec.topology.workers.machineDeployments.0.class", ""},
    {"spec.topology.workers.machineDeployments.0.name", ""},
    {"spec.topology.workers.machineDeployments.0.replicas", "WORKER_MACHINE_COUNT"},
    {"spec.topology.workers.machineDeployments.0.failureDomain", "NIMBARA_AZ_0"},
    {"spec.topology.workers.machineDeployments.0.strategy.type", "WORKER_ROLLOUT_STRATEGY"},
    {"spec.topology.workers.machineDeployments.1.class", ""},
    {"spec.topology.workers.machineDeployments.1.name", ""},
    {"spec.topology.workers.machineDeployments.1.replicas", "WORKER_MACHINE_COUNT_1"},
    {"spec.topology.workers.machineDeployments.1.failureDomain", "NIMBARA_AZ_1"},
    {"spec.topology.workers.machineDeployments.1.strategy.type", "WORKER_ROLLOUT_STRATEGY"},
    {"spec.topology.workers.machineDeployments.2.class", ""},
    {"spec.topology.workers.machineDeployments.2.name", ""},
    {"spec.topology.workers.machineDeployments.2.replicas", "WORKER_MACHINE_COUNT_2"},
    {"spec.topology.workers.machineDeployments.2.failureDomain", "NIMBARA_AZ_2"},
    {"spec.topology.workers.machineDeployments.2.strategy.type", "WORKER_ROLLOUT_STRATEGY"},

    {"spec.topology.variables.customZOPKRepository.certificate",
     "CUSTOM_ZOPK_REPOSITORY_CERTIFICATE"},
    {"spec.topology.variables.removeDefaultZOPKRepositoryFolder",
     "REMOVE_DEFAULT_ZOPK_REPOSITORY_FOLDER"},
};

// Must be filled where it will stay. by_provider points at the platform member of the same object,
// so a copy would still point into the object it was copied from.
struct Tables {
  std::set<std::string> provider_names;
  VariablePaths common;
  std::map<std::string, std::string> node_overrides;
  VariablePaths platform;
  std::set<std::string> list_valued;
  // Does not own the tables it points to. A name in provider_names need not have an entry: "mkgs"
  // has none, so a lookup has to allow for a miss.
  std::map<std::string, const VariablePaths*> by_provider;
};

// Fills the tables in their start-up order; the provider map points at the platform table
// itself, which then takes the common rows too.
void Fill(Tables& t) {
  t.provider_names = {"nimbara", "mkgs"};
  // Has to come before the last loop of this function, which reads the common table; run later, it
  // would leave the platform table without these rows.
  for (const auto& [path, var] : kCommonRows) t.common.emplace(path, var);
  // Goes from one path to another, not to a variable: the machine type override of deployment 1
  // leads to "nodes.1.machineType", that of deployment 2 to "nodes.2.machineType". The position is
  // the same on both sides, and position 0 has no entry.
  t.node_overrides = {
      {"spec.topology.workers.machineDeployments.1.variables.overrides.NODE_MACHINE_TYPE",
       "spec.topology.variables.nodes.1.machineType"},
      {"spec.topology.workers.machineDeployments.2.variables.overrides.NODE_MACHINE_TYPE",
       "spec.topology.variables.nodes.2.machineType"},
  };
  for (const auto& [path, var] : kPlatformRows) t.platform.emplace(path, var);
  // Entries are full paths, and listing one says nothing of its parent: "proxy.noProxy" is here,
  // "proxy" is not. A path renamed in the row arrays has to be renamed here too, since nothing
  // links the two.
  t.list_valued = {
      "spec.clusterNetwork.pods.cidrBlocks",
      "spec.clusterNetwork.services.cidrBlocks",
      "spec.topology.variables.proxy.noProxy",
      "spec.topology.variables.user.sshAuthorizedKeys",
      "spec.topology.variables.network.vnet.cidrBlocks",
  };
  // Stores the address, not the contents, so the common rows added next are seen through this
  // pointer as well.
  t.by_provider.emplace("nimbara", &t.platform);
  // Runs one way only: the platform table gains the common rows, while the common table stays free
  // of platform ones. For example, "metadata.name" is then found in both, but
  // "spec.topology.variables.brixell.server" only in the platform table. The two arrays have no
  // path in common, so no row competes with another; a path added to both would bring up the
  // question of which one holds.
  for (const auto& row : t.common) t.platform.insert(row);
}

const Tables& Get() {
  // Static, so the references the accessors return and the pointer inside by_provider stay good
  // after this call. It is also why the lambda below can use tables without capturing it.
  static Tables tables;
  static std::once_flag once;
  // Threads that arrive during the first call wait here until Fill has returned, so none sees a
  // half-filled table; later calls go straight on. The tables are not changed afterwards, which is
  // why readers need no lock. Fill must not call the accessors below, as they would enter this
  // same call_once again.
  std::call_once(once, [] { Fill(tables); });
  return tables;
}

}  // namespace

const std::set<std::string>& ProviderNames() { return Get().provider_names; }
// Common rows alone; a caller that also needs the platform's paths takes the platform table, which
// includes these.
const VariablePaths& CommonVariablePaths() { return Get().common; }
const VariablePaths& PlatformVariablePaths() { return Get().platform; }
const std::map<std::string, std::string>& NodeOverridePaths() { return Get().node_overrides; }
const std::set<std::string>& ListValuedPaths() { return Get().list_valued; }
// The "nimbara" entry is the very object PlatformVariablePaths returns, not a second table with
// equal rows.
const std::map<std::string, const VariablePaths*>& PlatformVariablePathsByProvider() {
  return Get().by_provider;
}

}  // namespace pkg::constants
