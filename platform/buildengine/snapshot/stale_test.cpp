// The lock file of a snapshotter or state directory, as a damaged or hostile directory may hold
// it: a FIFO or a link where the file should be is refused at once, never waited on or followed.

#include "platform/buildengine/snapshot/stale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/testing.h"

namespace platform::buildengine::snapshot {
namespace {

namespace fs = std::filesystem;

TEST(StateLock, AFifoOrALinkAtTheLockIsRefusedWithoutWaitingOrFollowing) {
  struct Case {
    std::string name;
    std::string want;  // after "open <root>/lock: "
  } cases[] = {
      {"fifo", "not a regular file"},
      {"link to a file elsewhere", "is a symbolic link"},
      {"dangling link", "is a symbolic link"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::testing::TempDir dir("stale-lock");
    const std::string root = dir.path() + "/root", lock = root + "/" + kLockFile;
    const std::string elsewhere = dir.path() + "/elsewhere";
    fs::create_directories(root);
    if (tc.name == "fifo") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }
    if (tc.name == "link to a file elsewhere") {
      { std::ofstream(elsewhere) << "kept"; }
      fs::create_symlink(elsewhere, lock);
    }
    if (tc.name == "dangling link") fs::create_symlink(elsewhere, lock);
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
      const std::string want = "open " + lock + ": " + tc.want;
      return !taken && taken.error().Message() == want && !cleaned && !unheld &&
             unheld.error().Message() == want && !ran && !Held(root);
    });
    EXPECT_TRUE(run.ok);
    if (tc.name == "dangling link") {
      EXPECT_FALSE(fs::exists(elsewhere)) << "the lock was made through the link";
    }
    if (tc.name == "link to a file elsewhere") {
      std::string kept;
      std::ifstream(elsewhere) >> kept;
      EXPECT_EQ(kept, "kept");
    }
  }
}

}  // namespace
}  // namespace platform::buildengine::snapshot
