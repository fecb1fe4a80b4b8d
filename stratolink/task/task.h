#pragma once
// Waiting for a server task (the Task object a method whose name ends in "_Task" returns) to
// end: its `info` is watched through a property collector, its progress reported to a sink, and
// a task that ended with a fault given as an error that fault matching sees through.
//
//   auto pc = property::DefaultCollector(client)->Create(ctx);   // one collector per wait
//   task::WaitResult r = task::WaitEx(ctx, ref, **pc, sink);
//   if (r.Err) ...                          // the wait failed, or the task did (task::Error)

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/progress/progress.h"
#include "stratolink/oxla25/types/records/LocalizableMessage.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/TaskInfo.gen.h"
#include "stratolink/property/collector.h"

namespace stratolink::task {

namespace errors = ::platform::errors;
namespace types = ::stratolink::oxla25::types;
namespace rt = ::platform::rtype;

/// The error of a task that ended with a fault. Its text is the fault's localized message, as
/// fault::ShownFaultText shows it.
class Error final : public errors::ErrorImpl, public fault::LocalizedHolder, public fault::Holder {
 public:
  Error(std::shared_ptr<const types::LocalizedMethodFault> fault, rt::Opt<types::LocalizableMessage> description)
      : fault_(std::move(fault)), description_(std::move(description)) {}
  /// An error value of the task's fault and description.
  static errors::Error New(const types::LocalizedMethodFault& fault, rt::Opt<types::LocalizableMessage> description);

  std::string Message() const override { return fault::ShownFaultText(fault_->LocalizedMessage); }
  /// The method fault inside the localized fault.
  fault::BaseMethodFault Fault() const override { return fault_->Fault; }
  const types::LocalizedMethodFault* GetLocalizedMethodFault() const override { return fault_.get(); }
  const types::LocalizedMethodFault& LocalizedMethodFault() const { return *fault_; }
  const rt::Opt<types::LocalizableMessage>& Description() const { return description_; }

 private:
  std::shared_ptr<const types::LocalizedMethodFault> fault_;
  rt::Opt<types::LocalizableMessage> description_;
};

/// A progress report of a task: its information as the server last gave it.
class Progress final : public oxla25::progress::Report {
 public:
  /// A report whose error is the task's Error when the info carries one.
  explicit Progress(types::TaskInfo info);
  /// A report with the error given (a wait's final report: the error the wait gives).
  Progress(types::TaskInfo info, std::optional<errors::Error> err)
      : info_(std::move(info)), err_(std::move(err)) {}
  /// The info's progress (0 when the server left it out).
  float Percentage() const override { return static_cast<float>(info_.Progress); }
  /// Always empty.
  std::string Detail() const override { return ""; }
  std::optional<errors::Error> Error() const override { return err_; }
  const types::TaskInfo& Info() const { return info_; }

 private:
  types::TaskInfo info_;
  std::optional<errors::Error> err_;
};

/// The end of a wait: the task's latest information and the error, either of which may be none.
struct WaitResult {
  rt::Opt<types::TaskInfo> Info;
  std::optional<errors::Error> Err;
};

/// What runs once a wait has ended, before its final report: it may change the result (the
/// teardown of a collector made for the wait, whose failure becomes the wait's error).
using AfterWait = std::function<void(WaitResult& res)>;

/// Waits for the task to end on a filter of the collector pc (made and destroyed by the wait; a
/// collector serves one wait at a time). While the task is queued or running, each change is
/// offered to the sink's channel and dropped when nobody takes it. Once the wait has ended (and
/// after has run), one final report goes to the sink (progress::SendFinal) carrying the error the
/// wait gives, whichever that is: the report of the final state for a task that reached one, else
/// one of how far it got. The channel is closed when the wait returns.
/// A task that succeeded gives its info; one that failed its info and its Error ("task ended in
/// state error without a fault" when the server named none); an unknown state its info and
/// "unknown state: <state>". A context that ended before the task did gives its error and the
/// last info seen (none when none came). Another failed wait (the server, the transport, the
/// filter's teardown, the task's info reported missing) gives no info and its
/// error.
WaitResult WaitEx(const ::platform::context::Context& ctx,
                  const types::ManagedObjectReference& task, property::Collector& pc,
                  const std::shared_ptr<oxla25::progress::Sinker>& sink,
                  const AfterWait& after = {});

}  // namespace stratolink::task
