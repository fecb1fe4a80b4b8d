#pragma once
// The certificate manager of a host: its certificate, signing requests and trusted authorities.

#include <memory>
#include <string>
#include <string_view>

#include "platform/rtype/value.h"
#include "stratolink/object/host_certificate_info.h"
#include "stratolink/object/host_system.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::object {

class HostCertificateManager : public HostManager {
 public:
  using HostManager::HostManager;

  /// The host's certificate as the manager describes it ("certificateInfo", its status as the
  /// server gives it), with the host's "summary.config.sslThumbprint" as SHA-1 thumbprint: empty
  /// when the host's summary cannot be read.
  errors::Result<HostCertificateInfo> CertificateInfo(const Context& ctx) const;
  /// A signing request made by the host, with its IP address as common name when asked.
  errors::Result<std::string> GenerateCertificateSigningRequest(const Context& ctx,
                                                                bool use_ip_address_as_common_name) const;
  /// A signing request made by the host for the distinguished name.
  errors::Result<std::string> GenerateCertificateSigningRequestByDn(const Context& ctx,
                                                                    std::string_view distinguished_name) const;
  /// Installs cert as the host's certificate and tells the host's services about it; a host
  /// without that notification ("MethodNotFound") is no failure, any other fault of it is.
  errors::Status InstallServerCertificate(const Context& ctx, std::string_view cert) const;
  errors::Result<::platform::rtype::List<std::string>> ListCACertificateRevocationLists(const Context& ctx) const;
  errors::Result<::platform::rtype::List<std::string>> ListCACertificates(const Context& ctx) const;
  /// Replaces the trusted authorities' certificates and revocation lists (none sent when empty).
  errors::Status ReplaceCACertificatesAndCRLs(const Context& ctx, const ::platform::rtype::List<std::string>& certs,
                                              const ::platform::rtype::List<std::string>& crls) const;
};

/// A manager on ref with a new HostSystem on host, both on the client.
std::shared_ptr<HostCertificateManager> NewHostCertificateManager(ClientRef c, const oxtypes::ManagedObjectReference& ref,
                                                                  const oxtypes::ManagedObjectReference& host);

}  // namespace stratolink::object
