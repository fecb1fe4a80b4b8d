#pragma once
// The wrapper of a server task: what a remote method ending in "_Task" started. It waits for the
// task's end and acts on the task itself.

#include <cstdint>
#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class Task : public Common {
 public:
  using Common::Common;

  /// Asks the server to cancel the task (CancelTask); does not wait for its end.
  errors::Status Cancel(const Context& ctx) const;
  /// Sets the state of a task the client drives, with its result (may be nil) and fault (may be
  /// absent).
  errors::Status SetState(const Context& ctx, const oxtypes::TaskInfoState& state, const ::platform::rtype::Any& result,
                          const ::platform::rtype::Opt<oxtypes::LocalizedMethodFault>& fault) const;
  errors::Status SetDescription(const Context& ctx, const oxtypes::LocalizableMessage& description) const;
  /// Sends the percentage done as a signed 32-bit number: the low 32 bits of percent.
  errors::Status UpdateProgress(const Context& ctx, std::int64_t percent) const;
};

std::shared_ptr<Task> NewTask(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
