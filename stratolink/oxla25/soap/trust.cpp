#include "stratolink/oxla25/soap/trust.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/ip.h"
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// The value of c as a digit of base (8, 10 or 16); -1 when it is none.
int DigitValue(char c, unsigned base) {
  int v = -1;
  if (IsDigit(c))
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v >= 0 && unsigned(v) < base ? v : -1;
}

/// The IPv4 address an unbracketed host text names as libcurl (and inet_aton) reads it: one to
/// four parts split at ".", each starting with a digit and read as C reads a number (hex after
/// "0x", octal after a leading "0", else decimal); the last part fills the bits the others leave.
/// None when the text is no such address, which the library then resolves as a name.
std::optional<std::uint32_t> ParseIPv4(std::string_view s) {
  std::uint64_t parts[4] = {};
  std::size_t n = 0, i = 0;
  for (;;) {
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    unsigned base = 10;
    if (s[i] == '0' && i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        DigitValue(s[i + 2], 16) >= 0) {
      base = 16;
      i += 2;
    } else if (s[i] == '0') {
      base = 8;
    }
    std::uint64_t v = 0;
    for (int d; i < s.size() && (d = DigitValue(s[i], base)) >= 0; ++i) {
      v = v * base + unsigned(d);
      if (v > 0xffffffffu) return std::nullopt;
    }
    parts[n] = v;
    if (i == s.size()) break;
    if (s[i] != '.' || n == 3) return std::nullopt;
    ++n;
    ++i;
  }
  // Each part but the last is one byte; the last fills the rest.
  const unsigned rest_bits = 32 - 8 * unsigned(n);
  if (rest_bits < 32 && parts[n] >> rest_bits) return std::nullopt;
  std::uint64_t addr = parts[n];
  for (std::size_t k = 0; k < n; ++k) {
    if (parts[k] > 0xff) return std::nullopt;
    addr |= parts[k] << (24 - 8 * k);
  }
  return std::uint32_t(addr);
}

/// The canonical text of an unbracketed host: its IPv4 address as a dotted quad, or the name in
/// lower case without its final dot; none for any other text.
std::optional<std::string> CanonicalHost(std::string_view host) {
  if (auto v4 = ParseIPv4(host))
    return fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xff, (*v4 >> 8) & 0xff, *v4 & 0xff);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(host.size());
  bool numeric = true;  // every label starts with a digit
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return std::nullopt;
      numeric = numeric && IsDigit(host[i - label]);
      label = 0;
      if (i < host.size()) out += '.';
      continue;
    }
    const char c = host[i];
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return std::nullopt;
    out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    ++label;
  }
  // Digits that make no address (127.0.0.256, 1.2.3.4.5, 08.1, 127.0.0.1.) go to name lookup,
  // where they may land anywhere.
  if (numeric) return std::nullopt;
  return out;
}

/// The port as a number without leading zeros; 443 when empty; none when it is no number up to
/// 65535.
std::optional<std::string> CanonicalPort(std::string_view port) {
  if (port.empty()) return "443";
  unsigned v = 0;
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return std::to_string(v);
}

}  // namespace

std::string HostAddr(std::string_view host) {
  if (SplitHostPort(host).second.empty()) return std::string(host) + ":443";
  return std::string(host);
}

std::optional<std::string> HostKey(std::string_view host) {
  std::string_view name = host, port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    bracketed = true;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // An IPv6 address needs its brackets: which colon starts the port is not known.
    if (host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  auto p = CanonicalPort(port);
  if (!p) return std::nullopt;
  if (!bracketed) {
    auto h = CanonicalHost(name);
    if (!h) return std::nullopt;
    return *h + ":" + *p;
  }
  // An IPv6 address, without zone (which names an interface by name or number alike).
  if (name.find(':') == std::string_view::npos || name.find('%') != std::string_view::npos)
    return std::nullopt;
  auto ip = ::platform::gocompat::ParseIP(name);
  if (!ip) return std::nullopt;
  // An IPv4-mapped address reaches the IPv4 one.
  if (::platform::gocompat::IsIPv4(*ip)) return ::platform::gocompat::FormatIP(*ip) + ":" + *p;
  return "[" + ::platform::gocompat::FormatIP(*ip) + "]:" + *p;
}

namespace {

/// The key a thumbprint of host is kept under: its HostKey, else the text itself.
std::string ThumbprintKey(std::string_view host) {
  if (auto key = HostKey(host)) return std::move(*key);
  return HostAddr(host);
}

}  // namespace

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
  std::string key = ThumbprintKey(host);
  std::lock_guard lock(mu_);
  if (thumbprint.empty())
    hosts_.erase(key);
  else
    hosts_[std::move(key)] = std::string(thumbprint);
}

std::string Thumbprints::Get(std::string_view host) const {
  const std::string key = ThumbprintKey(host);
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

errors::Result<http::PeerTrust> VerifyByThumbprint(std::string_view known,
                                                   const http::PeerCertificates& peer) {
  if (peer.verified) return http::PeerTrust::kVerified;
  const errors::Error refused = peer.error ? *peer.error : errors::New(peer.verify_error);
  if (!IsCertificateUntrusted(refused)) return errors::Fail(refused);
  if (known.empty()) return errors::Fail(refused);
  // The server's own certificate, whatever chain it came with.
  if (!peer.chain_der.empty() && ThumbprintMatches(known, peer.chain_der.front()))
    return http::PeerTrust::kPinned;
  return errors::Fail(errors::Errorf("host {} thumbprint does not match {}",
                                     ::platform::gocompat::Quote(peer.address),
                                     ::platform::gocompat::Quote(known)));
}

http::VerifyPeer ThumbprintVerifier(std::shared_ptr<const Thumbprints> hosts) {
  return [hosts = std::move(hosts)](
             const http::PeerCertificates& peer) -> errors::Result<http::PeerTrust> {
    return VerifyByThumbprint(hosts->Get(peer.address), peer);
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
