/*
 * Turns calls on a host's certificate manager into SOAP requests and their replies into results.
 * CertificateInfo reads properties of two objects, the manager and its host, and merges them into
 * one record. The other methods fill a request with the manager's reference r_, send it over the
 * client c_ and unwrap the reply into a value or a status. InstallServerCertificate is the one
 * with a second step: once the certificate is accepted, it sends a notification built by hand as a
 * SOAP body.
 */
#include "stratolink/object/host_certificate_manager.h"

#include "stratolink/fault/fault.h"
#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/GenerateCertificateSigningRequest.gen.h"
#include "stratolink/oxla25/types/records/GenerateCertificateSigningRequestByDn.gen.h"
#include "stratolink/oxla25/types/records/GenerateCertificateSigningRequestByDnResponse.gen.h"
#include "stratolink/oxla25/types/records/GenerateCertificateSigningRequestResponse.gen.h"
#include "stratolink/oxla25/types/records/InstallServerCertificate.gen.h"
#include "stratolink/oxla25/types/records/InstallServerCertificateResponse.gen.h"
#include "stratolink/oxla25/types/records/ListCACertificateRevocationLists.gen.h"
#include "stratolink/oxla25/types/records/ListCACertificateRevocationListsResponse.gen.h"
#include "stratolink/oxla25/types/records/ListCACertificates.gen.h"
#include "stratolink/oxla25/types/records/ListCACertificatesResponse.gen.h"
#include "stratolink/oxla25/types/records/MethodNotFound.gen.h"
#include "stratolink/oxla25/types/records/NotifyAffectedServicesBody.gen.h"
#include "stratolink/oxla25/types/records/Refresh.gen.h"
#include "stratolink/oxla25/types/records/ReplaceCACertificatesAndCRLs.gen.h"
#include "stratolink/oxla25/types/records/ReplaceCACertificatesAndCRLsResponse.gen.h"

namespace stratolink::object {

namespace {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;
namespace soap = ::stratolink::oxla25::soap;

/// The notification's body in both directions: a refresh request of the manager under the
/// element "NotifyAffectedServices", its empty reply or a fault.
using notifyAffectedServicesBody = oxtypes::NotifyAffectedServicesBody;

}  // namespace

errors::Result<HostCertificateInfo> HostCertificateManager::CertificateInfo(const Context& ctx) const {
  mo::HostCertificateManager manager;
  // Without the manager's own property there is nothing to report, so its error ends the call
  // before the host is asked.
  if (auto st = Properties(ctx, r_, {"certificateInfo"}, &manager); !st) return errors::Fail(std::move(st.error()));
  // The thumbprint is best effort: a host whose summary cannot be read leaves it empty.
  mo::HostSystem host;
  // The host is a separate object and needs its own retrieval. Dropping the status is deliberate:
  // on failure the text moved into ThumbprintSHA1 below is still the empty default.
  static_cast<void>(Properties(ctx, Host->Reference(), {"summary.config.sslThumbprint"}, &host));
  HostCertificateInfo info;
  // Assigning through the base reference fills just the part the server describes. Fields that
  // HostCertificateInfo adds, such as ThumbprintSHA256, keep their defaults.
  static_cast<oxtypes::HostCertificateManagerCertificateInfo&>(info) = std::move(manager.CertificateInfo);
  info.ThumbprintSHA1 = std::move(host.Summary.Config.SslThumbprint);
  return info;
}

errors::Result<std::string> HostCertificateManager::GenerateCertificateSigningRequest(
    const Context& ctx, bool use_ip_address_as_common_name) const {
  oxtypes::GenerateCertificateSigningRequest req;
  req.This = r_;
  req.UseIpAddressAsCommonName = use_ip_address_as_common_name;
  return detail::Value(methods::GenerateCertificateSigningRequest(ctx, *c_, req), "GenerateCertificateSigningRequest");
}

errors::Result<std::string> HostCertificateManager::GenerateCertificateSigningRequestByDn(
    const Context& ctx, std::string_view distinguished_name) const {
  oxtypes::GenerateCertificateSigningRequestByDn req;
  req.This = r_;
  // The name goes out as given; nothing here parses or checks it.
  req.DistinguishedName = distinguished_name;
  return detail::Value(methods::GenerateCertificateSigningRequestByDn(ctx, *c_, req),
                       "GenerateCertificateSigningRequestByDn");
}

errors::Status HostCertificateManager::InstallServerCertificate(const Context& ctx, std::string_view cert) const {
  oxtypes::InstallServerCertificate req;
  req.This = r_;
  req.Cert = cert;
  // A refused installation returns here, so the services are not told of a certificate that is not
  // in place.
  if (auto st = detail::StatusOf(methods::InstallServerCertificate(ctx, *c_, req)); !st) return st;

  notifyAffectedServicesBody body;
  // The body type supplies the element name, while the Refresh inside contributes just the
  // manager's reference as _this.
  body.Req = oxtypes::Refresh{r_};
  const soap::Body request = soap::Body::Of(body);
  soap::Body reply = soap::Body::Of(body);
  auto st = c_->RoundTrip(ctx, request, reply);
  // By now the certificate is installed. MethodNotFound therefore counts as success, but
  // NoPermission, for example, is returned as a failure, so a failed status does not prove that
  // the old certificate is still in use.
  if (!st && ::stratolink::fault::Is(st.error(), ::stratolink::fault::BaseMethodFault(oxtypes::MethodNotFound{})))
    return {};
  return st;
}

// A reply without entries gives an empty list, not an error.
errors::Result<rt::List<std::string>> HostCertificateManager::ListCACertificateRevocationLists(const Context& ctx) const {
  oxtypes::ListCACertificateRevocationLists req;
  req.This = r_;
  return detail::Value(methods::ListCACertificateRevocationLists(ctx, *c_, req), "ListCACertificateRevocationLists");
}

errors::Result<rt::List<std::string>> HostCertificateManager::ListCACertificates(const Context& ctx) const {
  oxtypes::ListCACertificates req;
  req.This = r_;
  return detail::Value(methods::ListCACertificates(ctx, *c_, req), "ListCACertificates");
}

errors::Status HostCertificateManager::ReplaceCACertificatesAndCRLs(const Context& ctx, const rt::List<std::string>& certs,
                                                                    const rt::List<std::string>& crls) const {
  oxtypes::ReplaceCACertificatesAndCRLs req;
  req.This = r_;
  // Each entry becomes one element: certs {"ca1"} with empty crls sends a single caCert and no
  // caCrl.
  req.CaCert = certs;
  req.CaCrl = crls;
  return detail::StatusOf(methods::ReplaceCACertificatesAndCRLs(ctx, *c_, req));
}

}  // namespace stratolink::object
