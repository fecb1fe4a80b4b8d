#include "stratolink/oxla25/soap/transfer_trust.h"

#include "stratolink/oxla25/soap/trust.h"

namespace stratolink::oxla25::soap {

namespace http = ::platform::http;

std::shared_ptr<Client> TransferClient(const std::shared_ptr<Client>& c, std::string_view host,
                                       std::string_view thumbprint) {
  http::Client hc = c->HTTP();
  // A host spelled so that its key is not known cannot be matched against the user's pins: the
  // handed thumbprint is not trusted for it.
  if (thumbprint.empty() || !hc.transport || !HostKey(host) || !c->Thumbprint(host).empty())
    return c;
  http::TransportOptions options = hc.transport->Options();
  if (options.insecure_skip_verify) return c;
  auto handed = std::make_shared<Thumbprints>();
  handed->Set(host, thumbprint);
  options.verify_peer = [c, own = options.verify_peer, handed, trusted = ThumbprintVerifier(handed)](
                            const http::PeerCertificates& peer) -> errors::Result<http::PeerTrust> {
    // The client's own verification (its pins among it) first.
    if (own)
      if (auto verdict = own(peer)) return verdict;
    // A pin of the user's for the server, under any spelling of its name or for the address the
    // name led to, decides in place of the thumbprint handed out.
    std::string pinned = c->Thumbprint(peer.address);
    if (pinned.empty() && !peer.connected.empty()) pinned = c->Thumbprint(peer.connected);
    if (!pinned.empty()) return VerifyByThumbprint(pinned, peer);
    return trusted(peer);
  };
  auto out = Client::New(c->URL(), c->Insecure());
  hc.transport = std::make_shared<http::Transport>(std::move(options));
  out->SetHTTPClient(std::move(hc));
  out->UserAgent = c->UserAgent;
  out->TakeLimits(*c);
  return out;
}

}  // namespace stratolink::oxla25::soap
