#pragma once
// The one road of every remote-method stub: the caller's method element as the request body's
// Req, both bodies through the round tripper, the reply body's Res as the result.

#include <utility>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::oxla25::methods {

/// Calls r with the request body (whose Req slot is made to hold req itself while the call lasts,
/// and is empty again afterwards) and the reply body; gives r's status unchanged.
::platform::errors::Status RoundTripBodies(const ::platform::context::Context& ctx,
                                           soap::RoundTripper& r, const soap::Body& request,
                                           ::platform::rtype::PtrData& slot, const void* req,
                                           soap::Body reply);

/// The stub of the call body B (Req, Res, Fault_) for the method element M.
template <class B, class M>
::platform::errors::Result<decltype(B::Res)> Call(const ::platform::context::Context& ctx,
                                                  soap::RoundTripper& r, const M& req) {
  B in, out;
  if (auto st =
          RoundTripBodies(ctx, r, soap::Body::Of(in), in.Req.data(), &req, soap::Body::Of(out));
      !st)
    return ::platform::errors::Fail(std::move(st.error()));
  return std::move(out.Res);
}

/// Whether a result that should name something names nothing: a reference without a value, a
/// record with nothing in it.
inline bool NamesNothing(const types::ManagedObjectReference& ref) { return ref.Value.empty(); }
template <class T>
bool NamesNothing(const T& result) {
  const T empty{};
  return ::platform::rtype::Equal(::platform::rtype::TypeOf<T>(), &result, &empty);
}

/// Call, for a method whose caller goes on with what the result names (a task, a ticket): a
/// reply whose result is empty holds no result, as one without a response.
template <class B, class M>
::platform::errors::Result<decltype(B::Res)> CallForResult(const ::platform::context::Context& ctx,
                                                           soap::RoundTripper& r, const M& req) {
  auto res = Call<B>(ctx, r, req);
  if (res && *res && NamesNothing((*res)->Returnval)) res->reset();
  return res;
}

}  // namespace stratolink::oxla25::methods
