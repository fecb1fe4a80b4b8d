#pragma once
// The stand-in's answers in either protocol of the endpoint: a response record written as an XML
// envelope or, for the JSON endpoint, as its result with type discriminators; an API client that
// speaks the one or the other; and a property collector's retrieval that answers for the objects
// a request names. Tests run one table of server replies through both.
//
//   for (Protocol p : kProtocols) {
//     auto s = StartStandin();
//     auto c = ApiClientIn(*s, p, StandinServiceContent());
//     ServeObjects(*s, p, {object});
//   }

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/ServiceContent.gen.h"

namespace stratolink::oxla25::soap::testing {

enum class Protocol { kXML, kJSON };
inline constexpr Protocol kProtocols[] = {Protocol::kXML, Protocol::kJSON};
/// "XML" or "JSON".
std::string_view Name(Protocol p);

/// The JSON endpoint's reply holding the value at v of type t as a server writes a result; a
/// reference that holds nothing (an absent optional value) is a reply without body (204).
JSONReply JSONResultReply(::platform::rtype::Type t, const void* v);

/// The reply to calls of method from now on, in protocol p: the response record res (a record
/// without result: an empty reply).
template <class R>
void Answer(Standin& s, Protocol p, const std::string& method, const R& res) {
  if (p == Protocol::kXML) return s.OnMethod(method, ResponseReply(res));
  if constexpr (requires { res.Returnval; })
    s.OnJSON(method,
             JSONResultReply(::platform::rtype::TypeOf<decltype(res.Returnval)>(), &res.Returnval));
  else
    s.OnJSON(method, JSONReply{.status = 204, .content_type = ""});
}

/// An API client of the stand-in in protocol p (JSON: version 8.0.3.0; XML: none set) made from
/// content, which the stand-in serves as its service content: what Client::New makes of it.
::platform::errors::Result<std::shared_ptr<::stratolink::oxla25::Client>> ApiClientIn(
    Standin& s, Protocol p, const types::ServiceContent& content);

/// Serves RetrievePropertiesEx in protocol p from now on with those of the objects that a
/// request names, in the list's order (a server's own, not the request's), each as often as the
/// list holds it: an inventory of several objects that reads one after another all see. A
/// request naming none of them gets a reply without result.
void ServeObjects(Standin& s, Protocol p, std::vector<types::ObjectContent> objects);

}  // namespace stratolink::oxla25::soap::testing
