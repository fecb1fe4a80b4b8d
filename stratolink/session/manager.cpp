/*
 * Asks the server for a generic service ticket in the name of the client's session manager, and
 * turns a reply without a usable ticket into an error. The reference is read from the client's
 * service content at each call, so no copy of it is kept here.
 */
#include "stratolink/session/manager.h"

#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/AcquireGenericServiceTicket.gen.h"
#include "stratolink/oxla25/types/records/AcquireGenericServiceTicketResponse.gen.h"

namespace stratolink::session {

types::ManagedObjectReference Manager::Reference() const {
  if (!client_ || !client_->ServiceContent.SessionManager) return {};
  return *client_->ServiceContent.SessionManager;
}

errors::Result<types::SessionManagerGenericServiceTicket> Manager::AcquireGenericServiceTicket(
    const ::platform::context::Context& ctx, ::platform::rtype::Iface<types::SessionManagerServiceRequestSpec> spec) {
  // The null test comes first because Valid() is called through the pointer. Failing here keeps a
  // request with an empty _this from being sent.
  if (!client_ || !client_->Valid()) return errors::Fail(errors::New("session: the client has no session manager"));
  types::AcquireGenericServiceTicket req{.This = Reference(), .Spec = std::move(spec)};
  auto res = oxla25::methods::AcquireGenericServiceTicket(ctx, *client_, req);
  if (!res) return errors::Fail(res.error());
  // A call can succeed and still give no record, as for an empty envelope, so this comes before
  // Returnval is read.
  if (!*res)
    return errors::Fail(errors::New("AcquireGenericServiceTicket: the reply holds no ticket"));
  // The id is what authorises the request: a ticket without one is none.
  if ((*res)->Returnval.Id.empty())
    return errors::Fail(errors::New("AcquireGenericServiceTicket: the ticket holds no id"));
  return std::move((*res)->Returnval);
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<oxla25::Client> client) {
  return std::make_unique<Manager>(std::move(client));
}

}  // namespace stratolink::session
