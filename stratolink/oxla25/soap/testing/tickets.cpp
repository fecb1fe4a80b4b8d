#include "stratolink/oxla25/soap/testing/tickets.h"

#include <fmt/format.h>

#include <cctype>
#include <random>
#include <variant>

#include "platform/gourl/url.h"
#include "stratolink/oxla25/xml/decoder.h"

namespace stratolink::oxla25::soap::testing {

namespace {

/// The text of the first element of that local name in an envelope, read as XML; empty when
/// it has none.
std::string ElementValue(const std::string& envelope, std::string_view local) {
  namespace xml = ::stratolink::oxla25::xml;
  xml::Decoder d{std::string_view(envelope)};
  bool inside = false;
  std::string text;
  for (;;) {
    auto t = d.Token();
    if (!t) return "";
    if (const auto* start = std::get_if<xml::StartElement>(&*t)) {
      // A nested element ends the text too, so only what stands before the first child is
      // returned.
      if (inside) return text;
      inside = start->Name.Local == local;
    } else if (inside) {
      if (const auto* chars = std::get_if<xml::CharData>(&*t)) {
        text += chars->Data;
      } else if (std::holds_alternative<xml::EndElement>(*t)) {
        return text;
      }
    }
  }
}

std::string TicketMethod(std::string_view method) {
  std::string out = "http";
  // Only the letters after the first are lowered: "GET" gives "httpGet", while "get" would give
  // "httpget" and match no "httpGet" ticket.
  for (std::size_t i = 0; i < method.size(); ++i)
    out += i == 0 ? method[i] : char(std::tolower(static_cast<unsigned char>(method[i])));
  return out;
}

}  // namespace

void StandinTickets::SetOptions(TicketOptions options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

std::vector<IssuedTicket> StandinTickets::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

Reply StandinTickets::Issue(const std::string& request) {
  IssuedTicket t;
  t.method = ElementValue(request, "method");
  t.url = ElementValue(request, "url");
  t.request = request;
  std::random_device random;
  std::lock_guard lock(mu_);
  // The count in front keeps ids distinct even if the random part repeats; it is read under the
  // lock and before the push, so the first ticket is number 1.
  t.id = fmt::format("cst-{}-{:08x}{:08x}", issued_.size() + 1, random(), random());
  std::string body = "<AcquireGenericServiceTicketResponse xmlns=\"urn:oxla25\"><returnval><id>" + t.id + "</id>";
  if (!options_.host_name.empty()) body += "<hostName>" + options_.host_name + "</hostName>";
  if (!options_.thumbprint.empty()) body += "<sslThumbprint>" + options_.thumbprint + "</sslThumbprint>";
  body += "</returnval></AcquireGenericServiceTicketResponse>";
  issued_.push_back(std::move(t));
  return Reply{.body = Standin::Envelope(body)};
}

bool StandinTickets::Redeem(const FileRequest& request, std::string_view id) {
  std::lock_guard lock(mu_);
  for (IssuedTicket& t : issued_) {
    if (t.id != id) continue;
    if (t.used || t.method != TicketMethod(request.method)) return false;
    auto url = ::platform::gourl::Parse(t.url);
    if (!url || url->path != request.file || url->raw_query != request.raw_query) return false;
    // Set only after the checks and under the same lock: a mismatched request leaves the ticket
    // unspent, and of two simultaneous matching requests one gets true.
    t.used = true;
    return true;
  }
  return false;
}

std::shared_ptr<StandinTickets> ServeTickets(Standin& s, TicketOptions options) {
  auto tickets = std::make_shared<StandinTickets>(std::move(options));
  s.OnMethod("AcquireGenericServiceTicket", tickets,
             [](StandinTickets& t, const server::HttpRequest& req) { return t.Issue(req.body); });
  return tickets;
}

}  // namespace stratolink::oxla25::soap::testing
