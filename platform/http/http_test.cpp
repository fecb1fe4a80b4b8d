#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/curl/easy.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/http/status/status.h"
#include "platform/testing/bounds.h"
#include "platform/testing/hold.h"
#include "platform/testing/loopback.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/slow_reader.h"
#include "platform/testing/testing.h"

namespace platform::http {
namespace {

using testing::server::HttpRequest;
using testing::server::HttpResponse;
using testing::server::HttpServer;
using testing::server::HttpServerOptions;

context::Context Bg() { return context::Context::Background(); }

std::unique_ptr<HttpServer> Serve(testing::server::HttpHandler handler, HttpServerOptions options = {}) {
  return testing::Must(HttpServer::Start(std::move(options), std::move(handler)));
}

std::string Base(const HttpServer& s, std::string_view scheme = "http") {
  return fmt::format("{}://127.0.0.1:{}", scheme, s.port());
}

// A body read piece by piece from memory without a known length, as a stream would be.
BodyReader Stream(std::string data, std::size_t piece = 7) {
  auto rest = std::make_shared<std::string>(std::move(data));
  return [rest, piece](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    std::size_t k = std::min({n, piece, rest->size()});
    std::memcpy(buf, rest->data(), k);
    rest->erase(0, k);
    return k;
  };
}

// Gives req the body data: held whole (known length, replayable) or streamed.
void GiveBody(Request& req, std::string data, bool whole) {
  if (whole)
    req.SetBody(std::move(data));
  else
    req.body = Stream(std::move(data));
}

struct Got {
  int code = 0;
  std::string status, body;
  Header header;
  bool uncompressed = false;
};

errors::Result<Got> Call(const Client& c, Request req, const context::Context& ctx = Bg()) {
  Got got;
  auto st = c.Do(ctx, std::move(req), [&](Response& r) -> errors::Status {
    got.code = r.status_code;
    got.status = r.status;
    got.header = r.header;
    got.uncompressed = r.uncompressed;
    auto body = r.ReadAll();
    if (!body) return errors::Fail(body.error());
    got.body = *body;
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return got;
}

TEST(Transport, RequestCarriesOnlyTheCallersFieldsAndStreamsBodies) {
  auto s = Serve([](const HttpRequest& r) { return HttpResponse{.content_type = "text/plain", .body = r.body}; });
  Client c;
  struct Case {
    std::string name;
    bool known_length;
  } cases[] = {{"streamed", false}, {"known length", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req{.method = "POST", .url = Base(*s) + "/sdk?x=1"};
    req.header.Add("X-Mine", "a");
    GiveBody(req, "hello, stream", tc.known_length);
    auto got = Call(c, req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "hello, stream");
    const HttpRequest seen = s->Requests().back();
    EXPECT_EQ(seen.raw_query, "x=1");
    EXPECT_EQ(seen.Header("x-mine"), "a");
    EXPECT_EQ(seen.Header("accept"), "");
    EXPECT_EQ(seen.Header("expect"), "");
    EXPECT_EQ(seen.Header("content-type"), "");
    EXPECT_EQ(seen.Header("user-agent"), "");
    EXPECT_EQ(seen.Header("accept-encoding"), "gzip");
    EXPECT_EQ(seen.chunked, !tc.known_length);
    EXPECT_EQ(seen.Header("content-length"), tc.known_length ? "13" : "");
  }
}

TEST(Transport, KeepsConnectionsAliveAndDropsThemOnRequest) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "{}"}; });
  auto t = std::make_shared<Transport>();
  Client c(t, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/"}));
  EXPECT_EQ(s->accepted(), 1);
  EXPECT_EQ(t->IdleConnections(), 1);
  t->CloseIdleConnections();
  EXPECT_EQ(t->IdleConnections(), 0);
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/"}));
  EXPECT_EQ(s->accepted(), 2);
}

TEST(Transport, IdleConnectionsExpire) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "{}"}; });
  auto now = std::chrono::steady_clock::now();
  Client c(std::make_shared<Transport>(TransportOptions{.now = [&] { return now; }}), nullptr);
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/"}));
  now += std::chrono::seconds(89);
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/"}));
  EXPECT_EQ(s->accepted(), 1);
  now += std::chrono::seconds(90);
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/"}));
  EXPECT_EQ(s->accepted(), 2);
}

TEST(Transport, UnreadBodyDoesNotSpoilTheNextCall) {
  std::string big(3 << 20, 'x');
  auto s = Serve([&](const HttpRequest& r) { return HttpResponse{.body = r.path == "/big" ? big : "small"}; });
  Client c;
  auto st = c.Do(Bg(), Request{.url = Base(*s) + "/big"}, [](Response& r) -> errors::Status {
    char buf[10];
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n && *n > 0);
    return {};
  });
  ASSERT_TRUE(st);
  auto got = Call(c, Request{.url = Base(*s) + "/small"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "small");
  // A large body read to the end arrives whole, however the transfer paused in between.
  got = Call(c, Request{.url = Base(*s) + "/big"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body.size(), big.size());
}

TEST(Client, AResponseHandedOutIsReadAfterTheCallAndClosedByItsCaller) {
  const std::string big(300000, 'b');
  auto s = Serve([&](const HttpRequest& r) {
    if (r.path == "/gz") return HttpResponse{.content_type = "text/plain", .body = big, .gzip = true};
    if (r.path == "/endless") return HttpResponse{.body = big, .endless = true};
    return HttpResponse{.content_type = "text/plain", .body = r.path == "/big" ? big : "small"};
  });
  auto t = std::make_shared<Transport>();

  // Read whole after Send returned, with the declared length: the connection goes back.
  {
    Client c(t, nullptr);
    auto resp = c.Send(Bg(), Request{.url = Base(*s) + "/big"});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    EXPECT_EQ((*resp)->content_length, int64_t(big.size()));
    EXPECT_EQ(t->IdleConnections(), 0) << "the connection is the response's while it is open";
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, big);
    (*resp)->Close();
    EXPECT_EQ(t->IdleConnections(), 1);
    auto after = (*resp)->Read(nullptr, 0);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u) << "a closed response reads as ended";
  }

  // The response keeps the transport of a client that is gone.
  std::unique_ptr<Response> orphan;
  {
    auto resp = Client().Send(Bg(), Request{.url = Base(*s) + "/big"});
    ASSERT_TRUE(resp);
    orphan = std::move(*resp);
  }
  auto body = orphan->ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), big.size());
  orphan.reset();

  // One destroyed unread drops its connection; the next call makes another and succeeds.
  const int before = s->accepted();
  {
    Client c(t, nullptr);
    auto resp = c.Send(Bg(), Request{.url = Base(*s) + "/endless"});
    ASSERT_TRUE(resp);
    char buf[10];
    ASSERT_TRUE((*resp)->Read(buf, sizeof buf));
  }
  auto got = Call(Client(t, nullptr), Request{.url = Base(*s) + "/small"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "small");
  EXPECT_EQ(s->accepted(), before + 1);

  // No length is declared for a body the transport decodes.
  auto gz = Client(t, nullptr).Send(Bg(), Request{.url = Base(*s) + "/gz"});
  ASSERT_TRUE(gz);
  EXPECT_TRUE((*gz)->uncompressed);
  EXPECT_EQ((*gz)->content_length, -1);
  EXPECT_EQ((*gz)->ReadAll().value_or(""), big);
}

TEST(Client, AResponseHandedOutEndsWithItsContext) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = std::string(4096, 'z'), .endless = true}; });
  auto [ctx, cancel] = Bg().WithCancel();
  auto resp = Client().Send(ctx, Request{.url = Base(*s) + "/"});
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[8192];
  ASSERT_TRUE((*resp)->Read(buf, sizeof buf));
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  }).detach();
  const auto started = std::chrono::steady_clock::now();
  errors::Status ended;
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) {
      ended = errors::Fail(n.error());
      break;
    }
  }
  EXPECT_TRUE(errors::Is(ended.error(), context::Canceled())) << ended.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Transport, ARequestMayCloseItsConnection) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "{}"}; });
  auto t = std::make_shared<Transport>();
  Client c(t, nullptr);
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/1"}));
  // A kept connection carries the request that asks for its close, and is closed after it.
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/2", .close = true}));
  EXPECT_EQ(t->IdleConnections(), 1) << "the slot goes back, without its connection";
  ASSERT_TRUE(Call(c, Request{.url = Base(*s) + "/3"}));
  auto seen = s->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("connection"), "");
  EXPECT_EQ(seen[1].Header("connection"), "close");
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[2].connection, seen[1].connection);
  EXPECT_EQ(s->accepted(), 2);
}

TEST(Transport, ABodyReadInPiecesOfAnySizeArrivesWhole) {
  // Reads straight into the caller's buffer while nothing is kept, and from what is kept when a
  // piece of the network's does not fit: every mix gives the bytes in order.
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
  auto s = Serve([&](const HttpRequest&) { return HttpResponse{.content_type = "application/octet-stream", .body = big}; });
  Client c;
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{300000}, std::size_t{65536}, std::size_t{4093}}) {
    SCOPED_TRACE(piece);
    auto resp = c.Send(Bg(), Request{.url = Base(*s) + "/"});
    ASSERT_TRUE(resp) << resp.error().Message();
    std::string got;
    std::vector<char> buf(piece);
    for (std::size_t round = 0;; ++round) {
      // Now and then a read of a single byte, and a pause that lets the transport keep bytes.
      const std::size_t want = round % 5 == 3 ? 1 : piece;
      if (round % 7 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto n = (*resp)->Read(buf.data(), want);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
  }
}

TEST(Transport, GzipIsDecodedUnlessTheCallerAskedForAnEncoding) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "packed text", .gzip = true}; });
  Client c;
  auto got = Call(c, Request{.url = Base(*s) + "/"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "packed text");
  EXPECT_TRUE(got->uncompressed);
  EXPECT_FALSE(got->header.Has("Content-Encoding"));
  EXPECT_FALSE(got->header.Has("Content-Length"));

  Request own{.url = Base(*s) + "/"};
  own.header.Set("Accept-Encoding", "gzip");
  got = Call(c, own);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->uncompressed);
  EXPECT_EQ(got->header.Get("Content-Encoding"), "gzip");
  EXPECT_NE(got->body, "packed text");
}

// The status line, which errors and reports show: the server's reason as it is when printable,
// else quoted, and cut when it is long.
TEST(Transport, StatusLineKeepsTheServersReason) {
  const std::string long_reason(5000, 'r');
  auto s = Serve([&](const HttpRequest& r) {
    if (r.path == "/own") return HttpResponse{.code = 503, .body = "", .reason = "Go Away"};
    if (r.path == "/escape")
      return HttpResponse{.code = 500, .body = "", .reason = "\x1b[2JOops\tnow"};
    if (r.path == "/long") return HttpResponse{.code = 500, .body = "", .reason = long_reason};
    return HttpResponse{.code = 502, .body = ""};
  });
  Client c;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/own", "503 Go Away"},
      {"/std", "502 Bad Gateway"},
      {"/escape", R"(500 "\x1b[2JOops\tnow")"},
      {"/long", "500 " + std::string(256, 'r') + "... (4744 more bytes)"},
  };
  for (const auto& tc : cases) {
    auto got = Call(c, Request{.url = Base(*s) + tc.path});
    ASSERT_TRUE(got) << tc.path;
    EXPECT_EQ(got->status, tc.want);
  }
}

TEST(Client, FollowsRedirectsByTheCustomaryRules) {
  std::atomic<int> loops{0};
  HttpServer* self = nullptr;
  auto s = Serve([&](const HttpRequest& r) {
    if (r.path.starts_with("/to/")) {
      int code = std::stoi(r.path.substr(4));
      return HttpResponse{.code = code, .body = "", .headers = {{"Location", "/final"}}};
    }
    if (r.path == "/loop") {
      ++loops;
      return HttpResponse{.code = 302, .body = "", .headers = {{"Location", "/loop"}}};
    }
    return HttpResponse{.body = r.method + " " + r.body + " " + r.Header("content-type")};
  });
  self = s.get();
  struct Case {
    int code;
    bool replayable;
    int want_code;
    std::string want_body;
  } cases[] = {
      {301, true, 200, "GET  "},
      {302, false, 200, "GET  "},
      {303, true, 200, "GET  "},
      {307, true, 200, "POST payload text/xml"},
      {308, true, 200, "POST payload text/xml"},
      {307, false, 307, ""},
      {308, false, 308, ""},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} replayable={}", tc.code, tc.replayable));
    Request req{.method = "POST", .url = Base(*self) + "/to/" + std::to_string(tc.code)};
    req.header.Set("Content-Type", "text/xml");
    GiveBody(req, "payload", tc.replayable);
    auto got = Call(c, req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->code, tc.want_code);
    EXPECT_EQ(got->body, tc.want_body);
  }
  auto got = Call(c, Request{.url = Base(*self) + "/loop"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("Get \"{}/loop\": stopped after 10 redirects", Base(*self)));
  EXPECT_EQ(loops, 10);

  // A request that does not follow redirects gets each of them as it came.
  auto finals = [&] {
    auto all = self->Requests();
    return std::count_if(all.begin(), all.end(), [](const HttpRequest& r) { return r.path == "/final"; });
  };
  const auto finals_before = finals();
  for (int code : {301, 302, 303, 307, 308}) {
    Request req{.method = "POST",
                .url = Base(*self) + "/to/" + std::to_string(code),
                .redirects = Redirects::kNone};
    GiveBody(req, "payload", true);
    got = Call(c, req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->code, code);
    EXPECT_EQ(got->header.Get("Location"), "/final");
  }
  EXPECT_EQ(finals(), finals_before);
}

TEST(Client, JarKeepsCookiesAcrossCallsAndRedirects) {
  auto s = Serve([](const HttpRequest& r) {
    if (r.path == "/login")
      return HttpResponse{.code = 302, .body = "", .headers = {{"Set-Cookie", "sid=abc; Path=/"}, {"Location", "/in"}}};
    return HttpResponse{.body = r.Header("cookie")};
  });
  Client c;
  auto got = Call(c, Request{.url = Base(*s) + "/login"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "sid=abc");
  Request own{.url = Base(*s) + "/again"};
  own.header.Set("Cookie", "mine=1");
  got = Call(c, own);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "mine=1; sid=abc");
}

TEST(Transport, CancellationEndsATransferMidway) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = std::string(4096, 'z'), .endless = true}; });
  Client c;
  auto [ctx, cancel] = Bg().WithCancel();
  std::size_t read = 0;
  auto started = std::chrono::steady_clock::now();
  auto st = c.Do(ctx, Request{.url = Base(*s) + "/"}, [&, cancel = cancel](Response& r) -> errors::Status {
    char buf[8192];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return errors::Fail(n.error());
      read += *n;
      if (read > (1 << 20)) std::thread([cancel] { cancel(); }).detach();
    }
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), context::Canceled())) << st.error().Message();
  EXPECT_EQ(st.error().Message(), fmt::format("Get \"{}/\": {}", Base(*s), context::Canceled().Message()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A server that takes the request and never answers is left when the context is cancelled.
  auto silent = ::platform::testing::BindLoopback(0, 16);  // listens, never accepts
  ASSERT_GE(silent.fd, 0);
  auto [wait_ctx, stop_waiting] = Bg().WithCancel();
  std::thread([stop = stop_waiting] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop();
  }).detach();
  started = std::chrono::steady_clock::now();
  auto none = Call(c, Request{.url = fmt::format("http://127.0.0.1:{}/", silent.port)}, wait_ctx);
  ::close(silent.fd);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), context::Canceled())) << none.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A cancelled context sends nothing.
  int before = int(s->Requests().size());
  EXPECT_FALSE(Call(c, Request{.url = Base(*s) + "/"}, ctx));
  EXPECT_EQ(int(s->Requests().size()), before);
}

TEST(Transport, DeadlinesEndWaitsWithTheirOwnError) {
  auto endless = Serve([](const HttpRequest&) { return HttpResponse{.body = std::string(4096, 'z'), .endless = true}; });
  auto silent = ::platform::testing::BindLoopback(0, 16);  // takes connections, never answers
  ASSERT_GE(silent.fd, 0);
  struct Case {
    const char* name;
    std::string url;
    bool read_body;
  } cases[] = {
      {"no answer to the request", fmt::format("http://127.0.0.1:{}/", silent.port), false},
      {"a body that never ends", Base(*endless) + "/", true},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Bg().WithTimeout(std::chrono::milliseconds(300));
    auto st = c.Do(ctx, Request{.url = tc.url}, [&](Response& r) -> errors::Status {
      char buf[8192];
      for (;;) {
        auto n = r.Read(buf, sizeof buf);
        if (!n) return errors::Fail(n.error());
      }
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded())) << st.error().Message();
    EXPECT_EQ(st.error().Message(), fmt::format("Get \"{}\": context deadline exceeded", tc.url));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    cancel();
  }
  ::close(silent.fd);
}

TEST(Transport, TheTLSHandshakeHasItsOwnTimeOut) {
  // A server that takes the connection and never answers the client's hello.
  auto silent = ::platform::testing::BindLoopback(0, 16);
  ASSERT_GE(silent.fd, 0);
  Client c(std::make_shared<Transport>(TransportOptions{.tls_handshake_timeout = std::chrono::seconds(1)}), nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto got = Call(c, Request{.url = fmt::format("https://127.0.0.1:{}/", silent.port)});
  ::close(silent.fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("Get \"https://127.0.0.1:{}/\": net/http: TLS handshake timeout", silent.port));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // Once the handshake is done, a server slower than its time-out is waited for, on a new
  // connection and on a kept one.
  auto pki = testing::server::TestPki::Create();
  ASSERT_TRUE(pki);
  auto cert = pki->IssueServer();
  ASSERT_TRUE(cert);
  auto slow = Serve(
      [](const HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return HttpResponse{.body = "late"};
      },
      HttpServerOptions{.tls = true, .server_cert = *cert});
  Client patient(std::make_shared<Transport>(TransportOptions{.tls_handshake_timeout = std::chrono::seconds(1),
                                                              .insecure_skip_verify = true}),
                 nullptr);
  for (int i = 0; i < 2; ++i) {
    auto late = Call(patient, Request{.url = Base(*slow, "https") + "/"});
    ASSERT_TRUE(late) << late.error().Message();
    EXPECT_EQ(late->body, "late");
  }
  EXPECT_EQ(slow->accepted(), 1);
}

TEST(Transport, LargeHeadsGoOutWithStreamedBodies) {
  auto pki = testing::server::TestPki::Create();
  ASSERT_TRUE(pki);
  auto cert = pki->IssueServer();
  ASSERT_TRUE(cert);
  for (bool tls : {false, true}) {
    HttpServerOptions o{.tls = tls, .server_cert = *cert, .max_header_bytes = std::size_t{4} << 20};
    auto s = Serve([](const HttpRequest& r) { return HttpResponse{.body = r.body + " " + std::to_string(r.Header("x-big").size())}; }, o);
    Client c(std::make_shared<Transport>(TransportOptions{.insecure_skip_verify = true}), nullptr);
    for (bool whole : {false, true}) {
      for (std::size_t big : {std::size_t{60000}, std::size_t{200000}, std::size_t{3} << 20}) {
        SCOPED_TRACE(fmt::format("tls={} whole={} header={}", tls, whole, big));
        Request req{.method = "POST", .url = Base(*s, tls ? "https" : "http") + "/"};
        req.header.Set("X-Big", std::string(big, 'c'));
        GiveBody(req, "payload", whole);
        auto [ctx, cancel] = Bg().WithTimeout(std::chrono::seconds(30));
        auto got = Call(c, req, ctx);
        if (big > (std::size_t{2} << 20)) {
          // Past what libcurl sends: refused, not left hanging.
          ASSERT_FALSE(got);
          if (!whole) {
            EXPECT_TRUE(got.error().Message().ends_with("request header larger than 2097152 bytes")) << got.error().Message();
          }
          continue;
        }
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->body, "payload " + std::to_string(big));
      }
    }
  }
}

// A context that ends while libcurl runs one of the transfer's callbacks (the body's reader, the
// TLS verification hook) ends the call with the context's error, whichever callback then stops
// the transfer and whatever it says itself.
TEST(Transport, AContextEndedInsideACallbackIsTheCallsError) {
  auto pki = testing::server::TestPki::Create();
  ASSERT_TRUE(pki);
  auto cert = pki->IssueServer();
  ASSERT_TRUE(cert);
  auto plain = Serve([](const HttpRequest&) { return HttpResponse{.body = "taken"}; });
  auto tls = Serve([](const HttpRequest&) { return HttpResponse{.body = "taken"}; },
                   HttpServerOptions{.tls = true, .server_cert = *cert});
  using Stop = std::function<void()>;
  struct Case {
    std::string name;
    bool over_tls;
    /// How the callback behaves once it has ended the context with stop.
    std::function<BodyReader(Stop)> body;
    std::function<VerifyPeer(Stop)> verify;
    /// The context ends by its deadline (which the callback outwaits) instead of by stop.
    bool deadline = false;
  };
  const errors::Error own = errors::New("the source gave up");
  // A streamed body whose third piece is read after stop() ran; what it returns then: more bytes
  // or its own error.
  auto stopping_body = [](bool fail, const errors::Error& err) {
    return [fail, err](Stop stop) -> BodyReader {
      auto calls = std::make_shared<int>(0);
      return [=](char* buf, std::size_t n) -> errors::Result<std::size_t> {
        if (++*calls == 3) {
          stop();
          if (fail) return errors::Fail(err);
        }
        const std::size_t k = std::min<std::size_t>(n, 1000);
        std::memset(buf, 'b', k);
        return k;
      };
    };
  };
  const std::vector<Case> cases = {
      {"the body's reader goes on after the cancellation", false, stopping_body(false, own),
       nullptr},
      {"the body's reader fails after the cancellation", false, stopping_body(true, own), nullptr},
      {"the deadline passes while the body's reader waits", false,
       [](Stop) -> BodyReader {
         auto calls = std::make_shared<int>(0);
         return [calls](char* buf, std::size_t n) -> errors::Result<std::size_t> {
           if (++*calls == 3) std::this_thread::sleep_for(std::chrono::milliseconds(300));
           const std::size_t k = std::min<std::size_t>(n, 1000);
           std::memset(buf, 'b', k);
           return k;
         };
       },
       nullptr, true},
      {"the verification hook accepts after the cancellation", true, nullptr,
       [](Stop stop) -> VerifyPeer {
         return [stop](const PeerCertificates&) -> errors::Result<PeerTrust> {
           stop();
           return PeerTrust::kVerified;
         };
       }},
      {"the verification hook refuses after the cancellation", true, nullptr,
       [own](Stop stop) -> VerifyPeer {
         return [stop, own](const PeerCertificates&) -> errors::Result<PeerTrust> {
           stop();
           return errors::Fail(own);
         };
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] =
        tc.deadline ? Bg().WithTimeout(std::chrono::milliseconds(100)) : Bg().WithCancel();
    Stop stop = tc.deadline ? Stop([] {}) : Stop(cancel);
    TransportOptions o;
    if (tc.verify) o.verify_peer = tc.verify(stop);
    Client c(std::make_shared<Transport>(std::move(o)), nullptr);
    Request req{.method = "POST",
                .url = Base(tc.over_tls ? *tls : *plain, tc.over_tls ? "https" : "http") + "/"};
    if (tc.body)
      req.body = tc.body(stop);
    else
      req.SetBody("payload");
    auto got = Call(c, req, ctx);
    cancel();
    ASSERT_FALSE(got);
    const errors::Error& want = tc.deadline ? context::DeadlineExceeded() : context::Canceled();
    EXPECT_TRUE(errors::Is(got.error(), want)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), fmt::format("Post \"{}\": {}", req.url, want.Message()));
  }
}

// A cancellation may arrive from another thread at any moment, also while or after a call
// ends; it must touch nothing of the finished call.
TEST(Transport, CancellationRacingTheEndOfACall) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "ok"}; });
  Client c;
  int ok = 0, cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Bg().WithCancel();
    std::thread canceller([cancel = cancel, i] {
      std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 400));
      cancel();
    });
    auto got = Call(c, Request{.url = Base(*s) + "/"}, ctx);
    canceller.join();
    if (got) {
      ++ok;
    } else {
      EXPECT_TRUE(errors::Is(got.error(), context::Canceled())) << got.error().Message();
      ++cancelled;
    }
  }
  EXPECT_EQ(ok + cancelled, 200);
}

TEST(Transport, FailuresNameMethodAndURL) {
  Client c;
  const ::platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const int port = refusing.port();
  auto got = Call(c, Request{.method = "POST", .url = fmt::format("http://u:secret@127.0.0.1:{}/sdk", port)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(fmt::format("Post \"http://u:xxxxx@127.0.0.1:{}/sdk\": ", port)))
      << got.error().Message();
  EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  got = Call(c, Request{.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(Transport, RefusesRequestsThatWouldSmuggleFields) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "ok"}; });
  Client c;
  struct Case {
    std::string name;
    Request req;
    std::string want;
  } cases[] = {
      {"value with CRLF", Request{.url = Base(*s) + "/"}, "invalid header field value for \"X-A\""},
      {"name with blank", Request{.url = Base(*s) + "/"}, "invalid header field name \"X A\""},
      {"method with blank", Request{.method = "GET / HTTP/1.1\r\nX:", .url = Base(*s) + "/"}, "invalid method"},
      {"URL with CRLF", Request{.url = Base(*s) + "/a\r\nX-B: 1"}, "invalid control character in URL"},
  };
  cases[0].req.header.Add("X-A", "1\r\nX-Injected: yes");
  cases[1].req.header.Add("X A", "1");
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Call(c, tc.req);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(tc.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("yes"), std::string::npos);
  }
  EXPECT_TRUE(s->Requests().empty());
}

// A head of endless lines, or with one line longer than any sane field, ends the call with an
// error that says which bound it passed; the next call on the client works.
TEST(Transport, EndlessHeadersEndTheCall) {
  auto s = Serve([](const HttpRequest& r) {
    HttpResponse resp{.body = "ok"};
    if (r.path == "/many")
      for (int i = 0; i < 20000; ++i) resp.headers.emplace_back(fmt::format("X-Filler-{}", i), std::string(80, 'f'));
    if (r.path == "/long")
      resp.headers.emplace_back("X-Long", std::string(curl::kMaxHeaderLine + 1, 'l'));
    if (r.path == "/just-below")
      resp.headers.emplace_back("X-Long", std::string(curl::kMaxHeaderLine - 100, 'l'));
    return resp;
  });
  const struct {
    std::string path, want;  // want: the error after method and URL, empty for a success
  } cases[] = {
      {"/many", "Too large response headers: "},
      {"/long", "a line of the answer's header is larger than 102400 bytes"},
      {"/just-below", ""},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto got = Call(c, Request{.url = Base(*s) + tc.path});
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(
          fmt::format("Get \"{}{}\": {}", Base(*s), tc.path, tc.want)))
          << got.error().Message();
    }
    EXPECT_TRUE(Call(c, Request{.url = Base(*s) + "/few"}));
  }
}

TEST(Client, RedirectsLeadOnlyToHttp) {
  auto s = Serve([](const HttpRequest&) {
    return HttpResponse{.code = 302, .body = "", .headers = {{"Location", "file:///etc/passwd"}}};
  });
  auto got = Call(Client(), Request{.url = Base(*s) + "/"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

// A request that follows redirects only to its own origin: a request with a body is never sent
// elsewhere nor turned into another one, whatever the status; a GET or HEAD follows within the
// scheme, host and port it went to, with the same method, and nowhere else.
TEST(Client, SameOriginRedirectsRefuseBodiesAndOtherPlaces) {
  auto other =
      Serve([](const HttpRequest& r) { return HttpResponse{.body = "elsewhere " + r.method}; });
  HttpServer* self = nullptr;
  auto s = Serve([&](const HttpRequest& r) {
    if (r.path.starts_with("/to/"))
      return HttpResponse{.code = std::stoi(r.path.substr(4)),
                          .body = "",
                          .headers = {{"Location", r.Query("loc")}}};
    if (r.path == "/bare") return HttpResponse{.code = 302, .body = ""};
    return HttpResponse{.body = r.method + " " + r.body};
  });
  self = s.get();
  const std::string here = Base(*self);
  auto to = [&](int code, const std::string& location) {
    return fmt::format("{}/to/{}?loc={}", here, code, location);
  };
  const std::string another_port = Base(*other) + "/final";
  const std::string another_host = fmt::format("http://localhost:{}/final", self->port());
  const std::string another_scheme = fmt::format("https://127.0.0.1:{}/final", self->port());
  struct Case {
    std::string name, method, url;
    int body;          // 0: none, 1: replayable, 2: streamed
    std::string want;  // the body answered, or the error after the method and URL
  };
  std::vector<Case> cases;
  for (int code : {301, 302, 303, 307, 308}) {
    const std::string status = fmt::format("{} {}", code, status::Text(code));
    for (int body : {1, 2}) {
      for (const char* method : {"PUT", "POST"})
        cases.push_back({fmt::format("{} {} body {}", method, code, body), method,
                         to(code, "/final"), body,
                         status + ": a request with a body is not redirected"});
    }
    cases.push_back({fmt::format("GET {} here", code), "GET", to(code, "/final"), 0, "GET "});
    cases.push_back({fmt::format("GET {} to another port", code), "GET", to(code, another_port), 0,
                     fmt::format("{}: no redirect to another scheme, host or port (\"{}\")", status,
                                 another_port)});
  }
  cases.push_back({"HEAD stays HEAD", "HEAD", to(302, "/final"), 0, ""});
  cases.push_back({"a PUT without body", "PUT", to(303, "/final"), 0,
                   "303 See Other: a request with a body is not redirected"});
  cases.push_back({"another host name", "GET", to(302, another_host), 0,
                   fmt::format("302 Found: no redirect to another scheme, host or port (\"{}\")",
                               another_host)});
  cases.push_back({"another scheme", "GET", to(302, another_scheme), 0,
                   fmt::format("302 Found: no redirect to another scheme, host or port (\"{}\")",
                               another_scheme)});
  cases.push_back({"a redirect of an upload without Location", "PUT", here + "/bare", 1,
                   "302 Found: a request with a body is not redirected"});
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t finals = other->Requests().size();
    Request req{.method = tc.method, .url = tc.url, .redirects = Redirects::kSameOrigin};
    if (tc.body) GiveBody(req, "payload", tc.body == 1);
    auto got = Call(c, req);
    const bool refused = tc.want.find(": ") != std::string::npos;
    if (!refused) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->code, 200);
      EXPECT_EQ(got->body, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                fmt::format("{} \"{}\": {}",
                            tc.method.substr(0, 1) + gocompat::ToLower(tc.method.substr(1)), tc.url,
                            tc.want));
    }
    EXPECT_EQ(other->Requests().size(), finals) << "nothing reached another place";
  }
  const auto all = self->Requests();
  for (const auto& r : all) {
    if (r.path == "/final") {
      EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method;
    }
  }
  // Without a Location a GET's redirect is the answer, for its caller to refuse.
  auto bare = Call(c, Request{.url = here + "/bare", .redirects = Redirects::kSameOrigin});
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->code, 302);
}

// What a server sends is shown bounded in the errors it causes: a Location of 90 KB to another
// place, or within the server that then drops the request for it; one that is no URL ends the
// chain at once, naming it, instead of being taken for a path.
TEST(Client, RedirectErrorsShowTheLocationBounded) {
  const std::string huge(90000, 'x');
  std::map<std::string, std::string> locations;  // by path
  auto s = Serve(
      [&](const HttpRequest& r) {
        return HttpResponse{
            .code = 302, .body = "", .headers = {{"Location", locations.at(r.path)}}};
      },
      HttpServerOptions{.max_header_bytes = 1 << 20});
  const std::string here = Base(*s);
  const std::string far = "http://elsewhere.test/" + huge;
  const std::string near = here + "/" + huge;
  locations = {{"/far", far},
               {"/bad", "http://[::1/x"},
               {"/bad-huge", "http://[" + huge},
               {"/near", near},
               {"/" + huge, near}};
  auto cut = [](const std::string& text) {
    return fmt::format("{}... ({} more bytes)", gocompat::Quote(text.substr(0, 4096)),
                       text.size() - 4096);
  };
  struct Case {
    std::string path;
    Redirects policy;
    std::string want;  // after `Get "<url>": `
  } cases[] = {
      {"/far", Redirects::kSameOrigin,
       "302 Found: no redirect to another scheme, host or port (" + cut(far) + ")"},
      {"/bad", Redirects::kFollow,
       "302 Found: the redirect's Location \"http://[::1/x\" is no URL: missing ']' in host"},
      {"/bad-huge", Redirects::kFollow,
       "302 Found: the redirect's Location " + cut("http://[" + huge) +
           " is no URL: missing ']' in host"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    const std::size_t before = s->Requests().size();
    auto got = Call(c, Request{.url = here + tc.path, .redirects = tc.policy});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("Get \"{}{}\": {}", here, tc.path, tc.want));
    EXPECT_EQ(s->Requests().size(), before + 1);
  }
  // Within the server, as often as the client follows: the error names the URL it stopped at,
  // bounded.
  auto got = Call(c, Request{.url = here + "/near"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Get " + cut(near) + ": stopped after 10 redirects");
}

/// A server of a streaming handler that may wait at its hold: the hold is released before the
/// server stops (which joins the handlers), and outlives them.
struct StallingServer {
  testing::Hold stall;
  std::unique_ptr<HttpServer> server;
  /// Starts the server; a failure to start fails the test.
  void Start(testing::server::StreamHandler handler) {
    auto started = HttpServer::Start(HttpServerOptions{}, std::move(handler));
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
  }
  ~StallingServer() {
    stall.Release();
    server.reset();
  }
};

/// Writes a head of some 550 bytes, a byte every 20 ms (50 bytes a second); false.
bool CrawlHead(testing::server::ResponseStream& out) {
  const std::string head_text =
      "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(500, 'f') + "\r\nContent-Length: 0\r\n\r\n";
  for (char ch : head_text) {
    if (!out.WriteRaw(std::string_view(&ch, 1))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A request's idle limit ends a transfer in which nothing moves for that long, before the head,
// in the middle of a body either way, while the caller waits; a transfer that keeps moving, however
// long, and a caller that takes its time between reads are not idle. Without a limit, the
// context's deadline is what ends a stall. A request's pace ends a transfer that keeps moving too
// little in a window of waiting: a drip well within any idle limit, an upload the server takes no
// more of, a head at a crawl; not a wait for the first byte, a caller that takes its time
// between reads nor a body whose reader takes its time, none of which are the peer's pace.
TEST(Transport, AnIdleLimitOrAPaceEndsAStalledOrCrawlingTransfer) {
  using namespace std::chrono_literals;
  StallingServer stalling;
  testing::Hold& stall = stalling.stall;
  stalling.Start([&](const HttpRequest& head, testing::server::BodyStream& body,
                     testing::server::ResponseStream& out) {
    if (head.path == "/no-head") {
      stall.Wait();
      return false;
    }
    if (head.path == "/not-read") {  // the body is never read
      stall.Wait();
      return false;
    }
    char buf[65536];
    while (body.Read(buf, sizeof buf) > 0) {
    }
    if (head.path == "/half") {
      out.WriteHead(200, "", {}, 1000);
      out.Write(std::string(500, 'h'));
      stall.Wait();
      return false;
    }
    if (head.path == "/drip" || head.path == "/crawl") {
      const auto [bytes, pause] =
          head.path == "/drip" ? std::pair{12, 100ms} : std::pair{1000, 20ms};
      out.WriteHead(200, "", {}, bytes);
      for (int i = 0; i < bytes; ++i) {
        std::this_thread::sleep_for(pause);
        if (!out.Write("d")) return false;
      }
      return false;
    }
    if (head.path == "/crawling-head") return CrawlHead(out);
    if (head.path == "/late") std::this_thread::sleep_for(700ms);
    out.WriteHead(200, "", {}, 8 << 20);  // "/whole", "/late": all of it at once
    out.Write(std::string(8 << 20, 'w'));
    return false;
  });
  ASSERT_FALSE(HasFatalFailure());
  auto& server = stalling.server;
  const auto limit = 300ms;
  const curl::Pace pace{.window = 300ms, .min_rate = 1024};
  const std::string too_slow = "the transfer moved * bytes in 300ms, less than 1024 bytes a second";
  struct Case {
    std::string name, method, path;
    std::chrono::milliseconds idle_limit;
    std::chrono::milliseconds pause_after_first_byte{0};
    std::string want;  // empty: the whole body arrives; a "*" stands for any number
    std::optional<curl::Pace> pace = std::nullopt;
    std::chrono::milliseconds slow_source{0};  // the upload's reader takes this long once
  } cases[] = {
      {"no head", "GET", "/no-head", limit, 0ms, "no byte for 300ms, the request's idle limit"},
      {"half a body", "GET", "/half", limit, 0ms, "no byte for 300ms, the request's idle limit"},
      {"an upload the server does not read", "PUT", "/not-read", limit, 0ms,
       "no byte for 300ms, the request's idle limit"},
      {"a drip, a byte each third of the limit", "GET", "/drip", limit, 0ms, ""},
      {"the caller pauses longer than the limit", "GET", "/whole", limit, 700ms, ""},
      {"no limit: the deadline", "GET", "/half", 0ms, 0ms, "context deadline exceeded"},
      {"a pace: a byte every 20 ms", "GET", "/crawl", 0ms, 0ms, too_slow, pace},
      {"a pace: an upload the server stops taking", "PUT", "/not-read", 0ms, 0ms, too_slow, pace},
      {"a pace: a head at a crawl", "GET", "/crawling-head", 0ms, 0ms, too_slow, pace},
      {"a pace: a long wait for the first byte", "GET", "/late", 0ms, 0ms, "", pace},
      {"a pace: the caller pauses between reads", "GET", "/whole", 0ms, 700ms, "", pace},
      {"a pace: the upload's reader takes its time", "PUT", "/whole", 0ms, 0ms, "", pace, 700ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A client of its own: the server ends each connection after its answer, and an upload sent
    // on a kept connection the server has just closed fails on the race, not on its pace.
    Client c;
    const std::string url = Base(*server) + tc.path;
    Request req{.method = tc.method, .url = url, .idle_limit = tc.idle_limit,
                .pace = tc.pace ? std::make_shared<PaceMeter>(*tc.pace) : nullptr};
    if (tc.method == "PUT") {
      // Far more than the sockets' buffers hold, unless its reader pauses halfway.
      const std::size_t size =
          tc.slow_source.count() ? std::size_t{1} << 20 : std::size_t{256} << 20;
      auto left = std::make_shared<std::size_t>(size);
      req.body = [left, size, slow = tc.slow_source, slept = false](
                     char* buf, std::size_t n) mutable -> errors::Result<std::size_t> {
        if (slow.count() > 0 && !slept && *left <= size / 2) {
          slept = true;
          std::this_thread::sleep_for(slow);
        }
        const std::size_t k = std::min(n, *left);
        std::memset(buf, 'u', k);
        *left -= k;
        return k;
      };
      req.content_length = std::int64_t(size);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The short deadline is for the case it ends; a limit or a pace has time to show itself.
    auto [ctx, cancel] = Bg().WithTimeout(tc.idle_limit.count() || tc.pace ? 20s : 1s);
    std::size_t got = 0;
    auto st = c.Do(ctx, std::move(req), [&](Response& r) -> errors::Status {
      std::string buf(1 << 16, '\0');
      for (int i = 0;; ++i) {
        if (i == 1) std::this_thread::sleep_for(tc.pause_after_first_byte);
        auto n = r.Read(buf.data(), i == 0 ? 1 : buf.size());
        if (!n) return errors::Fail(n.error());
        if (*n == 0) return {};
        got += *n;
      }
    });
    const auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    const std::string want =
        fmt::format("{} \"{}\": {}", tc.method == "PUT" ? "Put" : "Get", url, tc.want);
    const std::string msg = st.error().Message();
    if (const auto any = want.find('*'); any != std::string::npos) {
      EXPECT_TRUE(msg.starts_with(want.substr(0, any)) && msg.ends_with(want.substr(any + 1)))
          << msg;
      EXPECT_NE(errors::As<TooSlowError>(st.error()), nullptr);
      // Within a window or two of its first byte.
      EXPECT_LT(took, 3s);
      continue;
    }
    EXPECT_EQ(msg, want);
    // It ends at its limit (or deadline), not much later.
    EXPECT_GE(took, tc.idle_limit.count() ? tc.idle_limit : 1s);
    EXPECT_LT(took, (tc.idle_limit.count() ? tc.idle_limit : 1s) + 2s);
  }
  // The making of the connection is not idle time: a TLS handshake never answered ends at its
  // own time-out.
  auto silent = ::platform::testing::BindLoopback(0, 16);
  ASSERT_GE(silent.fd, 0);
  Client tls(std::make_shared<Transport>(TransportOptions{.tls_handshake_timeout = 1s}), nullptr);
  const std::string url = fmt::format("https://127.0.0.1:{}/", silent.port);
  auto hello = Call(tls, Request{.url = url, .idle_limit = 200ms});
  ::close(silent.fd);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().Message(), fmt::format("Get \"{}\": net/http: TLS handshake timeout", url));
}

// One transfer may take several requests one after another: a meter they share judges its
// windows across them, the wait of a later request for its answer's head included, so that a
// server that answers each request with a little within one window falls below the pace all the
// same; each on its own would never see a window close. A meter of answers counts from an
// answer's first byte: a server's hold of the call, however long, is no part of it, but a reply
// that crawls once begun is.
TEST(Transport, APaceRunsOnAcrossTheRequestsOfATransfer) {
  using namespace std::chrono_literals;
  auto server = Serve([&](const HttpRequest& r) {
    // "/piece": a little, after a wait for its head; "/held": much, after a long hold.
    std::this_thread::sleep_for(r.path == "/held" ? 700ms : 80ms);
    return HttpResponse{.body = std::string(r.path == "/held" ? 100000 : 1000, 'p')};
  });
  // 4000 bytes a window: a piece each 80 ms moves about 2500.
  const curl::Pace pace{.window = 200ms, .min_rate = 20000};
  const std::string too_slow = " bytes in 200ms, less than 20000 bytes a second";
  Client c;
  // How many pieces of twelve went before one failed, and its error.
  auto pieces = [&](const std::function<std::shared_ptr<PaceMeter>()>& meter) -> std::pair<int, std::string> {
    for (int i = 0; i < 12; ++i) {
      auto got = Call(c, Request{.url = Base(*server) + "/piece", .pace = meter()});
      if (!got) return {i, got.error().Message()};
    }
    return {12, ""};
  };
  // Each request on its own: its body comes at once after its head, and no window closes.
  EXPECT_EQ(pieces([&] { return std::make_shared<PaceMeter>(pace); }).first, 12);
  // One meter for them all: its first window ends within the third piece or so.
  auto shared = std::make_shared<PaceMeter>(pace);
  const auto [went, error] = pieces([&] { return shared; });
  EXPECT_LT(went, 6) << error;
  EXPECT_TRUE(error.starts_with("Get \"" + Base(*server) + "/piece\": the transfer moved ") && error.ends_with(too_slow))
      << error;

  // A call held for more than three windows, its reply whole at once.
  Request held{.method = "POST", .url = Base(*server) + "/held"};
  held.SetBody(std::string(5000, 'b'));
  held.pace = std::make_shared<PaceMeter>(pace, /*answers_only=*/true);
  auto answered = Call(c, std::move(held));
  EXPECT_TRUE(answered) << answered.error().Message();
  // Paced from its first byte, the request's body, the same call falls below the pace.
  Request from_body{.method = "POST", .url = Base(*server) + "/held"};
  from_body.SetBody(std::string(5000, 'b'));
  from_body.pace = std::make_shared<PaceMeter>(pace);
  auto cut = Call(c, std::move(from_body));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().ends_with(too_slow)) << cut.error().Message();
}

// A meter of answers paces an answer while it arrives: its head from its first byte to its end,
// its body from its first byte on. A head sent at once and a body sent when the server's hold
// ends, declared or chunked, or an interim head and then the answer, are answered however long
// the hold; a body that trickles once begun, or a head at a crawl, falls below the pace. An
// interim head is no part of any answer: a meter of the whole transfer does not start at it,
// and interim heads sent again and again do not keep a request alive past its idle limit.
TEST(Transport, AMeterOfAnswersPacesTheAnswerWhileItArrives) {
  using namespace std::chrono_literals;
  StallingServer stalling;
  testing::Hold& stall = stalling.stall;
  stalling.Start([&](const HttpRequest& head, testing::server::BodyStream&,
                     testing::server::ResponseStream& out) {
    const std::string body(100, 'b');
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (head.path == "/early-chunked" || head.path == "/early-declared") {
      if (!out.WriteHead(200, "", {},
                         head.path == "/early-chunked" ? -1 : std::int64_t(body.size())))
        return false;
      std::this_thread::sleep_for(1s);
      return out.Write(body) && out.End() && false;
    }
    if (head.path == "/interim") {
      if (!out.WriteRaw(interim)) return false;
      std::this_thread::sleep_for(1s);
      return out.WriteHead(200, "", {}, std::int64_t(body.size())) && out.Write(body) && false;
    }
    if (head.path == "/interims-then-early") {
      // 100, 102 and 103 in a row, then a chunked head at once and the body after the hold.
      if (!out.WriteRaw(interim + "HTTP/1.1 102 Processing\r\n\r\n" +
                        "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"))
        return false;
      std::this_thread::sleep_for(1s);
      if (!out.WriteHead(200, "", {}, -1)) return false;
      std::this_thread::sleep_for(1s);
      return out.Write(body) && out.End() && false;
    }
    if (head.path == "/early-trickle") {
      if (!out.WriteHead(200, "", {}, -1)) return false;
      std::this_thread::sleep_for(1s);
      for (int i = 0; i < 1000; ++i) {
        if (!out.Write("t")) return false;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    }
    if (head.path == "/crawling-head") return CrawlHead(out);
    // "/interims": an interim head every 100 ms, and no answer.
    for (int i = 0; i < 50; ++i) {
      if (!out.WriteRaw(interim)) return false;
      std::this_thread::sleep_for(100ms);
    }
    stall.Wait();
    return false;
  });
  ASSERT_FALSE(HasFatalFailure());
  const curl::Pace pace{.window = 300ms, .min_rate = 1024};
  const std::string too_slow = " bytes in 300ms, less than 1024 bytes a second";
  struct Case {
    std::string name, path;
    bool answers_only;
    std::chrono::milliseconds idle_limit;
    std::string want;  // empty: the whole body arrives; else the end of the error
  } cases[] = {
      {"a chunked head at once, the body after three windows", "/early-chunked", true, 0ms, ""},
      {"a declared head at once, the body after three windows", "/early-declared", true, 0ms, ""},
      {"an interim head at once, the answer after three windows", "/interim", true, 0ms, ""},
      {"a head at once, then a body that trickles", "/early-trickle", true, 0ms, too_slow},
      {"a head at a crawl", "/crawling-head", true, 0ms, too_slow},
      {"the whole transfer: an interim head at once, the answer after three windows", "/interim",
       false, 0ms, ""},
      {"interim heads every 100 ms, no answer", "/interims", true, 300ms,
       ": no byte for 300ms, the request's idle limit"},
      {"100, 102 and 103 in a row, a head after three windows, the body after three more",
       "/interims-then-early", true, 0ms, ""},
      {"a head at once, then silence past the idle limit", "/early-chunked", true, 300ms,
       ": no byte for 300ms, the request's idle limit"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req{.url = Base(*stalling.server) + tc.path,
                .idle_limit = tc.idle_limit,
                .pace = std::make_shared<PaceMeter>(pace, tc.answers_only)};
    auto [ctx, cancel] = Bg().WithTimeout(20s);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = Call(c, std::move(req), ctx);
    const auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body, std::string(100, 'b'));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().ends_with(tc.want)) << got.error().Message();
    // Within a window or two of the answer's first byte, or at the limit: long before the
    // server would end by itself.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
}

// An upload counts what its peer took, not what went into the kernel's buffers: a body that the
// socket's send queue takes whole is handed over at once, and a server that reads it slowly but
// steadily, above the pace, keeps the transfer above its pace and within its idle limit however
// long it takes; one that stops reading ends it within a window and the limit.
TEST(Transport, AnUploadIsJudgedByWhatThePeerTook) {
  using namespace std::chrono_literals;
  constexpr std::size_t kRate = std::size_t{1} << 20;
  const curl::Pace pace{.window = 500ms, .min_rate = kRate / 4};
  struct Case {
    std::string name;
    std::size_t read_at_most;
    std::chrono::milliseconds idle_limit;
    bool paced;
  } cases[] = {
      {"read steadily, paced", SIZE_MAX, 0ms, true},
      {"read steadily, with an idle limit", SIZE_MAX, 1s, false},
      {"no more read after a second, paced, with an idle limit", kRate, 1s, true},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::platform::testing::SlowReader server(kRate, tc.read_at_most);
    Request req{.method = "PUT", .url = server.URL(), .idle_limit = tc.idle_limit,
                .pace = tc.paced ? std::make_shared<PaceMeter>(pace) : nullptr};
    // Two seconds of reading.
    req.SetBody(std::string(2 * kRate, 'u'));
    const auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Bg().WithTimeout(20s);
    auto got = Call(c, std::move(req), ctx);
    const auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    if (tc.read_at_most == SIZE_MAX) {
      EXPECT_TRUE(got) << got.error().Message();
      EXPECT_GE(took, 1s);
      continue;
    }
    ASSERT_FALSE(got);
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.ends_with(fmt::format(" bytes in 500ms, less than {} bytes a second", kRate / 4)) ||
                msg.ends_with(": no byte for 1s, the request's idle limit"))
        << msg;
    // It stopped after a second of reading: within a window and the limit from then.
    EXPECT_LT(took, 1s + pace.window + tc.idle_limit + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// An upload under an idle limit alone whose peer takes it slowly but steadily, with the send
// queue full far longer than the limit (the whole body goes into the kernel at once), is not
// idle: what the peer acknowledges, and on the loopback what its reader reads, is its bytes, on
// a fresh connection and on one an earlier request used, whose queue counts afresh. A peer that
// reads nothing more fails at the limit. Scaled from 256 KiB at 1.5 KB a second under a limit of
// 60 s: as many bytes a limit, each limit a second.
TEST(Transport, AnUploadThePeerKeepsTakingIsNotIdle) {
  using namespace std::chrono_literals;
  const auto limit = 1s;
  constexpr std::size_t kRate = 1500 * 60;
  constexpr std::size_t kBody = std::size_t{256} << 10;
  // A small receive buffer announces room as often as over a network. A large one holds more
  // than a loopback segment of 64 KiB: its kernel acknowledges the body's first part at once and
  // then announces no room for longer than the limit while its reader reads on.
  constexpr int kSmall = 16 << 10, kLarge = 128 << 10;
  // The loopback in IPv6's spelling of an IPv4 address: an IPv6 socket to the same reader.
  constexpr bool kMapped = true;
  struct Case {
    std::string name;
    bool reused;
    std::size_t read_at_most;
    int receive_buffer;
    bool mapped = false;
  } cases[] = {
      {"a fresh connection, read steadily", false, SIZE_MAX, kSmall},
      {"a connection an upload used before, read steadily", true, SIZE_MAX, kSmall},
      {"a fresh connection, no more read after 64 KiB", false, std::size_t{64} << 10, kSmall},
      {"a connection an upload used before, no more read after 64 KiB", true, std::size_t{64} << 10, kSmall},
      {"a fresh connection to a large receive buffer, read steadily", false, SIZE_MAX, kLarge},
      {"a used connection to a large receive buffer, read steadily", true, SIZE_MAX, kLarge},
      {"a fresh connection to a large receive buffer, no more read after 64 KiB", false,
       std::size_t{64} << 10, kLarge},
      {"::ffff:127.0.0.1, a fresh connection to a large receive buffer, read steadily", false, SIZE_MAX,
       kLarge, kMapped},
      {"::ffff:127.0.0.1, a used connection to a large receive buffer, read steadily", true, SIZE_MAX,
       kLarge, kMapped},
      {"::ffff:127.0.0.1, a fresh connection to a large receive buffer, no more read after 64 KiB", false,
       std::size_t{64} << 10, kLarge, kMapped},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::platform::testing::SlowReader server(kRate, tc.read_at_most, tc.receive_buffer, /*keep_alive=*/true);
    std::string url = server.URL();
    if (tc.mapped) url.replace(url.find("127.0.0.1"), 9, "[::ffff:127.0.0.1]");
    Client c;
    auto [ctx, cancel] = Bg().WithTimeout(30s);
    if (tc.reused) {
      Request first{.method = "PUT", .url = url, .idle_limit = limit};
      first.SetBody(std::string(std::size_t{32} << 10, 'f'));
      auto got = Call(c, std::move(first), ctx);
      ASSERT_TRUE(got) << got.error().Message();
    }
    Request req{.method = "PUT", .url = url, .idle_limit = limit};
    req.SetBody(std::string(kBody, 'u'));
    const auto t0 = std::chrono::steady_clock::now();
    auto got = Call(c, std::move(req), ctx);
    const auto took = std::chrono::steady_clock::now() - t0;
    cancel();
    EXPECT_EQ(server.Accepted(), 1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (tc.read_at_most == SIZE_MAX) {
      EXPECT_TRUE(got) << got.error().Message() << " after " << ms << " ms";
      // The reader takes the body in no less than its time: longer than the limit twice.
      EXPECT_GE(took, 2 * limit);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("Put \"{}\": no byte for 1s, the request's idle limit", url));
    // At the limit after the reader stopped, long before the deadline.
    EXPECT_LT(took, 10s) << ms << " ms";
  }
}

// A read that failed (its idle limit passed, its pace fell short) ends the exchange: the next
// read gives the same error at once instead of waiting out the limit again.
TEST(Transport, AFailedReadEndsTheExchange) {
  using namespace std::chrono_literals;
  StallingServer stalling;
  stalling.Start([&](const HttpRequest&, testing::server::BodyStream&, testing::server::ResponseStream& out) {
    out.WriteHead(200, "", {}, 100000);
    out.Write(std::string(1000, 'h'));
    stalling.stall.Wait();
    return false;
  });
  ASSERT_FALSE(HasFatalFailure());
  auto& server = stalling.server;
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "idle limit");
    Request req{.url = Base(*server) + "/"};
    if (paced)
      req.pace = std::make_shared<PaceMeter>(curl::Pace{.window = 300ms, .min_rate = 1024 * 1024});
    else
      req.idle_limit = 300ms;
    Client c;
    auto resp = c.Send(Bg(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::string buf(4096, '\0');
    std::size_t got = 0;
    errors::Result<std::size_t> n = std::size_t{0};
    while ((n = (*resp)->Read(buf.data(), buf.size())) && *n > 0) got += *n;
    ASSERT_FALSE(n);
    EXPECT_EQ(got, 1000u);
    const auto t0 = std::chrono::steady_clock::now();
    auto again = (*resp)->Read(buf.data(), buf.size());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), n.error().Message());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  }
}

// A server that closes a kept connection after taking a request whose body cannot be sent
// again: the call fails saying so, not with libcurl's words for the body it could not rewind.
TEST(Transport, AKeptConnectionClosedWithoutAnAnswer) {
  auto sock = ::platform::testing::BindLoopback();
  ASSERT_GE(sock.fd, 0);
  std::thread server([fd = sock.fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    // The first request answered and its connection kept; the second taken and not answered.
    std::string head = ::platform::testing::ReadRequestHead(c);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    [[maybe_unused]] ssize_t w = ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    // The whole of it, to the chunked body's last chunk, before the connection goes.
    head = ::platform::testing::ReadRequestHead(c);
    char buf[4096];
    while (head.find("\r\n0\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, std::size_t(n));
    }
    ::close(c);
  });
  const std::string url = fmt::format("http://127.0.0.1:{}/sdk", sock.port);
  Client c;
  auto first = Call(c, Request{.url = url});
  ASSERT_TRUE(first) << first.error().Message();
  Request post{.method = "POST", .url = url};
  post.body = Stream("<envelope/>", 100);
  auto second = Call(c, std::move(post));
  server.join();
  ::close(sock.fd);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), fmt::format("Post \"{}\": the server closed the connection without answering", url));
}

/// What a gzip body of mib MiB of zeros is on the wire: one member of 1 MiB of them, repeated.
std::string ZerosGzipped(int mib) {
  const std::string member = testing::server::Gzip(std::string(1 << 20, '\0'));
  std::string out;
  for (int i = 0; i < mib; ++i) out += member;
  return out;
}

// gzip is decoded as the caller reads: a body that decodes to far more than it is (a bomb) is
// read in little memory, and a body read whole stops at the limit with an error saying it is the
// decoded size. A request with a range asks for no encoding, and an answer encoded anyway, or
// in another encoding, comes as it is, its encoding in the head.
TEST(Transport, GzipIsDecodedAsItIsRead) {
  const std::string member = testing::server::Gzip("packed text");
  const std::string bomb = ZerosGzipped(1024);  // 1 GiB decoded, about 1 MiB sent
  auto s = HttpServer::Start(
      HttpServerOptions{},
      testing::server::StreamHandler([&](const HttpRequest& head, testing::server::BodyStream&,
                                         testing::server::ResponseStream& out) {
        std::string body = member;
        std::string encoding = "gzip";
        if (head.path == "/bomb") body = bomb;
        if (head.path == "/two") body = member + testing::server::Gzip(" and more");
        if (head.path == "/cut") body = member.substr(0, member.size() - 6);
        if (head.path == "/trailing") body = member + "junk";
        if (head.path == "/br") encoding = "br";
        out.WriteHead(200, "", {{"Content-Encoding", encoding}},
                      head.path == "/chunked" ? -1 : std::int64_t(body.size()));
        for (std::size_t at = 0; at < body.size(); at += 65536)
          if (!out.Write(std::string_view(body).substr(at, 65536))) return false;
        return out.End() && false;
      }));
  ASSERT_TRUE(s) << s.error().Message();
  const std::string base = Base(**s);
  Client c;
  struct Case {
    std::string name, path;
    bool range = false;
    std::string want;  // the body, or the error
    bool uncompressed = true;
  } cases[] = {
      {"one member", "/one", false, "packed text"},
      {"chunked", "/chunked", false, "packed text"},
      {"two members", "/two", false, "packed text and more"},
      {"a member cut short", "/cut", false, "Get \"" + base + "/cut\": gzip: unexpected EOF"},
      {"trailing bytes that are no member", "/trailing", false,
       "Get \"" + base + "/trailing\": gzip: incorrect header check"},
      {"a range answered encoded anyway", "/one", true, member, false},
      {"another encoding", "/br", false, member, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req{.url = base + tc.path};
    if (tc.range) req.header.Set("Range", "bytes=0-");
    auto got = Call(c, req);
    if (!got) {
      EXPECT_EQ(got.error().Message(), tc.want);
      continue;
    }
    EXPECT_EQ(got->body, tc.want);
    EXPECT_EQ(got->uncompressed, tc.uncompressed);
    EXPECT_EQ(got->header.Has("Content-Encoding"), !tc.uncompressed);
  }
  auto whole = c.Do(Bg(), Request{.url = base + "/bomb"}, [](Response& r) -> errors::Status {
    auto all = r.ReadAll(std::size_t{1} << 20);
    if (!all) return errors::Fail(all.error());
    return {};
  });
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Message(), "decompressed response body larger than 1048576 bytes");

  // The bomb read to its end by a reader that takes its time: nothing decoded piles up.
  const auto read = ::platform::testing::RunInChild([&] {
    std::uint64_t total = 0;
    auto st = c.Do(Bg(), Request{.url = base + "/bomb"}, [&](Response& r) -> errors::Status {
      std::string buf(1 << 16, '\0');
      for (;;) {
        auto n = r.Read(buf.data(), buf.size());
        if (!n) return errors::Fail(n.error());
        if (*n == 0) return {};
        total += *n;
      }
    });
    return st && total == std::uint64_t{1} << 30;
  });
  const auto idle = ::platform::testing::RunInChild([] { return true; });
  EXPECT_TRUE(read.ok);
  if (::platform::testing::BoundHolds("peak memory")) {
    EXPECT_LT(read.peak_bytes - idle.peak_bytes, 32ll << 20)
        << read.peak_bytes << " at the peak, " << idle.peak_bytes << " without the read";
  }
}

// A server that answers every connection with the same raw bytes and closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    auto sock = ::platform::testing::BindLoopback();
    fd_ = sock.fd;
    port_ = sock.port;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ::platform::testing::ReadRequestHead(c);
        [[maybe_unused]] ssize_t w = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  std::string reply_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST(Transport, FailuresMidwayReachTheCaller) {
  RawServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  RawServer bad_gzip("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!");
  RawServer early_hints("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Final: 1\r\n\r\nbody");
  auto echo = Serve([](const HttpRequest& r) { return HttpResponse{.body = r.body}; });
  Client c;

  auto got = Call(c, Request{.url = short_body.URL()});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(fmt::format("Get \"{}\": ", short_body.URL()))) << got.error().Message();

  got = Call(c, Request{.url = bad_gzip.URL()});
  ASSERT_FALSE(got);

  got = Call(c, Request{.url = early_hints.URL()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->code, 200);
  EXPECT_EQ(got->body, "body");
  EXPECT_EQ(got->header.Get("X-Final"), "1");
  EXPECT_FALSE(got->header.Has("Link"));

  // A body that fails ends the request with its error; a handler's error comes back as it is.
  const errors::Error disk = errors::New("read /dev/sdz: input/output error");
  Request failing{.method = "POST", .url = Base(*echo) + "/"};
  failing.body = [&, sent = false](char* buf, std::size_t) mutable -> errors::Result<std::size_t> {
    if (sent) return errors::Fail(disk);
    sent = true;
    buf[0] = 'x';
    return std::size_t{1};
  };
  got = Call(c, failing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), disk)) << got.error().Message();

  const errors::Error mine = errors::New("handler says no");
  auto st = c.Do(Bg(), Request{.url = Base(*echo) + "/"}, [&](Response&) -> errors::Status { return errors::Fail(mine); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), mine);
}

// A body whose declared length is past the limit is refused before any of it is read, with the
// error the limit gives a body that grows past it (a chunked one, or one uncompressed here);
// answers that have no body whatever their length says, the part already read, and the encoded
// length of a body decoded here (a zlib one) do not count.
TEST(Transport, ReadAllRefusesADeclaredLengthPastTheLimitUpFront) {
  const std::string refused = "response body larger than 100 bytes";
  const std::string hundred(100, 'x');
  // hundred as zlib data in one stored block: 111 bytes on the wire, 100 once decoded.
  std::string deflated = std::string("\x78\x01\x01\x64\x00\x9b\xff", 7) + hundred;
  {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : hundred) a = (a + c) % 65521, b = (b + a) % 65521;
    for (int shift : {24, 16, 8, 0}) deflated += char(((b << 16 | a) >> shift) & 0xff);
  }
  struct Case {
    std::string name, method, reply;
    std::size_t read_first = 0;
    std::string want;  // the body, or the error
  };
  const Case cases[] = {
      {"declared past the limit, body cut short", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nshort", 0, refused},
      {"declared past what 64 bits hold", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nshort", 0, refused},
      {"declared at the limit", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + hundred, 0, hundred},
      {"past the limit, the rest within it", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 110\r\n\r\n0123456789" + hundred, 10, hundred},
      {"chunked past the limit", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + hundred + "x\r\n0\r\n\r\n", 0, refused},
      {"a head answer has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", 0, ""},
      {"not modified has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000000\r\n\r\n", 0, ""},
      {"declared past the limit, decoded within it", "GET",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " + std::to_string(deflated.size()) + "\r\n\r\n" +
           deflated,
       0, hundred},
  };
  for (const auto& c : cases) {
    RawServer server(c.reply);
    std::string got;
    auto st = Client().Do(Bg(), Request{.method = c.method, .url = server.URL()}, [&](Response& r) -> errors::Status {
      std::string skipped(c.read_first, '\0');
      for (std::size_t at = 0; at < c.read_first;) {
        auto n = r.Read(skipped.data() + at, c.read_first - at);
        if (!n) return errors::Fail(n.error());
        if (*n == 0) return errors::Fail(errors::New("body ended early"));
        at += *n;
      }
      auto all = r.ReadAll(100);
      if (!all) return errors::Fail(all.error());
      got = *all;
      return {};
    });
    EXPECT_EQ(st ? got : st.error().Message(), c.want) << c.name;
  }
}

// A reader set on the response stands between the transport and Read/ReadAll: it sees exactly
// what they hand out, in order, and ReadAll's bound still counts what it passes on.
TEST(Transport, AResponseReaderTakesTheBody) {
  auto server = Serve([](const HttpRequest&) { return HttpResponse{.body = std::string(40000, 'b') + "end"}; });
  struct Case {
    std::string name;
    std::size_t first;  // read with Read before ReadAll
    std::size_t limit;
    std::string want;  // what ReadAll gave, or its error
  } cases[] = {
      {"whole", 0, 1 << 20, std::string(40000, 'b') + "end"},
      {"a piece, then the rest", 5, 1 << 20, std::string(39995, 'b') + "end"},
      {"past the bound", 0, 100, "response body larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen, handed;
    auto st = Client().Do(Bg(), Request{.url = Base(*server)}, [&](Response& r) -> errors::Status {
      r.reader = [&r, &seen](char* buf, std::size_t n) -> errors::Result<std::size_t> {
        auto k = r.ReadTransport(buf, std::min<std::size_t>(n, 1000));
        if (k) seen.append(buf, *k);
        return k;
      };
      std::string first(c.first, '\0');
      if (c.first) {
        auto n = r.Read(first.data(), c.first);
        if (!n) return errors::Fail(n.error());
        handed.append(first.data(), *n);
      }
      auto all = r.ReadAll(c.limit);
      if (!all) return errors::Fail(all.error());
      handed += *all;
      return {};
    });
    if (st) {
      EXPECT_EQ(handed, std::string(c.first, 'b') + c.want);
      EXPECT_EQ(seen, handed);
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_LE(seen.size(), c.limit + 1000);
    }
  }
}

// A folded line (starting with a blank) continues the field before it; it never passes for a
// field of its own, and a value keeps a non-ASCII space at its end.
TEST(Transport, FoldedLinesAndOddSpacesInAnswerFields) {
  RawServer folded(
      "HTTP/1.1 200 OK\r\nX-Note: a\r\n Location: http://evil/\r\n\tX-Injected: 1\r\n"
      "X-Digest: sha256:ab\xc2\xa0\r\nContent-Length: 2\r\n\r\nok");
  Client c;
  auto got = Call(c, Request{.url = folded.URL()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->code, 200);
  EXPECT_EQ(got->header.Get("X-Note"), "a");
  EXPECT_FALSE(got->header.Has("Location"));
  EXPECT_FALSE(got->header.Has("X-Injected"));
  EXPECT_EQ(got->header.Get("X-Digest"), "sha256:ab\xc2\xa0");
}

// Trailer fields after a chunked body are not fields of the answer's head: they neither add to
// nor replace what the head said.
TEST(Transport, TrailersStayOutOfTheHead) {
  RawServer chunked(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\nContent-Type: text/html\r\nX-Trailer: 1\r\n\r\n");
  Client c;
  std::string body;
  Header after;
  auto st = c.Do(Bg(), Request{.url = chunked.URL()}, [&](Response& r) -> errors::Status {
    auto all = r.ReadAll();
    if (!all) return errors::Fail(all.error());
    body = *all;
    after = r.header;
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(body, "ok");
  EXPECT_FALSE(after.Has("X-Trailer"));
  EXPECT_EQ(after.Values("Content-Type"), std::vector<std::string>{"text/plain"});
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::server::TestPki::Create();
    ASSERT_TRUE(pki);
    auto cert = pki->IssueServer();
    ASSERT_TRUE(cert);
    server_ = Serve([](const HttpRequest&) { return HttpResponse{.body = "secure"}; },
                    HttpServerOptions{.tls = true, .server_cert = *cert});
  }
  errors::Result<Got> Get(TransportOptions o) {
    return Call(Client(std::make_shared<Transport>(std::move(o)), nullptr), Request{.url = Base(*server_, "https") + "/"});
  }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(Tls, UntrustedServerIsRefusedUnlessInsecure) {
  auto got = Get({});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("certificate"), std::string::npos) << got.error().Message();
  got = Get({.insecure_skip_verify = true});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "secure");
}

TEST_F(Tls, VerificationHookDecides) {
  PeerCertificates seen;
  TransportOptions accept{.verify_peer = [&](const PeerCertificates& p) -> errors::Result<PeerTrust> {
    seen = p;
    return PeerTrust::kVerified;
  }};
  auto got = Get(accept);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_FALSE(seen.verified);
  EXPECT_FALSE(seen.verify_error.empty());
  ASSERT_EQ(seen.chain_der.size(), 1u);

  const errors::Error refused = errors::New("thumbprint does not match");
  got = Get({.verify_peer = [&](const PeerCertificates&) -> errors::Result<PeerTrust> { return errors::Fail(refused); }});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), refused)) << got.error().Message();
}

TEST_F(Tls, Http2IsOfferedOnlyOnRequest) {
  for (bool h2 : {false, true}) {
    ASSERT_TRUE(Get({.http2 = h2, .insecure_skip_verify = true}));
    auto offer = server_->Requests().back().alpn_offer;
    EXPECT_EQ(std::find(offer.begin(), offer.end(), "h2") != offer.end(), h2);
    EXPECT_NE(std::find(offer.begin(), offer.end(), "http/1.1"), offer.end());
  }
}

// Without HTTP/2's library, a transport asked to offer HTTP/2 offers HTTP/1.1 alone (a server
// agreeing to HTTP/2 failed the call). In a fresh process the library is hidden from; skipped
// where no mount namespace can be made.
TEST_F(Tls, Http2IsNotOfferedWithoutItsLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    if (!testing::HideFileFromThisProcess(OZV_TEST_LIBNGHTTP2)) return 0;
    auto got = Get({.http2 = true, .insecure_skip_verify = true});
    if (!got || got->body != "secure") return 2;
    const auto offer = server_->Requests().back().alpn_offer;
    return offer == std::vector<std::string>{"http/1.1"} ? 0 : 3;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_)
      if (v)
        setenv(n, v->c_str(), 1);
      else
        unsetenv(n);
  }
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnv, LoopbackNeverAndNoProxyExempts) {
  setenv("HTTP_PROXY", "proxy.example:3128", 1);
  setenv("https_proxy", "http://sproxy.example:3128", 1);
  setenv("NO_PROXY", "skip.example, .corp.example,10.0.0.0/8,port.example:8080", 1);
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://127.9.9.9/", std::nullopt},
      {"https://[::1]:443/", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"http://LOCALHOST:99/", std::nullopt},
      {"http://host.example/", "http://proxy.example:3128"},
      {"https://host.example/", "http://sproxy.example:3128"},
      {"http://skip.example/", std::nullopt},
      {"http://a.skip.example/", std::nullopt},
      {"http://x.corp.example/", std::nullopt},
      {"http://corp.example/", std::nullopt},
      {"http://notcorp.example/", "http://proxy.example:3128"},
      {"http://10.1.2.3/", std::nullopt},
      {"http://11.1.2.3/", "http://proxy.example:3128"},
      {"http://port.example:8080/", std::nullopt},
      {"http://port.example/", "http://proxy.example:3128"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = gourl::Parse(tc.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(ProxyFromEnvironment(*u), tc.want);
  }
}

TEST_F(ProxyEnv, LoopbackCallsIgnoreAProxyThatIsNotThere) {
  auto s = Serve([](const HttpRequest&) { return HttpResponse{.body = "direct"}; });
  const ::platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string dead = fmt::format("http://127.0.0.1:{}", refusing.port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto got = Call(Client(), Request{.url = Base(*s) + "/"});
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "direct");
}

TEST_F(ProxyEnv, AUnixSocketCarriesEveryConnectionAndTheURLNamesTheServer) {
  testing::TempDir dir("http-unix");
  ASSERT_FALSE(dir.path().empty());
  // A folder deep in a tree holds its socket too: its path is longer than a socket address.
  const std::string deep = dir.path() + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  std::filesystem::create_directories(deep);
  // A proxy would only take the requests elsewhere: the socket is the way to the server.
  setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
  for (const std::string& folder : {dir.path(), deep}) {
    SCOPED_TRACE(folder.size());
    const std::string path = folder + "/gateway.sock";
    auto s = Serve([](const HttpRequest& r) { return HttpResponse{.body = r.Header("host") + " " + r.path}; },
                   HttpServerOptions{.unix_socket = path});
    auto t = std::make_shared<Transport>(TransportOptions{.unix_socket = path});
    Client c(t, nullptr);
    for (const std::string url : {"http://brixell.example/folder/x.vmdk", "http://10.1.2.3:8080/y"}) {
      SCOPED_TRACE(url);
      auto got = Call(c, Request{.url = url});
      ASSERT_TRUE(got) << got.error().Message();
      auto u = gourl::Parse(url);
      EXPECT_EQ(got->body, u->host + " " + u->path);
    }
    // Nothing listening there: the dial's failure, as for a refused port.
    Client none(std::make_shared<Transport>(TransportOptions{.unix_socket = folder + "/absent.sock"}), nullptr);
    EXPECT_FALSE(Call(none, Request{.url = "http://brixell.example/"}));
  }
  // A missing folder and a name no socket address holds fail the call with their reason.
  const std::string long_name = deep + "/" + std::string(120, 'n');
  for (const std::string& path : {deep + "/absent/gateway.sock", long_name}) {
    SCOPED_TRACE(path.size());
    Client none(std::make_shared<Transport>(TransportOptions{.unix_socket = path}), nullptr);
    auto got = Call(none, Request{.url = "http://brixell.example/"});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("dial unix " + path + ": "), std::string::npos) << got.error().Message();
  }
}

TEST(Transport, WithoutKeepAlivesEveryRequestHasAConnectionOfItsOwn) {
  auto s = Serve([](const HttpRequest& r) { return HttpResponse{.body = r.Header("connection")}; });
  auto t = std::make_shared<Transport>(TransportOptions{.disable_keep_alives = true});
  Client c(t, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto got = Call(c, Request{.url = Base(*s) + "/"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "close");
  }
  const auto seen = s->Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i].connection, i + 1);
  // The default keeps one connection for them all.
  Client kept;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Call(kept, Request{.url = Base(*s) + "/"}));
  EXPECT_EQ(s->Requests().back().connection, 4);
}

TEST(Transport, ConcurrentCallsShareAtMostOneConnectionEach) {
  auto s = Serve([](const HttpRequest& r) { return HttpResponse{.body = r.Header("x-call")}; });
  Client c;
  constexpr int kThreads = 16, kCalls = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string id = fmt::format("{}-{}", t, i);
        Request req{.method = "POST", .url = Base(*s) + "/"};
        req.header.Set("X-Call", id);
        req.body = Stream(id);
        auto got = Call(c, req);
        if (!got || got->body != id) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(s->accepted(), kThreads);
}

}  // namespace
}  // namespace platform::http
