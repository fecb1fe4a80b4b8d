/*
 * Decides whether an error or a fault value carries a fault of the target's type. Both forms of Is
 * settle a nil target first and pass the rest to Walk, which sends errors to WalkError and values
 * to WalkValue. WalkError recurses through wrapped errors until one holds a fault, then hands that
 * fault to WalkValue, which loops along its causes and never goes back to errors.
 */
#include "stratolink/fault/fault.h"

#include <variant>

#include "platform/gocompat/strconv.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::fault {

std::string ShownFaultText(std::string_view text) {
  return ::platform::gocompat::QuoteIfUnprintable(text, kMaxFaultText);
}

namespace {

namespace rt = ::platform::rtype;
namespace types = ::stratolink::oxla25::types;
using ::platform::errors::Error;

// The value under test: an error, a value of the API, or nothing.
using Current = std::variant<std::monostate, Error, rt::Any>;

bool Walk(Current cur, const BaseMethodFault& target);
bool WalkValue(const rt::Any* v, const BaseMethodFault& target);

bool WalkError(const Error& err, const BaseMethodFault& target) {
  const ::platform::errors::ErrorImpl* impl = err.Impl();
  // Only a yes from a matcher ends the search; after a no, the error is still examined as a holder
  // and unwrapped.
  if (auto* m = dynamic_cast<const Matcher*>(impl); m && m->IsFault(target)) return true;
  if (auto* l = dynamic_cast<const LocalizedHolder*>(impl)) {
    const types::LocalizedMethodFault* lmf = l->GetLocalizedMethodFault();
    // A holder without a fault answers no here, so errors it wraps are not examined.
    if (!lmf) return false;
    return WalkValue(&lmf->Fault, target);
  }
  if (auto* h = dynamic_cast<const Holder*>(impl)) {
    // WalkValue keeps pointers into this local copy, so it must live until the call returns.
    BaseMethodFault f = h->Fault();
    if (f.IsNil()) return false;
    return WalkValue(&f, target);
  }
  std::vector<Error> causes = err.Unwrap();
  if (causes.size() == 1) return Walk(causes.front(), target);
  // Depth first, in list order, stopping at the first match; an error without causes falls through
  // to false.
  for (const Error& c : causes)
    if (Walk(c, target)) return true;
  return false;
}

// Follows a fault's chain of causes in place: a reply may nest thousands of them, so neither a
// copy per link nor a stack frame per link.
bool WalkValue(const rt::Any* v, const BaseMethodFault& target) {
  const rt::Type lmf_type = rt::TypeOf<types::LocalizedMethodFault>();
  while (v && !v->IsNil()) {
    // The types are compared first, so equality is only asked of two values of one type.
    if (v->type() == target.type() && *v == static_cast<const rt::Any&>(target)) return true;
    if (v->type() == lmf_type) {
      // v now points inside the record it came from, which the caller's value keeps alive.
      v = &static_cast<const types::LocalizedMethodFault*>(v->get())->Fault;
    } else if (v->type() == rt::PointerTo(lmf_type)) {
      auto* p = static_cast<const types::LocalizedMethodFault*>(static_cast<const rt::PtrData*>(v->get())->p);
      if (!p) return false;
      v = &p->Fault;
    } else if (v->type().AssignableTo(BaseMethodFault::InterfaceType())) {
      // Types must be identical: a FileNotFound does not match a FileFault target, and the search
      // moves on to its cause.
      if (v->type() == target.type()) return true;
      // The record begins with its MethodFault part.
      auto* mf = static_cast<const types::MethodFault*>(static_cast<const rt::PtrData*>(v->get())->p);
      // A null reference or a fault without a cause ends the chain.
      if (!mf || !mf->FaultCause) return false;
      v = &mf->FaultCause->Fault;
    } else {
      return false;
    }
  }
  return false;
}

bool Walk(Current cur, const BaseMethodFault& target) {
  if (auto* e = std::get_if<Error>(&cur)) return WalkError(*e, target);
  if (auto* v = std::get_if<rt::Any>(&cur)) return WalkValue(v, target);
  return false;
}

}  // namespace

bool Is(const std::optional<Error>& err, const BaseMethodFault& target) {
  if (target.IsNil()) return !err.has_value();
  if (!err) return false;
  return Walk(*err, target);
}

bool Is(const rt::Any& value, const BaseMethodFault& target) {
  if (target.IsNil()) return value.IsNil();
  return Walk(value, target);
}

bool IsFileNotFound(const std::optional<Error>& err) {
  if (!err) return false;
  auto* h = dynamic_cast<const Holder*>(err->Impl());
  // The fault returned by Fault() is a temporary, so the pointer from As is only compared with
  // null within this expression and never kept.
  return h && h->Fault().As<types::FileNotFound>() != nullptr;
}

}  // namespace stratolink::fault
