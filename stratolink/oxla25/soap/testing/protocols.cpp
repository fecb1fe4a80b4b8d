#include "stratolink/oxla25/soap/testing/protocols.h"

#include <stdexcept>
#include <utility>

#include "stratolink/oxla25/json/stream.h"
#include "stratolink/oxla25/types/json.h"
#include "stratolink/oxla25/types/records/InvalidRequest.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentResponse.gen.h"

namespace stratolink::oxla25::soap::testing {

namespace rt = ::platform::rtype;
namespace errors = ::platform::errors;

std::string_view Name(Protocol p) { return p == Protocol::kXML ? "XML" : "JSON"; }

JSONReply JSONResultReply(rt::Type t, const void* v) {
  // v must point at a value of type t. The kind is checked first because the cast is valid only
  // for pointer-like types.
  if (t.kind() == rt::Kind::kPointer && !static_cast<const rt::PtrData*>(v)->p)
    return JSONReply{.status = 204, .content_type = ""};
  std::string body;
  json::StringWriter w(body);
  json::Encoder enc = types::NewJSONEncoder(w);
  // A value that cannot be encoded is a mistake in the test's own data, so it throws instead of
  // becoming a server reply.
  if (auto st = enc.Encode(t, v); !st)
    throw std::runtime_error("the stand-in cannot write its JSON reply: " + st.error().Message());
  return JSONReply{.body = std::move(body)};
}

errors::Result<std::shared_ptr<::stratolink::oxla25::Client>> ApiClientIn(
    Standin& s, Protocol p, const types::ServiceContent& content) {
  types::RetrieveServiceContentResponse res;
  res.Returnval = content;
  // Registered before the client is made, so that a service content request during its creation
  // finds this answer.
  Answer(s, p, "RetrieveServiceContent", res);
  auto sc = ClientOf(s);
  if (p == Protocol::kJSON) {
    // Version and protocol are set before the SOAP client is moved away; afterwards this pointer
    // is empty.
    sc->Version = "8.0.3.0";
    sc->UseJSON(true);
  }
  return ::stratolink::oxla25::Client::New(Bg(), std::move(sc));
}

namespace {

// What the request asks for: its objects, from either protocol's body.
errors::Result<types::RetrievePropertiesEx> Asked(Protocol p, const std::string& body) {
  if (p == Protocol::kXML) return DecodeRequest<types::RetrievePropertiesEx>(body);
  types::RetrievePropertiesEx req;
  json::StringReader r(body);
  json::Decoder dec = types::NewJSONDecoder(r);
  if (auto st = dec.Decode(&req); !st) return errors::Fail(st.error());
  return req;
}

// The reply with those of objects that the request names.
types::RetrievePropertiesExResponse Found(const std::vector<types::ObjectContent>& objects,
                                          const types::RetrievePropertiesEx& asked) {
  types::RetrievePropertiesExResponse res;
  for (const auto& o : objects) {
    // One flag per listed object, so naming it twice in a request does not repeat it. With a list
    // of A, B, A, a request for B then A returns A, B, A. Objects go back whole, whatever
    // properties were asked for.
    bool named = false;
    for (const auto& spec : asked.SpecSet)
      for (const auto& os : spec.ObjectSet) named = named || os.Obj == o.Obj;
    if (!named) continue;
    // Created on the first match only, which keeps "nothing found" distinct from a result with an
    // empty list.
    if (!res.Returnval) res.Returnval.emplace(types::RetrieveResult{});
    res.Returnval->Objects.push_back(o);
  }
  return res;
}

}  // namespace

void ServeObjects(Standin& s, Protocol p, std::vector<types::ObjectContent> objects) {
  using Objects = const std::vector<types::ObjectContent>;
  // The list is const once shared, so handlers can read it without a lock.
  auto shared = std::make_shared<Objects>(std::move(objects));
  if (p == Protocol::kXML) {
    s.OnMethod("RetrievePropertiesEx", shared, [](const Objects& objects, const server::HttpRequest& req) {
      auto asked = Asked(Protocol::kXML, req.body);
      if (!asked) return FaultReply(types::InvalidRequest{}, asked.error().Message());
      return ResponseReply(Found(objects, *asked));
    });
    return;
  }
  s.OnJSON("RetrievePropertiesEx", shared, [](const Objects& objects, const JSONCall& call) {
    auto asked = Asked(Protocol::kJSON, call.body);
    if (!asked)
      return JSONReply{.status = 500,
                       .body = Standin::JSONFault("InvalidRequest", asked.error().Message())};
    auto res = Found(objects, *asked);
    // Only the result is passed, not the response record around it, and with its optional type, so
    // that an unset one becomes a 204.
    return JSONResultReply(rt::TypeOf<decltype(res.Returnval)>(), &res.Returnval);
  });
}

}  // namespace stratolink::oxla25::soap::testing
