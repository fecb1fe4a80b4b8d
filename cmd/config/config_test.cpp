/*
 * Runs the config commands as a user would type them and checks what comes back. Qkrctl builds a
 * new command tree for each call, sends both streams to strings and returns them with the error
 * text as an Outcome. Long outputs are compared with golden files, short ones with texts in the
 * test. Tests built on ConfigCmd work in a temporary working folder, so relative paths in the
 * commands and in the checks mean the same files, and later steps of a test may use files that
 * earlier ones wrote.
 */
#include "cmd/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/api/apitest/golden.h"
#include "platform/fileio/fileio.h"
#include "platform/testing/testing.h"

namespace cmd::config {
namespace {

namespace fs = std::filesystem;
namespace cli = platform::cli;

// Keeps the returned error apart from what was printed about it, so a test can check that the two
// agree.
struct Outcome {
  std::string out;
  // What the framework wrote to the error stream: for a failed run, "Error: ", the error's text
  // and a newline.
  std::string err;
  std::string error;  // the returned error's text; empty on success
};

// Runs the words under a root like the baker's: errors printed by the framework, no usage.
Outcome Qkrctl(const cli::Args& args) {
  auto root = cli::Command::New("qkrctl", "QKr image baker");
  root->silence_usage = true;
  root->args = cli::ArbitraryArgs();
  root->AddCommand(New());
  // The root is given the addresses of these streams, so they must live until ExecuteC returns;
  // the Outcome then takes copies of their text.
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs(args);
  // This error is set when the run failed, the reverse of a Status, which tests true on success.
  auto [cmd, error] = root->ExecuteC();
  return {out.str(), err.str(), error ? error->Message() : ""};
}

// Built from OZV_TEST_SRCDIR and not from the working folder, which the fixture changes. A
// relative value would therefore not be found.
std::string Golden(const std::string& name) { return std::string(OZV_TEST_SRCDIR) + "/testdata/" + name; }

void ExpectGolden(const std::string& name, const std::string& got) {
  // CompareGolden answers with an empty text on a match, so comparing with "" makes a failing test
  // print whatever it returned, together with the file's name.
  EXPECT_EQ(pkg::api::apitest::CompareGolden(Golden(name), got), "") << name;
}

// A file that cannot be read gives a marker text, so a comparison fails with a readable message
// and does not stop the program. Two unreadable files would compare equal.
std::string FileText(const std::string& path) { return platform::fileio::ReadFile(path).value_or("<missing>"); }

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat looks at the node itself and does not follow a link. The mask keeps the permission,
  // set-id and sticky bits and drops the file type; a path that cannot be examined gives 0, which
  // matches none of the modes expected here.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test runs in a folder of its own as the working folder.
class ConfigCmd : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test writes its files into
  // the folder the program was started from.
  void SetUp() override { ASSERT_TRUE(cwd_.ok()); }

  platform::testing::ScopedEnv strict_{"BAKER_FF_ALLOW_UNKNOWN_FIELDS", nullptr};
  platform::testing::TempDir dir_{"config-cmd"};
  // Must be declared after dir_: members are built in the order of declaration, and this one needs
  // the folder's path. Destruction runs the other way, so this one goes before the folder does.
  platform::testing::ScopedWorkingDirectory cwd_{dir_.path()};
};

// Pins the help texts. The bare group has no run of its own, so it must print its help without an
// error, and the same text as with --help.
TEST_F(ConfigCmd, HelpTexts) {
  const Outcome group = Qkrctl({"config"});
  EXPECT_EQ(group.error, "");
  ExpectGolden("help-config.golden", group.out);
  EXPECT_EQ(Qkrctl({"config", "--help"}).out, group.out);
  // A new child has to be added to this list by hand, or its help is not checked.
  for (const char* child : {"generate", "list-variants", "show-defaults", "diff", "validate"}) {
    const Outcome help = Qkrctl({"config", child, "--help"});
    EXPECT_EQ(help.error, "") << child;
    ExpectGolden(std::string("help-") + child + ".golden", help.out);
  }
}

// Checks both formats against golden files, so registering or changing a variant means updating
// them.
TEST_F(ConfigCmd, ListVariants) {
  const Outcome table = Qkrctl({"config", "list-variants"});
  EXPECT_EQ(table.error, "");
  ExpectGolden("list-variants-table.golden", table.out);
  // Naming the default format must give the same text as leaving the flag out.
  EXPECT_EQ(Qkrctl({"config", "list-variants", "-o", "table"}).out, table.out);

  const Outcome json = Qkrctl({"config", "list-variants", "--output", "json"});
  EXPECT_EQ(json.error, "");
  ExpectGolden("list-variants-json.golden", json.out);

  // Formats are matched exactly: other letter cases, a format that only show-defaults knows and
  // the empty text are refused without any output.
  for (const char* format : {"JSON", "Table", "yaml", ""}) {
    const Outcome bad = Qkrctl({"config", "list-variants", "-o", format});
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.error, std::string("unsupported output format: ") + format + " (must be 'table' or 'json')");
    EXPECT_EQ(bad.err, "Error: " + bad.error + "\n");
  }
}

// Needs no files or working folder, so it calls the table function directly with made-up entries
// and does not depend on which variants are registered.
TEST(VariantTable, CutsLongDescriptionsAndAlignsColumns) {
  using pkg::types::NewVariantEntry;
  // Exactly the limit, so this text must stay whole; with one more letter it is 51 bytes and is
  // cut to 47 and the dots. Both cells are then 50 wide, which puts the next column 52 characters
  // further on.
  const std::string fifty(50, 'd');
  // The second id has a letter of two bytes. It counts as 9 characters, so "a" is followed by 9 +
  // 2 - 1 = 10 blanks; counting bytes would give 11.
  std::vector<NewVariantEntry> entries = {
      {"a", fifty, "v1", false, "", {}},
      {"long-id-ü", fifty + "e", "v10.0.0", true, "gone", {}},
  };
  std::ostringstream out;
  WriteVariantTable(out, entries);
  // The last cells, "Yes" and "No", end their lines without padding, and the deprecation message
  // "gone" does not appear in the table.
  EXPECT_EQ(out.str(),
            "VARIANT    DESCRIPTION                                         SINCE    DEPRECATED\n"
            "-------    -----------                                         -----    ----------\n"
            "a          " + fifty + "  v1       No\n"
            "long-id-ü  " + std::string(47, 'd') + "...  v10.0.0  Yes\n");
  std::ostringstream none;
  WriteVariantTable(none, {});
  EXPECT_EQ(none.str(), "No variants registered.\n");
}

// Pins the full YAML of the listed variants and the JSON of one, then the ways in which the
// command refuses its input.
TEST_F(ConfigCmd, ShowDefaults) {
  for (const char* id : {"lumora-5", "lumora-5-snapshot", "lumora-5-immutable", "ubuntu-22.04", "ubuntu-24.04",
                         "rhel-9", "windows-2022"}) {
    const Outcome yaml = Qkrctl({"config", "show-defaults", "--variant", id});
    EXPECT_EQ(yaml.error, "") << id;
    ExpectGolden(std::string("show-defaults-") + id + ".yaml", yaml.out);
  }
  const Outcome json = Qkrctl({"config", "show-defaults", "-v", "ubuntu-22.04", "-o", "json"});
  EXPECT_EQ(json.error, "");
  ExpectGolden("show-defaults-ubuntu-22.04.json", json.out);

  // Both formats must fail alike. The variant appears in two prefixes because the command adds its
  // own, with the name in quotes, to the one the sdk already gives.
  for (const char* format : {"yaml", "json"}) {
    const Outcome unknown = Qkrctl({"config", "show-defaults", "-v", "bsd-1", "-o", format});
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.error,
              "failed to get defaults for variant 'bsd-1': failed to get defaults for variant bsd-1: unknown variant: "
              "bsd-1");
  }
  // The variant is a valid one here, so the letter case of the format is the only thing that can
  // fail.
  const Outcome bad = Qkrctl({"config", "show-defaults", "-v", "rhel-9", "-o", "YAML"});
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.error, "unsupported output format: YAML (must be 'yaml' or 'json')");
  // Refused by the framework before the run closure is reached, hence the different style of
  // message.
  EXPECT_EQ(Qkrctl({"config", "show-defaults"}).error, "required flag(s) \"variant\" not set");
}

// The four examples of generate's help, run as written: their files are pinned.
TEST_F(ConfigCmd, GenerateHelpExamples) {
  // One command line from the help text. The variant's id must be the second word of args, since
  // the expected message is built from it.
  struct Example {
    cli::Args args;
    std::string file;
  };
  const Example examples[] = {
      {{"--variant", "lumora-5", "--output", "lumora-5.yaml"}, "lumora-5.yaml"},
      {{"-v", "lumora-5-snapshot", "-o", "lumora-snapshot.yaml", "--kubernetes-image",
        "registry.example.com/kubernetes-distribution-image:v1.36.1"},
       "lumora-snapshot.yaml"},
      {{"-v", "ubuntu-22.04", "-o", "configs/ubuntu-22.04.yaml", "--disk-size-mb", "40960"},
       "configs/ubuntu-22.04.yaml"},
      {{"-v", "windows-2022", "-o", "windows.yaml", "--metadata-name", "my-windows-image"}, "windows.yaml"},
  };
  // The examples share one folder and their files are left in place for the checks after the loop.
  for (const auto& e : examples) {
    cli::Args args = {"config", "generate"};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const Outcome o = Qkrctl(args);
    EXPECT_EQ(o.error, "") << e.file;
    EXPECT_EQ(o.out, "Generated config for variant '" + e.args[1] + "' at: " + e.file + "\n");
    // Only the last part of the path names the golden file: "configs/ubuntu-22.04.yaml" is
    // compared with "generate-ubuntu-22.04.yaml".
    ExpectGolden("generate-" + fs::path(e.file).filename().string(), FileText(e.file));
    EXPECT_EQ(ModeOf(e.file), 0644u) << e.file;
  }
  // This folder was made by the Ubuntu example, the only one whose path has a folder part.
  EXPECT_EQ(ModeOf("configs"), 0750u);
  // A generated file compares with its variant only by the Dravo version the reader fills in.
  EXPECT_EQ(Qkrctl({"config", "diff", "-f", "lumora-5.yaml"}).out,
            "Differences from variant:\n  Dravo Version: 21 (variant: 0)\n");
  // Closes the circle: what generate writes must be accepted by validate.
  EXPECT_EQ(Qkrctl({"config", "validate", "-f", "lumora-5.yaml"}).out, "✅ Config file 'lumora-5.yaml' is valid.\n");
}

// Covers which overrides reach the file, which are ignored and which are refused, and that a
// refusal leaves nothing behind.
TEST_F(ConfigCmd, GenerateOverridesAndFiles) {
  // The file without overrides, against which the next two are compared. The steps that write
  // files use ASSERT, as the checks after them would mean nothing without the file.
  ASSERT_EQ(Qkrctl({"config", "generate", "-v", "rhel-9", "-o", "plain.yaml"}).error, "");
  // Zero and negative numbers are ignored.
  ASSERT_EQ(Qkrctl({"config", "generate", "-v", "rhel-9", "-o", "zero.yaml", "--disk-size-mb", "0", "--dravo-version",
                 "0"})
                .error,
            "");
  ASSERT_EQ(Qkrctl({"config", "generate", "-v", "rhel-9", "-o", "neg.yaml", "--disk-size-mb=-5"}).error, "");
  EXPECT_EQ(FileText("zero.yaml"), FileText("plain.yaml"));
  // A negative size is a number the flag accepts, so it gets as far as the generator and must
  // change nothing there. The count below also shows that three runs leave exactly three entries,
  // with no helper file beside them.
  EXPECT_EQ(FileText("neg.yaml"), FileText("plain.yaml"));
  // No folder part: the working folder, no folder made.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);

  // The update number has no key.
  ASSERT_EQ(Qkrctl({"config", "generate", "-v", "lumora-5", "-o", "n.yaml", "--snapshot-update-number", "31337"}).error,
            "");
  // A number not found elsewhere in the output, so searching the whole text is enough.
  EXPECT_EQ(FileText("n.yaml").find("31337"), std::string::npos);

  // The API version is taken over as typed: generate does not check it, and this odd value shows
  // that.
  ASSERT_EQ(Qkrctl({"config", "generate", "-v", "rhel-9", "-o", "v.yaml", "--api-version", "not/checked",
                 "--dravo-version", "19"})
                .error,
            "");
  EXPECT_NE(FileText("v.yaml").find("apiVersion: not/checked\n"), std::string::npos);
  // The leading blanks are part of the check, as they fix where in the YAML the version is nested.
  EXPECT_NE(FileText("v.yaml").find("  customOVFProperties:\n    dravo:\n      version: 19\n"), std::string::npos);

  // The expected text follows the error through its layers, from the command's prefix down to the
  // option that refused. The first letter of the id picks the type name, so a further variant in
  // this list needs more than that test.
  for (const char* id : {"ubuntu-22.04", "rhel-9"}) {
    const Outcome o = Qkrctl({"config", "generate", "-v", id, "-o", "snap/x.yaml", "--snapshot-url", "https://s"});
    EXPECT_EQ(o.error, fmt::format("failed to generate config: failed to get variant specs for {0}: failed to apply "
                                   "spec options for variant {0}: WithSnapshotURL: snapshot URL is only supported for "
                                   "Lumora variants, got *types.{1}",
                                   id, id[0] == 'u' ? "UbuntuBakeSpecs" : "RhelBakeSpecs"));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists("snap"));  // nothing written when generation fails

  // Both missing flags are named in one error and in alphabetical order, although the command
  // marks "variant" first.
  const Outcome missing = Qkrctl({"config", "generate"});
  EXPECT_EQ(missing.error, "required flag(s) \"output\", \"variant\" not set");
}

// Checks what may stand at the output path: a regular file is replaced, while anything else is
// refused and must be unchanged afterwards. The end of the test covers how the folder part is
// made.
TEST_F(ConfigCmd, GenerateReplacesOnlyARegularFile) {
  { std::ofstream("old.yaml") << "old"; }
  ::chmod("old.yaml", 0600);
  EXPECT_EQ(Qkrctl({"config", "generate", "-v", "lumora-5", "-o", "old.yaml"}).error, "");
  EXPECT_EQ(ModeOf("old.yaml"), 0600u);  // the file replaced keeps its mode
  // Searching backwards from position 0 can only match at the start, so this asks whether the new
  // text begins so and thus replaced "old".
  EXPECT_EQ(FileText("old.yaml").rfind("apiVersion: imageconfiguration.corvan.com/v1alpha1\n", 0), 0u);

  // Nodes that are not regular files are neither written through nor swapped for a file.
  { std::ofstream("target") << "keep"; }
  // The link leads to an ordinary file that could be written, so the refusal has to come from the
  // link itself.
  fs::create_symlink("target", "link.yaml");
  ASSERT_EQ(::mkfifo("fifo.yaml", 0644), 0);
  fs::create_directories("dir.yaml");
  std::vector<std::string> nodes = {"link.yaml", "fifo.yaml", "dir.yaml"};
  // Without the rights to make a device the call fails, and the test goes on with the other nodes.
  const bool device = ::mknod("null.yaml", S_IFCHR | 0666, ::makedev(1, 3)) == 0;  // needs root
  if (device) nodes.push_back("null.yaml");
  for (const auto& out : nodes) {
    const Outcome o = Qkrctl({"config", "generate", "-v", "lumora-5", "-o", out});
    // The link gets a message of its own; the FIFO, the folder and the device share the general
    // one.
    EXPECT_EQ(o.error, fmt::format("failed to write config file: open {}: {}", out,
                                   out == "link.yaml" ? "is a symbolic link" : "not a regular file"));
    EXPECT_EQ(o.out, "");
  }
  // An error alone does not prove that nothing happened, so the nodes are looked at again: the
  // link is still a link and the file behind it keeps its text.
  EXPECT_TRUE(fs::is_symlink("link.yaml"));
  EXPECT_EQ(FileText("target"), "keep");
  EXPECT_TRUE(fs::is_fifo("fifo.yaml"));
  // Holds without looking when the device could not be made above.
  EXPECT_TRUE(!device || fs::is_character_file("null.yaml"));

  // Folders that cannot be made or written are reported; a folder made stays.
  { std::ofstream("plainfile") << "x"; }
  const Outcome under_file = Qkrctl({"config", "generate", "-v", "lumora-5", "-o", "plainfile/sub/x.yaml"});
  // Only the beginning is pinned; the rest of the message is shown if the check fails.
  EXPECT_EQ(under_file.error.rfind("failed to create output directory: mkdir plainfile", 0), 0u) << under_file.error;
  // The folder is made as the path resolves, not as its lexically cleaned form reads.
  const Outcome dotdot = Qkrctl({"config", "generate", "-v", "lumora-5", "-o", "a/../b/c.yaml"});
  EXPECT_EQ(dotdot.error, "");
  EXPECT_TRUE(fs::exists("b/c.yaml"));
  // "via" leads to deep/inner, so the kernel takes "via/.." as "deep" and the file belongs in
  // deep/x. Shortening the path as text would give "x" in the working folder instead.
  fs::create_directories("deep/inner");
  fs::create_symlink("deep/inner", "via");
  const Outcome through_link = Qkrctl({"config", "generate", "-v", "lumora-5", "-o", "via/../x/c.yaml"});
  EXPECT_EQ(through_link.error, "");
  EXPECT_TRUE(fs::exists("deep/x/c.yaml"));
}

// Compares a small hand-written file with its variant, then goes through inputs that cannot be
// compared.
TEST_F(ConfigCmd, Diff) {
  const std::string head =
      "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: mine\n"
      "spec:\n  osSpec:\n    name: ubuntu\n    version: \"22.04\"\n";
  { std::ofstream("u.yaml") << head << "  diskSize: 40Gi\n"; }
  // 40Gi is 40 × 1024 = 40960 MB, which must be listed against the variant's 20480.
  const Outcome o = Qkrctl({"config", "diff", "--file", "u.yaml"});
  EXPECT_EQ(o.error, "");
  // The reader fills in the Ubuntu image, so the OS image agrees; the others differ.
  EXPECT_NE(o.out.find("\n  Disk Size: 40960 MB (variant: 20480 MB)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  Metadata Name: mine (variant: ubuntu-2204-amd64-v1.36.0---corvan.1-dev.1)\n"),
            std::string::npos)
      << o.out;
  // An Ubuntu file has no snapshot settings, so the report must not mention them.
  EXPECT_EQ(o.out.find("Snapshot"), std::string::npos);

  // The two errors differ because an empty value counts as given: the command itself refuses it,
  // while a missing flag is caught by the framework.
  EXPECT_EQ(Qkrctl({"config", "diff", "--file", ""}).error, "config file is required");
  EXPECT_EQ(Qkrctl({"config", "diff"}).error, "required flag(s) \"file\" not set");
  EXPECT_EQ(Qkrctl({"config", "diff", "-f", "none.yaml"}).error,
            "failed to compare config file: failed to parse config file none.yaml: reading config file \"none.yaml\": "
            "no such file or directory");
  // Endless devices are not read to their end.
  EXPECT_EQ(Qkrctl({"config", "diff", "-f", "/dev/zero"}).error,
            "failed to compare config file: failed to parse config file /dev/zero: reading config file \"/dev/zero\": "
            "not a regular file");
  { std::ofstream("empty.yaml"); }
  // The command's prefix repeats the path as typed, while the reader's part shows it without the
  // leading "./".
  EXPECT_EQ(Qkrctl({"config", "diff", "-f", "./empty.yaml"}).error,
            "failed to compare config file: failed to parse config file ./empty.yaml: config file \"empty.yaml\" is empty");
}

// Checks the three places where a verdict shows: the report on the output stream, the returned
// error and the line on the error stream.
TEST_F(ConfigCmd, Validate) {
  const Outcome missing = Qkrctl({"config", "validate", "-f", "gone.yaml"});
  EXPECT_EQ(missing.out, "❌ Config file 'gone.yaml' is invalid:\nconfig file does not exist: gone.yaml\n");
  // The text has no prefix from the command, since validate returns the sdk's error as it is.
  EXPECT_EQ(missing.error, "config file does not exist: gone.yaml");
  EXPECT_EQ(missing.err, "Error: config file does not exist: gone.yaml\n");
  // A name that holds an escape sequence is shown quoted, in the report and the error line.
  const Outcome escaped = Qkrctl({"config", "validate", "-f", "gone\x1b[2J.yaml"});
  // Double quotes take the place of the single ones, and the escape byte appears as the four
  // visible characters \x1b, so a terminal does not act on it.
  EXPECT_EQ(escaped.out,
            "❌ Config file \"gone\\x1b[2J.yaml\" is invalid:\nconfig file does not exist: \"gone\\x1b[2J.yaml\"\n");
  EXPECT_EQ(escaped.err, "Error: config file does not exist: \"gone\\x1b[2J.yaml\"\n");

  // The valid input comes from generate, so this also shows that a fresh Windows configuration
  // passes.
  ASSERT_EQ(Qkrctl({"config", "generate", "-v", "windows-2022", "-o", "w.yaml"}).error, "");
  const Outcome ok = Qkrctl({"config", "validate", "--file", "w.yaml"});
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.out, "✅ Config file 'w.yaml' is valid.\n");

  // A FIFO is not waited on.
  ASSERT_EQ(::mkfifo("fifo.yaml", 0644), 0);
  const Outcome fifo = Qkrctl({"config", "validate", "-f", "fifo.yaml"});
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // reader that waited would hang the test. Only the start of the message is fixed.
  EXPECT_EQ(fifo.error.rfind("failed to parse config file: reading config file \"fifo.yaml\": ", 0), 0u)
      << fifo.error;
}

}  // namespace
}  // namespace cmd::config
