#include "stratolink/internal/helpers.h"

#include <gtest/gtest.h>

#include "platform/testing/testing.h"
#include "stratolink/oxla25/soap/testing/standin.h"

namespace stratolink::internal {
namespace {

namespace gourl = ::platform::gourl;
namespace http = ::platform::http;
namespace errors = ::platform::errors;
namespace types = oxla25::types;
using ::platform::testing::ScopedEnv;
using oxla25::soap::testing::Standin;
using oxla25::soap::testing::StandinOptions;

// A text that does not parse is recorded as a failure, and an empty URL is returned so that the
// test can go on.
gourl::URL URLOf(std::string_view text) {
  auto u = gourl::Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : gourl::URL{};
}

// A client whose SOAP client is also its round tripper. The gateway test relies on this: the
// source has a round tripper, the copy must not.
std::shared_ptr<oxla25::Client> APIClient(std::string_view endpoint) {
  auto c = std::make_shared<oxla25::Client>();
  c->Soap = oxla25::soap::Client::New(URLOf(endpoint), false);
  c->RoundTripper = c->Soap;
  return c;
}

TEST(Settings, LocaleAndFinderModeAreReadOnFirstUse) {
  // Each setting in a fresh process, which reads its environment at the first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::optional<std::string> locale;
    std::string want;
  } cases[] = {{std::nullopt, "en_US"}, {"", "en_US"}, {"_", ""}, {"de_DE", "de_DE"}, {"C", "C"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.locale.value_or("(unset)"));
    ScopedEnv env("STRATOLINK_LOCALE", tc.locale);
    // The child process makes the first call of Locale, so the cached value comes from this row's
    // variable. Its exit code carries the result back, 0 for a match; _Exit leaves without running
    // destructors.
    EXPECT_EXIT(std::_Exit(Locale() == tc.want ? 0 : 1), ::testing::ExitedWithCode(0), "");
  }
  // Only the exact text "true" turns the mode on; other spellings leave it off without an error.
  for (const auto& [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"true", true}, {"TRUE", false}, {"1", false}}) {
    ScopedEnv env("STRATOLINK_FINDER_LIST_MODE", value);
    EXPECT_EXIT(std::_Exit(FinderListMode() == want ? 0 : 1), ::testing::ExitedWithCode(0), "") << value.value_or("(unset)");
  }
}

TEST(UsingEnvoySidecar, OnlyPlainHttpToTheSidecarsHostAndExplicitPort) {
  // An absent host or port leaves that variable unset, so the defaults localhost and 1080 apply.
  // An empty port does the same, which is why the row with "" still matches 1080.
  struct Case {
    std::string endpoint;
    std::optional<std::string> host, port;
    bool want;
  } cases[] = {
      {"http://localhost:1080/sdk", std::nullopt, std::nullopt, true},
      {"https://localhost:1080/sdk", std::nullopt, std::nullopt, false},
      {"http://localhost/sdk", std::nullopt, std::nullopt, false},
      {"http://localhost:80/sdk", std::nullopt, std::nullopt, false},
      {"http://LOCALHOST:1080/sdk", std::nullopt, std::nullopt, false},
      {"http://127.0.0.1:1080/sdk", std::nullopt, std::nullopt, false},
      {"http://localhost:1080/sdk", std::nullopt, "2080", false},
      {"http://localhost:2080/sdk", std::nullopt, "2080", true},
      {"http://localhost:1080/sdk", std::nullopt, "", true},
      {"http://sidecar.internal:1080/sdk", "sidecar.internal", std::nullopt, true},
      {"http://[::1]:1080/sdk", "::1", std::nullopt, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint + " " + tc.host.value_or("-") + " " + tc.port.value_or("-"));
    // Both variables must stay set until the check below has run, because the sidecar's address is
    // read during that call.
    ScopedEnv host("STRATOLINK_ENVOY_SIDECAR_HOST", tc.host);
    ScopedEnv port("STRATOLINK_ENVOY_SIDECAR_PORT", tc.port);
    EXPECT_EQ(UsingEnvoySidecar(*APIClient(tc.endpoint)), tc.want);
  }
}

TEST(HostGatewayTransferURL, PrefixesThePathWithTheHost) {
  const types::ManagedObjectReference host{.Type = "HostSystem", .Value = "host-12"};
  struct Case {
    // The second row shows that the port goes away with the host, and that "%20" appears as a
    // space because path holds the decoded text.
    std::string in, want;
  } cases[] = {
      {"https://esx-1.example/folder/x.vmdk?dcPath=dc1&dsName=ds%201#part", "http://localhost/hgw/host-12/folder/x.vmdk"},
      {"https://esx-1.example:8443/folder/a%20b.vmdk", "http://localhost/hgw/host-12/folder/a b.vmdk"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    const gourl::URL in = URLOf(tc.in);
    const gourl::URL got = HostGatewayTransferURL(in, host);
    EXPECT_EQ(got.scheme + "://" + got.host + got.path, tc.want);
    // Query and fragment are compared with the input rather than written into want, which covers
    // scheme, host and path only.
    EXPECT_EQ(got.raw_query, in.raw_query);
    EXPECT_EQ(got.fragment, in.fragment);
  }
  EXPECT_EQ(HostGatewayTransferURL(std::nullopt, host), gourl::URL{});
}

// A NIC with the given key; without an address it gets no IP configuration at all, which differs
// from an address that fails to parse.
types::HostVirtualNic Nic(std::string key, std::optional<std::string> ip) {
  types::HostVirtualNic nic;
  nic.Key = std::move(key);
  if (ip) nic.Spec.Ip.emplace(types::HostIpConfig{.IpAddress = *ip});
  return nic;
}

TEST(HostSystemManagementIPs, SelectedNicsOfManagementConfigsInOrder) {
  types::VirtualNicManagerNetConfig management;
  management.NicType = "management";
  // The explicit length 13 (8 for the address, 1 for the zero byte, 4 for "tail") keeps the text
  // from ending at the zero byte.
  management.CandidateVnic = {Nic("vmk0", "10.0.0.1"), Nic("vmk1", "fd00::0:1"), Nic("vmk2", "not-an-ip"), Nic("vmk3", std::nullopt),
                              Nic("vmk4", "::ffff:192.168.1.9"), Nic("vmk5", "010.1.1.1"),
                              Nic("vmk6", std::string("10.0.0.6\0tail", 13))};  // no address, though its start is one
  // The selection names vmk1 before vmk0 to show that its order does not count, and vmk9 matches
  // no candidate.
  management.SelectedVnic = {"vmk1", "vmk0", "vmk2", "vmk3", "vmk9", "vmk4", "vmk5", "vmk6"};
  types::VirtualNicManagerNetConfig motion;
  motion.NicType = "vmotion";
  motion.CandidateVnic = {Nic("vmk7", "10.0.0.7")};
  motion.SelectedVnic = {"vmk7"};
  // Only the two NIC lists matter here; both are replaced below, leaving one candidate that is
  // selected twice.
  types::VirtualNicManagerNetConfig twice = management;
  twice.NicType = "management";
  twice.CandidateVnic = {Nic("vmk0", "10.0.0.1")};
  twice.SelectedVnic = {"vmk0", "vmk0"};
  // Differs from the wanted type only in its capital letter, so it shows that the comparison is
  // case-sensitive.
  types::VirtualNicManagerNetConfig upper = motion;
  upper.NicType = "Management";

  EXPECT_EQ(HostSystemManagementIPs({motion, management, upper}),
            (std::vector<std::string>{"10.0.0.1", "fd00::1", "192.168.1.9"}));
  EXPECT_EQ(HostSystemManagementIPs({twice}), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  EXPECT_TRUE(HostSystemManagementIPs({motion, upper}).empty());
  EXPECT_TRUE(HostSystemManagementIPs({}).empty());
}

// Every request of the gateway client goes to the gateway's socket, whatever host its URL
// names, on a connection of its own, and no cookie the gateway sets is kept or sent.
TEST(ClientWithEnvoyHostGateway, EveryRequestOverTheSocketOnAFreshConnectionWithoutCookies) {
  ::platform::testing::TempDir dir("hgw");
  const std::string socket = dir.path() + "/hgw-pipe";
  auto gateway = oxla25::soap::testing::StartStandin(StandinOptions{.unix_socket = socket});
  gateway->OnMethod("CurrentTime", {.body = Standin::Envelope("<CurrentTimeResponse/>")});
  // Must be set before the client is made, since the socket's path is read then and kept in the
  // transport.
  ScopedEnv env("BRIXELL_ENVOY_HOST_GATEWAY", socket);

  auto source = APIClient("http://brixell.example/sdk?k=v");
  // Gives the source a thumbprint and limits of its own, so that the checks below can tell what is
  // copied and what is left behind.
  source->Soap->SetThumbprint("esx-1", "AA");
  source->Soap->TransferIdleLimit = std::chrono::seconds(7);
  source->Soap->TransferPace = {.window = std::chrono::seconds(9), .min_rate = 10};
  auto made = ClientWithEnvoyHostGateway(*source);
  ASSERT_TRUE(made) << made.error().Message();
  const auto& c = *made;
  ASSERT_TRUE(c->Soap);
  // A separate SOAP client is required: its transport gets replaced, which would otherwise reroute
  // the source as well.
  EXPECT_NE(c->Soap, source->Soap);
  EXPECT_EQ(c->Soap->URL(), source->Soap->URL());
  EXPECT_EQ(c->Soap->TransferIdleLimit, std::chrono::seconds(7));
  EXPECT_EQ(c->Soap->TransferPace.window, std::chrono::seconds(9));
  // The source was created with false, so this value comes from the gateway client's own
  // construction.
  EXPECT_TRUE(c->Soap->Insecure());
  EXPECT_EQ(c->Soap->Thumbprint("esx-1"), "");
  EXPECT_FALSE(c->Valid());
  EXPECT_EQ(c->RoundTripper, nullptr);

  const types::ManagedObjectReference host{.Type = "HostSystem", .Value = "host-12"};
  const gourl::URL transfer = HostGatewayTransferURL(URLOf("https://esx-1.example/folder/x.vmdk"), host);
  // Two requests a round, so three rounds make six: even positions in the record are the posts,
  // odd ones the transfers.
  for (int i = 0; i < 3; ++i) {
    // A call posted as the API's, and a plain transfer request.
    http::Request post{.method = "POST", .url = "http://brixell.example/sdk"};
    post.SetBody(Standin::Envelope("<CurrentTime xmlns=\"urn:oxla25\"/>"));
    ASSERT_TRUE(c->Soap->Do(oxla25::soap::testing::Bg(), post, [](http::Response& r) -> errors::Status {
      return r.status_code == 200 ? errors::Status() : errors::Fail(errors::New(r.status));
    }));
    // Only the path of the rewritten URL is taken; it is "/hgw/host-12/folder/x.vmdk".
    ASSERT_TRUE(c->Soap->Do(oxla25::soap::testing::Bg(), http::Request{.url = "http://localhost" + transfer.path},
                            [](http::Response&) -> errors::Status { return {}; }));
    EXPECT_FALSE(c->Soap->SessionCookie());
  }
  const auto seen = gateway->Requests();
  // Stops the test on a wrong count, because the checks by position below depend on it.
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // Connections count from 1, so six requests must show the numbers 1 to 6; a reused connection
    // would repeat one.
    EXPECT_EQ(seen[i].connection, int(i) + 1);
    EXPECT_EQ(seen[i].Header("connection"), "close");
    EXPECT_EQ(seen[i].Header("cookie"), "");
    EXPECT_EQ(seen[i].path, i % 2 ? "/hgw/host-12/folder/x.vmdk" : "/sdk");
    // The Host header still follows each request's URL, although all of them arrive at the same
    // socket.
    EXPECT_EQ(seen[i].Header("host"), i % 2 ? "localhost" : "brixell.example");
  }
  // It makes no calls of the API.
  oxla25::soap::Body none;
  EXPECT_FALSE(c->RoundTrip(oxla25::soap::testing::Bg(), none, none));

  // Read at each call: another socket, another gateway (here none).
  ScopedEnv elsewhere("BRIXELL_ENVOY_HOST_GATEWAY", dir.path() + "/absent");
  // Making the client succeeds although nothing listens at the new path; the failure first shows
  // when a request is sent.
  auto d = ClientWithEnvoyHostGateway(*source);
  ASSERT_TRUE(d);
  EXPECT_FALSE((*d)->Soap->Do(oxla25::soap::testing::Bg(), http::Request{.url = "http://brixell.example/"},
                           [](http::Response&) -> errors::Status { return {}; }));
}

// A client without SOAP client has no endpoint to copy: an error, not a crash.
TEST(ClientWithEnvoyHostGateway, AClientWithoutSoapClientIsAnError) {
  // Default-built, so its Soap is null, the one condition under which making the gateway client
  // fails.
  oxla25::Client bare;
  auto c = ClientWithEnvoyHostGateway(bare);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "host gateway client: the API client has no SOAP client");
  // The same missing SOAP client is no error here: without an endpoint the answer is simply no.
  EXPECT_FALSE(UsingEnvoySidecar(bare));
}

}  // namespace
}  // namespace stratolink::internal
