// What the progress sink of a transfer is told, however the transfer ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/testing.h"
#include "platform/wait/task.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/soap/transfer.h"

namespace stratolink::oxla25::soap {
namespace {

namespace gourl = ::platform::gourl;
using ::platform::context::CancelFunc;
using ::platform::context::Context;
using testing::Content;
using testing::FileReply;
using testing::StartFileService;
using namespace std::chrono_literals;

// A sink read as a caller reads one: a receive loop until the close. Each report goes to
// on_report (which may cancel the transfer) as it arrives.
class LoopSink final : public progress::Sinker {
 public:
  // Copied by Sink() when the transfer asks for its channel, so it has to be set before the
  // transfer starts. The default that does nothing keeps the call valid where a row sets none.
  std::function<void(const progress::ReportRef&)> on_report = [](const progress::ReportRef&) {};

  // Each call makes a channel and a task that receives from it until the close. The task holds the
  // state by shared pointer and on_report by copy, so it can run on after the sink itself is gone.
  progress::Channel Sink() override {
    progress::Channel ch;
    {
      std::lock_guard lock(s_->mu);
      // Counted before the task starts, so closed cannot get ahead of sinks.
      ++s_->sinks;
    }
    ::platform::wait::Go([s = s_, ch, on = on_report] {
      while (auto r = ch.Receive()) {
        // Called outside the lock, so a callback that takes its time or cancels the transfer does
        // not hold up WhenClosed.
        on(*r);
        std::lock_guard lock(s->mu);
        s->reports.push_back(*r);
      }
      std::lock_guard lock(s->mu);
      ++s->closed;
      s->cv.notify_all();
    });
    return ch;
  }

  // The reports once the channel is closed; none when it stays open for 20 s.
  std::optional<std::vector<progress::ReportRef>> WhenClosed() const {
    std::unique_lock lock(s_->mu);
    // Before the first Sink() both counts are 0 and compare equal, so without sinks > 0 a transfer
    // that never took its channel would pass as closed. The time limit turns a channel left open
    // into a failed check instead of a hang.
    if (!s_->cv.wait_for(lock, 20s, [&] { return s_->closed == s_->sinks && s_->sinks > 0; })) return std::nullopt;
    return s_->reports;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<progress::ReportRef> reports;
    int sinks = 0;
    int closed = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A reader of size bytes of 'x', a piece of at most 64 KiB per read.
Reader Bytes(std::size_t size) {
  // Held by pointer because copying a std::function copies its callable: the copies of a reader
  // then go on from one position.
  auto at = std::make_shared<std::size_t>(0);
  return [size, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    // The third term keeps the read inside size and ends it: 4 MiB in full pieces of 64 KiB takes
    // 64 reads, and the 65th gives 0, the end of data.
    const std::size_t k = std::min({n, std::size_t{1} << 16, size - *at});
    std::memset(buf, 'x', k);
    *at += k;
    return k;
  };
}

// 4 MiB, so the resets set at 1 MiB fall well before the end of the body.
constexpr std::size_t kBody = std::size_t{4} << 20;

struct Row {
  std::string name;
  // Runs the transfer with the sink under ctx; cancel ends ctx.
  std::function<errors::Status(Client& c, const Context& ctx, const std::shared_ptr<LoopSink>& sink,
                               const CancelFunc& cancel)>
      run;
  // A deadline for ctx; zero: none.
  std::chrono::milliseconds deadline{0};
  // The transfer fails (the final report carries its error); else it succeeds.
  bool fails = true;
  // Each run gets a new sink and context but shares the client, so one that fails must leave the
  // client fit for the next.
  int repeat = 1;
};

TEST(TransferProgress, EveryEndGivesTheSinkOneFinalReportWithItsErrorAndTheClose) {
  auto files = StartFileService();
  files->On("/teapot", FileReply{.status = 418});
  files->On("/reset", FileReply{.drop_upload_after = 1 << 20});
  files->On("/slow", FileReply{.delay = 1500ms});
  files->On("/disk", FileReply{.content = Content{.size = kBody, .seed = 2}});
  files->On("/cut", FileReply{.content = Content{.size = kBody, .seed = 2}, .drop_after = 1 << 20});
  // 2^40 bytes cannot arrive within a test, so the downloads of this path end by the cancel or the
  // 300 ms deadline and not by themselves.
  files->On("/endless", FileReply{.content = Content{.size = std::uint64_t{1} << 40, .seed = 3}});
  auto c = Client::New(*gourl::Parse(files->URL("/sdk")), false);
  ::platform::testing::TempDir dir;
  const std::string local = dir.path() + "/disk";
  auto url = [&](std::string_view path) { return *gourl::Parse(files->URL(path)); };
  auto upload = [&](std::string path) {
    return [&, path](Client& c, const Context& ctx, const std::shared_ptr<LoopSink>& sink, const CancelFunc&) {
      return c.Upload(ctx, Bytes(kBody), url(path), Upload{.ContentLength = std::int64_t(kBody), .Progress = sink});
    };
  };
  auto download = [&](std::string path, std::string to = "") {
    return [&, path, to](Client& c, const Context& ctx, const std::shared_ptr<LoopSink>& sink, const CancelFunc&) {
      Download d{.Progress = sink};
      return c.DownloadFile(ctx, to.empty() ? local : to, url(path), &d);
    };
  };
  // Cancels once the sink saw a MiB.
  auto cancelled = [](auto transfer) {
    return [transfer](Client& c, const Context& ctx, const std::shared_ptr<LoopSink>& sink, const CancelFunc& cancel) {
      sink->on_report = [cancel](const progress::ReportRef& r) {
        // The pointer form of the cast passes over reports of another type. Reports past the first
        // MiB call cancel again, as does the end of the row, so cancel has to bear repeated calls.
        if (const auto* rr = dynamic_cast<const progress::ReaderReport*>(r.get()); rr && rr->Pos() >= (1 << 20)) cancel();
      };
      return transfer(c, ctx, sink, cancel);
    };
  };
  const std::vector<Row> rows = {
      {"upload", upload("/ok"), 0ms, false},
      {"upload answered 418", upload("/teapot"), 0ms, true, 50},
      {"upload reset midway", upload("/reset")},
      {"upload cancelled midway", cancelled(upload("/ok"))},
      {"upload past its deadline", upload("/slow"), 300ms},
      {"upload of a file that does not open",
       [&](Client& c, const Context& ctx, const std::shared_ptr<LoopSink>& sink, const CancelFunc&) {
         Upload up{.Progress = sink};
         return c.UploadFile(ctx, dir.path() + "/missing", url("/ok"), &up);
       }},
      {"download", download("/disk"), 0ms, false},
      {"download answered 404", download("/missing")},
      {"download reset midway", download("/cut")},
      {"download cancelled midway", cancelled(download("/endless", "/dev/null"))},
      {"download past its deadline", download("/endless", "/dev/null"), 300ms},
      {"download to a file that cannot be made", download("/disk", dir.path() + "/no/such/dir")},
  };
  for (const Row& row : rows) {
    for (int i = 0; i < row.repeat; ++i) {
      SCOPED_TRACE(row.name + " #" + std::to_string(i));
      auto sink = std::make_shared<LoopSink>();
      auto [base, cancel] = Context::Background().WithCancel();
      Context ctx = base;
      CancelFunc expire = [] {};
      // Derived from base, so cancel ends this context too. Without a deadline expire stays a
      // no-op and can be called all the same.
      if (row.deadline.count() > 0) std::tie(ctx, expire) = base.WithTimeout(row.deadline);
      errors::Status st = row.run(*c, ctx, sink, cancel);
      auto reports = sink->WhenClosed();
      ASSERT_TRUE(reports) << "the sink's channel was left open";
      ASSERT_FALSE(reports->empty());
      int finals = 0;
      // The cast to a reference throws on a report of another type, which fails the test; Final()
      // adds 1 for each final report, so a second one shows as 2.
      for (const auto& r : *reports) finals += dynamic_cast<const progress::ReaderReport&>(*r).Final();
      EXPECT_EQ(finals, 1);
      const auto& last = dynamic_cast<const progress::ReaderReport&>(*reports->back());
      ASSERT_TRUE(last.Final()) << "the final report comes last";
      if (!row.fails) {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_FALSE(last.Error().has_value());
        EXPECT_EQ(last.Pos(), std::int64_t(kBody));
      } else {
        ASSERT_FALSE(st);
        ASSERT_TRUE(last.Error().has_value()) << "the sink is told the error";
        EXPECT_EQ(last.Error()->Message(), st.error().Message());
      }
      expire();
      cancel();
    }
  }
}

}  // namespace
}  // namespace stratolink::oxla25::soap
