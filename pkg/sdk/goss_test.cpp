/*
 * Runs image checks and suite rendering through the public functions, with stub programs in place
 * of the virtual machine tools. A check reads an OVA and a suite, converts the disk, starts a
 * machine, runs the suite and cleans up; the tests then look at the response, the output folder,
 * the recorded limactl calls, the stub's machine state and the captured log. All of these live
 * below one root folder for the length of a test. Tests that run several checks therefore clear
 * the output folder and the call record in between.
 */
#include "pkg/sdk/goss.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <regex>

#include "internal/limaops/stand_in.h"
#include "internal/limaops/test_server.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace pkg::sdk {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using internal::limaops::testing::Slurp;
using internal::limaops::testing::Spit;
using platform::testing::CapturedLog;
using namespace std::chrono_literals;

// The two outputs the test engine can be told to print. The saved results are compared with them
// byte for byte.
constexpr const char* kPassing = internal::limaops::testing::kGossPassing;
constexpr const char* kTwoOfTen = internal::limaops::testing::kGossTwoOfTen;

// Returns the permission bits together with setuid, setgid and sticky, without the file type. For
// a path that cannot be read the zeroed struct gives 0, which matches none of the expected modes.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Prepares an image, a suite and a passing engine, so that a check with the default Specs()
// succeeds and a test changes only what it is about.
class GossCheckImageTest : public internal::limaops::testing::StandInTest {
 protected:
  void SetUp() override {
    // The base class has to go first, as the lines below write into the folders it sets up.
    StandInTest::SetUp();
    ASSERT_TRUE(internal::limaops::testing::MakeSmallOVA(root()));
    Spit(root() / "suites/node.yaml", "file:\n  /etc/hostname:\n    exists: true\n");
    Engine(kPassing);
  }
  // Disk copies by the quick stand-in rather than a libguestfs appliance.
  void QuickDiskCopy() const {
    // create_symlink throws when the link is already there, so a test calls this once or removes
    // the link before calling it again.
    fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/virt-copy-out", bin() / "virt-copy-out");
  }
  // The output folder is only named here; the check itself creates it, which lets tests see
  // whether it got that far.
  pkg::types::ImageGossCheckSpecs Specs(bool qemu = false) const {
    pkg::types::ImageGossCheckSpecs s;
    s.ImagePath = (root() / "node.ova").string();
    s.OSType = "ubuntu-22.04";
    s.GossSpecPath = (root() / "suites/node.yaml").string();
    s.VMName = "node-check";
    s.OutputDir = (root() / "out").string();
    s.QEMUValidation = qemu;
    return s;
  }
  fs::path out() const { return root() / "out"; }
  // Reads the state the limactl stub keeps for a machine. The text includes the line end, hence
  // comparisons with "Running\n"; "absent" means there is no state file, as after a delete.
  std::string Status(const std::string& vm) const {
    auto p = home() / vm / "stub-status";
    return fs::exists(p) ? Slurp(p) : "absent";
  }
  // The first word of every limactl call, with the guest command of a shell call.
  std::vector<std::string> Words() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      std::string w = c.empty() ? "" : c[0];
      if (w == "shell" && c.size() > 3) w += " " + c[3] + (c[3] == "test" && c.size() > 4 ? " " + c[4] : "");
      if (w == "list" && c.size() > 1) w += " " + c[1];
      out.push_back(w);
    }
    return out;
  }
};

TEST_F(GossCheckImageTest, SSHModeVerdicts) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "passing");
    // Needed for the second round: a check stops at the conversion when the output folder still
    // holds the image of an earlier one.
    fs::remove_all(out());
    ForgetCalls();
    Engine(failing ? kTwoOfTen : kPassing);
    CapturedLog log;
    auto specs = Specs();
    auto r = GossCheckImage(&specs);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << log.str();
    EXPECT_EQ(r->SpecsID, "types.ImageGossCheckSpecs");
    // The two fields answer different questions. Status says that the check itself ran, and stays
    // "pass" when tests fail; ValidationStatus carries the suite's verdict. A failing suite is
    // thus a successful call.
    EXPECT_EQ(r->Status, "pass");
    EXPECT_EQ(r->ValidationStatus, failing ? "fail" : "pass");
    EXPECT_EQ(r->LimaInstanceName, "node-check");
    EXPECT_EQ(r->OutputDir, out().string());
    EXPECT_EQ(r->IPAddress, "192.168.5.15");
    EXPECT_EQ(r->GossResultsPath, (out() / "node-check-goss-results.json").string());
    // The engine's output is saved unaltered, whichever way the verdict goes.
    EXPECT_EQ(Slurp(r->GossResultsPath), failing ? kTwoOfTen : kPassing);
    EXPECT_EQ(Mode(r->GossResultsPath), 0644u);
    EXPECT_EQ(Mode(out()), 0750u);
    EXPECT_TRUE(fs::exists(out() / "node-check.qcow2"));
    // The template contains the test user's password, as checked further down, so only its owner
    // may read it.
    EXPECT_EQ(Mode(out() / "node-check.yaml"), 0600u);
    if (failing) {
      EXPECT_EQ(r->GossFailuresPath, (out() / "node-check-goss-failures.json").string());
      EXPECT_EQ(Mode(r->GossFailuresPath), 0600u);
      // The failures file holds just the failed entries, "a" and "b"; the passed one, "ok", must
      // be left out.
      auto failures = Slurp(r->GossFailuresPath);
      EXPECT_NE(failures.find("\"title\": \"a\""), std::string::npos);
      EXPECT_NE(failures.find("\"title\": \"b\""), std::string::npos);
      EXPECT_EQ(failures.find("\"title\": \"ok\""), std::string::npos);
    } else {
      EXPECT_EQ(r->GossFailuresPath, "");
      EXPECT_FALSE(fs::exists(out() / "node-check-goss-failures.json"));
    }
    EXPECT_EQ(Status("node-check"), "absent") << "the machine is deleted afterwards";
    // Status, create (which looks again), start (which reads the address), the run, the clean-up.
    const std::vector<std::string> want = {"list --json",   "create",        "list --json",   "start",
                                           "list --json",   "copy",          "shell test -f", "shell test -f",
                                           "shell test -x", "shell sudo",    "stop",          "delete"};
    // The whole sequence is compared, so an added, dropped or reordered call fails the test even
    // if the verdict is right.
    EXPECT_EQ(Words(), want);

    // The test user's password is in the template and nowhere else.
    std::smatch m;
    auto tmpl = Slurp(out() / "node-check.yaml");
    auto chpasswd = tmpl.find("capq:");
    ASSERT_NE(chpasswd, std::string::npos) << tmpl;
    // Skips the 5 characters of "capq:" and takes the next 24 as the password. Checking them
    // against the allowed characters comes first, since the searches below would prove nothing if
    // the slice were some other text; a shorter password would bring a line end into it and fail
    // here.
    std::string password = tmpl.substr(chpasswd + 5, 24);
    EXPECT_EQ(password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()_+-=[]{}|;:,.<>?"),
              std::string::npos);
    EXPECT_EQ(log.str().find(password), std::string::npos);
    // The response can be printed or stored by a caller, so both of its text forms are searched as
    // well as the log.
    EXPECT_EQ(r->ToJSON()->find(password), std::string::npos);
    EXPECT_EQ(r->String().find(password), std::string::npos);
  }
}

// With KeepVM the machine must survive the check in the state it was used in. Here that is
// running, whereas QEMU mode leaves it stopped.
TEST_F(GossCheckImageTest, KeepVMInSSHModeLeavesItRunning) {
  auto specs = Specs();
  specs.KeepVM = true;
  auto r = GossCheckImage(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Status("node-check"), "Running\n");
}

// The one run through the real virt-copy-out: the guest runs the suite itself while it boots.
TEST_F(GossCheckImageTest, QEMUModeWithTheRealDiskCopy) {
  if (platform::testing::RunShell("command -v virt-copy-out && command -v mkfs.ext4").status != 0)
    GTEST_SKIP() << "needs virt-copy-out (libguestfs-tools) and mkfs.ext4";
  std::unique_ptr<platform::testing::ScopedEnv> tcg;
  // Software emulation is chosen only if the environment has no setting of its own, so that
  // libguestfs also works on a host without KVM. The pointer lives at test scope to keep the
  // setting in place during the check.
  if (!std::getenv("LIBGUESTFS_BACKEND_SETTINGS"))
    tcg = std::make_unique<platform::testing::ScopedEnv>("LIBGUESTFS_BACKEND_SETTINGS", "force_tcg");
  Engine(kTwoOfTen);
  auto specs = Specs(true);
  // Keeping the machine leaves its stubbed disk in place, from which the engine's arguments are
  // read at the end.
  specs.KeepVM = true;
  specs.QEMUStartTimeout = 20s;
  CapturedLog log;
  auto r = GossCheckImage(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << log.str();
  EXPECT_EQ(r->ValidationStatus, "fail");
  // No address is reported in this mode, as the result comes from the disk and not over SSH.
  EXPECT_EQ(r->IPAddress, "");
  EXPECT_EQ(Slurp(r->GossResultsPath), kTwoOfTen);
  EXPECT_EQ(Mode(r->GossFailuresPath), 0600u);
  EXPECT_EQ(Status("node-check"), "Stopped\n") << "kept, stopped for the disk copy";
  auto tmpl = Slurp(out() / "node-check.yaml");
  EXPECT_EQ(tmpl.find("capq"), std::string::npos) << "no test user in qemu mode";
  EXPECT_NE(tmpl.find("exists: true"), std::string::npos) << "the suite travels in the template";
  auto args = Slurp(home() / "node-check/root/tmp/goss-args");
  // The stub writes one argument per line, so this fixes both the values and their order.
  EXPECT_EQ(args, "--gossfile\n/etc/goss/goss.yaml\nvalidate\n--retry-timeout\n0s\n--sleep\n1s\n-f\njson\n");
  // The guest's marker has to be noticed; a run that merely waited out its time could otherwise
  // still find the result on the disk.
  EXPECT_EQ(log.str().find("timed out waiting"), std::string::npos);
}

TEST_F(GossCheckImageTest, QEMUModeQuick) {
  // Has to come before the check, which looks for virt-copy-out before it makes anything.
  QuickDiskCopy();
  Engine(kPassing);
  auto specs = Specs(true);
  specs.QEMUStartTimeout = 10s;
  auto r = GossCheckImage(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ValidationStatus, "pass");
  EXPECT_EQ(Status("node-check"), "absent");
  // Status, create, the wait for the marker, the stop before the disk copy, the clean-up; the
  // background start runs beside the wait.
  auto words = Words();
  // The place of this call in the record can vary from run to run, so it is counted and taken out
  // before the order of the others is compared.
  EXPECT_EQ(std::erase(words, "start"), 1u);
  const std::vector<std::string> want = {"list --json", "create",      "list --json", "list --json",
                                         "stop",        "list --json", "stop",        "delete"};
  EXPECT_EQ(words, want);
}

TEST_F(GossCheckImageTest, TimeTakenLeavesOutTheCleanUp) {
  // Makes the stub's delete take 2 seconds, so that clean-up time stands out from the rest of the
  // check.
  Spit(stub() / "delete-delay", "2");
  auto specs = Specs();
  auto began = std::chrono::steady_clock::now();
  auto r = GossCheckImage(&specs);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GE(took, 2s);
  // The reported time must be shorter than the whole call by nearly the full delay, with 100 ms of
  // slack. If the call took 2.5 s, for example, TimeTaken has to be below 0.6 s.
  EXPECT_LT(r->TimeTaken, took - 1900ms);
  EXPECT_GT(r->TimeTaken, 0ns);
}

TEST(GossCheckImage, RequestsItCannotTake) {
  auto none = GossCheckImage(nullptr);
  ASSERT_FALSE(none.has_value());
  // The sentinel comes back bare, without the "sdk.GossCheckImage" prefix that the second request
  // below gets.
  EXPECT_EQ(none.error().Message(), "goss/image_check_specs: specs not provided");
  EXPECT_TRUE(errors::Is(none.error(), pkg::types::ErrImageCheckSpecsNotProvided));

  // An implementation of the interface that the check does not know. Its ValidateSpecs succeeds,
  // so the refusal must come from the type and not from the validation.
  struct Foreign final : pkg::types::AnyImageGossCheck {
    std::string GetSpecsID() const override { return "x"; }
    std::string GetSpecsName() const override { return "x"; }
    std::string String() const override { return "x"; }
    errors::Status ValidateSpecs() const override { return {}; }
  } foreign;
  auto other = GossCheckImage(&foreign);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Message().starts_with("sdk.GossCheckImage: goss/image_check: failed: unsupported specs type "))
      << other.error().Message();
  // Only the bare name is looked for, because the spelling of a local type's full name depends on
  // the compiler.
  EXPECT_NE(other.error().Message().find("Foreign"), std::string::npos);
  EXPECT_TRUE(errors::Is(other.error(), pkg::types::ErrImageCheckFailed));
}

// Each way a check fails: its error, its log record, and what it leaves behind.
TEST_F(GossCheckImageTest, Failures) {
  // Answers every path with status 200: broken.ova with text that is no image, anything else with
  // a valid suite. The failure of the broken image therefore comes from the conversion and not
  // from the download. The rows hold references to this server, so it is declared before them.
  internal::limaops::testing::RawServer server([](int fd, const std::string& target, const std::atomic<bool>&) {
    if (target == "/broken.ova")
      internal::limaops::testing::Answer(fd, 200, "not an image at all");
    else
      internal::limaops::testing::Answer(fd, 200, "file:\n  /etc/hostname:\n    exists: true\n");
  });
  QuickDiskCopy();
  using Specs_ = pkg::types::ImageGossCheckSpecs;
  // One way to fail. setup changes the specifications or the stubs just before the check, and
  // after looks at what was left behind and undoes changes that would reach the next row.
  struct Row {
    const char* name;
    std::function<void(Specs_&)> setup;
    std::string error;  // the text after "sdk.GossCheckImage: "; a prefix when it ends with "…"
    errors::Error sentinel;
    std::string log;  // a record the check must have written
    std::function<void()> after = [] {};
  };
  // The rows run in order and share the root folder and the stubs. The loop resets only the output
  // folder, the machine and the call record; a row that alters anything else, such as the suite
  // file or a stub's behaviour, has to restore it in after.
  const std::vector<Row> rows = {
      {"every field empty", [](Specs_& s) { s = Specs_(); },
       "goss/image_check: failed: goss/image_check_specs: validation failed\n"
       "goss/image_check_specs: image path not provided\ngoss/image_check_specs: os type not provided\n"
       "goss/image_check_specs: goss spec path not provided\ngoss/image_check_specs: output dir not provided\n"
       "goss/image_check_specs: vm name not provided",
       pkg::types::ErrImageCheckSpecsVMNameNotProvided, ""},
      {"unresolvable image", [&](Specs_& s) { s.ImagePath = (root() / "missing.ova").string(); },
       "goss/image_check: failed: failed to resolve image source: local source file does not exist: " +
           (root() / "missing.ova").string(),
       pkg::types::ErrImageCheckFailed, "failed to resolve image source"},
      {"unresolvable suite", [&](Specs_& s) { s.GossSpecPath = "ftp://h/x.yaml"; },
       "goss/image_check: failed: failed to resolve goss spec source: …", pkg::types::ErrImageCheckFailed,
       "failed to resolve goss spec source"},
      {"suite is a FIFO",
       [&](Specs_& s) {
         s.QEMUValidation = true;
         fs::remove(root() / "suites/pipe.yaml");
         // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so
         // the check has to refuse it by its file type or this row would hang.
         ASSERT_EQ(::mkfifo((root() / "suites/pipe.yaml").c_str(), 0600), 0);
         s.GossSpecPath = (root() / "suites/pipe.yaml").string();
       },
       "goss/image_check: failed: failed to resolve goss spec source: " + (root() / "suites/pipe.yaml").string() +
           " is not a regular file",
       pkg::types::ErrImageCheckFailed, "failed to resolve goss spec source"},
      {"output folder is a file", [&](Specs_& s) { s.OutputDir = (root() / "suites/node.yaml/out").string(); },
       "goss/image_check: failed: failed to create output directory: …", pkg::types::ErrImageCheckFailed,
       "failed to create output directory"},
      {"conversion fails, downloaded image removed", [&](Specs_& s) { s.ImagePath = server.Url("/broken.ova"); },
       "goss/image_check: image conversion failed: source image " + (out() / "broken.ova").string() + ": …",
       pkg::types::ErrImageCheckImageConversionFailed, "image conversion failed",
       [&] { EXPECT_FALSE(fs::exists(out() / "broken.ova")); }},
      {"unknown OS type", [](Specs_& s) { s.OSType = "plan9"; }, "goss/image_check: lima vm start failed: …",
       pkg::types::ErrImageCheckLimaVMStartFailed, "lima VM start failed",
       [&] {
         // The OS type is looked at only when the machine is prepared, so the converted disk is
         // already there while the template is not.
         EXPECT_TRUE(fs::exists(out() / "node-check.qcow2")) << "reported only after the conversion";
         EXPECT_FALSE(fs::exists(out() / "node-check.yaml"));
       }},
      {"machine running", [&](Specs_&) { Running("node-check"); },
       "goss/image_check: lima vm start failed: vm node-check already exists and is running (status Running); stop "
       "and delete it with 'limactl stop node-check && limactl delete node-check', or rerun with a different "
       "--vm-name",
       pkg::types::ErrImageCheckLimaVMStartFailed, "lima VM start failed",
       [&] {
         // The conversion comes before the look at existing machines, so its image remains
         // although no machine was started.
         EXPECT_TRUE(fs::exists(out() / "node-check.qcow2"));
         EXPECT_EQ(Status("node-check"), "Running\n") << "someone else's machine is left alone";
       }},
      {"start killed by a signal", [&](Specs_&) { Fail("start", "SIGKILL", ""); },
       "goss/image_check: lima vm start failed: failed to start VM: …", pkg::types::ErrImageCheckLimaVMStartFailed,
       "lima VM start failed",
       [&] {
         // Takes back the injected failure, which would otherwise break the start in later rows.
         Heal("start");
         EXPECT_EQ(Status("node-check"), "Stopped\n") << "a machine whose start failed is left for a look";
         for (const auto& c : Calls()) EXPECT_NE(c.front(), "delete");
       }},
      {"suite holding the here-document delimiter (qemu)",
       [&](Specs_& s) {
         s.QEMUValidation = true;
         // In QEMU mode the suite is embedded in the template as a here-document. A suite line
         // equal to the delimiter would end it early and leave the remaining lines to be run as
         // shell commands, so the template is refused.
         Spit(root() / "suites/node.yaml", "command:\nGOSS_SPEC_EOF_9f3a1c\n");
       },
       "goss/image_check: lima vm start failed: template generation failed: …",
       pkg::types::ErrImageCheckLimaVMStartFailed, "lima VM start failed",
       [&] {
         EXPECT_EQ(Status("node-check"), "absent") << "refused before any machine exists";
         // Later rows use the same suite file, so its valid content is put back.
         Spit(root() / "suites/node.yaml", "file:\n  /etc/hostname:\n    exists: true\n");
       }},
      {"guest never prints the marker (qemu)",
       [&](Specs_& s) {
         s.QEMUValidation = true;
         s.QEMUStartTimeout = 1s;
         // Keeps the guest from printing its marker. The timeout by itself is only logged: the
         // check still goes on to the disk copy, and the error comes from the result file that
         // cannot be read there. The limit of 1 second keeps the row short.
         Spit(stub() / "boot-silent", "");
       },
       "goss/image_check: goss execution failed: goss spec " + (root() / "suites/node.yaml").string() +
           ": goss/goss_validator: failed: failed to read boot-time goss result at "
           "/var/log/goss-boot-validate-result.json: …",
       pkg::types::ErrImageCheckGossExecutionFailed, "timed out waiting for boot-time goss run to finish",
       [&] {
         fs::remove(stub() / "boot-silent");
         EXPECT_EQ(Status("node-check"), "absent") << "cleaned up after a failed run";
       }},
      {"downloaded suite removed after a failed run",
       [&](Specs_& s) {
         // A downloaded suite is stored in the output folder under the last part of its address,
         // here remote.yaml, and belongs to the check, which has to remove it on failure too.
         s.GossSpecPath = server.Url("/suites/remote.yaml");
         Fail("copy", 1, "no space left");
       },
       "goss/image_check: goss execution failed: goss spec " + (out() / "remote.yaml").string() + ": …",
       pkg::types::ErrGossValidatorCopyGossFileFailed, "goss execution failed",
       [&] {
         Heal("copy");
         EXPECT_FALSE(fs::exists(out() / "remote.yaml"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing comes before setup, because a setup may create a machine of the same name that has
    // to be there when the check starts.
    fs::remove_all(out());
    fs::remove_all(home() / "node-check");
    ForgetCalls();
    auto specs = Specs();
    row.setup(specs);
    // Begins after setup, so the searched log holds the records of the check and not those of the
    // preparation.
    CapturedLog log;
    auto r = GossCheckImage(&specs);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().Message();
    std::string want = "sdk.GossCheckImage: " + row.error;
    if (want.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its length is measured rather than
      // assumed to be 1 when it is cut off.
      EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - std::string("…").size()))) << text;
    } else {
      EXPECT_EQ(text, want);
    }
    // Looks through the wrapping, so callers can tell the failures apart by sentinel without
    // reading the text.
    EXPECT_TRUE(errors::Is(r.error(), row.sentinel)) << text;
    if (!row.log.empty()) {
      EXPECT_NE(log.str().find(row.log), std::string::npos) << log.str();
    }
    row.after();
  }
}

// A host program the check needs and cannot find fails it before the output folder is made or
// the disk converted; virt-copy-out is needed only in qemu mode.
TEST_F(GossCheckImageTest, MissingProgramsAreFoundBeforeAnythingIsMade) {
  // One program to hide, with the error expected for it. The sentinels belong to the component
  // that needs the program, not to the check as a whole.
  struct Row {
    const char* name;
    bool qemu;
    const char* missing;  // the stand-in taken off PATH; qemu-img: PATH holds the stand-ins alone
    std::string error;
    errors::Error sentinel;
  };
  const std::vector<Row> rows = {
      {"limactl", false, "limactl",
       "goss/image_check: lima vm start failed: rereviz/vm_manager: limactl not found",
       pkg::types::ErrVMManagerLimactlNotFound},
      {"qemu-img", false, "qemu-img",
       "goss/image_check: image conversion failed: rereviz/image_converter: qemu-img not found",
       pkg::types::ErrImageConverterQemuImgNotFound},
      {"virt-copy-out in qemu mode", true, "virt-copy-out",
       "goss/image_check: goss execution failed: rereviz/vm_disk_copy: virt-copy-out not found",
       pkg::types::ErrVMDiskCopyVirtCopyOutNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(out());
    ForgetCalls();
    // Made anew for each row, which works because the end of the loop removes the link again.
    QuickDiskCopy();
    // Removing a name that is not there is no error, so the line serves every row.
    fs::remove(bin() / row.missing);
    std::optional<platform::testing::ScopedEnv> path;
    // Narrowing PATH to the stub folder hides a qemu-img installed on the host. The text is
    // compared through string_view, as comparing two char pointers would compare addresses.
    if (std::string_view(row.missing) == "qemu-img") path.emplace("PATH", bin().c_str());
    auto specs = Specs(row.qemu);
    CapturedLog log;
    auto r = GossCheckImage(&specs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "sdk.GossCheckImage: " + row.error);
    EXPECT_TRUE(errors::Is(r.error(), row.sentinel));
    EXPECT_NE(log.str().find("msg=\"required program not found\""), std::string::npos) << log.str();
    // Together with the empty call record below, this shows that the programs are looked up before
    // the first step with an effect.
    EXPECT_FALSE(fs::exists(out())) << "nothing made";
    EXPECT_TRUE(Calls().empty());
    // Puts the full PATH back before the next row starts.
    path.reset();
    fs::remove(bin() / "virt-copy-out");
    // The limactl row took its link away; the rows after it need it again.
    if (!fs::exists(bin() / "limactl"))
      fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/limactl", bin() / "limactl");
  }
}

TEST_F(GossCheckImageTest, RerunsAndLeftovers) {
  QuickDiskCopy();
  // A stopped machine of the name is replaced.
  Running("node-check");
  Limactl("stop node-check");
  // Forgets the calls that brought the machine into its stopped state, so the record starts with
  // the check's own.
  ForgetCalls();
  auto specs = Specs();
  auto r = GossCheckImage(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto words = Words();
  // Guards the range below, which would run past the end of a shorter list.
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 3),
            (std::vector<std::string>{"list --json", "delete", "create"}));

  // A second check into the same folder stops at the conversion: the first one's image stays.
  auto again = GossCheckImage(&specs);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), pkg::types::ErrImageCheckImageConversionFailed)) << again.error().Message();

  // A results file that cannot be written is not named in the answer.
  fs::remove_all(out());
  // A directory in the place of the results file makes writing it fail. The rest of the output
  // folder is empty, so the conversion is not held up.
  fs::create_directories(out() / "node-check-goss-results.json");
  CapturedLog log;
  r = GossCheckImage(&specs);
  // The verdict is already known when saving fails, so the check still succeeds; the loss shows as
  // an empty path and a log record.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->GossResultsPath, "");
  EXPECT_NE(log.str().find("failed to save goss output"), std::string::npos);

  // A downloaded suite is gone after a run that worked too.
  internal::limaops::testing::RawServer server([](int fd, const std::string&, const std::atomic<bool>&) {
    internal::limaops::testing::Answer(fd, 200, "file: {}\n");
  });
  // Again clears the converted image, without which the next check would stop at its conversion.
  fs::remove_all(out());
  specs.GossSpecPath = server.Url("/remote.yaml");
  r = GossCheckImage(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(fs::exists(out() / "remote.yaml"));
  EXPECT_EQ(Slurp(home() / "node-check/root/tmp/remote.yaml"), "") << "the machine is gone";
}

// Covers the three outcomes of rendering: the bare sentinel for null, a wrapped validation error,
// and a written file.
TEST(RenderGoss, AnswersAndComposedErrors) {
  auto none = RenderGoss(nullptr);
  ASSERT_FALSE(none.has_value());
  // Compared for equality rather than with errors::Is, which shows that nothing is wrapped around
  // it.
  EXPECT_EQ(none.error(), pkg::types::ErrGossRenderSpecsNotProvided);

  pkg::types::GossRenderSpecs specs;
  auto bad = RenderGoss(&specs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "sdk.RenderGoss: goss/goss_render: failed: goss/goss_render_specs: validation failed\n"
            "goss/goss_render_specs: rendered output path not provided");
  // The message joins several errors over two lines, and the specific cause must still be found in
  // it.
  EXPECT_TRUE(errors::Is(bad.error(), pkg::types::ErrGossRenderSpecsOutputPathNotProvided));

  platform::testing::TempDir dir("render-goss");
  // The output path is the only field a rendering must be given; the others keep their defaults.
  specs.RenderedOutputPath = dir.path() + "/rendered-goss.yaml";
  auto ok = RenderGoss(&specs);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok->ToJSON(), R"({"rendered_file_path":")" + specs.RenderedOutputPath + R"(","specs_id":"types.GossRenderSpecs"})");
}

}  // namespace
}  // namespace pkg::sdk
