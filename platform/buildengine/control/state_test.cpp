// A damaged state directory heals on the next open or solve: a cache record whose snapshot (or
// one below it) is gone is a miss and its step runs again; a database SQLite finds malformed is
// moved aside and made anew, while a folder in its place or one that cannot be opened still
// fails; a cached file whose bytes changed since its step made it is not exported but made again.

#include "platform/buildengine/llb/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/buildengine/control/contents.h"
#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/snapshot/overlay.h"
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
    EXPECT_NE(text.find("want=sparse-sha256:"), std::string::npos) << text;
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
