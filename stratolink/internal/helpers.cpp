/*
 * Reads the session, finder and sidecar settings from the environment, picks out a host's
 * management addresses, and prepares file transfers through the host gateway. Locale and finder
 * mode are fixed at first use, while the sidecar and socket settings follow the environment at
 * each call. For a transfer, ClientWithEnvoyHostGateway supplies a client bound to the gateway's
 * socket and HostGatewayTransferURL the matching address.
 */
#include "stratolink/internal/helpers.h"

#include <cstdlib>

#include "platform/gocompat/ip.h"
#include "platform/http/http.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::internal {

namespace {

namespace http = ::platform::http;
namespace gourl = ::platform::gourl;
namespace gocompat = ::platform::gocompat;

// A variable that is set but empty counts as unset. The value is copied at once, since a later
// change of the environment may invalidate the pointer.
std::string Env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

/// The standard text of an IPv4 or IPv6 address; none for text that is neither. An IPv4 address
/// mapped into IPv6 is written as IPv4.
std::optional<std::string> ParseIP(std::string_view text) {
  const std::optional<gocompat::IP> ip = gocompat::ParseIP(text);
  if (!ip) return std::nullopt;
  return gocompat::FormatIP(*ip);
}

}  // namespace

const std::string& Locale() {
  // Initialised once, even when threads race for the first call; later changes of the variable
  // have no effect.
  static const std::string locale = [] {
    const std::string v = Env("STRATOLINK_LOCALE", "en_US");
    // An empty variable already means "en_US", so "_" is the way to ask for no locale.
    return v == "_" ? std::string() : v;
  }();
  return locale;
}

bool FinderListMode() {
  static const bool on = Env("STRATOLINK_FINDER_LIST_MODE", "") == "true";
  return on;
}

std::string SidecarHost() { return Env("STRATOLINK_ENVOY_SIDECAR_HOST", "localhost"); }
std::string SidecarPort() { return Env("STRATOLINK_ENVOY_SIDECAR_PORT", "1080"); }
std::string HostGatewaySocket() { return Env("BRIXELL_ENVOY_HOST_GATEWAY", "/var/run/envoy-hgw/hgw-pipe"); }

std::vector<std::string> HostSystemManagementIPs(const std::vector<oxla25::types::VirtualNicManagerNetConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& config : configs) {
    if (config.NicType != "management") continue;
    // Candidates drive the outer loop, so the result follows their order: candidates vmk0, vmk1
    // with selection vmk1, vmk0 give vmk0 first.
    for (const auto& nic : config.CandidateVnic)
      for (const auto& key : config.SelectedVnic) {
        if (nic.Key != key || !nic.Spec.Ip) continue;
        if (auto ip = ParseIP(nic.Spec.Ip->IpAddress)) out.push_back(std::move(*ip));
      }
  }
  return out;
}

bool UsingEnvoySidecar(const oxla25::Client& c) {
  if (!c.Soap) return false;
  const gourl::URL u = c.Soap->URL();
  auto [host, port] = oxla25::soap::SplitHostPort(u.host);
  // Lets "[::1]" in the endpoint match a sidecar host set as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return u.scheme == "http" && !port.empty() && host == SidecarHost() && port == SidecarPort();
}

::platform::errors::Result<std::shared_ptr<oxla25::Client>> ClientWithEnvoyHostGateway(const oxla25::Client& c) {
  if (!c.Soap)
    return ::platform::errors::Fail(::platform::errors::New("host gateway client: the API client has no SOAP client"));
  auto soap = oxla25::soap::Client::New(c.Soap->URL(), true);
  // Carries over the transfer limits only; thumbprints stay behind.
  soap->TakeLimits(*c.Soap);
  http::TransportOptions options = soap->DefaultTransport()->Options();
  // With this set, requests go to the socket whatever host their URL names.
  options.unix_socket = HostGatewaySocket();
  options.disable_keep_alives = true;
  soap->SetHTTPClient(http::Client(std::make_shared<http::Transport>(std::move(options)), nullptr));
  auto out = std::make_shared<oxla25::Client>();
  out->Soap = std::move(soap);
  return out;
}

gourl::URL HostGatewayTransferURL(const std::optional<gourl::URL>& u, const oxla25::types::ManagedObjectReference& host) {
  if (!u) return gourl::URL{};
  gourl::URL out = *u;
  out.scheme = "http";
  out.host = "localhost";
  // No slash is inserted before the old path, which must bring its own: "/hgw/" + "host-12" +
  // "/folder/x.vmdk".
  out.path = "/hgw/" + host.Value + u->path;
  // The escaped form of the old path no longer fits: the new one is written from its text.
  out.raw_path.clear();
  return out;
}

}  // namespace stratolink::internal
