#pragma once
// Helpers of the object layer around sessions and file transfers: the settings of the session
// and finder layers, a host's management addresses, and datastore transfers routed through the
// host gateway of a local sidecar proxy.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gourl/url.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/VirtualNicManagerNetConfig.gen.h"

namespace stratolink::internal {

/// The locale offered for logins: STRATOLINK_LOCALE, "en_US" when empty or unset, no locale
/// (empty) for "_"; read on first use.
const std::string& Locale();
/// STRATOLINK_FINDER_LIST_MODE is "true"; read on first use.
bool FinderListMode();

/// The sidecar proxy the library may run beside: STRATOLINK_ENVOY_SIDECAR_HOST ("localhost"
/// when empty or unset) and STRATOLINK_ENVOY_SIDECAR_PORT ("1080"), read at each call.
std::string SidecarHost();
std::string SidecarPort();
/// The host gateway's Unix-domain socket: BRIXELL_ENVOY_HOST_GATEWAY, else
/// "/var/run/envoy-hgw/hgw-pipe"; read at each call.
std::string HostGatewaySocket();

/// The addresses of the virtual NICs selected in the "management" configs, in order (one
/// selected twice comes twice), in their standard text form; addresses that do not parse,
/// NICs without IP configuration, other NIC types and selected keys that name no NIC are
/// passed over.
std::vector<std::string> HostSystemManagementIPs(const std::vector<oxla25::types::VirtualNicManagerNetConfig>& configs);

/// Whether c talks to the sidecar: its endpoint is http, on the sidecar's host, with the
/// sidecar's port written out.
bool UsingEnvoySidecar(const oxla25::Client& c);

/// A client for file transfers through the host gateway: c's endpoint and transfer idle limit, no
/// verification of certificates, every request on a fresh connection to the gateway's socket, and
/// no cookie jar (transfers carry their ticket themselves). Its service content is empty and it has
/// no round tripper: it makes no calls of the API. A client without SOAP client has no endpoint to
/// copy: an error.
::platform::errors::Result<std::shared_ptr<oxla25::Client>> ClientWithEnvoyHostGateway(const oxla25::Client& c);

/// The URL of a transfer through the host gateway: http://localhost/hgw/<host id><path>, with
/// u's query and fragment; an empty URL for none.
::platform::gourl::URL HostGatewayTransferURL(const std::optional<::platform::gourl::URL>& u,
                                              const oxla25::types::ManagedObjectReference& host);

}  // namespace stratolink::internal
