#include "stratolink/oxla25/progress/progress.h"

#include <fmt/format.h>

#include <deque>

#include "platform/wait/task.h"

namespace stratolink::oxla25::progress {

namespace wait = ::platform::wait;
using ::platform::context::Context;

namespace {

// Keeps the reader reports of the last second and stores the bytes they span.
void BpsLoop(Channel ch, const std::shared_ptr<std::atomic<std::uint64_t>>& bps, const wait::Clock& clock,
             const std::optional<Context>& done) {
  std::deque<std::shared_ptr<const ReaderReport>> window;
  wait::Timer timer(clock);
  for (;;) {
    if (window.empty())
      timer.Stop();
    else
      timer.Reset(window.front()->Time() + std::chrono::seconds(1) - clock.Now());
    wait::Selected<ReportRef> got = wait::Select(ch, {.done = done ? &*done : nullptr, .timer = &timer});
    if (got.woke == wait::Woke::kClosed || got.woke == wait::Woke::kDone) return;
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

void TeeLoop(const std::optional<Context>& done, Channel u, Channel d1, Channel d2) {
  const wait::Cases until{.done = done ? &*done : nullptr};
  for (;;) {
    wait::Selected<ReportRef> got = wait::Select(u, until);
    // The end of the context ends the task and closes nothing: to a sink a closed channel says
    // that the transfer ended, which a cancelled one did not.
    if (got.woke == wait::Woke::kDone) return;
    if (got.woke != wait::Woke::kReceived) break;
    const ReportRef& r = *got.value;
    const bool final = IsFinal(r);
    if (done) {
      if (d1.Send(*done, r) == wait::Sent::kDone || d2.Send(*done, r) == wait::Sent::kDone) {
        // A transfer that did end well is still closed as ended, its report lost or not.
        if (final && !r->Error()) break;
        return;
      }
    } else {
      d1.Send(r);
      d2.Send(r);
    }
    // Nothing follows a final report.
    if (final) break;
  }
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
  return detail::TeeUntil(std::nullopt, std::move(s1), std::move(s2));
}

namespace detail {

std::shared_ptr<Sinker> TeeUntil(std::optional<Context> done, std::shared_ptr<Sinker> s1, std::shared_ptr<Sinker> s2) {
  return std::make_shared<SinkFunc>([done = std::move(done), s1 = std::move(s1), s2 = std::move(s2)] {
    Channel d1 = s1->Sink();
    Channel d2 = s2->Sink();
    Channel u;
    wait::Go([done, u, d1, d2] { TeeLoop(done, u, d1, d2); });
    return u;
  });
}

std::shared_ptr<Sinker> NewBpsLoop(std::shared_ptr<std::atomic<std::uint64_t>> bps, const wait::Clock& clock,
                                   std::optional<Context> done) {
  return std::make_shared<SinkFunc>([bps = std::move(bps), &clock, done = std::move(done)] {
    Channel ch;
    wait::Go([ch, bps, &clock, done] { BpsLoop(ch, bps, clock, done); });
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
  r->ch_ = detail::TeeUntil(ctx, std::move(sink), detail::NewBpsLoop(r->bps_, clock, ctx))->Sink();
  return r;
}

errors::Result<std::size_t> Reader::Read(char* buf, std::size_t n) {
  errors::Result<std::size_t> got = r_(buf, n);
  if (!got) return got;
  pos_ += static_cast<std::int64_t>(*got);
  ch_.Send(ctx_, std::make_shared<const ReaderReport>(pos_, size_, bps_, clock_->Now()));
  return got;
}

Reader::~Reader() {
  // After the context's end the tasks end by it, and the sink's channel stays open (no final
  // report went out); a reader dropped before, without Done, closes it.
  if (!ctx_.Cancelled()) ch_.Close();
}

void Reader::Done(std::optional<errors::Error> err) {
  auto final = std::make_shared<const ReaderReport>(pos_, size_, bps_, clock_->Now(), std::move(err), true);
  if (ch_.Send(ctx_, std::move(final)) == wait::Sent::kTaken) ch_.Close();
}

}  // namespace stratolink::oxla25::progress
