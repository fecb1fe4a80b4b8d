/*
 * Checks how a source becomes a local file, mostly by downloading over real sockets from a small
 * HTTP server that runs inside the test process. Serve picks its answer by the request target, and
 * its default answer repeats that target, so the content of a file shows which request reached the
 * server. A typical test resolves a URL into a scratch folder, compares the name, the content or
 * the error text, and then looks at the folder to see what was left behind. Tests that need
 * special set-up before the server starts, or no server, stand outside the fixture. The tests at
 * the end cover local paths, refused sources and the names of guest systems.
 */
#include "internal/limaops/source.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/limaops/stand_in.h"
#include "internal/limaops/test_server.h"
#include "platform/gocompat/strconv.h"
#include "platform/testing/bounds.h"
#include "platform/testing/full_fs.h"
#include "platform/testing/loopback.h"
#include "platform/testing/testing.h"

namespace internal::limaops {
namespace {

namespace types = pkg::types;
namespace fs = std::filesystem;
using platform::testing::TempDir;
using testing::Answer;
using testing::RawServer;
using testing::SendAll;
using testing::Slurp;
using testing::Spit;

// 192 MiB, a whole multiple of the 1 MiB chunk Serve sends, so the bytes sent match the
// Content-Length exactly. It must stay well above the 48 MiB of growth that LargeBodyStreams
// allows, or a download held in memory would pass that test.
constexpr size_t kBigBytes = size_t{192} << 20;

// Targets with a meaning of their own come first and the rest fall through to the echo at the end,
// so a test can use a new path without a change here. The target arrives as sent: still
// percent-encoded and with its query.
void Serve(int fd, const std::string& target, const std::atomic<bool>& stop) {
  if (target == "/big/node.img") {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBytes) +
                    "\r\nConnection: close\r\n\r\n");
    std::string chunk(1 << 20, 'b');
    // A failed send means the client has gone, so the rest of the body is dropped.
    for (size_t sent = 0; sent < kBigBytes; sent += chunk.size())
      if (!SendAll(fd, chunk)) return;
  } else if (target == "/redirect") {
    // The empty body and the other path let the Names test tell the two URLs apart: the content
    // comes from the redirect's target, the file name from the URL first asked for.
    Answer(fd, 302, "", "Location: /files/node.ova\r\n");
  } else if (target == "/missing.img") {
    Answer(fd, 404, "not here");
  } else if (target.starts_with("/stall/") || target.starts_with("/silent/")) {
    // "/stall/" sends its header and then nothing, while "/silent/" does not even send a status
    // line. Both then share the wait below.
    if (target.starts_with("/stall/"))
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
    // 200 waits of 50 ms hold the connection for about 10 s, well past the 1 s stall limit the
    // test sets. Looking at stop in each round lets the wait end about 50 ms after it is set.
    for (int i = 0; i < 200 && !stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (target == "/cut/node.img") {
    // Sends 100 of the 1000 bytes it promises. Unlike "/stall/", some of the body does arrive, so
    // the download gets as far as writing its file.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
                    std::string(100, 'c'));
  } else if (target == "/empty.img") {
    Answer(fd, 200, "");
  } else {
    Answer(fd, 200, "content of " + target);
  }
}

// googletest builds a new fixture for each test, so a name taken in one test is free again in the
// next.
class DownloadTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty path, Dir() + "/node.ova"
  // would name a file in the root folder.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Dir() const { return dir_.path(); }

  RawServer server_{Serve};
  TempDir dir_{"lima-download"};
};

TEST_F(DownloadTest, Names) {
  struct Row {
    std::string path;  // on the server
    std::string name;  // of the file made
    std::string body;
  };
  // Each row shows one naming rule. "/a/.." is requested as "/", which leaves no name, so the
  // default is used. A slash in the query does not count: "/q/node.img?token=a/b.c" gives
  // "node.img". Percent codes are decoded before the last element is taken:
  // "/a%2F..%2F..%2Fescape.img" becomes "/a/../../escape.img" and gives "escape.img" inside the
  // folder. A last element of ".." or one holding a NUL byte falls back to the default name.
  const std::vector<Row> rows = {
      {"/files/node.ova", "node.ova", "content of /files/node.ova"},
      {"/redirect", "redirect", "content of /files/node.ova"},
      {"/dir/", "downloaded-file", "content of /dir/"},
      {"", "downloaded-file", "content of /"},
      {"/a/..", "downloaded-file", "content of /"},
      {"/a/.", "downloaded-file", "content of /a/"},
      {"/q/node.img?token=a/b.c", "node.img", "content of /q/node.img?token=a/b.c"},
      {"/enc/my%20disk.img", "my disk.img", "content of /enc/my%20disk.img"},
      {"/empty.img", "empty.img", ""},
      {"/a%2F..%2F..%2Fescape.img", "escape.img", "content of /a%2F..%2F..%2Fescape.img"},
      {"/x/..%2F..", "downloaded-file", "content of /x/..%2F.."},
      {"/nul%00.img", "downloaded-file", "content of /nul%00.img"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Several rows end in "downloaded-file"; a file left from an earlier row would turn the next
    // one into "downloaded-file-1".
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    auto r = ResolveSourceToPath(server_.Url(row.path), Dir());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, Dir() + "/" + row.name);
    EXPECT_TRUE(r->second);
    EXPECT_EQ(Slurp(r->first), row.body);
    ASSERT_TRUE(CleanupIfDownloaded(r->first, r->second));
    // An empty folder shows that the download made no second file beside the one it returned.
    EXPECT_TRUE(fs::is_empty(Dir()));
  }
}

// A download never replaces a file: a taken name gets a free variant that keeps its extension,
// and clean-up removes only what the download made.
TEST_F(DownloadTest, TakenNames) {
  Spit(Dir() + "/node.ova", "the user's own file");
  Spit(Dir() + "/victim", "not to be touched");
  // The link takes the name "node-1.ova" and points at another file, so a download that opened the
  // name and followed the link would overwrite "victim".
  fs::create_symlink(Dir() + "/victim", Dir() + "/node-1.ova");
  auto first = ResolveSourceToPath(server_.Url("/files/node.ova"), Dir());
  ASSERT_TRUE(first) << first.error().Message();
  // "node.ova" is taken by a file and "node-1.ova" by the link, so N = 2 is the first free
  // variant.
  EXPECT_EQ(first->first, Dir() + "/node-2.ova");
  EXPECT_EQ(Slurp(first->first), "content of /files/node.ova");

  // Image and suite both without a name.
  auto image = ResolveSourceToPath(server_.Url("/x/"), Dir());
  auto suite = ResolveSourceToPath(server_.Url("/y/"), Dir());
  ASSERT_TRUE(image && suite);
  EXPECT_EQ(image->first, Dir() + "/downloaded-file");
  EXPECT_EQ(suite->first, Dir() + "/downloaded-file-1");
  EXPECT_EQ(Slurp(image->first), "content of /x/");
  EXPECT_EQ(Slurp(suite->first), "content of /y/");

  for (const auto& r : {*first, *image, *suite})
    ASSERT_TRUE(CleanupIfDownloaded(r.first, r.second));
  EXPECT_EQ(Slurp(Dir() + "/node.ova"), "the user's own file");
  EXPECT_EQ(Slurp(Dir() + "/victim"), "not to be touched");
  EXPECT_TRUE(fs::is_symlink(Dir() + "/node-1.ova"));
  // The three entries are those the test itself made: "node.ova", "victim" and the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 3);
}

TEST_F(DownloadTest, Failures) {
  struct Row {
    std::string url;
    std::string want;  // the message, or its start when it ends with "..."
  };
  const platform::testing::RefusingLoopbackPort refusing;  // held: no other program takes it
  const int closed = refusing.port();
  const std::vector<Row> rows = {
      {server_.Url("/missing.img"),
       "failed to download source file: unexpected http status 404 for " +
           server_.Url("/missing.img")},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x.img",
       "failed to download source file: http get failed: ..."},
      {Dir() + "/nope/x.img", "local source file does not exist: " + Dir() + "/nope/x.img"},
      // A password in the URL is not repeated.
      {"http://user:pa:ss@" + server_.Url("/missing.img").substr(7),
       "failed to download source file: unexpected http status 404 for http://user:xxxxx@" +
           server_.Url("/missing.img").substr(7)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto r = ResolveSourceToPath(row.url, Dir());
    ASSERT_FALSE(r);
    // What follows such a prefix is the transport's own wording, which the test does not fix. The
    // 3 taken off the size are the dots themselves.
    if (row.want.ends_with("..."))
      EXPECT_TRUE(r.error().Message().starts_with(row.want.substr(0, row.want.size() - 3)))
          << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), row.want);
  }
  // The 404 answer had a body, "not here", and that must not have become a file either.
  EXPECT_TRUE(fs::is_empty(Dir()));

  // A missing download folder.
  auto r = ResolveSourceToPath(server_.Url("/files/a.img"), Dir() + "/no/such");
  // The server would have answered this URL, so the error comes from opening the file: the
  // download does not create a missing folder.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to download source file: failed to create destination file: open " + Dir() +
                "/no/such/a.img: no such file or directory");
}

// A server that stops sending, before its answer or in its body, fails the download within the
// stall limit, and no file is left for a body that never began.
TEST_F(DownloadTest, StallsFail) {
  // Both rows expect the error of the request, not one of writing, even though "/stall/" delivers
  // a good header. So the file must not be made until the first bytes of the body arrive.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/stall/node.img", "failed to download source file: http get failed: "},
      {"/silent/node.img", "failed to download source file: http get failed: "},
  };
  for (const auto& [path, want] : rows) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto r =
        ResolveSourceToPath(server_.Url(path), Dir(), {.stall_timeout = std::chrono::seconds(1)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    // The server holds the connection for 10 s: only the stall limit ends it sooner.
    EXPECT_LT(took, std::chrono::seconds(8)) << "the stall limit did not stop the transfer";
  }
  EXPECT_TRUE(fs::is_empty(Dir()));
}

// A body that breaks off after its first bytes fails the download, and no part of it is left.
TEST_F(DownloadTest, ABodyCutShortLeavesNoFile) {
  auto r = ResolveSourceToPath(server_.Url("/cut/node.img"), Dir());
  ASSERT_FALSE(r);
  // The error is one of writing, not of the request as in StallsFail, because the first 100 bytes
  // had come and the file was already open. This is the case in which the download has to remove a
  // file it began.
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to download source file: failed to write downloaded content: "))
      << r.error().Message();
  EXPECT_TRUE(fs::is_empty(Dir()));
}

// A download folder without room fails the download with the file system's reason, and no part
// of the file is left.
TEST(Download, AFullFileSystemLeavesNoFile) {
  // This test does without the fixture, whose server would already be running before the body
  // could mount anything.
  TempDir dir("lima-full");
  platform::testing::FullFileSystem full(dir.path());  // before the server's thread
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  RawServer server(Serve);
  auto r = ResolveSourceToPath(server.Url("/files/node.img"), full.path());
  ASSERT_FALSE(r);
  // The reason has the form "write <path>: <system's text>", so a user can see which file ran out
  // of room.
  EXPECT_EQ(r.error().Message(),
            "failed to download source file: failed to write downloaded content: write " +
                full.path() + "/node.img: no space left on device");
  EXPECT_TRUE(fs::is_empty(full.path()));
}

// A server that takes no connection fails the download within the connect limit.
TEST(Download, ConnectTimeout) {
  // A listener whose queue is full: further handshakes go unanswered.
  auto full = platform::testing::BindLoopback(0, 0);
  ASSERT_GE(full.fd, 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets let connect return at once. A blocking one would hang the test as soon
    // as the queue is full, and that is the state the loop is after, so the results are ignored.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(full.port));
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The sockets stay open until the download has ended, since closing them early could make room
    // in the queue.
    queued.push_back(c);
  }
  TempDir dir("lima-download");
  const auto start = std::chrono::steady_clock::now();
  auto r = ResolveSourceToPath("http://127.0.0.1:" + std::to_string(full.port) + "/x.img",
                               dir.path(), {.connect_timeout = std::chrono::milliseconds(500)});
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed before the first assertion on the result, so a failed ASSERT, which returns at once,
  // leaks no descriptors.
  for (int c : queued) ::close(c);
  ::close(full.fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to download source file: http get failed: "))
      << r.error().Message();
  // Without its first letter the word matches both "Timeout" and "timeout".
  EXPECT_NE(r.error().Message().find("imeout"), std::string::npos) << r.error().Message();
  // Short of the default connect limit of 30 s.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A large body goes to the file as it comes: the downloading process's peak memory stays far
// below the body's size.
TEST_F(DownloadTest, LargeBodyStreams) {
  // Both strings are built before the fork, so the child starts with them ready.
  const std::string url = server_.Url("/big/node.img");
  const std::string dir = Dir();
  // The memory is measured in a child of this process, which also runs the server's thread: the
  // address sanitizer's allocator, unlike the C library's, may stay locked in a child forked while
  // another thread allocates. Its build checks the download alone.
  if (!platform::testing::BoundHolds("peak memory")) {
    ASSERT_TRUE(downloadFile(url, dir + "/node.img"));
    EXPECT_EQ(fs::file_size(dir + "/node.img"), kBigBytes);
    return;
  }
  // The child's only way to report: its own copy of the memory is lost when it ends.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which runs no destructors and no googletest reporting. A
  // normal return would remove the scratch folder and go on with the remaining tests a second
  // time.
  if (pid == 0) {
    ::close(pipefd[0]);
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto r = downloadFile(url, dir + "/node.img");
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Whether the download worked, then the peak before and after it. ru_maxrss is a high-water
    // mark in KiB on Linux, so the difference is what the download added.
    long out[3] = {r ? 1L : 0L, before.ru_maxrss, after.ru_maxrss};
    (void)!::write(pipefd[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  long got[3] = {};
  // The parent has closed its writing end, so if the child dies before it reports, read returns 0
  // instead of waiting forever, and the check of n fails.
  ssize_t n = ::read(pipefd[0], got, sizeof got);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  ASSERT_EQ(got[0], 1);
  EXPECT_EQ(fs::file_size(dir + "/node.img"), kBigBytes);
  // The bound of 48 * 1024 KiB is 48 MiB, a quarter of the body; holding the whole body would add
  // about 196608 KiB.
  const long grown_kib = got[2] - got[1];
  EXPECT_LT(grown_kib, 48 * 1024) << "peak memory grew by " << grown_kib << " KiB for a "
                                  << (kBigBytes >> 20) << " MiB body";
}

TEST(ResolveSourceToPath, LocalAndRefused) {
  TempDir dir("lima-source");
  fs::create_directories(fs::path(dir.path()) / "rel");
  Spit(fs::path(dir.path()) / "rel/node.img", "x");
  // Held in an optional so that the working directory can be put back as soon as both paths are
  // resolved, before any assertion can leave the test.
  std::optional<platform::testing::ScopedWorkingDirectory> in(std::in_place, dir.path());
  auto rel = ResolveSourceToPath("rel/./node.img", "/unused");
  auto abs = ResolveSourceToPath(dir.path() + "//rel/node.img", "/unused");
  in.reset();
  ASSERT_TRUE(rel) << rel.error().Message();
  // Both spellings come back in one clean absolute form, without "/./" and "//". The false keeps
  // CleanupIfDownloaded from removing a file that belongs to the user.
  EXPECT_EQ(*rel, std::pair(dir.path() + "/rel/node.img", false));
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(*abs, std::pair(dir.path() + "/rel/node.img", false));
  ASSERT_TRUE(CleanupIfDownloaded(rel->first, rel->second));
  EXPECT_TRUE(fs::exists(rel->first));

  // A URL that parses but has no usable scheme gets the plain message, while one that does not
  // parse has the parser's reason added. The password is masked in both, also where the parser's
  // reason repeats the URL.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ftp://h/x", "'ftp://h/x' is not a valid local path or URL"},
      {"", "'' is not a valid local path or URL"},
      {"//host/x.img", "'//host/x.img' is not a valid local path or URL"},
      {"file:///etc/passwd", "'file:///etc/passwd' is not a valid local path or URL"},
      {":x", "':x' is not a valid local path or URL: parse \":x\": missing protocol scheme"},
      {"ftp://u:s3cret@h/x", "'ftp://u:xxxxx@h/x' is not a valid local path or URL"},
      {"https://u:s3cret@[h/x",
       "'https://u:xxxxx@[h/x' is not a valid local path or URL: parse \"https://u:xxxxx@[h/x\": "
       "missing ']' in host"},
  };
  for (const auto& [source, want] : rows) {
    auto r = ResolveSourceToPath(source, dir.path());
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().Message(), want);
  }
  // With true, a file that is already gone is an error and not a silent success.
  auto gone = CleanupIfDownloaded(dir.path() + "/gone", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "failed to clean up downloaded file " + dir.path() +
                                        "/gone: remove " + dir.path() +
                                        "/gone: no such file or directory");
}

TEST(MapOSTypeFromString, Names) {
  // Hyphens and the dot of the version may be left out: "Ubuntu-22.04" and "ubuntu2204" mean the
  // same type.
  const std::vector<std::pair<std::string, types::OSType>> rows = {
      {" Ubuntu-22.04 ", types::OSTypeUbuntu2204},
      {"ubuntu2204", types::OSTypeUbuntu2204},
      {"UBUNTU-2404\t", types::OSTypeUbuntu2404},
      {"rhel9", types::OSTypeRHEL9},
      {"Lumora5", types::OSTypeLumora5},
      {"lumora-immutable5", types::OSTypeLumoraImmutable5},
      {"windows2022", types::OSTypeWindows2022},
  };
  for (const auto& [name, want] : rows) {
    auto r = MapOSTypeFromString(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, want) << name;
  }
  // "rhel-8" and "windows-2019" are refused although such types exist and the template code
  // handles them. The error quotes the name as it was given, so the blanks and line feed of " Plan
  // 9\n" can be seen.
  for (const std::string name : {"rhel-8", "windows-2019", "", " Plan 9\n"}) {
    auto r = MapOSTypeFromString(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(),
              "unknown OS type " + platform::gocompat::Quote(name) +
                  ": must be one of ubuntu-2204, ubuntu-2404, rhel-9, lumora-5, "
                  "lumora-immutable-5, windows-2022");
  }
}

}  // namespace
}  // namespace internal::limaops
