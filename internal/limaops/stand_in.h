#pragma once
// Test aid: a world with the stand-in limactl first on PATH and its instances in a scratch
// LIMA_HOME, with what tests steer it by and read back from it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace internal::limaops::testing {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

/// s in single quotes for a shell command line (s holds no single quote).
inline std::string ShellQuote(const std::string& s) { return "'" + s + "'"; }

/// Server-test engine outputs for the stand-in guest: a passing run, and one in which two of ten
/// tests fail.
inline constexpr const char* kGossPassing =
    R"({"results":[{"successful":true,"result":0}],"summary":{"failed-count":0,"test-count":3}})";
inline constexpr const char* kGossTwoOfTen =
    R"({"results":[{"successful":false,"result":1,"title":"a"},{"successful":true,"result":0,"title":"ok"},)"
    R"({"successful":false,"result":1,"title":"b"}],"summary":{"failed-count":2,"test-count":10}})";

/// Makes dir/node.ova: a descriptor and a one-MiB VMDK made by qemu-img.
inline ::testing::AssertionResult MakeSmallOVA(const fs::path& dir) {
  auto made = platform::testing::RunShell(
      "cd " + ShellQuote(dir.string()) +
      " && qemu-img create -q -f vmdk node.vmdk 1M && echo '<Envelope/>' > node.ovf &&"
      " tar -cf node.ova node.ovf node.vmdk && rm node.vmdk");
  if (made.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << made.output;
}

/// Puts the stand-in first on PATH with a fresh LIMA_HOME until the end of the test.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(bin());
    fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/limactl", bin() / "limactl");
    fs::create_directories(home());
    path_ = std::make_unique<platform::testing::ScopedEnv>(
        "PATH", bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    home_ = std::make_unique<platform::testing::ScopedEnv>("LIMA_HOME", home().c_str());
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path home() const { return root() / "home"; }
  fs::path stub() const { return home() / "_stub"; }

  /// Every call's words so far, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<fs::path> files;
    if (fs::exists(stub() / "calls"))
      for (const auto& e : fs::directory_iterator(stub() / "calls"))
        if (e.path().extension() != ".env") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> calls;
    for (const auto& f : files) calls.push_back(Split(Slurp(f)));
    return calls;
  }
  /// The environment of the last call, entries in order.
  std::vector<std::string> LastEnv() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(stub() / "calls"))
      if (e.path().extension() == ".env") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files.empty() ? std::vector<std::string>{} : Split(Slurp(files.back()));
  }
  void ForgetCalls() const { fs::remove_all(stub() / "calls"); }

  /// Makes the command fail with the exit code, printing output on standard error.
  void Fail(const std::string& command, int code, const std::string& output = "") const {
    Fail(command, std::to_string(code), output);
  }
  /// As Fail with an exit code, or a signal such as "SIGKILL" that ends the stand-in.
  void Fail(const std::string& command, const std::string& code, const std::string& output) const {
    Spit(stub() / ("fail-" + command), code + "\n" + output);
  }
  void Heal(const std::string& command) const { fs::remove(stub() / ("fail-" + command)); }
  /// What "list --json" prints from now on.
  void Listing(const std::string& text) const { Spit(stub() / "list-json", text); }
  /// "start" waits from now until ReleaseStart (a minute at most).
  void HoldStart() const { Spit(stub() / "start-hold", ""); }
  void ReleaseStart() const { fs::remove(stub() / "start-hold"); }
  /// What every new guest's server-test engine prints.
  void Engine(const std::string& out) const { Spit(stub() / "guest/etc/goss-stub/stdout", out); }

  /// Runs the stand-in directly, as a test's set-up step.
  void Limactl(const std::string& words) const {
    auto r = platform::testing::RunShell((bin() / "limactl").string() + " " + words);
    ASSERT_EQ(r.status, 0) << words << ": " << r.output;
  }
  /// A running instance made by the stand-in, with its calls forgotten.
  void Running(const std::string& name) const {
    Spit(root() / "t.yaml", "images: []\n");
    Limactl("create --name=" + name + " " + (root() / "t.yaml").string());
    Limactl("start " + name);
    ForgetCalls();
  }

 private:
  static std::vector<std::string> Split(const std::string& nul_ended) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = nul_ended.find('\0', at)) != std::string::npos; at = end + 1)
      out.push_back(nul_ended.substr(at, end - at));
    return out;
  }

  platform::testing::TempDir tmp_{"limaops"};
  std::unique_ptr<platform::testing::ScopedEnv> path_, home_;
};

}  // namespace internal::limaops::testing
