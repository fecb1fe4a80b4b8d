#include "stratolink/oxla25/progress/progress.h"

#include <fmt/format.h>

#include <deque>

#include "platform/wait/task.h"

namespace stratolink::oxla25::progress {

namespace wait = ::platform::wait;
using ::platform::context::Context;

namespace {

// Keeps the reader reports of the last second and stores the bytes they span.
void BpsLoop(Channel ch, const std::shared_ptr<std::atomic<std::uint64_t>>& bps, const wait::Clock& clock) {
  std::deque<std::shared_ptr<const ReaderReport>> window;
  wait::Timer timer(clock);
  for (;;) {
    if (window.empty())
      timer.Stop();
    else
      timer.Reset(window.front()->Time() + std::chrono::seconds(1) - clock.Now());
    wait::Selected<ReportRef> got = wait::Select(ch, {.timer = &timer});
    if (got.woke == wait::Woke::kClosed) return;
    if (got.woke == wait::Woke::kTimer) {
      window.pop_front();
    } else if (auto r = std::dynamic_pointer_cast<const ReaderReport>(*got.value)) {
      window.push_back(std::move(r));
    }
    const std::uint64_t span =
        window.empty() ? 0 : static_cast<std::uint64_t>(window.back()->Pos() - window.front()->Pos());
    bps->store(span, std::memory_order_relaxed);
  }
}

// Whether r is a reader's final report.
bool IsFinal(const ReportRef& r) {
  const auto* rr = dynamic_cast<const ReaderReport*>(r.get());
  return rr && rr->Final();
}

void TeeLoop(Channel u, Channel d1, Channel d2) {
  while (std::optional<ReportRef> r = u.Receive()) {
    d1.Send(*r);
    d2.Send(*r);
  }
  d2.Close();
  d1.Close();
}

// Sends r on ch while ctx runs, and for at most kFinalReportGrace once it has ended.
wait::Sent SendBounded(const Channel& ch, const Context& ctx, const ReportRef& r) {
  const wait::Sent sent = ch.Send(ctx, r);
  if (sent != wait::Sent::kDone) return sent;
  auto [grace, cancel] = Context::Background().WithTimeout(kFinalReportGrace);
  const wait::Sent late = ch.Send(grace, r);
  cancel();
  return late;
}

// The final report of a transfer whose reader gave none: at the last report's count, carrying
// the context's error, or NoOutcome() while it runs.
ReportRef Abandoned(const Context& ctx, const std::shared_ptr<const ReaderReport>& last, std::int64_t size,
                    const std::shared_ptr<const std::atomic<std::uint64_t>>& bps, const wait::Clock& clock) {
  auto ended = ctx.Err();
  errors::Error err = ended ? NoOutcome() : ended.error();
  return std::make_shared<const ReaderReport>(last ? last->Pos() : 0, size, bps, clock.Now(), std::move(err), true);
}

// The tee of a counting reader: its reports go to the sink (d1) and then the rate loop (d2)
// while ctx runs; then the final report goes to both, bounded as SendFinal says, and both
// channels are closed, the rate loop's first.
void ReaderTeeLoop(const Context& ctx, Channel u, Channel d1, Channel d2, std::int64_t size,
                   std::shared_ptr<const std::atomic<std::uint64_t>> bps, const wait::Clock& clock) {
  const wait::Cases until{.done = &ctx};
  ReportRef final;
  std::shared_ptr<const ReaderReport> last;
  bool dropped = false;  // the reader closed u without a final report
  for (;;) {
    wait::Selected<ReportRef> got = wait::Select(u, until);
    if (got.woke == wait::Woke::kClosed) {
      dropped = true;
      break;
    }
    if (got.woke != wait::Woke::kReceived) break;  // the context ended
    ReportRef r = std::move(*got.value);
    if (IsFinal(r)) {
      final = std::move(r);
      break;
    }
    last = std::dynamic_pointer_cast<const ReaderReport>(r);
    // A report cut by the end of the context is dropped; the loop then sees the end.
    if (d1.Send(ctx, r) == wait::Sent::kTaken) d2.Send(ctx, r);
  }
  if (!final && !dropped) {
    // The context ended: the reader's Done is near (its reads no longer wait), and its final
    // report is taken for a while yet. Past that, the transfer is told ended by the context, and
    // u is closed so that a Done still to come does not wait.
    auto [grace, cancel] = Context::Background().WithTimeout(kFinalReportGrace);
    for (;;) {
      wait::Selected<ReportRef> got = wait::Select(u, {.done = &grace});
      if (got.woke != wait::Woke::kReceived) break;
      if (IsFinal(*got.value)) {
        final = std::move(*got.value);
        break;
      }
    }
    cancel();
    u.Close();
  }
  if (!final) final = Abandoned(ctx, last, size, bps, clock);
  SendBounded(d1, ctx, final);
  SendBounded(d2, ctx, final);
  d2.Close();
  d1.Close();
}

}  // namespace

float ReaderReport::Percentage() const {
  if (size_ <= 0) return 0;
  return static_cast<float>(pos_) * 100 / static_cast<float>(size_);
}

std::string ReaderReport::Detail() const {
  const std::uint64_t b = bps_ ? bps_->load(std::memory_order_relaxed) : 0;
  constexpr std::uint64_t kKiB = 1u << 10, kMiB = 1u << 20, kGiB = 1u << 30;
  if (b >= kGiB) return fmt::format("{:.1f}GiB/s", static_cast<float>(b) / static_cast<float>(kGiB));
  if (b >= kMiB) return fmt::format("{:.1f}MiB/s", static_cast<float>(b) / static_cast<float>(kMiB));
  if (b >= kKiB) return fmt::format("{:.1f}KiB/s", static_cast<float>(b) / static_cast<float>(kKiB));
  return fmt::format("{}B/s", b);
}

std::shared_ptr<Sinker> Tee(std::shared_ptr<Sinker> s1, std::shared_ptr<Sinker> s2) {
  return std::make_shared<SinkFunc>([s1 = std::move(s1), s2 = std::move(s2)] {
    Channel d1 = s1->Sink();
    Channel d2 = s2->Sink();
    Channel u;
    wait::Go([u, d1, d2] { TeeLoop(u, d1, d2); });
    return u;
  });
}

bool SendFinal(const Channel& ch, const Context& ctx, ReportRef final) {
  const bool taken = SendBounded(ch, ctx, final) == wait::Sent::kTaken;
  ch.Close();
  return taken;
}

const errors::Error& NoOutcome() {
  static const errors::Error err = errors::New("transfer ended without an outcome");
  return err;
}

namespace detail {

std::shared_ptr<Sinker> NewBpsLoop(std::shared_ptr<std::atomic<std::uint64_t>> bps, const wait::Clock& clock) {
  return std::make_shared<SinkFunc>([bps = std::move(bps), &clock] {
    Channel ch;
    wait::Go([ch, bps, &clock] { BpsLoop(ch, bps, clock); });
    return ch;
  });
}

}  // namespace detail

std::unique_ptr<Reader> NewReader(const Context& ctx, std::shared_ptr<Sinker> sink, Source source, std::int64_t size,
                                  const wait::Clock& clock) {
  std::unique_ptr<Reader> r(new Reader());
  r->r_ = std::move(source);
  r->size_ = size;
  r->ctx_ = ctx;
  r->clock_ = &clock;
  r->bps_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Channel d1 = sink->Sink();
  Channel d2 = detail::NewBpsLoop(r->bps_, clock)->Sink();
  Channel u;
  wait::Go([ctx, u, d1, d2, size, bps = r->bps_, &clock] { ReaderTeeLoop(ctx, u, d1, d2, size, bps, clock); });
  r->ch_ = u;
  return r;
}

void Failed(const Context& ctx, const std::shared_ptr<Sinker>& sink, errors::Error err) {
  if (!sink) return;
  NewReader(ctx, sink, nullptr, 0)->Done(std::move(err));
}

errors::Result<std::size_t> Reader::Read(char* buf, std::size_t n) {
  errors::Result<std::size_t> got = r_(buf, n);
  if (!got) return got;
  pos_ += static_cast<std::int64_t>(*got);
  ch_.Send(ctx_, std::make_shared<const ReaderReport>(pos_, size_, bps_, clock_->Now()));
  return got;
}

Reader::~Reader() {
  // After Done this changes nothing; without it, the tee tells the sink that the transfer ended
  // without an outcome.
  ch_.Close();
}

void Reader::Done(std::optional<errors::Error> err) {
  auto final = std::make_shared<const ReaderReport>(pos_, size_, bps_, clock_->Now(), std::move(err), true);
  // After the context's end the tee no longer takes reports under it, but it still waits for
  // this one (or has closed the channel, which ends the send at once).
  if (ch_.Send(ctx_, final) == wait::Sent::kDone) ch_.Send(final);
  ch_.Close();
}

}  // namespace stratolink::oxla25::progress
