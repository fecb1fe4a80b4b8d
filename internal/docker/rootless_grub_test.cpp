// The boot-loader configuration written inside the graph: its graphs pinned as canonical dumps,
// and its three scripts run for real in RUN steps of the stub root, with stand-ins for
// grub-mkimage and blkid that log their argument vectors. Every generated grub.cfg must pass the
// host's grub-script-check. Set OZV_UPDATE_GOLDEN=1 to rewrite testdata/*.dump; review the diff.

#include "internal/docker/rootless_grub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/docker/sysprep.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/texts.h"
#include "platform/testing/testing.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::HasSubstr;
using testing::Dir;
using testing::File;
using testing::StandIn;

// The graph tests only marshal states built on this reference and never pull it, so no registry
// has to answer; names under .invalid are reserved and resolve nowhere.
constexpr const char* kGrubGoldenImage = "registry.invalid/stub/os:golden";

// Every field is set, so each optional step and parameter shows up in what is rendered. The word
// quiet also stands in the default settings of GrubRoot, and the expected Ubuntu kernel line
// carries it twice: extra parameters are appended, not merged.
const RootlessGRUBIdentity kFull{.RootID = "UUID=1111-root",
                                 .RootFstype = "ext4",
                                 .BootUUID = "2222-boot",
                                 .KernelParameters = {"console=ttyS0,115200n8", "quiet"},
                                 .Fstab = "# fstab of the image\n"};
// Type, parameters and fstab stay empty, the inputs for which a renderer has to leave something
// out. In the Lumora kernel line the missing type shows as two blanks after $rootpartition.
const RootlessGRUBIdentity kBare{.RootID = "UUID=1111-root", .BootUUID = "2222-boot"};

// A marshal failure is recorded here without ending the test and yields an empty string, so the
// remaining cases still run. The added newline lets the golden files end in one.
std::string GrubGraphDump(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

TEST(RootlessGRUBTest, GraphsMatchTheirPinnedDumps) {
  // In update mode each golden file is written first and then compared with what was just written,
  // so such a run passes and a change shows only in the diff of testdata.
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  const struct {
    const char* file;
    llb::State (*render)(const llb::State&, const RootlessGRUBIdentity&);
    // Refers to the constants at namespace scope, which outlive the table, so no identity is
    // copied.
    const RootlessGRUBIdentity& id;
  } cases[] = {
      {"lumora_rootless_grub.dump", renderLumoraRootlessGRUB, kFull},
      {"lumora_rootless_grub_bare.dump", renderLumoraRootlessGRUB, kBare},
      {"ubuntu_rootless_grub.dump", renderUbuntuRootlessGRUB, kFull},
      {"ubuntu_rootless_grub_bare.dump", renderUbuntuRootlessGRUB, kBare},
  };
  for (const auto& c : cases) {
    std::string got = GrubGraphDump(c.render(llb::Image(kGrubGoldenImage), c.id));
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / c.file;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it back.
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden)) << c.file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

TEST(RootlessGRUBTest, ExtraCmdlineAndFstab) {
  EXPECT_EQ(kFull.extraCmdline(), "console=ttyS0,115200n8 quiet");
  EXPECT_EQ(kBare.extraCmdline(), "");
  // An empty fstab adds no step: the image keeps its own.
  EXPECT_EQ(GrubGraphDump(writeFstab(llb::Image(kGrubGoldenImage), kBare)), GrubGraphDump(llb::Image(kGrubGoldenImage)));
  // For an OS without wrapper paths the graph must equal that of the plain image, without even a
  // step that makes a directory.
  EXPECT_EQ(GrubGraphDump(writeEFIWrapper("rhel", "x", llb::Image(kGrubGoldenImage))), GrubGraphDump(llb::Image(kGrubGoldenImage)));
}

TEST(RootlessGRUBTest, ScriptsPassBashAndShellcheck) {
  const std::pair<const char*, std::string_view> scripts[] = {
      {"mk-setup-grub.sh", texts::kMkSetupGrub},
      {"mk-grub-cfg-rootless.sh", texts::kMkGrubCfgRootless},
      {"mk-efi-image-rootless.sh", texts::kMkEfiImageRootless},
  };
  platform::oci::testing::TempDir dir;
  for (const auto& [name, text] : scripts) {
    std::string path = dir.Write(name, text);
    // With -n bash parses the script and runs nothing, so neither the tools nor the paths it uses
    // have to exist on the host.
    auto bash = platform::testing::RunShell("bash -n " + path);
    EXPECT_EQ(bash.status, 0) << name << ": " << bash.output;
    // shellcheck is optional on the host: where it is absent the loop moves on, and the syntax
    // check above has still covered the script.
    if (system("command -v shellcheck >/dev/null") != 0) continue;
    auto check = platform::testing::RunShell("shellcheck " + path);
    EXPECT_EQ(check.status, 0) << name << ": " << check.output;
  }
}

/// An Ubuntu-like /boot, /etc/default/grub with drop-ins, GRUB's module directory and the
/// stand-ins; also kept under /fixture so a case can start from it again.
std::vector<testing::LayerEntry> GrubRoot() {
  std::vector<testing::LayerEntry> out = testing::HostPrograms({"/usr/bin/sort"});
  // Shifts through the arguments one at a time; when the first is -o, the second is the output
  // path. It writes a line there, or an empty file while /stub/empty-image exists, which is how a
  // case provokes the script's check of the result.
  const std::string mkimage =
      "out=; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
      "if [ -e /stub/empty-image ]; then : >\"$out\"; else echo EFI-IMAGE >\"$out\"; fi";
  // Plain text order would put 6.8.0-49 after 6.8.0-100, since 4 sorts after 1, so these two
  // kernels tell a version sort from a lexical one. The drop-ins do the reverse: 10-first sets the
  // value and 9-second appends to it, so lexical order gives "first second", while numeric order
  // would leave only "first". README lacks the .cfg ending; reading it would put "never" on the
  // kernel line.
  std::vector<testing::LayerEntry> tree = {
      Dir("boot"),
      File("boot/vmlinuz-6.8.0-49-generic", "k49"),
      File("boot/vmlinuz-6.8.0-100-generic", "k100"),
      File("boot/initrd.img-6.8.0-49-generic", "i49"),
      File("boot/initrd.img-6.8.0-100-generic", "i100"),
      Dir("etc/default"),
      // Read as shell: a literal $tuned_params stays one, and unset names do no harm.
      File("etc/default/grub", "GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash \\$tuned_params\"\n"
                               "GRUB_DISTRIBUTOR=$UNSET_BY_ANYONE\n"),
      Dir("etc/default/grub.d"),
      File("etc/default/grub.d/10-first.cfg", "GRUB_CMDLINE_LINUX=\"first\"\n"),
      File("etc/default/grub.d/9-second.cfg", "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX second\"\n"),
      File("etc/default/grub.d/README", "GRUB_CMDLINE_LINUX=never\n"),
      Dir("usr/lib/grub/x86_64-efi"),
      File("usr/lib/grub/x86_64-efi/normal.mod", "mod"),
      File("usr/lib/grub/x86_64-efi/fs.lst", "ext2\n"),
  };
  // Each entry goes in twice, first at its own path and then below fixture/:
  // boot/vmlinuz-6.8.0-49-generic is also stored as fixture/boot/vmlinuz-6.8.0-49-generic. The
  // loop changes the tree itself, which is not used afterwards.
  for (auto& e : tree) {
    out.push_back(e);
    e.path = "fixture/" + e.path;
    out.push_back(e);
  }
  // Parent directories that the prefixed copies need and the tree does not name: it has
  // etc/default, for example, but no entry for etc.
  out.push_back(Dir("fixture"));
  out.push_back(Dir("fixture/etc"));
  out.push_back(Dir("fixture/usr"));
  out.push_back(Dir("fixture/usr/lib"));
  out.push_back(Dir("fixture/usr/lib/grub"));
  out.push_back(Dir("usr/lib/grub"));
  out.push_back(StandIn("/usr/bin/grub-mkimage", mkimage));
  // In "blkid -s UUID -o value DEVICE" the fifth argument is the device. /dev/nouuid makes the
  // test true, so nothing is printed and the status is still 0; another device gets the fixed
  // UUID.
  out.push_back(StandIn("/usr/sbin/blkid", "[ \"$5\" = /dev/nouuid ] || echo 0f1e-from-blkid"));
  return out;
}

/// grub-script-check of the host over text; empty when it passes.
std::string GrubScriptCheck(const std::string& text) {
  // The directory lives until the function returns, so the file is there while the checker reads
  // it. Standard error is folded into the output, which then becomes the text of the failed
  // expectation.
  platform::oci::testing::TempDir dir;
  auto r = platform::testing::RunShell("grub-script-check " + dir.Write("grub.cfg", text) + " 2>&1");
  return r.status == 0 ? "" : r.output;
}

// Each test gets its own engine and an image of two layers, the stub root below and GrubRoot above
// it. Missing tools skip the test and a failed start or push fails it; in both cases SetUp returns
// early and the test body does not run, so a body can rely on env_ and image_.
class RootlessGRUBSolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (system("command -v grub-script-check >/dev/null") != 0) GTEST_SKIP() << "needs grub-script-check (grub-common)";
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
    auto ref = env_->Push("grub", {testing::StubRoot(), GrubRoot()});
    ASSERT_TRUE(ref) << ref.error().Message();
    image_ = llb::Image(*ref);
  }
  std::unique_ptr<testing::StubEngine> env_;
  // Holds the empty state until SetUp has pushed the image and replaces it.
  llb::State image_ = llb::Scratch();
};

// Ends inside the open menu entry, so a test appends the linux line, the initrd line and the
// closing brace. GRUB's ext2 module also reads ext3 and ext4.
const char kUbuntuCfgHead[] =
    "# Generated by the image baker's rootless pipeline: the disk was assembled without block\n"
    "# devices, so this file names the kernel, the initrd and the root itself.\n"
    "# Do not regenerate it with grub-mkconfig.\n"
    "set default=0\n"
    "set timeout=5\n"
    "insmod part_gpt\n"
    "insmod ext2\n"
    "menuentry 'Ubuntu' {\n";

TEST_F(RootlessGRUBSolveTest, UbuntuStepsWriteConfigurationWrappersAndBootImage) {
  // A single solve runs the fstab, configuration, wrapper and boot image steps; the checks below
  // read the resulting file tree.
  auto tree = env_->Solve(renderUbuntuRootlessGRUB(image_, kFull));
  ASSERT_TRUE(tree) << tree.error().Message();
  const auto& t = *tree;
  EXPECT_EQ(t.at("etc/fstab").data, "# fstab of the image\n");
  EXPECT_EQ(t.at("etc/fstab").mode, S_IFREG | 0644);
  // The highest version by version sort; drop-ins in lexical order ("10-" before "9-"); the
  // extra parameters last.
  EXPECT_EQ(t.at("boot/grub/grub.cfg").data,
            std::string(kUbuntuCfgHead) +
                "\tlinux /vmlinuz-6.8.0-100-generic root=UUID=1111-root ro first second quiet splash $tuned_params "
                "console=ttyS0,115200n8 quiet\n"
                "\tinitrd /initrd.img-6.8.0-100-generic\n"
                "}\n");
  for (const char* p : {"boot/efi/EFI/ubuntu/grub.cfg", "boot/efi/EFI/BOOT/grub.cfg"}) {
    ASSERT_TRUE(t.contains(p)) << p;
    // The wrapper finds the boot file system by kFull.BootUUID and makes it the root. Paths are
    // therefore relative to /boot: /boot/grub appears as ($root)/grub, just as the kernel line
    // names /vmlinuz without /boot.
    EXPECT_EQ(t.at(p).data,
              "search --no-floppy --fs-uuid --set=root 2222-boot\nset prefix=($root)/grub\nexport prefix\n"
              "configfile $prefix/grub.cfg\n");
    EXPECT_EQ(t.at(p).mode, S_IFREG | 0644) << p;
    EXPECT_EQ(GrubScriptCheck(t.at(p).data), "") << p;
  }
  EXPECT_EQ(t.at("boot/efi/EFI").mode, S_IFDIR | 0755);
  // The call log below holds one grub-mkimage run, whose output is BOOTX64.EFI, so grubx64.efi has
  // to get its content from that same image.
  EXPECT_EQ(t.at("boot/efi/EFI/BOOT/BOOTX64.EFI").data, "EFI-IMAGE\n");
  EXPECT_EQ(t.at("boot/efi/EFI/ubuntu/grubx64.efi").data, "EFI-IMAGE\n");
  // GRUB loads modules from the platform directory below its prefix. The wrapper sets the prefix
  // to ($root)/grub, so they must lie in /boot/grub/x86_64-efi.
  EXPECT_EQ(t.at("boot/grub/x86_64-efi/normal.mod").data, "mod");
  EXPECT_EQ(t.at("boot/grub/x86_64-efi/fs.lst").data, "ext2\n");
  // The whole log is compared, which pins the list and order of built-in modules and also shows
  // that blkid was not asked for this root.
  EXPECT_EQ(testing::Calls(t),
            "grub-mkimage -d /usr/lib/grub/x86_64-efi -p /EFI/BOOT -o /boot/efi/EFI/BOOT/BOOTX64.EFI -O x86_64-efi "
            "part_gpt fat ext2 normal linux search search_fs_uuid configfile echo test all_video gzio efi_gop efi_uga\n");
  EXPECT_EQ(GrubScriptCheck(t.at("boot/grub/grub.cfg").data), "");
}

TEST_F(RootlessGRUBSolveTest, UbuntuScriptFailuresGiveTheirMessages) {
  // One row is one damaged root: name becomes the file name under /results, setup is shell run on
  // a fresh copy of the fixture, run is the script call, and status and err are what it must give.
  struct Case {
    const char* name;
    const char* setup;
    const char* run;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"no-params", "", "/tmp/cfg.sh UUID=1111-root ''", 0, ""},
      {"no-kernel", "rm /boot/vmlinuz-*", "/tmp/cfg.sh UUID=r ''", 1,
       "mk-grub-cfg-rootless.sh: no kernel found under /boot/vmlinuz-*\n"},
      {"no-initrd", "rm /boot/initrd.img-*", "/tmp/cfg.sh UUID=r ''", 1,
       "mk-grub-cfg-rootless.sh: no initrd found under /boot/initrd.img-*\n"},
      {"no-defaults", "rm -r /etc/default", "/tmp/cfg.sh UUID=r 'a b'", 0, ""},
      {"no-module-dir", "rm -r /usr/lib/grub/x86_64-efi", "/tmp/efi.sh x86_64-efi", 1,
       "mk-efi-image-rootless.sh: no GRUB module directory at /usr/lib/grub/x86_64-efi\n"},
      {"other-target", "mkdir -p /usr/lib/grub/arm64-efi", "/tmp/efi.sh arm64-efi", 1,
       "mk-efi-image-rootless.sh: unsupported install target 'arm64-efi'\n"},
      {"no-mkimage", "rm /usr/bin/grub-mkimage", "/tmp/efi.sh x86_64-efi", 1,
       "mk-efi-image-rootless.sh: grub-mkimage not found on PATH\n"},
      {"empty-image", "touch /stub/empty-image", "/tmp/efi.sh x86_64-efi", 1,
       "mk-efi-image-rootless.sh: grub-mkimage produced an empty or missing /boot/efi/EFI/BOOT/BOOTX64.EFI\n"},
  };
  // All cases share one bash program in a single RUN step. A script failing directly in a step
  // would end the solve, so the driver stores each status in a file and goes on.
  std::string driver = "mkdir -p /results\n";
  for (const auto& c : cases) {
    // Restores what an earlier case may have removed, then damages, runs and records. For
    // no-kernel that leaves "1" in no-kernel.status and the message in no-kernel.err. Removing
    // /boot first keeps an older grub.cfg from being copied as this case's result, and the closing
    // "|| true" lets a case without one pass.
    driver += std::string("rm -rf /boot /etc/default /usr/lib/grub /stub/empty-image && mkdir -p /usr/lib/grub && ") +
              "cp -a /fixture/boot / && cp -a /fixture/etc/default /etc/ && cp -a /fixture/usr/lib/grub/. /usr/lib/grub/ && "
              "cp /fixture/grub-mkimage /usr/bin/grub-mkimage\n" + c.setup + "\n" + c.run + " 2>/results/" + c.name +
              ".err; echo $? >/results/" + c.name + ".status; cp /boot/grub/grub.cfg /results/" + c.name +
              ".cfg 2>/dev/null || true\n";
  }
  // The scripts are called directly instead of through the renderer, so a case can choose the
  // arguments. grub-mkimage is saved to /fixture before the driver starts, because no-mkimage
  // deletes it and the next case needs it back.
  auto state = image_.Mkfile("/tmp/cfg.sh", 0755, std::string(texts::kMkGrubCfgRootless))
                   .Mkfile("/tmp/efi.sh", 0755, std::string(texts::kMkEfiImageRootless))
                   .Run("cp /usr/bin/grub-mkimage /fixture/grub-mkimage")
                   .Root()
                   .Run(llb::RunOptions{.args = {"bash", "-c", driver}})
                   .Root();
  auto tree = env_->Solve(state);
  ASSERT_TRUE(tree) << tree.error().Message();
  for (const auto& c : cases) {
    std::string base = std::string("results/") + c.name;
    EXPECT_EQ(tree->at(base + ".status").data, std::to_string(c.status) + "\n") << c.name;
    std::string err = tree->at(base + ".err").data;
    // Standard error is compared in full, so a stray shell message, such as one about an unset
    // variable, fails a case that is expected to succeed.
    EXPECT_EQ(err, c.err) << c.name;
  }
  // Without extra parameters no trailing blank; without /etc/default the two settings are empty.
  EXPECT_EQ(tree->at("results/no-params.cfg").data,
            std::string(kUbuntuCfgHead) +
                "\tlinux /vmlinuz-6.8.0-100-generic root=UUID=1111-root ro first second quiet splash $tuned_params\n"
                "\tinitrd /initrd.img-6.8.0-100-generic\n}\n");
  // The three blanks after ro come from two empty settings: a blank before each of them and one
  // before the extra parameters "a b".
  EXPECT_THAT(tree->at("results/no-defaults.cfg").data,
              HasSubstr("\tlinux /vmlinuz-6.8.0-100-generic root=UUID=r ro   a b\n"));
  for (const char* c : {"no-params", "no-defaults"})
    EXPECT_EQ(GrubScriptCheck(tree->at(std::string("results/") + c + ".cfg").data), "") << c;
}

TEST_F(RootlessGRUBSolveTest, AFailingScriptFailsTheFinalSolveWithItsMessageInTheBuildLog) {
  platform::oci::testing::TempDir work;
  // The request below names cache as a local source, so the directory is made and the working
  // directory set to its parent.
  fs::create_directories(work.path() + "/cache");
  testing::ScopedCwd cwd(work.path());
  FinalSolveRequest req;
  // Both kernels are removed in the graph itself, so the configuration script reaches its check
  // for a kernel and fails during the solve.
  req.state = renderUbuntuRootlessGRUB(
      image_.Rm("/boot/vmlinuz-6.8.0-49-generic").Rm("/boot/vmlinuz-6.8.0-100-generic"), kBare);
  req.archive_name = "ubuntu-final.tar";
  req.os_name = "ubuntu";
  req.output_dir = work.path();
  req.local_sources = {"cache"};
  ::testing::internal::CaptureStderr();
  auto st = RunSysPrep(env_->Ctx(), req);
  // The capture is ended before the assertion, which may leave the test early.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("error building final ubuntu state: "));
  EXPECT_THAT(log, HasSubstr("mk-grub-cfg-rootless.sh: no kernel found under /boot/vmlinuz-*"));
}

TEST_F(RootlessGRUBSolveTest, LumoraRootFromTypeIdentityOrDevice) {
  struct Case {
    const char* name;
    RootlessGRUBIdentity id;
    const char* rootpartition;
    const char* linux_line;
  };
  // A given file-system type decides first: kFull holds UUID=1111-root, yet its root becomes
  // PARTLABEL=Root with rootfstype=ext4. Without a type, a UUID= or PARTLABEL= identity is used as
  // it stands, and a device path is turned into the UUID that blkid prints, or kept when it prints
  // none.
  const Case cases[] = {
      {"fstype", kFull, "PARTLABEL=Root",
       "  linux /$lumora_linux root=$rootpartition rootfstype=ext4 $lumora_cmdline $systemd_cmdline audit=1 "
       "console=ttyS0,115200n8 quiet"},
      {"uuid", kBare, "UUID=1111-root", "  linux /$lumora_linux root=$rootpartition  $lumora_cmdline $systemd_cmdline audit=1"},
      {"partlabel", {.RootID = "PARTLABEL=Data", .BootUUID = "2222-boot"}, "PARTLABEL=Data",
       "  linux /$lumora_linux root=$rootpartition  $lumora_cmdline $systemd_cmdline audit=1"},
      {"device", {.RootID = "/dev/sda3", .BootUUID = "2222-boot", .KernelParameters = {"a=1"}}, "UUID=0f1e-from-blkid",
       "  linux /$lumora_linux root=$rootpartition  $lumora_cmdline $systemd_cmdline audit=1 a=1"},
      {"device-without-uuid", {.RootID = "/dev/nouuid", .BootUUID = "2222-boot"}, "/dev/nouuid",
       "  linux /$lumora_linux root=$rootpartition  $lumora_cmdline $systemd_cmdline audit=1"},
  };
  // The cases are chained into one state and solved once. Each moves its grub.cfg to /results
  // under its own name, so the next starts without one. Only the first has an fstab; finding it at
  // the end shows that the four empty ones left it alone.
  llb::State state = image_;
  for (const auto& c : cases)
    state = renderLumoraRootlessGRUB(state, c.id)
                .Run(llb::RunOptions{.args = {"bash", "-c", std::string("mkdir -p /results && mv /boot/grub2/grub.cfg /results/") + c.name}})
                .Root();
  auto tree = env_->Solve(state);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Names such as $lumora_linux must survive literally, since GRUB expands them at boot. What the
  // script fills in is the root partition, the file-system type and the extra parameters.
  const std::string want_full =
      "# Generated by mk-setup-grub.sh. Do not overwrite it with grub2-mkconfig.\n"
      "set default=0\nset timeout=5\nloadfont ascii\ninsmod gfxterm\ninsmod vbe\ninsmod tga\ninsmod png\n"
      "insmod ext2\ninsmod part_gpt\nset gfxmode=\"640x480\"\ngfxpayload=keep\nterminal_output gfxterm\n"
      "set theme=/grub2/themes/lumora/theme.txt\nload_env -f /lumora.cfg\nif [ -f /systemd.cfg ]; then\n"
      "  load_env -f /systemd.cfg\nelse\n  set systemd_cmdline=net.ifnames=0\nfi\n"
      "set rootpartition=PARTLABEL=Root\nmenuentry \"Lumora\" {\n"
      "  linux /$lumora_linux root=$rootpartition rootfstype=ext4 $lumora_cmdline $systemd_cmdline audit=1 "
      "console=ttyS0,115200n8 quiet\n"
      "  if [ -f /$lumora_initrd ]; then\n    initrd /$lumora_initrd\n  fi\n}\n";
  EXPECT_EQ(tree->at("results/fstype").data, want_full);
  EXPECT_EQ(tree->at("results/fstype").mode, S_IFREG | 0600);  // written under umask 077
  for (const auto& c : cases) {
    const std::string& cfg = tree->at(std::string("results/") + c.name).data;
    EXPECT_THAT(cfg, HasSubstr(std::string("\nset rootpartition=") + c.rootpartition + "\n")) << c.name;
    // The newlines on both sides make this a match of the whole line: a trailing blank after
    // audit=1, or an extra parameter, would fail it.
    EXPECT_THAT(cfg, HasSubstr(std::string("\n") + c.linux_line + "\n")) << c.name;
    EXPECT_EQ(GrubScriptCheck(cfg), "") << c.name;
  }
  // Only a device root asks blkid.
  EXPECT_EQ(testing::Calls(*tree), "blkid -s UUID -o value /dev/sda3\nblkid -s UUID -o value /dev/nouuid\n");
  EXPECT_EQ(tree->at("etc/fstab").data, "# fstab of the image\n");
  EXPECT_EQ(tree->at("boot/efi/boot/grub2/grub.cfg").data,
            "search -n -u 2222-boot -s\nset prefix=/grub2\nconfigfile /grub2/grub.cfg\n");
  EXPECT_EQ(GrubScriptCheck(tree->at("boot/efi/boot/grub2/grub.cfg").data), "");
}

}  // namespace
}  // namespace internal::docker
