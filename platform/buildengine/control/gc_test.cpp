// Garbage collection of the engine's state directory: what no record needs goes, records go by
// age and, oldest first, by the bytes their snapshots keep; nothing runs while a solve does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/snapshot/native.h"
#include "platform/testing/hold.h"

namespace platform::buildengine::control {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;

/// Holds the first status update until released: a solve that is still running.
class HeldSink final : public session::StatusSink {
 public:
  void Write(session::SolveStatus) override { hold_.Wait(); }
  void WaitEntered() { hold_.AwaitReached(); }
  void Release() { hold_.Release(); }

 private:
  ::platform::testing::Hold hold_;
};

class GcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/gc-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<Controller> Open(uint64_t max_bytes, std::chrono::seconds max_age = std::chrono::hours(1)) {
    Options o;
    o.gc_clock = [this] { return std::chrono::system_clock::now() + skew_; };
    o.state_dir = dir_ + "/state";
    o.snapshotter = "native";
    o.gc_max_bytes = max_bytes;
    o.gc_max_age = max_age;
    o.gc_interval = std::chrono::hours(1);
    auto c = Controller::Open(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  /// Solves a tree of one file of a MiB of c.
  errors::Result<SolveResponse> SolveMiB(Controller& c, char fill, session::StatusSink* sink = nullptr) {
    auto def = llb::Scratch().Mkfile("/f", 0644, std::string(kMiB, fill)).Marshal();
    session::Session s;
    s.status = sink;
    return c.Solve(*def, {}, s);
  }

  std::string dir_;
  std::chrono::hours skew_{0};
};

TEST_F(GcTest, OrphansGoAndTheOldestRecordsGoWhileOverTheBound) {
  auto c = Open(5 * kMiB / 2);
  ASSERT_TRUE(c);
  for (char fill : {'a', 'b', 'c'}) ASSERT_TRUE(SolveMiB(*c, fill));
  ASSERT_EQ(c->Cache().Records().size(), 3u);
  // What a crash between a step's commit and its record leaves.
  {
    auto sn = snapshot::NativeSnapshotter::Open(dir_ + "/state/snapshots/native");
    ASSERT_TRUE(sn);
    ASSERT_TRUE((*sn)->Prepare("orphan-active", ""));
    ASSERT_TRUE((*sn)->Commit("orphan", "orphan-active"));
  }

  auto r = c->CollectGarbage();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->records, 1u);
  EXPECT_EQ((*r)->snapshots, 2u);  // the orphan and the oldest record's tree
  EXPECT_GE((*r)->bytes_before, 3 * kMiB);
  EXPECT_LE((*r)->bytes_after, 5 * kMiB / 2);
  EXPECT_FALSE(fs::exists(dir_ + "/state/snapshots/native/snapshots/orphan"));
  EXPECT_EQ(c->Cache().Records().size(), 2u);
  // What is left still serves: the newest solves hit the cache, the oldest runs again.
  ASSERT_TRUE(SolveMiB(*c, 'c'));
  EXPECT_EQ(c->Cache().Records().size(), 2u);
  ASSERT_TRUE(SolveMiB(*c, 'a'));
  EXPECT_EQ(c->Cache().Records().size(), 3u);
}

TEST_F(GcTest, RecordsOlderThanTheAgeGo) {
  auto c = Open(0, std::chrono::hours(24));
  ASSERT_TRUE(c);
  ASSERT_TRUE(SolveMiB(*c, 'a'));
  auto r = c->CollectGarbage();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->records, 0u);
  skew_ = std::chrono::hours(25);
  r = c->CollectGarbage();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->records, 1u);
  EXPECT_EQ((*r)->snapshots, 1u);
  EXPECT_TRUE(c->Cache().Records().empty());
}

// A vertex whose source changed has a new key: its earlier result, and the source's, are
// superseded and go with their snapshots.
TEST_F(GcTest, ResultsSupersededByANewerKeyOfTheirVertexGo) {
  auto c = Open(0);
  ASSERT_TRUE(c);
  std::string ctx = dir_ + "/ctx";
  fs::create_directories(ctx);
  auto def = *llb::Local("ctx").Mkdir("/built", 0755).Marshal();
  session::Session s;
  s.local_dirs["ctx"] = {ctx, {}, {}};
  for (const char* content : {"first", "second"}) {
    std::ofstream(ctx + "/file") << content;
    ASSERT_TRUE(c->Solve(def, {}, s));
  }
  ASSERT_EQ(c->Cache().Records().size(), 4u);
  auto r = c->CollectGarbage();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->records, 2u);
  EXPECT_EQ((*r)->snapshots, 2u);
  EXPECT_EQ(c->Cache().Records().size(), 2u);
  ASSERT_TRUE(c->Solve(def, {}, s));  // the newest results still serve
  EXPECT_EQ(c->Cache().Records().size(), 2u);
}

TEST_F(GcTest, NothingIsCollectedWhileASolveRunsHereOrInAnotherEngine) {
  auto c = Open(1);  // a bound everything is over
  ASSERT_TRUE(c);
  HeldSink sink;
  std::thread solve([&] { EXPECT_TRUE(SolveMiB(*c, 'a', &sink)); });
  sink.WaitEntered();
  auto r = c->CollectGarbage();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  sink.Release();
  solve.join();
  ASSERT_EQ(c->Cache().Records().size(), 1u);

  auto other = Open(1);
  ASSERT_TRUE(other);
  r = c->CollectGarbage();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(c->Cache().Records().size(), 1u);
  other.reset();
  r = c->CollectGarbage();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(c->Cache().Records().empty());
}

}  // namespace
}  // namespace platform::buildengine::control
