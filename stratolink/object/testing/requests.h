#pragma once
// Tables of wrapper calls against the bench: each row answers one method, makes one call and
// pins the request element the encoder wrote and what the call gave, as text.
//
//   CheckRequests(*bench, {
//     {"Refresh", "RefreshFirewall", "", [&] { return Text(fw->Refresh(Bg())); },
//      Open("RefreshFirewall") + this_fw + "</RefreshFirewall>", "ok"},
//   });

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::object::testing {

/// The content of a response element that names the task "task-1".
inline constexpr const char* kTaskReturned = "<returnval type=\"Task\">task-1</returnval>";

/// A reply of method whose response element holds inner.
Answer Response(const std::string& method, const std::string& inner = "");
/// The start tag of a request element: "<method xmlns=\"urn:oxla25\">".
std::string Open(const std::string& method);

/// What a call gave, as text: "ok", or "error: " and the error's message.
std::string Text(const errors::Status& st);
/// What a call that returns a value gave, or the error as above: the text form of a returned
/// wrapper's reference ("Task:task-1", "none" for no wrapper) or of a returned reference (a lease,
/// say), "record" ("none") for a returned record (or none), a flag or a number.
template <class T>
std::string Text(const errors::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  if constexpr (std::is_convertible_v<const T&, const oxtypes::ManagedObjectReference&>) {
    return oxtypes::String(static_cast<const oxtypes::ManagedObjectReference&>(*r));
  } else if constexpr (requires { (*r)->GetReference(); }) {
    if (!*r) return "none";
    return oxtypes::String((*r)->GetReference());
  } else if constexpr (requires { (*r).get(); }) {
    return *r ? "record" : "none";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return std::to_string(*r);
  }
}

struct RequestRow {
  std::string name;
  /// The method answered, and the content of its response element.
  std::string method;
  std::string returned;
  std::function<std::string()> call;
  /// The request element the call sent, and what the call gave.
  std::string element;
  std::string result;
};

/// Runs each row on a bench with no calls: the call sends exactly one request, of the row's
/// method, whose element is the row's; the call's text is the row's result.
void CheckRequests(Bench& bench, const std::vector<RequestRow>& rows);

}  // namespace stratolink::object::testing
