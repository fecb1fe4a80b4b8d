#pragma once
// Faults of the platform API as errors: the SOAP "Fault" of a reply, and a fault that arrived
// inside a reply's data.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/types/records/SoapFault.gen.h"

namespace stratolink::oxla25::soap {

using BaseMethodFault = ::stratolink::fault::BaseMethodFault;

/// The SOAP 1.1 envelope namespace.
inline constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

/// The "Fault" element of a SOAP 1.1 reply: "faultcode", "faultstring" and "detail", whose one
/// fault value is of the type its xsi:type names.
using Fault = ::stratolink::oxla25::types::SoapFault;

/// The detail's fault value as decoded; nil when the detail held nothing.
inline const ::platform::rtype::Any& OxlaFault(const Fault& f) { return f.Detail.Fault; }

/// The type name of a fault detail's value: its record's (references followed), or the name a
/// value of a type unknown here was read under; empty when there is none.
std::string DetailTypeName(const ::platform::rtype::Any& detail);

/// The error of a reply that holds f: "<code>: <string>"; an empty string is replaced by the
/// type name of the detail's value, or "unknown fault" when there is none. Code, string and name
/// are shown as fault::ShownFaultText shows them (bounded, quoted when not printable).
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
  /// {"Fault":{"XMLName":{"Space","Local"},"Code","String","Detail":{"Fault"}}}, the detail's
  /// value by its own JSON names without type discriminator; fails when that value cannot be
  /// written.
  ::platform::errors::Result<std::string> MarshalJSON() const;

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
