#pragma once
// The server's session manager, as far as the object layer asks it for anything: generic service
// tickets, with which a transfer or a service call authenticates without the session cookie.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/SessionManagerGenericServiceTicket.gen.h"
#include "stratolink/oxla25/types/records/SessionManagerServiceRequestSpec.gen.h"
#include "stratolink/oxla25/types/records/UserSession.gen.h"

namespace stratolink::session {

namespace errors = ::platform::errors;
namespace types = oxla25::types;

class Manager {
 public:
  explicit Manager(std::shared_ptr<oxla25::Client> client) : client_(std::move(client)) {}

  /// The reference of the server's session manager, from the client's service content (empty
  /// when the client is not valid).
  types::ManagedObjectReference Reference() const;

  /// Asks the server for a ticket of the service spec describes. The call's error comes back
  /// unchanged; a reply that holds neither a ticket nor a fault fails too, and so does a ticket
  /// without id.
  errors::Result<types::SessionManagerGenericServiceTicket> AcquireGenericServiceTicket(
      const ::platform::context::Context& ctx, ::platform::rtype::Iface<types::SessionManagerServiceRequestSpec> spec);

 private:
  std::shared_ptr<oxla25::Client> client_;
  /// The session logged in through this manager: none in this system, which does not log in.
  std::optional<types::UserSession> user_session_;
  std::mutex mu_;
};

/// A manager of client's session manager.
std::unique_ptr<Manager> NewManager(std::shared_ptr<oxla25::Client> client);

}  // namespace stratolink::session
