#pragma once
// The API client: the SOAP client of a server together with the server's service content (the
// references of its manager objects and what the server is), and the round tripper that carries
// the remote calls. Method callers take it as their round tripper and read its service content.

#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ServiceContent.gen.h"

namespace stratolink::oxla25 {

namespace errors = ::platform::errors;

/// The main API's namespace.
inline constexpr std::string_view kNamespace = "urn:oxla25";
/// The path of the API's endpoint.
inline constexpr std::string_view kPath = "/sdk";
/// The `apiType` of a management server (a single host names itself otherwise).
inline constexpr std::string_view kBrixaAPIType = "Tarnhold";

/// The server object a session starts from: "ServiceInstance" of type "ServiceInstance".
types::ManagedObjectReference ServiceInstance();

class Client final : public soap::RoundTripper {
 public:
  /// An API client on c: the server's service content is asked for with RetrieveServiceContent
  /// through c, which becomes the round tripper. A client without namespace gets kNamespace
  /// (before c serves other calls). The call's error comes back unchanged; a reply without the
  /// service content fails, and so does one whose service content names no property collector
  /// or root folder (mo::OfKind), through which every read and every walk goes, or a manager the
  /// library calls of another kind.
  static errors::Result<std::shared_ptr<Client>> New(const ::platform::context::Context& ctx,
                                                     std::shared_ptr<soap::Client> c);

  /// The SOAP client whose operations and public fields the API client offers (`->`).
  std::shared_ptr<soap::Client> Soap;
  /// The server's service content.
  types::ServiceContent ServiceContent;
  /// What carries the calls; normally Soap itself.
  std::shared_ptr<soap::RoundTripper> RoundTripper;

  soap::Client* operator->() const { return Soap.get(); }

  /// Hands both bodies to RoundTripper and gives back exactly its result; fails without one. A
  /// method call on an empty reference (no type or no value), or with one anywhere in its
  /// parameters (a reference, a present optional one, an element of a list of them, and so on
  /// inside the records it passes and what their polymorphic slots hold), fails before anything is
  /// sent: "<method>: no call on an empty reference of type VirtualMachine", "<method>: no call
  /// with an empty reference in host", "RelocateVM_Task: no call with an empty reference of type
  /// Datastore in spec.disk.datastore" (the names of the fields that lead to it).
  errors::Status RoundTrip(const ::platform::context::Context& ctx, const soap::Body& req,
                           soap::Body& res) override;

  /// The saved form: {"SoapClient": the SOAP client's saved form or null, "ServiceContent": the
  /// service content by its JSON names}.
  errors::Result<std::string> MarshalJSON() const;
  /// Replaces the whole client with the one a saved form holds (RoundTripper: the restored SOAP
  /// client; none without "SoapClient"); on error the client stays as it was. A saved form with
  /// a SOAP client must hold a service content that New would take (a property collector, a
  /// root folder and managers of their kinds), with the error New gives.
  errors::Status UnmarshalJSON(std::string_view data);

  /// Has a SOAP client and a session manager in its service content.
  bool Valid() const;
  std::string_view Path() const { return kPath; }
  /// The peer is a management server: the service content's `about.apiType` is exactly
  /// kBrixaAPIType.
  bool IsBrixa() const { return ServiceContent.About.ApiType == kBrixaAPIType; }
};

}  // namespace stratolink::oxla25
