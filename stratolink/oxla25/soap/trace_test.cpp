// The tracing of calls: which trace files a client's calls ask the provider for, what they hold,
// and that nothing a provider or its sinks do changes a call.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"
#include "platform/testing/server/http_server.h"
#include "stratolink/oxla25/debug/debug.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/soap/trace.h"
#include "stratolink/oxla25/types/records/QueryDateTime.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeBody.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"

namespace stratolink::oxla25::soap {
namespace {

namespace http = ::platform::http;
namespace server = ::platform::testing::server;
using testing::Bg;
using testing::JSONReply;
using testing::Reply;
using testing::Standin;
using testing::StartStandin;

// A provider of named buffers: every sink it gave, by name, in the order asked for.
struct Buffers : debug::Provider {
  // A sink that keeps its data in memory. Its fields have no lock: each file belongs to one call,
  // and the tests read it after that call has returned.
  struct File : debug::WriteCloser {
    std::string data;
    int closes = 0;
    bool failing = false;
    errors::Status Write(std::string_view d) override {
      // Leaves a mark in the data instead of failing, so a late write shows up in the comparisons
      // of contents; it comes before the failing check, so failing sinks are marked as well.
      if (closes) data += "<written after close>";
      if (failing) return errors::Fail(errors::New("no space left on device"));
      data += d;
      return {};
    }
    errors::Status Close() override {
      ++closes;
      if (failing) return errors::Fail(errors::New("no space left on device"));
      return {};
    }
  };
  // kGive hands out working sinks, kFailingSinks sinks whose Write and Close report errors,
  // kRefuse an error instead of a sink, and kNull success with a null pointer.
  enum class Mode { kGive, kFailingSinks, kRefuse, kNull };
  explicit Buffers(Mode m = Mode::kGive) : mode(m) {}

  errors::Result<std::shared_ptr<debug::WriteCloser>> NewFile(std::string_view name) override {
    std::lock_guard lock(mu);
    // Recorded before the mode is looked at, so refused and null files count as asked for; they
    // never enter files, and Get returns null for them.
    names.emplace_back(name);
    if (mode == Mode::kRefuse) return errors::Fail(errors::New("permission denied"));
    if (mode == Mode::kNull) return std::shared_ptr<debug::WriteCloser>();
    auto f = std::make_shared<File>();
    f->failing = mode == Mode::kFailingSinks;
    files[std::string(name)] = f;
    return std::shared_ptr<debug::WriteCloser>(f);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
  std::shared_ptr<File> Get(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = files.find(name);
    return it == files.end() ? nullptr : it->second;
  }

  Mode mode;
  std::mutex mu;
  std::vector<std::string> names;
  std::map<std::string, std::shared_ptr<File>> files;
};

// Installs a provider for the test's scope, and removes it again.
struct Installed {
  // Must stand before the client is made: a client gets its tracing when it is created, and
  // installing a provider later does not add it.
  explicit Installed(std::shared_ptr<debug::Provider> p) { debug::SetProvider(std::move(p)); }
  ~Installed() { debug::SetProvider(nullptr); }
};

std::shared_ptr<Client> SoapClient(Standin& s) {
  auto c = testing::ClientOf(s);
  c->Namespace = "urn:oxla25";
  c->Version = "8.0.3.0";
  return c;
}

const std::string kDateTimeReply = Standin::Envelope(
    "<QueryDateTimeResponse xmlns=\"urn:oxla25\"><returnval>2026-01-02T03:04:05Z</returnval></QueryDateTimeResponse>");

errors::Status QueryDateTime(Client& c) {
  types::QueryDateTimeBody req, res;
  req.Req.emplace(types::QueryDateTime{.This = {.Type = "HostDateTimeSystem", .Value = "dateTimeSystem"}});
  Body out = Body::Of(res);
  auto st = c.RoundTrip(Bg(), Body::Of(req), out);
  // A round trip that succeeded but left no response in res counts as failed, so success here
  // means a result was decoded.
  if (st && !res.Res) return errors::Fail(errors::New("no result"));
  return st;
}

// The client number that the trace files of c's calls carry: made from its first call's files.
std::string ClientNumberOf(Buffers& b, std::size_t names_before) {
  auto names = b.Names();
  if (names.size() <= names_before) return "";
  // Client numbers depend on how many clients the process made earlier, so tests read the number
  // back: "3-0001.req.headers" gives "3". names_before picks the first name asked for after that
  // many others.
  const std::string& first = names[names_before];
  return first.substr(0, first.find('-'));
}

TEST(Trace, ASoapCallWritesItsHeadsAndBodiesAsTheyWent) {
  auto s = StartStandin();
  s->OnMethod("QueryDateTime", Reply{.body = kDateTimeReply});
  auto b = std::make_shared<Buffers>();
  Installed installed(b);
  auto c = SoapClient(*s);
  ASSERT_TRUE(QueryDateTime(*c));
  auto names = b->Names();
  ASSERT_EQ(names.size(), 4u);
  const std::string n = ClientNumberOf(*b, 0) + "-0001.";
  EXPECT_EQ(names, (std::vector<std::string>{n + "req.headers", n + "req.xml", n + "res.headers", n + "res.xml"}));
  // One close each: the heads are closed as soon as they are written, the body sinks when the call
  // ends.
  for (const auto& name : names) EXPECT_EQ(b->Get(name)->closes, 1) << name;

  const server::HttpRequest sent = s->Requests().back();
  // Host comes from the URL and leads the fields; the chunked line stands at the end because the
  // body goes out without a declared length.
  EXPECT_EQ(b->Get(n + "req.headers")->data,
            fmt::format("POST /sdk HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                        "SOAPAction: urn:oxla25/8.0.3.0\r\nUser-Agent: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
                        s->Port(), DefaultUserAgent()));
  EXPECT_EQ(b->Get(n + "req.xml")->data, sent.body) << "the body as the transport sent it";
  const std::string res_head = b->Get(n + "res.headers")->data;
  EXPECT_TRUE(res_head.starts_with("HTTP/1.1 200 OK\r\n")) << res_head;
  EXPECT_NE(res_head.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << res_head;
  EXPECT_TRUE(res_head.ends_with("\r\n\r\n"));
  EXPECT_EQ(b->Get(n + "res.xml")->data, kDateTimeReply);

  // The next call has the next number.
  ASSERT_TRUE(QueryDateTime(*c));
  EXPECT_EQ(b->Names().size(), 8u);
  EXPECT_TRUE(b->Get(ClientNumberOf(*b, 0) + "-0002.res.xml"));
}

// BodyKind wants exactly "application/json" in one of the two fields; the JSON call's request has
// it in neither, so its files end in xml although the reply is JSON.
TEST(Trace, AJSONCallsBodiesAreOfKindXML) {
  auto s = StartStandin();
  s->OnJSON("QueryDateTime", JSONReply{.body = R"("2026-01-02T03:04:05Z")"});
  auto b = std::make_shared<Buffers>();
  Installed installed(b);
  auto c = SoapClient(*s);
  c->UseJSON(true);
  ASSERT_TRUE(QueryDateTime(*c));
  const std::string n = ClientNumberOf(*b, 0) + "-0001.";
  EXPECT_EQ(b->Names(), (std::vector<std::string>{n + "req.headers", n + "req.xml", n + "res.headers", n + "res.xml"}));
  EXPECT_EQ(b->Get(n + "req.xml")->data, s->Requests().back().body);
  EXPECT_EQ(b->Get(n + "res.xml")->data, R"("2026-01-02T03:04:05Z")");
  const std::string head = b->Get(n + "req.headers")->data;
  EXPECT_TRUE(head.starts_with("POST /sdk/oxla25/8.0.3.0/HostDateTimeSystem/dateTimeSystem/QueryDateTime HTTP/1.1\r\n"))
      << head;
  EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", s->Requests().back().body.size())), std::string::npos)
      << head;
}

// The comparison is exact: a charset parameter or a second media type makes the kind xml. An
// Accept that is not JSON does not settle it, as Content-Type is still looked at.
TEST(Trace, TheBodyKindComesFromAcceptOrContentType) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view want;
  } cases[] = {
      {{}, "xml"},
      {{{"Accept", "application/json"}}, "json"},
      {{{"Content-Type", "application/json"}}, "json"},
      {{{"Accept", "text/xml"}, {"Content-Type", "application/json"}}, "json"},
      {{{"Content-Type", "application/json; charset=utf-8"}}, "xml"},
      {{{"Accept", "application/json, text/plain"}}, "xml"},
      {{{"Content-Type", "text/xml"}}, "xml"},
  };
  for (const auto& tc : cases) {
    http::Header h;
    for (const auto& [k, v] : tc.fields) h.Add(k, v);
    EXPECT_EQ(BodyKind(h), tc.want) << (tc.fields.empty() ? "" : tc.fields[0].second);
  }
}

// Requests through Do: one without body, one read only in part, one to a port that refuses.
TEST(Trace, SinksOfRequestsWithoutBodyPartlyReadRepliesAndRefusedConnections) {
  // The reply is declared JSON for all requests here, which shows that the kind of the response
  // file follows the request and not the reply.
  auto srv = server::HttpServer::Start(
      {}, [](const server::HttpRequest&) { return server::HttpResponse{.content_type = "application/json", .body = std::string(5000, 'r')}; });
  ASSERT_TRUE(srv);
  auto b = std::make_shared<Buffers>();
  Installed installed(b);
  auto u = ::platform::gourl::Parse(fmt::format("http://127.0.0.1:{}/sdk", (*srv)->port()));
  auto c = Client::New(*u, false);

  // A GET without body, whose handler reads 7 bytes of the reply.
  http::Request get{.url = fmt::format("http://127.0.0.1:{}/sdk/x?y=1", (*srv)->port())};
  get.header.Set("Accept", "application/json");
  ASSERT_TRUE(c->Do(Bg(), get, [](http::Response& resp) -> errors::Status {
    char buf[7];
    // One read may return fewer bytes than asked for, so the loop goes on until 7 are there; a
    // reply ending earlier fails the call.
    for (std::size_t at = 0; at < sizeof buf;) {
      auto n = resp.Read(buf + at, sizeof buf - at);
      if (!n || *n == 0) return errors::Fail(errors::New("short"));
      at += *n;
    }
    return {};
  }));
  const std::string n = ClientNumberOf(*b, 0) + "-0001.";
  EXPECT_EQ(b->Names(), (std::vector<std::string>{n + "req.headers", n + "req.json", n + "res.headers", n + "res.json"}));
  // The sink is opened and closed even though there is nothing to send, so an empty file stands
  // for a request without body.
  EXPECT_EQ(b->Get(n + "req.json")->data, "");
  EXPECT_EQ(b->Get(n + "req.json")->closes, 1);
  EXPECT_EQ(b->Get(n + "res.json")->data, "rrrrrrr") << "exactly what the handler read";
  EXPECT_TRUE(b->Get(n + "req.headers")->data.starts_with("GET /sdk/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_EQ(b->Get(n + "req.headers")->data.find("Content-Length"), std::string::npos);

  // A handler that reads all but fails: the sink holds all it read, and is closed.
  auto st = c->Do(Bg(), http::Request{.url = get.url}, [](http::Response& resp) -> errors::Status {
    auto all = resp.ReadAll();
    if (!all) return errors::Fail(all.error());
    return errors::Fail(errors::New("handler says no"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "handler says no");
  const std::string m = ClientNumberOf(*b, 0) + "-0002.";
  EXPECT_EQ(b->Get(m + "res.xml")->data, std::string(5000, 'r'));
  for (const auto& name : b->Names()) EXPECT_EQ(b->Get(name)->closes, 1) << name;

  // A port that refuses: the request's files are there and closed, the response's never asked.
  ::platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  auto ru = ::platform::gourl::Parse(fmt::format("http://127.0.0.1:{}/sdk", refusing.port()));
  auto refused = Client::New(*ru, false);
  refused->Namespace = "urn:oxla25";
  // The refused client is a new one with its own number, so the names before it are counted and
  // its number is read from the first name after them.
  const std::size_t before = b->Names().size();
  EXPECT_FALSE(QueryDateTime(*refused));
  auto names = b->Names();
  // Two names instead of four: DebugRequest ran before the connection was refused, and
  // DebugResponse had no response to work on.
  ASSERT_EQ(names.size(), before + 2);
  const std::string r = ClientNumberOf(*b, before) + "-0001.";
  EXPECT_EQ(names[before], r + "req.headers");
  EXPECT_EQ(names[before + 1], r + "req.xml");
  EXPECT_TRUE(b->Get(r + "req.headers")->data.starts_with("POST /sdk HTTP/1.1\r\n"));
  for (const auto& name : names) EXPECT_EQ(b->Get(name)->closes, 1) << name;
}

// A provider that refuses, gives no sink or gives sinks that fail: every call comes out as it
// does untraced.
TEST(Trace, FailingProvidersAndSinksChangeNoOutcome) {
  auto s = StartStandin();
  s->OnMethod("QueryDateTime", Reply{.body = kDateTimeReply});
  s->OnJSON("QueryDateTime", JSONReply{.body = R"("2026-01-02T03:04:05Z")"});
  s->OnMethod("RetrieveServiceContent", Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "denied")});
  // Makes a new client in each run, since whether a client is traced is fixed when it is made. It
  // covers a good SOAP reply, a fault with status 500 and a JSON call; for the fault the full
  // message is kept, so a changed error text would show too.
  auto outcomes = [&] {
    auto c = SoapClient(*s);
    std::vector<std::string> got;
    got.push_back(QueryDateTime(*c) ? "ok" : "failed");
    types::RetrieveServiceContentBody req, res;
    req.Req.emplace(types::RetrieveServiceContent{.This = {.Type = "ServiceInstance", .Value = "ServiceInstance"}});
    Body out = Body::Of(res);
    auto st = c->RoundTrip(Bg(), Body::Of(req), out);
    got.push_back(st ? "ok" : st.error().Message());
    c->UseJSON(true);
    got.push_back(QueryDateTime(*c) ? "ok" : "failed");
    return got;
  };
  // The baseline has to be taken before a provider is installed; the traced runs are compared
  // against it, and the assertion makes sure it holds the expected outcomes rather than three
  // failures.
  const std::vector<std::string> untraced = outcomes();
  ASSERT_EQ(untraced, (std::vector<std::string>{"ok", "ServerFaultCode: denied", "ok"}));
  for (auto mode : {Buffers::Mode::kFailingSinks, Buffers::Mode::kRefuse, Buffers::Mode::kNull}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto b = std::make_shared<Buffers>(mode);
    Installed installed(b);
    EXPECT_EQ(outcomes(), untraced);
    // 3 calls of 4 files each: a refused or failing file does not stop the later ones from being
    // asked for, and the 500 reply gets its response files as well.
    EXPECT_EQ(b->Names().size(), 12u) << "every file was asked for";
  }
}

TEST(Trace, AClientMadeWithoutProviderIsNeverTraced) {
  auto s = StartStandin();
  s->OnMethod("QueryDateTime", Reply{.body = kDateTimeReply});
  auto b = std::make_shared<Buffers>();
  // Clears the provider explicitly, so the first client is made without one whatever ran earlier.
  debug::SetProvider(nullptr);
  auto before = SoapClient(*s);
  ASSERT_TRUE(QueryDateTime(*before));
  Installed installed(b);
  ASSERT_TRUE(QueryDateTime(*before));
  EXPECT_TRUE(b->Names().empty());
  // A client made while one is installed stays traced when it is removed: the files go nowhere.
  auto traced = SoapClient(*s);
  // Removes the provider while installed is still in scope; its destructor then sets null a second
  // time, which changes nothing.
  debug::SetProvider(nullptr);
  ASSERT_TRUE(QueryDateTime(*traced));
  EXPECT_TRUE(b->Names().empty());
}

TEST(Trace, ConcurrentCallsGetDistinctNumbers) {
  auto s = StartStandin();
  s->OnMethod("QueryDateTime", Reply{.body = kDateTimeReply});
  auto b = std::make_shared<Buffers>();
  Installed installed(b);
  auto c = SoapClient(*s);
  // 8 threads of 25 calls share one client, giving calls 1 to 200 and 800 names.
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (!QueryDateTime(*c)) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  std::set<std::string> names;
  for (const auto& name : b->Names()) EXPECT_TRUE(names.insert(name).second) << name << " asked twice";
  const std::string cn = ClientNumberOf(*b, 0);
  // Going through 1 to 200 shows that no number was skipped; with the size check at the end,
  // nothing besides these names was asked for.
  for (int rn = 1; rn <= kThreads * kCalls; ++rn)
    for (const char* suffix : {"req.headers", "req.xml", "res.headers", "res.xml"}) {
      const std::string name = fmt::format("{}-{:04}.{}", cn, rn, suffix);
      ASSERT_TRUE(names.contains(name)) << name;
      EXPECT_EQ(b->Get(name)->closes, 1) << name;
    }
  EXPECT_EQ(names.size(), std::size_t{4 * kThreads * kCalls});
}

// The numbers of clients count from the start of the process: a process of its own shows the
// first client's first call, a client made without provider, and the 10,000th call of the third.
TEST(Trace, NumbersCountFromTheStartOfTheProcess) {
  // The variable tells parent and child apart: it makes this test skip in the child, and
  // InAFreshProcess skip everywhere else.
  if (getenv("SOAP_TRACE_TEST_CHILD")) GTEST_SKIP() << "runs in the parent only";
  // The path names this process by its pid because system runs a shell, in which /proc/self/exe
  // would be the shell. The child's output is thrown away; to see why it failed, run the filter by
  // hand with the variable set.
  const std::string cmd = "SOAP_TRACE_TEST_CHILD=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=Trace.InAFreshProcess >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(Trace, InAFreshProcess) {
  // Relies on no client having been made earlier in the process, or the first one would not be
  // number 1.
  if (!getenv("SOAP_TRACE_TEST_CHILD")) GTEST_SKIP() << "runs in a child of its own only";
  auto srv = server::HttpServer::Start({}, [](const server::HttpRequest&) {
    return server::HttpResponse{.content_type = "text/xml", .body = "<ok/>"};
  });
  ASSERT_TRUE(srv);
  auto u = ::platform::gourl::Parse(fmt::format("http://127.0.0.1:{}/sdk", (*srv)->port()));
  auto get = [&](Client& c) {
    return c.Do(Bg(), http::Request{.url = fmt::format("http://127.0.0.1:{}/sdk", (*srv)->port())},
                [](http::Response& resp) -> errors::Status {
                  auto all = resp.ReadAll();
                  if (!all) return errors::Fail(all.error());
                  return {};
                });
  };
  auto b = std::make_shared<Buffers>();
  {
    Installed installed(b);
    auto first = Client::New(*u, false);
    ASSERT_TRUE(get(*first));
    EXPECT_EQ(b->Names(),
              (std::vector<std::string>{"1-0001.req.headers", "1-0001.req.xml", "1-0001.res.headers", "1-0001.res.xml"}));
    EXPECT_EQ(b->Get("1-0001.res.xml")->data, "<ok/>");
  }
  // Made after the block removed the provider: it is untraced but takes number 2, so the next
  // client is 3.
  auto second = Client::New(*u, false);
  ASSERT_TRUE(get(*second));
  EXPECT_EQ(b->Names().size(), 4u) << "no file asked for without provider";
  Installed installed(b);
  auto third = Client::New(*u, false);
  // Enough calls to pass from four digits to five, so the padding is seen to widen the name
  // instead of cutting or wrapping the number.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(get(*third)) << i;
  EXPECT_TRUE(b->Get("3-0001.req.headers"));
  EXPECT_TRUE(b->Get("3-9999.res.xml"));
  EXPECT_TRUE(b->Get("3-10000.req.headers"));
  EXPECT_EQ(b->Get("3-10000.res.xml")->data, "<ok/>");
  EXPECT_EQ(b->Names().size(), 4u + 40000u);
}

}  // namespace
}  // namespace stratolink::oxla25::soap
