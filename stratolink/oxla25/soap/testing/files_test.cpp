/*
 * Runs a file service and real HTTP clients in one process, and checks both what the client
 * receives and what the service logged. A test starts its service, sets up paths with replies or
 * stored files, builds requests with Upload or Get, and sends them through Call, which gathers the
 * answer into a Got. The same exchange is then looked up in the service's request log, so the two
 * sides must agree on status, range and byte counts. Content is tested by itself too, since the
 * download tests take their expected bytes from it. Tests share no service.
 */
#include "stratolink/oxla25/soap/testing/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <unistd.h>

#include "platform/http/http.h"

namespace stratolink::oxla25::soap::testing {
namespace {

namespace http = ::platform::http;
namespace errors = ::platform::errors;
using ::platform::context::Context;

// One answer as the client saw it. The code stays 0 if no head arrived, and length is -1 when the
// answer declared none.
struct Got {
  int code = 0;
  std::string body;
  // How reading the body went, kept apart from the status: an answer cut short still has its code
  // and headers here, with the failure in this field.
  errors::Status read;
  std::string content_range;
  int64_t length = -1;
};

// A request with a body of content streamed (chunked) or of declared length.
http::Request Upload(std::string method, std::string url, std::string data, bool declared) {
  http::Request req{.method = std::move(method), .url = std::move(url)};
  // The body function consumes this string, and copies of the function share it through the
  // pointer. A request built here can therefore be sent only once: a second send would start where
  // the first stopped.
  auto rest = std::make_shared<std::string>(std::move(data));
  // The size must be taken now, before the body function starts erasing. Left unset, the body goes
  // chunked.
  if (declared) req.content_length = int64_t(rest->size());
  req.body = [rest](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    // Pieces of at most 1000 bytes make the body arrive in many reads: 300000 bytes take at least
    // 300 calls. Once nothing is left, k is 0, which ends the body.
    std::size_t k = std::min({n, rest->size(), std::size_t(1000)});
    std::memcpy(buf, rest->data(), k);
    rest->erase(0, k);
    return k;
  };
  return req;
}

// Sends the request and expects the exchange itself to succeed, so a request meant to get no
// answer must use the client's Do directly. A body that fails to read does not fail the call.
Got Call(const http::Client& c, http::Request req) {
  Got got;
  auto st = c.Do(Context::Background(), std::move(req), [&](http::Response& r) -> errors::Status {
    got.code = r.status_code;
    got.content_range = r.header.Get("Content-Range");
    // A HEAD's declared length is in its header only.
    got.length = r.header.Get("Content-Length").empty() ? -1 : std::stoll(r.header.Get("Content-Length"));
    auto body = r.ReadAll(std::size_t{64} << 20);
    if (!body) {
      // The failure is recorded and success returned, so the caller still gets the code and
      // headers and decides itself whether a broken body was expected.
      got.read = errors::Fail(body.error());
      return {};
    }
    got.body = std::move(*body);
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  return got;
}

TEST(Content, AnyPartIsThePartOfTheWhole) {
  const Content c{.size = 1001, .seed = 42};
  const std::string whole = c.Bytes();
  ASSERT_EQ(whole.size(), 1001u);
  // The offsets lie on and beside multiples of 8, and the last one reaches the end of the content.
  for (std::uint64_t offset : {0u, 1u, 7u, 8u, 13u, 500u, 993u}) {
    // Fill needs offset + n ≤ size, so the part shrinks near the end: at 993 it is min(17, 1001 -
    // 993) = 8 bytes.
    std::string part(std::size_t(std::min<std::uint64_t>(17, 1001 - offset)), '\0');
    c.Fill(offset, part.data(), part.size());
    EXPECT_EQ(part, whole.substr(std::size_t(offset), part.size())) << offset;
  }
  EXPECT_EQ(c.Digest(), DigestOf(whole));
  EXPECT_NE(Content({.size = 1001, .seed = 43}).Bytes(), whole);
}

TEST(FileService, UploadsAreCountedAndDigestedDownloadsMadeOnTheFly) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto files = StartFileService({.tls = tls});
    http::TransportOptions options;
    // The service's certificate signs itself, so a verifying client would refuse it. The option
    // makes no difference in the plain round.
    options.insecure_skip_verify = true;
    // One client carries the whole round, so that its connection can be reused; the check on
    // accepted connections below depends on it.
    http::Client c(std::make_shared<http::Transport>(options), nullptr);
    const std::string data = Content{.size = 300000, .seed = 1}.Bytes();

    struct Case {
      std::string method;
      bool declared;
    };
    // One upload declares its length and the other goes chunked. The method is also the last part
    // of the path, which keeps their log entries apart.
    for (const Case& k : {Case{"PUT", true}, Case{"POST", false}}) {
      Got got = Call(c, Upload(k.method, files->URL("/up/" + k.method), data, k.declared));
      EXPECT_EQ(got.code, 200);
      auto seen = files->RequestsOf("/up/" + k.method);
      // This has to stop the test on failure, because the lines below index the first entry.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, k.method);
      EXPECT_EQ(seen[0].received, data.size());
      EXPECT_EQ(seen[0].received_digest, DigestOf(data));
      EXPECT_TRUE(seen[0].body_complete);
      EXPECT_EQ(seen[0].chunked, !k.declared);
      EXPECT_EQ(seen[0].declared_length.has_value(), k.declared);
    }

    const Content disk{.size = 5u << 20, .seed = 9};
    files->On("/disk", {.content = disk});
    files->On("/streamed", {.content = Content{.size = 12345, .seed = 3}, .chunked = true});
    files->On("/gone", {.status = 410, .body = "gone\n"});
    Got whole = Call(c, http::Request{.url = files->URL("/disk")});
    EXPECT_EQ(whole.code, 200);
    // Comparing digests keeps a mismatch from printing 5 MiB of bytes.
    EXPECT_EQ(DigestOf(whole.body), disk.Digest());
    Got chunked = Call(c, http::Request{.url = files->URL("/streamed")});
    EXPECT_EQ(chunked.body, (Content{.size = 12345, .seed = 3}).Bytes());
    EXPECT_EQ(Call(c, http::Request{.url = files->URL("/gone")}).code, 410);
    EXPECT_EQ(Call(c, http::Request{.url = files->URL("/nothing")}).code, 404);
    // One connection served them all.
    EXPECT_EQ(files->Accepted(), 1);
    EXPECT_EQ(files->RequestsOf("/disk")[0].sent, disk.size);
  }
}

TEST(FileService, DropsTheConnectionWhereTold) {
  auto files = StartFileService();
  http::Client c;
  // The head declares 100000 bytes but only 40000 go, so the client can tell that the body is
  // incomplete.
  files->On("/half", {.content = Content{.size = 100000, .seed = 5}, .drop_after = 40000});
  Got got = Call(c, http::Request{.url = files->URL("/half")});
  EXPECT_EQ(got.code, 200);
  EXPECT_FALSE(got.read) << "a body cut short reads as an error";
  EXPECT_EQ(files->RequestsOf("/half")[0].sent, 40000u);

  files->On("/refuse", {.drop_upload_after = 1000});
  // Call would report a failure here: the connection closes with no answer, so the exchange itself
  // must fail.
  auto st = c.Do(Context::Background(), Upload("PUT", files->URL("/refuse"), std::string(100000, 'x'), true),
                 [](http::Response&) -> errors::Status { return {}; });
  EXPECT_FALSE(st);
  auto seen = files->RequestsOf("/refuse");
  ASSERT_EQ(seen.size(), 1u);
  // Reading stops at exactly the byte told, although the client declared 100000.
  EXPECT_EQ(seen[0].received, 1000u);
  EXPECT_FALSE(seen[0].body_complete);
  EXPECT_EQ(seen[0].status, 0);
}

// Builds a request without a body. An empty range sends no "Range" header at all, which differs
// from sending an empty one.
http::Request Get(std::string url, std::string range = "", std::string method = "GET") {
  http::Request req{.method = std::move(method), .url = std::move(url)};
  if (!range.empty()) req.header.Set("Range", range);
  return req;
}

TEST(Content, SeedZeroIsZerosThenTheTail) {
  const Content log{.size = 1000, .seed = 0, .tail = "one\ntwo\n"};
  const std::string whole = log.Bytes();
  // The size counts the 8 bytes of the tail, so 1000 - 8 = 992 zeros come first.
  EXPECT_EQ(whole, std::string(992, '\0') + "one\ntwo\n");
  std::string part(5, '\0');
  // Bytes 990 to 994 cross the border at 992: two zeros, then the first three bytes of the tail.
  log.Fill(990, part.data(), part.size());
  EXPECT_EQ(part, std::string(2, '\0') + "one");
  // A random start keeps the tail too; a size below the tail's keeps its end.
  EXPECT_TRUE(Content({.size = 100, .seed = 3, .tail = "end\n"}).Bytes().ends_with("end\n"));
  EXPECT_EQ(Content({.size = 4, .seed = 0, .tail = "one\ntwo\n"}).Bytes(), "two\n");
  // A huge sparse file costs nothing until read, and its end is its tail.
  const Content big{.size = std::uint64_t{1} << 40, .seed = 0, .tail = "last\n"};
  // Filled with 'x' first, so the zeros expected below must have been written by Fill. Nine bytes
  // cover the 5 of the tail and 4 before it.
  std::string end(9, 'x');
  big.Fill(big.size - 9, end.data(), end.size());
  EXPECT_EQ(end, std::string(4, '\0') + "last\n");
}

TEST(FileService, RangesHeadsAndLengths) {
  auto files = StartFileService();
  http::Client c;
  const Content content{.size = 1000, .seed = 4};
  const std::string whole = content.Bytes();
  files->On("/f", {.content = content});
  files->On("/chunked", {.content = content, .chunked = true});
  files->On("/plain", {.content = content, .no_ranges = true});
  files->Store("/empty", "");

  // The body is what a GET must return; for "/f" its size is also the length a HEAD must declare.
  struct Case {
    std::string path;
    std::string range;
    int code;
    std::string content_range;
    std::string body;
  };
  // An end past the content is cut to it (900-5000 gives 900-999), and a suffix longer than the
  // content gives all of it. A suffix of zero bytes, or a start at the end, gives 416. The unit's
  // case does not matter, but a space before "=" makes the header invalid. A start too large for
  // 64 bits counts as bad syntax, so it gives 200 and not 416.
  const std::vector<Case> cases = {
      {"/f", "", 200, "", whole},
      {"/f", "bytes=0-", 206, "bytes 0-999/1000", whole},
      {"/f", "bytes=100-", 206, "bytes 100-999/1000", whole.substr(100)},
      {"/f", "bytes=100-199", 206, "bytes 100-199/1000", whole.substr(100, 100)},
      {"/f", "bytes=999-999", 206, "bytes 999-999/1000", whole.substr(999)},
      {"/f", "bytes=900-5000", 206, "bytes 900-999/1000", whole.substr(900)},
      {"/f", "bytes=-10", 206, "bytes 990-999/1000", whole.substr(990)},
      {"/f", "bytes=-5000", 206, "bytes 0-999/1000", whole},
      {"/f", "BYTES=5-6", 206, "bytes 5-6/1000", whole.substr(5, 2)},
      {"/f", "bytes = 5-6", 200, "", whole},
      {"/f", "bytes=1000-", 416, "bytes */1000", ""},
      {"/f", "bytes=5000-6000", 416, "bytes */1000", ""},
      {"/f", "bytes=-0", 416, "bytes */1000", ""},
      // Not one range this service answers: the whole body.
      {"/f", "bytes=0-1,5-6", 200, "", whole},
      {"/f", "bytes=9-3", 200, "", whole},
      {"/f", "bytes=x-", 200, "", whole},
      {"/f", "items=0-1", 200, "", whole},
      {"/f", "bytes=99999999999999999999999-", 200, "", whole},
      {"/chunked", "bytes=10-19", 206, "bytes 10-19/1000", whole.substr(10, 10)},
      {"/plain", "bytes=10-19", 200, "", whole},
      {"/plain", "bytes=5000-", 200, "", whole},
      {"/empty", "", 200, "", ""},
      {"/empty", "bytes=0-", 416, "bytes */0", ""},
      {"/none", "bytes=0-", 404, "", "not found\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + k.range);
    Got got = Call(c, Get(files->URL(k.path), k.range));
    EXPECT_EQ(got.code, k.code);
    EXPECT_EQ(got.content_range, k.content_range);
    EXPECT_EQ(got.body, k.body);
    // A 416 has an empty body here, so its declared length must be 0 and not absent.
    if (k.path == "/f") {
      EXPECT_EQ(got.length, int64_t(k.body.size()));
    }
    if (k.path == "/chunked") {
      EXPECT_EQ(got.length, -1);
    }
    // The log says what was asked and what went.
    const FileRequest seen = files->Requests().back();
    EXPECT_EQ(seen.range, k.range);
    EXPECT_EQ(seen.status, k.code);
    EXPECT_EQ(seen.content_range, k.content_range);
    // Error texts count as sent too: "not found\n" logs 10 bytes.
    EXPECT_EQ(seen.sent, k.body.size());

    // HEAD: the same head, no body, and the connection stays usable.
    Got head = Call(c, Get(files->URL(k.path), k.range, "HEAD"));
    EXPECT_EQ(head.code, k.code);
    EXPECT_EQ(head.content_range, k.content_range);
    EXPECT_EQ(head.body, "");
    if (k.path == "/f") {
      EXPECT_EQ(head.length, int64_t(k.body.size()));
    }
    EXPECT_EQ(files->Requests().back().sent, 0u);
  }
  // GETs and HEADs alternate on one connection, so an answer whose body did not match its head
  // would spoil the next one or force a new connection.
  EXPECT_EQ(files->Accepted(), 1);
  EXPECT_EQ(files->Requests().front().line, "GET /f HTTP/1.1");
}

TEST(FileService, AHostileContentRangeGoesAsGiven) {
  auto files = StartFileService();
  http::Client c;
  const Content content{.size = 1000, .seed = 4};
  files->On("/lies", {.headers = {{"Content-Range", "bytes 100-199/*"}}, .content = content});
  // This range ends past its own total, and the explicit status is kept: the answer is a 200 that
  // still carries only the ten bytes asked for.
  files->On("/total", {.status = 200, .headers = {{"Content-Range", "bytes 0-9/5"}}, .content = content});
  Got lies = Call(c, Get(files->URL("/lies"), "bytes=100-199"));
  EXPECT_EQ(lies.code, 206);
  EXPECT_EQ(lies.content_range, "bytes 100-199/*");
  EXPECT_EQ(lies.body, content.Bytes().substr(100, 100));
  Got total = Call(c, Get(files->URL("/total"), "bytes=0-9"));
  EXPECT_EQ(total.code, 200);
  EXPECT_EQ(total.content_range, "bytes 0-9/5");
  EXPECT_EQ(total.body, content.Bytes().substr(0, 10));
  EXPECT_EQ(files->RequestsOf("/total")[0].content_range, "bytes 0-9/5");
}

TEST(FileService, StoredFilesChangeUnderRequestsInFlight) {
  auto files = StartFileService();
  http::Client c;
  files->Store("/folder/vm1/vm1.log", "one\n");
  files->Append("/folder/vm1/vm1.log", "two\n");
  EXPECT_EQ(Call(c, Get(files->URL("/folder/vm1/vm1.log"))).body, "one\ntwo\n");
  EXPECT_EQ(Call(c, Get(files->URL("/folder/vm1/vm1.log"), "bytes=4-")).body, "two\n");
  // Stored bytes win over a reply's content; a reply's status still applies.
  files->On("/folder/vm1/vm1.log", {.content = Content{.size = 10, .seed = 1}});
  // The stored 8 bytes come back, not the 10 generated ones of the reply.
  EXPECT_EQ(Call(c, Get(files->URL("/folder/vm1/vm1.log"))).body, "one\ntwo\n");

  // A GET that started keeps its snapshot while the file changes and goes.
  const std::string before(3u << 20, 'a');
  files->Store("/folder/big", before);
  // The delay holds the answer back after the request is logged, leaving time to change the file
  // before any of its body goes.
  files->On("/folder/big", {.delay = std::chrono::milliseconds(300)});
  std::string got;
  std::thread reader([&] {
    http::Client own;
    got = Call(own, Get(files->URL("/folder/big"))).body;
  });
  while (files->RequestsOf("/folder/big").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above waits for the request to show in the log, so the test relies on the snapshot
  // being taken by then.
  files->Store("/folder/big", "b");
  files->Append("/folder/big", "c");
  // This also drops the reply with its delay, so the later GET gets a plain 404.
  files->Remove("/folder/big");
  // The reader writes its result without a lock, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(got, before);
  EXPECT_EQ(Call(c, Get(files->URL("/folder/big"))).code, 404);
  EXPECT_FALSE(files->Stored("/folder/big"));

  // Many appends against many readers: every answer is some whole prefix.
  files->Store("/folder/grow", "");
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      http::Client own;
      while (!done) {
        const std::string b = Call(own, Get(files->URL("/folder/grow"))).body;
        // Byte k must be the digit k % 10, byte 13 a '3' for example. A prefix of any length
        // passes, while a lost, repeated or garbled append does not.
        for (std::size_t k = 0; k < b.size(); ++k)
          if (b[k] != char('0' + k % 10)) ++wrong;
      }
    });
  for (int k = 0; k < 2000; ++k) files->Append("/folder/grow", std::string(1, char('0' + k % 10)));
  // Set only after the last append; each reader finishes the GET it is in and then leaves its
  // loop.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(files->Stored("/folder/grow")->size(), 2000u);
}

TEST(FileService, PutUnderFolderStoresSmallUploads) {
  // The limit is inclusive: 100000 bytes are stored, 100001 are not.
  auto files = StartFileService({.keep_upload_limit = 100000});
  http::Client c;
  const std::string small = Content{.size = 100000, .seed = 2}.Bytes();
  // Sent chunked, so the head does not tell the service the size. The query is not part of the
  // stored file's name.
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/folder/a?dsName=ds1"), small, false)).code, 200);
  EXPECT_EQ(files->Stored("/folder/a"), small);
  EXPECT_EQ(Call(c, Get(files->URL("/folder/a"), "bytes=-3")).body, small.substr(small.size() - 3));
  // A larger one is digested only, and the old file is gone.
  const std::string large = Content{.size = 100001, .seed = 2}.Bytes();
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/folder/a"), large, true)).code, 200);
  EXPECT_FALSE(files->Stored("/folder/a"));
  EXPECT_EQ(files->RequestsOf("/folder/a").back().received_digest, DigestOf(large));
  // Refused uploads and uploads elsewhere store nothing.
  files->On("/folder/no", {.status = 403});
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/folder/no"), "x", true)).code, 403);
  EXPECT_EQ(Call(c, Get(files->URL("/folder/no"))).code, 403);
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/up"), "x", true)).code, 200);
  EXPECT_EQ(Call(c, Upload("POST", files->URL("/folder/post"), "x", true)).code, 200);
  EXPECT_FALSE(files->Stored("/folder/no"));
  EXPECT_FALSE(files->Stored("/up"));
  EXPECT_FALSE(files->Stored("/folder/post"));
}

TEST(FileService, DeclaredDatastoresOnly) {
  auto files = StartFileService();
  http::Client c;
  files->Store("/folder/x", "x");
  // Nothing declared: any is taken.
  EXPECT_EQ(Call(c, Get(files->URL("/folder/x"))).code, 200);
  files->AddDatastore("/dc1", "ds1");
  // The space in the name checks decoding: "ds+2" in a query must match it.
  files->AddDatastore("/f1/dc2", "ds 2");
  struct Case {
    std::string query;
    int code;
  };
  // The two names must belong to one declared pair: "/dc1" with "ds 2" gives 404 though both
  // exist. Without "dcPath" the datastore's name is enough. A missing or empty "dsName" gives 400,
  // even beside a valid "dcPath".
  for (const Case& k : {Case{"?dcPath=%2Fdc1&dsName=ds1", 200}, Case{"?dsName=ds1", 200},
                        Case{"?dcPath=%2Ff1%2Fdc2&dsName=ds+2", 200}, Case{"?dcPath=%2Fdc1&dsName=ds%202", 404},
                        Case{"?dcPath=%2Fdc9&dsName=ds1", 404}, Case{"?dsName=ds9", 404}, Case{"?dcPath=%2Fdc1", 400},
                        Case{"?dsName=", 400}, Case{"", 400}}) {
    SCOPED_TRACE(k.query);
    Got got = Call(c, Get(files->URL("/folder/x" + k.query)));
    EXPECT_EQ(got.code, k.code);
    EXPECT_EQ(got.body, k.code == 200 ? "x" : k.code == 404 ? "not found\n" : "dsName is missing\n");
    EXPECT_EQ(Call(c, Upload("PUT", files->URL("/folder/y" + k.query), "y", true)).code, k.code);
    // The same check guards uploads, and a refused one must leave no file behind.
    EXPECT_EQ(files->Stored("/folder/y").has_value(), k.code == 200);
    // Otherwise a file stored by one case would still be there when the next expects none.
    files->Remove("/folder/y");
  }
  // Other paths are not datastore files.
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/nfc/disk"), "y", true)).code, 200);
}

TEST(FileService, TicketsWhenRequired) {
  auto files = StartFileService();
  http::Client c;
  files->Store("/folder/x", "x");
  // Declared before the hold on the check, so it is destroyed after it: the check writes here by
  // reference, and the hold's end waits for checks still running.
  std::vector<std::string> asked;
  auto checking = files->RequireTicket([&](const FileRequest& r, std::string_view ticket) {
    asked.push_back(r.method + " " + std::string(ticket));
    return ticket == "good";
  });
  auto with = [&](std::string cookie, std::string path = "/folder/x") {
    http::Request req = Get(files->URL(path));
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    return Call(c, std::move(req));
  };
  struct Case {
    std::string cookie;
    int code;
  };
  // The cookie is found among others, loses its quotes, and must match by its whole name: a name
  // that merely ends the same is no ticket.
  for (const Case& k : {Case{"corvan_cgi_ticket=good", 200}, Case{"a=1; corvan_cgi_ticket=good; b=2", 200},
                        Case{"corvan_cgi_ticket=\"good\"", 200}, Case{"corvan_cgi_ticket=bad", 403},
                        Case{"xcorvan_cgi_ticket=good", 403}, Case{"", 403}}) {
    SCOPED_TRACE(k.cookie);
    Got got = with(k.cookie);
    EXPECT_EQ(got.code, k.code);
    EXPECT_EQ(got.body, k.code == 200 ? "x" : "no valid ticket\n");
  }
  // Six cases make only four calls: without a cookie of the right name the request is refused
  // before the check is asked. The quoted ticket arrives bare.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET good", "GET good", "GET good", "GET bad"}));
  // A refused upload stores nothing; other paths need no ticket.
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/folder/y"), "y", true)).code, 403);
  EXPECT_FALSE(files->Stored("/folder/y"));
  EXPECT_EQ(Call(c, Upload("PUT", files->URL("/nfc/disk"), "y", true)).code, 200);
  // Once the test's hold on the check ends, the check is not called again (what it captured may
  // be gone), and no ticket is valid.
  checking.Withdraw();
  EXPECT_EQ(with("corvan_cgi_ticket=good").code, 403);
  // Still the four calls from the cases above: the upload to "/folder/y" carried no cookie, and
  // the last request came after the withdrawal.
  EXPECT_EQ(asked.size(), 4u);
}

TEST(FileService, TheGatewaySocketServesTheSameFiles) {
  // The process id keeps test processes running at the same time from using one socket path.
  const std::string socket = ::testing::TempDir() + "files-" + std::to_string(getpid()) + ".sock";
  auto files = StartFileService({.unix_socket = socket});
  http::TransportOptions options;
  // The transport connects to this socket, so the "localhost" in the gateway URLs does not choose
  // where the request goes.
  options.unix_socket = socket;
  http::Client gateway(std::make_shared<http::Transport>(options), nullptr);
  http::Client c;
  files->Store("/folder/vm1/a.log", "hello\n");
  Got got = Call(gateway, Get("http://localhost/hgw/host-1/folder/vm1/a.log?dsName=ds1", "bytes=1-"));
  EXPECT_EQ(got.code, 206);
  EXPECT_EQ(got.body, "ello\n");
  EXPECT_EQ(Call(gateway, Upload("PUT", "http://localhost/hgw/host-1/folder/vm1/b.bin", "up", true)).code, 200);
  // Uploaded through the gateway's path and read back over TCP without the prefix: both name one
  // stored file.
  EXPECT_EQ(Call(c, Get(files->URL("/folder/vm1/b.bin"))).body, "up");
  // Looked up by the file's name, which finds the request although its path as sent has the
  // gateway's prefix.
  auto seen = files->RequestsOf("/folder/vm1/a.log");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].unix_socket);
  EXPECT_EQ(seen[0].gateway_host, "host-1");
  EXPECT_EQ(seen[0].path, "/hgw/host-1/folder/vm1/a.log");
  EXPECT_EQ(seen[0].range, "bytes=1-");
  // An odd gateway path names itself.
  EXPECT_EQ(Call(gateway, Get("http://localhost/hgw//folder/vm1/a.log")).code, 404);
  // Destroying the service must also remove the socket's file, which the next line checks.
  files.reset();
  EXPECT_NE(access(socket.c_str(), F_OK), 0) << "the socket goes with the service";
}

}  // namespace
}  // namespace stratolink::oxla25::soap::testing
