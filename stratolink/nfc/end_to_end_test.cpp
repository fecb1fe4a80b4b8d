// A lease's whole road over TLS: the stand-in's lease object moved to "ready", the disks moved
// with the file service on a certificate that signs itself and is trusted only through the
// thumbprints the lease gives, the updater reporting meanwhile, and the lease completed or
// aborted.

#include <gtest/gtest.h>

#include <future>

#include "platform/fileio/fileio.h"
#include "platform/testing/testing.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/lease.h"
#include "stratolink/oxla25/types/records/SystemError.gen.h"

namespace stratolink::nfc {
namespace {

using namespace ::stratolink::oxla25::soap::testing;
namespace wait = ::platform::wait;
using ::platform::testing::Eventually;
using namespace std::chrono_literals;

soap::Reader ReaderOf(const Content& c) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [c, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    const std::size_t k = std::size_t(std::min<std::uint64_t>(n, c.size - *at));
    c.Fill(*at, buf, k);
    *at += k;
    return k;
  };
}

struct TlsWorld {
  std::unique_ptr<Standin> s = StartStandin();
  std::unique_ptr<StandinCollector> pc = ServeCollector(*s);
  std::unique_ptr<FileService> files = StartFileService({.tls = true});
  std::shared_ptr<oxla25::Client> client = NewApiClient(*s);
  const std::string thumbprint = soap::ThumbprintSHA256(files->CertificateDER());

  std::string Device(const std::string& file) { return files->URL("/nfc/52b3/" + file); }
};

TEST(EndToEnd, ImportTwoDisksWhileTheUpdaterRunsThenComplete) {
  TlsWorld w;
  StandinLease server(*w.s, *w.pc, "lease-import");
  Lease lease = NewLease(w.client, server.Reference());
  const Content created{.size = 6u << 20, .seed = 11}, streamed{.size = 9u << 20, .seed = 12};

  // Before the lease names the thumbprint, the file service is not trusted.
  auto early = (*w.client)->Upload(Bg(), ReaderOf(created), *::platform::gourl::Parse(w.Device("disk-0.vmdk")), soap::Upload{});
  ASSERT_FALSE(early);
  EXPECT_TRUE(soap::IsCertificateUntrusted(early.error())) << early.error().Message();

  auto waited = std::async(std::launch::async, [&] {
    return lease.Wait(Bg(), {OvfItem("/ovf/disk-0", "disk-0.vmdk", std::int64_t(created.size), true),
                             OvfItem("/ovf/disk-1", "disk-1.vmdk", std::int64_t(streamed.size), false)});
  });
  ASSERT_TRUE(w.pc->AwaitHeld());
  types::HttpNfcLeaseInfo info;
  info.Lease = server.Reference();
  info.DeviceUrl.push_back(DeviceURL("/vm-9/disk-0", "/ovf/disk-0", w.Device("disk-0.vmdk"), w.thumbprint));
  info.DeviceUrl.push_back(DeviceURL("/vm-9/cdrom", "/ovf/cdrom", w.Device("cdrom.iso"), w.thumbprint));
  info.DeviceUrl.push_back(DeviceURL("/vm-9/disk-1", "/ovf/disk-1", w.Device("disk-1.vmdk"), w.thumbprint));
  server.SetInfo(info);
  server.SetState("ready");
  auto ready = waited.get();
  ASSERT_TRUE(ready) << ready.error().Message();
  ASSERT_EQ(ready->Items.size(), 2u);

  wait::ManualClock clock;
  auto updater = lease.StartUpdater(Bg(), *ready, clock);
  // The two disks at once, each reporting to its item; the updater ticks while they move.
  auto up0 = std::async(std::launch::async, [&] { return lease.Upload(Bg(), ready->Items[0], ReaderOf(created), {.ContentLength = std::int64_t(created.size)}); });
  auto up1 = std::async(std::launch::async, [&] { return lease.Upload(Bg(), ready->Items[1], ReaderOf(streamed), {.ContentLength = std::int64_t(streamed.size)}); });
  while (up0.wait_for(1ms) != std::future_status::ready || up1.wait_for(1ms) != std::future_status::ready) clock.Advance(2s);
  auto st0 = up0.get(), st1 = up1.get();
  ASSERT_TRUE(st0) << st0.error().Message();
  ASSERT_TRUE(st1) << st1.error().Message();
  // A transfer's close reaches its item through the progress reader's tee, a moment after the
  // transfer returned.
  for (const FileItem& item : ready->Items)
    EXPECT_TRUE(Eventually([&] { return item.ReportChannel().Closed(); })) << "each transfer closed its item";
  EXPECT_TRUE(Eventually([&] { return updater->Pos() == updater->Total(); })) << updater->Pos();
  // A report of a tick from while the transfers ran may still be on its way (the ticker keeps
  // one tick while a report is out); the ticks after the transfers report 100.
  auto last = [&] {
    const auto p = server.Percents();
    return p.empty() ? -1 : p.back();
  };
  for (int i = 0; i < 10 && last() != 100; ++i) {
    const std::size_t reported = server.Percents().size();
    clock.Advance(2s);
    ASSERT_TRUE(server.AwaitCalls("HttpNfcLeaseProgress", reported + 1));
  }
  EXPECT_EQ(last(), 100);
  // Done cuts a report that is out, and one whose request had left may still reach the server
  // after Done. Once the reporting task waits for its next tick, every report it made was
  // answered and none is out; the clock stands still from here.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; })) << "the reporting task waits for a tick";
  for (std::size_t i = 1; i < server.Percents().size(); ++i) EXPECT_LE(server.Percents()[i - 1], server.Percents()[i]);
  const std::size_t reported = server.Percents().size();
  const auto started = std::chrono::steady_clock::now();
  updater->Done();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "Done waits for no tick";
  // Done joined the updater's tasks: none waits for a tick, and no tick reports.
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(server.Percents().size(), reported);
  clock.Advance(10s);
  EXPECT_EQ(server.Percents().size(), reported) << "a tick after Done reported";
  ASSERT_TRUE(lease.Complete(Bg()));

  auto c = w.files->RequestsOf("/nfc/52b3/disk-0.vmdk");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].method, "PUT");
  EXPECT_EQ(c[0].Header("Overwrite"), "t");
  EXPECT_EQ(c[0].received_digest, created.Digest());
  auto s = w.files->RequestsOf("/nfc/52b3/disk-1.vmdk");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].Header("Content-Type"), "application/x-vnd.corvan-streamVmdk");
  EXPECT_EQ(s[0].received_digest, streamed.Digest());
  EXPECT_TRUE(w.files->RequestsOf("/nfc/52b3/cdrom.iso").empty());
  EXPECT_EQ(server.Calls().back().method, "HttpNfcLeaseComplete");
}

TEST(EndToEnd, ExportTwoFilesToDiskWithAWriter) {
  TlsWorld w;
  StandinLease server(*w.s, *w.pc, "lease-export");
  Lease lease = NewLease(w.client, server.Reference());
  const Content disk{.size = 5u << 20, .seed = 21}, nvram{.size = 8684, .seed = 22};
  w.files->On("/nfc/52b3/disk-0.vmdk", {.content = disk});
  w.files->On("/nfc/52b3/nvram", {.content = nvram});
  types::HttpNfcLeaseInfo info;
  info.TotalDiskCapacityInKB = 5 * 1024;
  auto d0 = DeviceURL("/vm-9/disk-0", "", w.Device("disk-0.vmdk"), w.thumbprint);
  d0.TargetId = "vm-disk1.vmdk";
  auto d1 = DeviceURL("/vm-9/nvram", "", w.Device("nvram"), w.thumbprint);
  d1.FileSize = std::int64_t(nvram.size);
  info.DeviceUrl.push_back(d0);
  info.DeviceUrl.push_back(d1);
  server.SetInfo(info);
  server.SetState("ready");
  auto ready = lease.Wait(Bg(), {});
  ASSERT_TRUE(ready) << ready.error().Message();
  ASSERT_EQ(ready->Items.size(), 2u);
  EXPECT_EQ(ready->Items[0].Size, std::int64_t(disk.size)) << "the capacity stands for a size of 0";
  EXPECT_EQ(ready->Items[1].Path, "nvram");

  ::platform::testing::TempDir dir;
  auto updater = lease.StartUpdater(Bg(), *ready);
  for (const FileItem& item : ready->Items) {
    std::string seen;
    soap::Download params{.Writer = [&](std::string_view d) -> errors::Status {
      seen.append(d);
      return {};
    }};
    // The file's name is the caller's: the server's path is only a hint.
    const std::string path = dir.path() + "/" + item.DeviceId.substr(item.DeviceId.rfind('/') + 1);
    auto st = lease.DownloadFile(Bg(), path, item, params);
    ASSERT_TRUE(st) << st.error().Message();
    auto file = ::platform::fileio::ReadFile(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, seen);
    EXPECT_EQ(DigestOf(seen), (item.Path == "nvram" ? nvram : disk).Digest());
  }
  // A transfer's close reaches its item through the progress reader's tee, a moment after the
  // transfer returned.
  for (const FileItem& item : ready->Items)
    EXPECT_TRUE(Eventually([&] { return item.ReportChannel().Closed(); })) << "each transfer closed its item";
  EXPECT_TRUE(Eventually([&] { return updater->Pos() == updater->Total(); })) << updater->Pos();
  updater->Done();
  ASSERT_TRUE(lease.Complete(Bg()));
}

TEST(EndToEnd, TheLeasesThumbprintsAreTrustedForItsTransfersAloneAndNeverOverAPin) {
  TlsWorld w;
  StandinLease server(*w.s, *w.pc, "lease-pins");
  Lease lease = NewLease(w.client, server.Reference());
  // The user pinned the endpoint; the lease names another thumbprint for it ("*"), and the
  // file service's own for the file service.
  const std::string endpoint = w.client->Soap->URL().host;
  const std::string files = ::platform::gourl::Parse(w.Device("x"))->host;
  (*w.client)->SetThumbprint(endpoint, "11:22:33");
  types::HttpNfcLeaseInfo info;
  info.DeviceUrl.push_back(DeviceURL("/vm-9/disk-0", "/ovf/disk-0", "https://*/nfc/52b3/disk-0.vmdk", "AA:BB"));
  info.DeviceUrl.push_back(DeviceURL("/vm-9/disk-1", "/ovf/disk-1", w.Device("disk-1.vmdk"), w.thumbprint));
  server.SetInfo(info);
  server.SetState("ready");
  auto ready = lease.Wait(Bg(), {OvfItem("/ovf/disk-0", "disk-0.vmdk", 100, true),
                                 OvfItem("/ovf/disk-1", "disk-1.vmdk", 100, true)});
  ASSERT_TRUE(ready) << ready.error().Message();
  ASSERT_EQ(ready->Items.size(), 2u);
  EXPECT_EQ((*w.client)->Thumbprint(endpoint), "11:22:33") << "the user's pin stays";
  EXPECT_EQ((*w.client)->Thumbprint(files), "") << "nothing the lease named is pinned client-wide";

  auto updater = lease.StartUpdater(Bg(), *ready);
  const Content body{.size = 100, .seed = 5};
  auto up = [&] { return lease.Upload(Bg(), ready->Items[1], ReaderOf(body), {.ContentLength = 100}); };
  // The item's transfer trusts the lease's thumbprint for its host.
  auto st = up();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(w.files->RequestsOf("/nfc/52b3/disk-1.vmdk").at(0).received_digest, body.Digest());
  // The client's own requests do not, nor does a connection the transfer made carry them.
  auto plain = (*w.client)->Upload(Bg(), ReaderOf(body), *::platform::gourl::Parse(w.Device("plain")), soap::Upload{});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(soap::IsCertificateUntrusted(plain.error())) << plain.error().Message();
  // A pin the user sets for the host counts over the lease's thumbprint.
  (*w.client)->SetThumbprint(files, std::string(95 - 2, 'A') + "00");
  st = up();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("thumbprint does not match"), std::string::npos) << st.error().Message();
  updater->Done();
}

// A server that spells the host of a device URL otherwise than the user pinned it: the same
// server still, so the user's pin decides and the lease's thumbprint is not trusted.
TEST(EndToEnd, TheUsersPinDecidesHoweverTheLeaseSpellsTheHost) {
  TlsWorld w;
  StandinLease server(*w.s, *w.pc, "lease-spellings");
  Lease lease = NewLease(w.client, server.Reference());
  const std::string port = std::to_string(w.files->Port());
  const struct {
    std::string host;    // as the device URL spells it
    std::string pinned;  // as the user pins it
  } rows[] = {
      {"LOCALHOST:" + port, "localhost:" + port},
      {"127.1:" + port, "127.0.0.1:" + port},
      {"127.000.000.001:" + port, "127.0.0.1:" + port},
      {"[::ffff:127.0.0.1]:" + port, "127.0.0.1:" + port},
      {"127.0.0.1:0" + port, "127.0.0.1:" + port},
  };
  types::HttpNfcLeaseInfo info;
  std::vector<types::OvfFileItem> items;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string n = std::to_string(i);
    info.DeviceUrl.push_back(DeviceURL("/vm-9/disk-" + n, "/ovf/disk-" + n,
                                       "https://" + rows[i].host + "/nfc/52b3/disk-" + n + ".vmdk",
                                       w.thumbprint));
    items.push_back(OvfItem("/ovf/disk-" + n, "disk-" + n + ".vmdk", 100, true));
  }
  server.SetInfo(info);
  server.SetState("ready");
  auto ready = lease.Wait(Bg(), items);
  ASSERT_TRUE(ready) << ready.error().Message();
  ASSERT_EQ(ready->Items.size(), std::size(rows));
  auto updater = lease.StartUpdater(Bg(), *ready);
  const Content body{.size = 100, .seed = 3};
  auto up = [&](std::size_t i) {
    return lease.Upload(Bg(), ready->Items[i], ReaderOf(body), {.ContentLength = 100});
  };
  // Each spelling reaches the file service, whose certificate the lease's thumbprint lets in.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].host + ", no pin");
    auto st = up(i);
    ASSERT_TRUE(st) << st.error().Message();
  }
  const std::string other = std::string(95 - 2, 'A') + "00";
  for (const auto& row : rows) (*w.client)->SetThumbprint(row.pinned, other);
  const std::size_t before = w.files->Requests().size();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].host + ", pinned as " + rows[i].pinned);
    auto st = up(i);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("thumbprint does not match \"" + other + "\""),
              std::string::npos)
        << st.error().Message();
  }
  EXPECT_EQ(w.files->Requests().size(), before)
      << "nothing reached a server the user's pin refuses";
  updater->Done();
}

// A pin for the address a device URL's name leads to holds over the lease's thumbprint as one for
// the name does, in any spelling of either, for uploads and downloads alike: the pin decides, for
// or against the file service's certificate. A pin for another address or port is another
// server's, and the lease's thumbprint lets the transfer in.
TEST(EndToEnd, APinForTheAddressTheLeasesNameLeadsToDecides) {
  TlsWorld w;
  StandinLease server(*w.s, *w.pc, "lease-addresses");
  const std::string port = std::to_string(w.files->Port());
  const std::string next_port = std::to_string(w.files->Port() % 65535 + 1);
  const std::string other = std::string(95 - 2, 'A') + "00";
  const std::string wrong_handed = std::string(95 - 2, 'B') + "00";
  const struct {
    std::string host;    // as the device URL spells it
    std::string pinned;  // as the user pins it; empty: no pin
    std::string pin;     // the pinned thumbprint: empty for the file service's own
    std::string handed;  // the lease's thumbprint: empty for the file service's own
    bool accepted;
  } rows[] = {
      {"LOCALHOST:" + port, "127.0.0.1:" + port, other, "", false},
      {"localhost:" + port, "127.0.0.1:" + port, other, "", false},
      {"LOCALHOST:" + port, "localhost:" + port, other, "", false},
      {"LocalHost:" + port, "localhost:" + port, other, "", false},
      {"localhost:" + port, "127.1:" + port, other, "", false},
      {"LOCALHOST:" + port, "[::ffff:127.0.0.1]:" + port, other, "", false},
      {"LOCALHOST:" + port, "127.0.0.1:" + port, "", wrong_handed, true},
      {"LOCALHOST:" + port, "127.0.0.2:" + port, other, "", true},
      {"LOCALHOST:" + port, "127.0.0.1:" + next_port, other, "", true},
      {"LOCALHOST:" + port, "", "", "", true},
  };
  const Content body{.size = 100, .seed = 4};
  w.files->On("/nfc/52b3/disk-1.vmdk", {.content = body});
  ::platform::testing::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host + ", pinned as " + (row.pinned.empty() ? "nothing" : row.pinned));
    // A client of its own for each row: its pins are the row's alone.
    auto client = NewApiClient(*w.s);
    if (!row.pinned.empty())
      (*client)->SetThumbprint(row.pinned, row.pin.empty() ? w.thumbprint : row.pin);
    types::HttpNfcLeaseInfo info;
    for (const std::string disk : {"disk-0", "disk-1"})
      info.DeviceUrl.push_back(DeviceURL("/vm-9/" + disk, "/ovf/" + disk,
                                         "https://" + row.host + "/nfc/52b3/" + disk + ".vmdk",
                                         row.handed.empty() ? w.thumbprint : row.handed));
    server.SetInfo(info);
    server.SetState("ready");
    Lease lease = NewLease(client, server.Reference());
    auto ready = lease.Wait(Bg(), {OvfItem("/ovf/disk-0", "disk-0.vmdk", 100, true),
                                   OvfItem("/ovf/disk-1", "disk-1.vmdk", 100, true)});
    ASSERT_TRUE(ready) << ready.error().Message();
    ASSERT_EQ(ready->Items.size(), 2u);
    auto updater = lease.StartUpdater(Bg(), *ready);
    const std::size_t before = w.files->Requests().size();
    auto up = lease.Upload(Bg(), ready->Items[0], ReaderOf(body), {.ContentLength = 100});
    const std::string path = dir.path() + "/disk-1.vmdk";
    auto down = lease.DownloadFile(Bg(), path, ready->Items[1], {});
    updater->Done();
    auto outcome = [](const errors::Status& st) {
      return st ? std::string("ok") : st.error().Message();
    };
    std::printf("%s, pinned as %s: upload %s; download %s\n", row.host.c_str(),
                row.pinned.empty() ? "nothing" : row.pinned.c_str(), outcome(up).c_str(),
                outcome(down).c_str());
    if (row.accepted) {
      EXPECT_TRUE(up) << up.error().Message();
      EXPECT_TRUE(down) << down.error().Message();
      EXPECT_EQ(w.files->Requests().size(), before + 2);
      continue;
    }
    const std::string refused =
        fmt::format("host \"{}\" thumbprint does not match \"{}\"", row.host, other);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(),
              fmt::format("Put \"https://{}/nfc/52b3/disk-0.vmdk\": {}", row.host, refused));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().Message(),
              fmt::format("Get \"https://{}/nfc/52b3/disk-1.vmdk\": {}", row.host, refused));
    EXPECT_EQ(w.files->Requests().size(), before)
        << "nothing reached a server the user's pin refuses";
  }
}

TEST(EndToEnd, AbortWithAFaultAndAThumbprintThatDoesNotMatch) {
  TlsWorld w;
  StandinLease server(*w.s, *w.pc, "lease-abort");
  Lease lease = NewLease(w.client, server.Reference());
  types::HttpNfcLeaseInfo info;
  info.DeviceUrl.push_back(DeviceURL("/vm-9/disk-0", "/ovf/disk-0", w.Device("disk-0.vmdk"),
                                     std::string(95 - 2, 'A') + "00"));
  server.SetInfo(info);
  server.SetState("ready");
  auto ready = lease.Wait(Bg(), {OvfItem("/ovf/disk-0", "disk-0.vmdk", 100, true)});
  ASSERT_TRUE(ready) << ready.error().Message();
  auto updater = lease.StartUpdater(Bg(), *ready);
  auto st = lease.Upload(Bg(), ready->Items[0], ReaderOf(Content{.size = 100, .seed = 1}), {.ContentLength = 100});
  updater->Done();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("thumbprint does not match"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(w.files->Requests().empty()) << "nothing reached a server it does not trust";

  types::SystemError f;
  f.Reason = "upload failed";
  types::LocalizedMethodFault fault;
  fault.Fault = f;
  fault.LocalizedMessage = st.error().Message();
  ASSERT_TRUE(lease.Abort(Bg(), &fault));
  auto calls = server.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "HttpNfcLeaseAbort");
  ASSERT_TRUE(calls.back().fault);
  EXPECT_EQ(calls.back().fault->LocalizedMessage, st.error().Message());
  EXPECT_TRUE(calls.back().fault->Fault.As<types::SystemError>());
}

}  // namespace
}  // namespace stratolink::nfc
