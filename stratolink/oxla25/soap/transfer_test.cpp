/*
 * Runs the client's uploads and downloads against a file service that each test starts for itself.
 * On() scripts the answer of a path before the transfer, and RequestsOf() gives back what the
 * service received there; a path with no script takes an upload and answers a download with 404.
 * The tests compare up to four things: the status returned to the caller, the request as received,
 * the last progress report, and the file left on disk. Recorders live on the test's stack and are
 * lent to the transfer, so LastReport waits for their channels to close before it reads them.
 */
#include "stratolink/oxla25/soap/transfer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/fileio/fileio.h"
#include "platform/testing/full_fs.h"
#include "platform/testing/standing.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/progress/testing/recorder.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/files.h"
#include "stratolink/oxla25/soap/testing/standin.h"

namespace stratolink::oxla25::soap {
namespace {

namespace http = ::platform::http;
namespace gourl = ::platform::gourl;
using ::platform::context::Context;
using progress::testing::Recorder;
using testing::Content;
using testing::DigestOf;
using testing::FileReply;
using testing::FileService;
using testing::StartFileService;

using testing::Bg;

// Parse is dereferenced unchecked, so path must make a valid URL with the service's address.
gourl::URL Url(const FileService& files, std::string_view path) { return *gourl::Parse(files.URL(path)); }

std::shared_ptr<Client> ClientFor(const FileService& files) {
  return Client::New(*gourl::Parse(files.URL("/sdk")), /*insecure=*/false);
}

// The stream is a temporary that closes at the end of its statement, so the data is in the file
// before the path is returned. A file already there is replaced.
std::string WriteTemp(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// A failed read is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string ReadWhole(const std::string& path) {
  auto data = ::platform::fileio::ReadFile(path);
  EXPECT_TRUE(data) << data.error().Message();
  return data.value_or("");
}

// A reader of data, a piece of at most piece bytes per read.
Reader Pieces(std::string data, std::size_t piece = 4096) {
  // Data and position are shared by the copies of the reader, so a copy goes on where another
  // stopped.
  auto rest = std::make_shared<std::string>(std::move(data));
  auto at = std::make_shared<std::size_t>(0);
  return [rest, at, piece](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    // For "payload" and a large buffer the first read gives min(n, 4096, 7) = 7 and the second
    // min(n, 4096, 0) = 0, the end of data. The position cannot pass the size, so the subtraction
    // does not wrap.
    const std::size_t k = std::min({n, piece, rest->size() - *at});
    std::memcpy(buf, rest->data() + *at, k);
    *at += k;
    return k;
  };
}

// The last report of a recorder whose channels all closed.
progress::ReportRef LastReport(const Recorder& rec) {
  // Null stands both for a channel that was not closed, recorded as a failure here, and for a sink
  // that got no report. Callers must check it before they read the report.
  auto reports = rec.WhenClosed();
  EXPECT_TRUE(reports) << "the sink's channel was not closed";
  if (!reports || reports->empty()) return nullptr;
  return reports->back();
}

// Sends one file with and without parameters and expects the same request both times, since the
// default parameters are those of an absent pointer.
TEST(Upload, AFileGoesWithItsTypeMethodAndLength) {
  auto files = StartFileService();
  ::platform::testing::TempDir dir;
  const std::string data = Content{.size = 100000, .seed = 1}.Bytes();
  const std::string path = WriteTemp(dir.path(), "disk.vmdk", data);
  auto c = ClientFor(*files);

  struct Case {
    std::string name;
    bool with_params;
  };
  for (const Case& k : {Case{"no parameters", false}, Case{"the caller's parameters", true}}) {
    SCOPED_TRACE(k.name);
    Upload params;
    params.ContentLength = 7;  // replaced by the file's size
    // The flag prints as 0 or 1, which gives each case a path of its own and lets the check below
    // expect exactly one request.
    const std::string at = "/up/" + std::to_string(k.with_params);
    auto st = c->UploadFile(Bg(), path, Url(*files, at), k.with_params ? &params : nullptr);
    ASSERT_TRUE(st) << st.error().Message();
    auto seen = files->RequestsOf(at);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].declared_length, data.size());
    EXPECT_FALSE(seen[0].chunked);
    EXPECT_EQ(seen[0].received_digest, DigestOf(data));
    EXPECT_EQ(seen[0].Header("User-Agent"), "") << "transfers do not go through Do";
    if (k.with_params) {
      // The size is written back into the caller's parameters: 7 has become 100000.
      EXPECT_EQ(params.ContentLength, std::int64_t(data.size()));
    }
  }
  // A path that cleans to the file's (a ".." and doubled slashes).
  EXPECT_TRUE(c->UploadFile(Bg(), dir.path() + "//sub/../disk.vmdk", Url(*files, "/up/clean")));
  // The folder sub is never made, so the path works because it is cleaned as text first; the
  // system could not resolve a ".." behind a missing folder.
  EXPECT_EQ(files->RequestsOf("/up/clean").at(0).received, data.size());
  // The API client offers the same operations.
  auto standin = testing::StartStandin();
  auto api = testing::NewApiClient(*standin);
  EXPECT_TRUE((*api)->UploadFile(Bg(), path, Url(*files, "/up/api")));
  EXPECT_EQ(files->RequestsOf("/up/api").at(0).received, data.size());
}

// Success is a matter of two exact codes and not of the 2xx range: 204 fails like 403 and 500, and
// the error's text is the status line.
TEST(Upload, StatusesOtherThan200And201Fail) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  struct Case {
    int status;
    std::string want;  // empty: success
  };
  for (const Case& k : {Case{200, ""}, Case{201, ""}, Case{204, "204 No Content"}, Case{403, "403 Forbidden"},
                        Case{500, "500 Internal Server Error"}}) {
    SCOPED_TRACE(k.status);
    const std::string at = "/status/" + std::to_string(k.status);
    files->On(at, FileReply{.status = k.status});
    Recorder rec;
    // The deleter does nothing because rec is a local. It has to outlive the transfer's use of it,
    // which LastReport makes sure of by waiting for the close.
    auto sink = std::shared_ptr<progress::Sinker>(&rec, [](progress::Sinker*) {});
    // 7 is the length of "payload"; another number would fail the upload for its length and hide
    // the status under test.
    auto st = c->Upload(Bg(), Pieces("payload"), Url(*files, at), Upload{.ContentLength = 7, .Progress = sink});
    auto last = LastReport(rec);
    ASSERT_TRUE(last);
    if (k.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_FALSE(last->Error());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), k.want);
      ASSERT_TRUE(last->Error()) << "the sink is told how it ended";
      EXPECT_EQ(last->Error()->Message(), k.want);
    }
  }
}

// The order of the three good uploads matters: the first leaves a connection open, the second
// reuses it and asks for its close, and the third then has to open another.
TEST(Upload, HeadersAreAddedTheTicketSentAndCloseClosesTheConnection) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  Upload params;
  params.Type = "application/x-test";
  params.Headers = {{"Content-Type", "text/plain"}, {"X-Extra", "1"}};
  params.Ticket = http::Cookie{.name = "corvan_cgi_ticket", .value = "52a1-ticket"};
  ASSERT_TRUE(c->Upload(Bg(), Pieces("abc"), Url(*files, "/h"), params));
  auto seen = files->RequestsOf("/h").at(0);
  // Both values arrive, that of Type first, as Headers adds to the upload's own headers and does
  // not replace them.
  EXPECT_EQ(seen.Values("Content-Type"), (std::vector<std::string>{"application/x-test", "text/plain"}));
  EXPECT_EQ(seen.Header("X-Extra"), "1");
  EXPECT_EQ(seen.Header("Cookie"), "corvan_cgi_ticket=52a1-ticket");
  EXPECT_TRUE(seen.chunked) << "no declared length: the body goes chunked";
  // Without Close no Connection header is sent, and HTTP/1.1 keeps the connection by default.
  EXPECT_EQ(seen.Header("Connection"), "");

  params.Close = true;
  ASSERT_TRUE(c->Upload(Bg(), Pieces("abc"), Url(*files, "/closing"), params));
  ASSERT_TRUE(c->Upload(Bg(), Pieces("abc"), Url(*files, "/after"), Upload{}));
  auto closing = files->RequestsOf("/closing").at(0);
  auto after = files->RequestsOf("/after").at(0);
  // A header or ticket that would end the head early is refused before anything is sent.
  for (auto [headers, ticket] : {std::pair{std::map<std::string, std::string>{{"X-Evil", "a\r\nInjected: 1"}}, std::string("ok")},
                                 std::pair{std::map<std::string, std::string>{}, std::string("v\r\nInjected: 1")}}) {
    // Counted over all paths of the service, so a request that went out in some other form would
    // show too. One row has the line break in a header and the other in the ticket, so each is
    // refused on its own account, for uploads and downloads alike.
    const std::size_t before = files->Requests().size();
    Upload evil{.Headers = headers, .Ticket = http::Cookie{.name = "t", .value = ticket}};
    EXPECT_FALSE(c->Upload(Bg(), Pieces("abc"), Url(*files, "/evil"), evil));
    Download down{.Headers = headers, .Ticket = http::Cookie{.name = "t", .value = ticket}};
    EXPECT_FALSE(c->Download(Bg(), Url(*files, "/evil"), down));
    EXPECT_EQ(files->Requests().size(), before);
  }
  EXPECT_EQ(closing.Header("Connection"), "close");
  EXPECT_EQ(closing.connection, seen.connection) << "a kept connection carries it";
  EXPECT_NE(after.connection, closing.connection) << "and is closed after it";
}

// The declared length is checked against what the reader really gives, and a mismatch in either
// direction has to reach the caller and the sink as an error.
TEST(Upload, ABodyOtherThanItsDeclaredLengthFails) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  struct Case {
    std::string name;
    std::string data;
    std::int64_t length;
    std::string want;
  };
  const std::string ten(10, 'x');
  // With reads of at most 4096 bytes the third row passes its limit deep in the body: 48 full
  // pieces make 196608 bytes, and the next one crosses 200000.
  const std::vector<Case> cases = {
      {"shorter", std::string(5, 'x'), 10, "upload body ended after 5 of its 10 bytes"},
      {"longer", std::string(15, 'x'), 10, "upload body longer than its 10 bytes"},
      {"longer past a piece", std::string(300000, 'x'), 200000, "upload body longer than its 200000 bytes"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The row's index, which needs k to be a reference into the vector; it keeps the requests of
    // the rows on separate paths.
    const std::string at = "/len/" + std::to_string(&k - &cases[0]);
    Recorder rec;
    auto sink = std::shared_ptr<progress::Sinker>(&rec, [](progress::Sinker*) {});
    auto st = c->Upload(Bg(), Pieces(k.data), Url(*files, at), Upload{.ContentLength = k.length, .Progress = sink});
    ASSERT_FALSE(st) << "reported as a success";
    EXPECT_NE(st.error().Message().find(k.want), std::string::npos) << st.error().Message();
    auto last = LastReport(rec);
    ASSERT_TRUE(last && last->Error());
    // The server never got a whole body.
    for (const auto& r : files->RequestsOf(at)) EXPECT_FALSE(r.body_complete && r.status != 0);
  }
  // The boundary between the two failures: ten bytes declared as ten go through.
  ASSERT_TRUE(c->Upload(Bg(), Pieces(ten), Url(*files, "/len/exact"), Upload{.ContentLength = 10}));
  EXPECT_EQ(files->RequestsOf("/len/exact").at(0).received, 10u);
}

// The length is fixed when the file is opened, so a change during the upload shows as a body
// longer or shorter than declared.
TEST(UploadFile, TheLengthIsTheOpenedFilesAndAFileThatChangesFails) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  ::platform::testing::TempDir dir;
  const std::string data(200000, 'd');

  // The sink takes the first report only after the file changed: the reader reads on from a
  // file that grew (or shrank) since it was opened.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  // Grown ends at 201000 bytes against a declared 200000. For shrunk the expected text stops
  // before the count, which depends on how much was read before the file was cut to 1000 bytes.
  const std::vector<Case> cases = {
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(1000, 'g'); },
       "upload body longer than its 200000 bytes"},
      {"shrunk", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }, "upload body ended after"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = WriteTemp(dir.path(), k.name, data);
    progress::Channel ch;
    // The function hands out a channel made beforehand, so the thread below can receive from it
    // before the upload asks for its sink.
    auto sink = std::make_shared<progress::SinkFunc>([ch] { return ch; });
    // Receives on its own thread because UploadFile occupies this one. The file is changed once,
    // after the first report is taken; later reports are just drained.
    std::thread taker([&] {
      bool first = true;
      while (auto r = ch.Receive()) {
        if (first) k.change(path);
        first = false;
      }
    });
    Upload params{.Progress = sink};
    auto st = c->UploadFile(Bg(), path, Url(*files, "/changing/" + k.name), &params);
    // The loop ends when the channel closes, so this join also depends on the failed upload
    // closing its sink.
    taker.join();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(k.want), std::string::npos) << st.error().Message();
    // Still 200000, the size at the open, whatever the file became afterwards; it is filled in
    // even though the upload fails.
    EXPECT_EQ(params.ContentLength, std::int64_t(data.size()));
  }
}

TEST(UploadFile, OnlyARegularFileIsSent) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  ::platform::testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait here for
  // good.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.path() + "/link";
  // The target is written while the arguments are evaluated, so it exists before the link. Uploads
  // follow a link to a regular file.
  ASSERT_EQ(::symlink(WriteTemp(dir.path(), "target", "linked").c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // empty: sent
  };
  for (const Case& k : {Case{fifo, "not a regular file"}, Case{"/dev/zero", "not a regular file"}, Case{dir.path(), "is a directory"},
                        Case{dir.path() + "/missing", "no such file or directory"}, Case{link, ""}}) {
    SCOPED_TRACE(k.path);
    auto st = c->UploadFile(Bg(), k.path, Url(*files, "/special"));
    if (k.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(k.want), std::string::npos) << st.error().Message();
    }
  }
  // Only the link's target went; nothing waited for a writer of the FIFO.
  ASSERT_EQ(files->RequestsOf("/special").size(), 1u);
  EXPECT_EQ(files->RequestsOf("/special")[0].received_digest, DigestOf("linked"));
}

// Download turns an answer other than 200 into an error and closes it itself, while
// DownloadRequest leaves both the judgement and the closing to the caller. The idle count shows
// who still holds the connection.
TEST(Download, ANon200AnswerFailsAndLeavesNothingOpen) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  files->On("/big-404", FileReply{.status = 404, .body = std::string(3 << 20, 'n')});
  for (const std::string at : {"/missing", "/big-404"}) {
    SCOPED_TRACE(at);
    auto got = c->Download(Bg(), Url(*files, at), Download{});
    ASSERT_FALSE(got);
    // Unlike the bare status of a failed upload, the message names the full URL.
    EXPECT_EQ(got.error().Message(), "download(" + files->URL(at) + "): 404 Not Found");
    // The answer was closed: its slot is back (a body left unread took its connection along).
    EXPECT_EQ(c->DefaultTransport()->IdleConnections(), 1);
  }
  // DownloadRequest hands any answer out, to be closed by its caller.
  auto resp = c->DownloadRequest(Bg(), Url(*files, "/missing"), Download{});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 404);
  // The answer is still open and holds its connection, so none is idle until the Close below.
  EXPECT_EQ(c->DefaultTransport()->IdleConnections(), 0);
  (*resp)->Close();
  EXPECT_EQ(c->DefaultTransport()->IdleConnections(), 1);
}

TEST(Download, TheBodyAndItsLength) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  const Content disk{.size = 777777, .seed = 4};
  // Both paths serve the same content, once with a declared length and once chunked, so the two
  // runs differ in ContentLength alone.
  files->On("/sized", FileReply{.content = disk});
  files->On("/streamed", FileReply{.content = disk, .chunked = true});
  for (const std::string at : {"/sized", "/streamed"}) {
    SCOPED_TRACE(at);
    auto got = c->Download(Bg(), Url(*files, at), Download{.Headers = {{"X-Want", "it"}}});
    ASSERT_TRUE(got) << got.error().Message();
    // A chunked answer declares no length, which is reported as -1 and not as 0.
    EXPECT_EQ(got->ContentLength, at == "/sized" ? std::int64_t(disk.size) : -1);
    auto body = got->Body->ReadAll(std::size_t{8} << 20);
    ASSERT_TRUE(body);
    EXPECT_EQ(DigestOf(*body), disk.Digest());
    EXPECT_EQ(files->RequestsOf(at).at(0).Header("X-Want"), "it");
    EXPECT_EQ(files->RequestsOf(at).at(0).method, "GET");
  }
}

// Follows one target file through a whole download, a cut one, a failing writer and a repeat, so
// the later checks rest on what the earlier steps left there.
TEST(DownloadFile, FileAndWriterGetTheSameBytesAndTheSinkTheOutcome) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  ::platform::testing::TempDir dir;
  const Content disk{.size = 3u << 20, .seed = 8};
  files->On("/disk", FileReply{.content = disk});
  files->On("/cut", FileReply{.content = disk, .drop_after = 1 << 20});

  std::string written;
  Recorder rec;
  auto sink = std::shared_ptr<progress::Sinker>(&rec, [](progress::Sinker*) {});
  Download params{.Progress = sink, .Writer = [&](std::string_view d) -> errors::Status {
                    // The data comes in pieces, and the view is copied at once, so nothing depends
                    // on it after the call.
                    written.append(d);
                    return {};
                  }};
  const std::string path = dir.path() + "/disk.vmdk";
  ASSERT_TRUE(c->DownloadFile(Bg(), path, Url(*files, "/disk"), &params));
  EXPECT_EQ(DigestOf(written), disk.Digest());
  EXPECT_EQ(ReadWhole(path), written);
  auto last = LastReport(rec);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->Error());
  EXPECT_FLOAT_EQ(last->Percentage(), 100.0f);

  // A server that drops the body midway: the error, to the caller and to the sink; the file
  // there keeps what it held, and where there was none no part of one is left.
  Recorder cut_rec;
  auto cut_sink = std::shared_ptr<progress::Sinker>(&cut_rec, [](progress::Sinker*) {});
  Download cut{.Progress = cut_sink};
  auto st = c->DownloadFile(Bg(), path, Url(*files, "/cut"), &cut);
  ASSERT_FALSE(st);
  auto cut_last = LastReport(cut_rec);
  ASSERT_TRUE(cut_last && cut_last->Error());
  EXPECT_EQ(cut_last->Error()->Message(), st.error().Message());
  // The server stops after 1 of the 3 MiB, so the progress ends at about a third.
  EXPECT_LT(cut_last->Percentage(), 100.0f);
  // The cut answer serves the same content, so the full digest means that the earlier file is
  // still whole and was not overwritten by the first MiB.
  EXPECT_EQ(DigestOf(ReadWhole(path)), disk.Digest());
  ASSERT_FALSE(c->DownloadFile(Bg(), dir.path() + "/fresh.vmdk", Url(*files, "/cut")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/fresh.vmdk"));

  // A writer that fails stops the copy with its error.
  Download failing{.Writer = [](std::string_view) -> errors::Status { return errors::Fail(errors::New("writer is full")); }};
  st = c->DownloadFile(Bg(), path, Url(*files, "/disk"), &failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "writer is full");

  // Without parameters; a file that cannot be made fails with the file system's error.
  ASSERT_TRUE(c->DownloadFile(Bg(), path, Url(*files, "/disk")));
  EXPECT_EQ(DigestOf(ReadWhole(path)), disk.Digest());
  st = c->DownloadFile(Bg(), dir.path() + "/no/such/dir", Url(*files, "/disk"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + dir.path() + "/no/such/dir: no such file or directory");
  // A link is not written through; a character device is written in place.
  std::ofstream(dir.path() + "/victim") << "keep";
  std::filesystem::create_symlink(dir.path() + "/victim", dir.path() + "/link");
  // Refused although the link's target is an ordinary file; uploads, in contrast, follow links.
  st = c->DownloadFile(Bg(), dir.path() + "/link", Url(*files, "/disk"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + dir.path() + "/link: is a symbolic link");
  EXPECT_EQ(ReadWhole(dir.path() + "/victim"), "keep");
  // On Linux each write to /dev/full fails for lack of space. An error from the write and not from
  // the open shows that the device itself was opened and written.
  st = c->DownloadFile(Bg(), "/dev/full", Url(*files, "/disk"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write /dev/full: no space left on device");
}

// A download over a regular file keeps that file's mode and, where this process may (as root),
// its owner and group; a new file is made under the umask. Into a file in a folder this process
// cannot write (an unprivileged child here) it fails naming the folder, and the file stays.
TEST(DownloadFile, AFileReplacedKeepsItsModeAndOwner) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  ::platform::testing::TempDir dir;
  const Content disk{.size = 100000, .seed = 11};
  files->On("/disk", FileReply{.content = disk});
  namespace t = ::platform::testing;
  const bool root = ::geteuid() == 0;
  {
    // The umask belongs to the whole process, so the guard is limited to this block and the steps
    // after it run under the old one.
    const t::Umask022 umask;
    for (const auto& row : t::StandingFiles()) {
      SCOPED_TRACE(row.name);
      // Rows that this process has no rights to set up are passed over.
      if (!t::CanStand(row)) continue;
      const std::string path = dir.path() + "/" + row.name;
      t::Stand(path, row);
      auto st = c->DownloadFile(Bg(), path, Url(*files, "/disk"));
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(DigestOf(ReadWhole(path)), disk.Digest());
      t::ExpectStanding(path, row);
    }
  }
  // Ends the test here without root; the rows above have been checked by then.
  if (!root) GTEST_SKIP() << "the rows of another user's file and folder need root";

  const uid_t user = 65534;
  const std::string closed = dir.path() + "/closed", mine = closed + "/mine.vmdk";
  // Lets the other user pass through the temporary folder, so that the refusal comes from closed
  // and not from its parent.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::filesystem::create_directory(closed);
  WriteTemp(closed, "mine.vmdk", "old");
  // The user owns the file but not the folder. Writing in place would succeed, so the expected
  // error shows that the download first makes a new file beside the target.
  ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
  // Giving up root cannot be undone in the process that does it, so it happens in a child and the
  // parent stays root for the checks below.
  const auto run = ::platform::testing::RunInChild([&] {
    // The order is needed: groups and group id go first, because once the user id is dropped the
    // right to change them is gone. If a step fails, the child reports failure without trying the
    // download.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0)
      return false;
    // The child makes a client of its own and does not use the one made before it.
    auto st = ClientFor(*files)->DownloadFile(Bg(), mine, Url(*files, "/disk"));
    return !st && st.error().Message() ==
                      "open " + mine + ": cannot make a file in " + closed + ": permission denied";
  });
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(ReadWhole(mine), "old");
}

// On a file system without room the download fails with the file system's reason and leaves no
// file.
TEST(DownloadFile, AFullFileSystemLeavesNoFile) {
  ::platform::testing::TempDir dir;
  ::platform::testing::FullFileSystem full(dir.path());  // before the file service's threads
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  auto files = StartFileService();
  auto c = ClientFor(*files);
  files->On("/disk", FileReply{.content = Content{.size = 1u << 20, .seed = 9}});
  const std::string path = full.path() + "/disk.vmdk";
  auto st = c->DownloadFile(Bg(), path, Url(*files, "/disk"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write " + path + ": no space left on device");
  // Checks the whole folder and not just the target's name, so a partial file under another name
  // would fail the test as well.
  EXPECT_TRUE(std::filesystem::is_empty(full.path()));
}

TEST(DownloadFile, ACancelledContextEndsItMidway) {
  auto files = StartFileService();
  auto c = ClientFor(*files);
  ::platform::testing::TempDir dir;
  // 2^40 bytes cannot arrive in a test's time, so the call returns because of the cancel.
  files->On("/huge", FileReply{.content = Content{.size = std::uint64_t(1) << 40, .seed = 1}});
  auto [ctx, cancel] = Bg().WithCancel();
  std::size_t seen = 0;
  // The writer reports success for every piece, so the failure has to come from the context. Past
  // 8 MiB each further piece cancels again until the copy stops.
  Download params{.Writer = [&, cancel = cancel](std::string_view d) -> errors::Status {
    seen += d.size();
    if (seen > (8u << 20)) cancel();
    return {};
  }};
  auto st = c->DownloadFile(ctx, "/dev/null", Url(*files, "/huge"), &params);
  ASSERT_FALSE(st);
  // Matched by identity and not by text, so the error may carry more words around the cancel.
  EXPECT_TRUE(errors::Is(st.error(), ::platform::context::Canceled())) << st.error().Message();
}

}  // namespace
}  // namespace stratolink::oxla25::soap
