/*
 * Checks the text that HttpNfcLease::Write produces, byte for byte where the layout matters. The
 * tests start from one small ready lease, add info, devices or an error to it, and collect the
 * output in a sink held in memory that can also be told to fail. They cover alignment, optional
 * parts, quoting and bounding of server text, timeouts and the sink's own error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25::mo {
namespace {

class Sink final : public ::platform::slog::Writer {
 public:
  ::platform::errors::Status Write(std::string_view data) override {
    // A failing sink returns before it appends, so text holds nothing from a refused write.
    if (fail) return ::platform::errors::Fail(::platform::errors::New("disk full"));
    text.append(data);
    return {};
  }
  std::string text;
  bool fail = false;
};

// Info and Error stay unset here, so a test that wants them has to create them first.
HttpNfcLease Lease() {
  HttpNfcLease l;
  l.Self = {.Type = "HttpNfcLease", .Value = "session[52e4]lease-1"};
  l.InitializeProgress = 100;
  l.TransferProgress = 37;
  l.Mode = "push";
  l.State.value = types::HttpNfcLeaseStateReady;
  l.Capabilities.CorsSupported = true;
  return l;
}

// A failed write is recorded without ending the test, and whatever text was collected is still
// returned for the comparisons that follow.
std::string Written(const HttpNfcLease& l) {
  Sink sink;
  auto st = l.Write(sink);
  EXPECT_TRUE(st) << st.error().Message();
  return sink.text;
}

// Eight lines; the first column of the first five as wide as "InitializeProgress:" and two.
const std::string kHead =
    "Lease:               HttpNfcLease:session[52e4]lease-1\n"
    "InitializeProgress:  100\n"
    "TransferProgress:    37\n"
    "Mode:                push\n"
    "State:               ready\n"
    "Capabilities:\n"
    "  CorsSupported:      true\n"
    "  PullModeSupported:  false\n";

TEST(LeaseWrite, WithoutInfoAndError) { EXPECT_EQ(Written(Lease()), kHead); }

TEST(LeaseWrite, AFullLease) {
  HttpNfcLease l = Lease();
  types::HttpNfcLeaseInfo info;
  info.Entity = {.Type = "VirtualMachine", .Value = "vm-1001"};
  info.LeaseTimeout = 300;
  info.TotalDiskCapacityInKB = 16777216;
  types::HttpNfcLeaseDeviceUrl disk;
  disk.Key = "/vm-1001/VirtualLsiLogicController0:0";
  disk.Url = "https://esx-01.lab:443/nfc/52e4/disk-0.vmdk";
  disk.SslThumbprint = "AB:CD:EF";
  disk.Disk = types::NewBool(true);
  disk.TargetId = "disk-0.vmdk";
  disk.DatastoreKey = "datastore-11";
  // The second device sets only a key and a URL, to show that an unset disk flag prints as false
  // and unset texts leave their cells blank.
  types::HttpNfcLeaseDeviceUrl nvram;
  nvram.Key = "/vm-1001/nvram";
  nvram.Url = "https://esx-01.lab:443/nfc/52e4/nvram";
  info.DeviceUrl = {disk, nvram};
  l.Info = info;
  types::LocalizedMethodFault error;
  error.LocalizedMessage = "Operation timed out.";
  l.Error = error;
  // Each aligned group has its own width: TotalDiskCapacityInKB with indent and colon takes 24
  // columns, so values in that group start after 26, while SSLThumbprint takes 18 and its values
  // start after 20. The Error line belongs to the device group and starts its value after 20 too.
  EXPECT_EQ(Written(l), kHead +
                            "Info:\n"
                            "  Entity:                 VirtualMachine:vm-1001\n"
                            "  Timeout:                5m0s\n"
                            "  TotalDiskCapacityInKB:  16777216\n"
                            "  URLs:\n"
                            "    Datastore:      datastore-11\n"
                            "    DeviceKey:      /vm-1001/VirtualLsiLogicController0:0\n"
                            "    IsDisk:         true\n"
                            "    SSLThumbprint:  AB:CD:EF\n"
                            "    Target:         disk-0.vmdk\n"
                            "    URL:            https://esx-01.lab:443/nfc/52e4/disk-0.vmdk\n"
                            "    Datastore:      \n"
                            "    DeviceKey:      /vm-1001/nvram\n"
                            "    IsDisk:         false\n"
                            "    SSLThumbprint:  \n"
                            "    Target:         \n"
                            "    URL:            https://esx-01.lab:443/nfc/52e4/nvram\n"
                            "Error:              Operation timed out.\n");
}

TEST(LeaseWrite, ServerTextsThatWouldForgeLinesAreQuoted) {
  HttpNfcLease l = Lease();
  // Printed raw, this mode would add a second State line to the output.
  l.Mode = "push\nState:\tready";
  types::HttpNfcLeaseInfo info;
  types::HttpNfcLeaseDeviceUrl device;
  device.Key = "/vm-1/disk\t0";
  device.Url = "https://esx/nfc/disk-0.vmdk\x1b[2J";
  device.SslThumbprint = "AB:CD\r\n    SSLThumbprint:  00";
  info.DeviceUrl = {device};
  l.Info = info;
  types::LocalizedMethodFault error;
  error.LocalizedMessage = "failed\nError: none";
  l.Error = error;
  const std::string text = Written(l);
  // The wanted lines hold backslash escapes inside quotes, so each server text stays on one line
  // and in its own cell.
  for (const std::string want : {"Mode:                \"push\\nState:\\tready\"\n",
                                 "    DeviceKey:      \"/vm-1/disk\\t0\"\n",
                                 "    SSLThumbprint:  \"AB:CD\\r\\n    SSLThumbprint:  00\"\n",
                                 "    URL:            \"https://esx/nfc/disk-0.vmdk\\x1b[2J\"\n",
                                 "Error:              \"failed\\nError: none\"\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_NE(text.find("    Datastore:      \n"), std::string::npos) << "an empty text stays empty";
  // The server's error text is shown as faults are, bounded.
  l.Error->LocalizedMessage = std::string(1 << 20, 'x');
  // The message is 1048576 bytes long; the whole output must stay under 16384 bytes and still show
  // at least the first 4096 of the message.
  const std::string long_text = Written(l);
  EXPECT_LT(long_text.size(), 16u * 1024) << long_text.size();
  EXPECT_NE(long_text.find("Error:              " + std::string(4096, 'x')), std::string::npos);
}

TEST(LeaseWrite, TimeoutsAsDurations) {
  // Seconds become hours, minutes and seconds with the smaller units kept: 5400 is 1h30m0s, and
  // zero is plain 0s.
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "0s"}, {45, "45s"}, {300, "5m0s"}, {3600, "1h0m0s"}, {5400, "1h30m0s"}};
  for (const auto& [seconds, want] : cases) {
    HttpNfcLease l = Lease();
    // The base lease has no info, so it must be created before its timeout can be set.
    l.Info.emplace(types::HttpNfcLeaseInfo{});
    l.Info->LeaseTimeout = seconds;
    const std::string text = Written(l);
    EXPECT_NE(text.find("  Timeout:                " + want + "\n"), std::string::npos)
        << seconds << "\n"
        << text;
  }
}

TEST(LeaseWrite, TheSinksErrorComesBack) {
  Sink sink;
  sink.fail = true;
  auto st = Lease().Write(sink);
  ASSERT_FALSE(st);
  // The message arrives as the sink gave it, with nothing added on the way through the tab writer.
  EXPECT_EQ(st.error().Message(), "disk full");
}

}  // namespace
}  // namespace stratolink::oxla25::mo
