#include "stratolink/oxla25/soap/trust.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::oxla25::soap {

namespace {

namespace http = ::platform::http;
namespace fileio = ::platform::fileio;

std::string Thumbprint(const EVP_MD* md, std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

/// The names of a list of files in one text, split at ":" as the system's path lists are.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  for (;;) {
    const size_t colon = list.find(':');
    out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    list.remove_prefix(colon + 1);
  }
}

/// The longest line a thumbprint file may hold.
constexpr std::size_t kMaxThumbprintLine = (std::size_t{64} << 10) - 1;

}  // namespace

std::string HostAddr(std::string_view host) {
  if (SplitHostPort(host).second.empty()) return std::string(host) + ":443";
  return std::string(host);
}

std::string ThumbprintSHA256(std::string_view der) { return Thumbprint(EVP_sha256(), der); }

std::string ThumbprintSHA1(std::string_view der) {
  if (FIPSOnly()) return "";
  return Thumbprint(EVP_sha1(), der);
}

bool ThumbprintMatches(std::string_view thumbprint, std::string_view der) {
  if (thumbprint.empty()) return false;
  if (thumbprint == ThumbprintSHA256(der)) return true;
  return !FIPSOnly() && thumbprint == ThumbprintSHA1(der);
}

bool IsCertificateUntrusted(const errors::Error& err) {
  if (const auto* cert = errors::As<http::CertificateError>(err)) {
    // The first certificate error in the chain counts; the texts below are for the others.
    if (cert->kind() != http::CertificateError::Kind::kOther) return true;
  }
  const std::string text = err.Message();
  return text.ends_with("certificate is not trusted") || text.ends_with("certificate signed by unknown authority");
}

void Thumbprints::Set(std::string_view host, std::string_view thumbprint) {
  std::string key = HostAddr(host);
  std::lock_guard lock(mu_);
  if (thumbprint.empty())
    hosts_.erase(key);
  else
    hosts_[std::move(key)] = std::string(thumbprint);
}

std::string Thumbprints::Get(std::string_view host) const {
  const std::string key = HostAddr(host);
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? "" : it->second;
}

bool Thumbprints::Known(std::string_view thumbprint) const {
  std::lock_guard lock(mu_);
  for (const auto& [host, known] : hosts_)
    if (known == thumbprint) return true;
  return false;
}

std::map<std::string, std::string> Thumbprints::Entries() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

void Thumbprints::Assign(std::map<std::string, std::string> entries) {
  std::lock_guard lock(mu_);
  hosts_ = std::move(entries);
}

http::VerifyPeer ThumbprintVerifier(std::shared_ptr<const Thumbprints> hosts) {
  return [hosts = std::move(hosts)](const http::PeerCertificates& peer) -> errors::Result<http::PeerTrust> {
    if (peer.verified) return http::PeerTrust::kVerified;
    const errors::Error refused = peer.error ? *peer.error : errors::New(peer.verify_error);
    if (!IsCertificateUntrusted(refused)) return errors::Fail(refused);
    const std::string known = hosts->Get(peer.address);
    if (known.empty()) return errors::Fail(refused);
    // The server's own certificate, whatever chain it came with.
    if (!peer.chain_der.empty() && ThumbprintMatches(known, peer.chain_der.front())) return http::PeerTrust::kPinned;
    return errors::Fail(errors::Errorf("host {} thumbprint does not match {}", ::platform::gocompat::Quote(peer.address),
                                       ::platform::gocompat::Quote(known)));
  };
}

const std::string& TunnelHost() {
  static const std::string host = [] {
    const char* v = std::getenv("STRATOLINK_TUNNEL_HOST");
    return std::string(v && *v ? v : "stratolink-tunnel");
  }();
  return host;
}

void Client::SetThumbprint(std::string_view host, std::string_view thumbprint) { hosts_->Set(host, thumbprint); }

std::string Client::Thumbprint(std::string_view host) const { return hosts_->Get(host); }

bool Client::KnownThumbprint(std::string_view thumbprint) const { return hosts_->Known(thumbprint); }

errors::Status Client::LoadThumbprints(std::string_view files) {
  for (const std::string& name : SplitList(files)) {
    auto st = fileio::ReadLines(::platform::gocompat::CleanPath(name), kMaxThumbprintLine, [&](std::string_view line) {
      const size_t blank = line.find(' ');
      if (blank == std::string_view::npos) return;
      SetThumbprint(line.substr(0, blank), line.substr(blank + 1));
    });
    if (!st) {
      if (fileio::IsNotExist(st.error())) continue;
      return st;
    }
  }
  return {};
}

errors::Status Client::SetRootCAs(std::string_view files) {
  http::CertPool pool;
  for (const std::string& name : SplitList(files)) {
    auto pem = fileio::ReadFile(::platform::gocompat::CleanPath(name));
    if (!pem) return errors::Fail(pem.error());
    if (pool.AppendPEM(*pem) == 0) return errors::Fail(errors::Error(std::make_shared<InvalidCACertificateError>(name)));
  }
  t_->SetRootCAs(std::move(pool));
  return {};
}

std::optional<http::TLSCertificate> Client::Certificate() const {
  auto certs = t_->Options().certificates;
  if (certs.empty()) return std::nullopt;
  return certs.front();
}

void Client::SetCertificate(http::TLSCertificate cert) { http_.transport->SetCertificates({std::move(cert)}); }

}  // namespace stratolink::oxla25::soap
