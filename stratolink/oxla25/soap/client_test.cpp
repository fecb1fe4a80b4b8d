#include "stratolink/oxla25/soap/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "platform/testing/bounds.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/testing.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/Action.gen.h"
#include "stratolink/oxla25/types/records/AnswerVM.gen.h"
#include "stratolink/oxla25/types/records/AnswerVMBody.gen.h"
#include "stratolink/oxla25/types/records/AnswerVMResponse.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/records/CancelTask.gen.h"
#include "stratolink/oxla25/types/records/CancelTaskBody.gen.h"
#include "stratolink/oxla25/types/records/CreateSnapshot_Task.gen.h"
#include "stratolink/oxla25/types/records/CreateSnapshot_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/CurrentTime.gen.h"
#include "stratolink/oxla25/types/records/Destroy_Task.gen.h"
#include "stratolink/oxla25/types/records/Destroy_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/Destroy_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/HostConfigInfo.gen.h"
#include "stratolink/oxla25/types/records/ID.gen.h"
#include "stratolink/oxla25/types/records/InvalidLogin.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/NotFoundFault.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/Permission.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTime.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeBody.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveSnapshot_Task.gen.h"
#include "stratolink/oxla25/types/records/RemoveSnapshot_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExBody.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValue.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValueBody.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineConfigSpec.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/testpackage.h"

namespace stratolink::oxla25::soap {
namespace {

namespace http = ::platform::http;
namespace gourl = ::platform::gourl;
namespace rt = ::platform::rtype;
using ::platform::context::Context;
using testing::Reply;
using testing::Standin;

using testing::Bg;
using testing::Started;
using testing::StartStandin;

gourl::URL MustParse(std::string_view text) {
  auto u = gourl::Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : gourl::URL{};
}

// A post of a small envelope through Do; the reply body comes back.
errors::Result<std::string> Post(Client& c, const std::string& method, const Context& ctx = Bg()) {
  http::Request req{.method = "POST", .url = c.URL().scheme + "://" + c.URL().host + c.URL().path};
  req.header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  // Streamed without length, as envelopes are.
  auto envelope = std::make_shared<std::string>("<Envelope><Body><" + method + "/></Body></Envelope>");
  req.body = [envelope](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    std::size_t k = std::min(n, envelope->size());
    std::memcpy(buf, envelope->data(), k);
    envelope->erase(0, k);
    return k;
  };
  std::string body;
  auto st = c.Do(ctx, req, [&](http::Response& resp) -> errors::Status {
    if (resp.status_code != 200 && resp.status_code != 500) return errors::Fail(NewStatusError(req, resp));
    auto b = resp.ReadAll();
    if (!b) return errors::Fail(b.error());
    body = *b;
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return body;
}

// Reads a reply envelope by its tokens: the fault's code and string when its Body holds one.
struct Decoded {
  int calls = 0;
  std::string body;
};

ReplyDecoder TokenDecoder(Decoded& out) {
  return [&out](http::Response& resp) -> errors::Result<std::shared_ptr<const Fault>> {
    ++out.calls;
    auto body = resp.ReadAll();
    if (!body) return errors::Fail(body.error());
    out.body = *body;
    xml::Decoder dec(*body);
    std::vector<std::string> path;
    std::shared_ptr<Fault> fault;
    std::string text;
    for (;;) {
      auto tok = dec.Token();
      if (!tok) {
        if (errors::Is(tok.error(), xml::EndOfInput()) && path.empty()) return std::shared_ptr<const Fault>(fault);
        return errors::Fail(tok.error());
      }
      if (auto* start = std::get_if<xml::StartElement>(&*tok)) {
        path.push_back(start->Name.Local);
        text.clear();
        if (path.size() == 3 && path[1] == "Body" && path[2] == "Fault") fault = std::make_shared<Fault>();
      } else if (auto* chars = std::get_if<xml::CharData>(&*tok)) {
        text += chars->Data;
      } else if (std::holds_alternative<xml::EndElement>(*tok)) {
        if (fault && path.size() == 4 && path[3] == "faultcode") fault->Code = text;
        if (fault && path.size() == 4 && path[3] == "faultstring") fault->String = text;
        path.pop_back();
      }
    }
  };
}

// Makes calls calls on each of threads threads at once; call(t, i) makes call i of thread t and
// tells whether it went right. How many went wrong.
int CallConcurrently(int threads, int calls, const std::function<bool(int t, int i)>& call) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i)
        if (!call(t, i)) ++wrong;
    });
  for (auto& th : running) th.join();
  return wrong;
}

const std::string kCurrentTime =
    "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<brixaSessionCookie>s1</brixaSessionCookie><operationID>op-1</operationID></Header><Body><CurrentTime "
    "xmlns=\"urn:oxla25\"><_this type=\"ServiceInstance\">ServiceInstance</_this></CurrentTime></Body></Envelope>";

// A stand-in that does not start ends the test with the reason, not with a null stand-in used.
TEST(Standin, AFailedStartThrowsItsReason) {
  try {
    Started(errors::Fail(errors::Errorf("no port left")));
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no port left"), std::string::npos) << e.what();
  }
  auto s = StartStandin();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->Port(), 0);
}

TEST(PostEnvelope, SendsDeclarationEnvelopeAndHeadersStreamed) {
  auto s = StartStandin();
  s->OnMethod("CurrentTime", Reply{.body = Standin::Envelope("<CurrentTimeResponse xmlns=\"urn:oxla25\"/>")});
  auto c = Client::New(MustParse(s->URL()), false);
  c->Namespace = "urn:oxla25";
  c->Version = "8.0.3.0";
  Decoded d;
  Header action;
  action.Action = "urn:pbm/2.0";
  for (const Header& h : {Header{}, action}) ASSERT_TRUE(c->PostEnvelope(Bg(), h, kCurrentTime, TokenDecoder(d)));
  auto requests = s->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/sdk");
  EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kCurrentTime);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.Header("content-length"), "");
  EXPECT_EQ(r.Header("content-type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(r.Header("soapaction"), "urn:oxla25/8.0.3.0");
  EXPECT_EQ(r.Header("user-agent"), DefaultUserAgent());
  EXPECT_EQ(r.Header("accept"), "");
  EXPECT_EQ(r.Header("expect"), "");
  EXPECT_EQ(requests[1].Header("soapaction"), "urn:pbm/2.0");
  EXPECT_EQ(d.calls, 2);

  // The bytes are well-formed XML by an independent reader.
  const ::platform::testing::TempDir scratch("envelope");
  std::string file = scratch.path() + "/envelope.xml";
  std::ofstream(file) << r.body;
  EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0);
}

TEST(PostEnvelope, RepliesByStatus) {
  auto s = StartStandin();
  const std::string ok = Standin::Envelope("<CurrentTimeResponse xmlns=\"urn:oxla25\"><returnval>2026-01-01T00:00:00Z</returnval></CurrentTimeResponse>");
  const std::string fault = Standin::FaultEnvelope("ServerFaultCode", "Permission to perform this operation was denied.");
  s->OnMethod("Ok", Reply{.body = ok});
  s->OnMethod("OkGzip", Reply{.body = ok, .gzip = true});
  s->OnMethod("Fault200", Reply{.body = fault});
  s->OnMethod("Fault500", Reply{.status = 500, .body = fault});
  s->OnMethod("Empty500", Reply{.status = 500, .body = Standin::Envelope("")});
  s->OnMethod("Gateway", Reply{.status = 502, .body = "<html>bad gateway</html>"});
  s->OnMethod("Busy", Reply{.status = 503, .body = "<html>busy</html>"});
  s->OnMethod("Garbage", Reply{.body = "<Envelope><Body>"});
  s->OnMethod("Moved", Reply{.status = 307, .body = "", .headers = {{"Location", "/sdk"}}});
  struct Case {
    std::string method;
    std::string want_error;  // empty: success
    bool decoded;
    bool temporary;
  } cases[] = {
      {"Ok", "", true, false},
      {"OkGzip", "", true, false},
      {"Fault200", "ServerFaultCode: Permission to perform this operation was denied.", true, false},
      {"Fault500", "ServerFaultCode: Permission to perform this operation was denied.", true, false},
      {"Empty500", "POST \"/sdk\": 500 Internal Server Error", true, false},
      {"Gateway", "POST \"/sdk\": 502 Bad Gateway", false, true},
      {"Busy", "POST \"/sdk\": 503 Service Unavailable", false, false},
      {"Garbage", "XML syntax error", true, false},
      {"Moved", "POST \"/sdk\": 307 Temporary Redirect", false, false},
  };
  auto c = Client::New(MustParse(s->URL()), false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    Decoded d;
    std::string env = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><" + tc.method +
                      " xmlns=\"urn:oxla25\"/></Body></Envelope>";
    auto st = c->PostEnvelope(Bg(), Header{}, env, TokenDecoder(d));
    EXPECT_EQ(d.calls, tc.decoded ? 1 : 0);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(d.body, ok);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(tc.want_error)) << st.error().Message();
    EXPECT_EQ(Temporary(st.error()), tc.temporary);
    if (tc.method.starts_with("Fault")) {
      EXPECT_NE(::platform::errors::As<SoapFaultError>(st.error()), nullptr);
    }
  }
  // The 307 was not followed: the streamed envelope cannot be sent again.
  auto requests = s->Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return Standin::MethodOf(r.body) == "Moved"; }), 1);
}

TEST(Client, KeepsACopyOfTheEndpointWithoutUserInformation) {
  gourl::URL u = MustParse("https://user:pass@vc.example:8443/sdk?x=1");
  auto c = Client::New(u, true);
  EXPECT_FALSE(c->URL().user.has_value());
  EXPECT_EQ(c->URL().host, "vc.example:8443");
  EXPECT_EQ(c->URL().raw_query, "x=1");
  ASSERT_TRUE(u.user.has_value());
  EXPECT_EQ(u.user->password, "pass");
  gourl::URL copy = c->URL();
  copy.host = "changed";
  EXPECT_EQ(c->URL().host, "vc.example:8443");
  EXPECT_TRUE(c->Insecure());
  EXPECT_TRUE(c->Namespace.empty());
  EXPECT_TRUE(c->Version.empty());
}

TEST(Client, ParseURLPutsTheEndpointForAStarHost) {
  auto c = Client::New(MustParse("https://vc.example:8443/sdk"), false);
  auto v6 = Client::New(MustParse("https://[fd00::1]:443/sdk"), false);
  struct Case {
    std::shared_ptr<Client> client;
    std::string text, want_host;
  } cases[] = {
      {c, "https://*/folder/a.vmdk", "vc.example:8443"},
      {c, "https://*:9443/folder", "vc.example:8443"},
      {c, "https://esx.example/folder", "esx.example"},
      {c, "https://[fd00::2]:8443/x", "[fd00::2]:8443"},
      {v6, "https://*/x", "[fd00::1]:443"},
      {c, "https://**/x", "**"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto u = tc.client->ParseURL(tc.text);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->host, tc.want_host);
  }
  EXPECT_FALSE(c->ParseURL("https://a b/"));
}

TEST(SplitHostPort, BracketsKeepTheirColons) {
  struct Case {
    std::string in, host, port;
  } cases[] = {
      {"vc:443", "vc", "443"}, {"vc", "vc", ""},           {"[::1]:443", "[::1]", "443"},
      {"[::1]", "[::1]", ""},  {"*", "*", ""},             {"*:1", "*", "1"},
      {"a:b:c", "a:b", "c"},   {"", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(SplitHostPort(tc.in), std::make_pair(tc.host, tc.port));
  }
}

TEST(Client, UseServiceVersionReadsTheLastNamespaceEntry) {
  auto s = StartStandin();
  s->ServiceVersions("oxla", R"(<?xml version="1.0" encoding="UTF-8"?>
<namespaces version="1.0">
  <namespace><name>urn:old</name><version>7.0</version></namespace>
  <namespace><name>urn:oxla25</name><version>8.0.3.0</version>
    <priorVersions><version>8.0.2.0</version></priorVersions></namespace>
</namespaces>)");
  s->ServiceVersions("pbm", "<any><namespace><name>urn:pbm</name><version>2.0</version></namespace></any>");
  s->ServiceVersions("partial", "<r><namespace><name>urn:only-name</name></namespace></r>");
  s->ServiceVersions("broken", "<r><namespace><name>urn:x</name></namespace>");
  s->ServiceVersions("empty", "");
  s->ServiceVersions("odd kind?#", "<r><namespace><name>urn:odd</name><version>1</version></namespace></r>");
  struct Case {
    std::string kind, want_ns, want_version, want_error;
  } cases[] = {
      {"", "urn:oxla25", "8.0.3.0", ""},
      {"pbm", "urn:pbm", "2.0", ""},
      {"odd kind?#", "urn:odd", "1", ""},
      {"../../x/", "before", "before", "http.Get(/x/ServiceVersions.xml): 404 Not Found"},
      {"partial", "urn:only-name", "before", ""},
      {"missing", "before", "before", "http.Get(/sdk/missingServiceVersions.xml): 404 Not Found"},
      {"broken", "before", "before", "xml.Decode(/sdk/brokenServiceVersions.xml): "},
      {"empty", "before", "before", "xml.Decode(/sdk/emptyServiceVersions.xml): EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    auto c = Client::New(MustParse(s->URL()), false);
    c->Namespace = "before";
    c->Version = "before";
    auto st = c->UseServiceVersion(Bg(), tc.kind);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(tc.want_error)) << st.error().Message();
    }
    EXPECT_EQ(c->Namespace, tc.want_ns);
    EXPECT_EQ(c->Version, tc.want_version);
  }
  EXPECT_EQ(s->Requests().front().path, "/sdk/oxlaServiceVersions.xml");
}

TEST(Client, SessionCookieComesFromTheJar) {
  auto s = StartStandin();
  s->OnMethod("RetrieveServiceContent", Reply{.body = Standin::Envelope("<ok/>")});
  auto c = Client::New(MustParse(s->URL()), false);
  EXPECT_FALSE(c->SessionCookie());
  ASSERT_TRUE(Post(*c, "RetrieveServiceContent"));
  ASSERT_TRUE(Post(*c, "RetrieveServiceContent"));
  ASSERT_EQ(c->SessionCookie(), HeaderElement{Standin::SessionValue(1)});
  auto requests = s->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("cookie"), "");
  EXPECT_EQ(requests[1].Header("cookie"), "corvan_soap_session=" + Standin::SessionValue(1));
}

TEST(Client, DoSetsTheUserAgent) {
  auto s = StartStandin();
  s->OnMethod("M", Reply{.body = Standin::Envelope("<ok/>")});
  auto c = Client::New(MustParse(s->URL()), false);
  ASSERT_TRUE(Post(*c, "M"));
  EXPECT_EQ(c->UserAgent, DefaultUserAgent());
  EXPECT_TRUE(std::regex_match(DefaultUserAgent(), std::regex(R"([^ ]+ stratolink/0\.55\.1 \([a-z]+[0-9.]+;linux;[a-z0-9]+\))")))
      << DefaultUserAgent();
  c->UserAgent = "own/1";
  ASSERT_TRUE(Post(*c, "M"));
  auto requests = s->Requests();
  EXPECT_EQ(requests[0].Header("user-agent"), DefaultUserAgent());
  EXPECT_EQ(requests[1].Header("user-agent"), "own/1");
}

TEST(Client, RequestHeaderTakesContextIDAndCookieHook) {
  auto c = Client::New(MustParse("https://vc/sdk"), false);
  Header given;
  given.Cookie = HeaderElement{"from-context"};
  given.Action = "urn:oxla25/8.0";
  const Context with_header = WithHeader(Bg(), given);
  const Context with_id = with_header.WithValue<types::ID>(std::string("op-42"));

  Header h = c->RequestHeader(Bg());
  EXPECT_FALSE(h.Written());

  h = c->RequestHeader(with_id);
  EXPECT_EQ(h.ID, "op-42");
  EXPECT_EQ(h.Cookie, HeaderElement{"from-context"});
  EXPECT_TRUE(h.Written());

  // A hook that gives none removes the element the context supplied.
  c->Cookie = [] { return std::optional<HeaderElement>(); };
  h = c->RequestHeader(with_id);
  EXPECT_FALSE(h.Cookie.has_value());
  EXPECT_TRUE(h.Written());
  c->Cookie = [] { return std::optional<HeaderElement>(HeaderElement{"hook"}); };
  EXPECT_EQ(c->RequestHeader(Bg()).Cookie, HeaderElement{"hook"});

  // An ID under another key type, or of another type, is no operation ID.
  EXPECT_EQ(HeaderOf(Bg().WithValue<std::string>(std::string("x"))).ID, "");
  EXPECT_EQ(HeaderOf(Bg().WithValue<types::ID>(42)).ID, "");
}

TEST(Client, SOAPActionIsTheHeadersActionOrNamespaceAndVersion) {
  auto c = Client::New(MustParse("https://vc/sdk"), false);
  EXPECT_EQ(c->SOAPAction(Header{}), "/");
  c->Namespace = "urn:oxla25";
  c->Version = "8.0.3.0";
  EXPECT_EQ(c->SOAPAction(Header{}), "urn:oxla25/8.0.3.0");
  Header h;
  h.Action = "urn:sms/9.0";
  EXPECT_EQ(c->SOAPAction(h), "urn:sms/9.0");
}

TEST(Client, StatusErrorsNamePathAndStatusAndOnly502IsTemporary) {
  auto s = StartStandin();
  s->OnMethod("Gateway", Reply{.status = 502, .body = "bad gateway"});
  s->OnMethod("Busy", Reply{.status = 503, .body = "busy"});
  s->OnMethod("Moved", Reply{.status = 307, .body = "", .headers = {{"Location", "/sdk2"}}});
  auto c = Client::New(MustParse(s->URL()), false);
  struct Case {
    std::string method, want;
    bool temporary;
  } cases[] = {
      {"Gateway", "POST \"/sdk\": 502 Bad Gateway", true},
      {"Busy", "POST \"/sdk\": 503 Service Unavailable", false},
      {"Moved", "POST \"/sdk\": 307 Temporary Redirect", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    auto got = Post(*c, tc.method);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_EQ(Temporary(got.error()), tc.temporary);
    EXPECT_EQ(Temporary(errors::Wrap(got.error(), "retrieving")), tc.temporary);
  }
  EXPECT_FALSE(Temporary(errors::New("502 Bad Gateway")));
}

TEST(Client, InsecureCookiesOverPlainHttpAreSentBack) {
  auto s = StartStandin({.secure_cookie = true});
  s->OnMethod("M", Reply{.body = Standin::Envelope("<ok/>")});
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    if (insecure)
      setenv("STRATOLINK_INSECURE_COOKIES", "true", 1);
    else
      unsetenv("STRATOLINK_INSECURE_COOKIES");
    auto c = Client::New(MustParse(s->URL()), false);
    ASSERT_TRUE(Post(*c, "M"));
    ASSERT_TRUE(Post(*c, "M"));
    EXPECT_EQ(s->Requests().back().Header("cookie").empty(), !insecure);
    EXPECT_EQ(c->SessionCookie().has_value(), insecure);
  }
  unsetenv("STRATOLINK_INSECURE_COOKIES");
}

TEST(Client, ServiceClientSharesTransportCookiesAndQuery) {
  auto s = StartStandin();
  s->OnMethod("M", Reply{.body = Standin::Envelope("<ok/>")});
  auto c = Client::New(MustParse(s->URL() + "?tenant=a"), false);
  // The limits of transfers and calls to begin with: no byte for 60 s, less than 1 KiB a second
  // over 60 s, no byte for 5 minutes in a call.
  EXPECT_EQ(c->TransferIdleLimit, std::chrono::seconds(60));
  EXPECT_EQ(c->TransferPace.window, std::chrono::seconds(60));
  EXPECT_EQ(c->TransferPace.min_rate, 1024);
  EXPECT_EQ(c->CallIdleLimit, std::chrono::minutes(5));
  c->UserAgent = "own/2";
  c->TransferIdleLimit = std::chrono::seconds(5);
  c->TransferPace = {.window = std::chrono::seconds(6), .min_rate = 7};
  c->CallIdleLimit = std::chrono::seconds(8);
  ASSERT_TRUE(Post(*c, "M"));
  c->Types = [](std::string_view name) -> std::pair<::platform::rtype::Type, bool> {
    if (name == "pbm:Profile") return {::platform::rtype::String(), true};
    if (name == "Plain") return {::platform::rtype::Bool(), true};
    return {{}, false};
  };
  struct Case {
    std::string path;
    std::string want_url;
  } cases[] = {
      {"/pbm/sdk", fmt::format("http://127.0.0.1:{}/pbm/sdk", s->Port())},
      {fmt::format("http://127.0.0.1:{}/pbm/sdk?own=1", s->Port()), fmt::format("http://127.0.0.1:{}/pbm/sdk", s->Port())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto sc = c->NewServiceClient(tc.path, "pbm");
    EXPECT_EQ(sc->DefaultTransport(), c->DefaultTransport());
    EXPECT_EQ(sc->Namespace, "urn:pbm");
    gourl::URL u = sc->URL();
    EXPECT_EQ(u.scheme + "://" + u.host + u.path, tc.want_url);
    EXPECT_EQ(u.raw_query, "tenant=a");
    EXPECT_EQ(sc->UserAgent, "own/2");
    EXPECT_EQ(sc->TransferIdleLimit, std::chrono::seconds(5));
    EXPECT_EQ(sc->TransferPace.window, std::chrono::seconds(6));
    EXPECT_EQ(sc->TransferPace.min_rate, 7);
    EXPECT_EQ(sc->CallIdleLimit, std::chrono::seconds(8));
    EXPECT_EQ(sc->SessionCookie(), HeaderElement{Standin::SessionValue(1)});
    EXPECT_EQ(sc->Types("Profile").first, ::platform::rtype::String());
    EXPECT_EQ(sc->Types("Plain").first, ::platform::rtype::Bool());
    EXPECT_FALSE(sc->Types("Other").second);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the stand-in's threads are running
  // The path is quoted as Go quotes it, with the password of its user information masked.
  const std::pair<std::string, std::string> bad[] = {
      {"http://[bad", R"(url\.Parse\("http://\[bad"\))"},
      {"http://u:s3cret@[bad/sdk", R"(url\.Parse\("http://u:xxxxx@\[bad/sdk"\): parse "http://u:xxxxx@\[bad/sdk")"},
      {"http://u:s3%zzet@h/sdk", R"(url\.Parse\("http://u:xxxxx@h/sdk"\): parse "http://u:xxxxx@h/sdk": net/url: invalid userinfo)"},
      {"http://[a\"\n", R"(url\.Parse\("http://\[a\\"\\n"\))"},
  };
  for (const auto& [path, want] : bad) EXPECT_DEATH(c->NewServiceClient(path, "x"), want) << path;
}

TEST(Client, SavedFormRestoresURLFlagsVersionAndCookies) {
  auto s = StartStandin();
  s->OnMethod("M", Reply{.body = Standin::Envelope("<ok/>")});
  auto c = Client::New(MustParse(s->URL()), true);
  ASSERT_TRUE(Post(*c, "M"));
  c->Version = "8.0.3.0";
  c->Namespace = "urn:oxla25";
  c->UserAgent = "own/3";
  c->UseJSON(true);
  std::string saved = c->MarshalJSON();
  EXPECT_EQ(saved.find("own/3"), std::string::npos);

  auto r = Client::New(MustParse("https://other/sdk"), false);
  r->Namespace = "urn:kept?";
  ASSERT_TRUE(r->UnmarshalJSON(saved));
  EXPECT_EQ(r->URL(), c->URL());
  EXPECT_TRUE(r->Insecure());
  EXPECT_EQ(r->Version, "8.0.3.0");
  EXPECT_TRUE(r->UsesJSON());
  EXPECT_EQ(r->Namespace, "");
  EXPECT_EQ(r->UserAgent, "");
  EXPECT_EQ(r->SessionCookie(), HeaderElement{Standin::SessionValue(1)});
  EXPECT_NE(r->DefaultTransport(), c->DefaultTransport());
  // The restored session goes to the server.
  ASSERT_TRUE(Post(*r, "M"));
  EXPECT_EQ(s->Requests().back().Header("cookie"), "corvan_soap_session=" + Standin::SessionValue(1));

  // A saved form that does not decode leaves the client as it was.
  for (std::string bad : {"", "[]", "{\"url\": 5}", "{\"insecure\": \"yes\"}", "{\"cookies\": [{\"Name\": 1}]}",
                          "{\"version\": []}", "{\"cookies\": {}}"}) {
    SCOPED_TRACE(bad);
    auto keep = Client::New(MustParse("https://keep/sdk"), false);
    keep->Version = "v";
    keep->Namespace = "ns";
    EXPECT_FALSE(keep->UnmarshalJSON(bad));
    EXPECT_EQ(keep->URL().host, "keep");
    EXPECT_EQ(keep->Version, "v");
    EXPECT_EQ(keep->Namespace, "ns");
  }
}

TEST(Client, TlsEndpointNeedsTrustOrInsecure) {
  auto s = StartStandin({.tls = true});
  s->OnMethod("M", Reply{.body = Standin::Envelope("<ok/>")});
  auto strict = Client::New(MustParse(s->URL()), false);
  auto got = Post(*strict, "M");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(fmt::format("Post \"{}\": ", s->URL()))) << got.error().Message();
  EXPECT_NE(got.error().Message().find("certificate"), std::string::npos) << got.error().Message();
  auto insecure = Client::New(MustParse(s->URL()), true);
  got = Post(*insecure, "M");
  ASSERT_TRUE(got) << got.error().Message();
  auto offer = s->Requests().back().alpn_offer;
  EXPECT_EQ(std::find(offer.begin(), offer.end(), "h2") != offer.end(), HTTP2Enabled());
}

// The HTTP/2 setting is read once per process: a child with the variable set reports its offer.
TEST(Client, Http2SettingPutsH2InTheOffer) {
  if (getenv("SOAP_TEST_HTTP2_CHILD")) GTEST_SKIP() << "runs in the parent only";
  std::string cmd = "SOAP_TEST_HTTP2_CHILD=1 STRATOLINK_HTTP2=true /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=Client.TlsEndpointNeedsTrustOrInsecure:Client.Http2Probe >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(Client, Http2Probe) {
  if (!getenv("SOAP_TEST_HTTP2_CHILD")) GTEST_SKIP() << "runs in the child only";
  EXPECT_TRUE(HTTP2Enabled());
}

TEST(Client, ConcurrentCallsKeepTheirOwnHeaders) {
  auto s = StartStandin();
  s->OnMethod("M", Reply{.body = Standin::Envelope("<ok/>")});
  auto c = Client::New(MustParse(s->URL()), false);
  constexpr int kThreads = 32, kCalls = 100;
  const int wrong = CallConcurrently(kThreads, kCalls, [&](int t, int i) {
    std::string id = fmt::format("op-{}-{}", t, i);
    Context ctx = Bg().WithValue<types::ID>(id);
    http::Request req{.method = "POST", .url = s->URL()};
    req.header.Set("X-Operation", c->RequestHeader(ctx).ID);
    req.SetBody("<Envelope><Body><M/></Body></Envelope>");
    auto st = c->Do(ctx, req, [&](http::Response& r) -> errors::Status {
      auto b = r.ReadAll();
      if (!b) return errors::Fail(b.error());
      return {};
    });
    return bool(st);
  });
  EXPECT_EQ(wrong, 0);
  auto requests = s->Requests();
  ASSERT_EQ(requests.size(), size_t(kThreads * kCalls));
  std::set<std::string> ids;
  for (const auto& r : requests) ids.insert(r.Header("x-operation"));
  EXPECT_EQ(ids.size(), size_t(kThreads * kCalls));
  EXPECT_LE(s->Server().accepted(), kThreads);
}


// A call's body records laid over a type table, as generated bodies are: the request element in
// the API namespace, the reply element, and a security header element that names itself.
struct TimeResponse;
struct TimeBody;
struct SecurityToken;

struct CallTypes {
  xml::TestPackage p;
  rt::TypeId response, body, token;
  static const CallTypes& Get();
};

struct TimeResponse {
  std::string Returnval;
  static rt::Type rtype_() { return CallTypes::Get().p.Get(CallTypes::Get().response); }
};

struct TimeBody {
  rt::Opt<types::CurrentTime> Req;
  rt::Opt<TimeResponse> Res;
  static rt::Type rtype_() { return CallTypes::Get().p.Get(CallTypes::Get().body); }
};

struct SecurityToken {
  std::string XMLName;
  std::string Token;
  static rt::Type rtype_() { return CallTypes::Get().p.Get(CallTypes::Get().token); }
};

const CallTypes& CallTypes::Get() {
  static const CallTypes* types = [] {
    auto* c = new CallTypes;
    using P = xml::TestPackage;
    c->response = c->p.Struct("CurrentTimeResponse", {{"Returnval", "returnval", P::kString}}, sizeof(TimeResponse),
                              {offsetof(TimeResponse, Returnval)});
    rt::TypeId req = c->p.PointerTo(c->p.Import(rt::TypeOf<types::CurrentTime>()));
    rt::TypeId res = c->p.PointerTo(c->response);
    c->body = c->p.Struct("CurrentTimeBody",
                          {{"Req", "urn:oxla25 CurrentTime,omitempty", req}, {"Res", "CurrentTimeResponse,omitempty", res}},
                          sizeof(TimeBody), {offsetof(TimeBody, Req), offsetof(TimeBody, Res)});
    c->token = c->p.Struct("SecurityToken",
                           {{"XMLName", "urn:sec Security", P::kString}, {"Token", "token", P::kString}},
                           sizeof(SecurityToken), {offsetof(SecurityToken, XMLName), offsetof(SecurityToken, Token)});
    c->p.Seal();
    return c;
  }();
  return *types;
}

TimeBody CurrentTimeRequest() {
  TimeBody b;
  types::CurrentTime req;
  req.This = types::ManagedObjectReference{.Type = "ServiceInstance", .Value = "ServiceInstance"};
  b.Req.emplace(req);
  return b;
}

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kTimeRequest =
    "<Body><CurrentTime xmlns=\"urn:oxla25\"><_this type=\"ServiceInstance\">ServiceInstance</_this></CurrentTime></Body>";
const std::string kEnvelopeStart = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">";

void ExpectWellFormed(const std::string& doc) {
  const ::platform::testing::TempDir scratch("envelope");
  std::string file = scratch.path() + "/roundtrip-envelope.xml";
  std::ofstream(file, std::ios::trunc) << doc;
  EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0) << doc;
}

TEST(RoundTrip, WritesTheEnvelopeOfTheRequestBody) {
  auto s = StartStandin();
  s->OnMethod("CurrentTime", Reply{.body = Standin::Envelope("<CurrentTimeResponse xmlns=\"urn:oxla25\"/>")});
  const std::string kHeader = "<Header xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">";
  SecurityToken token{.Token = "t<&>"};
  struct Case {
    std::string name;
    std::function<void(Client&)> setup;
    std::function<Context()> ctx;
    std::string want_envelope;
    std::string want_action;
  } cases[] = {
      {"cookie and operation ID",
       [](Client& c) {
         c.Namespace = "urn:oxla25";
         c.Version = "8.0.3.0";
         c.Cookie = [] { return std::optional<HeaderElement>(HeaderElement{"s1"}); };
       },
       [] { return Bg().WithValue<types::ID>(std::string("op-1")); }, kCurrentTime, "urn:oxla25/8.0.3.0"},
      {"no header at all; empty namespace and version", [](Client&) {}, [] { return Bg(); },
       kEnvelopeStart + kTimeRequest + "</Envelope>", "/"},
      {"action overrides; it is never written",
       [](Client& c) {
         c.Namespace = "urn:oxla25";
         c.Version = "8.0.3.0";
       },
       [] { return WithHeader(Bg(), Header{.Action = "urn:pbm/2.0"}); }, kEnvelopeStart + kTimeRequest + "</Envelope>",
       "urn:pbm/2.0"},
      {"a cookie hook giving none drops the stored cookie",
       [](Client& c) { c.Cookie = [] { return std::optional<HeaderElement>(); }; },
       [] { return WithHeader(Bg(), Header{.Cookie = HeaderElement{"from-context"}}); },
       kEnvelopeStart + kTimeRequest + "</Envelope>", "/"},
      {"empty cookie value and a security element that names itself", [](Client&) {},
       [&] {
         return WithHeader(Bg(), Header{.Cookie = HeaderElement{""}, .Security = rt::Any::Of(token)});
       },
       kEnvelopeStart + kHeader +
           "<brixaSessionCookie></brixaSessionCookie><Security xmlns=\"urn:sec\"><token>t&lt;&amp;&gt;</token></Security>"
           "</Header>" +
           kTimeRequest + "</Envelope>",
       "/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::New(MustParse(s->URL()), false);
    tc.setup(*c);
    TimeBody req = CurrentTimeRequest(), res;
    Body reply = Body::Of(res);
    auto st = c->RoundTrip(tc.ctx(), Body::Of(req), reply);
    ASSERT_TRUE(st) << st.error().Message();
    auto requests = s->Requests();
    const auto& r = requests.back();
    EXPECT_EQ(r.body, std::string(kDeclaration) + tc.want_envelope);
    EXPECT_EQ(r.Header("soapaction"), tc.want_action);
    EXPECT_EQ(r.Header("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.Header("user-agent"), DefaultUserAgent());
    EXPECT_TRUE(r.chunked);
    ExpectWellFormed(r.body);
  }
}

TEST(RoundTrip, RepliesAsATable) {
  auto s = StartStandin();
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  const std::string ok = Standin::Envelope(
      "<CurrentTimeResponse xmlns=\"urn:oxla25\"><returnval>2026-01-01T00:00:00Z</returnval></CurrentTimeResponse>");
  const std::string not_found = Standin::FaultEnvelope(
      "ServerFaultCode", "The object has already been deleted",
      "<NotFoundFault xmlns=\"urn:oxla25\"" + xsi + " xsi:type=\"NotFound\"></NotFoundFault>");
  struct Case {
    std::string name;
    Reply reply;
    std::string want_error;  // empty: success; else the message begins with it
    std::string want_result;
    std::string want_detail;  // the record type of the fault's detail
    bool temporary = false;
  } cases[] = {
      {"200 decodes", {.body = ok}, "", "2026-01-01T00:00:00Z"},
      {"gzip", {.body = ok, .gzip = true}, "", "2026-01-01T00:00:00Z"},
      {"header read and dropped",
       {.body = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header><x><y/></x></Header><Body>"
                "<CurrentTimeResponse><returnval>2026-01-02T00:00:00Z</returnval></CurrentTimeResponse></Body></Envelope>"},
       "", "2026-01-02T00:00:00Z"},
      {"no Body: it answers nothing", {.body = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"/>"},
       "soap: the reply envelope holds no Body", ""},
      {"fault in 200", {.body = not_found}, "ServerFaultCode: The object has already been deleted", "", "NotFound"},
      {"fault in 500", {.status = 500, .body = not_found}, "ServerFaultCode: The object has already been deleted", "",
       "NotFound"},
      {"fault without detail or string", {.body = Standin::FaultEnvelope("ServerFaultCode", "")},
       "ServerFaultCode: unknown fault", ""},
      {"fault after another element of the Body",
       {.body = Standin::Envelope("<CurrentTimeResponse xmlns=\"urn:oxla25\"/>"
                                  "<soapenv:Fault><faultcode>Client</faultcode><faultstring>late</faultstring></soapenv:Fault>")},
       "Client: late", ""},
      {"unknown detail type: the fault, its value kept by the type's name",
       {.body = Standin::FaultEnvelope("ServerFaultCode", "odd", "<X" + xsi + " xsi:type=\"NoSuchFault\"><y/></X>")},
       "ServerFaultCode: odd", ""},
      {"unknown detail type without a fault string: named by it",
       {.body = Standin::FaultEnvelope("ServerFaultCode", "", "<X" + xsi + " xsi:type=\"NoSuchFault\"><y/></X>")},
       "ServerFaultCode: NoSuchFault", ""},
      {"two detail values: neither is taken for the other",
       {.body = Standin::FaultEnvelope("ServerFaultCode", "",
                                       "<A" + xsi + " xsi:type=\"NotFound\"/><B" + xsi + " xsi:type=\"InvalidLogin\"/>")},
       "xml: element <B> given twice for detail.B, which holds one value", ""},
      {"truncated fault", {.body = Standin::FaultEnvelope("ServerFaultCode", "x").substr(0, 200)}, "XML syntax error", ""},
      {"500 without a fault", {.status = 500, .body = ok}, "POST \"/sdk\": 500 Internal Server Error", ""},
      // A 500 that is no envelope keeps its status, and says why nothing more came of it.
      {"500 with an empty body", {.status = 500, .body = ""},
       "POST \"/sdk\": 500 Internal Server Error: the reply cannot be read: EOF", ""},
      {"500 with a page", {.status = 500, .body = "<html><body>proxy error</body></html>"},
       "POST \"/sdk\": 500 Internal Server Error: the reply cannot be read: expected element type <Envelope> but have <html>", ""},
      {"500 with an envelope without Body", {.status = 500, .body = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"/>"},
       "POST \"/sdk\": 500 Internal Server Error: the reply cannot be read: soap: the reply envelope holds no Body", ""},
      {"502 is temporary", {.status = 502, .body = "<html/>"}, "POST \"/sdk\": 502 Bad Gateway", "", "", true},
      {"503 is not", {.status = 503, .body = "<html/>"}, "POST \"/sdk\": 503 Service Unavailable", ""},
      {"307 to the streamed body", {.status = 307, .headers = {{"Location", "/sdk"}}},
       "POST \"/sdk\": 307 Temporary Redirect", ""},
      {"undecodable envelope", {.body = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"},
       "XML syntax error", ""},
      {"another root", {.body = "<Html><Body/></Html>"}, "expected element type <Envelope> but have <Html>", ""},
      {"root in no name space", {.body = "<Envelope><Body/></Envelope>"},
       "expected element <Envelope> in name space http://schemas.xmlsoap.org/soap/envelope/ but have no name space", ""},
      {"empty reply", {.body = ""}, "EOF", ""},
      {"two faults: the first counts, whole",
       {.body = Standin::Envelope("<soapenv:Fault><faultcode>A</faultcode><faultstring>first</faultstring></soapenv:Fault>"
                                  "<soapenv:Fault><faultcode>B</faultcode></soapenv:Fault>")},
       "A: first", ""},
      {"a fault and a result that cannot be read: the fault counts",
       {.body = Standin::Envelope("<soapenv:Fault><faultcode>A</faultcode><faultstring>first</faultstring></soapenv:Fault>"
                                  "<CurrentTimeResponse xmlns=\"urn:oxla25\"><returnval>no time</returnval></CurrentTimeResponse>")},
       "A: first", ""},
      {"a Fault of another name space is no fault",
       {.body = Standin::Envelope("<Fault xmlns=\"urn:x\"><faultcode>A</faultcode></Fault>")}, "", ""},
  };
  auto c = Client::New(MustParse(s->URL()), false);
  // Each reply twice: to a record of its own, and to a call body of the API, which keeps the
  // fault in its Fault_ field.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    s->OnMethod("CurrentTime", tc.reply);
    TimeBody req = CurrentTimeRequest(), res;
    Body reply = Body::Of(res);
    auto st = c->RoundTrip(Bg(), Body::Of(req), reply);

    Reply api_reply = tc.reply;
    for (size_t at; (at = api_reply.body.find("CurrentTimeResponse")) != std::string::npos;)
      api_reply.body.replace(at, 19, "QueryDateTimeResponse");
    s->OnMethod("QueryDateTime", api_reply);
    types::QueryDateTimeBody api_req, api_res;
    api_req.Req.emplace(types::QueryDateTime{.This = types::ManagedObjectReference{.Type = "HostDateTimeSystem", .Value = "dt"}});
    Body api_body = Body::Of(api_res);
    auto api_st = c->RoundTrip(Bg(), Body::Of(api_req), api_body);
    ASSERT_EQ(bool(api_st), bool(st));
    // On failure the call body may hold what its Body held besides (the caller gets the error).
    if (api_st) {
      EXPECT_EQ(bool(api_res.Res), !tc.want_result.empty());
    }
    EXPECT_EQ(bool(api_res.Fault_), api_body.Fault() != nullptr);
    if (!api_st) {
      EXPECT_EQ(api_st.error().Message(), st.error().Message());
      EXPECT_EQ(bool(::platform::errors::As<SoapFaultError>(api_st.error())), bool(api_body.Fault()));
    }
    if (!tc.want_detail.empty()) {
      ASSERT_TRUE(api_res.Fault_);
      EXPECT_EQ(OxlaFault(*api_res.Fault_).type().Name(), tc.want_detail);
    }

    if (tc.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(reply.Fault(), nullptr);
      EXPECT_EQ(res.Res ? res.Res->Returnval : "", tc.want_result);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(tc.want_error)) << st.error().Message();
    EXPECT_EQ(Temporary(st.error()), tc.temporary);
    if (tc.want_error.starts_with("POST \"/sdk\": 5")) {
      const auto* status = ::platform::errors::As<StatusError>(st.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(std::to_string(status->Code()), tc.want_error.substr(13, 3));
    }
    const auto* fault_error = ::platform::errors::As<SoapFaultError>(st.error());
    EXPECT_EQ(fault_error != nullptr, reply.Fault() != nullptr);
    if (fault_error) {
      EXPECT_FALSE(res.Res);  // a reply with a fault is not read as a result
    }
    if (!tc.want_detail.empty()) {
      ASSERT_NE(reply.Fault(), nullptr);
      EXPECT_EQ(OxlaFault(*reply.Fault()).type().Name(), tc.want_detail);
      ASSERT_NE(fault_error, nullptr);
      EXPECT_FALSE(fault_error->Fault().IsNil());
    }
  }
}

// A server that never stops its reply, as one that closes the connection at its end, chunked, or
// gzip-encoded (a bomb: members of 1 MiB of zeros, some 1 KiB each): the call fails at the reply
// cap, for the bomb at its decompressed size, and what the client holds meanwhile is the reply
// buffer, never much more than the cap (measured as the peak memory a child that runs server and
// call alone adds in the call, after a call of a small reply).
TEST(RoundTrip, AReplyLargerThanTheCapStopsAtTheCap) {
  namespace server = ::platform::testing::server;
  const std::string zeros = server::Gzip(std::string(1 << 20, '\0'));
  struct Case {
    std::string name;
    std::function<errors::Result<std::unique_ptr<server::HttpServer>>()> start;
    std::string want;
  } cases[] = {
      {"to the connection's end",
       [] {
         return server::HttpServer::Start({}, [](const auto&) {
           return server::HttpResponse{
               .content_type = "text/xml", .body = std::string(1 << 20, ' '), .endless = true};
         });
       },
       fmt::format("response body larger than {} bytes", kMaxReplyBytes)},
      {"chunked",
       [] {
         return server::HttpServer::Start(
             {}, server::StreamHandler([](const auto&, auto&, server::ResponseStream& out) {
               const std::string piece(1 << 20, ' ');
               if (out.WriteHead(200, "", {{"Content-Type", "text/xml"}}, -1))
                 while (out.Write(piece)) {
                 }
               return false;
             }));
       },
       fmt::format("response body larger than {} bytes", kMaxReplyBytes)},
      {"a gzip bomb",
       [&zeros] {
         return server::HttpServer::Start(
             {}, server::StreamHandler([&zeros](const auto&, auto&, server::ResponseStream& out) {
               if (out.WriteHead(200, "",
                                 {{"Content-Type", "text/xml"}, {"Content-Encoding", "gzip"}}, -1))
                 while (out.Write(zeros)) {
                 }
               return false;
             }));
       },
       fmt::format("decompressed response body larger than {} bytes", kMaxReplyBytes)},
  };
  auto call = [](const server::HttpServer& at) {
    auto c = Client::New(MustParse(fmt::format("http://127.0.0.1:{}/sdk", at.port())), false);
    types::RetrieveServiceContentBody req, res;
    req.Req.emplace(types::RetrieveServiceContent{
        .This = types::ManagedObjectReference{.Type = "ServiceInstance", .Value = "ServiceInstance"}});
    Body reply = Body::Of(res);
    return c->RoundTrip(Bg(), Body::Of(req), reply);
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto run = ::platform::testing::RunInChild([&] {
      // A call of a reply of 1 MiB first, so that what any call sets up once is not counted.
      auto small = server::HttpServer::Start({}, [](const auto&) {
        return server::HttpResponse{
            .content_type = "text/xml",
            .body = Standin::Envelope(
                "<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"><returnval/>" +
                std::string(1 << 20, ' ') + "</RetrieveServiceContentResponse>")};
      });
      auto server = tc.start();
      if (!small || !server || !call(**small)) return false;
      ::platform::testing::MeasurePeakFromHere();
      auto st = call(**server);
      if (st || st.error().Message() != tc.want)
        std::fprintf(stderr, "%s\n", st ? "success" : st.error().Message().c_str());
      return !st && st.error().Message() == tc.want;
    });
    EXPECT_TRUE(run.ok);
    std::printf("%s: %lld bytes at the peak above the child before the call\n", tc.name.c_str(),
                run.peak_bytes);
    // Beside the reply buffer: the transfer's buffer and curl's (some 1.5 MiB), and the server's
    // piece of 1 MiB and its thread. A second copy of the reply, or a buffer of 8 MiB beside it,
    // passes the bound. A sanitizer's shadow memory grows with what the reply buffer touches: the
    // bound is for the buffer alone.
    if (::platform::testing::BoundHolds("peak memory")) {
      EXPECT_LT(run.peak_bytes, static_cast<long long>(kMaxReplyBytes + (kMaxReplyBytes >> 5)));
    }
  }
}

TEST(RoundTrip, ACallBodyOfTheAPIKeepsTheFaultOfTheReply) {
  auto s = StartStandin();
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  s->OnMethod("RetrieveServiceContent",
              Reply{.status = 500,
                    .body = Standin::FaultEnvelope("ServerFaultCode", "",
                                                   "<NotFoundFault xmlns=\"urn:oxla25\"" + xsi + " xsi:type=\"NotFound\"/>")});
  auto c = Client::New(MustParse(s->URL()), false);
  types::RetrieveServiceContentBody req, res;
  req.Req.emplace(types::RetrieveServiceContent{
      .This = types::ManagedObjectReference{.Type = "ServiceInstance", .Value = "ServiceInstance"}});
  Body reply = Body::Of(res);
  auto st = c->RoundTrip(Bg(), Body::Of(req), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ServerFaultCode: NotFound");
  ASSERT_TRUE(res.Fault_);
  EXPECT_EQ(res.Fault_->Code, "ServerFaultCode");
  EXPECT_EQ(OxlaFault(*res.Fault_).type(), rt::TypeOf<types::NotFound>());
  EXPECT_FALSE(res.Res);
  EXPECT_EQ(Standin::MethodOf(s->Requests().back().body), "RetrieveServiceContent");
}

TEST(RoundTrip, ACallBodyUsedAgainHoldsOnlyTheFaultOfTheLastReply) {
  auto s = StartStandin();
  auto c = Client::New(MustParse(s->URL()), false);
  types::QueryDateTimeBody req, res;
  req.Req.emplace(types::QueryDateTime{.This = types::ManagedObjectReference{.Type = "HostDateTimeSystem", .Value = "dt"}});
  s->OnMethod("QueryDateTime", Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "busy")});
  Body first = Body::Of(res);
  auto st = c->RoundTrip(Bg(), Body::Of(req), first);
  ASSERT_FALSE(st);
  ASSERT_TRUE(res.Fault_);
  s->OnMethod("QueryDateTime",
              Reply{.body = Standin::Envelope("<QueryDateTimeResponse xmlns=\"urn:oxla25\"><returnval>"
                                              "2026-01-01T00:00:00Z</returnval></QueryDateTimeResponse>")});
  Body again = Body::Of(res);
  st = c->RoundTrip(Bg(), Body::Of(req), again);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(res.Fault_);
  EXPECT_EQ(again.Fault(), nullptr);
  ASSERT_TRUE(res.Res);
}

types::ManagedObjectReference Ref(std::string type, std::string value) {
  types::ManagedObjectReference r;
  r.Type = std::move(type);
  r.Value = std::move(value);
  return r;
}

template <class B, class M>
std::string BodyBytes(M call) {
  B body;
  body.Req.emplace(std::move(call));
  auto bytes = Client::New(MustParse("https://h/sdk"), false)->EnvelopeBytes(Header{}, Body::Of(body));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : "";
}

TEST(RoundTrip, CallBodiesOfTheAPIWriteTheMethodElement) {
  types::CreateSnapshot_Task snapshot;
  snapshot.This = Ref("VirtualMachine", "vm-1");
  snapshot.Name = "s";
  types::RemoveSnapshot_Task remove;
  remove.This = Ref("VirtualMachineSnapshot", "snapshot-1");
  remove.RemoveChildren = true;
  types::RemoveSnapshot_Task remove_no_consolidation = remove;
  remove_no_consolidation.Consolidate = false;
  types::SetCustomValue custom;
  custom.This = Ref("ManagedEntity", "vm-1");
  custom.Key = "k";
  custom.Value = "v";
  types::CancelTask cancel;
  cancel.This = Ref("Task", "task-1");
  struct Case {
    std::string name;
    std::string got;
    std::string want_body;
  } cases[] = {
      {"no parameters: only _this", BodyBytes<types::CancelTaskBody>(cancel),
       R"(<CancelTask xmlns="urn:oxla25"><_this type="Task">task-1</_this></CancelTask>)"},
      {"plain zero values written, an empty opt left out", BodyBytes<types::CreateSnapshot_TaskBody>(snapshot),
       R"(<CreateSnapshot_Task xmlns="urn:oxla25"><_this type="VirtualMachine">vm-1</_this><name>s</name>)"
       R"(<memory>false</memory><quiesce>false</quiesce></CreateSnapshot_Task>)"},
      {"an absent optional left out", BodyBytes<types::RemoveSnapshot_TaskBody>(remove),
       R"(<RemoveSnapshot_Task xmlns="urn:oxla25"><_this type="VirtualMachineSnapshot">snapshot-1</_this>)"
       R"(<removeChildren>true</removeChildren></RemoveSnapshot_Task>)"},
      {"a present optional written at its zero", BodyBytes<types::RemoveSnapshot_TaskBody>(remove_no_consolidation),
       R"(<RemoveSnapshot_Task xmlns="urn:oxla25"><_this type="VirtualMachineSnapshot">snapshot-1</_this>)"
       R"(<removeChildren>true</removeChildren><consolidate>false</consolidate></RemoveSnapshot_Task>)"},
      {"a lower-case element", BodyBytes<types::SetCustomValueBody>(custom),
       R"(<setCustomValue xmlns="urn:oxla25"><_this type="ManagedEntity">vm-1</_this><key>k</key><value>v</value>)"
       R"(</setCustomValue>)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, kEnvelopeStart + "<Body>" + tc.want_body + "</Body></Envelope>");
  }
}

TEST(RoundTrip, CallBodiesOfTheAPIReadTheirResponse) {
  auto s = StartStandin();
  auto c = Client::New(MustParse(s->URL()), false);
  auto call = [&](auto& req, auto& res, const std::string& method, const std::string& reply) {
    s->OnMethod(method, Reply{.body = Standin::Envelope(reply)});
    Body out = Body::Of(res);
    return c->RoundTrip(Bg(), Body::Of(req), out);
  };
  {
    SCOPED_TRACE("a response without fields is present");
    types::AnswerVMBody req, res;
    req.Req.emplace(types::AnswerVM{Ref("VirtualMachine", "vm-1"), "q", "0"});
    ASSERT_TRUE(call(req, res, "AnswerVM", "<AnswerVMResponse xmlns=\"urn:oxla25\"></AnswerVMResponse>"));
    EXPECT_TRUE(res.Res);
  }
  {
    SCOPED_TRACE("a lower-case response element");
    types::SetCustomValueBody req, res;
    req.Req.emplace(types::SetCustomValue{Ref("ManagedEntity", "vm-1"), "k", "v"});
    ASSERT_TRUE(call(req, res, "setCustomValue", "<setCustomValueResponse xmlns=\"urn:oxla25\"/>"));
    EXPECT_TRUE(res.Res);
  }
  {
    SCOPED_TRACE("a result");
    types::Destroy_TaskBody req, res;
    req.Req.emplace(types::Destroy_Task{Ref("VirtualMachine", "vm-1")});
    ASSERT_TRUE(call(req, res, "Destroy_Task",
                     "<Destroy_TaskResponse xmlns=\"urn:oxla25\"><returnval type=\"Task\">task-9</returnval>"
                     "</Destroy_TaskResponse>"));
    ASSERT_TRUE(res.Res);
    EXPECT_EQ(res.Res->Returnval, Ref("Task", "task-9"));
  }
  {
    SCOPED_TRACE("neither response nor fault: nothing, and no error");
    types::Destroy_TaskBody req, res;
    req.Req.emplace(types::Destroy_Task{Ref("VirtualMachine", "vm-1")});
    ASSERT_TRUE(call(req, res, "Destroy_Task", ""));
    EXPECT_FALSE(res.Res);
    EXPECT_FALSE(res.Fault_);
  }
}

// A short element can stand for a large record: a reply (gzipped, a few kilobytes on the wire)
// asking for far more memory than its size fails at the bound instead of filling memory.
TEST(RoundTrip, AReplyAskingForFarMoreMemoryThanItsSizeFails) {
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  auto s = StartStandin();
  auto c = Client::New(MustParse(s->URL()), false);
  for (int records : {10000, 30000}) {
    SCOPED_TRACE(records);
    std::string specs;
    for (int i = 0; i < records; ++i) specs += "<VirtualMachineConfigSpec/>";
    const std::string response = "<RetrievePropertiesExResponse xmlns=\"urn:oxla25\"" + xsi +
                                 "><returnval><objects><obj type=\"VirtualMachine\">vm-1</obj><propSet>"
                                 "<name>config</name><val xsi:type=\"ArrayOfVirtualMachineConfigSpec\">" +
                                 specs + "</val></propSet></objects></returnval></RetrievePropertiesExResponse>";
    s->OnMethod("RetrievePropertiesEx", Reply{.body = Standin::Envelope(response), .gzip = true});
    types::RetrievePropertiesExBody req, res;
    req.Req.emplace(types::RetrievePropertiesEx{.This = Ref("PropertyCollector", "propertyCollector")});
    Body out = Body::Of(res);
    auto st = c->RoundTrip(Bg(), Body::Of(req), out);
    if (records == 10000) {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(res.Res && res.Res->Returnval);
      const auto* got = res.Res->Returnval->Objects[0].PropSet[0].Val.As<types::ArrayOfVirtualMachineConfigSpec>();
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->VirtualMachineConfigSpec.size(), 10000u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find("xml: decoded values exceed "), std::string::npos) << st.error().Message();
    }
  }
}

// Nesting costs memory even where the reply is only skipped: a header nested a million levels
// deep (a few kilobytes gzipped), or a service-versions document of unclosed levels, fails at
// the bound of what decoding a reply may keep.
TEST(RoundTrip, AReplyNestedFarDeeperThanItsSizeAllowsFails) {
  auto s = StartStandin();
  auto c = Client::New(MustParse(s->URL()), false);
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  s->ServiceVersions("deep", deep.substr(0, 3 * 600000));
  for (int i = 0; i < 1000000; ++i) deep += "</a>";
  s->OnMethod("RetrieveServiceContent",
              Reply{.body = kEnvelopeStart + "<Header>" + deep + "</Header><Body/></Envelope>", .gzip = true});
  types::RetrieveServiceContentBody req, res;
  req.Req.emplace(types::RetrieveServiceContent{.This = Ref("ServiceInstance", "ServiceInstance")});
  Body out = Body::Of(res);
  auto st = c->RoundTrip(Bg(), Body::Of(req), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("xml: decoded values exceed "), std::string::npos) << st.error().Message();
  st = c->UseServiceVersion(Bg(), "deep");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("xml.Decode(/sdk/deepServiceVersions.xml): xml: decoded values exceed "))
      << st.error().Message();
}

TEST(RoundTrip, AFaultWithALongCauseChain) {
  // Each level is a fault whose cause holds the next; the innermost is a NotFound. The longest
  // chain is as deep as the XML decoder reads; written as JSON it is deeper than the encoder
  // writes, which fails without harm.
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  auto s = StartStandin();
  auto c = Client::New(MustParse(s->URL()), false);
  for (int levels : {1000, 4990}) {
    SCOPED_TRACE(levels);
    std::string detail = "<InvalidStateFault xmlns=\"urn:oxla25\"" + xsi + " xsi:type=\"InvalidState\">";
    for (int i = 0; i < levels; ++i) detail += "<faultCause><fault xsi:type=\"InvalidState\">";
    detail += "<faultCause><fault xsi:type=\"NotFound\"/></faultCause>";
    for (int i = 0; i < levels; ++i) detail += "</fault></faultCause>";
    detail += "</InvalidStateFault>";
    s->OnMethod("Destroy_Task", Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "deep", detail)});
    types::Destroy_TaskBody req, res;
    req.Req.emplace(types::Destroy_Task{Ref("VirtualMachine", "vm-1")});
    Body out = Body::Of(res);
    auto st = c->RoundTrip(Bg(), Body::Of(req), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "ServerFaultCode: deep");
    EXPECT_TRUE(::stratolink::fault::Is(st.error(), types::NotFound{}));
    ASSERT_TRUE(res.Fault_);
    auto json = ::platform::errors::As<SoapFaultError>(st.error())->MarshalJSON();
    if (levels == 1000) {
      ASSERT_TRUE(json) << json.error().Message();
      EXPECT_NE(json->find(R"("faultCause":{"fault":{}}}})"), std::string::npos) << json->substr(json->size() - 2100, 100);
    } else {
      ASSERT_FALSE(json);
      EXPECT_EQ(json.error().Message(), "json: unsupported value: exceeded max depth of 10000 via types.BaseMethodFault");
    }
  }
}

// Writes its own bytes and sees the envelope it is asked to sign.
class FixedSigner : public Signer {
 public:
  // What it saw: the header's operation ID (none without a header) and the body. Not the
  // envelope itself: its header holds this signer.
  mutable std::optional<std::string> seen_id;
  mutable rt::Any seen_body;
  errors::Result<std::string> result;
  errors::Result<std::string> Sign(const Envelope& env) const override {
    if (env.Header) seen_id = env.Header->ID;
    seen_body = env.Body;
    return result;
  }
};

TEST(RoundTrip, ASignerWritesTheRequestBytes) {
  auto s = StartStandin();
  s->OnMethod("CurrentTime", Reply{.body = Standin::Envelope("<CurrentTimeResponse xmlns=\"urn:oxla25\"/>")});
  auto c = Client::New(MustParse(s->URL()), false);
  const std::string signed_bytes = kEnvelopeStart + "<Body><CurrentTime xmlns=\"urn:oxla25\"/></Body></Envelope>";
  auto signer = std::make_shared<FixedSigner>();
  signer->result = signed_bytes;
  TimeBody req = CurrentTimeRequest(), res;
  Body reply = Body::Of(res);
  Context ctx = WithHeader(Bg(), Header{.ID = "op-9", .Signer = signer});
  ASSERT_TRUE(c->RoundTrip(ctx, Body::Of(req), reply));
  EXPECT_EQ(s->Requests().back().body, std::string(kDeclaration) + signed_bytes);
  EXPECT_EQ(signer->seen_id, "op-9");
  ASSERT_NE(signer->seen_body.As<TimeBody>(), nullptr);
  EXPECT_EQ(signer->seen_body.As<TimeBody>()->Req->This.Value, "ServiceInstance");

  // Its failure is the call's, and nothing is sent.
  signer->result = errors::Fail(errors::New("no key"));
  auto before = s->Requests().size();
  auto st = c->RoundTrip(ctx, Body::Of(req), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no key");
  EXPECT_EQ(s->Requests().size(), before);
}

TEST(RoundTrip, EnvelopeOfBodiesOtherThanARecordWithoutName) {
  auto c = Client::New(MustParse("http://127.0.0.1:1/sdk"), false);
  SecurityToken token{.Token = "x"};
  struct Case {
    std::string name;
    Body body;
    std::string want;
  } cases[] = {
      {"a record that names its element keeps that name", Body::Of(token),
       kEnvelopeStart + "<Security xmlns=\"urn:sec\"><token>x</token></Security></Envelope>"},
      {"no body record: no Body", Body{}, kEnvelopeStart + "</Envelope>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = c->EnvelopeBytes(Header{}, tc.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(RoundTrip, AnEnvelopeThatCannotBeWrittenIsRaised) {
  auto c = Client::New(MustParse("http://127.0.0.1:1/sdk"), false);
  TimeBody req = CurrentTimeRequest();
  Header h{.Security = rt::Any::Of(rt::Map<std::string, std::string>())};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)c->EnvelopeBytes(h, Body::Of(req)), "soap: the envelope cannot be written: xml: unsupported type");
}

// A byte list whose bytes XML text cannot carry would reach the server as other bytes: the call
// fails naming the field, and nothing is sent.
TEST(RoundTrip, BytesThatXMLTextCannotCarryFailTheCallUnsent) {
  auto s = StartStandin();
  auto c = Client::New(MustParse(s->URL()), false);
  types::HostConfigInfo info;
  info.ScriptCheckSum = {0x00, 0x01, 0x80, 0xFF};
  types::HostConfigInfo res;
  Body reply = Body::Of(res);
  auto st = c->RoundTrip(Bg(), Body::Of(info), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "xml: HostConfigInfo.scriptCheckSum: byte 0x00 at offset 0 cannot be written as XML text");
  EXPECT_TRUE(s->Requests().empty());
  // Bytes that are text go out as they are (the stand-in serves no such call: its fault is the
  // call's error).
  info.ScriptCheckSum = {'o', 'k', '\t', 0xC3, 0xA9};
  (void)c->RoundTrip(Bg(), Body::Of(info), reply);
  ASSERT_EQ(s->Requests().size(), 1u);
  EXPECT_NE(s->Requests()[0].body.find("<scriptCheckSum>ok&#x9;\xC3\xA9</scriptCheckSum>"), std::string::npos)
      << s->Requests()[0].body;
}

TEST(RoundTrip, ConcurrentCallsGetTheRepliesToTheirOwnRequests) {
  auto s = StartStandin();
  s->OnMethod("CurrentTime",
              Reply{.body = Standin::Envelope("<CurrentTimeResponse><returnval>$operationID</returnval></CurrentTimeResponse>"),
                    .echo_operation_id = true});
  auto c = Client::New(MustParse(s->URL()), false);
  constexpr int kThreads = 32, kCalls = 100;
  const int wrong = CallConcurrently(kThreads, kCalls, [&](int t, int i) {
    std::string id = fmt::format("op-{}-{}", t, i);
    Context ctx = WithHeader(Bg(), Header{.Action = "urn:a/" + id, .ID = id});
    TimeBody req = CurrentTimeRequest(), res;
    Body reply = Body::Of(res);
    auto st = c->RoundTrip(ctx, Body::Of(req), reply);
    return st && res.Res && res.Res->Returnval == id;
  });
  EXPECT_EQ(wrong, 0);
  auto requests = s->Requests();
  ASSERT_EQ(requests.size(), size_t(kThreads * kCalls));
  for (const auto& r : requests) {
    std::string action = r.Header("soapaction");
    ASSERT_TRUE(action.starts_with("urn:a/"));
    EXPECT_NE(r.body.find("<operationID>" + action.substr(6) + "</operationID>"), std::string::npos);
  }
  EXPECT_LE(s->Server().accepted(), kThreads);
}

}  // namespace
}  // namespace stratolink::oxla25::soap
