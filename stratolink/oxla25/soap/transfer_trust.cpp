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
    if (own) {
      // The client's own verification (its pins among it) first; the thumbprint handed out only
      // for its host, and only while the user pinned none there.
      auto verdict = own(peer);
      if (verdict || handed->Get(peer.address).empty() || !c->Thumbprint(peer.address).empty()) return verdict;
    }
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
