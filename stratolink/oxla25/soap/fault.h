#pragma once
// Faults of the platform API as errors: the SOAP "Fault" of a reply, and a fault that arrived
// inside a reply's data.

#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/fault/fault.h"

namespace stratolink::oxla25::soap {

using BaseMethodFault = ::stratolink::fault::BaseMethodFault;

/// The "Fault" element of a SOAP 1.1 reply.
struct Fault {
  struct Name {
    std::string Space = "http://schemas.xmlsoap.org/soap/envelope/";
    std::string Local = "Fault";
  } XMLName;
  /// "faultcode".
  std::string Code;
  /// "faultstring".
  std::string String;
  /// "detail": the one fault value it holds, of the type its xsi:type names.
  struct FaultDetail {
    ::platform::rtype::Any Fault;
  } Detail;

  /// The detail's fault value as decoded; nil when the detail held nothing.
  const ::platform::rtype::Any& OxlaFault() const { return Detail.Fault; }
};

/// The error of a reply that holds f: "<code>: <string>"; an empty string is replaced by the
/// type name of the detail's value, or "unknown fault" when the detail is empty.
::platform::errors::Error WrapSoapFault(std::shared_ptr<const Fault> f);
/// The error of a fault met inside a reply's data: the fault's record type name ("NotFound").
::platform::errors::Error WrapOxlaFault(BaseMethodFault f);

class SoapFaultError final : public ::platform::errors::ErrorImpl, public ::stratolink::fault::Holder {
 public:
  explicit SoapFaultError(std::shared_ptr<const soap::Fault> f) : fault_(std::move(f)) {}
  std::string Message() const override;
  /// The detail's value when it is a fault: a reference as held, a record held by value as a
  /// reference to a copy; nil otherwise.
  BaseMethodFault Fault() const override;
  const soap::Fault& SoapFault() const { return *fault_; }

 private:
  std::shared_ptr<const soap::Fault> fault_;
};

class OxlaFaultError final : public ::platform::errors::ErrorImpl, public ::stratolink::fault::Holder {
 public:
  explicit OxlaFaultError(BaseMethodFault f) : fault_(std::move(f)) {}
  std::string Message() const override;
  BaseMethodFault Fault() const override { return fault_; }

 private:
  BaseMethodFault fault_;
};

}  // namespace stratolink::oxla25::soap
