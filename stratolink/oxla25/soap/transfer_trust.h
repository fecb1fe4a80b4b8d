#pragma once
// Trust for the transfers to a host whose certificate thumbprint a server handed out (the device
// URLs of a disk-transfer lease, a datastore's service ticket): such a thumbprint is trusted for
// that host's transfers alone, never in place of a thumbprint the user pinned (however either
// spells the host, or for the address the host's name leads to), and never for the client's
// other calls. A transfer asks for it through its parameters, and the client's Upload and
// DownloadRequest make the client:
//
//   client->Upload(ctx, source, item.URL, {.Thumbprint = device.SslThumbprint});

#include <memory>
#include <string_view>

#include "stratolink/oxla25/soap/client.h"

namespace stratolink::oxla25::soap {

/// A client for transfers to host that also trusts thumbprint for host's certificate, on
/// connections of its own (none of them goes back to c's pool), with c's cookies, redirect rules
/// and every other trust of c's as they are. c itself when there is nothing to add: no
/// thumbprint, a client that verifies nothing, a host the user pinned a thumbprint for in any
/// spelling (which stays the one that counts, also when pinned later), or a host without HostKey.
/// Once a transfer's connection stands, a pin for the address it stands to counts as one for its
/// host.
std::shared_ptr<Client> TransferClient(const std::shared_ptr<Client>& c, std::string_view host,
                                       std::string_view thumbprint);

}  // namespace stratolink::oxla25::soap
