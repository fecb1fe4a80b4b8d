#pragma once
// The wrapper of a server task: what a remote method ending in "_Task" started. It waits for the
// task's end and acts on the task itself.

#include <cstdint>
#include <memory>
#include <vector>

#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/LocalizableMessage.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/TaskInfoState.gen.h"

// What a wait gives and where it reports (stratolink/task/task.h, which callers of the waits
// include; this header does not, see common.h).
namespace stratolink::task {
struct WaitResult;
}  // namespace stratolink::task
namespace stratolink::oxla25::progress {
class Sinker;
}  // namespace stratolink::oxla25::progress

namespace stratolink::object {

/// The sinks a wait may report to: with exactly one (not null) it reports to that one, with
/// none or several to none.
using Sinks = std::vector<std::shared_ptr<::stratolink::oxla25::progress::Sinker>>;

class Task : public Common {
 public:
  using Common::Common;

  /// WaitForResult without progress; the error alone.
  errors::Status Wait(const Context& ctx) const;
  /// Waits for the task's end on a property collector of its own, made for the wait and
  /// destroyed afterwards on a fresh background context, so that waits on one client may run at
  /// once. Gives the task's last information and the error: the task's (a task::Error) when it
  /// failed, the wait's when the wait did (a context that ended first gives its error, never a
  /// success). When the collector cannot be destroyed, its error becomes the error after a good
  /// wait, and after a failed one "destroy property collector failed with <its error> after
  /// failing to wait for updates: <the wait's error>", which still matches the wait's error.
  /// The sink's final report carries that error, also when no collector could be made.
  ::stratolink::task::WaitResult WaitForResult(const Context& ctx, const Sinks& sinks = {}) const;
  /// WaitForResultEx without progress; the error alone.
  errors::Status WaitEx(const Context& ctx) const;
  /// The same wait on the client's own property collector: nothing made or destroyed, and one
  /// wait at a time per collector handle.
  ::stratolink::task::WaitResult WaitForResultEx(const Context& ctx, const Sinks& sinks = {}) const;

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
