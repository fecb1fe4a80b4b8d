// Solving states into archives and host directories on the embedded engine, the gzip archive of
// host files, and the sanitised build-information record.

#include "internal/docker/solve.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "internal/buildkit/buildkit.h"
#include "internal/docker/testing/stubimage.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/fileio/unixsocket.h"
#include "platform/gocompat/base64.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using platform::oci::testing::TempDir;
using platform::testing::CapturedLog;
using ::testing::ElementsAre;
using testing::File;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedCwd;
using testing::StubEngine;

/// The entries of a (compressed) tar archive in their order: "name" for files, "name -> target"
/// for links.
std::vector<std::string> EntryNames(const std::string& path) {
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    archive_read_free(a);
    // A placeholder name instead of an empty list, so an archive that cannot be opened does not
    // match an expected list of entries and shows up in the failure text.
    return {"<unreadable>"};
  }
  struct archive_entry* e;
  // The loop ends at the end of the archive and equally at the first header that does not read as
  // ARCHIVE_OK, so a damaged archive gives the names up to that point.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    // archive_entry_symlink gives null for an entry that is not a symbolic link, so a regular file
    // keeps its bare name.
    if (archive_entry_symlink(e)) name += std::string(" -> ") + archive_entry_symlink(e);
    out.push_back(name);
  }
  archive_read_free(a);
  return out;
}

/// Everything a gzip archive holds once decompressed.
std::string Decompressed(const std::string& path) {
  // The path is put between single quotes for the shell, so it must not itself hold a single
  // quote.
  auto r = platform::testing::RunShell("gzip -dc '" + path + "'");
  return r.output;
}

// ---- build information -----------------------------------------------------------------------

TEST(SanitiseBuildInfoTest, EmptiesTheEnvironmentOfRunOperationsOnly) {
  // Three operations cover three paths: a RUN with an environment, a file operation whose data
  // merely looks like one ("env=kept"), and an exec without any meta.
  const std::string in = R"({"frontend":"dockerfile.v0","extra":1,"ops":[
      {"digest":"sha256:a","exec":{"meta":{"args":["sh"],"env":["TOKEN=canary"],"cwd":"/"}}},
      {"digest":"sha256:b","file":{"actions":[{"mkfile":{"data":"env=kept"}}]}},
      {"digest":"sha256:c","exec":{"mounts":[]}}]})";
  auto out = SanitiseBuildInfo(in);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, Not(HasSubstr("canary")));
  auto j = nlohmann::json::parse(*out);
  EXPECT_EQ(j["frontend"], "dockerfile.v0");
  // An unknown top-level key does not survive, so the output holds the known fields rather than
  // being the input with parts cut out.
  EXPECT_FALSE(j.contains("extra"));
  // The key is gone altogether, not left behind as an empty list; the neighbouring args must still
  // be there.
  EXPECT_FALSE(j["ops"][0]["exec"]["meta"].contains("env"));
  EXPECT_EQ(j["ops"][0]["exec"]["meta"]["args"], nlohmann::json::array({"sh"}));
  EXPECT_EQ(j["ops"][1]["file"]["actions"][0]["mkfile"]["data"], "env=kept");
  // An exec without meta comes out as it went in: no empty meta object is added to it.
  EXPECT_EQ(j["ops"][2], nlohmann::json::parse(R"({"digest":"sha256:c","exec":{"mounts":[]}})"));

  // An empty frontend is left out and a null ops becomes an empty list, so the exact text is
  // compared here rather than single fields.
  auto no_frontend = SanitiseBuildInfo(R"({"frontend":"","ops":null})");
  ASSERT_TRUE(no_frontend);
  EXPECT_EQ(*no_frontend, R"({"ops":[]})");
}

TEST(SanitiseBuildInfoTest, WrongShapesAreUnmarshalErrors) {
  // Well-formed JSON nested 200000 arrays deep. It has to come back as an ordinary error; handling
  // it by unbounded recursion could exhaust the stack and end the test process.
  const std::string deep =
      R"({"ops":[{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
  for (const std::string& in :
       std::vector<std::string>{"", "not json", "[]", "7", R"({"frontend":3})", R"({"ops":{}})",
                                R"({"ops":["x"]})", deep}) {
    auto out = SanitiseBuildInfo(in);
    // The input is cut to 40 characters in messages because the deep case alone is over 400000
    // characters long.
    ASSERT_FALSE(out) << in.substr(0, 40);
    EXPECT_THAT(out.error().Message(), HasSubstr("buildinfo unmarshal failed: "))
        << in.substr(0, 40);
  }
}

TEST(LogBuildInfoDebugTest, WarnsInsteadOfLoggingWhatItCannotSanitise) {
  using platform::gocompat::Base64Encode;
  // The cases fail one stage later each time: the entry is absent, its base64 does not decode, and
  // last it decodes to valid JSON ("[1]") that is not an object.
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // nothing: the response lacks the entry
    std::string want;
  } cases[] = {
      {"missing entry", std::nullopt,
       "buildinfo sanitisation failed; skipping debug log to avoid credential leakage"},
      {"bad base64", "@@not base64@@", "Could not decode base64 buildinfo"},
      {"not an object", Base64Encode("[1]"), "buildinfo sanitisation failed"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    SolveResponse resp;
    if (c.entry) resp.exporter_response["containerimage.buildinfo"] = *c.entry;
    logBuildInfoDebug(&resp);
    // The match includes the opening quote of msg but no closing one, so want has to be the
    // beginning of the message and may be shorter than it.
    EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"" + c.want)) << c.name;
    EXPECT_THAT(log.str(), Not(HasSubstr("Build info"))) << c.name;
  }
  // A separate capture for the absent response, which must log nothing at all, not even the
  // warning of the missing entry.
  CapturedLog log;
  logBuildInfoDebug(nullptr);
  EXPECT_EQ(log.str(), "");
}

// ---- local sources ---------------------------------------------------------------------------

TEST(LocalMountsTest, EachNameIsTheWorkingDirectoryWithThatOneInclude) {
  TempDir dir;
  // The function under test reads the process's working directory, so the test moves into its own
  // directory before calling it.
  ScopedCwd cwd(dir.path());
  auto none = createLocalMountsMap({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto m = createLocalMountsMap({"cache", "tmp-dir-metadata", "cache"});
  ASSERT_TRUE(m) << m.error().Message();
  // Three names went in with "cache" twice, so the map has two keys.
  ASSERT_EQ(m->size(), 2u);
  // Compared with the current path as the system reports it rather than with dir.path(), since the
  // two spellings can differ when a link lies on the way to the temporary directory.
  EXPECT_EQ(m->at("cache").path, fs::current_path().string());
  EXPECT_THAT(m->at("cache").include_patterns, ElementsAre("cache"));
  EXPECT_THAT(m->at("tmp-dir-metadata").include_patterns, ElementsAre("tmp-dir-metadata"));

  // An empty name would offer the whole working directory.
  auto empty = createLocalMountsMap({""});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), HasSubstr("error getting  filesystem: "));
}

TEST(LocalMountsTest, AVanishedWorkingDirectoryIsAnError) {
  // Held by pointer so that the directory can be removed in the middle of the test, while it is
  // still the process's working directory; asking for that directory's path then fails.
  auto dir = std::make_unique<TempDir>();
  ScopedCwd cwd(dir->path());
  dir.reset();
  auto m = createLocalMountsMap({"cache"});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), HasSubstr("error getting working directory: "));
}

// ---- archives of host files ------------------------------------------------------------------

TEST(ArchiveTest, DirectoriesAreWalkedInLexicalOrderRelativeToTheBase) {
  TempDir base, out;
  // Written as b before a, so the expected order has to come from the walk and not from the order
  // of creation.
  base.Write("etc/yum.repos.d/b.repo", "b");
  base.Write("etc/yum.repos.d/a.repo", "a");
  base.Write("etc/yum.repos.d/sub/z.repo", "z");
  base.Write("etc/sysctl.conf", "net.ipv4.ip_forward = 1\n", 0600);
  fs::create_directories(base.path() + "/etc/yum.repos.d/empty");
  CapturedLog log;
  auto s =
      archiveFilesAndDirectories(base.path(), out.path(), "repos.tar.gz",
                                 {base.path() + "/etc/yum.repos.d",
                                  base.path() + "/etc/sysctl.conf", base.path() + "/etc/missing"},
                                 "repository");
  ASSERT_TRUE(s) << s.error().Message();
  const std::string archive = out.path() + "/repos.tar.gz";
  // Sorting applies inside a walked directory; the given paths keep their own order, which puts
  // sysctl.conf last although it sorts before yum.repos.d. The empty directory gives no entry.
  EXPECT_THAT(EntryNames(archive), ElementsAre("etc/yum.repos.d/a.repo", "etc/yum.repos.d/b.repo",
                                               "etc/yum.repos.d/sub/z.repo", "etc/sysctl.conf"));
  // A path that is simply absent is an expected case, logged at DEBUG; other stat failures are
  // warnings, as PathProblemsOnlyWarn checks.
  EXPECT_THAT(log.str(), HasSubstr("level=DEBUG msg=\"repository path does not exist\" path=" +
                                   base.path() + "/etc/missing"));
  // The count is of entries written: three files from yum.repos.d plus sysctl.conf. The missing
  // path does not count.
  EXPECT_THAT(log.str(),
              HasSubstr("level=INFO msg=\"repository archived\" path=" + archive + " files=4"));
  auto tree = testing::ReadTree(archive);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->at("etc/sysctl.conf").data, "net.ipv4.ip_forward = 1\n");
  // The mask keeps the permission bits, in case the mode also carries the file type.
  EXPECT_EQ(tree->at("etc/sysctl.conf").mode & 07777, 0600u);
  // Entries are written without an owner, which reads back as 0 whichever user runs the test.
  EXPECT_EQ(tree->at("etc/sysctl.conf").uid, 0);
}

TEST(ArchiveTest, UnusualNamesAndSizesArriveIntact) {
  TempDir base, out;
  const std::string latin1 = "caf\xe9";  // not UTF-8
  // The last component has 150 characters, more than the 100 bytes of the name field in a classic
  // tar header, so this path cannot be split between the name and prefix fields and needs an
  // extended header.
  const std::string long_name = std::string(120, 'n') + "/" + std::string(150, 'f');
  base.Write("d/" + latin1, "latin1");
  base.Write("d/" + long_name, "long");
  base.Write("d/empty", "");
  std::string big(3 << 20, 'b');
  base.Write("d/big", big);
  CapturedLog log;
  ASSERT_TRUE(
      archiveFilesAndDirectories(base.path(), out.path(), "a.tar.gz", {base.path() + "/d"}, "odd"));
  // A member that could not be added would be logged and skipped with the call still succeeding,
  // so success alone does not show that all four files went in.
  EXPECT_THAT(log.str(), Not(HasSubstr("WARN")));
  auto tree = testing::ReadTree(out.path() + "/a.tar.gz");
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->at("d/" + latin1).data, "latin1");
  EXPECT_EQ(tree->at("d/" + long_name).data, "long");
  EXPECT_EQ(tree->at("d/empty").data, "");
  EXPECT_EQ(tree->at("d/big").data, big);
}

TEST(ArchiveTest, NothingFoundLeavesNoArchiveAndSucceeds) {
  TempDir base, out;
  CapturedLog log;
  auto s = archiveFilesAndDirectories(base.path(), out.path(), "sysctl.tar.gz",
                                      {base.path() + "/a", base.path() + "/b"}, "sysctl");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(fs::exists(out.path() + "/sysctl.tar.gz"));
  EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"No sysctl files found to archive\""));

  // No paths are given, which would otherwise count as success with nothing found. The error shows
  // that the archive file is created before that is decided.
  auto bad =
      archiveFilesAndDirectories(base.path(), out.path() + "/no/such/dir", "x.tar.gz", {}, "x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to create archive file: open "));
}

// The tree comes from an image: its links must not pull host files into the artefacts.
TEST(ArchiveTest, LinksAreKeptAsLinksAndSpecialFilesSkipped) {
  // The tree to archive, the output and the host files are in three separate directories, so every
  // link from base into host really leaves the tree.
  TempDir base, out, host;
  const std::string canary = "host-secret-canary-7f3e";
  std::string secret = host.Write("shadow", canary);
  base.Write("etc/sysctl.d/10-ok.conf", "vm.swappiness = 1\n");
  fs::create_symlink(secret, base.path() + "/etc/sysctl.d/x");
  fs::create_directories(host.path() + "/dir");
  host.Write("dir/inside", canary);
  // A link to a directory must be recorded as a link and not descended into: neither "inside" nor
  // its content may turn up in the archive.
  fs::create_directory_symlink(host.path() + "/dir", base.path() + "/etc/sysctl.d/linked-dir");
  // This link is passed as a path of its own further down, so the check of the given paths must
  // not follow links either, just like the walk.
  fs::create_symlink(secret, base.path() + "/etc/top-link");
  // Opening a FIFO for reading waits for a writer, and there is none here, so the entry has to be
  // refused by its type before any open.
  ASSERT_EQ(mkfifo((base.path() + "/etc/sysctl.d/fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string sock_path = base.path() + "/etc/sysctl.d/sock";
  auto bound = platform::fileio::BindUnix(sock, sock_path);
  ASSERT_TRUE(bound) << bound.error().Message();

  CapturedLog log;
  auto s = archiveFilesAndDirectories(
      base.path(), out.path(), "sysctl.tar.gz",
      {base.path() + "/etc/sysctl.d", base.path() + "/etc/top-link"}, "sysctl");
  // Closed ahead of the assertions, since a fatal one returns from the test at once.
  close(sock);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string archive = out.path() + "/sysctl.tar.gz";
  EXPECT_THAT(
      EntryNames(archive),
      ElementsAre("etc/sysctl.d/10-ok.conf", "etc/sysctl.d/linked-dir -> " + host.path() + "/dir",
                  "etc/sysctl.d/x -> " + secret, "etc/top-link -> " + secret));
  // The names alone would not show content that was read through a link, and compression would
  // hide the canary in the raw file, so the search runs over the decompressed bytes.
  EXPECT_THAT(Decompressed(archive), Not(HasSubstr(canary)));
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Failed to add file to tar\" file=" +
                                   base.path() + "/etc/sysctl.d/fifo"));
  EXPECT_THAT(log.str(),
              HasSubstr("level=WARN msg=\"Failed to add file to tar\" file=" + sock_path));
}

// A member whose header is written but whose content cannot follow whole leaves an archive that
// does not hold what it says: the archive is then absent, and the call fails. A file that cannot
// be read at all goes before its header is written, and only that file is missing.
TEST(ArchiveTest, AMemberBrokenAfterItsHeaderLeavesNoArchive) {
  // A regular file of 4096 bytes, as the kernel tells it, whose every read fails.
  const std::string unreadable = "/sys/devices/virtual/net/lo/speed";
  {
    int fd = open(unreadable.c_str(), O_RDONLY | O_CLOEXEC);
    char b;
    // The case depends on a file that opens but whose first read fails. Where the file is missing
    // or readable the test is skipped instead of reporting a false failure.
    const bool fails = fd >= 0 && read(fd, &b, 1) < 0;
    if (fd >= 0) close(fd);
    if (!fails) GTEST_SKIP() << unreadable << " reads on this host";
  }
  TempDir base, out;
  base.Write("etc/sysctl.conf", "vm.swappiness = 1\n");
  std::string noise(4 << 20, '\0');  // what gzip cannot make smaller
  // A fixed seed gives the same bytes on every run. The 4 MiB of noise stay about that size under
  // gzip, well above the 1 MiB limit of the second case, so its write is certain to fail midway.
  std::mt19937 gen(7);
  for (char& ch : noise) ch = static_cast<char>(gen());
  base.Write("etc/sysctl.d/big.conf", noise);
  struct Case {
    std::string name;
    // The first case uses "/" because its two paths, one in the temporary directory and one under
    // /sys, must both be expressible relative to the same base.
    std::string base;
    std::vector<std::string> paths;
    /// The archive's file may grow to this many bytes (RLIMIT_FSIZE); 0: no limit.
    rlim_t file_size_limit = 0;
    std::string want;
  } cases[] = {
      {"a read that fails after the header",
       "/",
       {base.path() + "/etc/sysctl.conf", unreadable},
       0,
       "failed to write file to tar: read " + unreadable + ": invalid argument"},
      {"a write of the archive that fails midway",
       base.path(),
       {base.path() + "/etc/sysctl.conf", base.path() + "/etc/sysctl.d"},
       1 << 20,
       "failed to write file to tar: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child: the file size limit is the process's.
    int pipefd[2];
    // The pipe carries the child's result back to the parent, where the expectations run; a failed
    // expectation inside the child would not reach the parent's test result.
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      if (c.file_size_limit > 0) {
        // By default SIGXFSZ ends the process when a write goes past the limit. With the signal
        // ignored, the write returns an error instead, which is the path to be tested.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{c.file_size_limit, c.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      auto s = archiveFilesAndDirectories(c.base, out.path(), "x.tgz", c.paths, "label");
      std::string said = s ? "ok" : s.error().Message();
      (void)!write(pipefd[1], said.data(), said.size());
      // Leaves at once without returning through the test, so the child does not run the
      // destructors of base and out and remove directories the parent still checks.
      _exit(0);
    }
    // The parent has to close its own copy of the write end, or the read loop below would never
    // see the end of the pipe.
    close(pipefd[1]);
    std::string said;
    char buf[4096];
    // Reads until the child has closed its end, and before waiting for it, so a long message
    // cannot block the child on a full pipe.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that ended early would have sent nothing, and the empty text fails this check too.
    EXPECT_THAT(said, HasSubstr(c.want));
    EXPECT_FALSE(fs::exists(out.path() + "/x.tgz"));
    // Nothing of it is left beside either.
    EXPECT_TRUE(fs::is_empty(out.path())) << fs::directory_iterator(out.path())->path();
  }

  // A file refused before its header (a FIFO) leaves the rest archived.
  ASSERT_EQ(mkfifo((base.path() + "/etc/sysctl.d/fifo").c_str(), 0644), 0);
  CapturedLog log;
  auto s = archiveFilesAndDirectories(
      base.path(), out.path(), "y.tgz",
      {base.path() + "/etc/sysctl.conf", base.path() + "/etc/sysctl.d/fifo"}, "label");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(EntryNames(out.path() + "/y.tgz"), ElementsAre("etc/sysctl.conf"));
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Failed to add file to tar\""));
}

TEST(ArchiveTest, PathProblemsOnlyWarn) {
  TempDir base, out, elsewhere;
  elsewhere.Write("a/file", "a");
  elsewhere.Write("single", "s");
  base.Write("kept", "k");
  CapturedLog log;
  // A relative base cannot name absolute paths: the directory's walk ends, the file is skipped.
  auto s =
      archiveFilesAndDirectories("relative/base", out.path(), "x.tar.gz",
                                 {elsewhere.path() + "/a", elsewhere.path() + "/single"}, "label");
  // Both paths are unusable with this base, yet the call succeeds: a problem with a single path is
  // a warning, and no entries means no archive.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(
      log.str(),
      HasSubstr("level=WARN msg=\"Error walking label directory\" dir=" + elsewhere.path() + "/a"));
  EXPECT_THAT(log.str(), HasSubstr("failed to get relative path: "));
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Failed to get relative path for file\" file=" +
                                   elsewhere.path() + "/single"));
  EXPECT_FALSE(fs::exists(out.path() + "/x.tar.gz"));

  // A path below a regular file cannot be stat'ed.
  log.str("");
  // Going below a regular file fails with "not a directory" rather than "no such file", hence a
  // warning instead of the DEBUG line for absent paths. The second path is still archived.
  s = archiveFilesAndDirectories(base.path(), out.path(), "y.tar.gz",
                                 {base.path() + "/kept/below", base.path() + "/kept"}, "label");
  ASSERT_TRUE(s);
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Could not stat label path\" path=" +
                                   base.path() + "/kept/below"));
  EXPECT_THAT(EntryNames(out.path() + "/y.tar.gz"), ElementsAre("kept"));
}

// ---- solves on the embedded engine -----------------------------------------------------------

class SolveTest : public ::testing::Test {
 protected:
  // The engine and the pushed image are set up once and shared by the tests of the suite. When
  // something the tests need is missing, nothing is started and SetUp skips each test.
  static void SetUpTestSuite() {
    if (!testing::Missing().empty()) return;
    auto env = StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    env_ = env->release();
    auto ref = env_->Push("busybox", {testing::BusyboxRoot()});
    ASSERT_TRUE(ref) << ref.error().Message();
    image_ = new std::string(*ref);
  }
  static void TearDownTestSuite() {
    delete env_;
    delete image_;
    env_ = nullptr;
    image_ = nullptr;
  }
  void SetUp() override {
    if (!testing::Missing().empty()) GTEST_SKIP() << testing::Missing();
    // A suite setup that failed before this point leaves env_ null; the test then stops here
    // instead of dereferencing it.
    ASSERT_NE(env_, nullptr);
    // Each test works in its own directory, so relative names such as "out.tar" do not meet those
    // of another test.
    cwd_ = std::make_unique<ScopedCwd>(work_.path());
  }
  llb::State Busybox() const { return llb::Image(*image_); }

  static StubEngine* env_;
  static std::string* image_;
  // Declared before cwd_ so that it is destroyed after it: the directory still exists while cwd_
  // is being torn down.
  TempDir work_;
  std::unique_ptr<ScopedCwd> cwd_;
};
StubEngine* SolveTest::env_ = nullptr;
std::string* SolveTest::image_ = nullptr;

TEST_F(SolveTest, WritesATarWithPlainProgressOnStandardError) {
  auto st = Busybox().Run("/bin/sh -c 'echo built > /tmp/out; echo step-output-line'").Root();
  ::testing::internal::CaptureStderr();
  auto resp = BuildState(env_->Ctx(), "out.tar", {}, st);
  // The capture is ended before the first fatal assertion. Returning with it still active would
  // leave standard error redirected, and a second capture cannot be started on top of it.
  std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().Message();
  auto tree = testing::ReadTree("out.tar");
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->at("tmp/out").data, "built\n");
  EXPECT_TRUE(tree->contains("bin/busybox"));
  EXPECT_THAT(progress, HasSubstr("step-output-line"));
  EXPECT_THAT(progress, HasSubstr(" DONE "));
  // This is the entry logBuildInfoDebug reads; without it that function can only warn.
  EXPECT_TRUE(resp->exporter_response.contains("containerimage.buildinfo"));
}

// A failed solve puts no archive at the path: none where there was none, and an earlier one
// keeps its bytes.
TEST_F(SolveTest, AFailingStepFailsTheSolveAndLeavesNoArchive) {
  // The step prints before it fails, so the test can also check that output from a failing step
  // reaches the progress.
  auto st = Busybox().Run("/bin/sh -c 'echo about-to-fail; exit 7'").Root();
  ::testing::internal::CaptureStderr();
  auto resp = BuildState(env_->Ctx(), "out.tar", {}, st);
  { std::ofstream("kept.tar") << "earlier"; }
  auto kept = BuildState(env_->Ctx(), "kept.tar", {}, st);
  std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("error solving docker template: "));
  EXPECT_THAT(resp.error().Message(), HasSubstr("exit status 7"));
  EXPECT_FALSE(fs::exists("out.tar"));
  ASSERT_FALSE(kept);
  std::string earlier;
  std::getline(std::ifstream("kept.tar"), earlier);
  EXPECT_EQ(earlier, "earlier");
  EXPECT_THAT(progress, HasSubstr("about-to-fail"));
  EXPECT_THAT(progress, HasSubstr("ERROR"));
}

TEST_F(SolveTest, ACancelledSolveStopsTheStepAndReturns) {
  auto [ctx, cancel] = env_->Ctx().WithCancel();
  auto st = Busybox().Run("/bin/sh -c 'echo started; exec /bin/busybox sleep 60'").Root();
  ::testing::internal::CaptureStderr();
  // The copy is named in the capture because before C++20 a structured binding cannot be captured
  // directly. A second thread is needed since BuildState blocks this one until the solve ends.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the step is running by then
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = BuildState(ctx, "out.tar", {}, st);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before any fatal assertion: returning with the thread still joinable would terminate
  // the process.
  canceller.join();
  std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("error solving docker template: "));
  // The cancel comes after 1 second and the step would sleep for 60, so returning within 30 shows
  // that the step was cut short and not waited for.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_THAT(progress, HasSubstr("started"));
}

TEST_F(SolveTest, AStateThatCannotBeMarshalledTouchesNothing) {
  std::atomic<int> clients = 0;
  auto ctx = internal::buildkit::WithBuildKitClientProvider(
      env_->Ctx(), [&](const platform::context::Context&) {
        // Counts how often a client is asked for while still handing out a working one, so the
        // count below shows whether marshalling really comes first.
        ++clients;
        return internal::buildkit::NewBuildKitClient(env_->Ctx());
      });
  auto resp = BuildState(ctx, "out.tar", {}, llb::Local(""));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("error marshaling state: "));
  EXPECT_FALSE(fs::exists("out.tar"));
  EXPECT_EQ(clients.load(), 0);
}

TEST_F(SolveTest, AnArchivePathThatCannotBeCreatedFailsBeforeTheSolve) {
  ASSERT_EQ(mkfifo("fifo.tar", 0644), 0);  // no reader: opening must not hang
  auto resp = BuildState(env_->Ctx(), "fifo.tar", {}, Busybox());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("error creating archive: "));
  resp = BuildState(env_->Ctx(), "missing/out.tar", {}, Busybox());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("error creating archive: open missing/out.tar: "));
  // A link at the archive path is not written through: its target keeps its bytes.
  { std::ofstream("victim") << "keep"; }
  fs::create_symlink("victim", "link.tar");
  resp = BuildState(env_->Ctx(), "link.tar", {}, Busybox());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("error creating archive: open link.tar: "));
  std::string kept;
  std::getline(std::ifstream("victim"), kept);
  EXPECT_EQ(kept, "keep");
}

TEST_F(SolveTest, ASecretIsAtItsPathInTheStepAndNowhereElse) {
  const std::string canary = "secret-canary-91b2";
  llb::RunOptions run;
  // The step stores a hash of the secret, which proves that it could read it without putting the
  // value into the result.
  run.command = "/bin/sh -c '/bin/busybox sha256sum /run/secrets/token > /tmp/checked'";
  run.secrets.push_back({.id = "token", .path = "/run/secrets/token"});
  auto st = Busybox().Run(run).Root();
  auto def = st.Marshal(hostMarshalOpts());
  ASSERT_TRUE(def);
  EXPECT_THAT(def->Dump(), Not(HasSubstr(canary)));

  CapturedLog log;
  ::testing::internal::CaptureStderr();
  auto store = std::make_shared<platform::buildengine::session::MapSecretStore>(
      std::map<std::string, std::string, std::less<>>{{"token", canary}});
  auto resp = BuildStateWithSecrets(env_->Ctx(), "out.tar", {}, st, {store});
  std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().Message();
  // Logged inside the capture, so the search for the canary below covers the build information as
  // well.
  logBuildInfoDebug(&*resp);
  auto tree = testing::ReadTree("out.tar");
  ASSERT_TRUE(tree);
  // sha256sum prints the hex digest, two spaces and the path, while Sha256Digest already starts
  // with "sha256:", so the prefix is added to the file's side.
  EXPECT_EQ("sha256:" + tree->at("tmp/checked").data,
            platform::buildengine::definition::Sha256Digest(canary) + "  /run/secrets/token\n");
  // The tar is not compressed, so a plain search through its bytes would find the value.
  EXPECT_THAT(testing::ReadHostFile("out.tar"), Not(HasSubstr(canary)));
  EXPECT_THAT(progress, Not(HasSubstr(canary)));
  EXPECT_THAT(log.str(), Not(HasSubstr(canary)));
  EXPECT_THAT(log.str(), HasSubstr("Build info"));
}

TEST_F(SolveTest, BuildInfoAtDebugHoldsTheOperationsButNotTheEnvironment) {
  const std::string canary = "env-canary-55d1";
  llb::RunOptions run;
  run.command = "/bin/sh -c 'echo ran > /tmp/ran'";
  // The canary goes into the environment and not into the command, because the arguments of a RUN
  // are kept in the record, as the check for the echo command shows.
  run.env = {{"REGISTRY_PASSWORD", canary}};
  auto st = Busybox().Run(run).Root();
  ::testing::internal::CaptureStderr();
  auto resp = BuildState(env_->Ctx(), "out.tar", {}, st);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().Message();
  CapturedLog log;
  logBuildInfoDebug(&*resp);
  EXPECT_THAT(log.str(), HasSubstr("level=DEBUG msg=\"Build info\" buildinfo="));
  EXPECT_THAT(log.str(), HasSubstr("echo ran > /tmp/ran"));
  EXPECT_THAT(log.str(), Not(HasSubstr(canary)));
  EXPECT_THAT(log.str(), Not(HasSubstr("WARN")));
}

TEST_F(SolveTest, CopyFromllb2LocalLandsUnderTheDirectoryTwice) {
  auto st = Busybox()
                .Mkdir("/data", 0755)
                .Mkfile("/data/a.json", 0644, "{}")
                .Mkdir("/data/sub", 0700)
                .Mkfile("/data/sub/b", 0600, "b");
  fs::create_directory("scratch");
  std::ofstream("scratch/unrelated") << "stays";
  fs::create_directory("outside");
  // Only the entry "scratch" is meant to be offered as a local source; this sibling shows whether
  // the rest of the working directory came along.
  std::ofstream("outside/never-offered") << "x";
  ::testing::internal::CaptureStderr();
  auto s = CopyFromllb2Local(env_->Ctx(), "scratch", "data", "copy.tar", st);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().Message();
  // The first "scratch" is the host directory the archive is unpacked into. The second comes from
  // the graph, where "data" is copied to scratch/data inside the local source.
  EXPECT_EQ(testing::ReadHostFile("scratch/scratch/data/a.json"), "{}");
  EXPECT_EQ(testing::ReadHostFile("scratch/scratch/data/sub/b"), "b");
  EXPECT_TRUE(fs::exists("copy.tar"));
  EXPECT_FALSE(fs::exists("scratch/outside"));
  EXPECT_FALSE(fs::exists("scratch/busybox"));

  // The message nests the errors of both layers: the prefix of the copy first, then that of the
  // solve that failed on the absent path.
  auto missing = CopyFromllb2Local(env_->Ctx(), "scratch", "no-such-path", "copy.tar", st);
  ASSERT_FALSE(missing);
  EXPECT_THAT(
      missing.error().Message(),
      HasSubstr(
          "error building local state to copy from llb state: error solving docker template: "));
}

}  // namespace
}  // namespace internal::docker
