#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/goss/goss.h"
#include "internal/limaops/guest.h"
#include "internal/limaops/stand_in.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::goss {
namespace {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace fs = std::filesystem;
using limaops::testing::Slurp;
using limaops::testing::Spit;

constexpr const char* kPassing = R"({"results":[{"successful":true,"result":0}],"summary":{"failed-count":0,"test-count":1}})";
// The summary counts ten tests though only the two failed ones are listed, so the 8 passed can
// come only from 10 - 2.
constexpr const char* kTwoOfTenRun =
    R"({"results":[{"successful":false,"result":1,"title":"a"},{"successful":false,"result":1,"title":"b"}],)"
    R"("summary":{"failed-count":2,"test-count":10}})";

// Each test starts with a running guest named vm and a suite at suites/node.yaml under the test's
// root.
class ValidateGossTest : public limaops::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    Running("vm");
    suite_ = root() / "suites" / "node.yaml";
    Spit(suite_, "file: {}\n");
  }
  // The guest's root as a host directory: the guest's /tmp/x is guest() / "tmp/x" here.
  fs::path guest() const { return home() / "vm" / "root"; }
  // What the stand-in engine prints and how it ends.
  void Engine(const std::string& out, const std::string& err = "", const std::string& exit = "") const {
    // Starts from an empty directory, so output or an exit code set by an earlier call cannot leak
    // into this one. An empty argument leaves its file out.
    fs::remove_all(guest() / "etc/goss-stub");
    fs::create_directories(guest() / "etc/goss-stub");
    if (!out.empty()) Spit(guest() / "etc/goss-stub/stdout", out);
    if (!err.empty()) Spit(guest() / "etc/goss-stub/stderr", err);
    if (!exit.empty()) Spit(guest() / "etc/goss-stub/exit", exit);
  }
  types::GossValidatorSpecs Specs(std::string format = "") const {
    types::GossValidatorSpecs s;
    s.VMName = "vm";
    s.GossFile = suite_.string();
    s.OutputFormat = std::move(format);
    // Neither out nor deep exists at first, so a save has to create both.
    s.OutputPath = (root() / "out" / "deep" / "results.json").string();
    return s;
  }
  std::vector<std::string> EngineArgs() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(guest() / "tmp/goss-args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path suite_;
};

// Fixes the exact words and order of the limactl calls for the default format, then covers a suite
// name starting with a dash and a format other than json.
TEST_F(ValidateGossTest, RecordedWords) {
  Engine(kPassing);
  auto specs = Specs();
  auto r = ValidateGoss(&specs);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // /usr/local/bin/goss fails -f, so no -x follows it; /usr/bin/goss passes both and ends the
  // search. Only the engine itself runs with sudo.
  const std::vector<std::vector<std::string>> want = {
      {"copy", suite_.string(), "vm:/tmp/node.yaml"},
      {"shell", "--workdir=.", "vm", "test", "-f", "/usr/local/bin/goss"},
      {"shell", "--workdir=.", "vm", "test", "-f", "/usr/bin/goss"},
      {"shell", "--workdir=.", "vm", "test", "-x", "/usr/bin/goss"},
      {"shell", "--workdir=.", "vm", "sudo", "/usr/bin/goss", "--gossfile", "/tmp/node.yaml", "validate",
       "--retry-timeout", "0s", "--sleep", "1s", "-f", "json"},
  };
  EXPECT_EQ(Calls(), want);
  EXPECT_EQ(Slurp(guest() / "tmp/node.yaml"), "file: {}\n");
  EXPECT_EQ(r->ValidationResult, "pass");
  EXPECT_EQ(r->SpecsID, "types.GossValidatorSpecs");
  EXPECT_EQ(r->PassedTests, 1);

  // A relative suite name that looks like an option reaches the copy as a path.
  ForgetCalls();
  // An optional lets reset() restore the working directory right after the run, before the result
  // is checked.
  std::optional<platform::testing::ScopedWorkingDirectory> in(std::in_place, suite_.parent_path().string());
  // Only a relative name can begin with a dash, hence a copy of the suite in the working
  // directory.
  fs::copy_file(suite_, "-r.yaml");
  auto dashed = Specs();
  dashed.GossFile = "-r.yaml";
  auto d = ValidateGoss(&dashed);
  in.reset();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // Only the host side gets the "./" prefix; the guest name is built from the base name and keeps
  // its dash.
  EXPECT_EQ(Calls().front(), (std::vector<std::string>{"copy", "./-r.yaml", "vm:/tmp/-r.yaml"}));
  EXPECT_EQ(EngineArgs()[1], "/tmp/-r.yaml");

  ForgetCalls();
  Engine("Count: 1, Failed: 0");
  auto pretty = Specs("documentation");
  ASSERT_TRUE(ValidateGoss(&pretty).has_value());
  EXPECT_EQ(EngineArgs(), (std::vector<std::string>{"--gossfile", "/tmp/node.yaml", "validate", "--retry-timeout",
                                                     "0s", "--sleep", "1s", "-f", "documentation", "-o", "pretty"}));
}

TEST_F(ValidateGossTest, EngineOutputs) {
  struct Case {
    const char* name;
    std::string out, err, exit, format;
    std::string error;  // empty: answered
    std::string result;
    int failed = 0, passed = 0;
    std::string saved = "";  // expected file content when answered; "=" for the output
  };
  const std::string banner = std::string("goss v0.4\n") + kTwoOfTenRun + "\nbye";
  // The stderr rows leave stdout empty and end with 1, the one combination in which
  // runGossValidation reads stderr. In the row with blank lines the saved text is just the JSON,
  // because ExecuteVMCommand trims what the guest prints. The last row has an unsuccessful entry
  // but a failed-count of 0: the summary decides, giving "pass" with 3 - 0 = 3 passed.
  const std::vector<Case> cases = {
      {"banner around", banner, "", "", "json", "", "fail", 2, 8, banner},
      {"no brace", "all broken", "", "0", "", "no JSON found in output, raw output: all broken", "", 0, 0, ""},
      {"exit 1, empty stdout: stderr parsed", "", kTwoOfTenRun, "1", "", "", "fail", 2, 8, kTwoOfTenRun},
      {"exit 1, stderr without JSON", "", "panic: boom", "1", "", "no JSON found in output, raw output: panic: boom",
       "", 0, 0, ""},
      {"blank lines around", std::string("\n\n") + kPassing + "\n\n", "", "0", "", "", "pass", 0, 1, kPassing},
      {"FAIL in pretty", "Failures:\nFAIL", "", "1", "pretty", "", "fail", 1, -1, "Failures:\nFAIL"},
      {"pretty pass", "Count: 2, Failed: 0", "", "0", "pretty", "", "pass", 0, 0, "Count: 2, Failed: 0"},
      {"failed-count 0 with unsuccessful entries",
       R"({"results":[{"successful":false,"result":1}],"summary":{"failed-count":0,"test-count":3}})", "", "0", "",
       "", "pass", 0, 3, R"({"results":[{"successful":false,"result":1}],"summary":{"failed-count":0,"test-count":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine(c.out, c.err, c.exit);
    // Removes the previous row's file, so the existence check below speaks for this run only.
    fs::remove_all(root() / "out");
    platform::testing::CapturedLog log;
    auto specs = Specs(c.format);
    auto r = ValidateGoss(&specs);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // The sentinel is looked for inside the wrapped error, since the message also carries the
      // parser's reason.
      EXPECT_TRUE(errors::Is(r.error(), types::ErrGossValidatorResultParseFailed));
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      EXPECT_NE(log.str().find("failed to parse goss output"), std::string::npos);
      EXPECT_FALSE(fs::exists(specs.OutputPath)) << "nothing is saved when the output is not understood";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->ValidationResult, c.result);
    EXPECT_EQ(r->FailedTests, c.failed);
    EXPECT_EQ(r->PassedTests, c.passed);
    EXPECT_EQ(Slurp(specs.OutputPath), c.saved);
    struct stat st;
    ASSERT_EQ(::stat(specs.OutputPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only a request that names "json" itself keeps the output out of the log.
    EXPECT_EQ(log.str().find("goss full output") != std::string::npos, c.format != "json");
  }
}

// Moves the engine about in the guest to cover each stage of findBinaryInVM: a candidate that is
// not executable, the which fallback, and no engine at all.
TEST_F(ValidateGossTest, EngineLookup) {
  Engine(kPassing);
  auto specs = Specs();
  // Only at /tmp/goss, with a non-executable copy at an earlier candidate.
  fs::create_directories(guest() / "opt/goss");
  // Copied to /tmp before the original is moved and loses its execute permission, so the /tmp copy
  // stays runnable.
  fs::copy_file(guest() / "usr/bin/goss", guest() / "tmp/goss");
  fs::rename(guest() / "usr/bin/goss", guest() / "opt/goss/goss");
  // Leaves read permission only: -f passes and -x fails, so the search has to move on.
  fs::permissions(guest() / "opt/goss/goss", fs::perms::owner_read | fs::perms::group_read);
  ForgetCalls();
  ASSERT_TRUE(ValidateGoss(&specs).has_value());
  auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  // The words are shell, the workdir, vm, sudo and the binary, so index 4 is the program that was
  // run.
  EXPECT_EQ(calls.back()[4], "/tmp/goss");
  // Exactly one -x probe on the earlier candidate shows that it was seen and rejected, not passed
  // over as missing. In a probe, index 4 is the test's flag and index 5 the path.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.size() > 5 && c[4] == "-x" && c[5] == "/opt/goss/goss"; }),
            1);

  // Found on the search path only.
  fs::remove(guest() / "tmp/goss");
  fs::create_directories(guest() / "usr/sbin");
  fs::copy_file(guest() / "opt/goss/goss", guest() / "usr/sbin/goss");
  // copy_file carried over the read-only mode of its source, so execute permission has to be given
  // back.
  fs::permissions(guest() / "usr/sbin/goss", fs::perms::owner_all);
  fs::remove(guest() / "opt/goss/goss");
  ForgetCalls();
  // The guest's search path is fixed by the stand-in; put the engine where it looks.
  fs::rename(guest() / "usr/sbin/goss", guest() / "bin/goss-engine");
  fs::create_symlink("goss-engine", guest() / "bin/goss");
  ASSERT_TRUE(ValidateGoss(&specs).has_value());
  // The link's own path is expected back, not that of its target goss-engine.
  EXPECT_EQ(Calls().back()[4], "/bin/goss");

  // Nowhere.
  fs::remove(guest() / "bin/goss");
  platform::testing::CapturedLog log;
  auto r = ValidateGoss(&specs);
  ASSERT_FALSE(r.has_value());
  // The returned message is the bare sentinel; the detailed reason is looked for in the log.
  EXPECT_EQ(r.error().Message(), "goss/goss_validator: goss binary not found");
  EXPECT_NE(log.str().find("goss binary not found in VM"), std::string::npos);
  EXPECT_NE(log.str().find("binary goss not found in VM"), std::string::npos);
}

TEST_F(ValidateGossTest, Failures) {
  Engine(kPassing);
  {
    auto r = ValidateGoss(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "goss/goss_validator_specs: not provided");
  }
  {
    // Its ValidateSpecs succeeds, so only the type check can turn it away.
    struct Other final : types::AnyGossValidator {
      std::string GetSpecsID() const override { return "x"; }
      std::string GetSpecsName() const override { return "x"; }
      std::string String() const override { return "x"; }
      errors::Status ValidateSpecs() const override { return {}; }
    } other;
    auto r = FetchGossResult(&other);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), types::ErrGossValidatorFailed));
    EXPECT_TRUE(r.error().Message().starts_with("goss/goss_validator: failed: unsupported specs type "));
    EXPECT_NE(r.error().Message().find("Other"), std::string::npos) << r.error().Message();
  }
  {
    // Both required fields are empty, and both are reported, one per line, in a single error.
    types::GossValidatorSpecs none;
    auto r = ValidateGoss(&none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "goss/goss_validator: failed: goss/goss_validator_specs: validation failed\n"
              "goss/goss_validator_specs: vm name not provided\ngoss/goss_validator_specs: goss file not provided");
  }
  {
    Fail("copy", 2, "copy refused");
    platform::testing::CapturedLog log;
    auto specs = Specs();
    auto r = ValidateGoss(&specs);
    // Healed before the assertions, as a failing ASSERT leaves the test at once.
    Heal("copy");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), types::ErrGossValidatorCopyGossFileFailed));
    EXPECT_TRUE(r.error().Message().starts_with(
        "goss/goss_validator: copy goss file to vm failed: failed to copy goss file, exit code: 2, stderr: "))
        << r.error().Message();
    EXPECT_NE(log.str().find("failed to copy goss file to VM"), std::string::npos);
  }
  {
    // The results replace the file at the output path whole: another name of that file (a hard
    // link a reader holds) keeps the earlier results.
    Engine(kPassing);
    auto specs = Specs();
    fs::create_directories(fs::path(specs.OutputPath).parent_path());
    Spit(specs.OutputPath, "earlier results");
    // Writing in place would change both names, since they share one file; only a replacement
    // leaves earlier.json with its old content.
    fs::create_hard_link(specs.OutputPath, root() / "earlier.json");
    ASSERT_TRUE(ValidateGoss(&specs).has_value());
    EXPECT_EQ(Slurp(specs.OutputPath), kPassing);
    EXPECT_EQ(Slurp(root() / "earlier.json"), "earlier results");
  }
  {
    // An output path whose parent is a file: the answer still comes, the failure is logged.
    Spit(root() / "blocker", "");
    auto specs = Specs();
    specs.OutputPath = (root() / "blocker" / "results.json").string();
    platform::testing::CapturedLog log;
    auto r = ValidateGoss(&specs);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_NE(log.str().find("failed to save goss output"), std::string::npos);
    EXPECT_NE(log.str().find("failed to create output directory"), std::string::npos);
  }
}

// The boot-time result, read out of the stopped machine's disk by the quick stand-in for the
// disk-copy tool; the real tool's run is covered by the image check's own test.
TEST_F(ValidateGossTest, FetchGossResult) {
  fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/virt-copy-out", bin() / "virt-copy-out");
  auto scratch = root() / "scratch";
  fs::create_directories(scratch);
  // Sends the scratch directory of FetchGossResult into a folder the test can inspect for
  // leftovers.
  platform::testing::ScopedEnv tmpdir("TMPDIR", scratch.c_str());
  // Rebuilds the instance's disk from the guest directory, with the given result file or, for
  // null, with none.
  auto disk = [&](const std::string* content) {
    fs::remove_all(guest() / "var/log");
    fs::create_directories(guest() / "var/log");
    if (content) Spit(guest() / "var/log/goss-boot-validate-result.json", *content);
    fs::remove(home() / "vm/disk");
    // The image starts as an empty 16 MiB file; mkfs.ext4 -d fills the new file system from the
    // guest directory, so nothing has to be mounted.
    auto r = platform::testing::RunShell("truncate -s 16M " + (home() / "vm/disk").string() + " && mkfs.ext4 -q -F -d " +
                                         guest().string() + " " + (home() / "vm/disk").string());
    ASSERT_EQ(r.status, 0) << r.output;
  };
  struct Row {
    const char* name;
    std::optional<std::string> content;
    std::string error;  // a prefix; empty: answered
  };
  // The trailing newline in the first row matters: unlike a command's output, a file read from the
  // disk is not trimmed and must come back unchanged.
  const std::vector<Row> rows = {
      {"a result", std::string(kTwoOfTenRun) + "\n", ""},
      {"blank", std::string(" \n\t\n"),
       "goss/goss_validator: failed: boot-time goss result at /var/log/goss-boot-validate-result.json was empty"},
      {"none", std::nullopt,
       "goss/goss_validator: failed: failed to read boot-time goss result at /var/log/goss-boot-validate-result.json: "},
      {"not JSON", std::string("Segmentation fault\n"), "goss/goss_validator: result parse failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    disk(row.content ? &*row.content : nullptr);
    auto specs = Specs();
    fs::remove_all(root() / "out");
    auto r = FetchGossResult(&specs);
    // Checked ahead of the split between failure and success, so the cleanup is tested for both.
    EXPECT_TRUE(fs::is_empty(scratch)) << "goss-boot-result-* left behind";
    if (!row.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Message().starts_with(row.error)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->ValidationResult, "fail");
    EXPECT_EQ(r->FailedTests, 2);
    EXPECT_EQ(r->PassedTests, 8);
    EXPECT_EQ(r->ValidationOutput, *row.content) << "the output as read";
    EXPECT_EQ(Slurp(specs.OutputPath), *row.content);
  }
  // A result larger than a guest's command may print is refused rather than read whole.
  std::string big;
  disk(&big);
  // Grown by resizing and not by writing, so the file is sparse: its 67108865 bytes, one over the
  // limit, fit in a 16 MiB image.
  fs::resize_file(guest() / "var/log/goss-boot-validate-result.json", limaops::kMaxGuestOutput + 1);
  // The image made by disk() holds the file while still empty, so it is built again from the grown
  // one.
  auto made = platform::testing::RunShell("mkfs.ext4 -q -F -d " + guest().string() + " " + (home() / "vm/disk").string());
  ASSERT_EQ(made.status, 0) << made.output;
  auto big_specs = Specs();
  auto too_big = FetchGossResult(&big_specs);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().Message().find("file too large (more than 67108864 bytes)"), std::string::npos)
      << too_big.error().Message().substr(0, 300);
  EXPECT_TRUE(fs::is_empty(scratch));

  // No temporary folder to be had.
  platform::testing::ScopedEnv nowhere("TMPDIR", (root() / "no/such/dir").c_str());
  auto specs = Specs();
  // mkdtemp does not create missing parents, so the call fails before the disk is looked at.
  auto r = FetchGossResult(&specs);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("goss/goss_validator: failed: create temp dir for disk copy: "))
      << r.error().Message();
}

}  // namespace
}  // namespace internal::goss
