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

// The name a field goes by in a call: its element's name, else its own.
std::string_view NameOf(const rt::Field& f) {
  std::string_view name = f.Tag("xml");
  name = name.substr(0, name.find(','));
  if (const auto space = name.rfind(' '); space != std::string_view::npos)
    name.remove_prefix(space + 1);
  return name.empty() ? std::string_view(f.name) : name;
}

// The first empty reference in the value of type t at p, at any depth: the value itself, a
// present optional one, an element of a list, a field of a record (the bases it embeds too) or
// what a polymorphic slot holds; path gets the names of the fields that lead to it, joined by
// ".". Null when the value names none.
const types::ManagedObjectReference* EmptyReferenceIn(rt::Type t, const void* p, std::string& path) {
  static const rt::Type reference = rt::TypeOf<types::ManagedObjectReference>();
  if (t == reference) {
    const auto& ref = *static_cast<const types::ManagedObjectReference*>(p);
    return mo::IsEmpty(ref) ? &ref : nullptr;
  }
  switch (t.kind()) {
    case rt::Kind::kPointer:
      if (const void* held = static_cast<const rt::PtrData*>(p)->p)
        return EmptyReferenceIn(t.Elem(), held, path);
      return nullptr;
    case rt::Kind::kInterface: {
      const auto& a = *static_cast<const rt::AnyData*>(p);
      return a.type.valid() ? EmptyReferenceIn(a.type, a.p, path) : nullptr;
    }
    case rt::Kind::kSlice: {
      const auto& list = *static_cast<const rt::SliceData*>(p);
      for (std::size_t i = 0; i < list.len; ++i)
        if (const auto* empty = EmptyReferenceIn(t.Elem(), rt::SliceAt(t.Elem(), list, i), path))
          return empty;
      return nullptr;
    }
    case rt::Kind::kStruct:
      for (std::size_t i = 0; i < t.NumField(); ++i) {
        const rt::Field f = t.FieldAt(i);
        const std::size_t before = path.size();
        if (!f.embedded) {
          if (!path.empty()) path += '.';
          path += NameOf(f);
        }
        if (const auto* empty =
                EmptyReferenceIn(f.type(), static_cast<const char*>(p) + f.offset, path))
          return empty;
        path.resize(before);
      }
      return nullptr;
    default:
      return nullptr;
  }
}

/// A method call names every object it is about: the one it is made on, and each that its
/// parameters name, at any depth (a reference, an optional one that is present, each of a list of
/// them, and those in the records it passes, such as a relocation's datastore or a clone's
/// snapshot).
errors::Status NamesItsObjects(const soap::Body& req) {
  auto call = soap::UnpackSOAPRequest(req);
  // A body that is no method call is for the round tripper to judge.
  if (!call) return {};
  const types::ManagedObjectReference self{call->type, call->id, call->server_guid};
  if (mo::IsEmpty(self))
    return errors::Fail(errors::Errorf("{}: no call on {}", call->method, mo::Shown(self)));
  std::string path;
  for (std::size_t i = 0; i < call->record_type.NumField(); ++i) {
    const rt::Field f = call->record_type.FieldAt(i);
    if (f.name == "This") continue;
    path = NameOf(f);
    if (const auto* empty =
            EmptyReferenceIn(f.type(), static_cast<const char*>(call->record) + f.offset, path))
      return errors::Fail(
          errors::Errorf("{}: no call with {} in {}", call->method, mo::Shown(*empty), path));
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
