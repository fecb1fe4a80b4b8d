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

}  // namespace
}  // namespace stratolink::oxla25::soap
