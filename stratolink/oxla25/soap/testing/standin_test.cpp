#include "stratolink/oxla25/soap/testing/standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/testing/hold.h"
#include "platform/testing/testing.h"

namespace stratolink::oxla25::soap::testing {
namespace {

namespace http = ::platform::http;

struct Answered {
  int code = 0;
  std::string body;
};

// A post of body to url, answered or not.
Answered Post(const std::string& url, const std::string& body) {
  http::Client c;
  http::Request req{.method = "POST", .url = url};
  req.SetBody(body);
  Answered got;
  auto st = c.Do(Bg(), std::move(req), [&](http::Response& r) -> ::platform::errors::Status {
    got.code = r.status_code;
    auto read = r.ReadAll();
    if (read) got.body = *read;
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  return got;
}

// A handler's first call held until the test lets it go, and whether it returned; a later call,
// one that came before the withdrawal began, is answered at once.
struct Held {
  ::platform::testing::Hold hold;
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  void Call() {
    if (calls.fetch_add(1) > 0) return;
    hold.Wait();
    finished = true;
  }
};

// The calls of one method on the stand-in in either protocol.
struct Endpoint {
  const char* name;
  std::function<Serving(Standin&, Held&)> serve;
  std::function<std::string(const Standin&)> url;
  std::string body;
  std::string not_served;  // in the reply once the handler is withdrawn
};

// A handler the test gave, still running a call when the test's hold on it ends, is waited for
// (what it captured lives on until it returns), and the method is not served from then on: a
// handler cannot outlive the locals of the test that it uses.
TEST(StandinHandlers, TheEndOfAServingWaitsForTheCallsOfItsHandler) {
  const Endpoint endpoints[] = {
      {"XML",
       [](Standin& s, Held& held) {
         return s.OnMethod("Hold", [h = &held](const server::HttpRequest&) {
           h->Call();
           return Reply{.body = Standin::Envelope("<HoldResponse/>")};
         });
       },
       [](const Standin& s) { return s.URL(); }, Standin::Envelope("<Hold/>"), "Method Hold is not served"},
      {"JSON",
       [](Standin& s, Held& held) {
         return s.OnJSON("Hold", [h = &held](const JSONCall&) {
           h->Call();
           return JSONReply{.body = "{}"};
         });
       },
       [](const Standin& s) { return s.URL() + "/oxla25/8.0.3.0/Folder/group-d1/Hold"; }, "{}",
       "Method Hold is not served"},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.name);
    auto s = StartStandin();
    Held held;
    Serving serving = e.serve(*s, held);
    Answered first;
    std::thread call([&] { first = Post(e.url(*s), e.body); });
    held.hold.AwaitReached();
    std::atomic<bool> withdrawn{false};
    bool finished_when_withdrawn = false;
    std::thread withdraw([&] {
      serving.Withdraw();
      finished_when_withdrawn = held.finished;
      withdrawn = true;
    });
    // Once the withdrawal began, another call is not served, while the held one goes on.
    EXPECT_TRUE(::platform::testing::Eventually(
        [&] { return Post(e.url(*s), e.body).body.find(e.not_served) != std::string::npos; }));
    EXPECT_FALSE(withdrawn) << "the withdrawal did not wait for the call running";
    held.hold.Release();
    withdraw.join();
    call.join();
    EXPECT_TRUE(finished_when_withdrawn);
    EXPECT_EQ(first.code, 200);
  }
}

// A method given another handler keeps it when the hold on the one before ends.
TEST(StandinHandlers, TheEndOfAReplacedHandlersServingLeavesItsSuccessor) {
  auto s = StartStandin();
  const std::string before = Standin::Envelope("<Before/>"), after = Standin::Envelope("<After/>");
  auto first = s->OnMethod("Ask", [&](const server::HttpRequest&) { return Reply{.body = before}; });
  auto second = s->OnMethod("Ask", [&](const server::HttpRequest&) { return Reply{.body = after}; });
  first.Withdraw();
  EXPECT_EQ(Post(s->URL(), Standin::Envelope("<Ask/>")).body, after);
  second.Withdraw();
  EXPECT_NE(Post(s->URL(), Standin::Envelope("<Ask/>")).body.find("Method Ask is not served"), std::string::npos);
}

}  // namespace
}  // namespace stratolink::oxla25::soap::testing
