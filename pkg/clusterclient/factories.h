/*
 * Puts an interface in front of the creation of each of the three clients, so that code holding a
 * factory does not depend on how a client is built. The default implementations keep no state and
 * forward to the free functions NewCrtClient, NewDiscoveryClient and NewDynamicClient, passing
 * their result or error back untouched.
 */
#pragma once
// The factories through which the cluster client makes its three clients for a REST
// configuration; tests replace them.

#include <memory>

#include "pkg/clusterclient/crt_client.h"
#include "pkg/clusterclient/discovery_client.h"
#include "platform/kube/rest_config.h"

namespace pkg::clusterclient {

class CrtClientFactory {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~CrtClientFactory() = default;
  virtual errors::Result<std::shared_ptr<CrtClient>> NewClient(
      const ::platform::kube::RestConfig& config, const ClientOptions& options) = 0;
};

class DiscoveryClientFactory {
 public:
  virtual ~DiscoveryClientFactory() = default;
  virtual errors::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(
      const ::platform::kube::RestConfig& config) = 0;
};

class DynamicClientFactory {
 public:
  virtual ~DynamicClientFactory() = default;
  virtual errors::Result<std::shared_ptr<DynamicClient>> NewDynamicClientForConfig(
      const ::platform::kube::RestConfig& config) = 0;
};

/// NewCrtClient with the options unchanged.
class DefaultCrtClientFactory final : public CrtClientFactory {
 public:
  errors::Result<std::shared_ptr<CrtClient>> NewClient(const ::platform::kube::RestConfig& config,
                                                       const ClientOptions& options) override {
    // The options must carry a scheme, which ClientOptions marks as required; nothing is checked
    // or filled in here.
    return NewCrtClient(config, options);
  }
};

class DefaultDiscoveryClientFactory final : public DiscoveryClientFactory {
 public:
  errors::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(
      const ::platform::kube::RestConfig& config) override {
    // Each call asks for a new client, as the factory caches none; the caller shares ownership of
    // the result.
    return NewDiscoveryClient(config);
  }
};

class DefaultDynamicClientFactory final : public DynamicClientFactory {
 public:
  errors::Result<std::shared_ptr<DynamicClient>> NewDynamicClientForConfig(
      const ::platform::kube::RestConfig& config) override {
    return NewDynamicClient(config);
  }
};

}  // namespace pkg::clusterclient
