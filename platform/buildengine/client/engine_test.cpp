// End-to-end solves on the in-process engine: a busybox root file system brought in as a local
// source, RUN steps under runc, file steps, mounts, secrets, merges, exports and the cache.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/buildengine/client/client.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/worker/testroot.h"
#include "platform/buildengine/worker/worker.h"
#include "platform/gocompat/base64.h"

namespace platform::buildengine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using worker::testing::kBusybox;

// Creates missing parent directories first. The stream truncates an existing file, so tests also
// call this to replace content, and it closes at the end of the statement, so the new bytes are in
// place before the next solve reads them.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A missing or unreadable file gives an empty string rather than an error, so a comparison with
// expected content fails as an ordinary expectation.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Collects every status update of a solve.
struct Recorder {
  // Filled by the reader thread in EngineTest::Solve. Read it only after Solve has returned, since
  // the join there is what makes it complete.
  std::vector<session::SolveStatus> updates;
  // A vertex can appear in several updates, so the digests go into a set. One update showing it
  // started and not cached is enough to count it. Digests let tests compare the result with the
  // vertices of a marshalled definition.
  std::set<std::string> Executed() const {  // vertices that ran (not from the cache)
    std::set<std::string> out;
    for (const auto& u : updates)
      for (const auto& v : u.vertexes)
        if (v.started && !v.cached) out.insert(v.digest);
    return out;
  }
  // Joins vertex names, errors and log data in order of arrival, so one substring search covers
  // everything the progress stream showed.
  std::string Text() const {
    std::string t;
    for (const auto& u : updates) {
      for (const auto& v : u.vertexes) t += v.name + " " + v.error + "\n";
      for (const auto& l : u.logs) t += l.data;
    }
    return t;
  }
};

// The test parameter is the snapshotter's name. Each test gets its own temporary directory holding
// the root file system, the context, the engine state and the outputs.
class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip here leaves dir_ empty and the controller and client unset. The test body does not run
  // then, but TearDown still does and has to cope with that.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access(kBusybox, X_OK) != 0) GTEST_SKIP() << "needs busybox-static";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/buildengine-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    rootfs_ = dir_ + "/rootfs";
    worker::testing::MakeBusyboxRoot(rootfs_, {"sh", "cat", "echo", "id", "stat", "sha256sum", "wc", "cp", "ln",
                                               "touch", "sleep", "mkdir", "ls", "rm", "test", "printf", "seq"});
    // The builder's uid 1000 and gid 1001 differ on purpose: a step or a file step that mixed the
    // two up, or used one for both, would not give the 1000:1001 that the tests expect.
    WriteFile(rootfs_ + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nbuilder:x:1000:1001::/home/builder:/bin/sh\n");
    WriteFile(rootfs_ + "/etc/group", "root:x:0:\nbuilders:x:1001:\n");
    // What a root file system has and a tar must keep: a capability, a hard link, a device.
    WriteFile(rootfs_ + "/usr/bin/ping", "not really ping\n");
    const char cap[] = "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00";
    // The value contains zero bytes, so its length is passed explicitly. sizeof counts the
    // literal's terminating zero as well; taking one off leaves 20 bytes, the size the export
    // checks look for.
    ASSERT_EQ(0, setxattr((rootfs_ + "/usr/bin/ping").c_str(), "security.capability", cap, sizeof cap - 1, 0));
    ASSERT_EQ(0, link((rootfs_ + "/usr/bin/ping").c_str(), (rootfs_ + "/usr/bin/ping6").c_str()));
    ASSERT_EQ(0, mknod((rootfs_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
    // mknod applies the umask to its mode, so under a umask of 022 the node would end up 0644. The
    // chmod sets exactly the 0666 that the tar check expects.
    ASSERT_EQ(0, chmod((rootfs_ + "/null").c_str(), 0666));

    ctx_ = dir_ + "/ctx";
    WriteFile(ctx_ + "/a.txt", "alpha\n");
    WriteFile(ctx_ + "/b.txt", "beta\n");
    WriteFile(ctx_ + "/sub/c.txt", "gamma\n");
    WriteFile(ctx_ + "/sub/skip.log", "log\n");

    control::Options o;
    o.state_dir = dir_ + "/state";
    o.snapshotter = GetParam();
    auto c = control::Controller::Open(o);
    ASSERT_TRUE(c) << c.error().Message();
    controller_ = std::move(*c);
    // The client works on the controller it is given here, so the controller has to outlive it.
    client_ = client::NewEmbeddedClient(*controller_);
  }

  // The order matters: the client goes before the controller it uses, and the directory goes last
  // because the controller's state lies inside it. An empty dir_ means that SetUp skipped before
  // making one.
  void TearDown() override {
    client_.reset();
    controller_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The keys are the names that llb::Local refers to. Each call returns a fresh value, so a test
  // can add exports or secrets without affecting its other solves.
  client::SolveOpt Opts() const {
    client::SolveOpt opt;
    opt.local_mounts["rootfs"] = {rootfs_, {}, {}};
    opt.local_mounts["ctx"] = {ctx_, {}, {}};
    return opt;
  }

  // Marshals st and solves it while a second thread drains the status channel. A marshalling error
  // returns before that thread starts. Both rec and out_def are optional.
  errors::Result<control::SolveResponse> Solve(const llb::State& st, client::SolveOpt opt, Recorder* rec = nullptr,
                                               definition::Definition* out_def = nullptr) {
    auto def = st.Marshal();
    if (!def) return errors::Fail(def.error());
    // Copied before the solve, so the caller has the definition even when the solve itself fails.
    if (out_def) *out_def = *def;
    client::StatusChannel ch;
    std::thread reader([&] {
      // The updates are drained even without a recorder. The loop ends when the channel has
      // nothing more to give after the solve, which is what lets the join below return.
      while (auto s = ch.Next())
        if (rec) rec->updates.push_back(std::move(*s));
    });
    auto r = client_->Solve(*def, opt, &ch);
    // Joining before the return means no thread still appends to rec when the caller reads it, so
    // the recorder needs no lock.
    reader.join();
    return r;
  }

  /// Solves st into a local directory and returns it.
  std::string SolveToDir(const llb::State& st, client::SolveOpt opt, Recorder* rec = nullptr) {
    // The counter gives every call its own directory, so a test can hold the results of two solves
    // side by side.
    std::string out = dir_ + "/out-" + std::to_string(counter_++);
    // A local export names its directory in the last field and has no descriptor, hence -1; a tar
    // export is the other way round and passes an open descriptor.
    opt.exports.push_back({"local", {}, -1, out});
    auto r = Solve(st, opt, rec);
    // A failed solve is recorded but does not stop the test: the path is still returned, and reads
    // below it then find nothing.
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  }

  llb::State Root() const { return llb::Local("rootfs"); }

  std::string dir_, rootfs_, ctx_;
  int counter_ = 0;
  // Declared before client_ so that it is destroyed after it, the same order as in TearDown.
  std::unique_ptr<control::Controller> controller_;
  std::unique_ptr<client::Client> client_;
};

// One archive member as plain values. symlink and hardlink stay empty for members that are not
// links, and the checks rely on that to tell the kinds apart.
struct TarEntry {
  std::string name;
  mode_t mode = 0;
  int64_t uid = 0, gid = 0, size = 0;
  std::string symlink, hardlink, data;
  dev_t rdev = 0;
  std::map<std::string, std::string> xattrs;
};

// Reads the whole archive into memory in archive order, which the sorting check needs. An archive
// that cannot be opened fails an expectation and gives an empty list.
std::vector<TarEntry> ReadTar(const std::string& path) {
  std::vector<TarEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(ARCHIVE_OK, archive_read_open_filename(a, path.c_str(), 1 << 16));
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.mode = archive_entry_mode(e);
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    t.size = archive_entry_size(e);
    // libarchive returns null when a member has no link target, and a std::string must not be
    // assigned from null.
    if (archive_entry_symlink(e)) t.symlink = archive_entry_symlink(e);
    if (archive_entry_hardlink(e)) t.hardlink = archive_entry_hardlink(e);
    t.rdev = archive_entry_rdev(e);
    // Rewinds the member's attribute list, which archive_entry_xattr_next then walks. Values are
    // taken with their size because they may contain zero bytes.
    archive_entry_xattr_reset(e);
    const char* name;
    const void* value;
    size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
      t.xattrs[name] = std::string(static_cast<const char*>(value), size);
    // The size is clamped at 0 before the conversion to an unsigned type, where a negative one
    // would become huge. A member of size 0 skips the read and keeps empty data.
    std::vector<char> buf(static_cast<size_t>(std::max<int64_t>(t.size, 0)));
    if (!buf.empty()) archive_read_data(a, buf.data(), buf.size());
    t.data.assign(buf.begin(), buf.end());
    out.push_back(std::move(t));
  }
  archive_read_free(a);
  return out;
}

// Builds one graph that uses each kind of step, exports it as a tar and as a directory in the same
// solve, and checks owners, modes, contents and links against what the steps asked for.
TEST_P(EngineTest, RunsFileStepsMountsAndMergeAndExportsTarAndDirectory) {
  using llb::CopyOptions;
  using llb::MkdirOptions;
  using llb::MkfileOptions;
  // Only the user is given, by name. The expected 1000:1001 means that both ids come from the
  // builder line in the root file system's /etc/passwd.
  definition::ChownOpt builder{llb::UserOpt{std::string("builder")}, std::nullopt};

  llb::State data = llb::Scratch().Mkfile("/data.txt", 0600, "from a mount\n");
  // The later RUN writes /work/who as builder, so /work itself must be writable for that user, not
  // just the last directory. The second Rm matches no file, and its options keep that from failing
  // the solve.
  llb::State st = Root()
                      .Mkdir("/work/a/b", 0750, MkdirOptions{true, builder})
                      .Mkfile("/work/a/b/f.txt", 0640, "hello\n", MkfileOptions{builder})
                      .Mkfile("/gone.txt", 0644, "x")
                      .Rm("/gone.txt")
                      .Rm("/nothing-*", {true, true});
  llb::RunOptions run;
  // The written line shows user, group, directory, environment and default PATH at once:
  // "1000:1001 /work hi there" and then the path. The ln checks that two names made inside a step
  // stay one file in the export.
  run.command = "sh -c 'echo \"$(id -u):$(id -g) $PWD $GREETING $PATH\" > /work/who; ln /work/who /work/who.link'";
  run.user = "builder";
  run.cwd = "/work";
  run.env = {{"GREETING", "hi there"}};
  st = st.Run(run).Root();

  llb::RunOptions with_mounts;
  // The last command tests the read-only mount: if touch succeeds there, the step exits with 9 and
  // the solve fails. When touch fails, as it should, the if has no branch to run and the step
  // succeeds.
  with_mounts.args = {"/bin/sh", "-c",
                      "cp /mnt/in/data.txt /out/copied && echo new > /out/new && echo more >> /keep/kept && "
                      "if touch /mnt/in/x 2>/dev/null; then exit 9; fi"};
  // The third field makes a mount read-only, set for /mnt/in alone. The other two are writable,
  // and what the step leaves in them is taken out below with GetMount.
  with_mounts.mounts = {{"/mnt/in", data, true, ""},
                        {"/out", llb::Scratch(), false, ""},
                        {"/keep", llb::Scratch().Mkfile("/kept", 0644, "kept\n"), false, ""}};
  auto ran = st.Run(with_mounts);
  llb::State out = ran.GetMount("/out");
  // This is the mount after the step: the initial "kept" line followed by the appended "more".
  llb::State kept = ran.GetMount("/keep");

  CopyOptions to_final;
  to_final.owner = llb::RootOwner();
  to_final.mode = 0600;
  to_final.create_dest_path = true;
  // Copies what is inside the context directory rather than the directory itself. The exclude
  // pattern is relative to that source, so sub/skip.log is left out while sub/c.txt arrives.
  CopyOptions contents;
  contents.dir_contents_only = true;
  contents.create_dest_path = true;
  contents.exclude_patterns = {"sub/*.log"};
  CopyOptions wildcard;
  wildcard.allow_wildcard = true;
  // The order counts: the first copy creates /final, so the wildcard copy into it, which matches
  // /k* to the file kept, does not have to ask for the directory.
  st = ran.Root()
           .Copy(out, "/copied", "/final/copied", to_final)
           .Copy(llb::Local("ctx"), "/", "/ctx/", contents)
           .Copy(kept, "/k*", "/final/", wildcard);
  // Merging out as the last input puts the contents of the /out mount at the root, so "copied" and
  // "new" appear there as well as the copy under /final.
  st = llb::Merge({st, llb::Scratch().Mkfile("/merged.txt", 0644, "merged\n"), out});

  std::string tar = dir_ + "/root.tar";
  int fd = open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  auto opt = Opts();
  opt.exports.push_back({"tar", {{"dest", tar}}, fd, ""});
  std::string local = dir_ + "/local";
  opt.exports.push_back({"local", {}, -1, local});
  Recorder rec;
  auto r = Solve(st, opt, &rec);
  // The exporter writes through this descriptor during the solve, so it is closed only afterwards
  // and before ReadTar opens the file by its path.
  close(fd);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << rec.Text();
  EXPECT_TRUE(r->exporter_response.contains("containerimage.buildinfo"));

  auto entries = ReadTar(tar);
  std::map<std::string, TarEntry> byname;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // Directory keys keep their trailing slash, so lookups must use "work/a/b/" and not
    // "work/a/b".
    byname[e.name] = e;
  }
  // Sorted by path (a directory's contents right after it), directories with a trailing slash.
  for (size_t i = 1; i < names.size(); ++i) {
    std::string a = names[i - 1], b = names[i];
    // Without the slash, names compare as paths, element by element: "a/b" sorts before "a.txt"
    // because "a" is less than "a.txt", although as plain strings "a.txt" would come first. The
    // strict comparison also rejects a name that appears twice in a row.
    if (a.back() == '/') a.pop_back();
    if (b.back() == '/') b.pop_back();
    EXPECT_LT(fs::path(a), fs::path(b)) << names[i - 1] << " before " << names[i];
  }
  EXPECT_THAT(names, Not(::testing::Contains(::testing::StartsWith("/"))));

  // The ASSERT inside leaves only this lambda, so a missing file does not stop the remaining
  // checks. Content is not compared for a hard link entry, since it only names the file that holds
  // the data.
  auto expect_file = [&](const std::string& name, mode_t mode, int uid, int gid, const std::string& data) {
    ASSERT_TRUE(byname.contains(name)) << name;
    const auto& e = byname[name];
    EXPECT_EQ(e.mode, S_IFREG | mode) << name;
    EXPECT_EQ(e.uid, uid) << name;
    EXPECT_EQ(e.gid, gid) << name;
    if (e.hardlink.empty()) {
      EXPECT_EQ(e.data, data) << name;
    }
  };
  ASSERT_TRUE(byname.contains("work/a/b/"));
  EXPECT_EQ(byname["work/a/b/"].mode, S_IFDIR | 0750);
  EXPECT_EQ(byname["work/a/b/"].uid, 1000);
  EXPECT_EQ(byname["work/a/b/"].gid, 1001);
  expect_file("work/a/b/f.txt", 0640, 1000, 1001, "hello\n");
  EXPECT_FALSE(byname.contains("gone.txt"));
  expect_file("work/who", 0644, 1000, 1001,
              std::string("1000:1001 /work hi there ") + llb::kDefaultPath + "\n");
  // The archive is sorted, so work/who comes first and carries the data, and work/who.link refers
  // back to it. The same holds for ping and ping6.
  EXPECT_EQ(byname["work/who.link"].hardlink, "work/who");
  expect_file("final/copied", 0600, 0, 0, "from a mount\n");
  expect_file("final/kept", 0644, 0, 0, "kept\nmore\n");
  expect_file("ctx/a.txt", 0644, 0, 0, "alpha\n");
  expect_file("ctx/sub/c.txt", 0644, 0, 0, "gamma\n");
  EXPECT_FALSE(byname.contains("ctx/sub/skip.log"));
  expect_file("merged.txt", 0644, 0, 0, "merged\n");
  expect_file("copied", 0600, 0, 0, "from a mount\n");  // the /out mount merged on top
  expect_file("new", 0644, 0, 0, "new\n");
  // Mount points made for the step leave no trace.
  for (const char* gone : {"out/", "mnt/", "keep/", "proc/", "dev/", "sys/", "etc/resolv.conf", "etc/hosts"})
    EXPECT_FALSE(byname.contains(gone)) << gone;
  // What came from the local source keeps its capability, hard link, device and symbolic links.
  ASSERT_TRUE(byname.contains("usr/bin/ping"));
  EXPECT_EQ(byname["usr/bin/ping"].xattrs["security.capability"].size(), 20u);
  EXPECT_EQ(byname["usr/bin/ping6"].hardlink, "usr/bin/ping");
  EXPECT_EQ(byname["null"].mode, S_IFCHR | 0666);
  EXPECT_EQ(byname["null"].rdev, makedev(1, 3));
  EXPECT_EQ(byname["bin/sh"].symlink, "busybox");

  // The directory export holds the same tree.
  struct stat sb;
  // lstat looks at the entry itself, so a link or device exported as something else would not pass
  // unnoticed.
  ASSERT_EQ(0, lstat((local + "/work/a/b/f.txt").c_str(), &sb));
  EXPECT_EQ(sb.st_mode, S_IFREG | 0640);
  EXPECT_EQ(sb.st_uid, 1000u);
  ASSERT_EQ(0, lstat((local + "/null").c_str(), &sb));
  EXPECT_TRUE(S_ISCHR(sb.st_mode));
  EXPECT_EQ(ReadFile(local + "/final/kept"), "kept\nmore\n");
  char cap[64];
  EXPECT_EQ(20, lgetxattr((local + "/usr/bin/ping").c_str(), "security.capability", cap, sizeof cap));
}

TEST_P(EngineTest, FailingRunReportsItsStepExitStatusAndLastLines) {
  // The sleep separates the two output streams in time, so that oops, written to standard error,
  // arrives after the lines on standard output.
  auto st = Root().Run("sh -c 'for i in $(seq 1 15); do echo line$i; done; sleep 0.2; echo oops >&2; exit 7'").Root();
  Recorder rec;
  auto r = Solve(st, Opts(), &rec);
  ASSERT_FALSE(r);
  std::string msg = r.error().Message();
  EXPECT_THAT(msg, HasSubstr("RUN sh -c 'for i in $(seq 1 15); do echo line$i; done; sleep 0.2; echo oops >&2; exit 7'"));
  EXPECT_THAT(msg, HasSubstr("exit status 7"));
  // The step prints 16 lines, line1 to line15 and then oops. The last ten are line7 to line15 plus
  // oops, so line7 is the first one quoted, and each quoted line is indented by two spaces.
  EXPECT_THAT(msg, HasSubstr("line7\n  line8"));
  EXPECT_THAT(msg, HasSubstr("oops"));
  EXPECT_THAT(msg, Not(HasSubstr("line6\n")));  // only the last ten lines
  // The typed error must stay reachable under the message text, so callers can read the status
  // without parsing it.
  auto* exit = errors::As<worker::ExitError>(r.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Status(), 7);
  EXPECT_THAT(rec.Text(), HasSubstr("line1\n"));  // the whole output went to progress

  // A missing program fails the same way, through runc.
  auto missing = Solve(Root().Run("no-such-program").Root(), Opts());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("RUN no-such-program"));

  // Without the runtime program a RUN step says so.
  control::Options o;
  o.state_dir = dir_ + "/state2";
  // Opening the controller still succeeds with this name; the missing program shows only once a
  // RUN step needs it.
  o.runc = "no-such-runtime";
  auto c = control::Controller::Open(o);
  ASSERT_TRUE(c);
  auto def = Root().Run("true").Root().Marshal();
  // This calls the controller directly and not through a client, so the session has to carry the
  // local directories itself.
  session::Session s;
  s.local_dirs = Opts().local_mounts;
  auto no_runtime = (*c)->Solve(*def, {}, s);
  ASSERT_FALSE(no_runtime);
  EXPECT_THAT(no_runtime.error().Message(), HasSubstr("OCI runtime no-such-runtime: executable file not found"));
}

TEST_P(EngineTest, SecretsAreVisibleInTheStepOnly) {
  const std::string secret = "s3cr3t-v4lue-0123456789";
  auto opt = Opts();
  opt.session.push_back(std::make_shared<session::MapSecretStore>(
      std::map<std::string, std::string, std::less<>>{{"token", secret}, {"other", "second-secret-value"}}));

  llb::RunOptions run;
  run.command =
      "sh -c 'stat -c \"%a %u %g\" /run/secrets/token > /res/stat && sha256sum /run/secrets/token > /res/sum && "
      "wc -c < /etc/app/other > /res/len && echo done'";
  run.mounts = {{"/res", llb::Scratch(), false, ""}};
  // The fields are id, target, uid, gid, mode and whether the secret is required. An empty target
  // means /run/secrets/ plus the id. The store has no "absent", but it is optional, so the step
  // runs without it.
  run.secrets = {{"token", "", 1000, 1001, 0440, true},
                 {"other", "/etc/app/other", 0, 0, 0400, true},
                 {"absent", "", 0, 0, 0400, false}};
  auto ran = Root().Run(run);
  Recorder rec;
  definition::Definition def;
  std::string res = dir_ + "/res";
  // The export goes on a copy, so opt stays free of exports for the later solves in this test.
  auto o = opt;
  o.exports.push_back({"local", {}, -1, res});
  auto r = Solve(ran.GetMount("/res"), o, &rec, &def);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(res + "/stat"), "440 1000 1001\n");
  // substr(7) drops the "sha256:" prefix to leave the bare hex that sha256sum prints before two
  // spaces and the path. The step writes only the hash, which proves the content without putting
  // the secret into a result.
  EXPECT_EQ(ReadFile(res + "/sum"), definition::Sha256Digest(secret).substr(7) + "  /run/secrets/token\n");
  EXPECT_EQ(ReadFile(res + "/len"), std::to_string(std::string("second-secret-value").size()) + "\n");

  // The value is nowhere but in the step: not in the definition, its dump, the cache keys, the
  // progress, the response or the step's root.
  auto keys = controller_->CacheKeys(def, session::Session{opt.local_mounts, opt.session, {}, nullptr});
  ASSERT_TRUE(keys);
  std::string everything = def.Dump() + rec.Text();
  for (const auto& v : def.Vertices()) everything += *definition::CanonicalText(v.op);
  for (const auto& [d, k] : *keys) everything += k;
  for (const auto& [k, v] : r->exporter_response) everything += v;
  std::string buildinfo;
  // The build information is base64 text, in which a plain search would miss the secret, so it is
  // decoded before it joins the text to be searched.
  auto decoded = gocompat::Base64Decode(r->exporter_response["containerimage.buildinfo"]);
  ASSERT_TRUE(decoded);
  buildinfo = *decoded;
  everything += buildinfo;
  EXPECT_THAT(everything, Not(HasSubstr(secret)));
  EXPECT_THAT(everything, Not(HasSubstr("second-secret-value")));
  // The id does belong in the definition. Finding it shows that the dump covers the secret mounts,
  // so the absence of the values above means something.
  EXPECT_THAT(def.Dump(), HasSubstr("\"id\": \"token\""));
  // Exports the step's root this time, not its /res mount. The root file system has neither /run
  // nor /etc/app, so both could only be left over from mounting the secrets.
  std::string root = SolveToDir(ran.Root(), opt);
  EXPECT_FALSE(fs::exists(root + "/run")) << "secret mount points stay behind";
  EXPECT_FALSE(fs::exists(root + "/etc/app"));

  // A required secret the client does not have fails the step.
  llb::RunOptions need;
  need.command = "true";
  need.secrets = {{"missing", "", 0, 0, 0400, true}};
  auto fail = Solve(Root().Run(need).Root(), opt);
  ASSERT_FALSE(fail);
  EXPECT_THAT(fail.error().Message(), HasSubstr("secret missing: not found"));
}

// Mount points the engine makes for a step go again afterwards, but nothing the step wrote next
// to them or into their parents does, even when it is empty.
TEST_P(EngineTest, WhatARunWritesBesideItsMountPointsIsKept) {
  auto opt = Opts();
  opt.session.push_back(std::make_shared<session::MapSecretStore>(
      std::map<std::string, std::string, std::less<>>{{"token", "v"}}));
  llb::RunOptions run;
  // The step writes into /run and /data, which the engine needs for its own mount points
  // /run/secrets/token and /data/cache.
  run.command = "sh -c 'mkdir -p /run/lock /data/logs && touch /run/utmp /data/logs/.keep'";
  run.mounts = {{"/data/cache", llb::Scratch(), false, ""}};
  run.secrets = {{"token", "", 0, 0, 0400, true}};
  std::string root = SolveToDir(Root().Run(run).Root(), opt);
  for (const char* kept : {"run/lock", "run/utmp", "data/logs", "data/logs/.keep"})
    EXPECT_TRUE(fs::exists(root + "/" + kept)) << kept;
  // Only the mount points themselves go. Their parents /run and /data stay, because they now hold
  // entries that the step made.
  for (const char* gone : {"run/secrets", "data/cache", "proc", "sys", "dev", "etc/resolv.conf", "etc/hosts"})
    EXPECT_FALSE(fs::exists(root + "/" + gone)) << gone;
}

// A directory the step did not touch keeps its times although the engine made mount points in
// it for the step (and removed them again).
TEST_P(EngineTest, DirectoriesHoldingOnlyMountPointsKeepTheirTimes) {
  const struct timespec old_times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  // This has to come after SetUp, because creating an entry in a directory updates that
  // directory's modification time.
  for (const char* d : {"/etc", "/usr"})
    ASSERT_EQ(0, utimensat(AT_FDCWD, (rootfs_ + d).c_str(), old_times, AT_SYMLINK_NOFOLLOW)) << d;
  llb::RunOptions run;
  run.command = "sh -c 'test -d /usr/share/cache'";
  // /etc is covered without a mount of its own, since the engine puts resolv.conf and hosts there
  // for the step.
  run.mounts = {{"/usr/share/cache", llb::Scratch(), false, ""}};  // /usr/share is made too
  std::string root = SolveToDir(Root().Run(run).Root(), Opts());
  for (const char* d : {"/etc", "/usr"}) {
    struct stat st {};
    ASSERT_EQ(0, lstat((root + d).c_str(), &st)) << d;
    EXPECT_EQ(st.st_mtim.tv_sec, 978307200) << d;
  }
  EXPECT_FALSE(fs::exists(root + "/usr/share"));
  EXPECT_FALSE(fs::exists(root + "/etc/resolv.conf"));
}

TEST_P(EngineTest, SecondSolveRunsNothingALocalChangeRerunsExactlyItsDependentsPruneRunsAll) {
  llb::State base = Root();
  // The first list selects files and the second takes some out again: a.txt is sent, while b.txt
  // matches *.txt but is excluded.
  llb::State ctx = llb::Local("ctx", {{"*.txt"}, {"b.txt"}});
  llb::State left = base.Run("sh -c 'echo left > /left'").Root().Copy(ctx, "/a.txt", "/a.txt");
  left = left.Run("sh -c 'cat /a.txt > /a.copy'").Root();
  llb::State right = base.Run("sh -c 'echo right > /right'").Root();
  // The left branch depends on the context and the right one does not, so a changed context file
  // must leave the right branch cached.
  llb::State final = llb::Merge({left, right});

  Recorder first;
  definition::Definition def;
  std::string out1 = dir_ + "/o1";
  auto opt = Opts();
  auto o = opt;
  o.exports.push_back({"local", {}, -1, out1});
  auto solved = Solve(final, o, &first, &def);
  ASSERT_TRUE(solved) << solved.error().Message();
  // Executed holds distinct digests, so equal sizes mean that each vertex of the definition ran on
  // the empty cache.
  EXPECT_EQ(first.Executed().size(), def.Vertices().size());
  EXPECT_EQ(ReadFile(out1 + "/a.copy"), "alpha\n");

  Recorder second;
  ASSERT_TRUE(Solve(final, opt, &second));
  EXPECT_THAT(second.Executed(), ::testing::IsEmpty());

  // A file the patterns leave out changes nothing.
  WriteFile(ctx_ + "/b.txt", "beta changed\n");
  Recorder third;
  ASSERT_TRUE(Solve(final, opt, &third));
  EXPECT_THAT(third.Executed(), ::testing::IsEmpty());

  // A selected file re-runs the local source and everything built on it, nothing else.
  WriteFile(ctx_ + "/a.txt", "alpha changed\n");
  std::set<std::string> dependents;
  // A single pass finds all dependents only if every vertex comes after its inputs in Vertices();
  // the count of 4 below guards that. The digests still apply after the file change because the
  // definition names the source and not its content.
  for (const auto& v : def.Vertices()) {
    bool dep = v.name == "local://ctx";
    for (const auto& in : v.op.inputs) dep = dep || dependents.contains(in.digest);
    if (dep) dependents.insert(v.digest);
  }
  ASSERT_EQ(dependents.size(), 4u);  // local://ctx, the copy, the RUN after it, the merge
  Recorder fourth;
  std::string out2 = dir_ + "/o2";
  o = opt;
  o.exports.push_back({"local", {}, -1, out2});
  ASSERT_TRUE(Solve(final, o, &fourth));
  // Comparing whole sets checks both directions: each dependent ran again, and the root file
  // system and the two RUN steps next to it did not.
  EXPECT_EQ(fourth.Executed(), dependents);
  EXPECT_EQ(ReadFile(out2 + "/a.copy"), "alpha changed\n");

  // After a prune everything runs again.
  ASSERT_TRUE(client_->Prune());
  EXPECT_TRUE(controller_->Cache().Records().empty());
  Recorder fifth;
  ASSERT_TRUE(Solve(final, opt, &fifth));
  EXPECT_EQ(fifth.Executed().size(), def.Vertices().size());
}

TEST_P(EngineTest, ASecondProcessReusesTheCacheOnDiskAndPruneEmptiesIt) {
  // A step whose output differs on every run shows where a result came from.
  llb::State st = Root().Run("sh -c 'cat /proc/sys/kernel/random/uuid > /id'").Root().Mkfile("/f", 0644, "f\n");
  std::string first = SolveToDir(st, Opts());
  std::string id = ReadFile(first + "/id");
  // The kernel prints a UUID as 36 characters, and the newline makes 37. This makes sure there is
  // a real id to compare before the cache is tested with it.
  ASSERT_EQ(id.size(), 37u);

  // Another process opens the same state directory while this one still has it open.
  std::string second = dir_ + "/second";
  // The child opens its own controller on the shared state directory and must not touch the
  // parent's. It leaves through _exit so that neither destructors nor TearDown run in it, which
  // would delete the directory under the parent.
  pid_t pid = fork();
  if (pid == 0) {
    control::Options o;
    o.state_dir = dir_ + "/state";
    o.snapshotter = GetParam();
    auto c = control::Controller::Open(o);
    // The exit codes tell the parent how far the child came: 10 for opening, 11 for the solve, 12
    // for a step that ran when it should have come from the cache.
    if (!c) _exit(10);
    auto def = st.Marshal();
    session::Session s;
    s.local_dirs = Opts().local_mounts;
    Recorder rec;
    struct Sink : session::StatusSink {
      Recorder* r;
      void Write(session::SolveStatus u) override { r->updates.push_back(std::move(u)); }
    } sink;
    sink.r = &rec;
    s.status = &sink;
    auto r = (*c)->Solve(*def, {{"local", {}, -1, second}}, s);
    if (!r) _exit(11);
    // The local source is read again (its cache key needs the files); nothing else runs.
    _exit(rec.Executed().empty() ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(second + "/id"), id);
  auto history = controller_->SolveHistory().Records();
  ASSERT_TRUE(history);
  // The parent's controller also sees the child's solve, so the history is read from the shared
  // state and not from one process's memory.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].definition, (*history)[1].definition);
  EXPECT_EQ((*history)[1].error, "");
  EXPECT_FALSE((*history)[1].result.empty());

  // Prune removes every record and snapshot; the step runs again.
  ASSERT_FALSE(controller_->Cache().Records().empty());
  ASSERT_TRUE(client_->Prune());
  EXPECT_TRUE(controller_->Cache().Records().empty());
  std::string snapshots = dir_ + "/state/snapshots/" + GetParam() + "/snapshots";
  EXPECT_TRUE(fs::is_empty(snapshots));
  std::string third = SolveToDir(st, Opts());
  // A pruned cache forces the step to run again, and a new run gives a new id. An equal id would
  // mean that an old result had survived.
  EXPECT_NE(ReadFile(third + "/id"), id);
}

TEST_P(EngineTest, CancellationStopsARunningStep) {
  auto def = Root().Run("sleep 60").Root().Marshal();
  ASSERT_TRUE(def);
  session::CancelToken cancel;
  std::thread canceller([&] {
    // Gives the solve time to start the sleeping step, so that the cancellation meets a running
    // process.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client_->Solve(*def, Opts(), nullptr, cancel);
  // Joined before any ASSERT can return from the test, because destroying a thread that is still
  // joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), session::ErrCancelled())) << r.error().Message();
  // The step sleeps for 60 seconds, so ending within 20 shows that it was stopped and not waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_P(EngineTest, HostNetworkSharesTheHostsResolverFiles) {
  llb::RunOptions run;
  run.command = "sh -c 'cat /etc/hosts > /res/hosts; ls /sys/class/net > /res/net'";
  run.mounts = {{"/res", llb::Scratch(), false, ""}};
  run.network = llb::NetMode::Host;
  std::string res = SolveToDir(Root().Run(run).GetMount("/res"), Opts());
  // With the host's network the step must see the host's own hosts file, byte for byte.
  EXPECT_EQ(ReadFile(res + "/hosts"), ReadFile("/etc/hosts"));
  std::set<std::string> host_ifaces;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) host_ifaces.insert(e.path().filename());
  std::set<std::string> step_ifaces;
  std::istringstream in(ReadFile(res + "/net"));
  // ls writes one name per line when its output is not a terminal. Sets are compared because the
  // directory iterator gives no fixed order.
  for (std::string l; std::getline(in, l);) step_ifaces.insert(l);
  EXPECT_EQ(step_ifaces, host_ifaces);
}

// Every solve gives the same results on each snapshotter.
INSTANTIATE_TEST_SUITE_P(Snapshotters, EngineTest, ::testing::Values("native", "overlayfs", "fuse-overlayfs"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "fuse-overlayfs" becomes "fuseoverlayfs".
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace platform::buildengine
