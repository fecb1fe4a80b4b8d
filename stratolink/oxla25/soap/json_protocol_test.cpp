// The JSON protocol of the client against the stand-in's JSON endpoint: what a call sends, how
// each kind of reply is read, the session it keeps, and the refusals of bodies of the wrong shape.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/testing.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/AnswerVM.gen.h"
#include "stratolink/oxla25/types/records/AnswerVMBody.gen.h"
#include "stratolink/oxla25/types/records/CreateFolder.gen.h"
#include "stratolink/oxla25/types/records/CreateFolderBody.gen.h"
#include "stratolink/oxla25/types/records/DuplicateName.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeBody.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValue.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValueBody.gen.h"
#include "stratolink/oxla25/xml/testpackage.h"

namespace stratolink::oxla25::soap {
namespace {

namespace rt = ::platform::rtype;
namespace server = ::platform::testing::server;
using testing::Bg;
using testing::JSONReply;
using testing::Standin;
using testing::StartStandin;

constexpr std::string_view kVersion = "8.0.3.0";

types::ManagedObjectReference Ref(std::string type, std::string value) {
  return types::ManagedObjectReference{.Type = std::move(type), .Value = std::move(value)};
}

// A JSON client of the main API at the stand-in, or at url.
std::shared_ptr<Client> JSONClient(Standin& s, std::string_view url = "") {
  std::shared_ptr<Client> c = testing::ClientOf(s);
  if (!url.empty()) {
    auto u = ::platform::gourl::Parse(url);
    EXPECT_TRUE(u) << url;
    if (u) c = Client::New(*u, false);
  }
  // The path of a call drops the "urn:" and has "oxla25" as its segment, while the XMLName of a
  // fault keeps the namespace whole, as in "urn:oxla25 DuplicateNameFault".
  c->Namespace = "urn:oxla25";
  c->Version = std::string(kVersion);
  c->UseJSON(true);
  return c;
}

// The target goes into the path and not into the JSON object: with the defaults the path ends in
// Folder/group-v4/CreateFolder and the object holds just the name "web" beside its discriminator.
types::CreateFolderBody CreateFolderRequest(std::string folder = "group-v4", std::string name = "web") {
  types::CreateFolderBody b;
  b.Req.emplace(types::CreateFolder{.This = Ref("Folder", std::move(folder)), .Name = std::move(name)});
  return b;
}

types::QueryDateTimeBody QueryDateTimeRequest() {
  types::QueryDateTimeBody b;
  b.Req.emplace(types::QueryDateTime{.This = Ref("HostDateTimeSystem", "dateTimeSystem-9")});
  return b;
}

// The reply Body is a local that ends with the call, and the shared fault it holds goes with it. A
// test that reads Fault() of the reply must build the Body itself and call RoundTrip, as the fault
// test below does.
template <class B>
errors::Status Call(Client& c, B& req, B& res) {
  Body out = Body::Of(res);
  return c.RoundTrip(Bg(), Body::Of(req), out);
}

// Success gives the empty text, so one comparison with the wanted text covers both outcomes: a row
// that wants "" fails with the error's message when the call fails.
std::string ErrorText(const errors::Status& st) { return st ? "" : st.error().Message(); }

TEST(JSONProtocol, ACallPostsTheMethodElementToThePathOfItsTargetAndMethod) {
  auto s = StartStandin();
  s->OnJSON("CreateFolder", JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"group-v9"})"});
  auto c = JSONClient(*s);
  auto req = CreateFolderRequest();
  types::CreateFolderBody res;
  ASSERT_TRUE(Call(*c, req, res));
  ASSERT_TRUE(res.Res);
  EXPECT_EQ(res.Res->Returnval, Ref("Folder", "group-v9"));

  const auto calls = s->JSONCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].raw_path, "/sdk/oxla25/8.0.3.0/Folder/group-v4/CreateFolder");
  // Both sides are parsed before they are compared, so the order of members and the white space do
  // not matter. There is no member for This, because its type and value are already two segments
  // of the path.
  EXPECT_EQ(nlohmann::json::parse(calls[0].body), nlohmann::json::parse(R"({"_typeName":"CreateFolder","name":"web"})"));
  const server::HttpRequest sent = s->Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_FALSE(sent.chunked) << "the length is declared";
  EXPECT_EQ(sent.Header("content-length"), std::to_string(sent.body.size()));
  // RoundTripJSON sets no header of its own but the session's, and that one only when a hook gives
  // a value. The content type, accept and soapaction headers are therefore wanted empty here.
  EXPECT_EQ(sent.Header("content-type"), "");
  EXPECT_EQ(sent.Header("accept"), "");
  EXPECT_EQ(sent.Header("soapaction"), "");
  EXPECT_EQ(sent.Header("corvan-api-session-id"), "") << "no hook, no session";
  EXPECT_EQ(sent.Header("user-agent"), DefaultUserAgent());
}

// Each reply of the JSON protocol, as the call reads it.
TEST(JSONProtocol, RepliesAsATable) {
  auto s = StartStandin();
  auto c = JSONClient(*s);
  const std::string folder = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"group-v9"})";
  const std::string not_found = Standin::JSONFault("NotFound", std::nullopt);
  // An empty want_error decides which flag counts: result is looked at only when the call
  // succeeds, invalid_response only when it fails. A failing row without invalid_response states
  // that the error does not wrap ErrInvalidResponse, as with a content type that does not parse.
  struct Case {
    std::string name;
    JSONReply reply;
    std::string want_error;         // empty: success
    bool invalid_response = false;  // the error wraps ErrInvalidResponse
    bool result = false;            // the folder reference is the result
  } cases[] = {
      {"a result", {.body = folder}, "", false, true},
      {"a JSON type with a charset", {.content_type = "application/json; charset=utf-8", .body = folder}, "", false, true},
      {"the type in other case", {.content_type = "Application/JSON", .body = folder}, "", false, true},
      {"204 without content type", {.status = 204, .content_type = ""}, ""},
      {"200 of no bytes, any type", {.content_type = "text/html", .body = ""}, ""},
      {"202 of no bytes", {.status = 202, .content_type = "", .body = ""}, ""},
      {"404 text/html: the type is looked at first",
       {.status = 404, .content_type = "text/html", .body = "<p>no</p>"},
       "content-type is not application/json: text/html. Invalid response", true},
      {"404 JSON", {.status = 404, .body = "{}"}, "Unexpected HTTP error code: 404. Invalid response", true},
      {"a redirect is not followed", {.status = 302, .body = "{}", .headers = {{"Location", "/elsewhere"}}},
       "Unexpected HTTP error code: 302. Invalid response", true},
      {"503 JSON", {.status = 503, .body = "{}"}, "Unexpected HTTP error code: 503. Invalid response", true},
      {"no content type", {.content_type = "", .body = folder}, "error parsing content-type: , error mime: no media type"},
      {"a content type that does not parse",
       {.content_type = "application/", .body = folder},
       "error parsing content-type: application/, error mime: expected token after slash"},
      {"a fault with its string",
       {.status = 500, .body = Standin::JSONFault("NotFound", "The object has already been deleted")},
       "ServerFaultCode: The object has already been deleted"},
      {"a fault without faultstring: its type name", {.status = 500, .body = not_found}, "ServerFaultCode: NotFound"},
      {"a fault of another content type", {.status = 500, .content_type = "text/plain", .body = not_found},
       "content-type is not application/json: text/plain. Invalid response", true},
      {"a fault whose faultstring is no text", {.status = 500, .body = R"({"_typeName":"NotFound","faultstring":7})"},
       "json: cannot unmarshal number into Go struct field JSONFaultString.faultstring of type string"},
      {"a result of the wrong type",
       {.body = R"({"_typeName":"ManagedObjectReference","type":7})"},
       "json: cannot unmarshal number into Go struct field ManagedObjectReference.type of type string"},
      {"a result that is no JSON", {.body = "{"}, "unexpected EOF"},
  };
  // The rows follow the order of the checks in RoundTripJSON: a reply without a body first, then
  // the content type, then status 500, then the other statuses. So 404 with text/html fails by its
  // type, 404 with JSON by its status, and a 500 of text/plain is never read as a fault.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    s->OnJSON("CreateFolder", tc.reply);
    // The request and the reply body are new for each row, so that the reference left by an
    // earlier success cannot pass for the result of a later one.
    auto req = CreateFolderRequest();
    types::CreateFolderBody res;
    auto st = Call(*c, req, res);
    EXPECT_EQ(ErrorText(st), tc.want_error);
    if (!st) {
      EXPECT_EQ(errors::Is(st.error(), ErrInvalidResponse()), tc.invalid_response);
    } else {
      // SOAPResultSlot runs before the request is sent, so Res is there even after a 204 that
      // decodes nothing. Such rows want a default reference in it, the others the folder
      // "group-v9".
      ASSERT_TRUE(res.Res) << "the response record is made before the call";
      EXPECT_EQ(res.Res->Returnval, tc.result ? Ref("Folder", "group-v9") : types::ManagedObjectReference{});
    }
  }
}

TEST(JSONProtocol, AFaultIsTheFaultErrorAndKeptInTheReplyBody) {
  auto s = StartStandin();
  s->OnJSON("CreateFolder",
            JSONReply{.status = 500,
                      .body = Standin::JSONFault("DuplicateName", std::nullopt,
                                                 R"("name":"web","object":{"_typeName":"ManagedObjectReference",)"
                                                 R"("type":"Folder","value":"group-v7"})")});
  auto c = JSONClient(*s);
  auto req = CreateFolderRequest();
  types::CreateFolderBody res;
  Body reply = Body::Of(res);
  auto st = c->RoundTrip(Bg(), Body::Of(req), reply);
  ASSERT_FALSE(st);
  // The reply has no faultstring, so the message falls back to the name of the detail's type.
  EXPECT_EQ(st.error().Message(), "ServerFaultCode: DuplicateName");
  // The match goes by the type of the fault, not by its members: an empty DuplicateName matches
  // the one that came with the name "web", and NotFound does not.
  EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(types::DuplicateName{})));
  EXPECT_FALSE(fault::Is(st.error(), fault::BaseMethodFault(types::NotFound{})));
  const auto* held = errors::As<SoapFaultError>(st.error());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->SoapFault().XMLName, "urn:oxla25 DuplicateNameFault");
  EXPECT_EQ(held->SoapFault().Code, "ServerFaultCode");
  const fault::BaseMethodFault got = held->Fault();
  auto* dup = got.As<types::DuplicateName>();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Name, "web");
  EXPECT_EQ(dup->Object, Ref("Folder", "group-v7"));
  // The generated body has a fault slot of its own, which gets a copy of the fault. The reply Body
  // and the error share one object instead, which is why the check further down compares
  // addresses.
  ASSERT_TRUE(res.Fault_);
  EXPECT_EQ(res.Fault_->Code, "ServerFaultCode");
  EXPECT_EQ(reply.Fault().get(), &held->SoapFault());

  // The same body used again for a call that succeeds holds no fault any more.
  s->OnJSON("CreateFolder", JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"f"})"});
  // RoundTripJSON resets both places of the fault before it sends. Without that, a body used again
  // would still show DuplicateName after this success, since the path of a good reply writes
  // neither of them.
  ASSERT_TRUE(c->RoundTrip(Bg(), Body::Of(req), reply));
  EXPECT_FALSE(res.Fault_);
  EXPECT_FALSE(reply.Fault());
}

TEST(JSONProtocol, AMethodWithoutResultAnswered204LeavesANewEmptyResponse) {
  auto s = StartStandin();
  s->OnJSON("AnswerVM", JSONReply{.status = 204, .content_type = ""});
  // This reply is registered under the lower-case spelling, which the call does not use: the first
  // SetCustomValue call below finds no such method served, and this reply is not the one it gets.
  s->OnJSON("setCustomValue", JSONReply{.body = R"({"_typeName":"whatever"})"});
  auto c = JSONClient(*s);
  types::AnswerVMBody req, res;
  req.Req.emplace(types::AnswerVM{Ref("VirtualMachine", "vm-1"), "q-1", "0"});
  ASSERT_TRUE(Call(*c, req, res));
  ASSERT_TRUE(res.Res);
  EXPECT_EQ(s->JSONCalls().back().raw_path, "/sdk/oxla25/8.0.3.0/VirtualMachine/vm-1/AnswerVM");
  EXPECT_EQ(nlohmann::json::parse(s->JSONCalls().back().body),
            nlohmann::json::parse(R"({"_typeName":"AnswerVM","questionId":"q-1","answerChoice":"0"})"));

  // A response record without result takes a reply's value and drops it; the method is named by
  // the element's type, not by its registered name.
  types::SetCustomValueBody custom, custom_res;
  custom.Req.emplace(types::SetCustomValue{Ref("ManagedEntity", "vm-1"), "k", "v"});
  auto st = Call(*c, custom, custom_res);
  EXPECT_EQ(ErrorText(st), "ServerFaultCode: Method SetCustomValue is not served");
  // With no valid result type, DecodeJSONInto still decodes the value before it drops it. Text
  // that is no JSON would therefore fail the call even for a method without a result.
  s->OnJSON("SetCustomValue", JSONReply{.body = R"({"_typeName":"string","_value":"ignored"})"});
  ASSERT_TRUE(Call(*c, custom, custom_res));
  EXPECT_TRUE(custom_res.Res);
  EXPECT_EQ(s->JSONCalls().back().raw_path, "/sdk/oxla25/8.0.3.0/ManagedEntity/vm-1/SetCustomValue");
}

TEST(JSONProtocol, TheSessionIdOfAReplyGoesWithTheNextCallsOfBothProtocols) {
  auto s = StartStandin();
  const std::string now = R"("2026-01-02T03:04:05Z")";
  s->OnJSON("QueryDateTime", JSONReply{.body = now, .new_session = true});
  // This is the SOAP answer to the same method. It is needed only after UseJSON(false), when the
  // same client and the same request go out as an envelope.
  s->OnMethod("QueryDateTime", testing::Reply{.body = Standin::Envelope(
                                                   "<QueryDateTimeResponse xmlns=\"urn:oxla25\"><returnval>"
                                                   "2026-01-02T03:04:05Z</returnval></QueryDateTimeResponse>")});
  auto c = JSONClient(*s);
  auto req = QueryDateTimeRequest();
  // Each call gets a new reply body, so the client's session hook is what one call hands on to the
  // next.
  auto call = [&]() {
    types::QueryDateTimeBody res;
    return Call(*c, req, res);
  };
  ASSERT_TRUE(call());  // the login
  // The hook is read while the request is made, before there is a reply. The id handed out by this
  // reply can thus be seen in the next call at the earliest.
  EXPECT_EQ(s->JSONCalls().back().session, "");
  const std::string first = Standin::JSONSessionValue(1);

  s->OnJSON("QueryDateTime", JSONReply{.body = now});
  ASSERT_TRUE(call());
  EXPECT_EQ(s->JSONCalls().back().session, first);
  ASSERT_TRUE(call());
  EXPECT_EQ(s->JSONCalls().back().session, first) << "a reply without the header changes nothing";

  // The session header is stored as the last step of a good reply. A failed decode, a fault and a
  // 204 all return before it, and an empty value is skipped, so the next four replies each leave
  // the first id in place.
  s->OnJSON("QueryDateTime", JSONReply{.body = R"({"_typeName":"ManagedObjectReference"})", .new_session = true});
  EXPECT_FALSE(call());
  s->OnJSON("QueryDateTime", JSONReply{.status = 500, .body = Standin::JSONFault("NotAuthenticated", "no"), .new_session = true});
  EXPECT_FALSE(call());
  s->OnJSON("QueryDateTime", JSONReply{.status = 204, .new_session = true});
  EXPECT_TRUE(call());
  s->OnJSON("QueryDateTime", JSONReply{.body = now, .headers = {{"corvan-api-session-id", ""}}});
  EXPECT_TRUE(call());
  // Four ids were handed out: by the login, the failed decode, the fault and the 204. The fifth
  // reply sets the header by hand to an empty value. This count shows that new ids were really
  // offered and not taken.
  ASSERT_EQ(s->JSONSessions().size(), 4u);
  ASSERT_TRUE(call());
  EXPECT_EQ(s->JSONCalls().back().session, first)
      << "neither a failed decode, a fault, a reply without body nor an empty header changes the session";

  c->UseJSON(false);
  ASSERT_TRUE(call());
  // Both protocols read the same hook. A JSON call sends its value as a header, a SOAP call as an
  // element of the envelope, so the id won over JSON must turn up here in the body.
  EXPECT_NE(s->Requests().back().body.find("<brixaSessionCookie>" + first + "</brixaSessionCookie>"), std::string::npos)
      << s->Requests().back().body;

  // A hook set by the caller is what JSON calls send.
  c->UseJSON(true);
  // The reply still registered has an empty session header, so it does not replace this hook. A
  // reply with a new id would overwrite a hook set by the caller just as it does one set by an
  // earlier reply.
  c->Cookie = [] { return std::optional<HeaderElement>(HeaderElement{"set-by-caller"}); };
  ASSERT_TRUE(call());
  EXPECT_EQ(s->JSONCalls().back().session, "set-by-caller");
  c->Cookie = [] { return std::optional<HeaderElement>(); };
  ASSERT_TRUE(call());
  EXPECT_EQ(s->JSONCalls().back().session, "");
  // A session of "" could also mean a header sent with an empty value. Looking for the name among
  // the headers tells the two apart.
  EXPECT_FALSE(s->Requests().back().headers.contains("corvan-api-session-id")) << "a hook that gives none sends none";
}

// What a hostile server may send instead of a reply: each fails the call (or is kept as it is)
// without harm to the client.
TEST(JSONProtocol, HostileReplies) {
  auto s = StartStandin();
  auto c = JSONClient(*s);
  // The brackets are balanced, so the text is well-formed JSON and its depth is the one reason to
  // refuse it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string too_deep = "invalid character '[' exceeded max depth";
  struct Case {
    std::string name;
    JSONReply reply;
    std::string want;
  } cases[] = {
      {"a result nested 100,000 deep", {.body = deep}, too_deep},
      {"a fault nested 100,000 deep", {.status = 500, .body = R"({"_typeName":"NotFound","x":)" + deep + "}"}, too_deep},
      {"a result of a type the registry does not hold: read as the result's type",
       {.body = R"({"_typeName":"NoSuchType","type":"Folder","value":"f"})"}, ""},
      {"a result of another record's type", {.body = R"({"_typeName":"AboutInfo","name":"x"})"},
       "json: discriminator type AboutInfo does not match types.ManagedObjectReference"},
      {"a fault that names no type", {.status = 500, .body = R"({"faultstring":"x"})"}, "ServerFaultCode: x"},
      {"a fault of a type nobody knows, without a string: named by it",
       {.status = 500, .body = R"({"_typeName":"NoSuchFault","x":{}})"}, "ServerFaultCode: NoSuchFault"},
      {"a fault string given twice", {.status = 500, .body = R"({"_typeName":"NotFound","faultstring":"a","faultstring":"b"})"},
       R"(json: member "faultstring" given twice for faultstring, which holds one value)"},
      {"a fault that is no object", {.status = 500, .body = "[1,2]"},
       "json: cannot unmarshal array into Go value of type types.JSONFaultString"},
      {"a fault string with escapes", {.status = 500, .body = R"({"_typeName":"NotFound","faultstring":"gone\u001b[2J\r\nok"})"},
       R"(ServerFaultCode: "gone\x1b[2J\r\nok")"},
      {"a fault string of 1 MiB", {.status = 500, .body = R"({"_typeName":"NotFound","faultstring":")" + std::string(1 << 20, 'f') + "\"}"},
       "ServerFaultCode: " + std::string(4096, 'f') + "... (" + std::to_string((1 << 20) - 4096) + " more bytes)"},
      {"a content type with an escape", {.content_type = "text/html\x1b[31m", .body = "<html/>"},
       R"(error parsing content-type: "text/html\x1b[31m", error mime: unexpected content after media subtype)"},
  };
  // A fault is decoded twice: with discriminators into any value, then plainly for its string.
  // "[1,2]" passes the first and is refused by the second, hence JSONFaultString in that message.
  // For the string of 1 MiB, 4096 of 1,048,576 bytes are shown and the other 1,044,480 are
  // counted.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    s->OnJSON("CreateFolder", tc.reply);
    auto req = CreateFolderRequest();
    types::CreateFolderBody res;
    EXPECT_EQ(ErrorText(Call(*c, req, res)), tc.want);
  }
  // An id of 64 KiB, control characters in a target: kept and sent as they came, escaped.
  const std::string long_id(64 << 10, 's');
  s->OnJSON("CreateFolder", JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"f"})",
                                      .headers = {{"corvan-api-session-id", long_id}}});
  // The line break in the id becomes %0D%0A in the path, so "Host: elsewhere" stays inside the
  // segment and cannot begin a header line of its own.
  auto req = CreateFolderRequest("x\r\nHost: elsewhere");
  types::CreateFolderBody res;
  ASSERT_EQ(ErrorText(Call(*c, req, res)), "");
  EXPECT_EQ(s->JSONCalls().back().raw_path, "/sdk/oxla25/8.0.3.0/Folder/x%0D%0AHost:%20elsewhere/CreateFolder");
  // The long id came with the reply to the call before, so it takes a second call to see it sent.
  ASSERT_EQ(ErrorText(Call(*c, req, res)), "");
  EXPECT_EQ(s->JSONCalls().back().session, long_id);
}

// Replies replace the session hook while other calls read it: every call still sends an id that
// some reply handed out.
TEST(JSONProtocol, ConcurrentCallsWhileRepliesChangeTheSession) {
  auto s = StartStandin();
  // Every reply gives a new id, so each call that succeeds replaces the hook while other threads
  // may be reading it.
  s->OnJSON("QueryDateTime", JSONReply{.body = R"("2026-01-02T03:04:05Z")", .new_session = true});
  auto c = JSONClient(*s);
  auto req = QueryDateTimeRequest();
  {
    types::QueryDateTimeBody res;
    // This call must end before the threads start. Without a hook in place the first of them would
    // send an empty session, which no reply handed out, and be counted as unknown.
    ASSERT_TRUE(Call(*c, req, res));  // a reply that opens the session, as a login's does
  }
  constexpr int kThreads = 32, kCalls = 100;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Each call has its own request and reply body, so the client is the one object of the
        // protocol that the threads share.
        auto own = QueryDateTimeRequest();
        types::QueryDateTimeBody res;
        if (!Call(*c, own, res) || !res.Res) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  const auto calls = s->JSONCalls();
  const auto handed = s->JSONSessions();
  // 32 threads of 100 calls and the opening call make 3201. Each of them was answered with an id
  // of its own, so as many ids were handed out.
  ASSERT_EQ(calls.size(), std::size_t{kThreads * kCalls + 1});
  ASSERT_EQ(handed.size(), calls.size());
  const std::set<std::string> given(handed.begin(), handed.end());
  EXPECT_EQ(calls[0].session, "");
  int unknown = 0;
  // The count starts at 1 because call 0 is the opening one, which had no id to send. Which id a
  // call sent depends on timing, so only membership in the set is checked.
  for (std::size_t i = 1; i < calls.size(); ++i)
    if (!given.contains(calls[i].session)) ++unknown;
  EXPECT_EQ(unknown, 0);
  // The hook holds one of the ids the replies gave.
  auto last = c->Cookie();
  ASSERT_TRUE(last);
  EXPECT_TRUE(given.contains(last->Value));
}

// Records laid over C++ structs, for bodies of shapes that no generated record has.
struct OtherRef {
  // It has Type and Value strings as a reference does, but is another type. That lets a test show
  // that This is judged by its type and not by the members it has.
  std::string Type, Value, ServerGUID;
};
// This is a proper reference, so unpacking succeeds and the failure comes later, in the encoder:
// JSON has no number for the NaN that the test puts in X.
struct Measure {
  types::ManagedObjectReference This;
  double X = 0;
};
// Each record is described by its fields, a size and the offset of each field. These must agree
// with the C++ object that a test puts behind the type, since a Body carries just the type and an
// address, and fields are read at those offsets.
struct Shapes {
  xml::TestPackage p;
  rt::TypeId text_body, no_req, req_text, req_to_text, element_without_this, body_without_this, element_other_ref,
      body_other_ref, element_nan, body_nan, no_res, res_text, res_to_text;
  // The set is built once, on first use, and never destroyed, so the types taken from it stay
  // valid until the process ends.
  static const Shapes& Get() {
    static const Shapes* shapes = [] {
      auto* s = new Shapes;
      using P = xml::TestPackage;
      auto& p = s->p;
      // The real reference type is brought into the package, so that This in the Measure record is
      // the type that calls accept.
      rt::TypeId ref = p.Import(rt::TypeOf<types::ManagedObjectReference>());
      s->no_req = p.Struct("NoReqBody", {{"Other", "", P::kString}}, sizeof(std::string), {0});
      s->req_text = p.Struct("ReqTextBody", {{"Req", "", P::kString}}, sizeof(std::string), {0});
      // This Req is a pointer, as it has to be, but leads to a string and not to a record. It
      // passes the check that refuses ReqTextBody and fails at the next one.
      s->req_to_text = p.Struct("ReqToTextBody", {{"Req", "", p.PointerTo(P::kString)}}, sizeof(rt::PtrData), {0});
      s->element_without_this = p.Struct("NoThis", {{"Name", "", P::kString}}, sizeof(std::string), {0});
      // A body whose one field is a pointer has the size of PtrData and its field at offset 0, so
      // a test can use a plain PtrData variable as the whole body.
      s->body_without_this =
          p.Struct("NoThisBody", {{"Req", "", p.PointerTo(s->element_without_this)}}, sizeof(rt::PtrData), {0});
      rt::TypeId other = p.Struct("OtherRef", {{"Type", "", P::kString}, {"Value", "", P::kString}, {"ServerGUID", "", P::kString}},
                                  sizeof(OtherRef), {offsetof(OtherRef, Type), offsetof(OtherRef, Value), offsetof(OtherRef, ServerGUID)});
      // The element has This as its one field at offset 0, so an OtherRef object serves as the
      // element itself.
      s->element_other_ref = p.Struct("OtherThis", {{"This", "", other}}, sizeof(OtherRef), {0});
      s->body_other_ref = p.Struct("OtherThisBody", {{"Req", "", p.PointerTo(s->element_other_ref)}}, sizeof(rt::PtrData), {0});
      s->element_nan = p.Struct("Measure", {{"This", "", ref}, {"X", "", P::kFloat64}}, sizeof(Measure),
                                {offsetof(Measure, This), offsetof(Measure, X)});
      s->body_nan = p.Struct("MeasureBody", {{"Req", "", p.PointerTo(s->element_nan)}}, sizeof(rt::PtrData), {0});
      s->no_res = p.Struct("NoResBody", {{"Other", "", P::kString}}, sizeof(std::string), {0});
      s->res_text = p.Struct("ResTextBody", {{"Res", "", P::kString}}, sizeof(std::string), {0});
      s->res_to_text = p.Struct("ResToTextBody", {{"Res", "", p.PointerTo(P::kString)}}, sizeof(rt::PtrData), {0});
      // The package is sealed after its last record is added. T reads from it only afterwards,
      // because Get returns the set once this function has finished.
      p.Seal();
      return s;
    }();
    return *shapes;
  }
  rt::Type T(rt::TypeId id) const { return p.Get(id); }
};

// Bodies of the wrong shape are refused before anything is sent, each by its own text.
TEST(JSONProtocol, BodiesOfTheWrongShape) {
  const Shapes& sh = Shapes::Get();
  auto s = StartStandin();
  // The method is served with a good reply on purpose: a body wrongly let through would make the
  // call succeed, and the check for an error would catch it.
  s->OnJSON("CreateFolder", JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"f"})"});
  auto c = JSONClient(*s);

  std::string text = "x";
  // As a reply body this is a Res that is null. The check after the loop wants it still null, so a
  // refused call must not have made a record for it.
  rt::PtrData none{};
  rt::PtrData to_text{&text};
  OtherRef other;
  Measure nan{.This = Ref("Folder", "f"), .X = std::nan("")};
  rt::PtrData to_other{&other};
  std::string no_this_name;
  rt::PtrData to_no_this{&no_this_name};
  rt::PtrData to_nan{&nan};
  types::CreateFolderBody good = CreateFolderRequest(), absent;
  // The request is unpacked before the reply body is looked at. Rows about the request therefore
  // use this good reply body, and rows about the reply use a good request, so that one fault at a
  // time is tested.
  types::CreateFolderBody good_res;

  const std::string unpack = "Cannot unpack the request. ";
  const std::string result = "Cannot get pointer to the result structure. ";
  const std::string invalid = " Invalid input error";
  struct Case {
    std::string name;
    Body req, res;
    std::string want;
  } cases[] = {
      {"no request body", Body{}, Body::Of(good_res), unpack + "Expected pointer to request body as input." + invalid},
      {"a request body that is no record", Body{rt::String(), &text}, Body::Of(good_res),
       unpack + "Expected Request body to be structure." + invalid},
      {"no Req", Body{sh.T(sh.no_req), &text}, Body::Of(good_res),
       unpack + "Expected method request body field to be pointer to struct." + invalid},
      {"a Req that is no reference", Body{sh.T(sh.req_text), &text}, Body::Of(good_res),
       unpack + "Expected method request body field to be pointer to struct." + invalid},
      {"Req absent", Body::Of(absent), Body::Of(good_res), unpack + "Expected method request body to be structure." + invalid},
      {"a Req that refers to no record", Body{sh.T(sh.req_to_text), &to_text}, Body::Of(good_res),
       unpack + "Expected method request body to be structure." + invalid},
      {"an element without This", Body{sh.T(sh.body_without_this), &to_no_this}, Body::Of(good_res),
       unpack + "Expected This field in the method request body to be structure." + invalid},
      {"a This that is no reference", Body{sh.T(sh.body_other_ref), &to_other}, Body::Of(good_res),
       unpack + "Expected This field to be MoRef." + invalid},
      {"an element that cannot be written", Body{sh.T(sh.body_nan), &to_nan}, Body::Of(good_res),
       "Encoding request to JSON failed. json: unsupported value: NaN"},
      {"no reply body", Body::Of(good), Body{}, result + "Expected pointer to result body as input." + invalid},
      {"a reply body that is no record", Body::Of(good), Body{rt::String(), &text},
       result + "Expected result body to be structure." + invalid},
      {"no Res", Body::Of(good), Body{sh.T(sh.no_res), &text},
       result + "Expected method response body field to be pointer to struct." + invalid},
      {"a Res that is no reference", Body::Of(good), Body{sh.T(sh.res_text), &text},
       result + "Expected method response body field to be pointer to struct." + invalid},
      {"a Res that refers to no record", Body::Of(good), Body{sh.T(sh.res_to_text), &none},
       result + "Expected method response body to be structure." + invalid},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = c->RoundTrip(Bg(), tc.req, tc.res);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
    // The wanted text also says which error is wrapped. The NaN row alone lacks the ending, so it
    // must not be ErrInvalidInput, and all the others must be.
    EXPECT_EQ(errors::Is(st.error(), ErrInvalidInput()), tc.want.ends_with(invalid));
  }
  EXPECT_EQ(none.p, nullptr) << "nothing made for a Res that refers to no record";
  EXPECT_TRUE(s->JSONCalls().empty()) << "nothing was sent";
}

// Ids come from servers: whatever they hold, a call goes to the path of its own target and method.
TEST(JSONProtocol, EveryPartOfThePathIsOneSegment) {
  auto s = StartStandin();
  s->OnJSON("CreateFolder", JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"f"})"});
  auto c = JSONClient(*s);
  struct Case {
    std::string id, raw;
  } cases[] = {
      {"group-v4", "group-v4"},
      {"a/b", "a%2Fb"},
      {"../../../sdk/oxla25/8.0.3.0/Folder/group-d1/Destroy_Task", "..%2F..%2F..%2Fsdk%2Foxla25%2F8.0.3.0%2FFolder%2Fgroup-d1%2FDestroy_Task"},
      {"x?method=Destroy_Task", "x%3Fmethod=Destroy_Task"},
      {"x#frag", "x%23frag"},
      {"50%", "50%25"},
      {"sp ace;,", "sp%20ace%3B%2C"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto req = CreateFolderRequest(tc.id);
    types::CreateFolderBody res;
    ASSERT_EQ(ErrorText(Call(*c, req, res)), "");
    const auto got = s->JSONCalls().back();
    EXPECT_EQ(got.raw_path, "/sdk/oxla25/8.0.3.0/Folder/" + tc.raw + "/CreateFolder");
    EXPECT_EQ(got.id, tc.id);
    EXPECT_EQ(got.type, "Folder");
    EXPECT_EQ(got.method, "CreateFolder");
  }
  // The type, the version and the namespace too.
  c->Version = "8/x";
  // The "urn:" is removed first and the rest escaped as one segment: "a?b" becomes "a%3Fb".
  c->Namespace = "urn:a?b";
  types::CreateFolderBody odd;
  odd.Req.emplace(types::CreateFolder{.This = Ref("Fol/der", "f"), .Name = "n"});
  types::CreateFolderBody res;
  ASSERT_EQ(ErrorText(Call(*c, odd, res)), "");
  EXPECT_EQ(s->JSONCalls().back().raw_path, "/sdk/a%3Fb/8%2Fx/Fol%2Fder/f/CreateFolder");
}

TEST(JSONProtocol, AnEndpointWithAQueryOrFragmentIsRefused) {
  auto s = StartStandin();
  s->OnJSON("CreateFolder", JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"f"})"});
  // The three endings meet the three parts of the check: a query with text, a bare "?" that leaves
  // the query empty but sets force_query, and a fragment.
  for (std::string suffix : {"?STRATOLINK_TUNNEL_PROXY_PORT=1", "?", "#top"}) {
    SCOPED_TRACE(suffix);
    auto c = JSONClient(*s, s->URL() + suffix);
    auto req = CreateFolderRequest();
    types::CreateFolderBody res;
    auto st = Call(*c, req, res);
    ASSERT_FALSE(st);
    // The message is put together from scheme, host and path alone, so it shows the endpoint
    // without the ending that was refused, and the query's text does not get into it.
    EXPECT_EQ(st.error().Message(), "Cannot make the URL of the call: the endpoint " + s->URL() +
                                        " has a query or a fragment. Invalid input error");
  }
  EXPECT_TRUE(s->Requests().empty());
  // An endpoint path of its own is kept, escapes included.
  auto c = JSONClient(*s, s->URL() + "/a%2Fb");
  auto req = CreateFolderRequest();
  types::CreateFolderBody res;
  EXPECT_EQ(ErrorText(Call(*c, req, res)), "content-type is not application/json: text/plain. Invalid response");
  EXPECT_EQ(s->Requests().back().head.substr(0, s->Requests().back().head.find("\r\n")),
            "POST /sdk/a%2Fb/oxla25/8.0.3.0/Folder/group-v4/CreateFolder HTTP/1.1");
}

// A reply longer than the client reads fails the call at the bound, for a result and a fault
// alike, as a SOAP reply does.
TEST(JSONProtocol, AReplyLargerThanTheBoundFails) {
  // The result and the fault are read by two separate ReadAll calls, each with the bound, so both
  // statuses are needed to cover them.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    const auto run = ::platform::testing::RunInChild([status] {
      auto server = server::HttpServer::Start({}, [status](const auto&) {
        // The content type must be JSON, or the call would end before it reads the body. The text
        // begins as an array that never closes, but the bound is met in ReadAll, before any
        // decoding.
        return server::HttpResponse{.code = status, .content_type = "application/json",
                                    .body = "[" + std::string(1 << 20, ' '), .endless = true};
      });
      if (!server) return false;
      auto u = ::platform::gourl::Parse(fmt::format("http://127.0.0.1:{}/sdk", (*server)->port()));
      // Namespace and Version stay as New leaves them, since this server's handler answers without
      // looking at the request.
      auto c = Client::New(*u, false);
      c->UseJSON(true);
      auto req = CreateFolderRequest();
      types::CreateFolderBody res;
      auto st = Call(*c, req, res);
      // The whole message is compared, so a call that failed for another reason, such as a broken
      // connection, does not count as meeting the bound.
      return !st && st.error().Message() == fmt::format("response body larger than {} bytes", kMaxReplyBytes);
    });
    EXPECT_TRUE(run.ok);
  }
}

}  // namespace
}  // namespace stratolink::oxla25::soap
