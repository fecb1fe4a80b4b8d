#include "platform/buildengine/source/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/source/digest_store.h"
#include "platform/buildengine/snapshot/native.h"

namespace platform::buildengine::source {
namespace {

namespace fs = std::filesystem;

class LocalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/local-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    work_ = dir_ + "/work";
    for (const char* f : {"cache/metadata/a.json", "cache/bundles/b.tar", "cache/bundles/c.tar", "cache/x.log",
                          "templates/t.tmpl", "other.txt"}) {
      fs::create_directories(fs::path(work_ + "/" + f).parent_path());
      std::ofstream(work_ + "/" + f) << f;
    }
    auto sn = snapshot::NativeSnapshotter::Open(dir_ + "/snapshots");
    ASSERT_TRUE(sn);
    sn_ = std::move(*sn);
  }
  void TearDown() override { fs::remove_all(dir_); }

  definition::SourceOp Op(const std::string& name, const std::string& include = "", const std::string& exclude = "") {
    definition::SourceOp op{"local://" + name, {}};
    if (!include.empty()) op.attrs["includepatterns"] = include;
    if (!exclude.empty()) op.attrs["excludepatterns"] = exclude;
    return op;
  }

  std::vector<std::string> Loaded(const definition::SourceOp& op, const session::Session& s) {
    LocalSource src(dir_);
    auto name = src.Load(op, s, *sn_);
    EXPECT_TRUE(name) << name.error().Message();
    std::vector<std::string> out;
    auto view = sn_->View(*name);
    (void)fsutil::Walk((*view)[0].source, [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
      out.push_back(rel + (S_ISDIR(st.st_mode) ? "/" : ""));
      struct stat orig;
      if (lstat((work_ + "/" + rel).c_str(), &orig) == 0) {
        EXPECT_EQ(st.st_mtim.tv_sec, orig.st_mtim.tv_sec) << rel;  // times as in the source
      }
      return fsutil::WalkAction::Continue;
    });
    return out;
  }

  std::string dir_, work_;
  std::unique_ptr<snapshot::NativeSnapshotter> sn_;
};

TEST_F(LocalSourceTest, TheClientsViewAndTheGraphsPatternsBothFilter) {
  session::Session s;
  s.local_dirs["cache"] = {work_, {"cache"}, {}};  // the working directory seen through "cache"
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (work_ + "/cache/bundles").c_str(), old_times, 0));
  EXPECT_THAT(Loaded(Op("cache"), s),
              ::testing::ElementsAre("cache/", "cache/bundles/", "cache/bundles/b.tar", "cache/bundles/c.tar",
                                     "cache/metadata/", "cache/metadata/a.json", "cache/x.log"));
  EXPECT_THAT(Loaded(Op("cache", R"(["cache/bundles/c.tar"])"), s),
              ::testing::ElementsAre("cache/", "cache/bundles/", "cache/bundles/c.tar"));
  EXPECT_THAT(Loaded(Op("cache", "", R"(["**/*.log", "cache/bundles"])"), s),
              ::testing::ElementsAre("cache/", "cache/metadata/", "cache/metadata/a.json"));
}

TEST_F(LocalSourceTest, DigestCoversSelectedContentAndMetadataOnly) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  LocalSource src(dir_);
  auto op = Op("w", R"(["cache"])");
  auto first = src.Resolve(op, s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*src.Resolve(op, s), *first);
  std::ofstream(work_ + "/other.txt") << "changed";  // not selected
  EXPECT_EQ(*src.Resolve(op, s), *first);
  std::ofstream(work_ + "/cache/x.log") << "changed";
  auto second = src.Resolve(op, s);
  EXPECT_NE(*second, *first);
  ASSERT_EQ(0, chmod((work_ + "/cache/x.log").c_str(), 0600));
  EXPECT_NE(*src.Resolve(op, s), *second);
  fs::rename(work_ + "/cache/x.log", work_ + "/cache/y.log");
  EXPECT_NE(*src.Resolve(op, s), *second);
}

// What a step sees of a file besides its bytes: an extended attribute alone (a capability set on
// a binary), or two names becoming one file, changes the key.
TEST_F(LocalSourceTest, DigestCoversExtendedAttributesAndHardLinks) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  LocalSource src(dir_);
  auto op = Op("w", R"(["cache/bundles"])");
  std::string b = work_ + "/cache/bundles/b.tar", c = work_ + "/cache/bundles/c.tar";
  std::ofstream(b) << "same";
  std::ofstream(c) << "same";
  auto plain = src.Resolve(op, s);
  ASSERT_TRUE(plain);
  ASSERT_EQ(0, setxattr(b.c_str(), "user.note", "v", 1, 0));
  auto with_attr = src.Resolve(op, s);
  EXPECT_NE(*with_attr, *plain);
  ASSERT_EQ(0, setxattr(b.c_str(), "user.note", "w", 1, 0));
  EXPECT_NE(*src.Resolve(op, s), *with_attr);
  ASSERT_EQ(0, removexattr(b.c_str(), "user.note"));
  EXPECT_EQ(*src.Resolve(op, s), *plain);

  ASSERT_EQ(0, unlink(c.c_str()));
  ASSERT_EQ(0, link(b.c_str(), c.c_str()));  // same bytes, modes and owners: only the identity differs
  auto linked = src.Resolve(op, s);
  EXPECT_NE(*linked, *plain);
  EXPECT_EQ(*src.Resolve(op, s), *linked);
}

// The tree loaded is the tree the key was computed from: a file that changes in between fails
// the load instead of filling the cache with content under another content's key.
TEST_F(LocalSourceTest, AFileChangedAfterItsKeyFailsTheLoad) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  LocalSource src(dir_);
  auto op = Op("w", R"(["templates"])");
  ASSERT_TRUE(src.Resolve(op, s));
  EXPECT_TRUE(src.Load(op, s, *sn_));
  std::ofstream(work_ + "/templates/t.tmpl") << "changed after the key";
  auto r = src.Load(op, s, *sn_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("changed"));
  ASSERT_TRUE(src.Resolve(op, s));
  EXPECT_TRUE(src.Load(op, s, *sn_));
}

// A later engine (a new source over the same database) takes the digests of files unchanged
// since, without reading them: a digest planted in the store for a file's exact stamp shows in
// its key, and the load, which reads the bytes, refuses them.
TEST_F(LocalSourceTest, DigestsOfSettledFilesAreKeptForLaterEngines) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  auto op = Op("w", R"(["templates"])");
  const std::string db = dir_ + "/cache.db";
  const std::string file = work_ + "/templates/t.tmpl";
  auto stamp_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return FileStamp::Of(st);
  };
  auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  // The moment the file was last changed, however long ago the fixture wrote it.
  auto at_its_change = [&] {
    struct stat st {};
    EXPECT_EQ(lstat(file.c_str(), &st), 0);
    const struct timespec& t = st.st_ctim;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };

  // Files read within their time stamp's tick may change again unseen: not kept.
  {
    auto store = SQLiteDigestStore::Open(db);
    ASSERT_TRUE(store) << store.error().Message();
    LocalSource src(dir_, store->get(), at_its_change);
    ASSERT_TRUE(src.Resolve(op, s));
    EXPECT_FALSE((*store)->Get(file, stamp_of(file)));
  }
  std::string key;
  {
    auto store = SQLiteDigestStore::Open(db);
    LocalSource src(dir_, store->get(), later);
    auto k = src.Resolve(op, s);
    ASSERT_TRUE(k);
    key = *k;
    EXPECT_TRUE((*store)->Get(file, stamp_of(file)));
  }
  {
    auto store = SQLiteDigestStore::Open(db);
    LocalSource src(dir_, store->get(), later);
    EXPECT_EQ(*src.Resolve(op, s), key);
    (*store)->Put({{file, stamp_of(file), "sha256:planted"}});
  }
  auto store = SQLiteDigestStore::Open(db);
  LocalSource src(dir_, store->get(), later);
  auto planted = src.Resolve(op, s);
  ASSERT_TRUE(planted);
  EXPECT_NE(*planted, key);
  auto load = src.Load(op, s, *sn_);
  ASSERT_FALSE(load);
  EXPECT_THAT(load.error().Message(), ::testing::HasSubstr("changed after the solve's key was computed"));
  // A changed stamp is never taken from the store.
  std::ofstream(file) << "templates/t.tmpl";
  LocalSource fresh(dir_, store->get(), later);
  EXPECT_EQ(*fresh.Resolve(op, s), key);
}

/// A store that keeps nothing and, asked for a file's digest, puts something else at its path:
/// what a client can do to its own directory between the listing and the read.
class SwappingStore final : public DigestStore {
 public:
  explicit SwappingStore(std::function<void(const std::string&)> swap) : swap_(std::move(swap)) {}
  std::optional<std::string> Get(const std::string& path, const FileStamp&) override {
    swap_(path);
    return std::nullopt;
  }
  void Put(const std::vector<Entry>&) override {}

 private:
  std::function<void(const std::string&)> swap_;
};

// A file swapped for a FIFO or a link while the key is computed fails the solve at once: it
// neither waits for a writer nor reads what the link points to.
TEST_F(LocalSourceTest, AFileSwappedBeforeItIsReadFailsAtOnce) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  std::ofstream(dir_ + "/outside") << "not the client's";
  const std::string file = work_ + "/other.txt";
  for (const std::string kind : {"fifo", "link"}) {
    std::ofstream(file) << "other";
    SwappingStore store([&](const std::string& path) {
      fs::remove(path);
      if (kind == "fifo") {
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
      } else {
        fs::create_symlink(dir_ + "/outside", path);
      }
    });
    LocalSource src(dir_, &store);
    auto resolved = std::async(std::launch::async, [&] { return src.Resolve(Op("w", R"(["other.txt"])"), s); });
    if (resolved.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << kind << ": the read waits for a writer";
      int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
      if (fd >= 0) close(fd);
    }
    auto r = resolved.get();
    ASSERT_FALSE(r) << kind;
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("changed while it was read")) << kind;
    fs::remove(file);
  }
}

// What is loaded is what the key was computed from in kind too: a file that became a FIFO, a
// link or a directory after its key fails the load (the file's own bytes are checked as copied).
TEST_F(LocalSourceTest, AnEntryOfAnotherKindAfterItsKeyFailsTheLoad) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  const std::string file = work_ + "/other.txt";
  for (const std::string kind : {"fifo", "link", "dir"}) {
    std::ofstream(file) << "other";
    LocalSource src(dir_);
    auto op = Op("w", R"(["other.txt"])");
    ASSERT_TRUE(src.Resolve(op, s)) << kind;
    fs::remove(file);
    if (kind == "fifo") {
      ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
    }
    if (kind == "link") fs::create_symlink(dir_ + "/outside", file);
    if (kind == "dir") fs::create_directory(file);
    auto r = src.Load(op, s, *sn_);
    ASSERT_FALSE(r) << kind << " loaded under the key of a file";
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("changed after the solve's key was computed")) << kind;
    // Its next key is that of what is there now, and loads.
    ASSERT_TRUE(src.Resolve(op, s)) << kind;
    EXPECT_TRUE(src.Load(op, s, *sn_)) << kind;
    fs::remove_all(file);
  }
}

// So is a selection that gained or lost an entry after its key.
TEST_F(LocalSourceTest, AnEntryAddedOrRemovedAfterTheKeyFailsTheLoad) {
  session::Session s;
  s.local_dirs["w"] = {work_, {}, {}};
  auto op = Op("w", R"(["cache/bundles"])");
  for (const std::string change : {"added", "removed"}) {
    LocalSource src(dir_);
    ASSERT_TRUE(src.Resolve(op, s)) << change;
    if (change == "added") std::ofstream(work_ + "/cache/bundles/new.tar") << "new";
    if (change == "removed") fs::remove(work_ + "/cache/bundles/b.tar");
    auto r = src.Load(op, s, *sn_);
    ASSERT_FALSE(r) << change << ": loaded under the key of another selection";
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("changed after the solve's key was computed")) << change;
    ASSERT_TRUE(src.Resolve(op, s)) << change;
    EXPECT_TRUE(src.Load(op, s, *sn_)) << change;
  }
}

TEST_F(LocalSourceTest, UnknownNameFails) {
  session::Session s;
  LocalSource src(dir_);
  auto r = src.Resolve(Op("nope"), s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("local source nope is not offered by the client"));
  Manager m;
  m.Register(std::make_unique<LocalSource>(dir_));
  EXPECT_TRUE(m.For("local://x"));
  auto img = m.For("docker-image://debian");
  ASSERT_FALSE(img);
  EXPECT_THAT(img.error().Message(), ::testing::HasSubstr("unsupported source"));
}

}  // namespace
}  // namespace platform::buildengine::source
