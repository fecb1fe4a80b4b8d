/*
 * Lets a caller wait for a server task and act on it through the client c_ and the reference r_.
 * Both waits end in task::WaitEx and differ in the property collector: one is created and
 * destroyed around the wait, the other is the client's own. Wait and WaitEx run the matching
 * result method and keep its error alone. The remaining methods copy r_ and their arguments into a
 * request record, send it, and reduce the reply to a status.
 */
#include "stratolink/object/task.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/progress/progress.h"
#include "stratolink/oxla25/types/records/CancelTask.gen.h"
#include "stratolink/oxla25/types/records/CancelTaskResponse.gen.h"
#include "stratolink/oxla25/types/records/SetTaskDescription.gen.h"
#include "stratolink/oxla25/types/records/SetTaskDescriptionResponse.gen.h"
#include "stratolink/oxla25/types/records/SetTaskState.gen.h"
#include "stratolink/oxla25/types/records/SetTaskStateResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateProgress.gen.h"
#include "stratolink/oxla25/types/records/UpdateProgressResponse.gen.h"
#include "stratolink/property/collector.h"
#include "stratolink/task/task.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;

using detail::StatusOf;
namespace property = ::stratolink::property;
namespace task = ::stratolink::task;

namespace {

/// The one sink of the list, or none.
std::shared_ptr<::stratolink::oxla25::progress::Sinker> Chosen(const Sinks& sinks) {
  // Several sinks are not fanned out: two give null just as an empty list does, so such a wait
  // reports to neither.
  return sinks.size() == 1 ? sinks.front() : nullptr;
}

}  // namespace

errors::Status Task::Wait(const Context& ctx) const {
  auto res = WaitForResult(ctx);
  if (res.Err) return errors::Fail(*res.Err);
  return {};
}

errors::Status Task::WaitEx(const Context& ctx) const {
  auto res = WaitForResultEx(ctx);
  if (res.Err) return errors::Fail(*res.Err);
  return {};
}

task::WaitResult Task::WaitForResult(const Context& ctx, const Sinks& sinks) const {
  auto sink = Chosen(sinks);
  // Made before the wait starts. If this fails, task::WaitEx is never entered, so the failure has
  // to be reported to the sink right here.
  auto pc = property::DefaultCollector(c_)->Create(ctx);
  if (!pc) {
    ::stratolink::oxla25::progress::Failed(ctx, sink, pc.error());
    return task::WaitResult{{}, pc.error()};
  }
  // The collector goes before the final report, which so carries the error its teardown adds.
  return task::WaitEx(ctx, r_, **pc, sink, [&](task::WaitResult& res) {
    // The collector goes also when the caller's context has ended, within the teardown's bound.
    auto [teardown, done] = property::TeardownContext(ctx);
    // Uses the teardown context, not ctx; done() must come after this call because it releases
    // that context.
    errors::Status destroyed = (*pc)->Destroy(teardown);
    done();
    // The optional error becomes a status so that AfterTeardown can merge both outcomes; the
    // merged one is written back into res.Err, cleared on success.
    errors::Status waited = res.Err ? errors::Status(errors::Fail(*res.Err)) : errors::Status();
    errors::Status out =
        property::AfterTeardown(std::move(waited), destroyed, "property collector");
    if (out)
      res.Err.reset();
    else
      res.Err = out.error();
  });
}

task::WaitResult Task::WaitForResultEx(const Context& ctx, const Sinks& sinks) const {
  return task::WaitEx(ctx, r_, *property::DefaultCollector(c_), Chosen(sinks));
}

errors::Status Task::Cancel(const Context& ctx) const {
  oxtypes::CancelTask req;
  req.This = r_;
  return StatusOf(methods::CancelTask(ctx, *c_, req));
}

errors::Status Task::SetState(const Context& ctx, const oxtypes::TaskInfoState& state,
                              const ::platform::rtype::Any& result,
                              const ::platform::rtype::Opt<oxtypes::LocalizedMethodFault>& fault) const {
  oxtypes::SetTaskState req;
  req.This = r_;
  req.State = state;
  req.Result = result;
  req.Fault = fault;
  return StatusOf(methods::SetTaskState(ctx, *c_, req));
}

errors::Status Task::SetDescription(const Context& ctx, const oxtypes::LocalizableMessage& description) const {
  oxtypes::SetTaskDescription req;
  req.This = r_;
  req.Description = description;
  return StatusOf(methods::SetTaskDescription(ctx, *c_, req));
}

errors::Status Task::UpdateProgress(const Context& ctx, std::int64_t percent) const {
  oxtypes::UpdateProgress req;
  req.This = r_;
  // Wraps instead of clamping: 4294967301 (2^32 + 5) is sent as 5, 2147483648 as -2147483648, and
  // -1 stays -1.
  req.PercentDone = static_cast<std::int32_t>(static_cast<std::uint32_t>(percent));
  return StatusOf(methods::UpdateProgress(ctx, *c_, req));
}

}  // namespace stratolink::object
