/*
 * Runs MapDeviceUrls on hand-built leases, with a real client's ParseURL as the parser, so that
 * the "*" host is resolved as in a transfer. The import test passes items and checks which are
 * picked; the export test passes none and checks the values made from the device; the last test
 * checks that a bad URL ends the mapping.
 */
#include "stratolink/nfc/device_files.h"

#include <gtest/gtest.h>

#include <limits>

#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/lease.h"

namespace stratolink::nfc {
namespace {

namespace soap = ::stratolink::oxla25::soap;
namespace gourl = ::platform::gourl;
using ::stratolink::oxla25::soap::testing::DeviceURL;
using ::stratolink::oxla25::soap::testing::OvfItem;

// Adds the two fields that DeviceURL does not take, target and size. Their defaults, empty and 0,
// are the values that send an export to its fallbacks.
types::HttpNfcLeaseDeviceUrl Device(const std::string& key, const std::string& import_key, const std::string& url,
                                    const std::string& thumbprint = "", const std::string& target = "", std::int64_t size = 0) {
  auto d = DeviceURL(key, import_key, url, thumbprint);
  d.TargetId = target;
  d.FileSize = size;
  return d;
}

URLParser ParserOf(const soap::Client& c) {
  // Holds the client by reference, so the client must outlive the parser; each test keeps it in a
  // local until the end.
  return [&c](std::string_view text) { return c.ParseURL(text); };
}

TEST(DeviceFiles, AnImportTakesTheItemsTheDevicesName) {
  auto c = soap::Client::New(*gourl::Parse("https://brixell.example:8443/sdk"), false);
  types::HttpNfcLeaseInfo info;
  info.DeviceUrl.push_back(Device("/vm-1/disk-0", "/vm/disk-0", "https://*/nfc/52a/disk-0.vmdk", "AA:01"));
  info.DeviceUrl.push_back(Device("/vm-1/nvram", "/vm/nvram", "https://esx-7.example/nfc/52a/nvram", "BB:02"));
  info.DeviceUrl.push_back(Device("/vm-1/disk-1", "/vm/disk-1", "https://*:9443/nfc/52a/disk-1.vmdk", "CC:03"));
  // Listed in another order than the devices, with a second item for disk-0 and none for nvram.
  // That leaves two files from three URLs, and again.vmdk is not used.
  const std::vector<types::OvfFileItem> items = {OvfItem("/vm/disk-1", "disk-1.vmdk", 300, true),
                                                 OvfItem("/vm/disk-0", "disk-0.vmdk", 100),
                                                 OvfItem("/vm/disk-0", "again.vmdk", 999)};
  auto got = MapDeviceUrls(info, items, ParserOf(*c));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Files.size(), 2u);
  // In the order of the device URLs, the first item of a device, the device's thumbprint; a
  // host "*" is the client's (with its port, unless the URL names one).
  EXPECT_EQ(got->Files[0].Item.Path, "disk-0.vmdk");
  // The size is the item's 100, since an import does not read the device's FileSize.
  EXPECT_EQ(got->Files[0].Item.Size, 100);
  EXPECT_EQ(got->Files[0].Thumbprint, "AA:01");
  EXPECT_EQ(got->Files[0].URL.host, "brixell.example:8443");
  EXPECT_EQ(got->Files[0].URL.path, "/nfc/52a/disk-0.vmdk");
  EXPECT_EQ(got->Files[1].Item.Path, "disk-1.vmdk");
  EXPECT_TRUE(got->Files[1].Item.Create);
  EXPECT_EQ(got->Files[1].Thumbprint, "CC:03");
  // The expected port is the client's 8443, although this device's URL names 9443.
  EXPECT_EQ(got->Files[1].URL.host, "brixell.example:8443");
  // Each file's transfer trusts its own device's thumbprint.
  EXPECT_EQ(got->Files[0].Trusted, "AA:01");
  EXPECT_EQ(got->Files[1].Trusted, "CC:03");
}

TEST(DeviceFiles, AnExportMakesAnItemOfEveryDevice) {
  auto c = soap::Client::New(*gourl::Parse("https://brixell.example/sdk"), false);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    types::HttpNfcLeaseDeviceUrl device;
    std::int64_t capacity_kb;
    std::string path;
    std::int64_t size;
  };
  // Each row goes through one fallback or past it. A size of 0 with a capacity of 8 gives 8 × 1024
  // = 8192 bytes; kMax / 2 times 1024 does not fit in 64 bits and gives kMax. A URL ending in "/"
  // has nothing after its last slash, so the path is empty.
  const std::vector<Case> cases = {
      {"named and sized", Device("/vm/disk-0", "", "https://*/nfc/1/disk-0.vmdk", "DD:04", "vm-disk1.vmdk", 4096), 8, "vm-disk1.vmdk", 4096},
      {"size 0: the capacity", Device("/vm/disk-0", "", "https://*/nfc/1/disk-0.vmdk", "", "vm-disk1.vmdk", 0), 8, "vm-disk1.vmdk", 8192},
      {"no target: the URL's last element", Device("/vm/nvram", "", "https://*/nfc/1/sub/vm.nvram", "", "", 10), 0, "vm.nvram", 10},
      {"a URL ending in /", Device("/vm/x", "", "https://*/nfc/1/", "", "", 10), 0, "", 10},
      {"a capacity past 64 bits of bytes", Device("/vm/disk-0", "", "https://*/d", "", "d", 0), kMax / 2, "d", kMax},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    types::HttpNfcLeaseInfo info;
    info.TotalDiskCapacityInKB = k.capacity_kb;
    info.DeviceUrl.push_back(k.device);
    auto got = MapDeviceUrls(info, {}, ParserOf(*c));
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Files.size(), 1u);
    EXPECT_EQ(got->Files[0].Item.DeviceId, k.device.Key);
    EXPECT_EQ(got->Files[0].Item.Path, k.path);
    EXPECT_EQ(got->Files[0].Item.Size, k.size);
    // An export leaves Thumbprint empty even when the device has one; the device's value shows up
    // in Trusted alone.
    EXPECT_EQ(got->Files[0].Thumbprint, "");
    EXPECT_EQ(got->Files[0].Trusted, k.device.SslThumbprint);
    EXPECT_EQ(got->Files[0].URL.host, "brixell.example");
  }
}

TEST(DeviceFiles, AURLThatDoesNotParseEndsIt) {
  auto c = soap::Client::New(*gourl::Parse("https://brixell.example/sdk"), false);
  types::HttpNfcLeaseInfo info;
  info.DeviceUrl.push_back(Device("/vm/disk-0", "", "https://*/nfc/1/disk-0.vmdk", "AA"));
  // The good URL comes first, so the failure also shows that a file already mapped is not returned
  // on its own.
  info.DeviceUrl.push_back(Device("/vm/disk-1", "", "https://bad host/%zz", "BB"));
  auto got = MapDeviceUrls(info, {}, ParserOf(*c));
  ASSERT_FALSE(got);
  // The error has to quote the part that did not parse, which tells the reader which URL was at
  // fault.
  EXPECT_NE(got.error().Message().find("%zz"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace stratolink::nfc
