#include "stratolink/oxla25/methods/call.h"

namespace stratolink::oxla25::methods {

::platform::errors::Status RoundTripBodies(const ::platform::context::Context& ctx,
                                           soap::RoundTripper& r, const soap::Body& request,
                                           ::platform::rtype::PtrData& slot, const void* req,
                                           soap::Body reply) {
  // The slot borrows the caller's element: it is never freed through the body, also when the
  // round tripper throws.
  struct Borrow {
    ::platform::rtype::PtrData& slot;
    ~Borrow() { slot.p = nullptr; }
  } borrow{slot};
  slot.p = const_cast<void*>(req);
  return r.RoundTrip(ctx, request, reply);
}

}  // namespace stratolink::oxla25::methods
