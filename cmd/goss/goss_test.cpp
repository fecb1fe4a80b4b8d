#include "cmd/goss/goss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "internal/limaops/stand_in.h"
#include "platform/testing/log.h"
#include "platform/testing/standing.h"
#include "platform/testing/testing.h"

namespace cmd::goss {
namespace {

namespace fs = std::filesystem;
namespace cli = platform::cli;
namespace errors = platform::errors;
using internal::limaops::testing::Slurp;
using platform::testing::CapturedLog;
using internal::limaops::testing::Spit;

using internal::limaops::testing::kGossPassing;
using internal::limaops::testing::kGossTwoOfTen;

/// What a command line printed and how it ended.
struct Outcome {
  std::string out, err;
  // Empty when the command succeeded.
  std::optional<errors::Error> error;
};

/// A root like the standalone one, with the group as its child.
cli::CommandPtr TestRoot(CheckFunc check = {}) {
  auto root = cli::Command::New("qkrctl", "image baker");
  // Keeps the usage text out of standard error after a failure, which the tests compare as a
  // whole.
  root->silence_usage = true;
  root->args = cli::ArbitraryArgs();
  root->AddCommand(New(std::move(check)));
  return root;
}

// The root is left holding pointers to the two local streams, so a tree may be run again only
// through this function, which gives it new ones first.
Outcome Execute(const cli::CommandPtr& root, cli::Args args) {
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs(std::move(args));
  auto [cmd, e] = root->ExecuteC();
  return {out.str(), err.str(), e};
}

/// Runs in a scratch working folder, restoring the old one at the end.
using InFolder = platform::testing::ScopedWorkingDirectory;

TEST(GossCommand, HelpTextsArePinned) {
  // The variable's value would show up in the help as the default of --artifacts, so it is removed
  // before any tree is built.
  platform::testing::ScopedEnv publish("PUBLISH_DIR", nullptr);
  // Set to anything, even to nothing, this rewrites each golden file with the current output
  // before comparing. The comparison then passes, and the change has to be judged from the files
  // themselves.
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  struct Case {
    cli::Args args;
    const char* golden;
  };
  // The group named without a subcommand prints the same help as with --help and succeeds, hence
  // the shared golden file.
  const std::vector<Case> cases = {
      {{"goss", "--help"}, "help-goss.txt"},
      {{"goss"}, "help-goss.txt"},
      {{"goss", "render", "--help"}, "help-render.txt"},
      {{"goss", "validate", "--help"}, "help-validate.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto o = Execute(TestRoot(), c.args);
    ASSERT_FALSE(o.error) << o.error->Message();
    std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/" + c.golden;
    if (update) Spit(path, o.out);
    EXPECT_EQ(o.out, Slurp(path));
  }
}

class RenderCommandTest : public ::testing::Test {
 protected:
  // The argument must be relative: joining an absolute path with operator/ would drop the scratch
  // folder and leave the test writing elsewhere.
  std::string P(const std::string& rel) const { return (fs::path(dir_.path()) / rel).string(); }
  platform::testing::TempDir dir_{"goss-cmd"};
};

// The default output path is relative, so the test has to enter the scratch folder first. The
// extra words show that positional arguments are accepted and ignored.
TEST_F(RenderCommandTest, WithoutFlagsIntoTheArtifactsFolder) {
  platform::testing::ScopedEnv publish("PUBLISH_DIR", nullptr);
  InFolder here(dir_.path());
  auto o = Execute(TestRoot(), {"goss", "render", "extra", "words"});
  ASSERT_FALSE(o.error) << o.error->Message();
  // The double newline at the end is the response's own followed by the one the command adds.
  EXPECT_EQ(o.out, "GossRenderResponse:\n  RenderedFilePath: artifacts/rendered-goss.yaml\n  SpecsID: types.GossRenderSpecs\n\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(P("artifacts/goss-templates/goss-vars.yaml")));
  EXPECT_TRUE(fs::is_regular_file(P("artifacts/rendered-goss.yaml")));
}

// The templates follow the rendered file, not the artifacts folder: no "artifacts" may appear,
// although the test runs where the default would create it.
TEST_F(RenderCommandTest, OutputElsewhereGetsTheTemplatesBesideIt) {
  platform::testing::ScopedEnv publish("PUBLISH_DIR", nullptr);
  InFolder here(dir_.path());
  auto o = Execute(TestRoot(), {"goss", "render", "--output", P("elsewhere/suite.yaml"), "--provider", "qemu"});
  ASSERT_FALSE(o.error) << o.error->Message();
  EXPECT_TRUE(fs::exists(P("elsewhere/goss-templates/goss.yaml")));
  EXPECT_TRUE(fs::exists(P("elsewhere/suite.yaml")));
  EXPECT_FALSE(fs::exists(P("artifacts")));
}

// --output over a regular file keeps what stood there as every writer that keeps a file does:
// its mode less set-user-ID, its ACL, and its owner where this process may give it.
TEST_F(RenderCommandTest, OutputOverAFileKeepsWhatStood) {
  namespace t = platform::testing;
  // The umask takes part in the mode of new files, so it is fixed to keep the result independent
  // of the shell that started the test.
  const t::Umask022 umask;
  for (const auto& row : t::StandingFiles(".yaml")) {
    SCOPED_TRACE(row.name);
    // A row that cannot be set up in this environment is skipped instead of failed.
    if (!t::CanStand(row)) continue;
    const std::string out = P("standing/" + row.name);
    fs::create_directories(P("standing"));
    t::Stand(out, row);
    auto o = Execute(TestRoot(), {"goss", "render", "--output", out});
    ASSERT_FALSE(o.error) << o.error->Message();
    // Without this a render that never touched the file would pass, since its attributes would
    // trivially be unchanged.
    EXPECT_NE(Slurp(out), "old");
    t::ExpectStanding(out, row);
  }
}

// Builds one tree under "published" and one under an empty value, then sets the variable to
// "later" before either runs. Each tree must write where its own build time pointed, and a folder
// "later" would show that the variable was read again at run time.
TEST_F(RenderCommandTest, PublishDirIsReadWhenTheTreeIsBuilt) {
  InFolder here(dir_.path());
  cli::CommandPtr before;
  {
    platform::testing::ScopedEnv publish("PUBLISH_DIR", "published");
    before = TestRoot();
  }
  // This object stays alive below the next one. They are destroyed in reverse order, so the
  // variable goes back to empty first and then to what it was before the test.
  platform::testing::ScopedEnv empty("PUBLISH_DIR", "");
  auto built_empty = TestRoot();
  platform::testing::ScopedEnv later("PUBLISH_DIR", "later");
  ASSERT_FALSE(Execute(before, {"goss", "render"}).error);
  EXPECT_TRUE(fs::exists(P("published/rendered-goss.yaml")));
  ASSERT_FALSE(Execute(built_empty, {"goss", "render"}).error);
  EXPECT_TRUE(fs::exists(P("artifacts/rendered-goss.yaml")));
  EXPECT_FALSE(fs::exists(P("later")));
}

// The suite's name has no folder part, so its include of leaf.yaml must be looked up in the
// working folder. The included file is a template as well: with pkg set to "leaf" its key becomes
// "leaf:", and the result holds the included content without the gossfile entry.
TEST_F(RenderCommandTest, ASuiteNamedWithoutAFolderIncludesFromTheWorkingFolder) {
  InFolder here(dir_.path());
  ASSERT_TRUE(here.ok());
  Spit(P("main.yaml"), "gossfile:\n  leaf.yaml: {}\n");
  Spit(P("leaf.yaml"), "package:\n  {{ .Vars.pkg }}:\n    installed: true\n");
  Spit(P("vars.yaml"), "pkg: leaf\n");
  auto o = Execute(TestRoot(),
                   {"goss", "render", "--goss-file", "main.yaml", "--goss-vars", "vars.yaml", "--output", "out.yaml"});
  ASSERT_FALSE(o.error) << o.error->Message();
  EXPECT_EQ(Slurp(P("out.yaml")), "package:\n  leaf:\n    installed: true");
}

// Errors from deep inside the SDK must arrive with each layer's prefix in order, and the root must
// print the same text after "Error: ". The first case gives vars without a template, the second a
// manifest with the string "true" where a bool is expected.
TEST_F(RenderCommandTest, FailuresComeBackComposed) {
  InFolder here(dir_.path());
  auto o = Execute(TestRoot(), {"goss", "render", "--goss-vars", "v.yaml"});
  ASSERT_TRUE(o.error);
  const std::string want =
      "goss render: sdk.RenderGoss: goss/goss_render: failed: goss/goss_render_specs: validation failed\n"
      "goss/goss_render_specs: goss file not provided";
  EXPECT_EQ(o.error->Message(), want);
  EXPECT_EQ(o.err, "Error: " + want + "\n");
  EXPECT_EQ(o.out, "");
  Spit(P("m.json"), R"({"usr_read_only":"true"})");
  o = Execute(TestRoot(), {"goss", "render", "--manifest", "m.json"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Message(),
            "goss render: sdk.RenderGoss: unmarshal manifest: json: cannot unmarshal string into Go struct field "
            "ManifestFile.usr_read_only of type bool");
}

TEST(ValidationMode, FromTheFlagOrTheImageSource) {
  struct Case {
    std::string source, mode;
    bool set;
    std::string want;  ///< the mode, or the error
  };
  // The first four rows leave the flag unset and go by the source, where a folder name counts as
  // much as a file name. The rest set it: "ssh" wins over an immutable source, an empty value is
  // refused instead of starting the detection, and "QEMU" is refused because the mode, unlike the
  // source, is compared with its case.
  const std::vector<Case> cases = {
      {"/images/node.ova", "", false, "ssh"},
      {"/images/Lumora-IMMUTABLE.ova", "", false, "qemu"},
      {"/IMMUTABLE-builds/node.ova", "", false, "qemu"},
      {"https://host/immutable/node.vmdk?x=1", "", false, "qemu"},
      {"/images/Lumora-IMMUTABLE.ova", "ssh", true, "ssh"},
      {"/images/node.ova", "qemu", true, "qemu"},
      {"/images/node.ova", "", true, R"(--validation-mode: must be "ssh" or "qemu", got "")"},
      {"/images/node.ova", "QEMU", true, R"(--validation-mode: must be "ssh" or "qemu", got "QEMU")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.mode);
    validateFlags f;
    f.imageSource = c.source;
    f.validationMode = c.mode;
    auto m = resolveValidationMode(f, c.set);
    EXPECT_EQ(m ? *m : m.error().Message(), c.want);
  }
}

class ValidateCommandTest : public internal::limaops::testing::StandInTest {
 protected:
  // Prepares one image under two paths, so that a folder name is the only difference between the
  // runs that choose ssh and qemu. The base class goes first, since everything after it builds on
  // root().
  void SetUp() override {
    StandInTest::SetUp();
    ASSERT_TRUE(internal::limaops::testing::MakeSmallOVA(root()));
    fs::create_directories(root() / "IMMUTABLE-images");
    fs::copy_file(root() / "node.ova", root() / "IMMUTABLE-images/node.ova");
    Spit(root() / "suite.yaml", "file:\n  /etc/hostname:\n    exists: true\n");
    Engine(kGossPassing);
    fs::create_directories(root() / "tmp");
    // Temporary output folders land inside the fixture, where the tests can count them. The object
    // is held by pointer because its value is known only once root() is set up.
    tmpdir_ = std::make_unique<platform::testing::ScopedEnv>("TMPDIR", (root() / "tmp").c_str());
  }
  // Gives the four required flags and appends the others last, so a case adds only what it is
  // about.
  cli::Args Args(const std::string& image, std::vector<std::string> more = {}) const {
    cli::Args a = {"goss", "validate", "-t", "ubuntu-22.04", "-i", image, "-s", (root() / "suite.yaml").string(),
                   "-n", "node-check"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::unique_ptr<platform::testing::ScopedEnv> tmpdir_;
};

// No mode is given and the path has no "immutable" in it, so the log must show ssh as the detected
// mode. A pass prints nothing on standard error; its result is in the log and in the results file.
TEST_F(ValidateCommandTest, PassingSuiteInSSHMode) {
  CapturedLog log;
  auto o = Execute(TestRoot(), Args((root() / "node.ova").string(), {"-o", (root() / "out").string()}));
  ASSERT_FALSE(o.error) << o.error->Message() << "\n" << log.str();
  EXPECT_EQ(o.err, "");
  EXPECT_NE(log.str().find("validationMode=ssh"), std::string::npos);
  EXPECT_NE(log.str().find("msg=\"GOSS check PASSED\""), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "out/node-check-goss-results.json"));
}

TEST_F(ValidateCommandTest, ImmutableInAFolderNameGivesQEMUMode) {
  fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/virt-copy-out", bin() / "virt-copy-out");
  CapturedLog log;
  auto o = Execute(TestRoot(), Args((root() / "IMMUTABLE-images/node.ova").string(),
                                {"-o", (root() / "out").string(), "--qemu-start-timeout=10s"}));
  ASSERT_FALSE(o.error) << o.error->Message() << "\n" << log.str();
  EXPECT_NE(log.str().find("level=INFO msg=\"--validation-mode not set; defaulting from --image-source filename\" "
                           "imageSource=" + (root() / "IMMUTABLE-images/node.ova").string() + " validationMode=qemu"),
            std::string::npos)
      << log.str();
  // These two look into the logged specs to show that the detected mode and the parsed timeout got
  // as far as the request.
  EXPECT_NE(log.str().find("QEMUValidation: true"), std::string::npos);
  EXPECT_NE(log.str().find("QEMUStartTimeout: 10s"), std::string::npos);
  // The first word of a recorded call is its subcommand; the empty check protects the index.
  for (const auto& call : Calls()) EXPECT_NE(call.empty() ? "" : call[0], "copy") << "no copy over SSH in qemu mode";
}

// The refusals come from two stages: missing flags and a bad duration are caught before the
// command's run function, a bad mode at its start. The missing flags are listed alphabetically,
// not in the order they were registered.
TEST_F(ValidateCommandTest, RefusedBeforeAnythingRuns) {
  struct Case {
    cli::Args args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Args((root() / "node.ova").string(), {"--validation-mode="}), R"(--validation-mode: must be "ssh" or "qemu", got "")"},
      {{"goss", "validate", "-i", "x.ova"}, R"(required flag(s) "goss-spec", "os-type", "vm-name" not set)"},
      {{"goss", "validate"}, R"(required flag(s) "goss-spec", "image-source", "os-type", "vm-name" not set)"},
      {Args("x.ova", {"--qemu-start-timeout", "ten"}),
       R"(invalid argument "ten" for "--qemu-start-timeout" flag: time: invalid duration "ten")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto o = Execute(TestRoot(), c.args);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->Message(), c.want);
    EXPECT_EQ(o.err, "Error: " + c.want + "\n");
    EXPECT_TRUE(Calls().empty());
    // The first case passes no -o, so a folder would be found here if it were made before the mode
    // was checked.
    EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "no output folder made";
  }
}

// A check that fails takes the temporary output folder it was given away again, converted disk
// and all; with --keep-vm the folder stays beside the kept machine.
TEST_F(ValidateCommandTest, AFailedCheckLeavesNoTemporaryFolder) {
  // A row's setup breaks one thing just before the command runs, and kept says whether the
  // temporary folder must survive.
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> more;
    std::string error;  // the start of the command's error
    bool kept;
  };
  const std::vector<Row> rows = {
      {"limactl missing", [&] { fs::remove(bin() / "limactl"); }, {},
       "goss validate: sdk.GossCheckImage: goss/image_check: lima vm start failed: rereviz/vm_manager: limactl not found",
       false},
      {"the machine fails to start", [&] { Fail("start", 1, "no kvm"); }, {},
       "goss validate: sdk.GossCheckImage: goss/image_check: lima vm start failed: failed to start VM", false},
      {"the machine fails to start, kept", [&] { Fail("start", 1, "no kvm"); }, {"--keep-vm"},
       "goss validate: sdk.GossCheckImage: goss/image_check: lima vm start failed: failed to start VM", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the temporary folder and the machine's own folder are cleared
    // to keep one row's remains out of the next row's count.
    fs::remove_all(root() / "tmp");
    fs::create_directories(root() / "tmp");
    fs::remove_all(home() / "node-check");
    row.setup();
    CapturedLog log;
    auto o = Execute(TestRoot(), Args((root() / "node.ova").string(), row.more));
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->Message().starts_with(row.error)) << o.error->Message();
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(root() / "tmp")) left.push_back(e.path());
    EXPECT_EQ(left.size(), row.kept ? 1u : 0u);
    // The size is tested again because a failed EXPECT does not stop the test, and left[0] needs
    // an element.
    if (row.kept && left.size() == 1) {
      // The converted disk exists although the start failed, so the folder that is removed in the
      // other rows is not merely an empty one.
      EXPECT_TRUE(fs::exists(left[0] / "node-check.qcow2"));
    }
    // Undoes whatever the setup broke, so that no row depends on the ones before it.
    Heal("start");
    if (!fs::exists(bin() / "limactl"))
      fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/limactl", bin() / "limactl");
  }
}

// A suite with failing tests is a completed check, not a failed one: the command still returns an
// error, but the folder stays because the summary points to files in it.
TEST_F(ValidateCommandTest, FailingSuiteWritesTheSummary) {
  Engine(kGossTwoOfTen);
  CapturedLog log;
  auto o = Execute(TestRoot(), Args((root() / "node.ova").string(), {"--validation-mode", "ssh"}));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Message(), "goss validation status: fail");
  // The output folder is a new temporary one, and it stays.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(root() / "tmp")) made.push_back(e.path());
  // Has to stop the test on a mismatch, since made[0] is used from here on.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].filename().string().starts_with("goss-validate-")) << made[0];
  EXPECT_NE(log.str().find("msg=\"using temporary output directory\" dir=" + made[0].string()), std::string::npos);
  const std::string results = (made[0] / "node-check-goss-results.json").string();
  const std::string failures = (made[0] / "node-check-goss-failures.json").string();
  // The command's own summary comes first, then the error line the root adds.
  EXPECT_EQ(o.err, "\n\u2717 GOSS check FAILED - some tests did not pass\n\nValidation status: fail\n\nResults: " + results +
                       "\n\nFailure details available at: " + failures + "\nError: goss validation status: fail\n");
  EXPECT_TRUE(fs::exists(failures));
  EXPECT_NE(log.str().find("level=ERROR msg=\"GOSS check reported failure\" status=fail"), std::string::npos);
}

// Replaces the check with lambdas, so no machine is started and the named files need not exist.
// This reaches outcomes that are hard to provoke otherwise: an unknown status, paths with control
// characters, and an error with raw program output.
TEST(ValidateCommand, StubbedChecks) {
  platform::testing::TempDir dir("goss-validate-stub");
  platform::testing::ScopedEnv tmp("TMPDIR", dir.path().c_str());
  const cli::Args args = {"goss", "validate", "-t", "rhel-9", "-i", "a.ova", "-s", "s.yaml", "-n", "vm", "-o", "out"};
  pkg::types::ImageGossCheckSpecs seen;
  auto failing = TestRoot([&](const pkg::types::AnyImageGossCheck* s) -> errors::Result<pkg::types::ImageGossCheckResponse> {
    // The specs are a local of the command's run function, so they are copied out for the checks
    // below. The cast to a reference throws if the command ever passes another type.
    seen = dynamic_cast<const pkg::types::ImageGossCheckSpecs&>(*s);
    pkg::types::ImageGossCheckResponse r;
    // Neither "pass" nor "fail", to show that anything but "pass" is a failure. The failures path
    // stays empty, so the summary must come without its details line.
    r.ValidationStatus = "weird";
    r.GossResultsPath = "out/r.json";
    return r;
  });
  CapturedLog log;
  auto o = Execute(failing, args);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.err, "\n\u2717 GOSS check FAILED - some tests did not pass\n\nValidation status: weird\n\nResults: out/r.json\n"
                   "Error: goss validation status: weird\n");
  EXPECT_EQ(seen.OSType, "rhel-9");
  EXPECT_EQ(seen.ImagePath, "a.ova");
  EXPECT_EQ(seen.GossSpecPath, "s.yaml");
  EXPECT_EQ(seen.VMName, "vm");
  EXPECT_EQ(seen.OutputDir, "out");
  EXPECT_FALSE(seen.KeepVM);
  EXPECT_FALSE(seen.QEMUValidation);
  // The command has no flag for this field and leaves it at zero.
  EXPECT_EQ(seen.CPUs, 0);
  EXPECT_NE(log.str().find("msg=\"image GOSS check specs\""), std::string::npos);
  EXPECT_NE(log.str().find("msg=\"Image GOSS Check Specifications\""), std::string::npos);

  // The paths of the summary are shown quoted where they hold what a terminal would act on.
  auto escaped = TestRoot([](const pkg::types::AnyImageGossCheck*)
                              -> errors::Result<pkg::types::ImageGossCheckResponse> {
    pkg::types::ImageGossCheckResponse r;
    r.ValidationStatus = "fail";
    // ESC ]0; up to BEL sets a terminal's window title, and ESC [2J below clears its screen. In
    // the summary both must appear as escaped text inside quotes, while the plain status "fail"
    // stays unquoted.
    r.GossResultsPath = "out\x1b]0;owned\a/r.json";
    r.GossFailuresPath = "out\x1b[2J/f.json";
    return r;
  });
  o = Execute(escaped, args);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.err,
            "\n\u2717 GOSS check FAILED - some tests did not pass\n\nValidation status: fail\n\n"
            "Results: \"out\\x1b]0;owned\\a/r.json\"\n\nFailure details available at: "
            "\"out\\x1b[2J/f.json\"\n"
            "Error: goss validation status: fail\n");

  // Here the check itself fails, so no status summary is printed. The message appears twice on
  // standard error, in the command's block without the prefix and in the root's line with "goss
  // validate: ".
  auto broken = TestRoot([](const pkg::types::AnyImageGossCheck*)
                             -> errors::Result<pkg::types::ImageGossCheckResponse> {
    return errors::Fail(errors::New("sdk.GossCheckImage: boom"));
  });
  o = Execute(broken, args);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->Message(), "goss validate: sdk.GossCheckImage: boom");
  EXPECT_EQ(o.err, "GOSS check failed:\nsdk.GossCheckImage: boom\nError: goss validate: sdk.GossCheckImage: boom\n");
  EXPECT_NE(log.str().find("level=ERROR msg=\"GOSS check failed\" err=\"sdk.GossCheckImage: boom\""), std::string::npos);

  // What the image's programs printed reaches standard error quoted, line by line.
  auto hostile = TestRoot([](const pkg::types::AnyImageGossCheck*) -> errors::Result<pkg::types::ImageGossCheckResponse> {
    // Two lines, only the first with control characters: it must be quoted and the second left as
    // it is, so ordinary output remains readable.
    return errors::Fail(errors::New("sdk.GossCheckImage: raw output: \x1b]0;owned\a\nplain line"));
  });
  o = Execute(hostile, args);
  ASSERT_TRUE(o.error);
  // In the root's line the prefix "goss validate: " stands inside the quotes, because the whole
  // composed message is quoted line by line, while "Error: " stays outside.
  EXPECT_EQ(o.err, "GOSS check failed:\n\"sdk.GossCheckImage: raw output: \\x1b]0;owned\\a\"\nplain line\n"
                   "Error: \"goss validate: sdk.GossCheckImage: raw output: \\x1b]0;owned\\a\"\nplain line\n");
}

}  // namespace
}  // namespace cmd::goss
