#include "stratolink/oxla25/progress/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
  auto sink = std::make_shared<ChannelSink>();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = NewReader(ctx, sink, Text("abc", 2), 3);
  char buf[4];
  // Nobody receives: the reads and Done return all the same.
  ASSERT_EQ(r->Read(buf, sizeof buf), 2u);
  ASSERT_EQ(r->Read(buf, sizeof buf), 1u);
  ASSERT_EQ(r->Read(buf, sizeof buf), 0u);
  r->Done(std::nullopt);
  r.reset();
  // No report, final or other, reaches the sink, and its channel is not closed as if the
  // transfer had ended; the tee and the rate loop end all the same (TearDown).
  for (int i = 0; i < 200000 && wait::RunningTasks() > 0; ++i) std::this_thread::sleep_for(100us);
  EXPECT_EQ(Poll(sink->ch), std::nullopt);
  EXPECT_FALSE(sink->ch.Closed());
}

TEST_F(ReaderTest, ACancelledTransferLeavesNoThread) {
  const int threads = ::platform::testing::ThreadCount();
  {
    // A sink that takes the first report and then stops reading: the tee holds the second,
    // the reader waits on the third, until the context ends. Done then sends nothing.
    auto sink = std::make_shared<ChannelSink>();
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto r = NewReader(ctx, sink, Text(std::string(1000, 'x'), 10), 1000);
    std::thread reader([&r] {
      char buf[10];
      while (r->Read(buf, sizeof buf).value_or(0) > 0) {
      }
      r->Done(std::nullopt);
    });
    ASSERT_TRUE(sink->ch.Receive().has_value());
    EXPECT_EQ(wait::RunningTasks(), 2);  // the tee and the rate loop
    cancel();
    reader.join();
    r.reset();
    // The report the tee held when the context ended may still go out; nothing after it, and
    // no close: the transfer did not end.
    int late = 0;
    for (int i = 0; i < 200000 && wait::RunningTasks() > 0; ++i) {
      if (Poll(sink->ch)) ++late;
      std::this_thread::sleep_for(100us);
    }
    while (Poll(sink->ch)) ++late;
    EXPECT_LE(late, 1);
    EXPECT_FALSE(sink->ch.Closed());
  }
  while (wait::RunningTasks() > 0) std::this_thread::yield();
  EXPECT_LE(::platform::testing::WaitForThreadCount(threads), threads);
}

TEST_F(ReaderTest, AFinalReportCutByTheContextClosesOnlyAfterASuccess) {
  // The tee took the final report, and the context ended before the sink took it: a transfer
  // that ended well is still closed as ended, a failed one is not.
  const struct {
    const char* name;
    std::optional<errors::Error> err;
    bool closed;
  } rows[] = {{"success", std::nullopt, true}, {"failure", errors::New("disk on fire"), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<ChannelSink>();
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto r = NewReader(ctx, sink, Text("", 1), 0);
    r->Done(row.err);  // taken by the tee, which waits for the sink
    cancel();
    r.reset();
    for (int i = 0; i < 200000 && wait::RunningTasks() > 0; ++i) std::this_thread::sleep_for(100us);
    EXPECT_EQ(wait::RunningTasks(), 0);
    EXPECT_EQ(Poll(sink->ch), std::nullopt);
    EXPECT_EQ(sink->ch.Closed(), row.closed);
  }
}

TEST_F(ReaderTest, AReaderDroppedWithoutDoneClosesTheSinkAndEndsItsTasks) {
  // A transfer abandoned on a context that never ends (an error path that skips Done): the
  // sink's channel is closed without a final report, and the tee and the rate loop end.
  auto sink = std::make_shared<Recorder>();
  {
    auto r = NewReader(Context::Background(), sink, Text("abc", 2), 3);
    char buf[4];
    ASSERT_EQ(r->Read(buf, sizeof buf), 2u);
  }
  std::vector<ReportRef> got = Closed(*sink);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(PosOf(got[0]), 2);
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
