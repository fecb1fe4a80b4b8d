#pragma once
// The parts of a call's two bodies that the client reaches by name, whatever their records: the
// request body's method element (Req) and its target (This), the reply body's response (Res),
// its result (Returnval) and its fault (Fault_).

#include <string>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::oxla25::soap {

/// The Fault_ field of a call body of the API (Req, Res, Fault_), where a reply's fault is kept;
/// null for other records.
::platform::rtype::Opt<Fault>* FaultSlot(const Body& res);

/// What a call sends: its target, its method and the method element.
struct UnpackedRequest {
  std::string type;
  std::string id;
  std::string server_guid;
  /// The method element's type name ("CreateFolder", "PowerOnVM_Task").
  std::string method;
  ::platform::rtype::Type record_type;
  const void* record = nullptr;
};

/// The target, method and element of req, whose record must hold the method element in its
/// field Req (a reference) and the element its target in This (a ManagedObjectReference); else
/// an error that says which and wraps ErrInvalidInput().
errors::Result<UnpackedRequest> UnpackSOAPRequest(const Body& req);

/// Where a call's result goes: the Returnval field of the response record; none (an invalid
/// type) when the response record has no such field.
struct ResultSlot {
  ::platform::rtype::Type type;
  void* value = nullptr;
};

/// The result slot of res, whose record must hold a reference to a response record in its field
/// Res (a new empty one is made when it holds none); else an error that says which and wraps
/// ErrInvalidInput().
errors::Result<ResultSlot> SOAPResultSlot(Body& res);

}  // namespace stratolink::oxla25::soap
