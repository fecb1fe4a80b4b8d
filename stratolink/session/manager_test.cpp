#include "stratolink/session/manager.h"

#include <gtest/gtest.h>

#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/soap/testing/tickets.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/SessionManagerHttpServiceRequestSpec.gen.h"

namespace stratolink::session {
namespace {

using oxla25::soap::testing::Bg;
using oxla25::soap::testing::Reply;
using oxla25::soap::testing::Standin;

std::shared_ptr<oxla25::Client> APIClient(const Standin& s) {
  auto c = std::make_shared<oxla25::Client>();
  c->Soap = oxla25::soap::testing::ClientOf(s);
  c->Soap->Namespace = "urn:oxla25";
  c->Soap->Version = "8.0.3.0";
  // The round tripper and Soap are one object, so the namespace and version set above hold for the
  // calls made through the client.
  c->RoundTripper = c->Soap;
  c->ServiceContent.SessionManager.emplace(types::ManagedObjectReference{.Type = "SessionManager", .Value = "SessionManager"});
  return c;
}

::platform::rtype::Iface<types::SessionManagerServiceRequestSpec> HttpSpec() {
  return types::SessionManagerHttpServiceRequestSpec{.Method = "httpGet", .Url = "https://esx-1.example/folder/x.vmdk"};
}

// One manager serves all rows. Rows with an empty want_error expect a ticket, the others the exact
// error text, so a prefix added to the call's error on its way out would fail the test.
TEST(Manager, TheTicketThroughTheStub) {
  auto s = oxla25::soap::testing::StartStandin();
  auto c = APIClient(*s);
  auto m = NewManager(c);
  EXPECT_EQ(m->Reference(), *c->ServiceContent.SessionManager);
  struct Case {
    std::string name;
    Reply reply;
    std::string want_id, want_error;
  } cases[] = {
      {"a ticket",
       {.body = Standin::Envelope("<AcquireGenericServiceTicketResponse xmlns=\"urn:oxla25\"><returnval><id>cst-1</id>"
                                  "<hostName>esx-1.example</hostName><sslThumbprint>AA:BB</sslThumbprint></returnval>"
                                  "</AcquireGenericServiceTicketResponse>")},
       "cst-1", ""},
      {"a fault, unchanged",
       {.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "Permission to perform this operation was denied.",
                                                      "<NoPermissionFault xmlns=\"urn:oxla25\" xsi:type=\"NoPermission\">"
                                                      "<object>SessionManager</object><privilegeId>System.View</privilegeId>"
                                                      "</NoPermissionFault>")},
       "", "ServerFaultCode: Permission to perform this operation was denied."},
      {"neither result nor fault", {.body = Standin::Envelope("")}, "", "AcquireGenericServiceTicket: the reply holds no ticket"},
      {"an empty ticket",
       {.body = Standin::Envelope("<AcquireGenericServiceTicketResponse xmlns=\"urn:oxla25\"><returnval/>"
                                  "</AcquireGenericServiceTicketResponse>")},
       "", "AcquireGenericServiceTicket: the reply holds no ticket"},
      {"a record of another type",
       {.body = Standin::Envelope("<AcquireGenericServiceTicketResponse xmlns=\"urn:oxla25\"><returnval "
                                  "xsi:type=\"HostConfigInfo\"><host type=\"HostSystem\">host-1</host></returnval>"
                                  "</AcquireGenericServiceTicketResponse>")},
       "", "xml: type types.HostConfigInfo of AcquireGenericServiceTicketResponse.returnval does not fit "
           "types.SessionManagerGenericServiceTicket"},
      {"a status error", {.status = 503, .body = "busy"}, "", "POST \"/sdk\": 503 Service Unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reply has to be in place before the call below asks for it.
    s->OnMethod("AcquireGenericServiceTicket", tc.reply);
    auto ticket = m->AcquireGenericServiceTicket(Bg(), HttpSpec());
    if (tc.want_error.empty()) {
      ASSERT_TRUE(ticket) << ticket.error().Message();
      EXPECT_EQ(ticket->Id, tc.want_id);
      EXPECT_EQ(ticket->HostName, "esx-1.example");
      EXPECT_EQ(ticket->SslThumbprint, "AA:BB");
    } else {
      ASSERT_FALSE(ticket);
      EXPECT_EQ(ticket.error().Message(), tc.want_error);
    }
    // The request: the session manager as _this, the spec with its type.
    const std::string sent = s->Requests().back().body;
    // These checks run for failed rows too, since the request goes out whatever the reply is.
    // back() is the request this row has just sent.
    EXPECT_NE(sent.find("<_this type=\"SessionManager\">SessionManager</_this>"), std::string::npos) << sent;
    // The search starts at the colon, which leaves the namespace prefix of the type attribute
    // open.
    EXPECT_NE(sent.find(":type=\"SessionManagerHttpServiceRequestSpec\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("<url>https://esx-1.example/folder/x.vmdk</url>"), std::string::npos) << sent;
  }
  // cases[1] is the fault row, so a row put in before it would break this part. The loop compared
  // only the error's text; here the typed fault must still be found in the error. The NoPermission
  // given has no fields set while the reply names an object and a privilege, so the match does not
  // need equal fields.
  s->OnMethod("AcquireGenericServiceTicket", cases[1].reply);
  auto denied = m->AcquireGenericServiceTicket(Bg(), HttpSpec());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(fault::Is(denied.error(), fault::BaseMethodFault(types::NoPermission{}))) << denied.error().Message();
}

TEST(Manager, AClientWithoutSessionManagerSendsNothing) {
  auto s = oxla25::soap::testing::StartStandin();
  auto c = APIClient(*s);
  c->ServiceContent.SessionManager.reset();
  auto m = NewManager(c);
  EXPECT_EQ(m->Reference(), types::ManagedObjectReference{});
  auto ticket = m->AcquireGenericServiceTicket(Bg(), HttpSpec());
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Message(), "session: the client has no session manager");
  EXPECT_TRUE(s->Requests().empty());
  // A null client takes the same way out, before anything is read through the pointer.
  EXPECT_FALSE(NewManager(nullptr)->AcquireGenericServiceTicket(Bg(), HttpSpec()));
}

TEST(Manager, TheStandinsTicketsAreFreshAndGoodOnceForTheirMethodAndURL) {
  namespace st = oxla25::soap::testing;
  auto s = st::StartStandin();
  auto tickets = st::ServeTickets(*s, {.host_name = "esx-1.example", .thumbprint = "AA:BB"});
  auto m = NewManager(APIClient(*s));
  // The return type is spelled out so that the record is converted to the interface value the
  // manager takes.
  auto spec = [](std::string method, std::string url) -> ::platform::rtype::Iface<types::SessionManagerServiceRequestSpec> {
    return types::SessionManagerHttpServiceRequestSpec{.Method = std::move(method), .Url = std::move(url)};
  };
  auto get = m->AcquireGenericServiceTicket(Bg(), spec("httpGet", "http://10.0.0.1/folder/a%20b.log?dsName=ds1"));
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->HostName, "esx-1.example");
  EXPECT_EQ(get->SslThumbprint, "AA:BB");
  // Clears the host name and thumbprint between the two calls, so the second ticket comes without
  // them and the manager must accept it: only the id is required.
  tickets->SetOptions({});
  auto put = m->AcquireGenericServiceTicket(Bg(), spec("httpPut", "http://10.0.0.1/folder/x?dsName=a&b"));
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_NE(put->Id, get->Id);
  EXPECT_EQ(put->HostName, "");
  EXPECT_EQ(put->SslThumbprint, "");
  auto issued = tickets->Issued();
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].id, get->Id);
  EXPECT_EQ(issued[0].method, "httpGet");
  EXPECT_EQ(issued[1].url, "http://10.0.0.1/folder/x?dsName=a&b");

  // Builds the request a file transfer would make. The path is the file unless given, as for the
  // gateway row, where the two differ.
  auto request = [](std::string method, std::string file, std::string query, std::string path = "") {
    st::FileRequest r;
    r.method = std::move(method);
    // Has to run before file is moved from below, as it may copy it.
    r.path = path.empty() ? file : path;
    r.file = std::move(file);
    r.raw_query = std::move(query);
    return r;
  };
  struct Case {
    std::string name;
    st::FileRequest request;
    std::string id;
    bool good;
  } cases[] = {
      {"another method", request("PUT", "/folder/a b.log", "dsName=ds1"), get->Id, false},
      {"another file", request("GET", "/folder/a.log", "dsName=ds1"), get->Id, false},
      {"another query", request("GET", "/folder/a b.log", "dsName=ds2"), get->Id, false},
      {"a ticket never issued", request("GET", "/folder/a b.log", "dsName=ds1"), "cst-0", false},
      {"through the gateway", request("GET", "/folder/a b.log", "dsName=ds1", "/hgw/host-1/folder/a b.log"), get->Id, true},
      {"used once only", request("GET", "/folder/a b.log", "dsName=ds1"), get->Id, false},
      {"an escaped query", request("PUT", "/folder/x", "dsName=a&b"), put->Id, true},
  };
  // The rows run in order against the same tickets. The first four are refused and must not use up
  // the first ticket, because the gateway row then redeems it: its path starts with /hgw/host-1
  // but its file is still "/folder/a b.log", the unescaped form of the "a%20b.log" asked for. The
  // next row repeats that file and query with the same id and is refused, as the ticket is spent.
  // The last row redeems the second ticket, which is still unused.
  for (const auto& tc : cases) EXPECT_EQ(tickets->Redeem(tc.request, tc.id), tc.good) << tc.name;
}

}  // namespace
}  // namespace stratolink::session
