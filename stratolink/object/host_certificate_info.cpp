/*
 * Gathers the details of a TLS certificate into one record and renders them as an aligned text
 * report or as JSON. PEM text and a live TLS handshake both end in FromCertificate, which fills
 * the names, dates and thumbprints; FromURL settles Err and a "good" status before it gets there.
 * A record can also be filled field by field without a certificate, and then SubjectName and
 * IssuerName parse its text fields. Times are kept in seconds since year 1 and turned to Unix time
 * only for output.
 */
#include "stratolink/object/host_certificate_info.h"

#include <nlohmann/json.hpp>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gocompat/timefmt.h"
#include "platform/gojson/gojson.h"
#include "platform/http/tls.h"
#include "platform/tabwriter/tabwriter.h"
#include "stratolink/oxla25/soap/trust.h"

namespace stratolink::object {

namespace {

namespace errors = ::platform::errors;
namespace gocompat = ::platform::gocompat;
namespace x509 = ::platform::x509;
using ::platform::rtype::Time;

/// Seconds from 0001-01-01 to 1970-01-01, the two epochs of the API's times and Unix time.
constexpr std::int64_t kUnixToInternal = 62135596800;

// Only the epoch of the seconds moves; nanoseconds and zone offset pass through. Unix second 0
// becomes 62135596800, and ToZoned takes it back.
Time ToTime(const gocompat::ZonedTime& t) { return Time{t.unix_sec + kUnixToInternal, t.nsec, t.offset}; }
gocompat::ZonedTime ToZoned(const Time& t) { return {t.sec - kUnixToInternal, t.nsec, t.offset}; }

std::string Join(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

/// A value of a report line: what the certificate (or the server) gave, quoted when it holds
/// characters that would end the line, move the columns or reach the terminal as controls.
std::string Shown(std::string_view value) { return gocompat::QuoteIfUnprintable(value); }

// Emptiness is tested on the joined text, so a list with no values and one holding a single empty
// value both read as not part of the certificate.
std::string OrNotPart(std::string value) { return value.empty() ? "<Not Part Of Certificate>" : Shown(value); }

std::string TimeText(const ::platform::rtype::Opt<Time>& t) {
  return t ? gocompat::FormatTimeString(ToZoned(*t)) : "<nil>";
}

}  // namespace

// Overwrites the names, dates and thumbprints but leaves Err and Kind alone. cert must not be
// null, since it is read through at once.
HostCertificateInfo& HostCertificateInfo::FromCertificate(std::shared_ptr<const x509::Certificate> cert) {
  Certificate = std::move(cert);
  // These pointers share ownership with Certificate but point into it, so the names are not copied
  // and stay valid for as long as someone holds them, even after the record takes another
  // certificate.
  subjectName = std::shared_ptr<const x509::Name>(Certificate, &Certificate->subject);
  issuerName = std::shared_ptr<const x509::Name>(Certificate, &Certificate->issuer);
  Issuer = fromName(*issuerName);
  NotBefore = ToTime(Certificate->not_before);
  NotAfter = ToTime(Certificate->not_after);
  Subject = fromName(*subjectName);
  ThumbprintSHA1 = ::stratolink::oxla25::soap::ThumbprintSHA1(Certificate->raw);
  ThumbprintSHA256 = ::stratolink::oxla25::soap::ThumbprintSHA256(Certificate->raw);
  if (Status.empty()) Status = "unknown";
  return *this;
}

errors::Result<HostCertificateInfo*> HostCertificateInfo::FromPEM(std::string_view pem) {
  auto block = x509::DecodePEM(pem);
  if (!block) return errors::Fail(errors::New("failed to pem.Decode cert"));
  auto cert = x509::ParseCertificate(block->bytes);
  if (!cert) return errors::Fail(cert.error());
  FromCertificate(std::move(*cert));
  return this;
}

errors::Status HostCertificateInfo::FromURL(const ::platform::gourl::URL& u, const ::platform::http::TLSConfig* config) {
  std::string addr = u.host;
  // No port when the last "]" lies at or after the last ":" (neither found counts as no port).
  const auto last = [&](char c) {
    const std::size_t at = addr.rfind(c);
    return at == std::string::npos ? std::int64_t{-1} : std::int64_t(at);
  };
  // "host" has neither character, so -1 >= -1 adds the port. "[::1]" has "]" at 4 and its last ":"
  // at 2, so it gets one too; "[::1]:8443" has them at 4 and 5 and stays as it is.
  if (last(']') >= last(':')) addr += ":443";

  // Declared at function level so that first can refer to it to the end when the caller passes no
  // config.
  const ::platform::http::TLSConfig defaults;
  const ::platform::http::TLSConfig& first = config ? *config : defaults;
  auto state = ::platform::http::HandshakeTLS(addr, first);
  std::optional<errors::Error> untrusted;
  if (!state) {
    // A certificate out of its dates is shown too (its dates are what the report is read for),
    // with the error that refuses it for calls and transfers.
    if (!::stratolink::oxla25::soap::IsCertificateUntrusted(state.error()) &&
        !::platform::http::IsOutsideValidity(state.error()))
      return errors::Fail(state.error());
    untrusted = state.error();
    Err = untrusted;
    // Only verification is left out; the caller's authorities, names and certificates are not
    // carried over. The time limits are.
    ::platform::http::TLSConfig insecure;
    insecure.insecure_skip_verify = true;
    insecure.connect_timeout = first.connect_timeout;
    insecure.handshake_timeout = first.handshake_timeout;
    // The refused handshake leaves no peer certificates to read, so the server is dialled a second
    // time to get them.
    state = ::platform::http::HandshakeTLS(addr, insecure);
    if (!state) return errors::Fail(state.error());
  }
  if (state->peer_certificates.empty()) return errors::Fail(errors::New("tls: the server sent no certificate"));
  auto cert = x509::ParseCertificate(state->peer_certificates.front());
  if (!cert) return errors::Fail(cert.error());
  // Set before FromCertificate, whose "unknown" fills in only an empty Status.
  if (!untrusted) Status = "good";
  FromCertificate(std::move(*cert));
  return {};
}

std::shared_ptr<const x509::Name> HostCertificateInfo::SubjectName() const {
  if (subjectName) return subjectName;
  return std::make_shared<const x509::Name>(toName(Subject));
}

std::shared_ptr<const x509::Name> HostCertificateInfo::IssuerName() const {
  if (issuerName) return issuerName;
  return std::make_shared<const x509::Name>(toName(Issuer));
}

errors::Status HostCertificateInfo::Write(::platform::slog::Writer& out) const {
  ::platform::tabwriter::Writer tw(out, 2, 2);
  // An error takes the place of the status; the word ERROR stays outside the quotes Shown may add.
  const std::string status = Err ? "ERROR " + Shown(Err->Message()) : Shown(Status);
  tw.Write("Certificate Status:\t" + status + "\n");
  auto names = [&](const x509::Name& n) {
    tw.Write("  Common Name (CN):\t" + OrNotPart(n.common_name) + "\n");
    tw.Write("  Organization (O):\t" + OrNotPart(Join(n.organization)) + "\n");
    tw.Write("  Organizational Unit (OU):\t" + OrNotPart(Join(n.organizational_unit)) + "\n");
  };
  // Headings end in a tab although nothing follows, so that they belong to the same column as the
  // lines with values.
  tw.Write("Issued To:\t\n");
  names(*SubjectName());
  tw.Write("Issued By:\t\n");
  names(*IssuerName());
  tw.Write("Validity Period:\t\n");
  tw.Write("  Issued On:\t" + TimeText(NotBefore) + "\n");
  tw.Write("  Expires On:\t" + TimeText(NotAfter) + "\n");
  if (!ThumbprintSHA1.empty()) {
    tw.Write("Thumbprints:\t\n");
    if (!ThumbprintSHA256.empty()) tw.Write("  SHA-256 Thumbprint:\t" + Shown(ThumbprintSHA256) + "\n");
    tw.Write("  SHA-1 Thumbprint:\t" + Shown(ThumbprintSHA1) + "\n");
  }
  // The writes above drop their results, so a failing sink is reported here.
  return tw.Flush();
}

// ordered_json keeps keys in the order they are set, so the order of these statements is the order
// of the output. The first five appear only when they have a value, the last four in every case.
std::string HostCertificateInfo::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto time = [](const Time& t) {
    auto text = gocompat::FormatRFC3339Nano(ToZoned(t));
    // Years Go refuses to write in this form: the RFC 3339 form all the same.
    return text ? *text : gocompat::FormatRFC3339(ToZoned(t), gocompat::Fraction::kNano);
  };
  if (!Kind.empty()) j["kind"] = Kind;
  if (!Issuer.empty()) j["issuer"] = Issuer;
  if (NotBefore) j["notBefore"] = time(*NotBefore);
  if (NotAfter) j["notAfter"] = time(*NotAfter);
  if (!Subject.empty()) j["subject"] = Subject;
  j["status"] = Status;
  j["thumbprintSHA1"] = ThumbprintSHA1;
  j["thumbprintSHA256"] = ThumbprintSHA256;
  j["err"] = Err ? nlohmann::ordered_json(Err->Message()) : nlohmann::ordered_json(nullptr);
  return ::platform::gojson::Marshal(j);
}

std::string fromName(const x509::Name& name) {
  std::vector<std::string> parts;
  for (const auto& a : name.names)
    if (a.type == x509::kOIDEmailAddress) parts.push_back("emailAddress=" + a.value);
  parts.push_back("CN=" + name.common_name);
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"OU", &name.organizational_unit}, {"O", &name.organization}, {"L", &name.locality},
      {"ST", &name.province},           {"C", &name.country},
  };
  for (const auto& [label, values] : kinds)
    for (const auto& v : *values) parts.push_back(std::string(label) + "=" + v);
  return Join(parts);
}

// Splits "CN=h,OU=A,OU=B" into three pieces: a second OU joins the list, whereas a second CN would
// replace the first. For the last piece find gives npos, substr takes the rest and the loop ends
// after it; empty text passes through once and yields an empty name.
x509::Name toName(std::string_view text) {
  x509::Name name;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string key = gocompat::ToLower(piece.substr(0, eq));
      std::string value(piece.substr(eq + 1));
      if (key == "cn") name.common_name = std::move(value);
      else if (key == "ou") name.organizational_unit.push_back(std::move(value));
      else if (key == "o") name.organization.push_back(std::move(value));
      else if (key == "l") name.locality.push_back(std::move(value));
      else if (key == "st") name.province.push_back(std::move(value));
      else if (key == "c") name.country.push_back(std::move(value));
      else if (key == "emailaddress") name.names.push_back({std::string(x509::kOIDEmailAddress), std::move(value)});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return name;
}

}  // namespace stratolink::object
