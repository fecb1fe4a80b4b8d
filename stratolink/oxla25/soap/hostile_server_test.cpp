// The client against a server that misbehaves on purpose: each row is a way a hostile or broken
// endpoint may answer a call, against the stand-in over plain HTTP and over TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/testing/loopback.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentResponse.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExBody.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25::soap {
namespace {

using ::platform::context::Context;
using testing::Reply;
using testing::Standin;
using Clock = std::chrono::steady_clock;

// One call of RetrieveServiceContent; its reply's service content is what a success gives.
struct Call {
  types::RetrieveServiceContentBody req, res;
  Call() {
    req.Req.emplace(types::RetrieveServiceContent{
        .This = types::ManagedObjectReference{.Type = "ServiceInstance", .Value = "ServiceInstance"}});
  }
  errors::Status Run(Client& c, const Context& ctx) {
    Body reply = Body::Of(res);
    return c.RoundTrip(ctx, Body::Of(req), reply);
  }
};

const std::string kContent = Standin::Envelope(
    "<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"><returnval><rootFolder type=\"Folder\">group-d1</rootFolder>"
    "</returnval></RetrieveServiceContentResponse>");

std::shared_ptr<Client> ClientOf(const std::string& url) {
  auto u = ::platform::gourl::Parse(url);
  EXPECT_TRUE(u) << url;
  return Client::New(*u, true);
}

TEST(HostileServer, RedirectsHangsAndCookieFloods) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto s = testing::StartStandin({.tls = tls});
    // What a redirect leads to: a reply that would pass for the call's result.
    s->ServiceVersions("moved", kContent);
    const std::string moved = s->URL() + "/movedServiceVersions.xml";

    for (int code : {301, 302, 303}) {
      SCOPED_TRACE(code);
      s->OnMethod("RetrieveServiceContent", Reply{.status = code, .headers = {{"Location", moved}}});
      auto c = ClientOf(s->URL());
      Call call;
      auto st = call.Run(*c, testing::Bg());
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with("POST \"/sdk\": " + std::to_string(code))) << st.error().Message();
      EXPECT_FALSE(call.res.Res);
      for (const auto& r : s->Requests()) EXPECT_NE(r.method, "GET") << r.path;
    }

    // 60 cookies of 4 KB in every reply, new names each time: the calls go on working.
    {
      s->OnMethod("RetrieveServiceContent", Reply{.body = kContent});
      auto c = ClientOf(s->URL());
      for (int i = 0; i < 10; ++i) {
        std::vector<std::pair<std::string, std::string>> flood;
        for (int k = 0; k < 60; ++k)
          flood.emplace_back("Set-Cookie", fmt::format("f{}_{}={}; Path=/", i, k, std::string(4000, 'c')));
        s->OnMethod("RetrieveServiceContent", Reply{.body = kContent, .headers = flood});
        Call call;
        auto st = call.Run(*c, testing::Bg());
        ASSERT_TRUE(st) << "call " << i << ": " << st.error().Message();
        ASSERT_TRUE(call.res.Res);
      }
    }

    // A call the server takes and never answers ends at its deadline, with the deadline's error.
    {
      s->Hang("RetrieveServiceContent");
      auto c = ClientOf(s->URL());
      const auto started = Clock::now();
      auto [ctx, cancel] = testing::Bg().WithTimeout(std::chrono::seconds(2));
      Call call;
      auto st = call.Run(*c, ctx);
      const auto took = Clock::now() - started;
      ASSERT_FALSE(st);
      EXPECT_TRUE(::platform::errors::Is(st.error(), ::platform::context::DeadlineExceeded())) << st.error().Message();
      EXPECT_EQ(st.error().Message(), fmt::format("Post \"{}\": context deadline exceeded", s->URL()));
      EXPECT_GE(took, std::chrono::seconds(2));
      // The deadline wakes the wait: it does not end at the next poll of the connection.
      EXPECT_LT(took, std::chrono::milliseconds(2900));
      std::printf("%s: a hung call with a 2 s deadline ended after %lld ms\n", tls ? "TLS" : "plain",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      cancel();
    }
  }
}

// A server that takes the request and never answers ends a call without a deadline at the
// client's idle limit: a SOAP call, a JSON call and the service-versions document alike.
TEST(HostileServer, ACallWithoutDeadlineEndsAtItsIdleLimit) {
  using namespace std::chrono_literals;
  auto silent = ::platform::testing::BindLoopback(0, 16);
  ASSERT_GE(silent.fd, 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/sdk", silent.port);
  const struct {
    std::string name;
    std::function<errors::Status(Client&)> call;
    std::string want;
  } cases[] = {
      {"SOAP", [](Client& c) { return Call().Run(c, testing::Bg()); },
       fmt::format("Post \"{}\"", url)},
      {"JSON",
       [](Client& c) {
         c.UseJSON(true);
         return Call().Run(c, testing::Bg());
       },
       fmt::format("Post \"{}/oxla25/8.0/ServiceInstance/ServiceInstance/RetrieveServiceContent\"",
                   url)},
      {"service versions", [](Client& c) { return c.UseServiceVersion(testing::Bg()); },
       fmt::format("Get \"{}/oxlaServiceVersions.xml\"", url)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ClientOf(url);
    EXPECT_EQ(c->CallIdleLimit, std::chrono::minutes(5));
    c->CallIdleLimit = 300ms;
    c->Namespace = "urn:oxla25";
    c->Version = "8.0";
    const auto started = Clock::now();
    auto st = tc.call(*c);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want + ": no byte for 300ms, the request's idle limit");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
  ::close(silent.fd);
}

// A wait for updates that the server is asked to hold longer than the idle limit is not cut by
// it: it gets its own time on top of the limit, or, held without bound, the context's alone; one
// it is asked to hold for no time has the limit alone.
TEST(HostileServer, AWaitTheServerHoldsOutlastsTheIdleLimit) {
  using namespace std::chrono_literals;
  auto s = testing::StartStandin();
  const std::string empty = Standin::Envelope(
      "<WaitForUpdatesExResponse xmlns=\"urn:oxla25\"></WaitForUpdatesExResponse>");
  auto served = s->OnMethod("WaitForUpdatesEx", [&](const ::platform::testing::server::HttpRequest&) {
    std::this_thread::sleep_for(700ms);  // the server's hold, past the limit
    return Reply{.body = empty};
  });
  auto wait = [](Client& c, std::optional<int> max_wait, const Context& ctx) {
    types::WaitForUpdatesExBody req, res;
    types::WaitForUpdatesEx call{
        .This = types::ManagedObjectReference{.Type = "PropertyCollector", .Value = "pc"}};
    if (max_wait) call.Options.emplace(types::WaitOptions{.MaxWaitSeconds = *max_wait});
    req.Req.emplace(call);
    Body reply = Body::Of(res);
    return c.RoundTrip(ctx, Body::Of(req), reply);
  };
  auto c = ClientOf(s->URL());
  c->CallIdleLimit = 300ms;
  // Held 0.7 s, asked to hold up to 1 s: answered.
  auto held = wait(*c, 1, testing::Bg());
  EXPECT_TRUE(held) << held.error().Message();
  // Held without bound: the limit does not apply, the deadline does.
  auto [ctx, cancel] = testing::Bg().WithTimeout(1500ms);
  auto unbounded = wait(*c, std::nullopt, ctx);
  EXPECT_TRUE(unbounded) << unbounded.error().Message();
  cancel();
  // Asked to hold it no time: the server answers at once, so that silence is cut at the limit
  // as for any other call.
  auto at_once = wait(*c, 0, testing::Bg());
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().Message(),
            fmt::format("Post \"{}\": no byte for 300ms, the request's idle limit", s->URL()));
  // Any other call is cut at the limit.
  s->Hang("RetrieveServiceContent");
  auto cut = Call().Run(*c, testing::Bg());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            fmt::format("Post \"{}\": no byte for 300ms, the request's idle limit", s->URL()));
}

// A fault whose text would forge lines or colours of what a user reads, or fill a screen with
// 50 MiB: the error shows it quoted and bounded; the fault itself keeps it as sent.
TEST(HostileServer, FaultTextsAreQuotedAndBounded) {
  const std::string huge(50 << 20, 'z');
  struct Case {
    std::string name, code, string, want;
  } cases[] = {
      {"lines, a tab and a CSI", "ServerFaultCode",
       "denied\nSHA-1 Thumbprint:\tFA:KE:00\u009b31m red",
       R"(ServerFaultCode: "denied\nSHA-1 Thumbprint:\tFA:KE:00\u009b31m red")"},
      {"a text turned around", "ServerFaultCode", "fine \u202etxt.exe",
       R"(ServerFaultCode: "fine \u202etxt.exe")"},
      {"50 MiB", "ServerFaultCode", huge,
       "ServerFaultCode: " + huge.substr(0, 4096) + "... (" + std::to_string(huge.size() - 4096) +
           " more bytes)"},
      {"a code of many lines", "Server\n\nFaultCode", "x", R"("Server\n\nFaultCode": x)"},
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto s = testing::StartStandin({.tls = tls});
    auto c = ClientOf(s->URL());
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      s->OnMethod("RetrieveServiceContent",
                  Reply{.status = 500, .body = Standin::FaultEnvelope(tc.code, tc.string)});
      Call call;
      auto st = call.Run(*c, testing::Bg());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.want);
      const auto* fault = ::platform::errors::As<SoapFaultError>(st.error());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->SoapFault().String.size(), tc.string.size());
    }
  }
}

// A server that takes the TCP connection and never answers the client's hello: the call ends
// with the handshake's time-out of 10 s (the TCP connection's 30 s are not added to it).
TEST(HostileServer, AHelloNeverAnswered) {
  auto silent = ::platform::testing::BindLoopback(0, 16);
  ASSERT_GE(silent.fd, 0);
  const std::string url = fmt::format("https://127.0.0.1:{}/sdk", silent.port);
  auto c = ClientOf(url);
  EXPECT_EQ(c->DefaultTransport()->Options().tls_handshake_timeout, std::chrono::seconds(10));
  const auto started = Clock::now();
  Call call;
  auto st = call.Run(*c, testing::Bg());
  const auto took = Clock::now() - started;
  ::close(silent.fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), fmt::format("Post \"{}\": net/http: TLS handshake timeout", url));
  EXPECT_GE(took, std::chrono::seconds(10));
  // Far below the 30 s of a TCP connection: the time-out wakes the wait.
  EXPECT_LT(took, std::chrono::seconds(11)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("TLS hello never answered: the call ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace stratolink::oxla25::soap
