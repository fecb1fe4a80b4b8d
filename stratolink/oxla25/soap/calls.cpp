/*
 * Finds the parts of a SOAP call's bodies through run-time type data, by field name and kind: the
 * fault slot, the target object with its request record, and the place for the result. Each lookup
 * checks the shape before it forms an address, so a body of another shape gives an error, or null
 * for the fault slot. The addresses given point into the caller's records and hold only as long as
 * those do.
 */
#include "stratolink/oxla25/soap/calls.h"

#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::oxla25::soap {

namespace {

namespace rtc = ::platform::rtype;

errors::Error InvalidInput(std::string_view what) { return errors::Errorf("{} {}", what, ErrInvalidInput()); }

/// Finds the field of that name of the record t when its type is of kind k.
bool FieldOfKind(rtc::Type t, std::string_view name, rtc::Kind k, rtc::Field* out) {
  return t.FieldByName(name, out) && out->type().kind() == k;
}

// The offset counts bytes, hence the step through char*. Nothing here checks T against the field,
// so callers compare type or kind first; void serves a field whose type is known only at run time.
template <class T = void>
T* At(void* base, const rtc::Field& f) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + f.offset);
}

}  // namespace

rtc::Opt<Fault>* FaultSlot(const Body& res) {
  if (!res.type.valid() || !res.value || res.type.kind() != rtc::Kind::kStruct) return nullptr;
  rtc::Field field;
  // The exact type is compared, not just the kind, because the address is then read as Opt<Fault>.
  if (!res.type.FieldByName("Fault_", &field) || field.type() != rtc::TypeOf<rtc::Opt<Fault>>()) return nullptr;
  return At<rtc::Opt<Fault>>(res.value, field);
}

errors::Result<UnpackedRequest> UnpackSOAPRequest(const Body& req) {
  if (!req.type.valid() || !req.value)
    return errors::Fail(InvalidInput("Expected pointer to request body as input."));
  if (req.type.kind() != rtc::Kind::kStruct) return errors::Fail(InvalidInput("Expected Request body to be structure."));
  rtc::Field field;
  if (!FieldOfKind(req.type, "Req", rtc::Kind::kPointer, &field))
    return errors::Fail(InvalidInput("Expected method request body field to be pointer to struct."));
  const rtc::Type element = field.type().Elem();
  void* record = At<rtc::PtrData>(req.value, field)->p;
  // A null Req passes the kind check above, which sees only the declared type, and is stopped here
  // before This is read through it.
  if (!record || element.kind() != rtc::Kind::kStruct)
    return errors::Fail(InvalidInput("Expected method request body to be structure."));
  rtc::Field target;
  if (!FieldOfKind(element, "This", rtc::Kind::kStruct, &target))
    return errors::Fail(InvalidInput("Expected This field in the method request body to be structure."));
  if (target.type() != rtc::TypeOf<types::ManagedObjectReference>())
    return errors::Fail(InvalidInput("Expected This field to be MoRef."));
  const auto& ref = *At<types::ManagedObjectReference>(record, target);
  return UnpackedRequest{ref.Type, ref.Value, ref.ServerGUID, std::string(element.Name()), element, record};
}

errors::Result<ResultSlot> SOAPResultSlot(Body& res) {
  if (!res.type.valid() || !res.value) return errors::Fail(InvalidInput("Expected pointer to result body as input."));
  if (res.type.kind() != rtc::Kind::kStruct) return errors::Fail(InvalidInput("Expected result body to be structure."));
  rtc::Field field;
  if (!FieldOfKind(res.type, "Res", rtc::Kind::kPointer, &field))
    return errors::Fail(InvalidInput("Expected method response body field to be pointer to struct."));
  const rtc::Type response = field.type().Elem();
  if (response.kind() != rtc::Kind::kStruct)
    return errors::Fail(InvalidInput("Expected method response body to be structure."));
  auto& slot = *At<rtc::PtrData>(res.value, field);
  // A Res already set is kept, so a repeated call gives the same slot.
  if (!slot.p) slot.p = rtc::New(response);
  rtc::Field result;
  // A response without Returnval is a success with an empty slot, though Res has been filled by
  // then.
  if (!response.FieldByName("Returnval", &result)) return ResultSlot{};
  return ResultSlot{result.type(), At(slot.p, result)};
}

}  // namespace stratolink::oxla25::soap
