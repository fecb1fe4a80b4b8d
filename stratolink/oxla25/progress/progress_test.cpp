#include "stratolink/oxla25/progress/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/testing.h"
#include "platform/wait/task.h"
#include "stratolink/oxla25/progress/testing/recorder.h"

namespace stratolink::oxla25::progress {
namespace {

namespace wait = ::platform::wait;
using ::platform::context::Context;
using namespace std::chrono_literals;

// A sink with one channel that the test reads itself.
struct ChannelSink : Sinker {
  Channel ch;
  Channel Sink() override { return ch; }
};

using Recorder = testing::Recorder;

// The reports a recorder took, once its channels are closed.
std::vector<ReportRef> Closed(const Recorder& r) {
  auto got = r.WhenClosed();
  EXPECT_TRUE(got.has_value()) << "a channel was not closed";
  return got.value_or(std::vector<ReportRef>{});
}

// Reads from text in pieces of at most `piece` bytes; fails at `fail_at` reads when set.
Source Text(std::string text, std::size_t piece, int fail_at = -1) {
  auto pos = std::make_shared<std::size_t>(0);
  auto reads = std::make_shared<int>(0);
  return [text = std::move(text), piece, fail_at, pos, reads](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    if ((*reads)++ == fail_at) return errors::Fail(errors::New("disk on fire"));
    const std::size_t k = std::min({n, piece, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Every test ends with the background tasks it started, so that the next one counts from zero.
class TasksEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int i = 0; i < 200000 && wait::RunningTasks() > 0; ++i) std::this_thread::sleep_for(100us);
    EXPECT_EQ(wait::RunningTasks(), 0);
  }
};
using ReaderTest = TasksEnd;
using TeeTest = TasksEnd;

std::int64_t PosOf(const ReportRef& r) { return dynamic_cast<const ReaderReport&>(*r).Pos(); }

TEST(ReaderReportTest, Percentage) {
  struct Case {
    std::int64_t pos, size;
    float want;
  } cases[] = {
      {0, 0, 0}, {100, 0, 0}, {100, -1, 0}, {100, 400, 25}, {400, 400, 100}, {1, 3, 100.0f / 3},
      // Single precision all the way: 2^24 + 1 bytes are 2^24 as a float.
      {(1 << 24) + 1, 1 << 25, 50},
  };
  for (const Case& c : cases) {
    ReaderReport r(c.pos, c.size, nullptr, {});
    EXPECT_EQ(r.Percentage(), c.want) << c.pos << " of " << c.size;
  }
}

TEST(ReaderReportTest, DetailIsTheLiveRate) {
  struct Case {
    std::uint64_t bps;
    std::string want;
  } cases[] = {
      {0, "0B/s"},
      {1023, "1023B/s"},
      {1024, "1.0KiB/s"},
      {1536, "1.5KiB/s"},
      {(1 << 20) - 1, "1024.0KiB/s"},
      {1572864, "1.5MiB/s"},
      {std::uint64_t{1} << 30, "1.0GiB/s"},
      {std::uint64_t{5} << 40, "5120.0GiB/s"},
  };
  auto bps = std::make_shared<std::atomic<std::uint64_t>>(0);
  ReaderReport r(0, 0, bps, {});
  for (const Case& c : cases) {
    bps->store(c.bps);
    EXPECT_EQ(r.Detail(), c.want) << c.bps;
  }
  EXPECT_EQ(r.Error(), std::nullopt);
}

// A receive that takes only a report already waiting.
std::optional<ReportRef> Poll(const Channel& ch) {
  static const Context done = [] {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    return ctx;
  }();
  return wait::Select(ch, {.done = &done}).value;
}

TEST_F(ReaderTest, EveryReadReportsTheEndOfDataTooAndDoneClosesAfterTheFinalReport) {
  auto sink = std::make_shared<Recorder>();
  auto r = NewReader(Context::Background(), sink, Text("0123456789", 4), 10);
  char buf[8];
  std::vector<std::size_t> counts;
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    counts.push_back(*n);
    if (*n == 0) break;
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));
  r->Done(std::nullopt);
  std::vector<ReportRef> got = Closed(*sink);
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::int64_t> pos;
  for (const auto& rep : got) pos.push_back(PosOf(rep));
  EXPECT_EQ(pos, (std::vector<std::int64_t>{4, 8, 10, 10, 10}));
  EXPECT_EQ(got[1]->Percentage(), 80);
  EXPECT_EQ(got.back()->Percentage(), 100);
  for (const auto& rep : got) EXPECT_EQ(rep->Error(), std::nullopt);
}

TEST_F(ReaderTest, AFailedReadSendsNothingAndDoneCarriesItsError) {
  auto sink = std::make_shared<Recorder>();
  auto r = NewReader(Context::Background(), sink, Text("abcdef", 3, /*fail_at=*/1), 0);
  char buf[8];
  ASSERT_EQ(r->Read(buf, sizeof buf), 3u);
  auto failed = r->Read(buf, sizeof buf);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "disk on fire");
  r->Done(failed.error());
  std::vector<ReportRef> got = Closed(*sink);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Error(), std::nullopt);
  ASSERT_TRUE(got[1]->Error().has_value());
  EXPECT_TRUE(errors::Is(*got[1]->Error(), failed.error()));
  EXPECT_EQ(got[1]->Percentage(), 0);  // no size given
}

// Waits until the reader's rate is `want` (the rate loop gets each report after the sink).
bool RateBecomes(const Reader& r, std::uint64_t want) {
  for (int i = 0; i < 20000 && r.BytesPerSecond() != want; ++i) std::this_thread::sleep_for(100us);
  return r.BytesPerSecond() == want;
}

TEST_F(ReaderTest, TheRateIsWhatTheReportsOfTheLastSecondSpan) {
  wait::ManualClock clock;
  auto sink = std::make_shared<Recorder>();
  auto r = NewReader(Context::Background(), sink, Text(std::string(5000, 'x'), 1000), 5000, clock);
  char buf[1000];
  ASSERT_EQ(r->Read(buf, sizeof buf), 1000u);  // pos 1000 at 0 s
  EXPECT_TRUE(RateBecomes(*r, 0));             // one report spans nothing
  clock.Advance(400ms);
  ASSERT_EQ(r->Read(buf, sizeof buf), 1000u);  // pos 2000 at 0.4 s
  EXPECT_TRUE(RateBecomes(*r, 1000));
  clock.Advance(400ms);
  ASSERT_EQ(r->Read(buf, sizeof buf), 1000u);  // pos 3000 at 0.8 s
  EXPECT_TRUE(RateBecomes(*r, 2000));
  clock.Advance(200ms);  // the first report is a second old
  EXPECT_TRUE(RateBecomes(*r, 1000));
  clock.Advance(1s);  // a quiet second: nothing left in the window
  EXPECT_TRUE(RateBecomes(*r, 0));
  r->Done(std::nullopt);
  std::vector<ReportRef> got = Closed(*sink);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->Detail(), "0B/s");  // a report reads the live rate
  // The rate loop ends with the close; the clock outlives it.
  while (wait::RunningTasks() > 0) std::this_thread::yield();
}

TEST_F(ReaderTest, WithTheContextDoneNothingWaitsForASink) {
  // Nobody receives: the reads and Done return all the same, and the sink's channel is closed
  // once the final report waited its grace.
  auto sink = std::make_shared<ChannelSink>();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = NewReader(ctx, sink, Text("abc", 2), 3);
  char buf[4];
  ASSERT_EQ(r->Read(buf, sizeof buf), 2u);
  ASSERT_EQ(r->Read(buf, sizeof buf), 1u);
  ASSERT_EQ(r->Read(buf, sizeof buf), 0u);
  const auto start = std::chrono::steady_clock::now();
  r->Done(ctx.Err().error());
  r.reset();
  for (int i = 0; i < 200000 && !sink->ch.Closed(); ++i) std::this_thread::sleep_for(100us);
  EXPECT_TRUE(sink->ch.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFinalReportGrace + 10s);
  EXPECT_EQ(Poll(sink->ch), std::nullopt);
}

// Reads r to its end or first failure; the error that ended the reads, if any.
std::optional<errors::Error> ReadAll(Reader& r) {
  char buf[64];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
  }
}

TEST_F(ReaderTest, EveryEndGivesTheSinkOneFinalReportAndThenTheClose) {
  using ::platform::context::Canceled;
  using ::platform::context::CancelFunc;
  using ::platform::context::DeadlineExceeded;
  const errors::Error disk = errors::New("disk on fire");
  const struct Row {
    const char* name;
    // Runs the transfer on r and ends it as the row says; cancel ends the context.
    std::function<void(Reader& r, const CancelFunc& cancel)> run;
    // The error the final report carries; none: a success.
    std::optional<errors::Error> want;
    // The context's deadline; zero: none.
    std::chrono::milliseconds deadline{0};
  } rows[] = {
      {"success", [](Reader& r, const CancelFunc&) { r.Done(ReadAll(r)); }, std::nullopt},
      {"a failed transfer",
       [&](Reader& r, const CancelFunc&) {
         ReadAll(r);
         r.Done(disk);
       },
       disk},
      {"cancelled before the first read",
       [](Reader& r, const CancelFunc& cancel) {
         cancel();
         ReadAll(r);
         r.Done(Canceled());
       },
       Canceled()},
      {"cancelled midway",
       [](Reader& r, const CancelFunc& cancel) {
         char buf[64];
         ASSERT_TRUE(r.Read(buf, sizeof buf));
         cancel();
         r.Done(Canceled());
       },
       Canceled()},
      {"an expired deadline",
       [](Reader& r, const CancelFunc&) {
         char buf[64];
         ASSERT_TRUE(r.Read(buf, sizeof buf));
         std::this_thread::sleep_for(100ms);
         r.Done(DeadlineExceeded());
       },
       DeadlineExceeded(), 20ms},
      {"dropped without Done",
       [](Reader& r, const CancelFunc&) {
         char buf[64];
         ASSERT_TRUE(r.Read(buf, sizeof buf));
       },
       NoOutcome()},
      {"dropped without Done after a cancellation",
       [](Reader& r, const CancelFunc& cancel) {
         char buf[64];
         ASSERT_TRUE(r.Read(buf, sizeof buf));
         cancel();
       },
       Canceled()},
      // A source stuck past the cancellation: the sink has been told by the time Done comes.
      {"cancelled with Done late",
       [](Reader& r, const CancelFunc& cancel) {
         cancel();
         std::this_thread::sleep_for(kFinalReportGrace + 500ms);
         r.Done(errors::New("stuck source"));
       },
       Canceled()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<Recorder>();
    auto [base, cancel] = Context::Background().WithCancel();
    Context ctx = base;
    CancelFunc expire = [] {};
    if (row.deadline.count() > 0) std::tie(ctx, expire) = base.WithTimeout(row.deadline);
    auto r = NewReader(ctx, sink, Text(std::string(1000, 'x'), 100), 1000);
    row.run(*r, cancel);
    r.reset();
    std::vector<ReportRef> got = Closed(*sink);
    ASSERT_FALSE(got.empty());
    int finals = 0;
    for (const auto& rep : got) finals += dynamic_cast<const ReaderReport&>(*rep).Final();
    EXPECT_EQ(finals, 1);
    const auto& last = dynamic_cast<const ReaderReport&>(*got.back());
    EXPECT_TRUE(last.Final()) << "the final report comes last";
    if (!row.want) {
      EXPECT_FALSE(last.Error().has_value()) << last.Error()->Message();
      EXPECT_EQ(last.Percentage(), 100);
    } else {
      ASSERT_TRUE(last.Error().has_value());
      EXPECT_TRUE(errors::Is(*last.Error(), *row.want)) << last.Error()->Message();
    }
    expire();
    cancel();
  }
}

TEST_F(ReaderTest, ACancelledTransferLeavesNoThread) {
  // The contexts' timer thread, which the final report's grace starts, stays for the process.
  Context::Background().WithTimeout(1h).second();
  const int threads = ::platform::testing::ThreadCount();
  {
    // A sink that takes the first report and then stops reading: the tee holds the second,
    // the reader waits on the third, until the context ends. What the tee held may go out or
    // not; the final report follows within its grace, then the close.
    auto sink = std::make_shared<ChannelSink>();
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto r = NewReader(ctx, sink, Text(std::string(1000, 'x'), 10), 1000);
    std::thread reader([&r, ctx = ctx] {
      char buf[10];
      while (r->Read(buf, sizeof buf).value_or(0) > 0) {
      }
      r->Done(ctx.Err().error());
    });
    ASSERT_TRUE(sink->ch.Receive().has_value());
    EXPECT_EQ(wait::RunningTasks(), 2);  // the tee and the rate loop
    cancel();
    reader.join();
    r.reset();
    std::vector<ReportRef> late;
    while (auto rep = sink->ch.Receive()) late.push_back(*rep);
    ASSERT_FALSE(late.empty());
    EXPECT_LE(late.size(), 2u);
    ASSERT_TRUE(late.back()->Error().has_value());
    EXPECT_TRUE(errors::Is(*late.back()->Error(), ::platform::context::Canceled()));
  }
  while (wait::RunningTasks() > 0) std::this_thread::yield();
  EXPECT_LE(::platform::testing::WaitForThreadCount(threads), threads);
}

TEST_F(ReaderTest, AFinalReportTakenBeforeTheContextEndedReachesALateSink) {
  // The tee took the final report, and the context ended before the sink took it: a sink that
  // reads within the grace gets it, and then the close.
  const struct {
    const char* name;
    std::optional<errors::Error> err;
  } rows[] = {{"success", std::nullopt}, {"failure", errors::New("disk on fire")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<ChannelSink>();
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto r = NewReader(ctx, sink, Text("", 1), 0);
    r->Done(row.err);  // taken by the tee, which waits for the sink
    cancel();
    r.reset();
    std::optional<ReportRef> got = sink->ch.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->Error().has_value(), row.err.has_value());
    EXPECT_EQ(sink->ch.Receive(), std::nullopt) << "closed after it";
  }
}

TEST_F(TeeTest, FirstSinkBeforeTheSecondAndTheSecondClosedFirst) {
  auto s1 = std::make_shared<ChannelSink>();
  auto s2 = std::make_shared<ChannelSink>();
  Channel u = Tee(s1, s2)->Sink();
  auto report = std::make_shared<const ReaderReport>(7, 10, nullptr, wait::Clock::TimePoint{});
  std::thread sender([&] {
    u.Send(report);
    u.Close();
  });
  // Until the first sink takes the report, the second is offered nothing.
  std::optional<ReportRef> first;
  while (!first) {
    ASSERT_EQ(Poll(s2->ch), std::nullopt);
    first = Poll(s1->ch);
  }
  EXPECT_EQ(*first, report);
  EXPECT_EQ(s2->ch.Receive(), report);
  sender.join();
  while (!s1->ch.Closed()) std::this_thread::yield();
  EXPECT_TRUE(s2->ch.Closed());
  EXPECT_EQ(s1->ch.Receive(), std::nullopt);
}

TEST_F(TeeTest, EachSinkCallTeesANewChannel) {
  int made = 0;
  auto counting = std::make_shared<SinkFunc>([&made] {
    ++made;
    Channel ch;
    wait::Go([ch] {
      while (ch.Receive()) {
      }
    });
    return ch;
  });
  auto tee = Tee(counting, counting);
  Channel a = tee->Sink(), b = tee->Sink();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(made, 4);
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace stratolink::oxla25::progress
