#include "stratolink/oxla25/client.h"

#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"
#include "stratolink/oxla25/json/decode.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/soap/calls.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"

namespace stratolink::oxla25 {

using ::platform::context::Context;

types::ManagedObjectReference ServiceInstance() {
  types::ManagedObjectReference ref;
  ref.Type = "ServiceInstance";
  ref.Value = "ServiceInstance";
  return ref;
}

namespace {

/// The references a client calls through, of their kinds: every read goes to the property
/// collector and every walk of the inventory starts at the root folder (a client without them
/// would send its calls to no object), and the managers the library calls, when the server has
/// them, are of their kinds.
errors::Status CheckServiceContent(const types::ServiceContent& content) {
  if (auto st = mo::OfKind(content.PropertyCollector, "PropertyCollector",
                           "oxla25: the service content's propertyCollector");
      !st)
    return st;
  if (auto st =
          mo::OfKind(content.RootFolder, "Folder", "oxla25: the service content's rootFolder");
      !st)
    return st;
  const struct {
    const ::platform::rtype::Opt<types::ManagedObjectReference>& ref;
    std::string_view kind, where;
  } managers[] = {
      {content.SessionManager, "SessionManager", "oxla25: the service content's sessionManager"},
      {content.FileManager, "FileManager", "oxla25: the service content's fileManager"},
      {content.VirtualDiskManager, "VirtualDiskManager",
       "oxla25: the service content's virtualDiskManager"},
      {content.AccountManager, "HostLocalAccountManager",
       "oxla25: the service content's accountManager"},
  };
  for (const auto& m : managers)
    if (m.ref)
      if (auto st = mo::OfKind(*m.ref, m.kind, m.where); !st) return st;
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<Client>> Client::New(const Context& ctx,
                                                    std::shared_ptr<soap::Client> c) {
  if (!c) return errors::Fail(errors::New("oxla25: no SOAP client"));
  if (c->Namespace.empty()) c->Namespace = kNamespace;
  types::RetrieveServiceContentBody req, res;
  types::RetrieveServiceContent call;
  call.This = ServiceInstance();
  req.Req.emplace(std::move(call));
  soap::Body reply = soap::Body::Of(res);
  if (auto st = c->RoundTrip(ctx, soap::Body::Of(req), reply); !st) return errors::Fail(st.error());
  if (!res.Res)
    return errors::Fail(
        errors::New("oxla25: the reply to RetrieveServiceContent holds no service content"));
  if (auto st = CheckServiceContent(res.Res->Returnval); !st) return errors::Fail(st.error());
  auto out = std::make_shared<Client>();
  out->ServiceContent = std::move(res.Res->Returnval);
  out->RoundTripper = c;
  out->Soap = std::move(c);
  return out;
}

namespace {

namespace rt = ::platform::rtype;

/// A method call names every object it is about: the one it is made on, and each that its
/// parameters name (a reference, an optional one that is present, each of a list of them).
errors::Status NamesItsObjects(const soap::Body& req) {
  auto call = soap::UnpackSOAPRequest(req);
  // A body that is no method call is for the round tripper to judge.
  if (!call) return {};
  const types::ManagedObjectReference self{call->type, call->id, call->server_guid};
  if (mo::IsEmpty(self))
    return errors::Fail(errors::Errorf("{}: no call on {}", call->method, mo::Shown(self)));
  const rt::Type one = rt::TypeOf<types::ManagedObjectReference>();
  const rt::Type optional = rt::TypeOf<rt::Opt<types::ManagedObjectReference>>();
  const rt::Type list = rt::TypeOf<rt::List<types::ManagedObjectReference>>();
  for (std::size_t i = 0; i < call->record_type.NumField(); ++i) {
    const rt::Field f = call->record_type.FieldAt(i);
    if (f.name == "This") continue;
    const void* at = static_cast<const char*>(call->record) + f.offset;
    const types::ManagedObjectReference* empty = nullptr;
    if (f.type() == one) {
      if (const auto* ref = static_cast<const types::ManagedObjectReference*>(at);
          mo::IsEmpty(*ref))
        empty = ref;
    } else if (f.type() == optional) {
      if (const auto& ref = *static_cast<const rt::Opt<types::ManagedObjectReference>*>(at);
          ref && mo::IsEmpty(*ref))
        empty = &*ref;
    } else if (f.type() == list) {
      for (const auto& ref : *static_cast<const rt::List<types::ManagedObjectReference>*>(at))
        if (mo::IsEmpty(ref)) {
          empty = &ref;
          break;
        }
    }
    if (empty) {
      std::string_view name = f.Tag("xml");
      name = name.substr(0, name.find(','));
      if (const auto space = name.rfind(' '); space != std::string_view::npos)
        name.remove_prefix(space + 1);
      return errors::Fail(errors::Errorf("{}: no call with {} in {}", call->method,
                                         mo::Shown(*empty),
                                         name.empty() ? std::string_view(f.name) : name));
    }
  }
  return {};
}

}  // namespace

errors::Status Client::RoundTrip(const Context& ctx, const soap::Body& req, soap::Body& res) {
  if (!RoundTripper) return errors::Fail(errors::New("oxla25: the client has no round tripper"));
  if (auto st = NamesItsObjects(req); !st) return st;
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
  // A client that can call is held to what a new one is; one without a SOAP client cannot call.
  if (restored)
    if (auto st = CheckServiceContent(content); !st) return st;
  Soap = restored;
  ServiceContent = std::move(content);
  RoundTripper = std::move(restored);
  return {};
}

bool Client::Valid() const { return Soap && ServiceContent.SessionManager.has_value(); }

}  // namespace stratolink::oxla25
