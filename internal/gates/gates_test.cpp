// The rootless decision and the seven gates over hosts made up in a temporary directory.

#include "internal/gates/gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "internal/buildkit/testing.h"
#include "platform/testing/log.h"

namespace internal::gates {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
using platform::testing::CapturedLog;
using ::testing::HasSubstr;

// The zero and negative cases and the preflight test compare against this one wording. Results are
// compared whole, so the gate has to produce it character for character.
constexpr char kUsernsRemedy[] =
    "host denies unprivileged user namespaces; ask the build-host owner to set sysctl user.max_user_namespaces to a "
    "positive integer (e.g. 63359)";
// The detail expected of gates 2 to 5 when the effective user id is 0 outside a user namespace.
constexpr char kRootText[] = "running as real root (euid 0); EnsureRootless skips unshare -r, gate not applicable";

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of GateResult itself. In the unnamed namespace it would not be found, and a failed comparison
// would print raw bytes.
void PrintTo(const GateResult& r, std::ostream* os) {
  *os << "{" << r.Name << ", " << String(r.Status) << ", \"" << r.Detail << "\", \"" << r.Remediation << "\"}";
}

namespace {

/// A host whose files live under a temporary root: a user "builder" (uid 1000) outside any user
/// namespace on kernel 6.8 with /dev/fuse, user namespaces allowed, subordinate ranges given,
/// and everything mounted without restricting options.
class GatesTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, hence the writable array and not a string
  // literal. Each test gets a directory of its own, so tests running side by side do not meet.
  void SetUp() override {
    char tmpl[] = "/tmp/gates-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Reset();
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Back to the ready host, in the same directory.
  void Reset() {
    // The children are removed but not dir_ itself, so its path stays the same and expected texts
    // built earlier from dir_ and state_ remain right. The state directory an earlier case left
    // behind goes too.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    host_ = Host();
    // Host paths begin with a slash and are appended to this as they are, so the root has none at
    // its end.
    host_.root = dir_ + "/host";
    host_.in_user_namespace = false;
    // Set by hand and not taken from the process, because with 0 the gates 2 to 5 would pass
    // without reading a file. The tests thus behave the same when run by root.
    host_.euid = 1000;
    host_.user = std::string("builder");
    // It lies beside the host tree, not in it: the gates use the state directory as given and do
    // not look for it below the host root. It is not made here, as making it is part of gate 7.
    state_ = dir_ + "/data/buildkit";
    Write("/proc/sys/user/max_user_namespaces", "63359\n");
    Write("/etc/subuid", "builder:100000:65536\n");
    Write("/etc/subgid", "builder:100000:65536\n");
    // The snapshotter gate takes the first two numbers, so this release reads as 6.8 and the rest
    // is ignored.
    Write("/proc/sys/kernel/osrelease", "6.8.0-31-generic\n");
    Write("/dev/fuse", "");
    // The second "/" is the mount point and the next field its options. This mount holds every
    // directory, so lookups fall back to it when a test adds no deeper one.
    Write("/proc/self/mountinfo", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n");
  }

  // Makes the parent directories and replaces an existing file. The temporary stream closes at the
  // end of its statement, so the data is in the file before a gate reads it.
  void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(host_.root + path).parent_path());
    std::ofstream(host_.root + path, std::ios::trunc) << data;
  }
  // Takes a file or a whole directory tree, and a path that does not exist is no error.
  void Remove(const std::string& path) { fs::remove_all(host_.root + path); }

  /// The result of the named gate.
  GateResult Gate(const std::string& name) {
    // All the gates run, not just the named one, so a call also has the effects of gate 7, which
    // makes the state directory.
    for (const auto& r : rootlessPreconditions(state_, host_))
      if (r.Name == name) return r;
    // A misspelt name yields a result with an empty name, which cannot equal an expected one, so
    // the test fails and does not pass unnoticed.
    return {};
  }

  std::string dir_;
  std::string state_;
  Host host_;
};

TEST(GateStatusTest, Texts) {
  EXPECT_EQ(String(GateStatus::Pass), "PASS");
  EXPECT_EQ(String(GateStatus::Warn), "WARN");
  EXPECT_EQ(String(GateStatus::Fail), "FAIL");
  // The enum has int as its fixed underlying type, so values outside the enumerators, here 3 and
  // -1, are well defined and have to reach the text for unknown ones.
  EXPECT_EQ(String(static_cast<GateStatus>(3)), "INVALID");
  EXPECT_EQ(String(static_cast<GateStatus>(-1)), "INVALID");
}

TEST(ResolveRootlessTest, FromTheFlagOnly) {
  // The variable belongs to the whole process and is put back at the end. Its text is copied
  // because setenv may invalidate the pointer; after that the pointer tells just whether the
  // variable was set.
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  // A known base makes the default state directory predictable: "/srv/data" gives
  // "/srv/data/buildkit".
  setenv("XDG_DATA_HOME", "/srv/data", 1);

  pkg::types::FeatureFlags off;
  // The flag is present with the value false, which has to count the same as a decision that was
  // never made.
  off.Flags = std::map<std::string, bool>{{pkg::types::FFRootlessBuildkit, false}};
  auto d = ResolveRootless(&off);
  EXPECT_FALSE(d.Enabled());
  EXPECT_EQ(d.StateDir(), "");
  EXPECT_EQ(d.String(), "rootless-buildkit: disabled");
  // Disabled, the preflight looks at nothing, even on a host where every gate would fail.
  Host nowhere;
  nowhere.root = "/nonexistent";
  EXPECT_TRUE(d.Preflight(nowhere));
  EXPECT_EQ(RootlessDecision().String(), "rootless-buildkit: disabled");

  pkg::types::FeatureFlags on;
  on.Flags = std::map<std::string, bool>{{pkg::types::FFRootlessBuildkit, true}};
  d = ResolveRootless(&on);
  EXPECT_TRUE(d.Enabled());
  EXPECT_EQ(d.StateDir(), "/srv/data/buildkit");
  EXPECT_EQ(d.String(), "rootless-buildkit: enabled, state-dir=/srv/data/buildkit");

  // Without a flag set the environment decides.
  setenv(pkg::types::FFRootlessBuildkit, "TRUE", 1);
  // The value is read without regard to this upper case, so "TRUE" switches the flag on.
  EXPECT_TRUE(ResolveRootless(nullptr).Enabled());
  // "yes" is not among the accepted words and reads as off, not as an error.
  setenv(pkg::types::FFRootlessBuildkit, "yes", 1);
  EXPECT_FALSE(ResolveRootless(nullptr).Enabled());
  // Removed so that later tests in this process do not find the flag set.
  unsetenv(pkg::types::FFRootlessBuildkit);

  // An unset variable and an empty one are different states, so one that was absent is removed
  // again and not set to "".
  if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST_F(GatesTest, AReadyHostPassesEveryGateInOrder) {
  auto results = rootlessPreconditions(state_, host_);
  // The order is part of what is checked: the first failure in it becomes the preflight error, so
  // moving a gate changes which problem a user is told about first.
  std::vector<GateResult> want = {
      {"running-in-userns", GateStatus::Pass, "RunningInUserNS=false (informational)", ""},
      {"user-namespaces", GateStatus::Pass, "user.max_user_namespaces=63359", ""},
      {"apparmor-userns", GateStatus::Pass, "not applicable (sysctl absent)", ""},
      {"unprivileged-userns-clone", GateStatus::Pass, "not applicable (sysctl absent)", ""},
      {"subuid-subgid", GateStatus::Pass, "subordinate UID/GID range present for \"builder\"", ""},
      {"snapshotter", GateStatus::Pass, "overlayfs (kernel 6.8 >= 5.11)", ""},
      {"state-dir", GateStatus::Pass, state_ + " writable, no ro/nosuid/nodev", ""},
  };
  EXPECT_EQ(results, want);
  EXPECT_FALSE(AnyFailed(results));
  // Gate 7 made the state directory and left no probe file behind.
  struct stat st;
  ASSERT_EQ(stat(state_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which have to admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(state_));
}

TEST_F(GatesTest, NamespaceAndRootSkipTheHostFiles) {
  // Nothing of gates 2 to 5 is there to read.
  for (const char* f : {"/proc/sys/user", "/etc"}) Remove(f);
  // Gate 5 would fail on this user if it asked for it, so its pass below shows that the lookup was
  // skipped.
  host_.user = errors::Fail(errors::New("no such user"));

  // The user id is still 1000 here, so being in a namespace is enough by itself to pass gates 2 to
  // 5.
  host_.in_user_namespace = true;
  auto results = rootlessPreconditions(state_, host_);
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0].Detail, "RunningInUserNS=true (informational)");
  // The list counts from 0, so indices 1 to 4 are gates 2 to 5.
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(results[i].Status, GateStatus::Pass) << results[i].Name;
    EXPECT_EQ(results[i].Detail, "already in a user namespace") << results[i].Name;
  }
  EXPECT_EQ(results[5].Detail, "overlayfs (kernel 6.8 >= 5.11)");  // gates 6 and 7 still run
  EXPECT_EQ(results[6].Status, GateStatus::Pass);

  host_.in_user_namespace = false;
  // The second way past the same gates: real root outside a namespace, told apart from the first
  // by its detail text.
  host_.euid = 0;
  results = rootlessPreconditions(state_, host_);
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(results[i], (GateResult{results[i].Name, GateStatus::Pass, kRootText, ""}));
  // The tree still lacks the files of gates 2 to 5, yet the preflight succeeds, because the
  // skipped gates count as passes.
  EXPECT_TRUE(rootlessPreflight(state_, host_));
}

TEST_F(GatesTest, EachGateOnTheHostsThatTripIt) {
  // The details name a file by its path on the host, while the wrapped system error shows where it
  // was really opened. Expected texts for read errors therefore need both forms.
  const std::string root = dir_ + "/host";
  const std::string usermod = "run: sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 builder";
  // One host that differs from the ready one in a single respect. The name in want also selects
  // the gate whose result is compared.
  struct Case {
    std::string title;
    // Run after Reset, so it edits the fresh host. Building the table changes nothing yet.
    std::function<void()> change;
    GateResult want;
  };
  // Hosts are broken with missing files, odd contents and directories or files of the wrong kind,
  // not with permission bits, which root would pass over. A value can be just a warning, as with
  // an unreadable AppArmor setting, while an absent one passes.
  const Case cases[] = {
      {"user namespaces: no sysctl", [&] { Remove("/proc/sys/user/max_user_namespaces"); },
       {"user-namespaces", GateStatus::Fail,
        "cannot read /proc/sys/user/max_user_namespaces: open " + root +
            "/proc/sys/user/max_user_namespaces: no such file or directory",
        "ensure the kernel supports user namespaces (CONFIG_USER_NS=y) and /proc/sys/user/max_user_namespaces is "
        "readable"}},
      {"user namespaces: garbage", [&] { Write("/proc/sys/user/max_user_namespaces", " lots\n"); },
       {"user-namespaces", GateStatus::Fail, "/proc/sys/user/max_user_namespaces has unparseable value \"lots\"",
        "ask the build-host owner to set sysctl user.max_user_namespaces to a positive integer (e.g. 63359)"}},
      {"user namespaces: zero", [&] { Write("/proc/sys/user/max_user_namespaces", "0\n"); },
       {"user-namespaces", GateStatus::Fail, "user.max_user_namespaces=0", kUsernsRemedy}},
      {"user namespaces: negative", [&] { Write("/proc/sys/user/max_user_namespaces", "-4"); },
       {"user-namespaces", GateStatus::Fail, "user.max_user_namespaces=-4", kUsernsRemedy}},
      {"apparmor restricts", [&] { Write("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1\n"); },
       {"apparmor-userns", GateStatus::Fail, "apparmor_restrict_unprivileged_userns=1",
        "Ubuntu AppArmor restricts unprivileged user namespaces; ask the host owner to set sysctl "
        "kernel.apparmor_restrict_unprivileged_userns=0"}},
      {"apparmor allows", [&] { Write("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "0\n"); },
       {"apparmor-userns", GateStatus::Pass, "apparmor_restrict_unprivileged_userns=0", ""}},
      {"apparmor unreadable",
       [&] { fs::create_directories(root + "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"); },
       {"apparmor-userns", GateStatus::Warn,
        "cannot read /proc/sys/kernel/apparmor_restrict_unprivileged_userns: read " + root +
            "/proc/sys/kernel/apparmor_restrict_unprivileged_userns: is a directory",
        ""}},
      {"debian clone off", [&] { Write("/proc/sys/kernel/unprivileged_userns_clone", "0\n"); },
       {"unprivileged-userns-clone", GateStatus::Fail, "unprivileged_userns_clone=0",
        "Debian restricts unprivileged user namespaces; ask the host owner to set sysctl "
        "kernel.unprivileged_userns_clone=1"}},
      {"debian clone on", [&] { Write("/proc/sys/kernel/unprivileged_userns_clone", "1"); },
       {"unprivileged-userns-clone", GateStatus::Pass, "unprivileged_userns_clone=1", ""}},
      {"subuid without subgid", [&] { Write("/etc/subgid", "other:100000:65536\n"); },
       {"subuid-subgid", GateStatus::Fail, "no subordinate ID range for \"builder\" in /etc/subgid", usermod}},
      {"a count of 0 is no range", [&] { Write("/etc/subuid", "builder:100000:0\n"); },
       {"subuid-subgid", GateStatus::Fail, "no subordinate ID range for \"builder\" in /etc/subuid", usermod}},
      {"numeric user id is not recognised", [&] { Write("/etc/subuid", "1000:100000:65536\n"); },
       {"subuid-subgid", GateStatus::Fail, "no subordinate ID range for \"builder\" in /etc/subuid", usermod}},
      {"comments, blanks, other users and odd lines around the entry",
       [&] {
         // The lines before the last two have to be passed over without an error: a comment, a
         // blank, a user whose name merely begins with "builder", four fields, one field. Either
         // of the last two, the indented one or the one with a count of 1, then gives the range.
         Write("/etc/subuid",
               "# ranges\n\nbuilders:1:5\nbuilder:1:2:3\nbuilder\n  builder:200000:65536  \nbuilder:300000:1\n");
       },
       {"subuid-subgid", GateStatus::Pass, "subordinate UID/GID range present for \"builder\"", ""}},
      {"no subuid file", [&] { Remove("/etc/subuid"); },
       {"subuid-subgid", GateStatus::Fail,
        "cannot read /etc/subuid: open " + root + "/etc/subuid: open " + root +
            "/etc/subuid: no such file or directory",
        "ensure /etc/subuid exists and is readable"}},
      {"unknown user", [&] { host_.user = errors::Fail(errors::New("user: unknown userid 1000")); },
       {"subuid-subgid", GateStatus::Fail, "cannot determine current user: user: unknown userid 1000",
        "the invoking user cannot be looked up on this host; fix the host's user database (/etc/passwd or the "
        "configured name service) so that the current user resolves"}},
      {"kernel 5.10 with fuse", [&] { Write("/proc/sys/kernel/osrelease", "5.10.0\n"); },
       {"snapshotter", GateStatus::Warn, "fuse-overlayfs (/dev/fuse present; kernel 5.10, overlayfs needs >= 5.11)",
        "for best performance run on kernel >= 5.11 so the overlayfs snapshotter is used"}},
      {"kernel 5.4 without fuse",
       [&] {
         // Versions compare number by number, not as text or as a decimal: 5.4 is older than 5.11
         // because 4 is less than 11. Without /dev/fuse the prediction falls from fuse-overlayfs
         // to native.
         Write("/proc/sys/kernel/osrelease", "5.4");
         Remove("/dev/fuse");
       },
       {"snapshotter", GateStatus::Warn, "native (kernel 5.4, no /dev/fuse) — correct but slow",
        "install fuse-overlayfs and ensure /dev/fuse exists, or use kernel >= 5.11, to avoid copy-based layering"}},
      {"unreadable release without fuse",
       [&] {
         // An unknown kernel version counts as too old for overlayfs. The gate predicts the slower
         // choice and warns, and the bake is not stopped.
         Remove("/proc/sys/kernel/osrelease");
         Remove("/dev/fuse");
       },
       {"snapshotter", GateStatus::Warn, "native (kernel version unknown, no /dev/fuse) — correct but slow",
        "install fuse-overlayfs and ensure /dev/fuse exists, or use kernel >= 5.11, to avoid copy-based layering"}},
      {"release without a minor", [&] { Write("/proc/sys/kernel/osrelease", "6\n"); },
       {"snapshotter", GateStatus::Warn, "fuse-overlayfs (/dev/fuse present; kernel version unknown, overlayfs needs >= 5.11)",
        "for best performance run on kernel >= 5.11 so the overlayfs snapshotter is used"}},
      {"state dir on nosuid,nodev",
       [&] {
         // Both mounts hold the state directory, and the one at "/data" is the longer match, so
         // its options count. The detail lists just the restricting ones, here nosuid and nodev,
         // and leaves out rw and relatime.
         Write("/proc/self/mountinfo", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                       "40 27 0:40 / " + dir_ + "/data rw,nosuid,nodev,relatime - tmpfs tmpfs rw\n");
       },
       {"state-dir", GateStatus::Fail, state_ + " mounted with nosuid,nodev",
        "relocate the BuildKit state dir to a mount without ro/nosuid/nodev (set XDG_DATA_HOME)"}},
      {"a deeper mount decides",
       [&] {
         // Three mounts hold the directory and the one at the directory itself is the longest, so
         // its rw overrides the ro,nosuid above it. The sibling ending in "x" is longer still but
         // does not hold the directory, so its ro,nodev must not count.
         Write("/proc/self/mountinfo", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                       "40 27 0:40 / " + dir_ + " ro,nosuid - tmpfs tmpfs rw\n"
                                       "41 40 0:41 / " + state_ + " rw,relatime - ext4 /dev/vdb rw\n"
                                       "42 40 0:42 / " + state_ + "x ro,nodev - tmpfs tmpfs rw\n");
       },
       {"state-dir", GateStatus::Pass, state_ + " writable, no ro/nosuid/nodev", ""}},
      {"read-only parent mount",
       [&] { Write("/proc/self/mountinfo", "40 27 0:40 / " + dir_ + " ro,relatime,nodev - tmpfs tmpfs ro\n"); },
       {"state-dir", GateStatus::Fail, state_ + " mounted with ro,nodev",
        "relocate the BuildKit state dir to a mount without ro/nosuid/nodev (set XDG_DATA_HOME)"}},
      {"no mount table", [&] { Remove("/proc/self/mountinfo"); },
       {"state-dir", GateStatus::Pass, state_ + " writable, no ro/nosuid/nodev", ""}},
      {"probe file cannot be written", [&] { fs::create_directories(state_ + "/.qkrctl-write-probe"); },
       {"state-dir", GateStatus::Fail,
        state_ + " is not writable: open " + state_ + "/.qkrctl-write-probe: not a regular file",
        "ensure the BuildKit state dir is writable and not mounted read-only"}},
      {"state dir cannot be made",
       [&] {
         // A regular file takes the place of the parent directory, so creation stops there and the
         // error names the parent, not the state directory.
         fs::create_directories(dir_);
         std::ofstream(dir_ + "/data") << "a file";
       },
       {"state-dir", GateStatus::Fail, "cannot create " + state_ + ": mkdir " + dir_ + "/data: not a directory",
        "choose a writable BuildKit state dir (set XDG_DATA_HOME) or fix permissions on the path"}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, since all the cases share the same line of comparison.
    SCOPED_TRACE(c.title);
    // Must come before the change, or a case would inherit what the previous one broke.
    Reset();
    c.change();
    EXPECT_EQ(Gate(c.want.Name), c.want);
  }
}

TEST_F(GatesTest, PreflightStopsAtTheFirstFailureAndLogsTheReport) {
  // Two gates will fail, this one and the one for subordinate ranges, and the snapshotter gate
  // will warn. That lets the test tell the first failure from the rest.
  Write("/proc/sys/user/max_user_namespaces", "0");
  Write("/etc/subgid", "");
  Remove("/proc/sys/kernel/osrelease");
  // Capturing starts before the gates run, so both the snapshotter warning and the report are
  // caught.
  CapturedLog log;
  // This decision takes its state directory from the environment's default, not from state_, so it
  // shows the path a real bake takes.
  RootlessDecision d = [] {
    pkg::types::FeatureFlags on;
    on.Flags = std::map<std::string, bool>{{pkg::types::FFRootlessBuildkit, true}};
    return ResolveRootless(&on);
  }();
  auto results = rootlessPreconditions(state_, host_);
  auto first = FirstFailure(results);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "user-namespaces");
  EXPECT_TRUE(AnyFailed(results));

  auto st = rootlessPreflight(state_, host_);
  ASSERT_FALSE(st);
  // The error is built from the first failing gate alone: its name in brackets, its detail, then
  // its remediation.
  EXPECT_EQ(st.error().Message(), std::string("rootless BuildKit preflight [user-namespaces]: "
                                              "user.max_user_namespaces=0 — ") + kUsernsRemedy);
  // The logger writes the report's line breaks as a backslash and an n, so the search is for those
  // two characters.
  EXPECT_THAT(log.str(), HasSubstr("level=DEBUG msg=\"Rootless BuildKit readiness\\n===="));
  // The second failure is missing from the error but present in the log, which shows that the
  // gates after the first failure still ran.
  EXPECT_THAT(log.str(), HasSubstr("[FAIL] subuid-subgid"));
  EXPECT_THAT(
      log.str(),
      HasSubstr("level=WARN msg=\"cannot determine kernel version for snapshotter prediction\" "
                "error=\"read kernel osrelease: open " +
                host_.root + "/proc/sys/kernel/osrelease: no such file or directory\""));

  // An enabled decision runs the same preflight on its own state directory.
  auto via_decision = d.Preflight(host_);
  ASSERT_FALSE(via_decision);
  EXPECT_THAT(via_decision.error().Message(), HasSubstr("[user-namespaces]"));
}

TEST_F(GatesTest, NoStateDirectoryIsOneFailure) {
  // Without a directory the host is not looked at: one result comes back in place of seven, though
  // this host would pass them all.
  auto results = rootlessPreconditions("", host_);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (GateResult{"state-dir", GateStatus::Fail, "no BuildKit state dir was provided to the gates",
                                    "this is a baker bug — the state dir must be resolved once by the caller"}));
  auto st = rootlessPreflight("", host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "rootless BuildKit preflight [state-dir]: no BuildKit state dir was provided to the gates — this is a "
            "baker bug — the state dir must be resolved once by the caller");
}

TEST(ReportTest, NamesPaddedAndRemediationsUnderTheDetails) {
  std::vector<GateResult> results = {
      {"snapshotter", GateStatus::Warn, "native (kernel 5.4, no /dev/fuse) — correct but slow", "install it"},
      {"state-dir", GateStatus::Pass, "/d writable, no ro/nosuid/nodev", ""},
      {"x", GateStatus::Fail, "bad", "fix"},
  };
  // The longest name, "snapshotter", has 11 characters. With 7 for "[WARN] " and 2 spaces after
  // the name, details start at column 20, so remediation lines are indented by 20 spaces. The rule
  // has 9 signs for the 9 letters of the title.
  EXPECT_EQ(Report("Readiness", results),
            "Readiness\n"
            "=========\n"
            "[WARN] snapshotter  native (kernel 5.4, no /dev/fuse) — correct but slow\n"
            "                    -> install it\n"
            "[PASS] state-dir    /d writable, no ro/nosuid/nodev\n"
            "[FAIL] x            bad\n"
            "                    -> fix\n");
  // An empty list still gives the title and its rule, and finding the widest name must cope with
  // having none.
  EXPECT_EQ(Report("T", {}), "T\n=\n");
}

TEST(SubordinateRangeTest, ReadFailures) {
  char tmpl[] = "/tmp/gates-subid-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto missing = subordinateRangePresent(dir + "/none", "u");
  ASSERT_FALSE(missing);
  // The path stands twice because the function puts its own "open" prefix before an error that
  // already names the file.
  EXPECT_EQ(missing.error().Message(),
            "open " + dir + "/none: open " + dir + "/none: no such file or directory");
  // A directory can be opened but not read, so this reaches the second stage, whose errors begin
  // with "scan" and not "open".
  auto directory = subordinateRangePresent(dir, "u");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "scan " + dir + ": read " + dir + ": is a directory");
  fs::remove_all(dir);
}

TEST(LiveHostTest, DescribesThisProcess) {
  // The assertions hold on any machine where the current user has a name. Whether the process is
  // in a user namespace depends on where the tests run, so that is not asserted.
  Host h = Host::Live();
  EXPECT_EQ(h.root, "/");
  EXPECT_EQ(h.euid, geteuid());
  ASSERT_TRUE(h.user) << h.user.error().Message();
  EXPECT_FALSE(h.user->empty());
}

}  // namespace
}  // namespace internal::gates
