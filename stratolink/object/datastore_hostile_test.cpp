// The datastore's transfers and file reader against a hostile file service, plain and over TLS:
// uploads answered with redirects, downloads redirected elsewhere, ranges answered encoded,
// chunked short, longer than declared, shorter than asked, in several parts or with a
// Content-Range that contradicts itself or is of another form, a server that ignores ranges, and
// servers that stall or crawl, with and without a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "platform/http/status/status.h"
#include "platform/testing/testing.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_file.h"
#include "stratolink/nfc/lease.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/progress/testing/recorder.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"

namespace stratolink::object {
namespace {

namespace soap = ::stratolink::oxla25::soap;
namespace standin = ::stratolink::oxla25::soap::testing;
using ::platform::testing::ScopedEnv;
using testing::Bg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The idle limit of the rig's transfers.
constexpr auto kIdle = 300ms;

/// A file service and another one elsewhere (another port, trusted as well), a datastore ds1 of
/// /dc1 on a client whose endpoint is the first; over TLS the client trusts both by their
/// thumbprints. Transfers go without tickets and give up after kIdle without a byte.
struct Hostile {
  explicit Hostile(bool tls)
      : tls(tls), files(standin::StartFileService({.tls = tls})), elsewhere(standin::StartFileService({.tls = tls})) {
    client = std::make_shared<oxla25::Client>(*w.client);
    client->Soap = soap::Client::New(*::platform::gourl::Parse(files->URL("/sdk")), /*insecure=*/false);
    if (tls) {
      for (const auto* s : {files.get(), elsewhere.get()})
        client->Soap->SetThumbprint("127.0.0.1:" + std::to_string(s->Port()), soap::ThumbprintSHA256(s->CertificateDER()));
    }
    client->Soap->TransferIdleLimit = kIdle;
    ds = NewDatastore(client, {"Datastore", "datastore-9", ""});
    ds->InventoryPath = "/dc1/datastore/ds1";
    ds->DatacenterPath = "/dc1";
  }
  /// The URL of a datastore path as the transfers send it.
  std::string URL(std::string_view path) const { return files->URL("/folder/" + std::string(path)) + "?dcPath=%2Fdc1&dsName=ds1"; }
  /// Methods and paths of the requests of both services, "METHOD path;".
  std::string Seen() const {
    std::string out;
    for (const auto* s : {files.get(), elsewhere.get()})
      for (const auto& r : s->Requests()) out += r.method + " " + r.path + ";";
    return out;
  }

  bool tls;
  ScopedEnv no_ticket{"STRATOLINK_USE_SERVICE_TICKET", nullptr};
  testing::Server w;
  std::unique_ptr<standin::FileService> files, elsewhere;
  ClientRef client;
  std::shared_ptr<Datastore> ds;
};

/// Everything a reader gives until the end, or "error: " and the error.
template <class R>
std::string ReadToEnd(R& r) {
  std::string out, buf(1 << 16, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return "error: " + n.error().Message();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string OutcomeOf(const errors::Status& st) { return st ? "ok" : "error: " + st.error().Message(); }

std::string StatusLine(int code) { return std::to_string(code) + " " + std::string(::platform::http::status::Text(code)); }

/// A reader of n bytes of 'u', none held.
soap::Reader Filler(std::size_t n) {
  return [left = n](char* buf, std::size_t k) mutable -> errors::Result<std::size_t> {
    k = std::min(k, left);
    std::memset(buf, 'u', k);
    left -= k;
    return k;
  };
}

std::string HostileLocalFile(const ::platform::testing::TempDir& scratch, const std::string& name,
                             std::size_t size) {
  const std::string path = scratch.path() + "/" + name;
  std::ofstream(path, std::ios::binary) << std::string(size, 'f');
  return path;
}

// An upload answered with any redirect fails naming its status: its body is neither sent
// elsewhere nor dropped for a GET that "succeeds" with nothing stored, whether the redirect
// points within the file service or to another one.
TEST(HostileFileService, AnUploadIsNeverRedirected) {
  const ::platform::testing::TempDir scratch("hostile");
  const std::string local = HostileLocalFile(scratch, "hostile-up.bin", 100000);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Hostile rig(tls);
    const std::string here = "/folder/vm1/moved.bin?dsName=ds1";
    const std::string there = rig.elsewhere->URL("/folder/vm1/up.bin?dsName=ds1");
    for (int code : {301, 302, 303, 307, 308}) {
      for (const std::string& location : {here, there}) {
        SCOPED_TRACE(fmt::format("{} to {}", code, location));
        rig.files->On("/folder/vm1/up.bin", {.status = code, .headers = {{"Location", location}}});
        const std::string want = fmt::format("error: Put \"{}\": {}: a request with a body is not redirected",
                                             rig.URL("vm1/up.bin"), StatusLine(code));
        EXPECT_EQ(OutcomeOf(rig.ds->Upload(Bg(), Filler(5000), "vm1/up.bin")), want);
        soap::Upload declared{.ContentLength = 5000};
        EXPECT_EQ(OutcomeOf(rig.ds->Upload(Bg(), Filler(5000), "vm1/up.bin", &declared)), want);
        EXPECT_EQ(OutcomeOf(rig.ds->UploadFile(Bg(), local, "vm1/up.bin")), want);
      }
    }
    // Only the PUTs themselves, each to the path asked for.
    const std::string seen = rig.Seen();
    EXPECT_EQ(seen.find("GET"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("moved"), std::string::npos) << seen;
    EXPECT_TRUE(rig.elsewhere->Requests().empty()) << seen;
  }
}

// A download follows a redirect within the file service (scheme, host and port), never to
// another place, where its ticket or session would go.
TEST(HostileFileService, ADownloadIsRedirectedOnlyWithinItsOrigin) {
  const standin::Content moved{.size = 70000, .seed = 5};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Hostile rig(tls);
    rig.files->On("/folder/vm1/moved.bin", {.content = moved});
    rig.elsewhere->On("/folder/vm1/d.bin", {.content = moved});
    const ::platform::testing::TempDir scratch("hostile");
    const std::string file = scratch.path() + "/hostile-down.bin";
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(code);
      rig.files->On("/folder/vm1/d.bin", {.status = code, .headers = {{"Location", "/folder/vm1/moved.bin?dsName=ds1"}}});
      auto body = rig.ds->Download(Bg(), "vm1/d.bin");
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ(ReadToEnd(*body->Body), moved.Bytes());
      EXPECT_EQ(OutcomeOf(rig.ds->DownloadFile(Bg(), "vm1/d.bin", file)), "ok");
      auto f = rig.ds->Open(Bg(), "vm1/d.bin");
      EXPECT_EQ(ReadToEnd(*f), moved.Bytes());

      const std::string there = rig.elsewhere->URL("/folder/vm1/d.bin?dsName=ds1");
      rig.files->On("/folder/vm1/d.bin", {.status = code, .headers = {{"Location", there}}});
      const std::string want = fmt::format("Get \"{}\": {}: no redirect to another scheme, host or port (\"{}\")",
                                           rig.URL("vm1/d.bin"), StatusLine(code), there);
      auto refused = rig.ds->Download(Bg(), "vm1/d.bin");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(), want);
      EXPECT_EQ(OutcomeOf(rig.ds->DownloadFile(Bg(), "vm1/d.bin", file)), "error: " + want);
      EXPECT_EQ(ReadToEnd(*rig.ds->Open(Bg(), "vm1/d.bin")), "error: " + want);
      auto stat = rig.ds->Open(Bg(), "vm1/d.bin")->Stat();
      ASSERT_FALSE(stat);
      EXPECT_EQ("error: " + stat.error().Message(),
                "error: " + fmt::format("Head \"{}\": {}: no redirect to another scheme, host or port (\"{}\")",
                                        rig.URL("vm1/d.bin"), StatusLine(code), there));
    }
    EXPECT_TRUE(rig.elsewhere->Requests().empty()) << rig.Seen();
  }
}

// What the reader hands out is the file's bytes from where it stands, or an error: never an
// encoded answer, a range cut short, longer than it says, contradicting itself or of another form,
// nor a whole file read from its start up to a far position. An answer that covers less than was
// asked is read on from where it ends when it brings enough, else it fails naming both ranges.
TEST(HostileFileService, ARangeAnswerIsTheBytesOfItsRangeOrAnError) {
  const standin::Content small{.size = 1000, .seed = 3};
  const standin::Content part{.size = 65536, .seed = 3};
  const standin::Content log{.size = 40000, .seed = 4};
  const standin::Content big{.size = std::uint64_t{64} << 20, .seed = 6};
  const standin::Content huge{.size = std::uint64_t{1} << 30, .seed = 0, .tail = "last\n"};
  struct Case {
    std::string name;
    standin::FileReply reply;
    std::string op;  // "read@<offset>", "follow@<offset>", "tail", "download"
    std::string want;  // "error: …" ("{url}" the file's URL), else the bytes read
    std::uint64_t max_sent = 0;  // when not 0: the service sent no more than this
    std::size_t gets = 0;  // when not 0: the GETs it took
  };
  const std::string range = "range from byte 100 to 999";
  // A server's text of 90 KB, as an error shows it: its first 4 KiB, quoted.
  const std::string long_range = "bytes 100-50/" + std::string(90000, '0') + "1000";
  const std::string shown_long_range = fmt::format("{}... ({} more bytes)", ::platform::gocompat::Quote(long_range.substr(0, 4096)),
                                                   long_range.size() - 4096);
  const std::vector<Case> cases = {
      {"a range answered gzip-encoded", {.content = small, .gzip = true}, "read@100",
       "error: vm1/f.bin: answered with Content-Encoding gzip, not the file's bytes"},
      {"the whole file gzip-encoded, unasked", {.content = small, .gzip = true}, "read@0",
       "error: vm1/f.bin: answered with Content-Encoding gzip, not the file's bytes"},
      {"a tail's size answered gzip-encoded", {.content = log, .gzip = true}, "tail",
       "error: vm1/f.bin: answered with Content-Encoding gzip, not the file's bytes"},
      {"a chunked range shorter than it says",
       {.headers = {{"Content-Range", "bytes 100-999/1000"}}, .content = standin::Content{.size = 500, .seed = 3}, .chunked = true},
       "read@100", "error: " + range + " answered with 400 bytes"},
      {"a declared range shorter than it says",
       {.headers = {{"Content-Range", "bytes 100-999/1000"}}, .content = standin::Content{.size = 500, .seed = 3}},
       "read@100", "error: " + range + " answered with 400 bytes"},
      {"a chunked range longer than it says",
       {.headers = {{"Content-Range", "bytes 100-20099/65536"}}, .content = part, .chunked = true}, "read@100",
       "error: range from byte 100 to 20099 answered with more than 20000 bytes"},
      {"a declared range longer than it says", {.headers = {{"Content-Range", "bytes 100-20099/65536"}}, .content = part},
       "read@100", "error: range from byte 100 to 20099 answered with 65436 bytes"},
      {"a range past the file's end", {.headers = {{"Content-Range", "bytes 100-999/101"}}, .content = small}, "read@100",
       "error: range from byte 100 answered with Content-Range \"bytes 100-999/101\""},
      {"a range that ends before it starts", {.headers = {{"Content-Range", "bytes 100-50/1000"}}, .content = small},
       "read@100", "error: range from byte 100 answered with Content-Range \"bytes 100-50/1000\""},
      {"a follower of a range that says more than it has",
       {.headers = {{"Content-Range", "bytes 100-999/1000"}}, .content = standin::Content{.size = 100, .seed = 3}},
       "follow@100", "error: " + range + " answered with 100 bytes"},
      {"a Content-Range of 90 KB", {.headers = {{"Content-Range", long_range}}, .content = small}, "read@100",
       "error: range from byte 100 answered with Content-Range " + shown_long_range},
      {"text after a Content-Range's total", {.headers = {{"Content-Range", "bytes 100-999/1000 and more"}}, .content = small},
       "read@100",
       "error: unable to determine file size: Content-Range \"bytes 100-999/1000 and more\" is not of the form "
       "bytes <first>-<last>/<total>"},
      {"several ranges in one answer",
       {.status = 206,
        .headers = {{"Content-Type", "multipart/byteranges; boundary=B"}},
        .body = "--B\r\nContent-Range: bytes 100-199/1000\r\n\r\n" + std::string(100, 'm') + "\r\n--B--\r\n"},
       "read@100", "error: unable to determine file size: the answer is multipart/byteranges, several ranges instead of the one asked for"},
      {"less than the whole file, read", {.content = small, .range_limit = 100}, "read@0",
       "error: range from byte 0 to 999 answered with only bytes 0-99 of it"},
      {"less than asked after a seek", {.content = small, .range_limit = 100}, "read@100",
       "error: range from byte 100 to 999 answered with only bytes 100-199 of it"},
      {"less than a tail's block", {.content = log, .range_limit = 100}, "tail",
       "error: range from byte 23616 to 39999 answered with only bytes 23616-23715 of it"},
      {"less than a download", {.content = small, .range_limit = 100}, "download", "error: download({url}): 206 Partial Content"},
      {"a file answered in parts of 16 KiB", {.content = part, .range_limit = 16384}, "read@0", part.Bytes(), 0, 4},
      {"the rest after a seek answered in parts", {.content = part, .range_limit = 16384}, "read@100",
       part.Bytes().substr(100), 0, 4},
      {"ranges ignored near the start", {.content = small, .no_ranges = true}, "read@100", small.Bytes().substr(100)},
      {"ranges ignored 32 MiB in", {.content = big, .no_ranges = true}, "read@33554432",
       "error: vm1/f.bin: the server ignored the range from byte 33554432; passing over more than 8388608 bytes to it is "
       "refused",
       std::uint64_t{32} << 20},
      {"the tail of a gibibyte that ignores ranges", {.content = huge, .no_ranges = true}, "tail",
       "error: vm1/f.bin: the server ignored the range from byte 1073725440; passing over more than 8388608 bytes to it "
       "is refused",
       std::uint64_t{64} << 20},
  };
  for (bool tls : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS: " : "plain: ") + tc.name);
      Hostile rig(tls);
      rig.files->On("/folder/vm1/f.bin", tc.reply);
      auto f = rig.ds->Open(Bg(), "vm1/f.bin");
      std::string got;
      if (tc.op == "tail") {
        auto st = f->Tail(1);
        got = st ? ReadToEnd(*f) : "error: " + st.error().Message();
      } else if (tc.op == "download") {
        auto body = rig.ds->Download(Bg(), "vm1/f.bin");
        got = body ? ReadToEnd(*body->Body) : "error: " + body.error().Message();
      } else {
        const std::int64_t at = std::stoll(tc.op.substr(tc.op.find('@') + 1));
        ASSERT_EQ(*f->Seek(at, 0), at);
        if (tc.op.starts_with("follow")) {
          auto follower = f->Follow(10ms);
          got = ReadToEnd(*follower);
        } else {
          got = ReadToEnd(*f);
        }
      }
      if (tc.want.starts_with("error: ")) {
        std::string want = tc.want;
        if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, rig.URL("vm1/f.bin"));
        EXPECT_EQ(got, want);
      } else {
        EXPECT_TRUE(got == tc.want) << got.size() << " bytes, " << tc.want.size() << " wanted: " << got.substr(0, 200);
      }
      if (tc.max_sent) {
        for (const auto& r : rig.files->Requests()) EXPECT_LT(r.sent, tc.max_sent) << r.method << " " << r.range;
      }
      if (tc.gets) {
        EXPECT_EQ(rig.files->RequestsOf("/folder/vm1/f.bin").size(), tc.gets) << rig.Seen();
      }
    }
  }
}

// A follower is no transfer that ends: a download that stalls under it is given up at the idle
// limit and the file read on from where it stood; one that stalls before its first byte ends
// the follower with the error.
TEST(HostileFileService, AFollowerGetsPastAStall) {
  const standin::Content content{.size = 1000, .seed = 8};
  for (bool tls : {false, true}) {
    for (std::int64_t stall : {500, 0}) {
      SCOPED_TRACE(fmt::format("{}: stalled after {} bytes", tls ? "TLS" : "plain", stall));
      Hostile rig(tls);
      rig.files->On("/folder/vm1/s.bin", {.content = content, .stall_after = stall});
      const auto t0 = Clock::now();  // before the follower's first request
      auto follower = rig.ds->Open(Bg(), "vm1/s.bin")->Follow(10ms);
      std::mutex mu;
      std::string got, end;
      std::thread reader([&] {
        std::string buf(4096, '\0');
        for (;;) {
          auto n = follower->Read(buf.data(), buf.size());
          std::lock_guard lock(mu);
          if (!n || *n == 0) {
            end = n ? "end" : "error: " + n.error().Message();
            return;
          }
          got.append(buf.data(), *n);
        }
      });
      auto settled = [&] {
        std::lock_guard lock(mu);
        return stall ? got.size() == content.size : !end.empty();
      };
      while (!settled() && Clock::now() - t0 < kIdle + 5s) std::this_thread::sleep_for(5ms);
      const auto took = Clock::now() - t0;
      ASSERT_TRUE(follower->Close());
      reader.join();
      EXPECT_GE(took, kIdle);
      EXPECT_LT(took, kIdle + 3s);
      if (stall) {
        EXPECT_TRUE(got == content.Bytes()) << got.size() << " bytes";
        EXPECT_EQ(end, "end");
      } else {
        EXPECT_EQ(got, "");
        EXPECT_TRUE(end.starts_with("error: Get \"" + rig.URL("vm1/s.bin") + "\"") &&
                    end.ends_with(": no byte for 300ms, the request's idle limit"))
            << end;
      }
    }
  }
}

// A server at a crawl, a byte every 20 ms (never idle for the limit), ends every transfer once a
// window of its pace moves too little: downloads, the reader's reads, seeks from the end, tails
// and followers, uploads, and a lease's transfers; the error names the pace and its window.
TEST(HostileFileService, ATransferAtACrawlEndsAtItsPace) {
  const ::platform::testing::TempDir scratch("hostile");
  const std::string local = HostileLocalFile(scratch, "hostile-crawl.bin", std::size_t{64} << 20);
  const std::string too_slow = " bytes in 200ms, less than 1024 bytes a second";
  // The file of a lease item, as a lease's device URL names it.
  auto item = [](Hostile& rig, bool create) {
    return nfc::NewFileItem(*::platform::gourl::Parse(rig.URL("vm1/c.bin")), {.Path = "c.bin", .Create = create});
  };
  struct Case {
    std::string name;
    standin::FileReply reply;
    std::function<std::string(Hostile&)> op;
    std::string method;
  };
  const standin::Content content{.size = 100000, .seed = 9};
  const standin::FileReply body_crawls{.content = content, .drip = std::chrono::milliseconds(20)};
  const standin::FileReply head_crawls{.content = content, .drip = std::chrono::milliseconds(20), .drip_after = -1};
  const standin::FileReply taken_at_a_crawl{.drip_upload = std::chrono::milliseconds(20)};
  const std::vector<Case> cases = {
      {"Download", body_crawls, [](Hostile& rig) {
         auto body = rig.ds->Download(Bg(), "vm1/c.bin");
         return body ? ReadToEnd(*body->Body) : "error: " + body.error().Message();
       }, "Get"},
      {"DownloadFile", body_crawls, [&scratch](Hostile& rig) {
         return OutcomeOf(rig.ds->DownloadFile(Bg(), "vm1/c.bin", scratch.path() + "/hostile-crawled.bin"));
       }, "Get"},
      {"Read", body_crawls, [](Hostile& rig) { return ReadToEnd(*rig.ds->Open(Bg(), "vm1/c.bin")); }, "Get"},
      {"Seek from the end", head_crawls, [](Hostile& rig) {
         auto at = rig.ds->Open(Bg(), "vm1/c.bin")->Seek(-10, 2);
         return at ? "at " + std::to_string(*at) : "error: " + at.error().Message();
       }, "Head"},
      {"Tail", body_crawls, [](Hostile& rig) {
         auto f = rig.ds->Open(Bg(), "vm1/c.bin");
         auto st = f->Tail(2);
         return st ? ReadToEnd(*f) : "error: " + st.error().Message();
       }, "Get"},
      {"Follow", body_crawls, [](Hostile& rig) {
         auto follower = rig.ds->Open(Bg(), "vm1/c.bin")->Follow(std::chrono::milliseconds(10));
         return ReadToEnd(*follower);
       }, "Get"},
      {"Upload", taken_at_a_crawl, [](Hostile& rig) {
         return OutcomeOf(rig.ds->Upload(Bg(), Filler(std::size_t{64} << 20), "vm1/c.bin"));
       }, "Put"},
      {"UploadFile", taken_at_a_crawl, [&local](Hostile& rig) {
         return OutcomeOf(rig.ds->UploadFile(Bg(), local, "vm1/c.bin"));
       }, "Put"},
      {"a lease's upload", taken_at_a_crawl, [&item](Hostile& rig) {
         nfc::Lease lease(rig.client, {"HttpNfcLease", "lease-1", ""});
         soap::Upload param{.ContentLength = std::int64_t{64} << 20,
                            .Progress = std::make_shared<::stratolink::oxla25::progress::testing::Recorder>()};
         return OutcomeOf(lease.Upload(Bg(), item(rig, false), Filler(std::size_t{64} << 20), param));
       }, "Post"},
      {"a lease's download", body_crawls, [&item, &scratch](Hostile& rig) {
         nfc::Lease lease(rig.client, {"HttpNfcLease", "lease-1", ""});
         soap::Download param{.Progress = std::make_shared<::stratolink::oxla25::progress::testing::Recorder>()};
         return OutcomeOf(lease.DownloadFile(Bg(), scratch.path() + "/hostile-crawled-lease.bin", item(rig, false), param));
       }, "Get"},
  };
  for (bool tls : {false, true}) {
    Hostile rig(tls);
    // Far from idle; a window of a fifth of a second.
    rig.client->Soap->TransferIdleLimit = std::chrono::seconds(5);
    rig.client->Soap->TransferPace = {.window = std::chrono::milliseconds(200), .min_rate = 1024};
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", tls ? "TLS" : "plain", tc.name));
      rig.files->On("/folder/vm1/c.bin", tc.reply);
      const auto t0 = Clock::now();
      const std::string got = tc.op(rig);
      const auto took = Clock::now() - t0;
      const std::string start = "error: " + tc.method + " \"" + rig.URL("vm1/c.bin") + "\": the transfer moved ";
      EXPECT_TRUE(got.starts_with(start) && got.ends_with(too_slow)) << got.substr(0, 300);
      // Within a few windows, long before the idle limit.
      EXPECT_LT(took, std::chrono::seconds(3)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
  }
}

// A server that stops sending (or reading) midway ends every transfer within the idle limit,
// whether the caller's context has a deadline or none; a deadline shorter than the limit ends it
// first, with its own error.
TEST(HostileFileService, AStallEndsWithinTheIdleLimit) {
  const standin::Content content{.size = 1000, .seed = 8};
  const ::platform::testing::TempDir scratch("hostile");
  const std::string local = HostileLocalFile(scratch, "hostile-stall.bin", std::size_t{64} << 20);
  const std::string idle = ": no byte for 300ms, the request's idle limit";
  struct Case {
    std::string name;
    std::function<std::string(Hostile&, const Context&)> op;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"Download", [](Hostile& rig, const Context& ctx) {
         auto body = rig.ds->Download(ctx, "vm1/s.bin");
         return body ? ReadToEnd(*body->Body) : "error: " + body.error().Message();
       }, "Get"},
      {"DownloadFile", [&scratch](Hostile& rig, const Context& ctx) {
         return OutcomeOf(rig.ds->DownloadFile(ctx, "vm1/s.bin", scratch.path() + "/hostile-stalled.bin"));
       }, "Get"},
      {"Read", [](Hostile& rig, const Context& ctx) {
         auto f = rig.ds->Open(ctx, "vm1/s.bin");
         return ReadToEnd(*f);
       }, "Get"},
      {"Tail", [](Hostile& rig, const Context& ctx) {
         auto f = rig.ds->Open(ctx, "vm1/s.bin");
         auto st = f->Tail(2);
         return st ? ReadToEnd(*f) : "error: " + st.error().Message();
       }, "Get"},
      {"Upload", [](Hostile& rig, const Context& ctx) {
         return OutcomeOf(rig.ds->Upload(ctx, Filler(std::size_t{64} << 20), "vm1/s.bin"));
       }, "Put"},
      {"UploadFile", [&local](Hostile& rig, const Context& ctx) {
         return OutcomeOf(rig.ds->UploadFile(ctx, local, "vm1/s.bin"));
       }, "Put"},
  };
  for (bool tls : {false, true}) {
    Hostile rig(tls);
    // Half of the declared body, then nothing; an upload's first MiB read, then nothing.
    rig.files->On("/folder/vm1/s.bin", {.content = content, .stall_after = 500, .stall_upload_after = 1 << 20});
    for (const auto& tc : cases) {
      for (const char* deadline : {"none", "20 s", "200 ms"}) {
        SCOPED_TRACE(fmt::format("{}: {}, deadline {}", tls ? "TLS" : "plain", tc.name, deadline));
        const bool short_deadline = std::string_view(deadline) == "200 ms";
        // The default limit under the short deadline: the deadline is what ends it.
        rig.client->Soap->TransferIdleLimit = short_deadline ? soap::kTransferIdleLimit : kIdle;
        // Timed from before the deadline starts: the deadline counts from the context's making.
        const auto t0 = Clock::now();
        Context ctx = Bg();
        std::function<void()> cancel = [] {};
        if (std::string_view(deadline) != "none") {
          auto [c, stop] = Bg().WithTimeout(short_deadline ? 200ms : 20s);
          ctx = c;
          cancel = stop;
        }
        const std::string got = tc.op(rig, ctx);
        const auto took = Clock::now() - t0;
        cancel();
        // A deadline may end the request before the stalled one (a tail's HEAD, say).
        const std::string want_end = short_deadline ? ": context deadline exceeded" : idle;
        const std::string want_start = short_deadline ? "error: " : "error: " + tc.method + " ";
        EXPECT_TRUE(got.starts_with(want_start) && got.find("\"" + rig.URL("vm1/s.bin") + "\"") != std::string::npos &&
                    got.ends_with(want_end))
            << got.substr(0, 300);
        const auto limit = short_deadline ? std::chrono::milliseconds(200) : kIdle;
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 3s)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      }
    }
  }
}

}  // namespace
}  // namespace stratolink::object
