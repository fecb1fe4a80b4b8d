// The JSON protocol of the API: one POST per call to
// <endpoint>/<namespace>/<version>/<target type>/<target id>/<method>, the method element as a
// JSON object with type discriminators, the reply read into the same reply body as a SOAP one.

#include <fmt/format.h>

#include "platform/gocompat/mime.h"
#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/soap/calls.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/JSONFaultString.gen.h"

namespace stratolink::oxla25::soap {

namespace {

namespace rtj = ::platform::rtype;
namespace httpj = ::platform::http;

/// Whether the reply declares a body of no bytes.
bool DeclaresNoBody(const httpj::Response& resp) {
  const std::string length = resp.header.Get("Content-Length");
  if (length.empty()) return false;
  for (char c : length)
    if (c != '0') return false;
  return true;
}

/// Decodes text into the value of type t at v with the API's discriminators; an invalid t drops
/// the value.
errors::Status DecodeJSONInto(std::string_view text, rtj::Type t, void* v) {
  json::StringReader r(text);
  json::Decoder dec = types::NewJSONDecoder(r);
  if (!t.valid()) {
    rtj::Any dropped;
    return dec.Decode(&dropped);
  }
  rtj::PtrData p{v};
  return dec.Decode(rtj::PointerTo(t), &p);
}

/// The fault of a 500 reply: the record its type member names, with the reply's "faultstring".
errors::Result<std::shared_ptr<const Fault>> ReadJSONFault(std::string_view text, const std::string& ns) {
  rtj::Any detail;
  if (auto st = DecodeJSONInto(text, rtj::TypeOf<rtj::Any>(), &detail); !st) return errors::Fail(st.error());
  // The record's type member names the fault, not this record: read without discriminators.
  types::JSONFaultString said;
  json::StringReader r(text);
  json::Decoder plain(r);
  if (auto st = plain.Decode(&said); !st) return errors::Fail(st.error());
  auto f = std::make_shared<Fault>();
  f->XMLName = ns + " " + DetailTypeName(detail) + "Fault";
  f->Code = "ServerFaultCode";
  f->String = said.FaultString;
  f->Detail.Fault = std::move(detail);
  return std::shared_ptr<const Fault>(std::move(f));
}

}  // namespace

CookieHook& CookieHook::operator=(Func f) {
  std::shared_ptr<const Func> fresh;
  if (f) fresh = std::make_shared<const Func>(std::move(f));
  std::lock_guard lock(mu_);
  f_.swap(fresh);
  return *this;  // the old hook goes when its last call is done with it
}

std::shared_ptr<const CookieHook::Func> CookieHook::Load() const {
  std::lock_guard lock(mu_);
  return f_;
}

std::optional<HeaderElement> CookieHook::operator()() const {
  auto f = Load();
  if (!f) return std::nullopt;
  return (*f)();
}

errors::Status Client::RoundTripJSON(const ::platform::context::Context& ctx, const Body& req, Body& res) {
  auto call = UnpackSOAPRequest(req);
  if (!call) return errors::Fail(errors::Errorf("Cannot unpack the request. {}", call.error()));

  std::string body;
  {
    json::StringWriter w(body);
    json::Encoder enc = types::NewJSONEncoder(w);
    if (auto st = enc.Encode(call->record_type, call->record); !st)
      return errors::Fail(errors::Errorf("Encoding request to JSON failed. {}", st.error()));
  }

  // Target and method come from servers and callers: each is one segment of the path, so that
  // an id holding "/", "?" or "#" cannot make the call another one. What follows the endpoint's
  // path has no place after a query or a fragment.
  if (!u_.raw_query.empty() || u_.force_query || !u_.fragment.empty())
    return errors::Fail(errors::Errorf(
        "Cannot make the URL of the call: the endpoint {}://{}{} has a query or a fragment. {}", u_.scheme, u_.host,
        u_.path, ErrInvalidInput()));
  std::string_view ns = Namespace;
  if (ns.starts_with("urn:")) ns.remove_prefix(4);
  httpj::Request request;
  request.method = "POST";
  request.url = u_.scheme + "://" + u_.host + ::platform::gourl::EscapedPath(u_);
  for (std::string_view part : {ns, std::string_view(Version), std::string_view(call->type), std::string_view(call->id),
                                std::string_view(call->method)})
    request.url += "/" + ::platform::gourl::PathEscape(part);
  request.SetBody(std::move(body));
  // A redirect is no answer to the call.
  request.redirects = httpj::Redirects::kNone;
  if (auto hook = Cookie.Load())
    if (auto session = (*hook)()) request.header.Set(std::string(kSessionHeaderName), session->Value);

  auto slot = SOAPResultSlot(res);
  if (!slot) return errors::Fail(errors::Errorf("Cannot get pointer to the result structure. {}", slot.error()));
  res.fault.reset();
  rtj::Opt<Fault>* fault_slot = FaultSlot(res);
  if (fault_slot) fault_slot->reset();

  return Do(ctx, std::move(request), [&](httpj::Response& resp) -> errors::Status {
    const int code = resp.status_code;
    if (code == 204 || (code >= 200 && code <= 299 && DeclaresNoBody(resp))) return {};
    const std::string content_type = resp.header.Get("Content-Type");
    // The server's text, shown bounded and quoted when it is not printable.
    const std::string shown = ::platform::gocompat::ServerText(content_type);
    auto media = ::platform::gocompat::ParseMediaType(content_type);
    if (!media)
      return errors::Fail(
          errors::Errorf("error parsing content-type: {}, error {}", shown, media.error()));
    if (media->type != "application/json")
      return errors::Fail(errors::Errorf("content-type is not application/json: {}. {}", shown,
                                         ErrInvalidResponse()));
    if (code == 500) {
      auto text = resp.ReadAll(kMaxReplyBytes);
      if (!text) return errors::Fail(text.error());
      auto fault = ReadJSONFault(*text, Namespace);
      if (!fault) return errors::Fail(fault.error());
      if (fault_slot) *fault_slot = **fault;
      res.fault = *fault;
      return errors::Fail(WrapSoapFault(*fault));
    }
    if (code < 200 || code > 299)
      return errors::Fail(errors::Errorf("Unexpected HTTP error code: {}. {}", code, ErrInvalidResponse()));
    auto text = resp.ReadAll(kMaxReplyBytes);
    if (!text) return errors::Fail(text.error());
    if (auto st = DecodeJSONInto(*text, slot->type, slot->value); !st) return errors::Fail(st.error());
    if (std::string session = resp.header.Get(kSessionHeaderName); !session.empty())
      Cookie = [element = HeaderElement{std::move(session)}] { return std::optional<HeaderElement>(element); };
    return {};
  });
}

}  // namespace stratolink::oxla25::soap
