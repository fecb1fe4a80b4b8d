#include "pkg/sdk/goss.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "internal/limaops/stand_in.h"
#include "internal/limaops/test_server.h"
#include "pkg/types/errors.h"

namespace pkg::sdk {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using internal::limaops::testing::SharedLog;
using internal::limaops::testing::ShellQuote;
using internal::limaops::testing::Slurp;
using internal::limaops::testing::Spit;
using namespace std::chrono_literals;

constexpr const char* kPassing =
    R"({"results":[{"successful":true,"result":0}],"summary":{"failed-count":0,"test-count":3}})";
constexpr const char* kTwoOfTen =
    R"({"results":[{"successful":false,"result":1,"title":"a"},{"successful":true,"result":0,"title":"ok"},)"
    R"({"successful":false,"result":1,"title":"b"}],"summary":{"failed-count":2,"test-count":10}})";

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class GossCheckImageTest : public internal::limaops::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // A small OVA: a descriptor and a one-MiB VMDK made by qemu-img.
    auto made = platform::testing::RunShell(
        "cd " + ShellQuote(root().string()) +
        " && qemu-img create -q -f vmdk node.vmdk 1M && echo '<Envelope/>' > node.ovf &&"
        " tar -cf node.ova node.ovf node.vmdk && rm node.vmdk");
    ASSERT_EQ(made.status, 0) << made.output;
    Spit(root() / "suites/node.yaml", "file:\n  /etc/hostname:\n    exists: true\n");
    Engine(kPassing);
  }
  // What every new guest's engine prints.
  void Engine(const std::string& out) const { Spit(stub() / "guest/etc/goss-stub/stdout", out); }
  // Disk copies by the quick stand-in rather than a libguestfs appliance.
  void QuickDiskCopy() const {
    fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/virt-copy-out", bin() / "virt-copy-out");
  }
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
    fs::remove_all(out());
    ForgetCalls();
    Engine(failing ? kTwoOfTen : kPassing);
    SharedLog log;
    auto specs = Specs();
    auto r = GossCheckImage(&specs);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << log.str();
    EXPECT_EQ(r->SpecsID, "types.ImageGossCheckSpecs");
    EXPECT_EQ(r->Status, "pass");
    EXPECT_EQ(r->ValidationStatus, failing ? "fail" : "pass");
    EXPECT_EQ(r->LimaInstanceName, "node-check");
    EXPECT_EQ(r->OutputDir, out().string());
    EXPECT_EQ(r->IPAddress, "192.168.5.15");
    EXPECT_EQ(r->GossResultsPath, (out() / "node-check-goss-results.json").string());
    EXPECT_EQ(Slurp(r->GossResultsPath), failing ? kTwoOfTen : kPassing);
    EXPECT_EQ(Mode(r->GossResultsPath), 0644u);
    EXPECT_EQ(Mode(out()), 0750u);
    EXPECT_TRUE(fs::exists(out() / "node-check.qcow2"));
    EXPECT_EQ(Mode(out() / "node-check.yaml"), 0600u);
    if (failing) {
      EXPECT_EQ(r->GossFailuresPath, (out() / "node-check-goss-failures.json").string());
      EXPECT_EQ(Mode(r->GossFailuresPath), 0600u);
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
    EXPECT_EQ(Words(), want);

    // The test user's password is in the template and nowhere else.
    std::smatch m;
    auto tmpl = Slurp(out() / "node-check.yaml");
    auto chpasswd = tmpl.find("capq:");
    ASSERT_NE(chpasswd, std::string::npos) << tmpl;
    std::string password = tmpl.substr(chpasswd + 5, 24);
    EXPECT_EQ(password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()_+-=[]{}|;:,.<>?"),
              std::string::npos);
    EXPECT_EQ(log.str().find(password), std::string::npos);
    EXPECT_EQ(r->ToJSON()->find(password), std::string::npos);
    EXPECT_EQ(r->String().find(password), std::string::npos);
  }
}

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
  if (!std::getenv("LIBGUESTFS_BACKEND_SETTINGS"))
    tcg = std::make_unique<platform::testing::ScopedEnv>("LIBGUESTFS_BACKEND_SETTINGS", "force_tcg");
  Engine(kTwoOfTen);
  auto specs = Specs(true);
  specs.KeepVM = true;
  specs.QEMUStartTimeout = 20s;
  SharedLog log;
  auto r = GossCheckImage(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << log.str();
  EXPECT_EQ(r->ValidationStatus, "fail");
  EXPECT_EQ(r->IPAddress, "");
  EXPECT_EQ(Slurp(r->GossResultsPath), kTwoOfTen);
  EXPECT_EQ(Mode(r->GossFailuresPath), 0600u);
  EXPECT_EQ(Status("node-check"), "Stopped\n") << "kept, stopped for the disk copy";
  auto tmpl = Slurp(out() / "node-check.yaml");
  EXPECT_EQ(tmpl.find("capq"), std::string::npos) << "no test user in qemu mode";
  EXPECT_NE(tmpl.find("exists: true"), std::string::npos) << "the suite travels in the template";
  auto args = Slurp(home() / "node-check/root/tmp/goss-args");
  EXPECT_EQ(args, "--gossfile\n/etc/goss/goss.yaml\nvalidate\n--retry-timeout\n0s\n--sleep\n1s\n-f\njson\n");
  EXPECT_EQ(log.str().find("timed out waiting"), std::string::npos);
}

TEST_F(GossCheckImageTest, QEMUModeQuick) {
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
  EXPECT_EQ(std::erase(words, "start"), 1u);
  const std::vector<std::string> want = {"list --json", "create",      "list --json", "list --json",
                                         "stop",        "list --json", "stop",        "delete"};
  EXPECT_EQ(words, want);
}

TEST_F(GossCheckImageTest, TimeTakenLeavesOutTheCleanUp) {
  Spit(stub() / "delete-delay", "2");
  auto specs = Specs();
  auto began = std::chrono::steady_clock::now();
  auto r = GossCheckImage(&specs);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GE(took, 2s);
  EXPECT_LT(r->TimeTaken, took - 1900ms);
  EXPECT_GT(r->TimeTaken, 0ns);
}

}  // namespace
}  // namespace pkg::sdk
