#include "stratolink/object/task.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;

using detail::StatusOf;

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
  req.PercentDone = static_cast<std::int32_t>(static_cast<std::uint32_t>(percent));
  return StatusOf(methods::UpdateProgress(ctx, *c_, req));
}

}  // namespace stratolink::object
