/*
 * Checks the exact text and error identity that the image check, goss validator and render records
 * produce. Small builders fill a record, then a test calls ValidateSpecs, String or ToJSON on it
 * and compares the result with literal text, so wording, order and line breaks are part of what is
 * fixed here. Validation errors are checked twice, as a message and through errors::Is, because
 * callers may match the heading error or a single problem below it. The file cases work in a
 * temporary directory, and one of them needs root and a child process.
 */
#include "pkg/types/goss_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/types/errors.h"
#include "platform/testing/testing.h"

namespace pkg::types {
namespace {

namespace errors = platform::errors;
using namespace std::chrono_literals;

// The records have virtual members, so they are filled field by field.
ImageGossCheckSpecs CheckSpecs(std::string image, std::string os, std::string suite, std::string vm,
                               std::string out) {
  // Fields that are not parameters keep their defaults; TextForms depends on this when it expects
  // Memory to print as 0 GiB.
  ImageGossCheckSpecs s;
  s.ImagePath = std::move(image);
  s.OSType = std::move(os);
  s.GossSpecPath = std::move(suite);
  s.VMName = std::move(vm);
  s.OutputDir = std::move(out);
  return s;
}

GossValidatorSpecs ValidatorSpecs(std::string vm, std::string file) {
  GossValidatorSpecs s;
  s.VMName = std::move(vm);
  s.GossFile = std::move(file);
  return s;
}

// GossFailuresPath and IPAddress stay unset, and both form tests depend on it: the text form
// prints them as empty fields, while the JSON form leaves their keys out.
ImageGossCheckResponse PassedCheck() {
  ImageGossCheckResponse r;
  r.SpecsID = "types.ImageGossCheckSpecs";
  r.Status = "pass";
  r.ValidationStatus = "pass";
  r.GossResultsPath = "/o/vm-goss-results.json";
  r.LimaInstanceName = "vm";
  r.OutputDir = "/o";
  r.TimeTaken = 1500ms;
  return r;
}

// Status is "pass" whatever result is given, so a record can hold Status pass beside
// ValidationResult fail, as TextForms prints it.
GossValidatorResponse RunAnswer(std::string result, std::string output, int failed, int passed) {
  GossValidatorResponse r;
  r.SpecsID = "types.GossValidatorSpecs";
  r.Status = "pass";
  r.ValidationResult = std::move(result);
  r.ValidationOutput = std::move(output);
  r.FailedTests = failed;
  r.PassedTests = passed;
  return r;
}

// A problem with the VM name comes last, after the output directory, although String prints VMName
// before OutputDir. Changing the order of the checks changes the message and breaks these cases.
TEST(ImageGossCheckSpecs, ValidationCollectsEveryProblemInOrder) {
  struct Case {
    const char* name;
    ImageGossCheckSpecs specs;
    std::string want;  // empty: valid
  };
  // A valid record to copy from, so that in the name cases only VMName can cause a failure.
  auto full = CheckSpecs("i.ova", "ubuntu-22.04", "g.yaml", "vm-1", "out");
  auto named = [&](std::string n) {
    auto s = full;
    s.VMName = std::move(n);
    return s;
  };
  // An empty name yields "not provided" and a malformed one yields the pattern message, but not
  // both. The lengths 63 and 64 sit on either side of the pattern's limit. The trailing line break
  // must be refused too, although $ in some regex dialects matches just before it.
  const std::vector<Case> cases = {
      {"complete", full, ""},
      {"only a name with a blank", CheckSpecs("", "", "", "my vm", ""),
       "goss/image_check_specs: validation failed\n"
       "goss/image_check_specs: image path not provided\n"
       "goss/image_check_specs: os type not provided\n"
       "goss/image_check_specs: goss spec path not provided\n"
       "goss/image_check_specs: output dir not provided\n"
       "rereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"},
      {"nothing", ImageGossCheckSpecs{},
       "goss/image_check_specs: validation failed\n"
       "goss/image_check_specs: image path not provided\n"
       "goss/image_check_specs: os type not provided\n"
       "goss/image_check_specs: goss spec path not provided\n"
       "goss/image_check_specs: output dir not provided\n"
       "goss/image_check_specs: vm name not provided"},
      {"63 letters", named(std::string(63, 'a')), ""},
      {"64 letters", named(std::string(64, 'a')),
       "goss/image_check_specs: validation failed\nrereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"},
      {"a line break after the name", named("vm\n"),
       "goss/image_check_specs: validation failed\nrereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.specs.ValidateSpecs();
    if (c.want.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    // ASSERT leaves the test here on an unexpected success, since the lines below read error().
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(got.error(), ErrImageCheckSpecsValidationFailed));
  }
  // Matching has to reach the single problems, not just the heading. The name "my vm" is present
  // but malformed, so the error matches ErrRerevizVMNameInvalid and must not match the "not
  // provided" error.
  auto only_name = CheckSpecs("", "", "", "my vm", "").ValidateSpecs();
  EXPECT_TRUE(errors::Is(only_name.error(), ErrImageCheckSpecsImagePathNotProvided));
  EXPECT_TRUE(errors::Is(only_name.error(), ErrRerevizVMNameInvalid));
  EXPECT_FALSE(errors::Is(only_name.error(), ErrImageCheckSpecsVMNameNotProvided));
}

TEST(GossValidatorSpecs, Validation) {
  platform::testing::TempDir tmp("gossval");
  auto suite = std::filesystem::path(tmp.path()) / "goss.yaml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before any case looks for it.
  std::ofstream(suite) << "file: {}\n";
  const std::string head = "goss/goss_validator_specs: validation failed";
  struct Case {
    const char* name;
    GossValidatorSpecs specs;
    std::string want;
  };
  // A bad name does not stop the file check: "a/b" with a missing file yields both lines, the name
  // first. An empty file name is reported as not provided and not also as missing.
  const std::vector<Case> cases = {
      {"present", ValidatorSpecs("vm", suite.string()), ""},
      {"both empty", ValidatorSpecs("", ""), head + "\ngoss/goss_validator_specs: vm name not provided"
                                "\ngoss/goss_validator_specs: goss file not provided"},
      {"missing file", ValidatorSpecs("vm", (std::filesystem::path(tmp.path()) / "none.yaml").string()),
       head + "\ngoss/goss_validator_specs: goss file does not exist"},
      {"bad name and missing file", ValidatorSpecs("a/b", "/nonexistent/x.yaml"),
       head + "\nrereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$"
              "\ngoss/goss_validator_specs: goss file does not exist"},
      // Asking about a name below a regular file answers "not a directory", which is not absence.
      {"a file's child", ValidatorSpecs("vm", suite.string() + "/x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.specs.ValidateSpecs();
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(got.error(), ErrGossValidatorSpecsValidationFailed));
  }
}

TEST(GossValidatorSpecs, DeniedAccessCountsAsPresent) {
  // Only a privileged process can switch to another user with setuid, so the test is skipped for
  // ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to drop root's access";
  platform::testing::TempDir tmp("gossval");
  auto dir = std::filesystem::path(tmp.path()) / "locked";
  // No goss.yaml is ever put into this directory. With mode 0 the lookup is denied rather than
  // answered with "no such file", and validation must not treat the denial as absence.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0);
  // Root passes any mode check, so look as an unprivileged user from a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code: 0 accepted, 1 refused, 3 privileges not dropped. It
  // leaves with _exit so that the destructors and exit handlers belonging to the parent's test run
  // do not run a second time.
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    auto s = ValidatorSpecs("vm", (dir / "goss.yaml").string());
    ::_exit(s.ValidateSpecs().has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has a meaning only if the child ended normally; a child killed by a signal must
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GossCheckRecords, TextForms) {
  auto specs = CheckSpecs("https://h/i.ova", "rhel-9", "g.yaml", "vm", "out");
  specs.KeepVM = true;
  specs.CPUs = 2;
  // Printing does not validate: a negative size appears as it is, with its unit.
  specs.Disk = -1;
  specs.QEMUValidation = true;
  specs.QEMUStartTimeout = 10min;
  EXPECT_EQ(specs.String(),
            "ImageGossCheckSpecs:\n  ImagePath: https://h/i.ova\n  OSType: rhel-9\n  GossSpecPath: g.yaml\n"
            "  VMName: vm\n  OutputDir: out\n  KeepVM: true\n  CPUs: 2\n  Memory: 0 GiB\n  Disk: -1 GiB\n"
            "  QEMUValidation: true\n  QEMUStartTimeout: 10m0s\n");
  // Sources may be URLs: a password in one is not shown.
  specs.ImagePath = "https://u:s3cret@h/i.ova";
  // The password holds an escaped @ (%40). The whole password is masked, while user, host, path
  // and query stay readable.
  specs.GossSpecPath = "http://u:p%40ss@h/g.yaml?x=1";
  EXPECT_TRUE(specs.String().starts_with("ImageGossCheckSpecs:\n  ImagePath: https://u:xxxxx@h/i.ova\n  OSType: rhel-9\n"
                                         "  GossSpecPath: http://u:xxxxx@h/g.yaml?x=1\n"))
      << specs.String();
  auto resp = PassedCheck();
  EXPECT_EQ(
      resp.String(),
      "ImageGossCheckResponse:\n  SpecsID: types.ImageGossCheckSpecs\n  Status: pass\n"
      "  ValidationStatus: pass\n  GossResultsPath: /o/vm-goss-results.json\n  GossFailuresPath: \n"
      "  LimaInstanceName: vm\n  OutputDir: /o\n  IPAddress: \n  TimeTaken: 1.5s\n");
  EXPECT_EQ(
      ValidatorSpecs("vm", "/g").String(),
      "GossValidatorSpecs:\n  VMName: vm\n  GossFile: /g\n  OutputFormat: \n  OutputPath: \n");
  // A text of several lines, or holding what a terminal would act on, is one quoted line.
  auto vr = RunAnswer("fail", "line 1\nline 2", 2, 8);
  EXPECT_EQ(vr.String(),
            "GossValidatorResponse:\n  SpecsID: types.GossValidatorSpecs\n  Status: pass\n"
            "  ValidationResult: fail\n  ValidationOutput: \"line 1\\nline 2\"\n  FailedTests: 2\n "
            " PassedTests: 8\n");
  GossRenderResponse rendered;
  // The first sequence, ended by \a, would set a terminal's title and the second would clear its
  // screen. Quoting turns the control bytes into visible \x1b and \a.
  rendered.RenderedFilePath = "out/\x1b]0;owned\a\x1b[2J.yaml";
  rendered.SpecsID = "types.GossRenderSpecs";
  EXPECT_EQ(rendered.String(),
            "GossRenderResponse:\n  RenderedFilePath: \"out/\\x1b]0;owned\\a\\x1b[2J.yaml\"\n"
            "  SpecsID: types.GossRenderSpecs\n");
  // Letters beyond ASCII do not cause quoting by themselves; this path prints as it is.
  rendered.RenderedFilePath = "out/r\u00e9sum\u00e9.yaml";
  EXPECT_EQ(rendered.String(),
            "GossRenderResponse:\n  RenderedFilePath: out/r\u00e9sum\u00e9.yaml\n"
            "  SpecsID: types.GossRenderSpecs\n");
}

TEST(GossCheckRecords, JSONForms) {
  auto resp = PassedCheck();
  resp.GossResultsPath = "/o/a&b<c>.json";
  EXPECT_EQ(*resp.ToJSON(),
            "{\n  \"specs_id\": \"types.ImageGossCheckSpecs\",\n  \"status\": \"pass\",\n"
            "  \"validation_status\": \"pass\",\n  \"goss_results_path\": \"/o/a\\u0026b\\u003cc\\u003e.json\",\n"
            "  \"lima_instance_name\": \"vm\",\n  \"output_dir\": \"/o\",\n  \"time_taken\": 1500000000\n}");
  resp.GossFailuresPath = "/o/f.json";
  resp.IPAddress = "192.168.5.15";
  auto full = *resp.ToJSON();
  // Once set, the two optional keys must appear at their own places in the field order, not at the
  // end.
  EXPECT_LT(full.find("\"goss_results_path\""), full.find("\"goss_failures_path\": \"/o/f.json\""));
  EXPECT_LT(full.find("\"output_dir\""), full.find("\"ip_address\": \"192.168.5.15\""));
  EXPECT_LT(full.find("\"ip_address\""), full.find("\"time_taken\""));

  // Zero counts are kept: failed_tests is written as 0, unlike the empty strings that are left out
  // of the check response.
  auto vr = RunAnswer("pass", "{}\n", 0, 3);
  EXPECT_EQ(*vr.ToJSON(),
            "{\n  \"specs_id\": \"types.GossValidatorSpecs\",\n  \"status\": \"pass\",\n"
            "  \"validation_result\": \"pass\",\n  \"validation_output\": \"{}\\n\",\n"
            "  \"failed_tests\": 0,\n  \"passed_tests\": 3\n}");
}

TEST(GossCheckRecords, ValidationErrorMatchesHeadAndEveryProblem) {
  auto a = errors::New("a"), b = errors::New("b");
  // The message is the heading followed by each problem on its own line in the order given, and
  // the error matches all three.
  auto e = NewGossValidationError(ErrGossValidatorSpecsValidationFailed, {a, b});
  EXPECT_EQ(e.Message(), "goss/goss_validator_specs: validation failed\na\nb");
  EXPECT_TRUE(errors::Is(e, a));
  EXPECT_TRUE(errors::Is(e, b));
  EXPECT_TRUE(errors::Is(e, ErrGossValidatorSpecsValidationFailed));
}

}  // namespace
}  // namespace pkg::types
