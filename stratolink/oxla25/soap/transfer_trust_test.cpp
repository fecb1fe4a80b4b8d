#include "stratolink/oxla25/soap/transfer_trust.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/gourl/url.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::oxla25::soap {
namespace {

using namespace std::chrono_literals;

// A transfer that trusts a thumbprint handed out for it runs on a client of its own: that client
// still ends a stalled or crawling transfer by the idle limit and pace the caller set, and names
// itself as the caller's.
TEST(TransferClient, KeepsTheClientsTransferSettings) {
  auto u = ::platform::gourl::Parse("https://brixell.example/sdk");
  ASSERT_TRUE(u);
  auto c = Client::New(*u, false);
  c->TransferIdleLimit = 7s;
  c->TransferPace = {.window = 9s, .min_rate = 10};
  c->CallIdleLimit = 11s;
  c->UserAgent = "agent/1";
  auto t = TransferClient(c, "esx-1.example", "AA:BB");
  ASSERT_NE(t, c) << "a handed-out thumbprint makes a client of its own";
  EXPECT_EQ(t->TransferIdleLimit, 7s);
  EXPECT_EQ(t->TransferPace.window, 9s);
  EXPECT_EQ(t->TransferPace.min_rate, 10);
  EXPECT_EQ(t->CallIdleLimit, 11s);
  EXPECT_EQ(t->UserAgent, "agent/1");
  EXPECT_EQ(t->URL().host, c->URL().host);
  EXPECT_EQ(TransferClient(c, "esx-1.example", ""), c) << "no thumbprint: the client itself";
}

// A handed thumbprint makes a client of its own only for a host that has a key and that the user
// pinned in no spelling.
TEST(TransferClient, OnlyForAHostWithAKeyThatTheUserDidNotPin) {
  auto c = Client::New(*::platform::gourl::Parse("https://brixell.example/sdk"), false);
  c->SetThumbprint("127.0.0.1:41716", "11:22");
  c->SetThumbprint("localhost:41716", "11:22");
  const struct {
    std::string host;
    bool own;
  } rows[] = {
      {"127.0.0.2:41716", true},
      {"esx-1.example", true},
      {"127.1:41716", false},
      {"127.000.000.001:41716", false},
      {"0x7f.0.0.1:41716", false},
      {"[::ffff:127.0.0.1]:41716", false},
      {"127.0.0.1:041716", false},
      {"LOCALHOST:41716", false},
      {"localhost.:41716", false},
      // No key: nothing to match the pins against.
      {"127.0.0.1.:41716", false},
      {"[fe80::1%eth0]:41716", false},
      {"%6cocalhost:41716", false},
      {"fd00::1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(TransferClient(c, row.host, "AA:BB") != c, row.own);
  }
}

}  // namespace
}  // namespace stratolink::oxla25::soap
