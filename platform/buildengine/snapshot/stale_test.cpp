// The lock file of a snapshotter or state directory, as a damaged or hostile directory may hold
// it: a FIFO or a link where the file should be is refused at once, never waited on or followed.

#include "platform/buildengine/snapshot/stale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testing/planted.h"
#include "platform/testing/testing.h"

namespace platform::buildengine::snapshot {
namespace {

namespace fs = std::filesystem;

TEST(StateLock, AFifoOrALinkAtTheLockIsRefusedWithoutWaitingOrFollowing) {
  for (const auto& tc : platform::testing::kPlantedNodes) {
    SCOPED_TRACE(tc.name);
    platform::testing::TempDir dir("stale-lock");
    const std::string root = dir.path() + "/root", lock = root + "/" + kLockFile;
    const std::string elsewhere = dir.path() + "/elsewhere";
    fs::create_directories(root);
    ASSERT_TRUE(platform::testing::Plant(tc.kind, lock, elsewhere));
    // In a child with an alarm: a wait on the FIFO ends the child instead of the suite.
    const auto run = platform::testing::RunInChild([&] {
      ::alarm(20);
      bool cleaned = false, ran = false;
      auto taken = DirHold::Take(root, [&]() -> errors::Status {
        cleaned = true;
        return {};
      });
      auto unheld = WhileUnheld(root, [&]() -> errors::Status {
        ran = true;
        return {};
      });
      const std::string want = "open " + lock + ": " + tc.cause;
      return !taken && taken.error().Message() == want && !cleaned && !unheld &&
             unheld.error().Message() == want && !ran && !Held(root);
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(platform::testing::Disturbed(tc.kind, elsewhere), "");
  }
}

}  // namespace
}  // namespace platform::buildengine::snapshot
