#include "stratolink/oxla25/soap/fault.h"

#include "platform/gojson/gojson.h"
#include "platform/rtype/unknown.h"
#include "stratolink/oxla25/json/encode.h"

namespace stratolink::oxla25::soap {

namespace {

namespace rt = ::platform::rtype;

/// The record type's name of a value, references followed down to the record.
std::string RecordName(rt::Type t) {
  while (t.valid() && t.kind() == rt::Kind::kPointer) t = t.Elem();
  return std::string(t.Name());
}

}  // namespace

std::string DetailTypeName(const rt::Any& detail) {
  if (const rt::UnknownValue* u = rt::HeldUnknown(detail.data())) return u->TypeName;
  return RecordName(detail.type());
}

::platform::errors::Error WrapSoapFault(std::shared_ptr<const Fault> f) {
  return ::platform::errors::Error(std::make_shared<SoapFaultError>(std::move(f)));
}

::platform::errors::Error WrapOxlaFault(BaseMethodFault f) {
  return ::platform::errors::Error(std::make_shared<OxlaFaultError>(std::move(f)));
}

std::string SoapFaultError::Message() const {
  // Code and string are the server's: shown bounded and quoted, kept whole in the fault.
  std::string what = ::stratolink::fault::ShownFaultText(fault_->String);
  if (what.empty())
    what = ::stratolink::fault::ShownFaultText(DetailTypeName(fault_->Detail.Fault));
  if (what.empty()) what = "unknown fault";
  return ::stratolink::fault::ShownFaultText(fault_->Code) + ": " + what;
}

BaseMethodFault SoapFaultError::Fault() const {
  const rt::Any& v = fault_->Detail.Fault;
  BaseMethodFault out;
  if (v.IsNil()) return out;
  const rt::Type iface = BaseMethodFault::InterfaceType();
  if (v.type().AssignableTo(iface)) {
    out.SetValue(v.type(), v.get());
  } else if (rt::Type ref = rt::PointerTo(v.type()); ref.AssignableTo(iface)) {
    // The slot copies what the reference points to: the decoded reply stays as it was.
    rt::PtrData p{v.get()};
    out.SetValue(ref, &p);
  }
  return out;
}

::platform::errors::Result<std::string> SoapFaultError::MarshalJSON() const {
  auto detail = json::Marshal(fault_->Detail.Fault);
  if (!detail) return detail;
  // A fault read from an envelope is the envelope namespace's "Fault" element; one made from a
  // JSON reply names its element "<namespace> <local name>".
  std::string_view space = kEnvelopeNamespace, local = "Fault";
  if (const std::string& name = fault_->XMLName; !name.empty()) {
    const size_t blank = name.rfind(' ');
    space = blank == std::string::npos ? std::string_view() : std::string_view(name).substr(0, blank);
    local = blank == std::string::npos ? std::string_view(name) : std::string_view(name).substr(blank + 1);
  }
  std::string out = R"({"Fault":{"XMLName":{"Space":)";
  ::platform::gojson::AppendQuotedString(out, space, true);
  out += ",\"Local\":";
  ::platform::gojson::AppendQuotedString(out, local, true);
  out += "},\"Code\":";
  ::platform::gojson::AppendQuotedString(out, fault_->Code, true);
  out += ",\"String\":";
  ::platform::gojson::AppendQuotedString(out, fault_->String, true);
  out += ",\"Detail\":{\"Fault\":" + *detail + "}}}";
  return out;
}

std::string OxlaFaultError::Message() const { return fault_.IsNil() ? "<nil>" : RecordName(fault_.type()); }

}  // namespace stratolink::oxla25::soap
