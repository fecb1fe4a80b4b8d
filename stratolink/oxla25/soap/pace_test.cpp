// The least pace of the client's calls and transfers against servers that keep to a pace of their
// own: a call's reply that trickles once begun ends at the pace while a call the server holds
// does not; an upload the server reads slowly but steadily goes on, one it stops reading ends;
// a download that stalls ends at its idle limit once. The rows with the default settings take
// minutes each and run side by side, one server each.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/server/http_server.h"
#include "platform/testing/slow_reader.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExBody.gen.h"

namespace stratolink::oxla25::soap {
namespace {
// Apart from the names of the other tests of the directory, which share a translation unit.
namespace pace {

namespace server = ::platform::testing::server;
using ::platform::context::Context;
using testing::Bg;
using testing::Standin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A server whose answers a script writes; its waits end when the server goes, before the
/// server stops (which waits for the scripts).
class Scripted {
 public:
  using Script = std::function<bool(const server::HttpRequest&, server::BodyStream&, server::ResponseStream&)>;
  explicit Scripted(Script script) {
    auto started = server::HttpServer::Start({}, server::StreamHandler(std::move(script)));
    if (!started) throw std::runtime_error(started.error().Message());
    server_ = std::move(*started);
  }
  ~Scripted() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }
  /// Waits d; false when the server goes meanwhile.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  /// Waits until the server goes.
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }
  std::string URL(std::string_view path = "/sdk") const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unique_ptr<server::HttpServer> server_;
};

/// Reads what is left of a request's body.
void Drain(server::BodyStream& body) {
  char buf[16384];
  while (body.Read(buf, sizeof buf) > 0) {
  }
}

const std::string kContent = Standin::Envelope(
    "<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"><returnval><rootFolder type=\"Folder\">group-d1</rootFolder>"
    "</returnval></RetrieveServiceContentResponse>");
const std::string kNoUpdates =
    Standin::Envelope("<WaitForUpdatesExResponse xmlns=\"urn:oxla25\"></WaitForUpdatesExResponse>");
/// The same in JSON: no update set.
const std::string kNoUpdatesJSON = "null";
constexpr std::string_view kJSON = "application/json";

/// How a scripted server answers a call.
struct Reply {
  /// An interim head ("100 Continue") at once.
  bool interim = false;
  /// The head at once, before the hold, instead of after it.
  bool early_head = false;
  /// Held this long before the head (or the body, after an early head).
  std::chrono::milliseconds hold{0};
  /// Then the head, declaring the body's length unless chunked.
  bool chunked = false;
  /// Then the body, a byte every drip (all at once for none).
  std::string body;
  std::chrono::milliseconds drip{0};
  std::string type = "text/xml; charset=utf-8";
};

bool Answer(Scripted& s, server::BodyStream& body, server::ResponseStream& out, const Reply& r) {
  Drain(body);
  if (r.interim && !out.WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  auto head = [&] {
    return out.WriteHead(200, "", {{"Content-Type", r.type}},
                         r.chunked ? -1 : std::int64_t(r.body.size()));
  };
  if (r.early_head && !head()) return false;
  if (!s.Sleep(r.hold)) return false;
  if (!r.early_head && !head()) return false;
  if (r.drip.count() == 0) return out.Write(r.body) && (!r.chunked || out.End());
  for (char c : r.body)
    if (!s.Sleep(r.drip) || !out.Write(std::string_view(&c, 1))) return false;
  return !r.chunked || out.End();
}

std::shared_ptr<Client> ClientOf(const Scripted& s) {
  auto c = Client::New(*::platform::gourl::Parse(s.URL()), /*insecure=*/false);
  c->Namespace = "urn:oxla25";
  c->Version = "8.0";
  return c;
}

errors::Status Content(Client& c, const Context& ctx) {
  types::RetrieveServiceContentBody req, res;
  req.Req.emplace(types::RetrieveServiceContent{
      .This = types::ManagedObjectReference{.Type = "ServiceInstance", .Value = "ServiceInstance"}});
  Body reply = Body::Of(res);
  return c.RoundTrip(ctx, Body::Of(req), reply);
}

errors::Status WaitForUpdates(Client& c, int max_wait, const Context& ctx) {
  types::WaitForUpdatesExBody req, res;
  types::WaitForUpdatesEx call{.This = types::ManagedObjectReference{.Type = "PropertyCollector", .Value = "pc"}};
  call.Options.emplace(types::WaitOptions{.MaxWaitSeconds = max_wait});
  req.Req.emplace(call);
  Body reply = Body::Of(res);
  return c.RoundTrip(ctx, Body::Of(req), reply);
}

std::string OutcomeOf(const errors::Status& st) { return st ? "ok" : st.error().Message(); }

std::string Seconds(Clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

/// A wait for updates in JSON.
errors::Status WaitForUpdatesJSON(Client& c, int max_wait, const Context& ctx) {
  c.UseJSON(true);
  return WaitForUpdates(c, max_wait, ctx);
}

// A call's reply, once begun, keeps the transfers' least pace: one declared whole and dripped,
// a chunked one of blanks, in either protocol and for the service versions alike, end at the
// pace, long before the call's idle limit; a call the server holds longer than a window, its
// reply then whole, is answered, and so is one whose head came at once and its body when the
// hold ended, or that had an interim head at once; a body that trickles after such a hold ends
// at the pace.
TEST(CallPace, AReplyThatTricklesEndsAtThePace) {
  const std::string blanks(4000, ' ');
  struct Case {
    std::string name;
    Reply reply;
    std::function<errors::Status(Client&)> call;
    bool ends_at_pace;
  } cases[] = {
      {"declared whole, dripped", {.body = kContent, .drip = 40ms}, [](Client& c) { return Content(c, Bg()); }, true},
      {"chunked blanks", {.chunked = true, .body = blanks, .drip = 40ms}, [](Client& c) { return Content(c, Bg()); },
       true},
      {"JSON, dripped", {.body = std::string(2000, '{'), .drip = 40ms, .type = "application/json"},
       [](Client& c) {
         c.UseJSON(true);
         return Content(c, Bg());
       },
       true},
      {"service versions, dripped", {.body = std::string(2000, '<'), .drip = 40ms},
       [](Client& c) { return c.UseServiceVersion(Bg()); }, true},
      {"a wait held past three windows", {.hold = 1s, .body = kNoUpdates},
       [](Client& c) { return WaitForUpdates(c, 2, Bg()); }, false},
      {"service versions, an interim head at once, the document after three windows",
       {.interim = true,
        .hold = 1s,
        .body = "<any><namespace><name>urn:oxla25</name><version>8.0</version></namespace></any>"},
       [](Client& c) { return c.UseServiceVersion(Bg()); },
       false},
      {"a wait whose head came at once, its body when the hold ended",
       {.early_head = true, .hold = 1s, .chunked = true, .body = kNoUpdates},
       [](Client& c) { return WaitForUpdates(c, 2, Bg()); },
       false},
      {"JSON, a wait whose head came at once, its body when the hold ended",
       {.early_head = true,
        .hold = 1s,
        .chunked = true,
        .body = kNoUpdatesJSON,
        .type = std::string(kJSON)},
       [](Client& c) { return WaitForUpdatesJSON(c, 2, Bg()); },
       false},
      {"a wait with an interim head at once, its reply when the hold ended",
       {.interim = true, .hold = 1s, .body = kNoUpdates},
       [](Client& c) { return WaitForUpdates(c, 2, Bg()); },
       false},
      {"JSON, a wait with an interim head at once, its reply when the hold ended",
       {.interim = true, .hold = 1s, .body = kNoUpdatesJSON, .type = std::string(kJSON)},
       [](Client& c) { return WaitForUpdatesJSON(c, 2, Bg()); },
       false},
      {"a wait whose head came at once, its body trickling after the hold",
       {.early_head = true, .hold = 1s, .chunked = true, .body = blanks, .drip = 40ms},
       [](Client& c) { return WaitForUpdates(c, 2, Bg()); },
       true},
      {"JSON, a wait whose head came at once, its body trickling after the hold",
       {.early_head = true,
        .hold = 1s,
        .chunked = true,
        .body = blanks,
        .drip = 40ms,
        .type = std::string(kJSON)},
       [](Client& c) { return WaitForUpdatesJSON(c, 2, Bg()); },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<Scripted> s;
    s = std::make_unique<Scripted>([&](const auto&, auto& body, auto& out) { return Answer(*s, body, out, tc.reply); });
    auto c = ClientOf(*s);
    c->TransferPace = {.window = 300ms, .min_rate = 1024};
    c->CallIdleLimit = 5s;
    const auto t0 = Clock::now();
    const std::string got = OutcomeOf(tc.call(*c));
    const auto took = Clock::now() - t0;
    if (!tc.ends_at_pace) {
      EXPECT_EQ(got, "ok");
      continue;
    }
    EXPECT_TRUE(got.find("\": the transfer moved ") != std::string::npos &&
                got.ends_with(" bytes in 300ms, less than 1024 bytes a second"))
        << got;
    EXPECT_LT(took, tc.reply.hold + 2s) << Seconds(took);
  }
}

/// What one slow row gave: its outcome and how long it took.
struct Ran {
  std::string outcome;
  Clock::duration took;
};

/// Runs each row on a thread of its own and gives what each gave, in order.
std::vector<Ran> SideBySide(const std::vector<std::function<std::string()>>& rows) {
  std::vector<std::future<Ran>> running;
  for (const auto& row : rows)
    running.push_back(std::async(std::launch::async, [&row] {
      const auto t0 = Clock::now();
      std::string outcome = row();
      return Ran{std::move(outcome), Clock::now() - t0};
    }));
  std::vector<Ran> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

/// A reader of n bytes of 'u'.
Reader Filler(std::size_t n) {
  return [left = n](char* buf, std::size_t k) mutable -> errors::Result<std::size_t> {
    k = std::min(k, left);
    std::memset(buf, 'u', k);
    left -= k;
    return k;
  };
}

// With the default limits and pace (60 s each, 1 KiB a second): an upload the server reads at
// 2 KiB a second for three minutes succeeds, one it stops reading ends within a window and the
// idle limit; a call's reply declared whole and dripped a byte every 50 s, and a chunked one of
// a blank every second, end at the pace a window after their body's first byte, while a wait for
// updates the server holds its 60 s is answered; a download that stalls after its first window
// ends at the idle limit, once.
TEST(DefaultPace, SlowServersSideBySide) {
  const Reply dripped{.body = kContent, .drip = 50s};
  const Reply blanks{.chunked = true, .body = std::string(1000, ' '), .drip = 1s};
  const Reply held{.hold = 60s, .body = kNoUpdates};
  const ::platform::testing::TempDir scratch("pace");
  // Uploads are read at 2 KiB a second through a receive buffer of 16 KiB, which announces the
  // room it makes every few seconds, as over a network (see SlowReader).
  constexpr std::size_t kSteady = 2048;
  constexpr int kBuffer = 16 << 10;
  // A deadline far past each row's own end: a row that would not end by itself fails by it.
  auto bounded = [](std::chrono::seconds limit) { return Bg().WithTimeout(limit); };
  const std::vector<std::function<std::string()>> rows = {
      [&] {  // an upload read steadily for three minutes
        ::platform::testing::SlowReader s(kSteady, SIZE_MAX, kBuffer);
        auto c = Client::New(*::platform::gourl::Parse(s.URL()), /*insecure=*/false);
        auto [ctx, cancel] = bounded(300s);
        const std::size_t size = 180 * kSteady;
        const std::string got = OutcomeOf(
            c->Upload(ctx, Filler(size), *::platform::gourl::Parse(s.URL()), {.ContentLength = std::int64_t(size)}));
        cancel();
        return got;
      },
      [&] {  // an upload no longer read after 10 s
        ::platform::testing::SlowReader s(kSteady, 10 * kSteady, kBuffer);
        auto c = Client::New(*::platform::gourl::Parse(s.URL()), /*insecure=*/false);
        auto [ctx, cancel] = bounded(300s);
        const std::size_t size = std::size_t{64} << 20;
        const std::string got = OutcomeOf(
            c->Upload(ctx, Filler(size), *::platform::gourl::Parse(s.URL()), {.ContentLength = std::int64_t(size)}));
        cancel();
        return got;
      },
      [&] {  // a reply declared whole, dripped
        std::unique_ptr<Scripted> s;
        s = std::make_unique<Scripted>([&](const auto&, auto& body, auto& out) { return Answer(*s, body, out, dripped); });
        auto [ctx, cancel] = bounded(200s);
        const std::string got = OutcomeOf(Content(*ClientOf(*s), ctx));
        cancel();
        return got;
      },
      [&] {  // a chunked reply of blanks
        std::unique_ptr<Scripted> s;
        s = std::make_unique<Scripted>([&](const auto&, auto& body, auto& out) { return Answer(*s, body, out, blanks); });
        auto [ctx, cancel] = bounded(200s);
        const std::string got = OutcomeOf(Content(*ClientOf(*s), ctx));
        cancel();
        return got;
      },
      [&] {  // a wait held 60 s
        std::unique_ptr<Scripted> s;
        s = std::make_unique<Scripted>([&](const auto&, auto& body, auto& out) { return Answer(*s, body, out, held); });
        return OutcomeOf(WaitForUpdates(*ClientOf(*s), 60, Bg()));
      },
      [&] {  // a download that stalls after 100 KB
        std::unique_ptr<Scripted> s;
        s = std::make_unique<Scripted>([&](const auto&, auto& body, auto& out) {
          Drain(body);
          if (!out.WriteHead(200, "", {}, std::int64_t{10} << 20) || !out.Write(std::string(100000, 'd'))) return false;
          s->Hold();
          return false;
        });
        auto [ctx, cancel] = bounded(300s);
        const std::string got = OutcomeOf(ClientOf(*s)->DownloadFile(ctx, scratch.path() + "/stalled", *::platform::gourl::Parse(s->URL("/down"))));
        cancel();
        return got;
      },
  };
  const auto ran = SideBySide(rows);
  const std::string too_slow = " bytes in 60s, less than 1024 bytes a second";
  const std::string idle = ": no byte for 60s, the request's idle limit";
  for (std::size_t i = 0; i < ran.size(); ++i) std::printf("row %zu: %s after %s\n", i, ran[i].outcome.c_str(), Seconds(ran[i].took).c_str());

  EXPECT_EQ(ran[0].outcome, "ok");
  EXPECT_GE(ran[0].took, 170s) << Seconds(ran[0].took);

  EXPECT_TRUE(ran[1].outcome.ends_with(too_slow) || ran[1].outcome.ends_with(idle)) << ran[1].outcome;
  EXPECT_LT(ran[1].took, 10s + 60s + 60s + 5s) << Seconds(ran[1].took);

  for (std::size_t i : {2, 3}) {
    SCOPED_TRACE(i == 2 ? "dripped" : "blanks");
    EXPECT_TRUE(ran[i].outcome.find("\": the transfer moved ") != std::string::npos && ran[i].outcome.ends_with(too_slow))
        << ran[i].outcome;
    // The silence between the head and the body's first byte is the call's idle allowance.
    const auto first_byte = (i == 2 ? dripped : blanks).drip;
    EXPECT_GE(ran[i].took, first_byte + 60s) << Seconds(ran[i].took);
    EXPECT_LT(ran[i].took, first_byte + 65s) << Seconds(ran[i].took);
  }

  EXPECT_EQ(ran[4].outcome, "ok");
  EXPECT_GE(ran[4].took, 60s) << Seconds(ran[4].took);

  EXPECT_TRUE(ran[5].outcome.ends_with(idle)) << ran[5].outcome;
  EXPECT_LT(ran[5].took, 65s) << Seconds(ran[5].took);
}

// With the default limits and pace, a wait for updates is judged by its answer's body: held its
// maxWait and a second more, it is answered as well when the server sent the head at once and
// the body when the hold ended, or an interim head at once, in either protocol; a body that
// trickles once the hold ended still ends at the pace.
TEST(DefaultPace, HeldWaitsSideBySide) {
  const std::string blanks(1000, ' ');
  struct Row {
    std::string name;
    Reply reply;
    int max_wait;
    bool json;
    bool ends_at_pace;
  };
  const Row table[] = {
      {"held 61 s", {.hold = 61s, .body = kNoUpdates}, 60, false, false},
      {"the head at once, the body at 61 s",
       {.early_head = true, .hold = 61s, .chunked = true, .body = kNoUpdates},
       60,
       false,
       false},
      {"JSON, the head at once, the body at 61 s",
       {.early_head = true,
        .hold = 61s,
        .chunked = true,
        .body = kNoUpdatesJSON,
        .type = std::string(kJSON)},
       60,
       true,
       false},
      {"held 121 s", {.hold = 121s, .body = kNoUpdates}, 120, false, false},
      {"an interim head at once, held 121 s",
       {.interim = true, .hold = 121s, .body = kNoUpdates},
       120,
       false,
       false},
      {"JSON, an interim head at once, held 121 s",
       {.interim = true, .hold = 121s, .body = kNoUpdatesJSON, .type = std::string(kJSON)},
       120,
       true,
       false},
      {"the head at once, at 61 s a body of a blank a second",
       {.early_head = true, .hold = 61s, .chunked = true, .body = blanks, .drip = 1s},
       60,
       false,
       true},
      {"JSON, the head at once, at 61 s a body of a blank a second",
       {.early_head = true,
        .hold = 61s,
        .chunked = true,
        .body = blanks,
        .drip = 1s,
        .type = std::string(kJSON)},
       60,
       true,
       true},
  };
  std::vector<std::function<std::string()>> rows;
  for (const Row& row : table)
    rows.push_back([&row] {
      std::unique_ptr<Scripted> s;
      s = std::make_unique<Scripted>(
          [&](const auto&, auto& body, auto& out) { return Answer(*s, body, out, row.reply); });
      auto c = ClientOf(*s);
      // A deadline far past each row's own end: a row that would not end by itself fails by it.
      auto [ctx, cancel] = Bg().WithTimeout(400s);
      const std::string got = OutcomeOf(row.json ? WaitForUpdatesJSON(*c, row.max_wait, ctx)
                                                 : WaitForUpdates(*c, row.max_wait, ctx));
      cancel();
      return got;
    });
  const auto ran = SideBySide(rows);
  for (std::size_t i = 0; i < ran.size(); ++i)
    std::printf("%s: %s after %s\n", table[i].name.c_str(), ran[i].outcome.c_str(),
                Seconds(ran[i].took).c_str());
  for (std::size_t i = 0; i < ran.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const auto hold = table[i].reply.hold;
    if (!table[i].ends_at_pace) {
      EXPECT_EQ(ran[i].outcome, "ok");
      EXPECT_GE(ran[i].took, hold) << Seconds(ran[i].took);
      continue;
    }
    EXPECT_TRUE(ran[i].outcome.find("\": the transfer moved ") != std::string::npos &&
                ran[i].outcome.ends_with(" bytes in 60s, less than 1024 bytes a second"))
        << ran[i].outcome;
    // A window from the body's first byte.
    EXPECT_GE(ran[i].took, hold + 60s) << Seconds(ran[i].took);
    EXPECT_LT(ran[i].took, hold + 65s) << Seconds(ran[i].took);
  }
}

}  // namespace pace
}  // namespace
}  // namespace stratolink::oxla25::soap
