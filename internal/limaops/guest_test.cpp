#include "internal/limaops/guest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "internal/limaops/stand_in.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"

namespace internal::limaops {
namespace {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using platform::testing::CapturedLog;
using testing::Slurp;
using testing::Spit;

// Skips its tests where the guest could not run. Everything a test creates lies under the base
// class's folders, which are set up before the skip is decided.
class GuestTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // Root needs no probe. For another user, unshare -r true succeeds only where the system lets
    // that user create a user namespace and appear as root in it, which chroot then accepts.
    if (geteuid() != 0 && platform::testing::RunShell("unshare -r true").status != 0)
      GTEST_SKIP() << "the stand-in's guest needs chroot: root or user namespaces";
  }
};

// Builds a request for vm1 with sudo and the work directory left at their defaults, which show up
// in limactl's words as no sudo and --workdir=. respectively. Tests change the returned value when
// they need another setting.
types::VMCommandExecutorSpecs Command(std::string command, std::vector<std::string> args = {}) {
  types::VMCommandExecutorSpecs s;
  s.VMName = "vm1";
  s.Command = std::move(command);
  s.Args = std::move(args);
  return s;
}

TEST_F(GuestTest, CommandsInTheGuest) {
  Running("vm1");
  // One request with the exact words limactl must receive, both output streams after trimming, and
  // the exit code.
  struct Row {
    const char* what;
    types::VMCommandExecutorSpecs specs;
    Words words;
    std::string out, err;
    int code;
  };
  // The word sudo goes between the instance name and the command, so which test is sent as shell
  // --workdir=. vm1 sudo which test.
  auto sudo = Command("which", {"test"});
  sudo.UseSudoInVM = true;
  auto in_tmp = Command("pwd");
  in_tmp.WorkDir = "/tmp";
  // The echo row shows that no shell reads the words on the way: $HOME; is not expanded, a b stays
  // one word and |x starts no pipe. The printf row writes spaces before out and two newlines after
  // it, and a padded err on the other stream; both must come back bare and unmixed.
  const std::vector<Row> rows = {
      {"sudo", sudo, {"shell", "--workdir=.", "vm1", "sudo", "which", "test"}, "/bin/test", "", 0},
      {"work directory", in_tmp, {"shell", "--workdir=/tmp", "vm1", "pwd"}, "/tmp", "", 0},
      {"exit code 3", Command("sh", {"-c", "exit 3"}), {"shell", "--workdir=.", "vm1", "sh", "-c", "exit 3"}, "", "",
       3},
      {"trimmed, streams apart", Command("sh", {"-c", "printf '  out\\n\\n'; echo ' err ' >&2"}),
       {"shell", "--workdir=.", "vm1", "sh", "-c", "printf '  out\\n\\n'; echo ' err ' >&2"}, "out", "err", 0},
      {"words stay words", Command("echo", {"$HOME;", "a b", "|x"}),
       {"shell", "--workdir=.", "vm1", "echo", "$HOME;", "a b", "|x"}, "$HOME; a b |x", "", 0},
      {"missing test", Command("test", {"-f", "/no/file"}), {"shell", "--workdir=.", "vm1", "test", "-f", "/no/file"},
       "", "", 1},
  };
  for (const auto& row : rows) {
    // Calls of earlier rows are still on record, and the exact comparison below allows just the
    // one call of this row.
    ForgetCalls();
    auto r = ExecuteVMCommand(&row.specs);
    ASSERT_TRUE(r) << row.what << ": " << r.error().Message();
    EXPECT_EQ(Calls(), std::vector<Words>{row.words}) << row.what;
    EXPECT_EQ(r->GetSpecsID(), "types.VMCommandExecutorSpecs");
    // The status says that the command was run, not that it succeeded: the rows with exit codes 3
    // and 1 are expected to give pass as well. The outcome of the command is in the exit code.
    EXPECT_EQ(r->GetStatus(), "pass");
    EXPECT_EQ(r->GetStdout(), row.out) << row.what;
    EXPECT_EQ(r->GetStderr(), row.err) << row.what;
    EXPECT_EQ(r->GetExitCode(), row.code) << row.what;
  }

  // A guest that is not running: limactl's refusal is the command's result.
  Limactl("stop vm1");
  auto stopped = Command("true");
  auto r = ExecuteVMCommand(&stopped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 1);
  EXPECT_EQ(r->Stderr, "FATA[0000] instance \"vm1\" is stopped, run `limactl start vm1` to start the instance");
}

// The child's environment is this process's own with the request's Env laid over it. The request
// names Z, REPLACED and A in that order, and they must arrive as A, REPLACED, Z.
TEST_F(GuestTest, EnvironmentAddedInNameOrder) {
  Running("vm1");
  // Puts an old value into this process's environment, so that the new one has to replace it.
  // Merely appending would leave two LIMAOPS_TEST_REPLACED entries and fail the comparison.
  platform::testing::ScopedEnv ours("LIMAOPS_TEST_REPLACED", "old");
  auto specs = Command("true");
  specs.Env = {{"LIMAOPS_TEST_Z", "z"}, {"LIMAOPS_TEST_REPLACED", "new"}, {"LIMAOPS_TEST_A", "a=b"}};
  ASSERT_TRUE(ExecuteVMCommand(&specs));
  auto env = LastEnv();
  std::vector<std::string> ours_seen;
  // Filtering keeps the order of LastEnv, which is part of what is compared. The value a=b has an
  // equals sign of its own, so only the first one separates name from value.
  for (const auto& e : env)
    if (e.starts_with("LIMAOPS_TEST_")) ours_seen.push_back(e);
  EXPECT_EQ(ours_seen, (std::vector<std::string>{"LIMAOPS_TEST_A=a=b", "LIMAOPS_TEST_REPLACED=new",
                                                 "LIMAOPS_TEST_Z=z"}));
  // The rest of our environment is still there.
  EXPECT_NE(std::find(env.begin(), env.end(), "LIMA_HOME=" + home().string()), env.end());
}

TEST_F(GuestTest, OutputOfTheGuestIsBounded) {
  Running("vm1");
  // The guest writes a little more than is kept (a guest writing without end is cut off the same
  // way rather than held in memory).
  auto flood = Command("sh", {"-c", "yes 0123456789abcdef0123456789abcde | head -c " + std::to_string(kMaxGuestOutput + 1)});
  // The expected message puts the limit at 67108864 bytes (64 MiB), so head lets 67108865 through,
  // the smallest output that is too large.
  auto flooded = ExecuteVMCommand(&flood);
  ASSERT_TRUE(flooded) << flooded.error().Message();
  // Going over the limit is a response, not an error. Stdout is dropped altogether instead of
  // being returned cut short, so a caller cannot take a part for the whole.
  EXPECT_EQ(flooded->ExitCode, 1);
  EXPECT_TRUE(flooded->Stdout.empty());
  EXPECT_NE(flooded->Stderr.find("output larger than 67108864 bytes"), std::string::npos) << flooded->Stderr.substr(0, 200);
}

// The cases build on each other and cannot be reordered freely: the forced signals come first,
// then limactl is replaced by a broken one, and at last PATH no longer leads to it.
TEST_F(GuestTest, CommandErrors) {
  auto none = ExecuteVMCommand(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), types::ErrVMCommandExecutorSpecsValidationFailed);

  auto empty = Command("");
  auto invalid = ExecuteVMCommand(&empty);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(),
            "rereviz/vm_command_executor: failed: rereviz/vm_command_executor_specs: validation failed\n"
            "rereviz/vm_command_executor_specs: command not provided");
  // Neither of the two refused requests started limactl, so validation comes before the program is
  // run.
  EXPECT_TRUE(Calls().empty());

  // limactl ended by a signal: no exit code (-1), and still no error.
  Fail("shell", "SIGTERM", "bye\n");
  auto term = Command("true");
  auto ended = ExecuteVMCommand(&term);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->ExitCode, -1);
  EXPECT_EQ(ended->Stderr, "bye");
  // A copy cut off by a signal gives -1 too, but its streams are passed on as they came: the
  // newline after bye is kept here and was trimmed from the command above.
  Fail("copy", "SIGTERM", "bye\n");
  types::VMCopySpecs into;
  into.VMName = "vm1";
  into.Sources = {"a"};
  into.Destination = "/tmp";
  auto cut = ExecuteCopyCommand(&into);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->ExitCode, -1);
  EXPECT_EQ(cut->Stderr, "bye\n");

  // A limactl that cannot be run at all is exit code 1, not an error.
  fs::remove(bin() / "limactl");
  // The file is present and executable, so it is found on PATH, yet it cannot start because its
  // interpreter does not exist. That separates this case from the limactl that is not found below.
  Spit(bin() / "limactl", "#!/no/such/interpreter\n");
  fs::permissions(bin() / "limactl", fs::perms::owner_all);
  auto cmd = Command("true");
  auto broken = ExecuteVMCommand(&cmd);
  ASSERT_TRUE(broken) << broken.error().Message();
  EXPECT_EQ(broken->ExitCode, 1);
  EXPECT_EQ(broken->Stdout + broken->Stderr, "");

  CapturedLog log;
  // No limactl lies directly in the scratch root, so from here to the end of the test each of the
  // three entry points must answer with its own not-found error.
  platform::testing::ScopedEnv path("PATH", root().c_str());
  auto missing = ExecuteVMCommand(&cmd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), types::ErrVMCommandExecutorLimactlNotFound);
  types::VMCopySpecs copy;
  copy.VMName = "vm1";
  copy.Sources = {"a"};
  copy.Destination = "/tmp";
  auto copy_missing = ExecuteCopyCommand(&copy);
  ASSERT_FALSE(copy_missing);
  EXPECT_EQ(copy_missing.error(), types::ErrVMCopyLimactlNotFound);
  EXPECT_NE(log.str().find("level=ERROR msg=\"limactl not found\" specsId=types.VMCopySpecs vmName=vm1"),
            std::string::npos)
      << log.str();
  // This test never started vm1, and still the missing limactl is what gets reported, ahead of
  // anything about the instance or its disk.
  auto disk_missing = CopyFileFromVMDisk("vm1", "/etc/os-release", (root() / "out").string());
  ASSERT_FALSE(disk_missing);
  EXPECT_EQ(disk_missing.error(), types::ErrVMManagerLimactlNotFound);
}

TEST_F(GuestTest, CopiesIntoTheGuest) {
  Running("vm1");
  Spit(root() / "a", "A");
  fs::create_directories(root() / "dir");
  Spit(root() / "dir" / "b", "B");
  const std::string a = (root() / "a").string(), dir = (root() / "dir").string();

  types::VMCopySpecs two;
  two.VMName = "vm1";
  two.Sources = {a, dir};
  two.Destination = "tmp";
  // Recursive is what adds -r, needed here because dir is a folder. The single-file copy below
  // leaves it unset and expects no such word.
  two.Recursive = true;
  auto r = ExecuteCopyCommand(&two);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Calls(), (std::vector<Words>{{"copy", "-r", a, dir, "vm1:/tmp"}}));
  EXPECT_EQ(r->GetSpecsID(), "types.VMCopySpecs");
  EXPECT_EQ(r->GetStatus(), "pass");
  EXPECT_EQ(r->GetExitCode(), 0);
  EXPECT_EQ(Slurp(home() / "vm1/root/tmp/dir/b"), "B");

  types::VMCopySpecs one;
  one.VMName = "vm1";
  one.Sources = {a};
  one.Destination = "/tmp/a";
  ForgetCalls();
  ASSERT_TRUE(ExecuteCopyCommand(&one));
  EXPECT_EQ(Calls(), (std::vector<Words>{{"copy", a, "vm1://tmp/a"}}));
  EXPECT_EQ(Slurp(home() / "vm1/root/tmp/a"), "A");

  // Reuses the request with a source that does not exist. The message of cp must arrive unchanged,
  // newline included, together with its exit code.
  one.Sources = {(root() / "missing").string()};
  auto failed = ExecuteCopyCommand(&one);
  ASSERT_TRUE(failed) << "a failed copy is a response";
  EXPECT_EQ(failed->Stdout, "");
  EXPECT_EQ(failed->Stderr, "cp: cannot stat '" + (root() / "missing").string() + "': No such file or directory\n");
  EXPECT_EQ(failed->ExitCode, 1);

  auto none = ExecuteCopyCommand(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), types::ErrVMCopySpecsValidationFailed);
  // An untouched request has no source. Its error has to match both the general copy failure and
  // the particular missing field, so callers can test for either.
  types::VMCopySpecs empty;
  auto invalid = ExecuteCopyCommand(&empty);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(errors::Is(invalid.error(), types::ErrVMCopyFailed));
  EXPECT_TRUE(errors::Is(invalid.error(), types::ErrVMCopySpecsSourceNotProvided));
}

// An ext4 disk that the disk tools take for an operating system, holding /var/log/x.json.
std::string MakeGuestDisk(const fs::path& at, const std::string& content) {
  // mkfs.ext4 -d fills the new file system from a folder, so nothing has to be mounted. The folder
  // stands beside the disk and is removed whether or not the tools succeed.
  const fs::path tree = at.string() + ".tree";
  Spit(tree / "etc/os-release", "ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  Spit(tree / "etc/fstab", "/dev/sda / ext4 defaults 0 1\n");
  fs::create_directories(tree / "bin");
  fs::copy_file("/usr/bin/busybox", tree / "bin/sh");
  Spit(tree / "var/log/x.json", content);
  // truncate makes a sparse file of 16 MiB, and -F lets mkfs.ext4 format it although it is no
  // block device.
  auto r = platform::testing::RunShell("truncate -s 16M " + at.string() + " && mkfs.ext4 -q -F -d " +
                                       tree.string() + " " + at.string());
  fs::remove_all(tree);
  // Empty means success, so a caller compares with an empty string and a failed assertion prints
  // what the tools said.
  return r.status == 0 ? "" : r.output;
}

class DiskCopyTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    // GTEST_SKIP in the base class returns from that SetUp only. Without this check the set-up
    // would carry on for a test that is already skipped.
    if (IsSkipped()) return;
    if (platform::testing::RunShell("command -v virt-copy-out && command -v mkfs.ext4").status != 0)
      GTEST_SKIP() << "needs virt-copy-out (libguestfs-tools) and mkfs.ext4";
    // The appliance's boot under KVM hangs on some nested hosts; emulation is slower but sure.
    if (!std::getenv("LIBGUESTFS_BACKEND_SETTINGS"))
      tcg_ = std::make_unique<platform::testing::ScopedEnv>("LIBGUESTFS_BACKEND_SETTINGS", "force_tcg");
  }
  // Keeps the setting in place for as long as the fixture lives. It stays null when the
  // environment already has a setting, which is then left alone.
  std::unique_ptr<platform::testing::ScopedEnv> tcg_;
};

TEST_F(DiskCopyTest, CopiesOutOfTheInstanceDisk) {
  for (const char* name : {"both", "diffonly", "none"}) {
    Spit(root() / "t.yaml", "images: []\n");
    // The instances are created but not started: the copy reads the disk file in the instance's
    // folder and needs no running guest.
    Limactl(std::string("create --name=") + name + " " + (root() / "t.yaml").string());
  }
  // "disk" wins over a "diffdisk" the tool could not read; "diffdisk" alone is used.
  ASSERT_EQ(MakeGuestDisk(home() / "both/disk", "{\"from\":\"disk\"}\n"), "");
  // This text is no disk image, so the copy for both could not succeed if diffdisk were chosen
  // over disk.
  Spit(home() / "both/diffdisk", "not a disk");
  ASSERT_EQ(MakeGuestDisk(home() / "diffonly/diffdisk", "{}"), "");

  // Each run of the real tool boots its own appliance; the two go side by side.
  auto both = std::async(std::launch::async,
                         [&] { return CopyFileFromVMDisk("both", "/var/log/x.json", (root() / "out1/sub").string()); });
  // Capturing by reference is sound even if an assertion leaves the test early: a future from
  // std::async waits for its task when destroyed, and that happens before the fixture goes away.
  auto missing = std::async(std::launch::async, [&] {
    return CopyFileFromVMDisk("diffonly", "/var/log/none.json", (root() / "out2").string());
  });

  auto none = CopyFileFromVMDisk("none", "/var/log/x.json", (root() / "out3").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "rereviz/vm_disk_copy: instance disk not found: none of [disk diffdisk] under " +
                                        (home() / "none").string());
  EXPECT_FALSE(fs::exists(root() / "out3")) << "made the destination before finding a disk";

  auto got = both.get();
  ASSERT_TRUE(got) << got.error().Message();
  // The destination names a folder, made together with its parents, and the answer is the path of
  // the file inside it: out1/sub gives out1/sub/x.json.
  EXPECT_EQ(*got, (root() / "out1/sub/x.json").string());
  EXPECT_EQ(Slurp(*got), "{\"from\":\"disk\"}\n");
  // The expected bits are 0700 + 0040 + 0010 = 0750, so others get no access to what was copied
  // out.
  EXPECT_EQ(fs::status(root() / "out1/sub").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  got = missing.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), types::ErrVMDiskCopyFailed));
  // The message is checked in two parts. The command line and exit status are fixed; of the tool's
  // own output after them, only the missing file's name is expected.
  const std::string head = "rereviz/vm_disk_copy: failed: virt-copy-out -a " + (home() / "diffonly/diffdisk").string() +
                           " /var/log/none.json: exit status 1, output: ";
  EXPECT_EQ(got.error().Message().substr(0, head.size()), head) << got.error().Message();
  EXPECT_NE(got.error().Message().find("none.json", head.size()), std::string::npos) << got.error().Message();
  EXPECT_TRUE(fs::is_directory(root() / "out2")) << "a failed copy keeps the destination";
}

TEST_F(GuestTest, DiskCopyFailsBeforeTheTool) {
  Running("vm1");
  Spit(home() / "vm1/disk", "x");
  // A regular file where a folder would be needed: file/out cannot be created below it, whoever
  // runs the test.
  Spit(root() / "file", "x");
  auto blocked = CopyFileFromVMDisk("vm1", "/var/log/x.json", (root() / "file/out").string());
  ASSERT_FALSE(blocked);
  // Without virt-copy-out installed the copy may fail for that reason instead, so the message
  // about the folder is checked only where the tool exists.
  if (platform::testing::RunShell("command -v virt-copy-out").status == 0) {
    const std::string head = "rereviz/vm_disk_copy: failed: create dest dir " + (root() / "file/out").string() + ": mkdir ";
    EXPECT_EQ(blocked.error().Message().substr(0, head.size()), head);
    EXPECT_TRUE(errors::Is(blocked.error(), types::ErrVMDiskCopyFailed));
  }
  auto ghost = CopyFileFromVMDisk("ghost", "/x", (root() / "out").string());
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().Message(), "rereviz/vm_manager: vm not found: ghost");

  // No virt-copy-out on PATH: only the stand-in's directory and the programs it needs.
  fs::create_directories(root() / "tools");
  for (const char* tool : {"bash", "cat", "date", "env", "mkdir", "head", "tail"}) {
    // The programs are looked up while PATH is still complete. The output is cut at its newline,
    // since a link target with the newline in it would name no file.
    auto where = platform::testing::RunShell(std::string("command -v ") + tool);
    ASSERT_EQ(where.status, 0) << tool;
    fs::create_symlink(where.output.substr(0, where.output.find('\n')), root() / "tools" / tool);
  }
  platform::testing::ScopedEnv path("PATH", (bin().string() + ":" + (root() / "tools").string()).c_str());
  auto no_tool = CopyFileFromVMDisk("vm1", "/var/log/x.json", (root() / "out").string());
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error(), types::ErrVMDiskCopyVirtCopyOutNotFound);
}

}  // namespace
}  // namespace internal::limaops
