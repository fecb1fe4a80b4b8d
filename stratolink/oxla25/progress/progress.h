#pragma once
// Progress of long operations (transfers, server tasks) as a stream of reports sent to a sink.
// Report channels have no buffer: every send waits until the sink takes the report, and the
// sender closes the channel after the last one.
//
// However an operation ends (success, failure, cancellation, an expired deadline), its sink gets
// one final report carrying the error that ended it, and then its channel is closed: a sink may
// receive until the close. The final report waits for the sink while the operation's context
// runs, and at most kFinalReportGrace once it has ended; the channel is closed either way.
//
//   auto r = progress::NewReader(ctx, sink, source, size);   // a byte source that reports
//   ... r->Read(buf, n) until it gives 0 or fails ...
//   r->Done(err);                                            // the final report, then the close

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/wait/chan.h"
#include "platform/wait/clock.h"

namespace stratolink::oxla25::progress {

namespace errors = ::platform::errors;

/// One report of a long operation.
class Report {
 public:
  virtual ~Report() = default;
  /// A short detail for people: for a reader, the transfer rate.
  virtual std::string Detail() const = 0;
  /// The error that ended the operation, in the final report only.
  virtual std::optional<errors::Error> Error() const = 0;
  /// Completion in percent, 0 to 100.
  virtual float Percentage() const = 0;
};

using ReportRef = std::shared_ptr<const Report>;
/// A report channel (without buffer).
using Channel = ::platform::wait::Chan<ReportRef>;

/// What takes the reports of an operation: gives the channel they are sent to (a new one on each
/// call, if it likes).
class Sinker {
 public:
  virtual ~Sinker() = default;
  virtual Channel Sink() = 0;
};

/// A function that gives a report channel, as a Sinker.
class SinkFunc final : public Sinker {
 public:
  explicit SinkFunc(std::function<Channel()> fn) : fn_(std::move(fn)) {}
  Channel Sink() override { return fn_(); }

 private:
  std::function<Channel()> fn_;
};

/// A sink whose every Sink makes a channel, tees it to s1 and then s2 on a background task and
/// gives it: each report goes to s1's channel, then to s2's, each send waiting for its receiver;
/// when the channel is closed, s2's channel is closed, then s1's, and the task ends.
std::shared_ptr<Sinker> Tee(std::shared_ptr<Sinker> s1, std::shared_ptr<Sinker> s2);

/// How long a final report waits for its sink once the operation's context has ended.
inline constexpr std::chrono::seconds kFinalReportGrace{2};

/// Sends an operation's final report on ch, waiting for the receiver while ctx runs and at most
/// kFinalReportGrace once it has ended (before or during the wait), then closes ch. Gives whether
/// the report was taken.
bool SendFinal(const Channel& ch, const ::platform::context::Context& ctx, ReportRef final);

/// A byte source in the form of the HTTP client's request bodies: the count of bytes placed in
/// buf, 0 at the end of data (for a buffer that is not empty), or the error that ends the read.
using Source = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

/// The report of a counting reader.
class ReaderReport final : public Report {
 public:
  ReaderReport(std::int64_t pos, std::int64_t size, std::shared_ptr<const std::atomic<std::uint64_t>> bps,
               ::platform::wait::Clock::TimePoint t, std::optional<errors::Error> err = std::nullopt,
               bool final = false)
      : pos_(pos), size_(size), bps_(std::move(bps)), t_(t), err_(std::move(err)), final_(final) {}

  /// pos × 100 / size in single precision; 0 when the size is 0 or less.
  float Percentage() const override;
  /// The reader's rate as it is now: "%.1fGiB/s", "%.1fMiB/s", "%.1fKiB/s" from 2^30, 2^20, 2^10
  /// bytes per second on, "%dB/s" below.
  std::string Detail() const override;
  std::optional<errors::Error> Error() const override { return err_; }

  std::int64_t Pos() const { return pos_; }
  std::int64_t Size() const { return size_; }
  ::platform::wait::Clock::TimePoint Time() const { return t_; }
  /// Whether this is the reader's final report (Done's), after which the transfer has ended.
  bool Final() const { return final_; }

 private:
  std::int64_t pos_;
  std::int64_t size_;
  std::shared_ptr<const std::atomic<std::uint64_t>> bps_;
  ::platform::wait::Clock::TimePoint t_;
  std::optional<errors::Error> err_;
  bool final_;
};

/// A byte source that counts what passes through it and reports after every read.
class Reader {
 public:
  /// A reader dropped without Done ends as a failed transfer: its sink gets a final report
  /// carrying the context's error, or NoOutcome() while the context runs, and is closed.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// Reads from the source. A read that gives bytes or the end of data sends one report (the
  /// bytes so far, the size) and returns once the sink took it, or at once when the context has
  /// ended (the report dropped). A failed read sends nothing: its error goes to Done.
  errors::Result<std::size_t> Read(char* buf, std::size_t n);
  /// The final report, carrying err, then the close of the sink's channel (see the top of this
  /// file). It returns once the reader's tee took the report, which after the context's end it
  /// does at once. Read must not be called afterwards.
  void Done(std::optional<errors::Error> err);

  /// The rate over the last second, in bytes per second.
  std::uint64_t BytesPerSecond() const { return bps_->load(std::memory_order_relaxed); }

 private:
  friend std::unique_ptr<Reader> NewReader(const ::platform::context::Context& ctx, std::shared_ptr<Sinker> sink,
                                           Source source, std::int64_t size, const ::platform::wait::Clock& clock);
  Reader() = default;

  Source r_;
  std::int64_t pos_ = 0;
  std::int64_t size_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> bps_;
  Channel ch_;
  ::platform::context::Context ctx_ = ::platform::context::Context::Background();
  const ::platform::wait::Clock* clock_ = nullptr;
};

/// A counting reader of source, whose reports go to sink and to the reader's own rate loop (the
/// bytes the reports of the last second span). size is the expected total, 0 or less when not
/// known. When the context ends, the reports of reads stop; the final report still goes out, and
/// when Done does not come within kFinalReportGrace after the end, the sink gets a final report
/// carrying the context's error. The reader's background tasks end with the sink's close.
std::unique_ptr<Reader> NewReader(const ::platform::context::Context& ctx, std::shared_ptr<Sinker> sink, Source source,
                                  std::int64_t size,
                                  const ::platform::wait::Clock& clock = ::platform::wait::SystemClock());

/// Tells sink how an operation ended that failed before its counting reader was made (a
/// download whose request failed, a file that did not open): one final report carrying err,
/// then the close.
void Failed(const ::platform::context::Context& ctx, const std::shared_ptr<Sinker>& sink, errors::Error err);

/// The error of a final report for a reader dropped without Done while its context ran.
const errors::Error& NoOutcome();

namespace detail {
/// The sink of a rate loop: each Sink starts a loop over a new channel that keeps the reader
/// reports of the last second (by their time on clock) and stores into bps the bytes they span,
/// until the channel is closed.
std::shared_ptr<Sinker> NewBpsLoop(std::shared_ptr<std::atomic<std::uint64_t>> bps, const ::platform::wait::Clock& clock);
}  // namespace detail

}  // namespace stratolink::oxla25::progress
