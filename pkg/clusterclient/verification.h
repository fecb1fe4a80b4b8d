#pragma once
// Hooks a caller may hand to NewClient: its own test of a finished Kubernetes update, and a way
// to reach the virtualization platform's management server.

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "pkg/brixa/client.h"
#include "pkg/clusterclient/client.h"

namespace pkg::clusterclient {

struct VerificationClientFactory {
  /// Replaces the built-in check of the Kubernetes update waits: no error ends the wait.
  std::function<errors::Status(const ClusterStatusInfo& info, const std::string& version)>
      VerifyKubernetesUpgradeFunc;
  /// A management-server client and a datacenter name, from three texts of the caller's.
  std::function<errors::Result<std::tuple<std::shared_ptr<::pkg::brixa::Client>, std::string>>(
      const std::string&, const std::string&, const std::string&)>
      GetBrixaClientAndDataCenter;
};

}  // namespace pkg::clusterclient
