#include "stratolink/oxla25/client.h"

#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"
#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"

namespace stratolink::oxla25 {

using ::platform::context::Context;

types::ManagedObjectReference ServiceInstance() {
  types::ManagedObjectReference ref;
  ref.Type = "ServiceInstance";
  ref.Value = "ServiceInstance";
  return ref;
}

errors::Result<std::shared_ptr<Client>> Client::New(const Context& ctx, std::shared_ptr<soap::Client> c) {
  if (!c) return errors::Fail(errors::New("oxla25: no SOAP client"));
  if (c->Namespace.empty()) c->Namespace = kNamespace;
  types::RetrieveServiceContentBody req, res;
  types::RetrieveServiceContent call;
  call.This = ServiceInstance();
  req.Req.emplace(std::move(call));
  soap::Body reply = soap::Body::Of(res);
  if (auto st = c->RoundTrip(ctx, soap::Body::Of(req), reply); !st) return errors::Fail(st.error());
  if (!res.Res) return errors::Fail(errors::New("oxla25: the reply to RetrieveServiceContent holds no service content"));
  auto out = std::make_shared<Client>();
  out->ServiceContent = std::move(res.Res->Returnval);
  out->RoundTripper = c;
  out->Soap = std::move(c);
  return out;
}

errors::Status Client::RoundTrip(const Context& ctx, const soap::Body& req, soap::Body& res) {
  if (!RoundTripper) return errors::Fail(errors::New("oxla25: the client has no round tripper"));
  return RoundTripper->RoundTrip(ctx, req, res);
}

errors::Result<std::string> Client::MarshalJSON() const {
  auto content = json::Marshal(ServiceContent);
  if (!content) return content;
  return "{\"SoapClient\":" + (Soap ? Soap->MarshalJSON() : std::string("null")) + ",\"ServiceContent\":" + *content +
         "}";
}

errors::Status Client::UnmarshalJSON(std::string_view data) {
  auto root = ::platform::gojson::Parse(data);
  if (!root) return errors::Fail(root.error());
  if (!root->is_object()) return errors::Fail(errors::New("json: saved API client is not a JSON object"));
  auto spans = ::platform::gojson::ValueSpans(data, *root);
  // Each member's own text goes to the decoder of its part; null and a missing member leave the
  // part empty.
  auto member = [&](const char* key) -> std::string_view {
    auto it = root->find(key);
    if (it == root->end() || it->is_null()) return {};
    return spans.at(&*it);
  };
  std::shared_ptr<soap::Client> restored;
  if (std::string_view text = member("SoapClient"); !text.empty()) {
    restored = soap::Client::New(::platform::gourl::URL{}, false);
    if (auto st = restored->UnmarshalJSON(text); !st) return st;
  }
  types::ServiceContent content;
  if (std::string_view text = member("ServiceContent"); !text.empty())
    if (auto st = json::Unmarshal(text, &content); !st) return st;
  Soap = restored;
  ServiceContent = std::move(content);
  RoundTripper = std::move(restored);
  return {};
}

bool Client::Valid() const { return Soap && ServiceContent.SessionManager.has_value(); }

}  // namespace stratolink::oxla25
