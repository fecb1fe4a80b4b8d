// A damaged state directory heals on the next open or solve: a cache record whose snapshot (or
// one below it) is gone is a miss and its step runs again; a database SQLite finds malformed, or
// one of whose tables has another shape, is moved aside and made anew, while a folder in its
// place or one that cannot be opened still fails; a cached file whose bytes changed since its
// step made it, or one gone from or added to its snapshot, is not exported nor given to a step
// but made again, and so is a cached result whose record was removed or altered; snapshots that
// are as their steps made them (whatever the results laid over them show of them) export
// quietly.

#include "platform/buildengine/llb/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/buildengine/control/contents.h"
#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/snapshot/overlay.h"
#include "platform/buildengine/sqlite/db.h"
#include "platform/fileio/fileio.h"
#include "platform/testing/log.h"

namespace platform::buildengine::control {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) { return fileio::ReadFile(p.string()).value_or(""); }

/// Counts the steps that ran (completed, not from the cache).
class RunCounter final : public session::StatusSink {
 public:
  void Write(session::SolveStatus st) override {
    std::lock_guard lock(mu_);
    for (const auto& v : st.vertexes)
      if (v.completed && !v.cached) ++ran_;
  }
  int ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  int ran_ = 0;
};

/// Sets or clears the immutable flag of path (false when the file system has none).
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

class StateTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/state-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (GetParam() == "overlayfs" && !snapshot::ProbeOverlay(dir_, snapshot::OverlayDriver::Kernel))
      GTEST_SKIP() << "the kernel's overlay does not work here";
    if (GetParam() == "fuse-overlayfs" &&
        !snapshot::ProbeOverlay(dir_, snapshot::OverlayDriver::Fuse))
      GTEST_SKIP() << "fuse-overlayfs does not work here";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string State() const { return dir_ + "/state"; }
  std::string Snapshots() const { return State() + "/snapshots/" + GetParam() + "/snapshots"; }

  errors::Result<std::unique_ptr<Controller>> Open() {
    Options o;
    o.state_dir = State();
    o.snapshotter = GetParam();
    o.gc_interval = std::chrono::hours(1);
    return Controller::Open(o);
  }

  /// /a, then /b and /c each merged over what came before: three steps laid over each other (and
  /// two that make the files merged in).
  static definition::Definition Chain() {
    llb::State a = llb::Scratch().Mkfile("/a", 0644, std::string(64 << 10, 'a'));
    llb::State b = llb::Merge({a, llb::Scratch().Mkfile("/b", 0644, "bee")});
    return *llb::Merge({b, llb::Scratch().Mkfile("/c", 0644, "sea")}).Marshal();
  }

  /// Solves def into the folder out (made afresh); returns how many steps ran.
  errors::Result<int> SolveInto(Controller& c, const definition::Definition& def,
                                const std::string& out) {
    fs::remove_all(out);
    RunCounter runs;
    session::Session s;
    s.status = &runs;
    auto r = c.Solve(def, {{"local", {}, -1, out}}, s);
    if (!r) return errors::Fail(r.error());
    return runs.ran();
  }

  /// The folder of the snapshot whose own files hold the /a that the export reads: with overlayfs
  /// the bottom step's, which the two merges are laid over; with native the result's copy.
  fs::path Holder() const {
    std::vector<fs::path> out;
    const bool native = GetParam() == "native";
    for (const auto& e : fs::directory_iterator(Snapshots())) {
      fs::path own = native ? e.path() : e.path() / "fs";
      if (fs::exists(own / "a") && (!native || fs::exists(own / "c"))) out.push_back(e.path());
    }
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? fs::path() : out[0];
  }
  fs::path HeldA() const { return GetParam() == "native" ? Holder() / "a" : Holder() / "fs" / "a"; }
  /// The steps that run again when the holder is damaged.
  int Rebuilt() const { return GetParam() == "native" ? 1 : 3; }

  void ExpectTree(const std::string& out) {
    EXPECT_EQ(Slurp(out + "/a"), std::string(64 << 10, 'a'));
    EXPECT_EQ(Slurp(out + "/b"), "bee");
    EXPECT_EQ(Slurp(out + "/c"), "sea");
  }

  std::string dir_;
};

TEST_P(StateTest, ARecordWhoseSnapshotIsGoneOrDamagedIsRunAgain) {
  struct Case {
    std::string name;
    bool overlay_only;
    std::function<void(const fs::path& snapshot)> damage;
  };
  const Case cases[] = {
      {"its folder removed", false, [](const fs::path& s) { fs::remove_all(s); }},
      {"its files removed", true, [](const fs::path& s) { fs::remove_all(s / "fs"); }},
      {"its record of the short link removed", true,
       [](const fs::path& s) { fs::remove(s / "link"); }},
  };
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Message();
  const auto def = Chain();
  ASSERT_TRUE(SolveInto(**c, def, dir_ + "/first"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.overlay_only && GetParam() != "overlayfs") continue;
    testing::CapturedLog log;
    k.damage(Holder());
    auto ran = SolveInto(**c, def, dir_ + "/out");
    ASSERT_TRUE(ran) << ran.error().Message();
    ExpectTree(dir_ + "/out");
    EXPECT_EQ(*ran, Rebuilt());
    EXPECT_NE(
        log.str().find("a cached result's snapshot is gone or damaged; running its step again"),
        std::string::npos)
        << log.str();
    // The records now name whole snapshots: the next solve takes everything from the cache.
    auto again = SolveInto(**c, def, dir_ + "/again");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, 0);
  }
}

// The bytes of a cached file changed after its step made it (and the solve that made it exported
// it): the next export does not ship them but runs the step again, for either kind of export.
TEST_P(StateTest, ACachedFileThatChangedIsMadeAgainBeforeItIsExported) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Message();
  const auto def = Chain();
  ASSERT_TRUE(SolveInto(**c, def, dir_ + "/first"));
  for (const std::string type : {"local", "tar"}) {
    SCOPED_TRACE(type);
    {
      std::fstream f(HeldA(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1000);
      f.write("\xde\xad", 2);
    }
    testing::CapturedLog log;
    RunCounter runs;
    session::Session s;
    s.status = &runs;
    const std::string out = dir_ + "/out-" + type;
    std::vector<exporter::Entry> exports;
    int fd = -1;
    if (type == "local") {
      exports.push_back({"local", {}, -1, out});
    } else {
      fd = open((out + ".tar").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      exports.push_back({"tar", {}, fd, ""});
    }
    auto r = (*c)->Solve(def, exports, s);
    if (fd >= 0) close(fd);
    ASSERT_TRUE(r) << r.error().Message();
    if (type == "tar") {
      fs::create_directories(out);
      ASSERT_EQ(std::system(("tar -xf '" + out + ".tar' -C '" + out + "'").c_str()), 0);
    }
    ExpectTree(out);
    EXPECT_EQ(runs.ran(), Rebuilt());
    const std::string text = log.str();
    EXPECT_NE(text.find("a cached file differs from what its step made; running the step again"),
              std::string::npos)
        << text;
    // The step that made the snapshot: with native the merge whose copy of /a was changed.
    EXPECT_NE(text.find(GetParam() == "native" ? "file=a step=\"merge of 2 states\""
                                               : "file=a step=\"mkfile 0644 /a\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("want=\"sparse-sha256:"), std::string::npos) << text;
  }
  // What was made again is recorded again: the next solve is all from the cache.
  auto again = SolveInto(**c, def, dir_ + "/again");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0);
  ExpectTree(dir_ + "/again");
}

TEST_P(StateTest, AMalformedDatabaseIsMovedAsideAndMadeAnew) {
  struct Case {
    std::string file;
    std::function<void(const std::string&)> damage;
  };
  const auto cut = [](const std::string& p) { fs::resize_file(p, fs::file_size(p) * 2 / 3); };
  const auto garbage = [](const std::string& p) {
    std::ofstream(p, std::ios::trunc) << std::string(5000, 'x');
  };
  const Case cases[] = {
      {"history.db", cut}, {"history.db", garbage}, {"cache.db", cut}, {"cache.db", garbage}};
  const auto def = Chain();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    fs::remove_all(State());
    {
      auto c = Open();
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_TRUE(SolveInto(**c, def, dir_ + "/first"));
    }
    const std::string path = State() + "/" + k.file;
    ASSERT_GT(fs::file_size(path), 4096u);
    k.damage(path);
    const std::string damaged = Slurp(path);
    testing::CapturedLog log;
    auto c = Open();
    ASSERT_TRUE(c) << c.error().Message();
    const std::string text = log.str();
    auto at = text.find("moved_to=");
    ASSERT_NE(at, std::string::npos) << text;
    std::string aside = text.substr(at + 9, text.find(' ', at) - at - 9);
    EXPECT_TRUE(aside.starts_with(path + ".malformed-")) << aside;
    EXPECT_EQ(Slurp(aside), damaged);
    EXPECT_NE(text.find("a damaged database was moved aside; starting a new one"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("file=" + path), std::string::npos) << text;
    auto ran = SolveInto(**c, def, dir_ + "/out");
    ASSERT_TRUE(ran) << ran.error().Message();
    ExpectTree(dir_ + "/out");
    // A new cache knows nothing: every step runs again. The history only tells what ran.
    EXPECT_EQ(*ran, k.file == "cache.db" ? 5 : 0);
    auto rows = (*c)->SolveHistory().Records();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), k.file == "history.db" ? 1u : 2u);
  }
}

// Only a file SQLite finds malformed is replaced: a folder in its place, or a file that cannot
// be opened, is left as it is and the engine does not start.
TEST_P(StateTest, ADatabaseThatCannotBeOpenedStillFails) {
  {
    auto c = Open();
    ASSERT_TRUE(c) << c.error().Message();
  }
  struct Case {
    std::string file, want;
    bool immutable;
  };
  const Case cases[] = {
      {"history.db", "history db: ", false},
      {"cache.db", "cache store: ", false},
      {"history.db", "history db: ", true},
      {"cache.db", "cache store: ", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file + (k.immutable ? " immutable" : " a folder"));
    const std::string path = State() + "/" + k.file;
    const std::string kept = path + ".kept";
    fs::rename(path, kept);
    if (k.immutable) {
      fs::copy_file(kept, path);
      if (!SetImmutable(path, true)) {
        fs::remove(path);
        fs::rename(kept, path);
        GTEST_SKIP() << "no immutable files here";
      }
    } else {
      fs::create_directories(path + "/inside");
    }
    testing::CapturedLog log;
    auto c = Open();
    if (k.immutable) SetImmutable(path, false);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with(k.want)) << c.error().Message();
    EXPECT_EQ(log.str().find("moved aside"), std::string::npos) << log.str();
    for (const auto& e : fs::directory_iterator(State()))
      EXPECT_EQ(e.path().string().find(".malformed-"), std::string::npos) << e.path();
    EXPECT_EQ(fs::is_directory(path), !k.immutable);
    fs::remove_all(path);
    fs::rename(kept, path);
  }
}

INSTANTIATE_TEST_SUITE_P(Snapshotters, StateTest, ::testing::Values("native", "overlayfs"));

// Snapshots shared by two results: a step lays several files down at once (as a copy of release
// metadata does), one result shows them all, and in the other a later step rewrites one and
// removes another.
class ExportCheckTest : public StateTest {
 protected:
  static llb::State Meta() {
    return llb::Scratch()
        .Mkdir("/m", 0755)
        .Mkfile("/m/config.json", 0644, "{}")
        .Mkfile("/m/components.txt", 0644, "kubelet\n")
        .Mkfile("/m/old", 0644, "old");
  }
  /// Meta with one file laid over it.
  static definition::Definition Shown() {
    return *llb::Merge({Meta(), llb::Scratch().Mkfile("/fstab", 0644, "LABEL=root /\n")}).Marshal();
  }
  /// Meta with m/components.txt rewritten and m/old removed by the steps above it.
  static definition::Definition Hidden() {
    return *llb::Merge(
                {Meta(),
                 llb::Scratch().Mkdir("/m", 0755).Mkfile("/m/components.txt", 0644, "other\n")})
                .Rm("/m/old")
                .Marshal();
  }
  bool Layered() const { return GetParam() != "native"; }

  /// The folders of their own files of the snapshots that hold has (and not lacks, when given).
  std::vector<fs::path> Holding(const std::string& has, const std::string& lacks = "") const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Snapshots())) {
      const fs::path own = Layered() ? e.path() / "fs" : e.path();
      if (fs::exists(fs::symlink_status(own / has)) &&
          (lacks.empty() || !fs::exists(fs::symlink_status(own / lacks))))
        out.push_back(own);
    }
    return out;
  }
  /// The own files of the one snapshot holding has and not lacks.
  fs::path Own(const std::string& has, const std::string& lacks = "") const {
    auto found = Holding(has, lacks);
    EXPECT_EQ(found.size(), 1u) << has;
    return found.empty() ? fs::path(dir_ + "/none") : found[0];
  }

  /// The own files of Shown's result (not of the step that made the fstab it merges).
  fs::path Top() const {
    std::vector<fs::path> out;
    for (const auto& own : Holding("fstab"))
      if (Layered() ? !Slurp(own.parent_path() / "parent").empty() : fs::exists(own / "m"))
        out.push_back(own);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? fs::path(dir_ + "/none") : out[0];
  }

  /// Runs sql on the state's cache database through a connection of its own.
  void Sql(const std::string& sql) {
    auto opened = sqlite::Open(State() + "/cache.db", "");
    ASSERT_TRUE(opened) << opened.error().Message();
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(*opened, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(*opened);
  }

  /// Solves def into out, expecting want_runs steps to run and, when warned is given, the
  /// warning of a damaged file with its keys from file on; otherwise no warning at all.
  void Check(Controller& c, const definition::Definition& def, const std::string& out,
             int want_runs, const std::string& warned = "") {
    testing::CapturedLog log;
    auto ran = SolveInto(c, def, out);
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(*ran, want_runs) << log.str();
    const std::string text = log.str();
    if (warned.empty()) {
      EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("msg=\"build engine: a cached file differs from what its step made; "
                          "running the step again\" " +
                          warned),
                std::string::npos)
          << text;
    }
  }
  void ExpectShown(const std::string& out) {
    EXPECT_EQ(Slurp(out + "/m/config.json"), "{}");
    EXPECT_EQ(Slurp(out + "/m/components.txt"), "kubelet\n");
    EXPECT_EQ(Slurp(out + "/m/old"), "old");
    EXPECT_EQ(Slurp(out + "/fstab"), "LABEL=root /\n");
    EXPECT_EQ(EntriesBelow(out), "fstab\nm/\nm/components.txt\nm/config.json\nm/old\n");
    struct stat fstab;
    ASSERT_EQ(lstat((out + "/fstab").c_str(), &fstab), 0);
    EXPECT_EQ(fstab.st_mode & 07777, 0644u);
    EXPECT_EQ(fstab.st_uid, 0u);
    EXPECT_EQ(lgetxattr((out + "/fstab").c_str(), "user.planted", nullptr, 0), -1);
    EXPECT_EQ(fs::status(out + "/m").permissions(), static_cast<fs::perms>(0755));
  }
  void ExpectHidden(const std::string& out) {
    EXPECT_EQ(Slurp(out + "/m/components.txt"), "other\n");
    EXPECT_EQ(EntriesBelow(out), "m/\nm/components.txt\nm/config.json\n");
  }
  static std::string EntriesBelow(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      names.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
  }
};

// The result that hides two of the snapshot's files is exported first, so that the snapshot's
// first record is made while they are hidden; the other result then shows them. Neither export,
// nor any later one (also of an engine opened anew), is taken for damage.
TEST_P(ExportCheckTest, SnapshotsAsTheirStepsMadeThemExportQuietlyWhateverAResultShowsOfThem) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Message();
  Check(**c, Hidden(), dir_ + "/hidden", 4);
  ExpectHidden(dir_ + "/hidden");
  // Meta comes from the cache; the merge and the step it merges run.
  Check(**c, Shown(), dir_ + "/shown", 2);
  ExpectShown(dir_ + "/shown");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Check(**c, Hidden(), dir_ + "/hidden", 0);
    ExpectHidden(dir_ + "/hidden");
    Check(**c, Shown(), dir_ + "/shown", 0);
    ExpectShown(dir_ + "/shown");
    c->reset();
    c = Open();
    ASSERT_TRUE(c) << c.error().Message();
  }
}

// Records removed, altered or of another shape (as an older engine left them, or as a hand edited
// them) give no trust back to what the snapshots hold now: bytes changed and a file planted in a
// cached snapshot never leave the engine. A cached result without a complete record runs its
// steps again (tables of another shape move the database aside first); the solves after it are
// quiet.
TEST_P(ExportCheckTest, RecordsRemovedAlteredOrOfAnotherShapeRestoreNoTrust) {
  struct Case {
    std::string name, sql;
    bool moved_aside;
    int runs;  // of Shown's three steps
  };
  const Case cases[] = {
      {"the rows of exported_snapshots deleted", "DELETE FROM exported_snapshots", false, 3},
      {"both tables emptied", "DELETE FROM exported_snapshots; DELETE FROM exported_files", false,
       3},
      {"exported_snapshots dropped (made anew, empty)", "DROP TABLE exported_snapshots", false, 3},
      // The merge (and with a copying snapshotter the step below it) holds it: those run again.
      {"an entry removed from exported_files",
       "DELETE FROM exported_files WHERE path = 'm/config.json'", false, 2},
      {"a mark's count raised", "UPDATE exported_snapshots SET entries = entries + 1", false, 3},
      {"exported_snapshots of an earlier shape",
       "DROP TABLE exported_snapshots; CREATE TABLE exported_snapshots (snapshot TEXT PRIMARY KEY)",
       true, 3},
      {"a column of exported_files renamed",
       "ALTER TABLE exported_files RENAME COLUMN digest TO record", true, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(State());
    {
      auto c = Open();
      ASSERT_TRUE(c) << c.error().Message();
      Check(**c, Hidden(), dir_ + "/hidden", 4);
      Check(**c, Shown(), dir_ + "/shown", 2);
    }
    // Where the export reads m/: the metadata step's own files, or the result's copy of them.
    const fs::path held = Layered() ? Own("m/config.json") : Top();
    std::ofstream(held / "m/Planted.yml") << "kind: x\n";
    std::ofstream(held / "m/components.txt", std::ios::trunc) << "kubelex\n";
    Sql(k.sql);
    testing::CapturedLog log;
    auto c = Open();
    ASSERT_TRUE(c) << c.error().Message();
    auto ran = SolveInto(**c, Shown(), dir_ + "/out");
    ASSERT_TRUE(ran) << ran.error().Message() << "\n" << log.str();
    EXPECT_EQ(*ran, k.runs) << log.str();
    ExpectShown(dir_ + "/out");
    EXPECT_NE(log.str().find(k.moved_aside
                                 ? "a damaged database was moved aside; starting a new one"
                                 : "what was recorded of a cached snapshot is missing or cannot "
                                   "be read; running its step again"),
              std::string::npos)
        << log.str();
    Check(**c, Shown(), dir_ + "/shown", 0);
    ExpectShown(dir_ + "/shown");
    auto hidden = SolveInto(**c, Hidden(), dir_ + "/hidden");
    ASSERT_TRUE(hidden) << hidden.error().Message();
    ExpectHidden(dir_ + "/hidden");
    Check(**c, Hidden(), dir_ + "/hidden", 0);
  }
}

// Records that cannot be read while the engine runs (a table changed under it) are damage: the
// steps run again, and when what they made cannot be recorded either, the solve fails as one
// that the state keeps from succeeding, with nothing exported.
TEST_P(ExportCheckTest, RecordsThatCannotBeReadFailTheSolveAsDamage) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Message();
  Check(**c, Shown(), dir_ + "/shown", 3);
  Sql("ALTER TABLE exported_files RENAME COLUMN digest TO record");
  testing::CapturedLog log;
  auto ran = SolveInto(**c, Shown(), dir_ + "/out");
  ASSERT_FALSE(ran);
  EXPECT_TRUE(errors::Is(ran.error(), ErrDamagedState)) << ran.error().Message();
  EXPECT_NE(ran.error().Message().find("record snapshot "), std::string::npos)
      << ran.error().Message();
  EXPECT_NE(
      ran.error().Message().find("exported files: table exported_files has no column named digest"),
      std::string::npos)
      << ran.error().Message();
  EXPECT_NE(log.str().find("record=\"cannot be read: exported files: no such column: digest\""),
            std::string::npos)
      << log.str();
  EXPECT_FALSE(fs::exists(dir_ + "/out"));
}

// An entry gone from a cached snapshot, or one added to it, is damage as a changed file is: the
// warning names it and its step, the records of the snapshot and of every result laid over it go
// and their steps run again; the export is as a clean solve's, and the exports after it are
// quiet. Below the result (the metadata's snapshot) only where results are laid over snapshots;
// the result's own with every snapshotter.
TEST_P(ExportCheckTest, AnEntryGoneFromOrAddedToACachedSnapshotIsMadeAgain) {
  const std::string meta_step = "step=\"mkdir 0755 /m; mkfile 0644 /m/config.json; ";
  struct Case {
    std::string name;
    bool below;   // in a snapshot below the result (layered only)
    bool hidden;  // exports Hidden, else Shown
    std::function<void()> damage;
    std::string warned;  // the warning's keys from file on
    int runs, then_shown, then_hidden;
  };
  const auto meta = [this] { return Own("m/config.json"); };
  const auto top = [this] { return Top(); };
  const Case cases[] = {
      {"a recorded file removed below", true, false, [&] { fs::remove(meta() / "m/config.json"); },
       "file=m/config.json " + meta_step, 2, 0, 2},
      {"a file planted below", true, false,
       [&] { std::ofstream(meta() / "m/Planted.yml") << "kind: x\n"; },
       "file=m/Planted.yml " + meta_step, 2, 0, 2},
      {"a folder planted below", true, false, [&] { fs::create_directory(meta() / "m/planted.d"); },
       "file=m/planted.d " + meta_step, 2, 0, 2},
      // Hidden when the snapshot was first recorded, its bytes were recorded all the same.
      {"a file changed below that the first export did not show", true, false,
       [&] { std::ofstream(meta() / "m/old", std::ios::trunc) << "odd"; },
       "file=m/old " + meta_step, 2, 0, 2},
      // Hidden by the removal above it: the other result would ship the snapshot without it.
      {"a recorded file removed below where the export does not show it", true, true,
       [&] { fs::remove(meta() / "m/old"); }, "file=m/old " + meta_step, 3, 1, 0},
      {"the removal's whiteout removed from the step above", true, true,
       [&] {
         // The kernel's whiteout, or fuse-overlayfs's file where it makes no device.
         auto found = Holding("m/old", "m/config.json");
         for (auto& p : Holding("m/.wh.old")) found.push_back(p / "m/.wh.old");
         ASSERT_EQ(found.size(), 1u);
         fs::remove(found[0].filename() == ".wh.old" ? found[0] : found[0] / "m/old");
       },
       "file=m/", 1, 0, 0},
      {"a recorded file removed from the result's own snapshot", false, false,
       [&] { fs::remove(top() / "fstab"); }, "file=fstab step=\"merge of 2 states\"", 1, 0, 0},
      {"a file planted in the result's own snapshot", false, false,
       [&] { std::ofstream(top() / "Planted.yml") << "kind: x\n"; },
       "file=Planted.yml step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      {"a link planted in the result's own snapshot", false, false,
       [&] { fs::create_symlink("/etc/shadow", top() / "shadow"); },
       "file=shadow step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      // Never opened: a FIFO nobody writes would hold a reader for ever.
      {"a FIFO in place of a recorded file of the result's own snapshot", false, false,
       [&] {
         const fs::path fstab = top() / "fstab";
         fs::remove(fstab);
         ASSERT_EQ(mkfifo(fstab.c_str(), 0644), 0);
       },
       "file=fstab step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      // What ships of an entry besides its bytes: its mode, owner and extended attributes.
      {"a recorded file made set-user-ID in the result's own snapshot", false, false,
       [&] { fs::permissions(top() / "fstab", fs::perms::set_uid | fs::perms::all); },
       "file=fstab step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      {"a recorded file given to another owner in the result's own snapshot", false, false,
       [&] { ASSERT_EQ(lchown((top() / "fstab").c_str(), 4242, 4242), 0); },
       "file=fstab step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      {"an extended attribute planted on a recorded file of the result's own snapshot", false,
       false,
       [&] {
         ASSERT_EQ(lsetxattr((top() / "fstab").c_str(), "user.planted", "x", 1, 0), 0)
             << strerror(errno);
       },
       "file=fstab step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      {"a recorded file's bytes changed with its size and times kept", false, false,
       [&] {
         const fs::path fstab = top() / "fstab";
         struct stat was;
         ASSERT_EQ(lstat(fstab.c_str(), &was), 0);
         std::ofstream(fstab, std::ios::trunc) << "LABEL=r00t /\n";
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, fstab.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       "file=fstab step=\"merge of 2 states\" snapshot=", 1, 0, 0},
      {"a folder's mode changed below", true, false,
       [&] { fs::permissions(meta() / "m", fs::perms::all); }, "file=m " + meta_step, 2, 0, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.below && !Layered()) continue;
    fs::remove_all(State());
    auto c = Open();
    ASSERT_TRUE(c) << c.error().Message();
    Check(**c, Hidden(), dir_ + "/hidden", 4);
    Check(**c, Shown(), dir_ + "/shown", 2);
    k.damage();
    Check(**c, k.hidden ? Hidden() : Shown(), dir_ + "/out", k.runs, k.warned);
    if (k.hidden) {
      ExpectHidden(dir_ + "/out");
    } else {
      ExpectShown(dir_ + "/out");
    }
    Check(**c, Shown(), dir_ + "/shown", k.then_shown);
    ExpectShown(dir_ + "/shown");
    Check(**c, Hidden(), dir_ + "/hidden", k.then_hidden);
    ExpectHidden(dir_ + "/hidden");
  }
}

// A cached snapshot that a step which runs is given (its result's record gone, say) is checked
// before the step starts: with a copying snapshotter the step would copy what it holds into a
// fresh snapshot, which no later check could tell from what its step made. The damaged one's
// step runs first, and the output is a clean solve's.
TEST_P(ExportCheckTest, ACachedSnapshotGivenToAStepThatRunsIsCheckedFirst) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Message();
  Check(**c, Shown(), dir_ + "/shown", 3);
  std::ofstream(Own("m/config.json", "fstab") / "m/config.json", std::ios::trunc) << "{ }";
  // The merge's record goes: the merge runs, on the metadata step's cached snapshot.
  const std::string top = Top().filename() == "fs" ? Top().parent_path().filename().string()
                                                   : Top().filename().string();
  for (const auto& r : (*c)->Cache().Records())
    if (std::find(r.outputs.begin(), r.outputs.end(), top) != r.outputs.end())
      (*c)->Cache().Remove(r.key);
  Check(**c, Shown(), dir_ + "/out", 2,
        "file=m/config.json step=\"mkdir 0755 /m; mkfile 0644 /m/config.json; ");
  ExpectShown(dir_ + "/out");
  Check(**c, Shown(), dir_ + "/shown", 0);
}

// However many entries of a snapshot are damaged, one warning says so for the snapshot: how
// many, and the first few by name.
TEST_P(ExportCheckTest, ManyFilesPlantedInASnapshotGiveOneWarning) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().Message();
  Check(**c, Shown(), dir_ + "/shown", 3);
  // Where the export reads m/: the metadata step's own files, or the result's copy of them.
  const fs::path m = (Layered() ? Own("m/config.json") : Top()) / "m";
  constexpr int kPlanted = 2000;
  for (int i = 0; i < kPlanted; ++i) std::ofstream(m / fmt::format("planted-{:04}", i)) << i;
  testing::CapturedLog log;
  auto ran = SolveInto(**c, Shown(), dir_ + "/out");
  ASSERT_TRUE(ran) << ran.error().Message();
  ExpectShown(dir_ + "/out");
  const std::string text = log.str();
  size_t warnings = 0;
  for (size_t at = text.find("WARN"); at != std::string::npos; at = text.find("WARN", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << text.substr(0, 2000);
  EXPECT_NE(text.find("msg=\"build engine: a cached file differs from what its step made; running "
                      "the step again\" file=m/planted-0000 step="),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(
      text.find(fmt::format("files={} first=\"m/planted-0000, m/planted-0001, m/planted-0002, "
                            "m/planted-0003, m/planted-0004\"",
                            kPlanted)),
      std::string::npos)
      << text.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Snapshotters, ExportCheckTest,
                         ::testing::Values("native", "overlayfs", "fuse-overlayfs"));

// The digest reads what a file holds: the same bytes give the same digest whether their zeros
// are holes or written, and a byte changed anywhere, a hole included, changes it.
TEST(FileDigestTest, SameBytesSameDigestHowEverTheZerosAreStored) {
  char tmpl[] = "/tmp/file-digest-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  constexpr off_t kSize = off_t{64} << 20;
  const auto make = [&](const std::string& name, bool sparse,
                        std::vector<std::pair<off_t, std::string>> writes) {
    const std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    if (sparse) {
      EXPECT_EQ(ftruncate(fd, kSize), 0);
    } else {
      std::string zeros(1 << 20, '\0');
      for (off_t at = 0; at < kSize; at += static_cast<off_t>(zeros.size()))
        EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), at), static_cast<ssize_t>(zeros.size()));
    }
    for (const auto& [at, bytes] : writes)
      EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
    auto d = FileDigest(p, session::CancelToken());
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : "";
  };
  const std::vector<std::pair<off_t, std::string>> content = {{4096, "boot"},
                                                              {(off_t{33} << 20) + 17, "root"}};
  const std::string sparse = make("sparse", true, content);
  EXPECT_TRUE(sparse.starts_with("sparse-sha256:")) << sparse;
  EXPECT_EQ(make("written", false, content), sparse);
  auto in_hole = content;
  in_hole.push_back({50 << 20, "x"});
  EXPECT_NE(make("in a hole", true, in_hole), sparse);
  auto changed = content;
  changed[1].second = "ruot";
  EXPECT_NE(make("changed", true, changed), sparse);
  auto zeroed = content;
  zeroed[0].second = std::string(4, '\0');
  EXPECT_NE(make("zeroed", true, zeroed), sparse);
  // The length counts too: trailing zeros are bytes of the file.
  {
    const std::string p = dir + "/longer";
    fs::copy_file(dir + "/sparse", p);
    fs::resize_file(p, kSize + 1);
    auto d = FileDigest(p, session::CancelToken());
    ASSERT_TRUE(d);
    EXPECT_NE(*d, sparse);
  }
  session::CancelToken cancelled;
  cancelled.Cancel();
  auto stopped = FileDigest(dir + "/sparse", cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), session::ErrCancelled()));
  fs::create_symlink(dir + "/sparse", dir + "/link");
  EXPECT_FALSE(FileDigest(dir + "/link", session::CancelToken()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::buildengine::control
