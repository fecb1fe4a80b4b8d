#pragma once
// The wrappers' test bench: an in-memory round tripper that writes every request with the real
// XML encoder, keeps its bytes, and answers from a table by the request's method; the replies are
// envelopes read by the real decoder, written by hand or from typed records. An API client on the
// bench makes wrappers whose calls never leave the process.
//
//   auto bench = Bench::New();
//   auto folder = object::NewFolder(bench->Client(), Ref("Folder", "group-d1"));
//   bench->Returns<oxtypes::CreateFolderBody>(oxtypes::CreateFolderResponse{Ref("Folder", "f1")});
//   folder->CreateFolder(Bg(), "web");
//   bench->Calls()[0].element;   // <CreateFolder xmlns="urn:oxla25"><_this type="Folder">…

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/retrieval.h"
#include "stratolink/oxla25/types/records/ArrayOfManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/MissingProperty.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"

namespace stratolink::object::testing {

namespace errors = ::platform::errors;
namespace rt = ::platform::rtype;
namespace oxtypes = ::stratolink::oxla25::types;
namespace soap = ::stratolink::oxla25::soap;

/// The background context, for a test's calls.
inline ::platform::context::Context Bg() { return ::platform::context::Context::Background(); }

/// A reference of the type and value.
oxtypes::ManagedObjectReference Ref(std::string type, std::string value);

/// One request as the bench received it.
struct Call {
  /// The local name of the Body's element.
  std::string method;
  /// The envelope as the encoder wrote it.
  std::string envelope;
  /// The method element alone: the text of the Body's content.
  std::string element;

  /// The request record read back with the registry's types.
  template <class M>
  errors::Result<M> Request() const {
    return soap::testing::DecodeRequest<M>(envelope);
  }
};

/// What the bench answers to a call.
class Answer {
 public:
  /// A whole reply envelope, read as the SOAP client reads a reply.
  static Answer Envelope(std::string text);
  /// A reply whose Body holds the XML text.
  static Answer Body(std::string xml);
  /// A reply the stand-in would send (its envelope; a status other than 200 and 500 fails the
  /// call as the client's status error does).
  static Answer Of(const soap::testing::Reply& reply);
  /// A reply whose Body holds the response record, written as its type's element.
  template <class R>
  static Answer Response(const R& response) {
    return Of(soap::testing::ResponseReply(response));
  }
  /// A reply with a SOAP fault whose detail holds the fault record (any record of MethodFault's
  /// family) as a server writes it; the fault string is the record's type name unless given.
  template <class F>
  static Answer Fault(const F& fault, std::string text = "") {
    return FaultOf(rt::Iface<oxtypes::MethodFault>(fault), std::move(text));
  }
  static Answer FaultOf(const rt::Iface<oxtypes::MethodFault>& fault, std::string text);
  /// The round trip fails with err, as a transport error would.
  static Answer Fails(errors::Error err);
  /// An answer made for each call from the call.
  static Answer From(std::function<Answer(const Call&)> fn);

 private:
  friend class Bench;
  int status_ = 200;
  std::string envelope_;
  std::optional<errors::Error> error_;
  std::function<Answer(const Call&)> fn_;
};

/// A property of a retrieved object: its name and its value (any API value; a list of
/// references goes as ArrayOfManagedObjectReference, say).
struct Property {
  std::string name;
  rt::Any value;
};

/// The retrieved content of one object, for a property reply.
oxtypes::ObjectContent Object(const oxtypes::ManagedObjectReference& obj, const std::vector<Property>& props = {});
/// A value as a property's value: Value(std::string("DC")), Value(References({...})).
template <class T>
rt::Any Value(const T& v) {
  return rt::Any::Of(v);
}
/// A list of references in the form the server sends it for a property.
oxtypes::ArrayOfManagedObjectReference References(std::initializer_list<oxtypes::ManagedObjectReference> refs);
/// A property that the server could not read, with the fault it gives.
template <class F>
oxtypes::MissingProperty Missing(std::string path, const F& fault) {
  oxtypes::MissingProperty m;
  m.Path = std::move(path);
  m.Fault.Fault = fault;
  return m;
}

/// The reply to RetrievePropertiesEx that holds the objects in one page (no object: no result).
Answer Properties(std::vector<oxtypes::ObjectContent> objects);
/// The same objects for the stand-in's paged retrieval (soap::testing::ServeRetrieval).
soap::testing::Retrieval RetrievalOf(const std::vector<oxtypes::ObjectContent>& objects);
/// Serves RetrievePropertiesEx on the stand-in from now on with those of the objects that a
/// request names, in the list's order (a server's own, not the request's): an inventory of
/// several objects that operations reading one object after another all see. A request naming
/// none of them gets a reply without result.
void ServeObjects(soap::testing::Standin& s, std::vector<oxtypes::ObjectContent> objects);

class Bench final : public soap::RoundTripper, public std::enable_shared_from_this<Bench> {
 public:
  static std::shared_ptr<Bench> New();

  /// The API client whose calls go through the bench, made once: its service content names the
  /// property collector "propertyCollector", the file manager "FileManager", the disk manager
  /// "virtualDiskManager" and the session manager "SessionManager"; it is a management server's
  /// (apiType "Tarnhold") unless made for a host. Its SOAP client is one of
  /// "https://bench.invalid/sdk" that no call reaches.
  std::shared_ptr<::stratolink::oxla25::Client> Client();
  /// The same client as a host's (apiType "HostAgent").
  std::shared_ptr<::stratolink::oxla25::Client> HostClient();

  /// The answer to every call of method from now on.
  void On(const std::string& method, Answer a);
  /// Answers for the next calls of method, in turn; the last one stays for later calls.
  void Then(const std::string& method, Answer a);
  /// The answer to calls of the method of call body B: its response record.
  template <class B>
  void Returns(const typename std::remove_cvref_t<decltype(*B{}.Res)>& response) {
    On(MethodOf<B>(), Answer::Response(response));
  }
  /// RetrievePropertiesEx answers with the objects.
  void OnProperties(std::vector<oxtypes::ObjectContent> objects) { On("RetrievePropertiesEx", Properties(std::move(objects))); }

  /// The calls so far, in order.
  std::vector<Call> Calls() const;
  /// Their methods.
  std::vector<std::string> Methods() const;
  /// Forgets the calls (the answers stay).
  void ClearCalls();

  /// Writes the request, keeps it and reads the method's answer into res; a call of a method
  /// without an answer fails ("bench: no answer to <method>"), and so does a call whose context
  /// has ended, with the context's error, before anything is written.
  errors::Status RoundTrip(const ::platform::context::Context& ctx, const soap::Body& req, soap::Body& res) override;

  /// The method of call body B: the element name of its Req.
  template <class B>
  static std::string MethodOf() {
    return MethodOfBody(rt::TypeOf<B>());
  }
  static std::string MethodOfBody(rt::Type body);

 private:
  Bench() = default;
  std::shared_ptr<::stratolink::oxla25::Client> MakeClient(std::string_view api_type);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Answer>, std::less<>> answers_;
  std::shared_ptr<::stratolink::oxla25::Client> client_;
  std::shared_ptr<::stratolink::oxla25::Client> host_client_;
};

/// The SOAP stand-in with its property collector and tasks, and an API client of it: the server
/// the wrappers' tests run against when a call must leave the process.
struct Server {
  std::unique_ptr<soap::testing::Standin> standin = soap::testing::StartStandin();
  std::unique_ptr<soap::testing::StandinCollector> collector = soap::testing::ServeCollector(*standin);
  std::shared_ptr<::stratolink::oxla25::Client> client = soap::testing::NewApiClient(*standin);

  /// The calls of method the stand-in has taken.
  int Calls(std::string_view method) const;
};

}  // namespace stratolink::object::testing
