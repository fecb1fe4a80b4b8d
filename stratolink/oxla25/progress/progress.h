#pragma once
// Progress of long operations (transfers, server tasks) as a stream of reports sent to a sink.
// Report channels have no buffer: every send waits until the sink takes the report, and the
// sender closes the channel after the last one.
//
//   auto r = progress::NewReader(ctx, sink, source, size);   // a byte source that reports
//   ... r->Read(buf, n) until it gives 0 or fails ...
//   r->Done(err);                                            // the final report, then the close

#include <atomic>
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
  /// A reader dropped without Done while its context runs closes its report channel (without a
  /// final report), so that its tee and rate loop end and the sink's channel is closed; after the
  /// context's end they have ended by it, and the sink's channel stays open.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// Reads from the source. A read that gives bytes or the end of data sends one report (the
  /// bytes so far, the size) and returns once the sink took it, or at once when the context has
  /// ended (the report dropped). A failed read sends nothing: its error goes to Done.
  errors::Result<std::size_t> Read(char* buf, std::size_t n);
  /// The final report, carrying err; when it was sent (the context had not ended), the report
  /// channel is closed. Read must not be called afterwards.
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
/// known. When the context ends, the reports stop, and the background tasks of the reader end
/// even when Done never sends; the channel of sink is then left open: it is closed only after
/// the final report, or without one for a reader dropped without Done.
std::unique_ptr<Reader> NewReader(const ::platform::context::Context& ctx, std::shared_ptr<Sinker> sink, Source source,
                                  std::int64_t size,
                                  const ::platform::wait::Clock& clock = ::platform::wait::SystemClock());

namespace detail {
/// The sink of a rate loop: each Sink starts a loop over a new channel that keeps the reader
/// reports of the last second (by their time on clock) and stores into bps the bytes they span,
/// until the channel is closed or done ends.
std::shared_ptr<Sinker> NewBpsLoop(std::shared_ptr<std::atomic<std::uint64_t>> bps, const ::platform::wait::Clock& clock,
                                   std::optional<::platform::context::Context> done = std::nullopt);
/// Tee, whose task also ends when done ends, closing neither channel then (without done, only the
/// close ends it).
std::shared_ptr<Sinker> TeeUntil(std::optional<::platform::context::Context> done, std::shared_ptr<Sinker> s1,
                                 std::shared_ptr<Sinker> s2);
}  // namespace detail

}  // namespace stratolink::oxla25::progress
