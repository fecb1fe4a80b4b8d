/*
 * Runs Symlink() on a real directory tree below a scratch working directory, which works because
 * the path it changes is relative. One test walks through the kinds of entry that can be replaced
 * and compares the debug log to see which branch ran; the other brings about a failure at each
 * step and compares the message.
 */
#include "pkg/resolv/resolv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace pkg::resolv {
namespace {

namespace fs = std::filesystem;

// Works in a scratch working directory with DEBUG records collected.
class SymlinkTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so its remove_all("mount") never runs in the real
  // working directory.
  void SetUp() override { ASSERT_TRUE(cwd_.ok()); }
  platform::testing::TempDir dir_{"resolv"};
  // Declared after dir_ because it is built from its path; it is also destroyed before it.
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
  platform::testing::CapturedLog log_;
};

TEST_F(SymlinkTest, ReplacesWhateverIsThere) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string log;
  };
  const std::string created =
      "level=DEBUG msg=\"Checking for existing /etc/resolv.conf\"\n"
      "level=DEBUG msg=\"Creating symlink for /etc/resolv.conf\"\n";
  const std::string replaced =
      "level=DEBUG msg=\"Checking for existing /etc/resolv.conf\"\n"
      "level=DEBUG msg=\"Removing existing /etc/resolv.conf\"\n";
  const std::vector<Case> cases = {
      {"nothing", [] {}, created},
      {"regular file", [] { std::ofstream(kResolvConfPath) << "nameserver 1.1.1.1\n"; }, replaced},
      {"dangling link", [] { fs::create_symlink("/nowhere", kResolvConfPath); }, replaced},
      {"empty directory", [] { fs::create_directory(kResolvConfPath); }, replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("mount");
    fs::create_directories("mount/etc");
    c.prepare();
    // Drops earlier records, so the comparison sees only this call's.
    log_.str("");
    auto st = Symlink();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(fs::read_symlink(kResolvConfPath), "/run/systemd/resolve/stub-resolv.conf");
    EXPECT_EQ(log_.str(), c.log);
  }
}

TEST_F(SymlinkTest, Failures) {
  // Without mount/etc, lstat also reports ENOENT, which is taken as nothing to remove; the error
  // therefore comes from the symlink step.
  auto no_etc = Symlink();
  ASSERT_FALSE(no_etc);
  EXPECT_EQ(no_etc.error().Message(),
            "symlink /run/systemd/resolve/stub-resolv.conf mount/etc/resolv.conf: no such file "
            "or directory");

  // A directory with content is not emptied, unlike the empty one above, which is replaced.
  fs::create_directories("mount/etc/resolv.conf/inside");
  auto busy = Symlink();
  ASSERT_FALSE(busy);
  EXPECT_EQ(
      busy.error().Message(),
      "error cleaning up /etc/resolv.conf: remove mount/etc/resolv.conf: directory not empty");

  fs::remove_all("mount");
  // With a file in place of the directory, lstat fails with ENOTDIR instead of ENOENT, so the
  // check itself reports the error.
  std::ofstream("mount") << "not a directory";
  auto blocked = Symlink();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "error checking symlink for /etc/resolv.conf: lstat mount/etc/resolv.conf: not a "
            "directory");
}

}  // namespace
}  // namespace pkg::resolv
