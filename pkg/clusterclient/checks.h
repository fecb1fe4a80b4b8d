#pragma once
// The checks the cluster waits run on each object or list they read; each can also be handed
// to GetResource or GetResourceList. Every check reports all failing items as one error.

#include <string>
#include <string_view>

#include "pkg/clusterclient/client.h"

namespace pkg::clusterclient {

/// A cluster whose control plane is available and whose infrastructure is ready.
errors::Status VerifyClusterInitialized(runtime::Object& obj);
/// The same test as VerifyClusterInitialized, named for the ready wait.
errors::Status VerifyClusterReady(runtime::Object& obj);
/// A machine list whose machines all have a node.
errors::Status VerifyMachinesReady(runtime::Object& list);
/// A control-plane list whose items have as many ready replicas as they want.
errors::Status VerifyKubeadmControlPlaneReplicas(runtime::Object& list);
/// A machine-deployment list whose items have as many ready replicas as they want.
errors::Status VerifyMachineDeploymentsReplicas(runtime::Object& list);
/// A package install whose first reconcile condition is a success.
errors::Status VerifyPackageInstallReconciledSuccessfully(runtime::Object& obj);

/// The control plane of the snapshot is available at the expected version (when both the
/// expected and the reported version are known).
errors::Status VerifyUpdateForCPNodes(const ClusterStatusInfo& info, const std::string& version);
/// The machine deployments of the snapshot are complete and every worker machine runs the
/// expected version (RunsVersion).
errors::Status VerifyUpdateForWorkerNodes(const ClusterStatusInfo& info,
                                          const std::string& version);
/// Whether a machine at version `have` runs `expected`: the same version, or `expected` is `have`
/// with build metadata after a "+" (v1.30.1 runs v1.30.1+build.2; v1.30.1 does not run
/// v1.30.10, nor does v1.3). An empty `have` runs nothing.
bool RunsVersion(std::string_view have, std::string_view expected);

/// Whether the cluster's "Available" condition changed its transition time since `prev`.
bool IsClusterStateChanged(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev);
/// The same for "ControlPlaneAvailable".
bool IsClusterStateChangedForKCP(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev);
/// Whether the machine deployments' counts or the worker machines changed since `prev`.
bool IsClusterStateChangedForMD(const ClusterStatusInfo& cur, const ClusterStatusInfo& prev);

}  // namespace pkg::clusterclient
