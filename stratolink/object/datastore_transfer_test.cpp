// Service tickets and transfers of datastore files: the calls go to the SOAP stand-in, the bytes
// to the stand-in file service, plain and over TLS, with and without a ticket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_file.h"
#include "stratolink/object/host_system.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/soap/testing/tickets.h"
#include "stratolink/oxla25/types/records/ArrayOfDatastoreHostMount.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualNicManagerNetConfig.gen.h"
#include "stratolink/oxla25/types/records/DatastoreHostMount.gen.h"
#include "stratolink/oxla25/types/records/HostSystemConnectionState.gen.h"
#include "stratolink/oxla25/types/records/HostSystemPowerState.gen.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::object {
namespace {

using ::platform::testing::ScopedEnv;

const oxtypes::ManagedObjectReference kDs{"Datastore", "datastore-9", ""};

namespace rt = ::platform::rtype;
namespace gourl = ::platform::gourl;
namespace soap = ::stratolink::oxla25::soap;
namespace standin = ::stratolink::oxla25::soap::testing;
using namespace testing;  // NOLINT: the bench's vocabulary

gourl::URL Parsed(std::string_view text) {
  auto u = gourl::Parse(text);
  if (!u) throw std::runtime_error(u.error().Message());
  return *u;
}

const oxtypes::ManagedObjectReference kHost{"HostSystem", "host-1", ""};

oxtypes::ArrayOfVirtualNicManagerNetConfig Management(std::optional<std::string> ip) {
  oxtypes::VirtualNicManagerNetConfig c;
  c.NicType = "management";
  if (ip) {
    oxtypes::HostVirtualNic nic;
    nic.Key = "vmk0";
    nic.Device = "vmk0";
    oxtypes::HostIpConfig cfg;
    cfg.IpAddress = *ip;
    nic.Spec.Ip = cfg;
    c.CandidateVnic.push_back(nic);
    c.SelectedVnic.push_back("vmk0");
  }
  oxtypes::ArrayOfVirtualNicManagerNetConfig out;
  out.VirtualNicManagerNetConfig.push_back(c);
  return out;
}

/// The SOAP stand-in for the calls, the file service for the bytes, and an API client whose
/// endpoint is the file service's while its calls go to the stand-in.
struct Rig {
  explicit Rig(bool tls = false, std::string endpoint = "", std::string gateway = "")
      : files(standin::StartFileService({.tls = tls, .unix_socket = gateway})) {
    client = std::make_shared<oxla25::Client>(*w.client);
    client->Soap = soap::Client::New(Parsed(endpoint.empty() ? files->URL("/sdk") : endpoint), true);
    client->Soap->Namespace = "urn:oxla25";
    Serve(std::string("127.0.0.1"));
    Ticket("127.0.0.1:" + std::to_string(files->Port()));
  }

  /// The inventory: the datastore mounted by one good host with that management address.
  void Serve(std::optional<std::string> ip) {
    oxtypes::DatastoreHostMount m;
    m.Key = kHost;
    m.MountInfo.AccessMode = "readWrite";
    m.MountInfo.Mounted = oxtypes::NewBool(true);
    m.MountInfo.Accessible = oxtypes::NewBool(true);
    oxtypes::ArrayOfDatastoreHostMount mounts;
    mounts.DatastoreHostMount.push_back(m);
    oxtypes::HostSystemConnectionState cs;
    cs.value = "connected";
    oxtypes::HostSystemPowerState ps;
    ps.value = "poweredOn";
    ServeObjects(*w.standin, {Object(kDs, {{"name", Value(std::string("ds1"))}, {"host", Value(mounts)}}),
                              Object(kHost, {{"name", Value(std::string("esx-1.example"))},
                                             {"runtime.connectionState", Value(cs)},
                                             {"runtime.powerState", Value(ps)},
                                             {"config.virtualNicManagerInfo.netConfig", Value(Management(ip))}})});
  }

  /// The host name of the tickets the server hands out.
  void Ticket(std::string host_name) { tickets->SetOptions({.host_name = std::move(host_name), .thumbprint = "AA:BB:CC"}); }

  /// The file service takes "/folder/" requests only with a ticket issued for them, each once.
  void RequireTickets() {
    checking_tickets = files->RequireTicket(
        [t = tickets](const standin::FileRequest& r, std::string_view id) { return t->Redeem(r, id); });
  }

  /// Whether text holds the value of any ticket handed out.
  bool ShowsATicket(const std::string& text) const {
    for (const auto& t : tickets->Issued())
      if (text.find(t.id) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<Datastore> Ds() {
    auto ds = NewDatastore(client, kDs);
    ds->InventoryPath = "/dc1/datastore/ds1";
    ds->DatacenterPath = "/dc1";
    return ds;
  }

  /// The url and method of the last ticket spec.
  std::string SpecURL() const {
    auto issued = tickets->Issued();
    return issued.empty() ? "" : issued.back().url;
  }
  std::string SpecMethod() const {
    auto issued = tickets->Issued();
    return issued.empty() ? "" : issued.back().method;
  }
  std::string LastTicket() const {
    auto issued = tickets->Issued();
    return issued.empty() ? "" : issued.back().id;
  }
  bool NoTicketAsked() const { return tickets->Issued().empty(); }

  Server w;
  std::shared_ptr<standin::StandinTickets> tickets = standin::ServeTickets(*w.standin);
  std::unique_ptr<standin::FileService> files;
  ClientRef client;
  ::platform::testing::server::Serving checking_tickets;
};

TEST(DatastoreServiceTicket, TheRoadTaken) {
  ScopedEnv no_hostname("STRATOLINK_USE_SERVICE_TICKET_HOSTNAME", nullptr);
  const struct {
    const char* name;
    const char* endpoint_query;  // added to the endpoint
    const char* env;             // STRATOLINK_USE_SERVICE_TICKET
    bool host_in_context;
    bool single_host;
    bool ticket;
  } rows[] = {
      {"switch off: the plain URL", "", nullptr, false, false, false},
      {"switch on in the environment", "", "1", false, false, true},
      {"\"true\" counts", "", "true", false, false, true},
      {"\"TRUE\" does not", "", "TRUE", false, false, false},
      {"the query beats the environment", "?STRATOLINK_USE_SERVICE_TICKET=1", "0", false, false, true},
      {"a query of TRUE is not overridden by the environment", "?STRATOLINK_USE_SERVICE_TICKET=TRUE", "1", false, false,
       false},
      {"an empty query value falls back to the environment", "?STRATOLINK_USE_SERVICE_TICKET=", "1", false, false, true},
      {"a single host with the switch on: no ticket", "", "1", false, true, false},
      {"a host in the context: a ticket whatever the switches", "", nullptr, true, false, true},
      {"a host in the context on a single host", "", nullptr, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ScopedEnv env("STRATOLINK_USE_SERVICE_TICKET", row.env);
    rig.client->Soap = soap::Client::New(Parsed(rig.files->URL("/sdk") + row.endpoint_query), true);
    if (row.single_host) rig.client->ServiceContent.About.ApiType = "HostAgent";
    auto ds = rig.Ds();
    auto ctx = row.host_in_context ? Datastore::HostContext(Bg(), NewHostSystem(rig.client, kHost)) : Bg();
    auto t = ds->ServiceTicket(ctx, "vm1/vm1.log", "GET");
    ASSERT_TRUE(t) << t.error().Message();
    if (!row.ticket) {
      EXPECT_EQ(soap::URLText(t->URL), soap::URLText(ds->NewURL("vm1/vm1.log")));
      EXPECT_FALSE(t->Cookie);
      EXPECT_TRUE(rig.NoTicketAsked());
      continue;
    }
    ASSERT_TRUE(t->Cookie);
    EXPECT_EQ(t->Cookie->name, "corvan_cgi_ticket");
    EXPECT_EQ(t->Cookie->value, rig.LastTicket());
    // The host's management address, the endpoint's port dropped, the datastore alone named.
    EXPECT_EQ(soap::URLText(t->URL), "http://127.0.0.1/folder/vm1/vm1.log?dsName=ds1");
    EXPECT_EQ(rig.SpecURL(), "http://127.0.0.1/folder/vm1/vm1.log?dsName=ds1");
    EXPECT_EQ(rig.SpecMethod(), "httpGet");
    EXPECT_EQ(t->Thumbprint, "AA:BB:CC");
    EXPECT_EQ(rig.client->Soap->Thumbprint("127.0.0.1"), "") << "the ticket's thumbprint is no pin";
  }
}

TEST(DatastoreServiceTicket, AThumbprintOfTheServerNeverReplacesAPin) {
  ScopedEnv on("STRATOLINK_USE_SERVICE_TICKET", "1");
  // The user's pin for the host stays, whatever thumbprint the ticket names, and a ticket that
  // names none does not remove it.
  for (std::string handed : {"AA:BB:CC", ""}) {
    SCOPED_TRACE("the ticket's thumbprint: \"" + handed + "\"");
    Rig rig;
    rig.tickets->SetOptions({.thumbprint = handed});
    rig.client->Soap->SetThumbprint("127.0.0.1", "11:22:33");
    auto t = rig.Ds()->ServiceTicket(Bg(), "x", "GET");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(rig.client->Soap->Thumbprint("127.0.0.1"), "11:22:33");
  }
}

TEST(DatastoreServiceTicket, HostsAndNames) {
  ScopedEnv on("STRATOLINK_USE_SERVICE_TICKET", "1");
  {
    SCOPED_TRACE("no management address: the host's name");
    Rig rig;
    rig.Serve(std::nullopt);
    auto t = rig.Ds()->ServiceTicket(Bg(), "a b.txt", "PUT");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(soap::URLText(t->URL), "http://esx-1.example/folder/a%20b.txt?dsName=ds1");
    EXPECT_EQ(rig.SpecMethod(), "httpPut");
  }
  {
    SCOPED_TRACE("an IPv6 address goes in brackets, in the URL and in the spec");
    Rig rig;
    rig.Serve(std::string("::1"));
    auto t = rig.Ds()->ServiceTicket(Bg(), "x", "HEAD");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->URL.host, "[::1]");
    EXPECT_EQ(soap::URLText(t->URL), "http://[::1]/folder/x?dsName=ds1");
    EXPECT_EQ(rig.SpecURL(), "http://[::1]/folder/x?dsName=ds1");
    EXPECT_TRUE(gourl::Parse(rig.SpecURL()));
    EXPECT_EQ(rig.SpecMethod(), "httpHead");
    EXPECT_EQ(t->Thumbprint, "AA:BB:CC");
  }
  {
    SCOPED_TRACE("the ticket's host name with the switch; never localhost.localdomain");
    ScopedEnv hn("STRATOLINK_USE_SERVICE_TICKET_HOSTNAME", "true");
    Rig rig;
    rig.Ticket("esx-1.example");
    auto t = rig.Ds()->ServiceTicket(Bg(), "x", "GET");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->URL.host, "esx-1.example");
    EXPECT_EQ(t->Thumbprint, "AA:BB:CC");
    EXPECT_EQ(rig.SpecURL(), "http://127.0.0.1/folder/x?dsName=ds1");
    rig.Ticket("localhost.localdomain");
    t = rig.Ds()->ServiceTicket(Bg(), "x", "GET");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->URL.host, "127.0.0.1");
  }
  {
    SCOPED_TRACE("the sidecar: the gateway form returned, never in the spec");
    ScopedEnv sh("STRATOLINK_ENVOY_SIDECAR_HOST", nullptr);
    ScopedEnv sp("STRATOLINK_ENVOY_SIDECAR_PORT", nullptr);
    Rig rig(false, "http://localhost:1080/sdk");
    auto t = rig.Ds()->ServiceTicket(Bg(), "vm1/vm1.log", "GET");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(soap::URLText(t->URL), "http://localhost/hgw/host-1/folder/vm1/vm1.log?dsName=ds1");
    EXPECT_EQ(rig.SpecURL(), "http://127.0.0.1/folder/vm1/vm1.log?dsName=ds1");
  }
  {
    SCOPED_TRACE("an empty method on the ticket road");
    Rig rig;
    auto t = rig.Ds()->ServiceTicket(Bg(), "x", "");
    ASSERT_FALSE(t);
    EXPECT_TRUE(rig.NoTicketAsked());
  }
}

TEST(DatastoreServiceTicket, TheCallersParametersStayAsTheyWere) {
  ScopedEnv on("STRATOLINK_USE_SERVICE_TICKET", "1");
  Rig rig;
  soap::Upload up;
  up.Method = "POST";
  auto got = rig.Ds()->UploadTicket(Bg(), "x", &up);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rig.SpecMethod(), "httpPost");
  EXPECT_TRUE(got->second.Ticket);
  EXPECT_TRUE(got->second.Close);
  EXPECT_EQ(got->second.Thumbprint, "AA:BB:CC");
  EXPECT_FALSE(up.Ticket);
  EXPECT_FALSE(up.Close);
  EXPECT_EQ(up.Thumbprint, "");
  ScopedEnv off("STRATOLINK_USE_SERVICE_TICKET", nullptr);
  soap::Download down;
  down.Close = false;
  auto plain = rig.Ds()->DownloadTicket(Bg(), "x", &down);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->second.Ticket);
  EXPECT_FALSE(plain->second.Close);
  EXPECT_EQ(plain->second.Thumbprint, "");
  auto defaults = rig.Ds()->DownloadTicket(Bg(), "x", nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->second.Method, "GET");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Every transfer the file service saw: with a ticket, each carried one of its own (the file
/// service took it once) and asked for the connection to close, and none named the datacenter.
void ExpectTicketed(const Rig& rig, bool ticket) {
  auto reqs = rig.files->Requests();
  std::set<std::string> ids;
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(gourl::QueryValue(r.raw_query, "dsName"), "ds1");
    EXPECT_EQ(r.raw_query.find("dcPath") == std::string::npos, ticket) << r.raw_query;
    auto cookie = r.Cookie(standin::kTicketCookie);
    EXPECT_EQ(cookie.has_value(), ticket);
    if (!ticket) continue;
    EXPECT_EQ(r.status / 100, 2);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(rig.ShowsATicket(*cookie));
    ids.insert(*cookie);
  }
  if (ticket) {
    EXPECT_EQ(ids.size(), reqs.size()) << "a fresh ticket for every transfer";
  }
}

TEST(DatastoreTransfer, EndToEndPlainAndTLSWithAndWithoutTicket) {
  const standin::Content content{.size = 300000, .seed = 7};
  const ::platform::testing::TempDir scratch("ds-transfer");
  const std::string& dir = scratch.path();
  const std::string local = dir + "/ds-up.bin";
  {
    std::ofstream out(local, std::ios::binary);
    out << content.Bytes();
  }
  for (bool tls : {false, true}) {
    for (bool ticket : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "plain") + (ticket ? " with a ticket" : " without"));
      ScopedEnv sw("STRATOLINK_USE_SERVICE_TICKET", ticket ? "1" : nullptr);
      // The ticket's host name carries the file service's port, so that the transfer reaches it.
      ScopedEnv hn("STRATOLINK_USE_SERVICE_TICKET_HOSTNAME", ticket ? "1" : nullptr);
      Rig rig(tls);
      if (ticket) rig.RequireTickets();
      auto ds = rig.Ds();
      ASSERT_TRUE(ds->UploadFile(Bg(), local, "vm1/up.bin"));
      rig.files->On("/folder/vm1/down.bin", {.content = content});
      const std::string got_path = dir + "/ds-down.bin";
      ASSERT_TRUE(ds->DownloadFile(Bg(), "vm1/down.bin", got_path));
      EXPECT_EQ(ReadAll(got_path), content.Bytes());
      auto body = ds->Download(Bg(), "vm1/down.bin");
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ(body->ContentLength, static_cast<std::int64_t>(content.size));
      body->Body->Close();

      auto reqs = rig.files->Requests();
      ASSERT_GE(reqs.size(), 3u);
      EXPECT_EQ(reqs[0].method, "PUT");
      EXPECT_EQ(reqs[0].path, "/folder/vm1/up.bin");
      EXPECT_EQ(reqs[0].received_digest, content.Digest());
      ExpectTicketed(rig, ticket);
    }
  }
}

// Over TLS with a client that verifies: the ticket's thumbprint lets its own transfer reach the
// host, never any other request of the client, and never over the user's pin for the host,
// however the ticket spells the host, nor over one for the address the ticket's name leads to.
TEST(DatastoreTransfer, TheTicketsThumbprintIsForItsTransferAloneAndNeverOverAPin) {
  ScopedEnv sw("STRATOLINK_USE_SERVICE_TICKET", "1");
  ScopedEnv hn("STRATOLINK_USE_SERVICE_TICKET_HOSTNAME", "1");
  const standin::Content content{.size = 1000, .seed = 5};
  auto source = [&content] {
    auto at = std::make_shared<std::size_t>(0);
    return [&content, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
      const std::size_t k = std::min<std::size_t>(n, content.size - *at);
      content.Fill(*at, buf, k);
      *at += k;
      return k;
    };
  };
  Rig rig(true);
  rig.client->Soap = soap::Client::New(Parsed(rig.files->URL("/sdk")), false);
  rig.client->Soap->Namespace = "urn:oxla25";
  rig.RequireTickets();
  const std::string files_port = std::to_string(rig.files->Port());
  const std::string real = soap::ThumbprintSHA256(rig.files->CertificateDER());
  const std::string other = std::string(95 - 2, 'A') + "00";
  auto ds = rig.Ds();
  const struct {
    std::string host;    // the ticket's host name
    std::string pinned;  // the user's spelling of it, or of the address it leads to
    bool by_address = false;
  } rows[] = {
      {"127.0.0.1:" + files_port, "127.0.0.1:" + files_port},
      {"LOCALHOST:" + files_port, "localhost:" + files_port},
      {"127.1:" + files_port, "127.0.0.1:" + files_port},
      {"127.000.000.001:" + files_port, "127.0.0.1:" + files_port},
      {"[::ffff:127.0.0.1]:" + files_port, "127.0.0.1:" + files_port},
      {"127.0.0.1:0" + files_port, "127.0.0.1:" + files_port},
      {"LOCALHOST:" + files_port, "127.0.0.1:" + files_port, true},
      {"localhost:" + files_port, "127.1:" + files_port, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    // No pin of an earlier row's stays.
    for (const auto& earlier : rows) rig.client->Soap->SetThumbprint(earlier.pinned, "");
    rig.tickets->SetOptions({.host_name = row.host, .thumbprint = real});
    // Without a pin the ticket's thumbprint lets the transfer in, and only it: the client's own
    // requests to the host are refused as before.
    auto st = ds->Upload(Bg(), source(), "vm1/up.bin");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(rig.client->Soap->Thumbprint(row.host), "") << "the ticket's thumbprint is no pin";
    auto plain = rig.client->Soap->Upload(
        Bg(), source(), Parsed("https://" + row.host + "/folder/x?dsName=ds1"), {});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(soap::IsCertificateUntrusted(plain.error())) << plain.error().Message();
    // With the user's pin of another certificate, the pin decides.
    rig.client->Soap->SetThumbprint(row.pinned, other);
    const std::size_t before = rig.files->Requests().size();
    st = ds->Upload(Bg(), source(), "vm1/up.bin");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("thumbprint does not match \"" + other + "\""),
              std::string::npos)
        << st.error().Message();
    EXPECT_EQ(rig.files->Requests().size(), before)
        << "nothing reached a server the user's pin refuses";
    EXPECT_EQ(rig.client->Soap->Thumbprint(row.by_address ? row.pinned : row.host), other);
  }
  // Downloads take the same road: the whole body, and a datastore file's reads.
  rig.client->Soap->SetThumbprint("127.0.0.1:" + files_port, "");
  rig.tickets->SetOptions({.host_name = "127.1:" + files_port, .thumbprint = real});
  rig.files->On("/folder/vm1/down.bin", {.content = content});
  auto body = ds->Download(Bg(), "vm1/down.bin");
  ASSERT_TRUE(body) << body.error().Message();
  auto all = body->Body->ReadAll();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, content.Bytes());
  body->Body->Close();
  auto file = ds->Open(Bg(), "vm1/down.bin");
  char first[10];
  auto n = file->Read(first, sizeof first);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(first, *n), content.Bytes().substr(0, *n));
  ExpectTicketed(rig, true);
}

TEST(DatastoreTransfer, ThroughTheHostGatewaySocket) {
  // The endpoint is the sidecar's; the calls still go to the SOAP stand-in, the bytes to the
  // file service's gateway socket.
  const std::string socket = ::testing::TempDir() + "hgw-" + std::to_string(getpid()) + ".sock";
  ScopedEnv gateway("BRIXELL_ENVOY_HOST_GATEWAY", socket.c_str());
  ScopedEnv sh("STRATOLINK_ENVOY_SIDECAR_HOST", nullptr);
  ScopedEnv sp("STRATOLINK_ENVOY_SIDECAR_PORT", nullptr);
  ScopedEnv sw("STRATOLINK_USE_SERVICE_TICKET", "1");
  ScopedEnv hn("STRATOLINK_USE_SERVICE_TICKET_HOSTNAME", nullptr);
  ::platform::testing::CapturedLog log;
  Rig rig(false, "http://localhost:1080/sdk", socket);
  rig.files->AddDatastore("/dc1", "ds1");
  rig.RequireTickets();
  // Upload and Download use the API client's own SOAP client: here it too reaches the gateway,
  // as the sidecar's "localhost" does for it.
  ::platform::http::TransportOptions through;
  through.unix_socket = socket;
  rig.client->Soap->SetHTTPClient(::platform::http::Client(std::make_shared<::platform::http::Transport>(through), nullptr));
  auto ds = rig.Ds();

  const standin::Content content{.size = 200000, .seed = 11};
  const ::platform::testing::TempDir scratch("ds-transfer");
  const std::string& dir = scratch.path();
  const std::string local = dir + "/hgw-up.bin";
  {
    std::ofstream out(local, std::ios::binary);
    out << content.Bytes();
  }
  ASSERT_TRUE(ds->UploadFile(Bg(), local, "vm1/up file.bin"));
  EXPECT_EQ(rig.files->Stored("/folder/vm1/up file.bin"), content.Bytes());
  const std::string got_path = dir + "/hgw-down.bin";
  ASSERT_TRUE(ds->DownloadFile(Bg(), "vm1/up file.bin", got_path));
  EXPECT_EQ(ReadAll(got_path), content.Bytes());

  const std::string small = "line 1\nline 2\n";
  auto left = std::make_shared<std::string>(small);
  auto up = ds->Upload(
      Bg(),
      [left](char* buf, std::size_t n) -> errors::Result<std::size_t> {
        const std::size_t k = std::min(n, left->size());
        std::memcpy(buf, left->data(), k);
        left->erase(0, k);
        return k;
      },
      "vm1/vm1.log");
  ASSERT_TRUE(up) << up.error().Message();
  auto body = ds->Download(Bg(), "vm1/vm1.log");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->ContentLength, static_cast<std::int64_t>(small.size()));
  std::string got(small.size() + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    auto n = body->Body->Read(got.data() + have, got.size() - have);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    have += *n;
  }
  body->Body->Close();
  EXPECT_EQ(got.substr(0, have), small);

  auto reqs = rig.files->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::set<int> connections;
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.line);
    EXPECT_TRUE(r.unix_socket);
    EXPECT_EQ(r.gateway_host, "host-1");
    EXPECT_TRUE(r.path.starts_with("/hgw/host-1/folder/vm1/")) << r.path;
    connections.insert(r.connection);
  }
  EXPECT_EQ(connections.size(), reqs.size()) << "every transfer on a connection of its own";
  ExpectTicketed(rig, true);
  // Each ticket was asked for the host's own address, never the gateway form.
  for (const auto& t : rig.tickets->Issued()) EXPECT_TRUE(t.url.starts_with("http://127.0.0.1/folder/vm1/")) << t.url;
  EXPECT_EQ(rig.tickets->Issued().size(), 4u);

  // A refused transfer: its error shows no ticket, nor does anything logged.
  rig.files->On("/folder/vm1/no.bin", {.status = 403});
  auto denied = ds->DownloadFile(Bg(), "vm1/no.bin", got_path);
  ASSERT_FALSE(denied);
  EXPECT_FALSE(rig.ShowsATicket(denied.error().Message())) << denied.error().Message();
  EXPECT_FALSE(rig.ShowsATicket(log.str())) << log.str();
  std::remove(local.c_str());
  std::remove(got_path.c_str());
}

TEST(DatastoreTransfer, StatusesAndErrorTexts) {
  ScopedEnv sw("STRATOLINK_USE_SERVICE_TICKET", "1");
  ScopedEnv hn("STRATOLINK_USE_SERVICE_TICKET_HOSTNAME", "1");
  ::platform::testing::CapturedLog log;
  Rig rig;
  auto ds = rig.Ds();
  auto up = [&](int status) {
    rig.files->On("/folder/u", {.status = status});
    return ds->Upload(Bg(), [](char*, std::size_t) -> errors::Result<std::size_t> { return 0; }, "u");
  };
  EXPECT_TRUE(up(200));
  EXPECT_TRUE(up(201));
  auto refused = up(204);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(rig.ShowsATicket(refused.error().Message())) << refused.error().Message();
  rig.files->On("/folder/d", {.status = 403});
  auto denied = ds->Download(Bg(), "d");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(),
            "download(http://127.0.0.1:" + std::to_string(rig.files->Port()) + "/folder/d?dsName=ds1): 403 Forbidden");
  EXPECT_FALSE(rig.ShowsATicket(denied.error().Message()));
  // A ticket without thumbprint does for a file service that takes only tickets.
  rig.RequireTickets();
  rig.files->Store("/folder/t", "t");
  rig.tickets->SetOptions({.host_name = "127.0.0.1:" + std::to_string(rig.files->Port())});
  EXPECT_TRUE(ds->Download(Bg(), "t"));
  EXPECT_FALSE(rig.ShowsATicket(log.str())) << log.str();
}

}  // namespace
}  // namespace stratolink::object

namespace stratolink::object {
namespace {

// A name with dot segments goes to the file service as written: the client never folds them
// into a path outside "/folder/", where the server could no longer see or refuse them.
TEST(DatastoreTransfer, DotSegmentsOfANameAreSentAsWritten) {
  Rig rig;
  auto ds = rig.Ds();
  for (std::string name : {"../sdk", "vm1/../../sdk", "vm1/./x/..", "vm1%2F..%2F..%2Fsdk"}) {
    SCOPED_TRACE(name);
    (void)ds->Download(Bg(), name);
    auto up = ds->Upload(Bg(), [](char*, std::size_t) -> errors::Result<std::size_t> { return 0; }, name);
    (void)up;
    auto reqs = rig.files->Requests();
    ASSERT_GE(reqs.size(), 2u);
    for (std::size_t i = reqs.size() - 2; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].path, "/folder/" + name) << reqs[i].line;
    }
  }
}

}  // namespace
}  // namespace stratolink::object
