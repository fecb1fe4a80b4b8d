#include "stratolink/task/task.h"

#include <fmt/format.h>

#include "platform/rtype/unknown.h"
#include "stratolink/oxla25/mo/kind.h"

namespace stratolink::task {

namespace wait = ::platform::wait;
using ::platform::context::Context;

errors::Error Error::New(const types::LocalizedMethodFault& fault,
                         rt::Opt<types::LocalizableMessage> description) {
  return errors::Error(std::make_shared<Error>(
      std::make_shared<const types::LocalizedMethodFault>(fault), std::move(description)));
}

Progress::Progress(types::TaskInfo info) : info_(std::move(info)) {
  if (info_.Error) err_ = task::Error::New(*info_.Error, info_.Description);
}

namespace {

// The last report of a wait that ended without a final state of the task: how far the task had
// got (0 without information) and the error that ended the wait.
class WaitEnded final : public oxla25::progress::Report {
 public:
  WaitEnded(float percentage, std::optional<errors::Error> err)
      : percentage_(percentage), err_(std::move(err)) {}
  std::string Detail() const override { return ""; }
  std::optional<errors::Error> Error() const override { return err_; }
  float Percentage() const override { return percentage_; }

 private:
  float percentage_;
  std::optional<errors::Error> err_;
};

// The state of one wait: where reports go, the latest information, and how the task ended.
class TaskCallback {
 public:
  TaskCallback(const Context& ctx, std::optional<oxla25::progress::Channel> ch)
      : ctx_(ctx), ch_(std::move(ch)) {}
  ~TaskCallback() {
    if (ch_) ch_->Close();
  }

  /// Ends the sink's channel with the final report, which carries the error the caller gets:
  /// the final state's report when the task reached one, else how far it got.
  void Finish(const WaitResult& res) {
    if (!ch_) return;
    oxla25::progress::ReportRef last;
    if (ended_)
      last = std::make_shared<const Progress>(*info_, res.Err);
    else
      last = std::make_shared<const WaitEnded>(info_ ? float(info_->Progress) : 0, res.Err);
    oxla25::progress::SendFinal(*ch_, ctx_, std::move(last));
  }

  /// Takes one change set of the task; true when the wait is over.
  bool Changes(const rt::List<types::PropertyChange>& changes) {
    for (const types::PropertyChange& c : changes) {
      if (c.Name != "info" || c.Op.value != "assign" || c.Val.IsNil()) continue;
      const types::TaskInfo* info = c.Val.As<types::TaskInfo>();
      if (auto* p = c.Val.As<rt::Opt<types::TaskInfo>>()) info = p->get();
      if (!info) {
        // What the server sent is no task information: the wait cannot go on.
        err_ = errors::New(
            fmt::format("task info is of type {}, not TaskInfo", rt::HeldTypeText(c.Val.data())));
        broken_ = true;
        return true;
      }
      info_ = *info;
    }
    if (!info_) return false;
    err_.reset();
    if (info_->Error) err_ = Error::New(*info_->Error, info_->Description);
    const std::string& state = info_->State.value;
    if (state == "queued" || state == "running") {
      if (ch_) ch_->Offer(std::make_shared<const Progress>(*info_));
      return false;
    }
    if (state == "success" || state == "error") {
      // A failure the server gives no fault for is a failure all the same.
      if (state == "error" && !err_)
        err_ = errors::New("task ended in state error without a fault");
      final_ = true;
      ended_ = true;
      return true;
    }
    err_ = errors::New("unknown state: " + oxla25::mo::ServerText(state));
    final_ = true;
    return true;
  }

  WaitResult Result() const {
    if (broken_) return WaitResult{{}, err_};
    if (!final_) {
      // The wait ended without the task ending: the context did. The last information seen (if
      // any) goes with the context's error, so that nobody takes a running task for a finished
      // one and the caller still sees how far it got.
      auto done = ctx_.Err();
      return WaitResult{info_,
                        done ? errors::New("task wait ended before the task did") : done.error()};
    }
    return WaitResult{info_, err_};
  }

 private:
  Context ctx_;
  std::optional<oxla25::progress::Channel> ch_;
  rt::Opt<types::TaskInfo> info_;
  std::optional<errors::Error> err_;
  bool final_ = false;
  bool ended_ = false;  ///< the task reached "success" or "error"
  bool broken_ = false;
};

}  // namespace

WaitResult WaitEx(const Context& ctx, const types::ManagedObjectReference& task,
                  property::Collector& pc, const std::shared_ptr<oxla25::progress::Sinker>& sink,
                  const AfterWait& after) {
  TaskCallback cb(ctx,
                  sink ? std::optional<oxla25::progress::Channel>(sink->Sink()) : std::nullopt);
  property::WaitFilter filter;
  filter.FailOnMissing = true;
  filter.Add(task, task.Type, {"info"});
  errors::Status waited = property::WaitForUpdatesEx(
      ctx, pc, filter, [&](const rt::List<types::ObjectUpdate>& updates) {
        // The wait hands on the task's updates alone: those of other objects (another filter's
        // on a shared collector) are passed over before they come here.
        return property::HandChanges(updates, [&](const rt::List<types::PropertyChange>& changes) {
          return cb.Changes(changes);
        });
      });
  WaitResult res = waited ? cb.Result() : WaitResult{{}, waited.error()};
  if (after) after(res);
  cb.Finish(res);
  return res;
}

}  // namespace stratolink::task
