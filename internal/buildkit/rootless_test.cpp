// The re-execution: its command line, what it does in this process, and a real rootless solve by
// an unprivileged user that the test creates with subordinate ID ranges and removes afterwards.

#include "internal/buildkit/rootless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/buildkit/testing.h"
#include "pkg/cmd/cmd.h"
#include "platform/process/process.h"
#include "platform/testing/log.h"

namespace internal::buildkit {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
using ::testing::HasSubstr;

constexpr const char* kChildMessage =
    "BAKER_ROOTLESS_CHILD is set but the process is not running in a user namespace; unset this internal env var "
    "— it is set only by qkrctl's own unshare -r re-exec and must not be inherited or set manually";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReexecTest, TheCommandLineFollowsUnshareUnchanged) {
  EXPECT_EQ(buildReexecArgv("/usr/bin/unshare", "/opt/bin/kr", {"bake", "-f", "image.yaml", "--keepCache"}),
            (std::vector<std::string>{"/usr/bin/unshare", "-r", "-m", "--map-auto", "--", "/opt/bin/kr", "bake", "-f",
                                      "image.yaml", "--keepCache"}));
  EXPECT_EQ(buildReexecArgv("/bin/unshare", "/kr", {}),
            (std::vector<std::string>{"/bin/unshare", "-r", "-m", "--map-auto", "--", "/kr"}));
}

TEST(ReexecTest, AsRootOutsideANamespaceNothingIsReexecuted) {
  if (geteuid() != 0 || RunningInUserNS()) GTEST_SKIP() << "needs root in the initial user namespace";
  std::optional<std::string> old;
  if (const char* v = std::getenv(kRootlessChildEnv)) old = v;

  // Set by hand, the marker stops the bake at once.
  setenv(kRootlessChildEnv, "1", 1);
  EXPECT_TRUE(InUserNamespaceOrChild());
  auto st = EnsureRootless();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kChildMessage);

  // Empty counts as not set; as root the engine runs in the initial namespace, every time.
  setenv(kRootlessChildEnv, "", 1);
  EXPECT_FALSE(isRootlessChild());
  EXPECT_FALSE(InUserNamespaceOrChild());
  {
    platform::testing::CapturedLog log;
    EXPECT_TRUE(EnsureRootless());
    EXPECT_TRUE(EnsureRootless());
    EXPECT_THAT(
        log.str(),
        HasSubstr("level=INFO msg=\"rootless BuildKit: already root — running embedded controller "
                  "in the initial namespace, skipping unshare -r\""));
  }

  if (old) setenv(kRootlessChildEnv, old->c_str(), 1);
  else unsetenv(kRootlessChildEnv);
}

using testing::TestUser;

class RootlessSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a test user";
    for (const char* program : {"useradd", "usermod", "userdel", "runuser", "unshare", "newuidmap", "newgidmap", "runc"})
      if (!pkg::cmd::LookPath(program)) GTEST_SKIP() << "needs " << program << " on PATH";
    if (access("/usr/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs busybox-static";
    if (std::stoi(Slurp("/proc/sys/user/max_user_namespaces")) <= 0)
      GTEST_SKIP() << "the kernel allows no user namespaces (user.max_user_namespaces=0)";

    char tmpl[] = "/tmp/rootless-solve-XXXXXX";
    work_ = mkdtemp(tmpl);
    chmod(work_.c_str(), 0755);
    auto u = TestUser::Create(work_ + "/home");
    ASSERT_TRUE(u) << u.error().Message();
    user_ = std::move(*u);

    // The probe program, a busybox tree to run steps on and a home, all the user's.
    fs::copy_file(OZV_ROOTLESS_PROBE, work_ + "/probe");
    chmod((work_ + "/probe").c_str(), 0755);
    std::string rootfs = work_ + "/rootfs";
    fs::create_directories(rootfs + "/bin");
    fs::copy_file("/usr/bin/busybox", rootfs + "/bin/busybox");
    for (const char* applet : {"sh", "id", "cat", "echo"}) fs::create_symlink("busybox", rootfs + "/bin/" + applet);
    for (const char* d : {"dev", "proc", "sys", "etc"}) fs::create_directories(rootfs + "/" + d);
    for (const char* f : {"etc/resolv.conf", "etc/hosts"}) std::ofstream(rootfs + "/" + f);
    fs::create_directories(work_ + "/home");
    for (const auto& e : fs::recursive_directory_iterator(work_))
      ASSERT_EQ(lchown(e.path().c_str(), user_->uid, user_->gid), 0) << e.path();
    ASSERT_EQ(chown(work_.c_str(), user_->uid, user_->gid), 0);

    // Some environments (a chroot, a container without the right) refuse user namespaces to an
    // unprivileged user whatever the kernel settings say.
    auto probe = user_->Run(Env("/usr/bin:/bin"), {"unshare", "-r", "true"}, work_);
    ASSERT_TRUE(probe) << probe.error().Message();
    if (probe->exit_code != 0) GTEST_SKIP() << "an unprivileged user cannot create a user namespace here: " << probe->out;
  }

  void TearDown() override {
    user_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::vector<std::string> Env(const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"PATH=" + path, "HOME=" + work_ + "/home"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string work_;
  std::unique_ptr<TestUser> user_;
};

TEST_F(RootlessSolveTest, ReexecutesInAUserNamespaceAndSolvesWithRunc) {
  auto r = user_->Run(Env("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"),
                      {work_ + "/probe", "solve", work_, "--keepCache"}, work_);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string& out = r->out;
  ASSERT_EQ(r->exit_code, 0) << out;

  // The user's process, then the same program again inside the namespace, as root there. The
  // lock of the working directory passes to it, which takes it over instead of being locked out.
  EXPECT_THAT(out, HasSubstr("probe: uid=" + std::to_string(user_->uid) +
                             " child=unset userns=0\nprobe: work folder locked, handed on=0\n"));
  EXPECT_THAT(
      out, HasSubstr("probe: uid=0 child=set userns=1\nprobe: work folder locked, handed on=1\n"));
  EXPECT_THAT(out, HasSubstr("probe: argv=" + work_ + "/probe|solve|" + work_ + "|--keepCache\n"));
  EXPECT_THAT(out, HasSubstr("probe: ensured\n"));
  EXPECT_THAT(out, HasSubstr("rootless buildkit: snapshotter auto-selected"));
  EXPECT_THAT(out, HasSubstr("probe: solved\n"));

  // The step ran as root of a namespace whose root is the user, with the user's subordinate
  // range mapped behind it.
  EXPECT_EQ(Slurp(work_ + "/out/uid"), "0\n");
  EXPECT_EQ(Slurp(work_ + "/out/greeting"), "hello\n");
  std::istringstream map(Slurp(work_ + "/out/uid_map"));
  uint64_t inside = 1, outside = 0, length = 0;
  map >> inside >> outside >> length;
  EXPECT_EQ(inside, 0u);
  EXPECT_EQ(outside, user_->uid);
  EXPECT_EQ(length, 1u);
  map >> inside >> outside >> length;
  EXPECT_EQ(inside, 1u);
  EXPECT_EQ(outside, user_->first_subuid);
  EXPECT_EQ(length, 65535u);

  struct stat st;
  ASSERT_EQ(stat((work_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(work_ + "/state/cache.db"));
  EXPECT_TRUE(fs::exists(work_ + "/state/history.db"));
}

TEST_F(RootlessSolveTest, RefusalsReachTheUser) {
  // No unshare on the search path.
  auto r = user_->Run(Env(work_ + "/nowhere"), {work_ + "/probe", "ensure"}, work_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3) << r->out;
  EXPECT_THAT(r->out, HasSubstr("probe: ensure: rootless bake requires the 'unshare' binary on PATH; install "
                                "util-linux\n"));

  // The internal marker exported by hand in a normal shell.
  r = user_->Run(Env("/usr/bin:/bin", {"BAKER_ROOTLESS_CHILD=1"}), {work_ + "/probe", "ensure"}, work_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3) << r->out;
  EXPECT_THAT(r->out, HasSubstr(std::string("probe: ensure: ") + kChildMessage + "\n"));
}

}  // namespace
}  // namespace internal::buildkit
