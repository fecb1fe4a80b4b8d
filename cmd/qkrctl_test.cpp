// The `config` and `goss` commands run as a user runs them: the built qkrctl in a folder of its
// own, standard output and standard error read apart. Results belong on standard output (a
// redirection into a file must give the file), errors on standard error.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"
#include "platform/goyaml/decode.h"
#include "platform/process/process.h"
#include "platform/testing/broken_output.h"
#include "platform/testing/hostile_names.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/log.h"
#include "platform/testing/standing.h"
#include "platform/testing/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) { return platform::fileio::ReadFile(path).value_or("<missing>"); }

// What a failed command wrote to standard output before its log's last record there: the ERROR
// record of the error its last "Error:" report shows (to the end of standard error), which must be
// there (and is taken off).
std::string DataBeforeTheErrorRecord(const Outcome& run) {
  const size_t at = run.err.rfind("Error: ");
  if (at == std::string::npos || !run.out.ends_with("}\n")) {
    ADD_FAILURE() << "no error record: " << run.out << run.err;
    return run.out;
  }
  std::string message = run.err.substr(at + 7);
  if (message.ends_with('\n')) message.pop_back();
  const size_t line = run.out.rfind('\n', run.out.size() - 2);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  const auto record = nlohmann::json::parse(run.out.substr(start), nullptr, false);
  EXPECT_TRUE(record.is_object() && record.value("level", "") == "ERROR" &&
              record.value("msg", "") == message)
      << run.out.substr(start) << " for " << message;
  return run.out.substr(0, start);
}

std::string Golden(const std::string& name) { return ReadAll(std::string(OZV_SOURCE_DIR) + "/cmd/config/testdata/" + name); }

class Qkrctl : public ::testing::Test {
 protected:
  // Runs the built qkrctl in the test's folder with our environment, less what would steer it
  // (PUBLISH_DIR, the BAKER_FF_ switches), and with `env` on top.
  Outcome Execute(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name == "PUBLISH_DIR" || name.starts_with("BAKER_FF_") || name == "TMPDIR" ||
          env.contains(name))
        continue;
      vars.push_back(var);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    // What a command leaves in the temporary folder (goss validate's results folder) stays in
    // the test's own.
    if (!env.contains("TMPDIR")) vars.push_back("TMPDIR=" + dir_.path());
    std::vector<std::string> argv{"qkrctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options opts;
    opts.env = vars;
    opts.dir = dir_.path();
    opts.path = QKRCTL;
    opts.timeout = std::chrono::minutes(2);
    auto r = process::Run(argv, opts);
    if (!r) {
      ADD_FAILURE() << "qkrctl did not run: " << r.error().Message();
      return {};
    }
    return {r->exit_code, r->out, r->err};
  }

  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }

  platform::testing::TempDir dir_{"qkrctl"};
};

// ---- config --------------------------------------------------------------------------------

// Each command's result on standard output, its error on standard error, in the order a user
// would call them: generate first, whose file the others read.
TEST_F(Qkrctl, ConfigResultsOnStandardOutputErrorsOnStandardError) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // whole, or its start when it ends in "..."
  };
  const std::vector<Row> rows = {
      // generate's line is a status line, not a result.
      {{"generate", "-v", "lumora-5", "-o", "lumora.yaml"}, 0, "", "Generated config for variant 'lumora-5' at: lumora.yaml\n"},
      {{"generate", "-v", "lumora-5"}, 1, "", "Error: required flag(s) \"output\" not set\n"},
      // An empty path names no file: refused with the option before anything is made.
      {{"generate", "-v", "lumora-5", "-o", ""},
       1,
       "",
       "Error: invalid argument \"\" for \"-o, --output\" flag: a path cannot be empty\n"},
      {{"generate", "-v", "lumora-5", "--output="},
       1,
       "",
       "Error: invalid argument \"\" for \"-o, --output\" flag: a path cannot be empty\n"},
      // A name holding what a terminal would act on is shown quoted.
      {{"generate", "-v", "lumora-5", "-o", "g\x1b]0;owned\a\x1b[2J.yaml"},
       0,
       "",
       "Generated config for variant 'lumora-5' at: \"g\\x1b]0;owned\\a\\x1b[2J.yaml\"\n"},
      // The command's own example: "qkrctl config show-defaults -v lumora-5-snapshot > file".
      {{"show-defaults", "-v", "lumora-5-snapshot"}, 0, Golden("show-defaults-lumora-5-snapshot.yaml"), ""},
      {{"show-defaults", "-v", "ubuntu-22.04", "-o", "json"}, 0, Golden("show-defaults-ubuntu-22.04.json"), ""},
      {{"show-defaults", "-v", "plan9"}, 1, "",
       "Error: failed to get defaults for variant 'plan9': failed to get defaults for variant plan9: unknown variant: plan9\n"},
      {{"list-variants", "-o", "json"}, 0, Golden("list-variants-json.golden"), ""},
      {{"list-variants"}, 0, Golden("list-variants-table.golden"), ""},
      {{"list-variants", "-o", "JSON"}, 1, "", "Error: unsupported output format: JSON (must be 'table' or 'json')\n"},
      {{"diff", "-f", "lumora.yaml"}, 0, "Differences from variant:\n  Dravo Version: 21 (variant: 0)\n", ""},
      {{"diff", "-f", "absent.yaml"}, 1, "", "Error: failed to compare config file: failed to parse config file absent.yaml: reading config file \"absent.yaml\": ..."},
      {{"validate", "-f", "lumora.yaml"}, 0, "\u2705 Config file 'lumora.yaml' is valid.\n", ""},
      // The verdict with its details on standard output, the error once more on standard error.
      {{"validate", "-f", "absent.yaml"}, 1,
       "\u274c Config file 'absent.yaml' is invalid:\nconfig file does not exist: absent.yaml\n",
       "Error: config file does not exist: absent.yaml\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"config"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome run = Execute(args);
    EXPECT_EQ(run.exit_code, row.exit_code);
    // A failure after the log was made (not one of the options or a missing one, refused
    // before) ends the log, which is on standard output here, with its error.
    if (row.exit_code != 0 && !row.err.starts_with("Error: invalid argument") &&
        !row.err.starts_with("Error: required flag")) {
      EXPECT_EQ(DataBeforeTheErrorRecord(run), row.out);
    } else {
      EXPECT_EQ(run.out, row.out);
    }
    if (row.err.ends_with("...")) {
      EXPECT_THAT(run.err, StartsWith(row.err.substr(0, row.err.size() - 3)));
    } else {
      EXPECT_EQ(run.err, row.err);
    }
  }
  EXPECT_EQ(ReadAll(P("lumora.yaml")), Golden("generate-lumora-5.yaml"));
  EXPECT_EQ(ReadAll(P("g\x1b]0;owned\a\x1b[2J.yaml")), Golden("generate-lumora-5.yaml"));
}

// A command's output that does not arrive is its failure, as for any Unix tool: status 1 and
// the reason on standard error, for a full disk and for a reader gone while SIGPIPE is ignored;
// with SIGPIPE at its default action the command ends by it, as a filter does. A log that cannot
// be written fails the command whose log it is the same way. With standard output closed, a log
// file does not take its place.
TEST_F(Qkrctl, OutputThatDoesNotArriveIsAFailure) {
  ASSERT_EQ(Execute({"config", "generate", "-v", "lumora-5", "-o", "lumora.yaml"}).exit_code, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  const std::vector<std::vector<std::string>> commands = {
      {"config", "list-variants"},
      {"config", "list-variants", "-o", "json"},
      {"config", "show-defaults", "-v", "lumora-5"},
      {"config", "diff", "--file", "lumora.yaml"},
      {"config", "validate", "--file", "lumora.yaml"},
      {"goss", "render", "--log-file", "render.log"},
      {"completion", "bash"},
      {"--help"},
  };
  using platform::testing::BrokenOutput;
  for (const auto& command : commands) {
    std::vector<std::string> argv{QKRCTL};
    argv.insert(argv.end(), command.begin(), command.end());
    SCOPED_TRACE(::testing::PrintToString(command));
    for (const auto& b : platform::testing::kBrokenOutputs) {
      SCOPED_TRACE(b.name);
      const auto run = platform::testing::RunWithBrokenOutput(b.how, argv, env, dir_.path());
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr(std::string("Error: error writing to standard output: ") + b.why + "\n"));
    }
    const auto killed = platform::testing::RunWithBrokenOutput(BrokenOutput::kReaderGoneKills, argv, env, dir_.path());
    EXPECT_EQ(killed.signal, SIGPIPE);
    EXPECT_EQ(killed.err, "");
  }

  const Outcome lost = Execute({"goss", "render", "--log-file", "/dev/full"});
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_EQ(lost.err, "Error: error writing the log to /dev/full: No space left on device\n");

  fs::remove(P("render.log"));
  const auto closed = platform::testing::RunWithBrokenOutput(
      BrokenOutput::kClosed, {QKRCTL, "goss", "render", "--log-file", "render.log"}, env, dir_.path());
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "Error: error writing to standard output: Bad file descriptor\n");
  const std::string log = ReadAll(P("render.log"));
  EXPECT_THAT(log, HasSubstr("GOSS render completed"));
  EXPECT_THAT(log, Not(HasSubstr("GossRenderResponse")));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// generate -o over a regular file keeps that file's mode (less set-user-ID), ACL and, where qkrctl
// may (as root), its owner and group; a new file is made under the umask. Run as an unprivileged
// user, a file in a folder it cannot write is refused naming the folder, and a file it could not
// have written is refused naming the file; each stays as it was.
TEST_F(Qkrctl, ConfigGenerateOverAFileKeepsItsModeAndOwner) {
  namespace t = platform::testing;
  const bool root = ::geteuid() == 0;
  {
    const t::Umask022 umask;  // the child's, for the new file
    for (const auto& row : t::StandingFiles(".yaml")) {
      SCOPED_TRACE(row.name);
      if (!t::CanStand(row)) continue;
      t::Stand(P(row.name), row);
      const Outcome gen = Execute({"config", "generate", "-v", "lumora-5", "-o", row.name});
      ASSERT_EQ(gen.exit_code, 0) << gen.err;
      EXPECT_EQ(ReadAll(P(row.name)), Golden("generate-lumora-5.yaml"));
      t::ExpectStanding(P(row.name), row);
    }
  }
  if (!root) GTEST_SKIP() << "the rows of another user's file and folder need root";

  const uid_t user = 65534;
  fs::create_directory(P("closed"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(P("closed").c_str(), 0755), 0);
  const std::string mine = P("closed/mine.yaml");
  ASSERT_TRUE(platform::fileio::WriteFile(mine, "old", platform::fileio::FileMode::Exactly(0644)));
  ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
  // In a folder open to all, without the sticky bit: a file of its own it made read-only, and
  // another's it may not write, which a rename alone would have taken over.
  fs::create_directory(P("open"));
  ASSERT_EQ(::chmod(P("open").c_str(), 0777), 0);
  const std::string read_only = P("open/read-only.yaml"), others = P("open/others.yaml");
  ASSERT_TRUE(platform::fileio::WriteFile(read_only, "old", platform::fileio::FileMode::Exactly(0444)));
  ASSERT_EQ(::chown(read_only.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_TRUE(platform::fileio::WriteFile(others, "old", platform::fileio::FileMode::Exactly(0644)));
  ASSERT_EQ(::chown(others.c_str(), t::kAnotherUser, t::kAnotherUser), 0);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {mine, "open " + mine + ": cannot make a file in " + P("closed") + ": permission denied"},
      {read_only, "open " + read_only + ": permission denied"},
      {others, "open " + others + ": permission denied"},
  };
  const auto run = platform::testing::RunInChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0)
      return false;
    process::Options opts;
    opts.dir = dir_.path();
    opts.path = QKRCTL;
    opts.timeout = std::chrono::minutes(2);
    for (const auto& [path, error] : refused) {
      auto r = process::Run({"qkrctl", "config", "generate", "-v", "lumora-5", "-o", path}, opts);
      if (!r || r->exit_code != 1 || r->err.find(error) == std::string::npos) return false;
    }
    return true;
  });
  EXPECT_TRUE(run.ok);
  for (const auto& [path, error] : refused) {
    EXPECT_EQ(ReadAll(path), "old") << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(others.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, t::kAnotherUser);
}

// A failed command's log ends with one ERROR record of the error its "Error:" line shows, in both
// formats, also when it is refused before its work starts (another bake holds the working
// directory). A failed command whose log could not be written says so too, after its error.
TEST_F(Qkrctl, AFailedCommandsLogEndsWithItsError) {
  const std::vector<std::string> goss = {
      "goss",           "validate",    "--os-type",       "ubuntu-2204", "--image-source",
      P("missing.ova"), "--goss-spec", P("missing.yaml"), "--vm-name",   "v"};
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"config validate",
       {"config", "validate", "--file", "missing.yaml"},
       "config file does not exist: missing.yaml"},
      {"goss validate", goss, "goss validate: "},
      {"a bake refused", {"bake", "-f", "missing.yaml"}, "another bake is using " + dir_.path()},
  };
  const int held = ::open(P(".bake.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const auto& c : cases) {
    for (const std::string format : {"json", "plain"}) {
      SCOPED_TRACE(c.name + ", " + format);
      fs::remove(P("run.log"));
      auto args = c.args;
      for (const std::string a : {"--log-format", format.c_str(), "--log-file", "run.log"})
        args.push_back(a);
      const Outcome r = Execute(args);
      EXPECT_EQ(r.exit_code, 1);
      const size_t at = r.err.rfind("Error: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      const std::string message = r.err.substr(at + 7, r.err.size() - at - 8);
      EXPECT_THAT(message, StartsWith(c.error));
      platform::testing::ExpectLastRecordIsTheError(ReadAll(P("run.log")), format, message);
    }
    if (c.args[0] == "bake") continue;  // a bake goes on without its log, and says so itself
    SCOPED_TRACE(c.name + ", its log lost");
    auto args = c.args;
    for (const std::string a : {"--log-file", "/dev/full"}) args.push_back(a);
    const Outcome lost = Execute(args);
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_THAT(
        lost.err,
        HasSubstr("\nError: error writing the log to /dev/full: No space left on device\n"));
    EXPECT_THAT(lost.err.substr(0, lost.err.find("\nError: error writing the log")),
                HasSubstr("Error: " + c.error));
  }
  ::close(held);
}

// A value read from a file reaches the terminal quoted when it holds characters that are not
// printable, so that escape sequences in a file cannot drive the terminal: in diff's report and
// in validate's verdict.
TEST_F(Qkrctl, ConfigDiffAndValidateQuoteUnprintableValues) {
  ASSERT_EQ(Execute({"config", "generate", "-v", "lumora-5", "-o", "base.yaml"}).exit_code, 0);
  const std::string base = ReadAll(P("base.yaml"));
  const std::string name_line = "  name: lumora-5-amd64-v1.36.0---corvan.1-dev.1\n";
  ASSERT_NE(base.find(name_line), std::string::npos);
  struct Row {
    std::string yaml;   // the name as written in the file
    std::string shown;  // as the report shows it
  };
  const Row rows[] = {
      {R"("a\eb")", R"("a\x1bb")"},
      {R"("a\0b")", R"("a\x00b")"},
      {R"("\e]0;owned\a\e[2J")", R"("\x1b]0;owned\a\x1b[2J")"},
      {R"("tab\there")", R"("tab\there")"},
      {R"("x\u2019y")", "x\u2019y"},
      {"Mine", "Mine"},
  };
  for (const auto& row : rows) {
    std::string text = base;
    text.replace(text.find(name_line), name_line.size(), "  name: " + row.yaml + "\n");
    ASSERT_TRUE(
        platform::fileio::WriteFile(P("c.yaml"), text, platform::fileio::FileMode::Exactly(0644)));
    const Outcome run = Execute({"config", "diff", "-f", "c.yaml"});
    EXPECT_EQ(run.exit_code, 0) << row.yaml << ": " << run.err;
    EXPECT_EQ(run.out, "Differences from variant:\n  Dravo Version: 21 (variant: 0)\n  Metadata Name: " + row.shown +
                           " (variant: lumora-5-amd64-v1.36.0---corvan.1-dev.1)\n")
        << row.yaml;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << row.yaml;
    EXPECT_EQ(run.err, "");
  }

  // A service's name is the one value validate shows as the file holds it.
  ASSERT_TRUE(platform::fileio::WriteFile(
      P("s.yaml"), base + "  services:\n  - name: \"\\e]0;owned\\a\\e[2J\"\n",
      platform::fileio::FileMode::Exactly(0644)));
  const Outcome run = Execute({"config", "validate", "-f", "s.yaml"});
  EXPECT_EQ(run.exit_code, 1);
  const std::string problem = R"(services[0] ("\x1b]0;owned\a\x1b[2J"): must have a valid systemd unit type suffix)";
  EXPECT_THAT(run.out, HasSubstr(problem));
  EXPECT_THAT(run.err, HasSubstr(problem));
  EXPECT_EQ((run.out + run.err).find('\x1b'), std::string::npos);
}

// What generate writes, the reader reads back byte for byte: text that is not UTF-8 (written as
// !!binary) and text beyond ASCII alike, the line and paragraph separators and the next-line
// character (written with escapes) included. None of those texts is an image reference, which
// validate then says.
TEST_F(Qkrctl, ConfigGenerateThenReadKeepsTheBytes) {
  struct Row {
    std::string flag;
    std::string label;  // the report's name of the setting
    std::string value;
    std::string shown;
    std::string refused;  // what validate says of it, if anything
  };
  const std::string os_image = "bakery/bake_specs: os.image is not an image reference: parsing reference ";
  const std::string k8s_image = "bakery/bake_specs: kubernetes.image is not an image reference: parsing reference ";
  const std::vector<Row> rows = {
      {"--metadata-name", "Metadata Name", "x\u2019y-rel.1", "x\u2019y-rel.1", ""},
      {"--os-image", "OS Image", "img\xff:1", R"("img\xff:1")", os_image + R"("img\xff:1")"},
      {"--os-image", "OS Image", "img\u2019:1", "img\u2019:1", os_image + "\"img\u2019:1\""},
      {"--kubernetes-image", "Kubernetes Image", "k8s\xfe:1", R"("k8s\xfe:1")", k8s_image + R"("k8s\xfe:1")"},
      {"--kubernetes-image", "Kubernetes Image", "k8s\u2019:1", "k8s\u2019:1", k8s_image + "\"k8s\u2019:1\""},
      {"--os-image", "OS Image", "img\u2028:1", R"("img\u2028:1")", os_image + R"("img\u2028:1")"},
      {"--os-image", "OS Image", "a\nb\u2029c", R"("a\nb\u2029c")", os_image + R"("a\nb\u2029c")"},
      {"--kubernetes-image", "Kubernetes Image", "k8s\u0085:1", R"("k8s\u0085:1")", k8s_image + R"("k8s\u0085:1")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag + " " + row.shown);
    const Outcome gen = Execute({"config", "generate", "-v", "lumora-5", "-o", "g.yaml", row.flag, row.value});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    const Outcome valid = Execute({"config", "validate", "-f", "g.yaml"});
    if (row.refused.empty()) {
      EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
      EXPECT_EQ(valid.out, "\u2705 Config file 'g.yaml' is valid.\n");
    } else {
      EXPECT_EQ(valid.exit_code, 1);
      EXPECT_THAT(valid.out, HasSubstr(row.refused + ": invalid reference format"));
    }
    const Outcome diff = Execute({"config", "diff", "-f", "g.yaml"});
    EXPECT_THAT(diff.out, HasSubstr("  " + row.label + ": " + row.shown + " (variant: "));
  }

  // A value the validation refuses is reported with the bytes the file holds, not its Base64.
  struct Refused {
    std::string flag;
    std::string label;
    std::string value;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {"--snapshot-url", "", "x\xff\xfey", R"(snapshot repo URL must be an http/https URL, got "x\xff\xfey")"},
      {"--metadata-name", "Metadata Name", "x\xff\xfey",
       R"(metadata.name cannot name the image's files: "x\xff\xfey" is not valid UTF-8)"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.flag);
    const Outcome gen = Execute({"config", "generate", "-v", "lumora-5", "-o", "g.yaml", row.flag, row.value});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    const Outcome invalid = Execute({"config", "validate", "-f", "g.yaml"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_THAT(invalid.out, StartsWith("\u274c Config file 'g.yaml' is invalid:\n"));
    EXPECT_THAT(invalid.out, HasSubstr(row.message));
    EXPECT_THAT(invalid.err, HasSubstr(row.message));
    if (row.label.empty()) continue;
    const Outcome diff = Execute({"config", "diff", "-f", "g.yaml"});
    EXPECT_THAT(diff.out, HasSubstr("  " + row.label + R"(: "x\xff\xfey" (variant: )"));
  }
}

// What validate refuses is what the bake could not use: a file holding a raw control character or
// a malformed byte (which the reader would take for another character), an image name the OVA
// cannot name its release after, an image reference the bake could not pull, a disk size below
// 1Mi (which would have become the default) and a service name that is more than one name. The verdict and its reason on standard output, the reason on
// standard error; nothing raw of the file reaches either.
TEST_F(Qkrctl, ConfigValidateRefusesWhatTheBakeCannotUse) {
  const auto config = [](const std::string& name, const std::string& os_image, const std::string& extra) {
    return "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: " + name +
           "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: " + os_image +
           "\n  kubernetesSpec:\n    image: registry.example.com/k8s/dist:v1.36.0\n" + extra;
  };
  const std::string os = "mirror.example.com/library/lumora:5";
  const std::string ok_name = "lumora-5-amd64-v1.36.0-rel.1";
  const auto k8s_image = [&](const std::string& image) {
    std::string text = config(ok_name, os, "");
    const std::string given = "registry.example.com/k8s/dist:v1.36.0";
    return text.replace(text.find(given), given.size(), image);
  };
  const auto utf16 = [](const std::string& ascii) {
    std::string out = "\xfe\xff";
    for (char c : ascii) out += std::string{'\0', c};
    return out;
  };
  const std::string unreadable = "failed to parse config file: decoding config file \"c.yaml\": ";
  const std::string not_yaml = unreadable + "error converting YAML to JSON: yaml: line ";
  const std::string invalid = "bakery/bake_specs: validation failed: ";
  const std::string os_image = invalid + "bakery/bake_specs: os.image is not an image reference: parsing reference ";
  const std::string too_small = ": a disk size must be at least 1Mi (leave it out or write 0 for the default, 20Gi)";
  const std::string suffixes =
      "must have a valid systemd unit type suffix (.service, .socket, .timer, .target, .mount, .automount, .path, "
      ".swap, .slice, .scope)";
  const auto services = [](const std::string& name) {
    return "  services:\n    - name: " + name + "\n";
  };
  const auto breaks = [](std::string text, const std::string& brk) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += brk.size())
      text.replace(at, 1, brk);
    return text;
  };
  const auto cr = [&](const std::string& text) { return breaks(text, "\r"); };
  const auto crlf = [&](const std::string& text) { return breaks(text, "\r\n"); };
  const struct {
    std::string name, yaml, message;  // message empty: valid
  } rows[] = {
      {"valid", config(ok_name, os, ""), ""},
      {"NUL before n", config(std::string("lum\0nora", 8), os, ""), not_yaml + "4: control character U+0000 is not allowed"},
      {"NUL before x41", config(std::string("lum\0x41ora", 10), os, ""), not_yaml + "4: control character U+0000 is not allowed"},
      {"ESC in the OS image", config(ok_name, os + "\x1b[2J", ""), not_yaml + "9: control character U+001B is not allowed"},
      {"DEL in a comment", config("lum # \x7f", os, ""), not_yaml + "4: control character U+007F is not allowed"},
      {"C1 control", config("lum\xc2\x85\xc2\x90", os, ""), not_yaml + "4: control character U+0090 is not allowed"},
      {"byte that is not UTF-8", config(ok_name, os, "  diskSize: 30G\xff\n"), not_yaml + "12: invalid UTF-8 byte 0xff"},
      {"control character in a UTF-16 file", utf16(config("lu\x02m", os, "")),
       not_yaml + "4: control character U+0002 is not allowed"},
      {"UTF-16 file", utf16(config(ok_name, os, "")), ""},
      // The standard OVA names its release after the suffix that ends the name.
      {"name without a release suffix", config("my-node-image", os, ""),
       invalid + "metadata name my-node-image is not specified in correct format: the standard OVA "
                 "takes its release suffix from the end of the name (a letter, letters or digits, "
                 "a dot and digits, as in ubuntu-2204-amd64-v1.36.0-rel.1)"},
      // Written as an escape, a control character is text for the validation to judge.
      {"escape in double quotes", config("\"a\\x01b\"", os, ""),
       invalid + "bakery/bake_specs: metadata.name cannot name the image's files: \"a\\x01b\" holds a control character"},
      {"blanks in an image", config(ok_name, "a b c", ""), os_image + "\"a b c\": invalid reference format"},
      {"option as an image", config(ok_name, "--config=/etc/x", ""), os_image + "\"--config=/etc/x\": invalid reference format"},
      {"capitals and colons in an image", config(ok_name, "UPPER/Case:::bad", ""),
       os_image + "\"UPPER/Case:::bad\": invalid reference format: repository name must be lowercase"},
      {"NUL in an image", config(ok_name, "\"lumora\\0:5\"", ""), os_image + "\"lumora\\x00:5\": invalid reference format"},
      {"ESC in an image", config(ok_name, "\"lumora\\e:5\"", ""), os_image + "\"lumora\\x1b:5\": invalid reference format"},
      {"U+00FF in an image", config(ok_name, "\"lumora\\xff:5\"", ""), os_image + "\"lumora\u00ff:5\": invalid reference format"},
      {"Kubernetes image", k8s_image("Regi stry.example.com/k8s/dist:v1.36.0"),
       invalid + "bakery/bake_specs: kubernetes.image is not an image reference: parsing reference "
                 "\"Regi stry.example.com/k8s/dist:v1.36.0\": invalid reference format"},
      {"negative disk size", config(ok_name, os, "  diskSize: -5Gi\n"), unreadable + "diskSize \"-5Gi\"" + too_small},
      {"disk size in KiB", config(ok_name, os, "  diskSize: 512Ki\n"), unreadable + "diskSize \"512Ki\"" + too_small},
      {"disk size of a byte and a half", config(ok_name, os, "  diskSize: 1.5\n"), unreadable + "diskSize \"1.5\"" + too_small},
      {"disk size zero: the default", config(ok_name, os, "  diskSize: 0\n"), ""},
      {"line break in a service name", config(ok_name, os, services("\"a.service\\nb.service\"")),
       invalid + "services[0] (\"a.service\\nb.service\"): name holds white space or a control character"},
      {"command after a service name", config(ok_name, os, services("'a.service;reboot'")),
       invalid + "services[0] (a.service;reboot): " + suffixes + "\nservices[0] (a.service;reboot): name holds \";\""},
      {"expansion in a service name", config(ok_name, os, services("'$(id).service'")),
       invalid + "services[0] ($(id).service): name holds \"$\""},
      {"root mount, escaped and instance unit names", config(ok_name, os, services("-.mount") + "    - name: 'mnt-a\\x2db.mount'\n"
                                                                         "    - name: getty@tty1.service\n"),
       ""},
      // Lines that end in a carriage return alone are lines, as YAML has them: a comment on the
      // first no longer swallows the file.
      {"lines ending in CR", cr(config(ok_name, os, "")), ""},
      {"lines ending in CR after a comment", cr("# my image\n" + config(ok_name, os, "")), ""},
      {"lines ending in CR LF after a comment", crlf("# my image\n" + config(ok_name, os, "")), ""},
      {"ESC on the ninth line ending in CR", cr(config(ok_name, os + "\x1b[2J", "")),
       not_yaml + "9: control character U+001B is not allowed"},
      // The validation's line names its area once.
      {"disk below 20Gi", config(ok_name, os, "  diskSize: 1Mi\n"),
       "bakery/bake_specs: validation failed: disk size must be at least 20Gi for lumora (got 1 "
       "MiB)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::fileio::WriteFile(P("c.yaml"), row.yaml,
                                            platform::fileio::FileMode::Exactly(0644)));
    const Outcome run = Execute({"config", "validate", "-f", "c.yaml"});
    if (row.message.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      EXPECT_EQ(run.out, "\u2705 Config file 'c.yaml' is valid.\n");
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(DataBeforeTheErrorRecord(run),
              "\u274c Config file 'c.yaml' is invalid:\n" + row.message + "\n");
    EXPECT_EQ(run.err, "Error: " + row.message + "\n");
    for (unsigned char c : run.out + run.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
  }
}

// ---- goss ----------------------------------------------------------------------------------

// The variables file is read as every YAML file is: a raw control character or a malformed byte
// is refused with the file and its line, an escape in double quotes is text.
TEST_F(Qkrctl, GossRenderRefusesAVariablesFileWithControlCharacters) {
  ASSERT_TRUE(platform::fileio::WriteFile(P("suite.yaml"),
                                          "file:\n  /etc/{{ .Vars.name }}:\n    exists: true\n",
                                          platform::fileio::FileMode::Exactly(0644)));
  const std::string failed = "Error: goss render: sdk.RenderGoss: goss/goss_render: execution failed\ngoss config: vars.yaml: ";
  const struct {
    std::string vars, err;  // err empty: renders
  } rows[] = {
      {std::string("name: hosts\nother: a\0nb\n", 24), failed + "yaml: line 2: control character U+0000 is not allowed\n"},
      {"name: hosts\nother: \x1b]0;owned\a\n", failed + "yaml: line 2: control character U+001B is not allowed\n"},
      {"# \xc0\nname: hosts\n", failed + "yaml: line 1: invalid UTF-8 byte 0xc0\n"},
      {"name: hosts\nother: \"a\\x01\\eb\"\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.vars));
    ASSERT_TRUE(platform::fileio::WriteFile(P("vars.yaml"), row.vars,
                                            platform::fileio::FileMode::Exactly(0644)));
    const Outcome run = Execute({"goss", "render", "--goss-file", "suite.yaml", "--goss-vars", "vars.yaml", "--log-level", "ERROR"});
    if (row.err.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_THAT(ReadAll(P("artifacts/rendered-goss.yaml")), HasSubstr("  /etc/hosts:\n    exists: true"));
      continue;
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, row.err);
    EXPECT_THAT(run.out, Not(HasSubstr("GossRenderResponse")));
  }
}

// The artifacts folder is joined with the file name as a path join does: an empty one is the
// working folder, never the root.
TEST_F(Qkrctl, GossRenderPrintsTheResponseAndWritesUnderTheArtifactsFolder) {
  platform::testing::TempDir elsewhere{"qkrctl-abs"};
  struct Row {
    std::string artifacts;
    std::string rendered;  // as the response shows it
    std::string folder;    // where the files land
  };
  const std::vector<Row> rows = {
      {"", "rendered-goss.yaml", dir_.path()},
      {".", "rendered-goss.yaml", dir_.path()},
      {"a/", "a/rendered-goss.yaml", P("a")},
      {"b//c/", "b/c/rendered-goss.yaml", P("b/c")},
      {elsewhere.path(), elsewhere.path() + "/rendered-goss.yaml", elsewhere.path()},
  };
  // Were the join to make "/rendered-goss.yaml" again, what it writes there is taken away.
  const bool had_root_files = fs::exists("/rendered-goss.yaml") || fs::exists("/goss-templates");
  for (const auto& row : rows) {
    SCOPED_TRACE("--artifacts \"" + row.artifacts + "\"");
    const Outcome run = Execute({"goss", "render", "--artifacts", row.artifacts, "--log-level", "DEBUG", "--log-file", "log.txt"});
    if (!had_root_files && (fs::exists("/rendered-goss.yaml") || fs::exists("/goss-templates"))) {
      std::error_code ec;
      fs::remove("/rendered-goss.yaml", ec);
      fs::remove_all("/goss-templates", ec);
      ADD_FAILURE() << "the suite was rendered into the root folder";
    }
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "GossRenderResponse:\n  RenderedFilePath: " + row.rendered + "\n  SpecsID: types.GossRenderSpecs\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_regular_file(row.folder + "/rendered-goss.yaml"));
    EXPECT_TRUE(fs::is_regular_file(row.folder + "/goss-templates/goss.yaml"));
    const std::string log = ReadAll(P("log.txt"));
    EXPECT_THAT(log, HasSubstr(R"("msg":"GOSS render completed","output":")" + row.rendered + "\""));
    EXPECT_THAT(log, Not(HasSubstr("RenderedOutputPath: /rendered-goss.yaml")));
    fs::remove(P("log.txt"));
  }

  // Without a log file the log shares standard output with the response; errors stay apart.
  const Outcome failed = Execute({"goss", "render", "--goss-file", "absent.yaml", "--goss-vars", "absent-vars.yaml"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, StartsWith("Error: goss render: "));
  EXPECT_THAT(failed.out, Not(HasSubstr("GossRenderResponse")));
}

// The response names the rendered file as the user gave it, quoted where it holds what a
// terminal would act on; a suite that includes the empty path is refused naming the include.
TEST_F(Qkrctl, GossRenderQuotesThePathItShowsAndRefusesAnEmptyInclude) {
  const std::string name = "r\x1b]0;owned\a\x1b[2J.yaml";
  const Outcome run = Execute({"goss", "render", "--output", name, "--log-file", "log.txt"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "GossRenderResponse:\n  RenderedFilePath: \"r\\x1b]0;owned\\a\\x1b[2J.yaml\"\n"
            "  SpecsID: types.GossRenderSpecs\n\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(P(name)));

  ASSERT_TRUE(platform::fileio::WriteFile(P("suite.yaml"), "gossfile:\n  \"\": {}\n",
                                          platform::fileio::FileMode::Exactly(0644)));
  ASSERT_TRUE(platform::fileio::WriteFile(P("vars.yaml"), "name: hosts\n",
                                          platform::fileio::FileMode::Exactly(0644)));
  const Outcome refused =
      Execute({"goss", "render", "--goss-file", "suite.yaml", "--goss-vars", "vars.yaml"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Error: goss render: sdk.RenderGoss: goss/goss_render: execution failed\n"
            "goss render: suite.yaml: gossfile names an empty path\n");
  EXPECT_THAT(refused.out, Not(HasSubstr("GossRenderResponse")));
}

// Outside values reach the suite's commands as quoted shell words: the manifest's OS name (the
// STIG notice) and the variables' shim names (the shim checks). Each rendered command that holds
// the value is run by sh in a scratch folder: nothing of the value runs, and the notice prints
// the value as given.
TEST_F(Qkrctl, GossRenderQuotesOutsideValuesForTheShell) {
  using Json = nlohmann::ordered_json;
  // Each value would leave a file named PWNED-<what> in the scratch folder were it run.
  struct Value {
    std::string what, text;
  };
  const std::vector<Value> values = {
      {"quote", "x'; touch PWNED-quote; echo '"},
      {"subst", "$(touch PWNED-subst)"},
      {"backquote", "`touch PWNED-backquote`"},
      {"newline", "x\ntouch PWNED-newline"},
      {"all", "'\"$(touch PWNED-all)`touch PWNED-all2`\n; touch PWNED-all3 #"},
  };
  // The rendered commands whose text holds marker.
  auto commands_with = [&](const std::string& rendered, const std::string& marker) {
    std::vector<std::string> found;
    auto doc = platform::goyaml::Decode(ReadAll(P(rendered)));
    EXPECT_TRUE(doc) << doc.error().Message();
    if (!doc) return found;
    for (const auto& [name, check] : doc->value["command"].items())
      if (check.value("exec", "").find(marker) != std::string::npos) found.push_back(check.value("exec", ""));
    return found;
  };
  // Runs command by sh in a fresh scratch folder; its standard output, and the files it left.
  auto run_sh = [&](const std::string& command, std::vector<std::string>& left) {
    fs::remove_all(P("scratch"));
    fs::create_directory(P("scratch"));
    process::Options opts;
    opts.dir = P("scratch");
    opts.timeout = std::chrono::seconds(30);
    auto r = process::Run({"sh", "-c", command}, opts);
    EXPECT_TRUE(r) << r.error().Message();
    left.clear();
    for (const auto& e : fs::directory_iterator(P("scratch"))) left.push_back(e.path().filename().string());
    return r ? r->out : std::string();
  };
  auto write_manifest = [&](const std::string& os_name) {
    ASSERT_TRUE(platform::fileio::WriteFile(P("m.json"),
                                            Json{{"os_name", os_name}, {"os_version", "9"}}.dump(),
                                            platform::fileio::FileMode::Exactly(0644)));
  };

  // The manifest's OS name, through the embedded suite.
  for (const auto& v : values) {
    SCOPED_TRACE("os_name " + v.what);
    write_manifest(v.text);
    const Outcome render = Execute({"goss", "render", "--manifest", "m.json", "--output", "stig.yaml"});
    ASSERT_EQ(render.exit_code, 0) << render.err;
    const auto commands = commands_with("stig.yaml", "PWNED");
    ASSERT_EQ(commands.size(), 1u);
    std::vector<std::string> left;
    EXPECT_EQ(run_sh(commands[0], left), "STIG checks are skipped for OS " + v.text + "\n");
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
  // An ordinary name gives the notice as it always was; a NUL byte cannot pass a shell at all.
  write_manifest("rhel");
  ASSERT_EQ(Execute({"goss", "render", "--manifest", "m.json", "--output", "stig.yaml"}).exit_code, 0);
  EXPECT_EQ(commands_with("stig.yaml", "STIG"), std::vector<std::string>{"echo STIG checks are skipped for OS 'rhel'"});
  write_manifest(std::string("a\0b", 3));
  const Outcome nul = Execute({"goss", "render", "--manifest", "m.json", "--output", "stig.yaml"});
  EXPECT_EQ(nul.exit_code, 1);
  EXPECT_THAT(nul.err, HasSubstr("error calling shellQuote: a NUL byte cannot be passed to a shell"));

  // The variables' shim names, through the embedded suite's files with a variables file of the
  // caller's.
  write_manifest("rhel");
  const std::string vars = ReadAll(P("goss-templates/goss-vars.yaml"));
  const std::string runtimes = "containerd_wasm_shims_runtimes: \"\"\n", shims = "containerd_wasm_shims: [lunatic, slight, spin, wws]\n";
  ASSERT_NE(vars.find(runtimes), std::string::npos);
  ASSERT_NE(vars.find(shims), std::string::npos);
  for (const auto& v : values) {
    SCOPED_TRACE("shim " + v.what);
    std::string mine = vars;
    mine.replace(mine.find(runtimes), runtimes.size(), "containerd_wasm_shims_runtimes: \"yes\"\n");
    mine.replace(mine.find(shims), shims.size(), "containerd_wasm_shims: [" + Json(v.text).dump() + "]\n");
    ASSERT_TRUE(platform::fileio::WriteFile(P("vars.yaml"), mine,
                                            platform::fileio::FileMode::Exactly(0644)));
    const Outcome render = Execute({"goss", "render", "--goss-file", "goss-templates/goss.yaml", "--goss-vars", "vars.yaml",
                                    "--manifest", "m.json", "--output", "shims.yaml"});
    ASSERT_EQ(render.exit_code, 0) << render.err;
    const auto commands = commands_with("shims.yaml", "PWNED");
    EXPECT_EQ(commands.size(), 2u);
    for (const auto& command : commands) {
      SCOPED_TRACE(command);
      std::vector<std::string> left;
      run_sh(command, left);
      EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
  }
}

// A link or special file where a file or folder of ours belongs is refused with a clear error,
// and what it points to stays as it was: the cache folder (emptied by --no-cache, written by
// every command), the rendered suite and the folder the embedded suite is written to.
TEST_F(Qkrctl, WritersRefuseLinksAndSpecialFiles) {
  // What a planted link points to: a folder with a file in it, and a file.
  fs::create_directories(P("victim/sub"));
  ASSERT_TRUE(platform::fileio::WriteFile(P("victim/sub/keep"), "keep",
                                          platform::fileio::FileMode::Exactly(0644)));
  ASSERT_TRUE(platform::fileio::WriteFile(P("victim-file"), "keep",
                                          platform::fileio::FileMode::Exactly(0644)));
  struct Row {
    std::string name;
    std::string node;  // the path planted
    std::function<void()> plant;
    std::vector<std::string> args;
    std::string err;
  };
  auto link_to = [&](const std::string& target, const std::string& at) {
    return [=, this] { fs::create_symlink(P(target), P(at)); };
  };
  auto fifo_at = [&](const std::string& at) {
    return [=, this] { ASSERT_EQ(::mkfifo(P(at).c_str(), 0644), 0); };
  };
  const std::string render_failed = "Error: goss render: sdk.RenderGoss: goss/goss_render: failed\nwrite output: open ";
  const std::string extract_failed =
      "Error: goss render: sdk.RenderGoss: goss/goss_render: extract templates failed: create "
      "template dir: mkdir ";
  const std::vector<Row> rows = {
      {"--no-cache, cache a link to a folder", "cache", link_to("victim", "cache"),
       {"--no-cache", "config", "list-variants"}, "Error: error creating cache folder: mkdir cache: is a symbolic link\n"},
      {"cache a link to a folder", "cache", link_to("victim", "cache"), {"config", "list-variants"},
       "Error: error creating cache folder: mkdir cache: is a symbolic link\n"},
      {"--no-cache, cache a link to a file", "cache", link_to("victim-file", "cache"),
       {"--no-cache", "config", "list-variants"}, "Error: error creating cache folder: mkdir cache: is a symbolic link\n"},
      {"--no-cache, cache a dangling link", "cache", link_to("nowhere", "cache"),
       {"--no-cache", "config", "list-variants"}, "Error: error creating cache folder: mkdir cache: is a symbolic link\n"},
      {"--no-cache, cache a FIFO", "cache", fifo_at("cache"), {"--no-cache", "config", "list-variants"},
       "Error: error creating cache folder: mkdir cache: not a directory\n"},
      {"--output a link to a file", "out.yaml", link_to("victim-file", "out.yaml"), {"goss", "render", "--output", "out.yaml"},
       render_failed + "out.yaml: is a symbolic link\n"},
      {"--output a dangling link", "out.yaml", link_to("victim/new.yaml", "out.yaml"),
       {"goss", "render", "--output", "out.yaml"}, render_failed + "out.yaml: is a symbolic link\n"},
      {"--output a FIFO", "out.yaml", fifo_at("out.yaml"), {"goss", "render", "--output", "out.yaml"},
       render_failed + "out.yaml: not a regular file\n"},
      {"templates folder a link", "goss-templates", link_to("victim", "goss-templates"),
       {"goss", "render", "--output", "out.yaml"}, extract_failed + "goss-templates: is a symbolic link\n"},
      {"templates folder a FIFO", "goss-templates", fifo_at("goss-templates"), {"goss", "render", "--output", "out.yaml"},
       extract_failed + "goss-templates: not a directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    for (const char* p : {"cache", "out.yaml", "goss-templates"}) fs::remove_all(P(p), ec);
    row.plant();
    const Outcome run = Execute(row.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(ReadAll(P("victim/sub/keep")), "keep");
    EXPECT_EQ(ReadAll(P("victim-file")), "keep");
    EXPECT_FALSE(fs::exists(P("victim/new.yaml")));
    EXPECT_FALSE(fs::exists(P("victim/goss.yaml")));
    // The planted node is still what it was.
    const auto kind = fs::symlink_status(P(row.node)).type();
    EXPECT_TRUE(kind == fs::file_type::symlink || kind == fs::file_type::fifo);
  }
}

// A machine name limactl would read as an option is refused with its own message, before
// anything is converted or written.
// A help request, as an option or as the help command, anywhere on the line, a group run by
// itself, and a request for a completion script or completion choices only show text:
// the working folder's cache stays as it was and no log file is made, --no-cache or not.
TEST_F(Qkrctl, HelpRequestsLeaveTheWorkingFolderAlone) {
  const std::vector<std::vector<std::string>> requests = {
      {"--no-cache", "help"},
      {"--no-cache", "help", "bake"},
      {"--log-file", "log.txt", "help", "config", "validate"},
      {"--no-cache", "--help"},
      {"--help", "--no-cache", "bake"},
      {"bake", "--no-cache", "--log-file", "log.txt", "-h"},
      {"--no-cache", "completion", "bash"},
      {"--no-cache", "--log-file", "log.txt"},
      {"--no-cache", "--log-file", "log.txt", "config"},
      {"config", "--log-file", "log.txt", "--no-cache"},
      {"--no-cache", "--log-file", "log.txt", "goss"},
      {"--no-cache", "--log-file", "log.txt", "completion"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(::testing::PrintToString(request));
    fs::remove_all(P("cache"));
    fs::create_directories(P("cache/kept"));
    const Outcome run = Execute(request);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_directory(P("cache/kept")));
    EXPECT_FALSE(fs::exists(P("log.txt")));
    EXPECT_FALSE(fs::exists(P(".bake.lock")));
  }
  // Completion choices, whose directive goes to standard error, make no cache folder.
  fs::remove_all(P("cache"));
  const Outcome choices = Execute({"__complete", "config", ""});
  EXPECT_EQ(choices.exit_code, 0) << choices.err;
  EXPECT_THAT(choices.out, HasSubstr("validate\t"));
  EXPECT_FALSE(fs::exists(P("cache")));
}

// A word that names no child of a group fails, naming it and the group, and sets nothing up.
// Whether the process catches sig (its handler installed), from /proc.
bool Catches(pid_t pid, int sig) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// A bake whose log's reader takes nothing is held at its first record; a signal then still
// stops it, and its error line says so on standard error, naming the signal, before the process
// ends by it.
TEST_F(Qkrctl, ABakeHeldAtItsFirstRecordSaysOnStandardErrorWhatStoppedIt) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string config = std::string(OZV_SOURCE_DIR) + "/examples/lumora-5-immutable.yaml";
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    platform::testing::StalledPipe log;
    log.Fill();
    const int err = ::open(P("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const pid_t bake = ::fork();
    ASSERT_GE(bake, 0);
    if (bake == 0) {
      ::dup2(log.write_end(), STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(125);
      for (const char* name : {"PUBLISH_DIR", "BAKER_FF_ROOTLESS_BUILDKIT", "BAKER_FF_ROOTLESS_DISK"})
        ::unsetenv(name);
      // The signals at their default action, as a bake started in a terminal has them, whatever
      // the test inherited (a background job has SIGINT ignored).
      for (const int s : {SIGPIPE, SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
      ::execl(QKRCTL, "qkrctl", "bake", "-f", config.c_str(), "--output", "out", nullptr);
      ::_exit(127);
    }
    ::close(err);
    // The moment: the bake catches the signal (a bake held before would never get there).
    const bool caught = platform::testing::Eventually([&] { return Catches(bake, sig); },
                                                        std::chrono::seconds(60));
    EXPECT_TRUE(caught) << "the bake never caught " << strsignal(sig);
    ::kill(bake, caught ? sig : SIGKILL);
    int status = 0;
    const bool ended = platform::testing::Eventually(
        [&] { return ::waitpid(bake, &status, WNOHANG) == bake; }, std::chrono::seconds(60));
    if (!ended) {
      ::kill(bake, SIGKILL);
      ::waitpid(bake, &status, 0);
    }
    ASSERT_TRUE(ended) << "the signal did not end the bake";
    if (!caught) continue;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(ReadAll(P("stderr")), "Error: bake failed: context canceled (stopped by " +
                                        std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ")\n");
    EXPECT_TRUE(log.Full()) << "the bake wrote past a log that takes nothing";
  }
}

TEST_F(Qkrctl, AnUnknownSubcommandIsAnError) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"config", "nosuch"},
       "Error: unknown command \"nosuch\" for \"qkrctl config\"\nRun 'qkrctl config --help' for "
       "usage.\n"},
      {{"--no-cache", "--log-file", "log.txt", "goss", "nosuch"},
       "Error: unknown command \"nosuch\" for \"qkrctl goss\"\nRun 'qkrctl goss --help' for "
       "usage.\n"},
      {{"--no-cache", "nosuch"},
       "Error: unknown command \"nosuch\" for \"qkrctl\"\nRun 'qkrctl --help' for usage.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    fs::remove_all(P("cache"));
    fs::create_directories(P("cache/kept"));
    const Outcome run = Execute(row.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
    EXPECT_TRUE(fs::is_directory(P("cache/kept")));
    EXPECT_FALSE(fs::exists(P("log.txt")));
    EXPECT_FALSE(fs::exists(P(".bake.lock")));
  }
}

// A help request for a topic that names no command fails as an unknown command does, showing
// the usage of the deepest command its words name, and sets nothing up.
TEST_F(Qkrctl, AnUnknownHelpTopicIsAnError) {
  const struct {
    std::vector<std::string> args;
    std::string err;  // the start of what standard error shows
  } rows[] = {
      {{"help", "nosuch"}, "Unknown help topic [`nosuch`]\nUsage:\n  qkrctl [command]\n"},
      {{"help", "config", "nosuch"},
       "Unknown help topic [`config` `nosuch`]\nUsage:\n  qkrctl config [command]\n"},
      {{"--no-cache", "--log-file", "log.txt", "help", "config", "validate", "nosuch"},
       "Unknown help topic [`config` `validate` `nosuch`]\nUsage:\n  qkrctl config validate [flags]\n"},
      {{"help", "a\nb"}, "Unknown help topic [\"a\\nb\"]\nUsage:\n  qkrctl [command]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    fs::remove_all(P("cache"));
    fs::create_directories(P("cache/kept"));
    const Outcome run = Execute(row.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(row.err));
    EXPECT_THAT(run.err, Not(HasSubstr("Error:")));
    EXPECT_TRUE(fs::is_directory(P("cache/kept")));
    EXPECT_FALSE(fs::exists(P("log.txt")));
    EXPECT_FALSE(fs::exists(P(".bake.lock")));
  }
}

// Every command that names a path or a value it was given shows it so that nothing of it acts on
// the terminal or begins a line of its own: a name that holds what is not printable is quoted
// (once) where it enters the message, on success and failure alike.
TEST_F(Qkrctl, AHostileNameMakesNoLineOfItsOwn) {
  ASSERT_EQ(Execute({"config", "generate", "-v", "ubuntu-24.04", "-o", "base.yaml"}).exit_code, 0);
  const std::string base = ReadAll(P("base.yaml"));
  ASSERT_TRUE(platform::fileio::WriteFile(P("plain"), "", platform::fileio::FileMode::Exactly(0644)));
  ASSERT_TRUE(platform::fileio::WriteFile(P("suite.yaml"), "file:\n  /etc/hosts: {exists: true}\n",
                                          platform::fileio::FileMode::Exactly(0644)));
  struct Row {
    std::vector<std::string> args;  // "{}" stands for the name
    std::string file = {};          // written first at this path ("{}" for the name), when given
    std::string text = {};          // and with this text
    bool names = true;              // whether the output names the name
    bool programs = false;          // run with stand-ins of the programs a check looks for first
  };
  // A check looks for its programs before it reads its image: the rows that are to reach the
  // image run with stand-ins of them.
  std::map<std::string, std::string> programs;
  if (auto qemu_img = process::LookPath("qemu-img")) {
    fs::create_directory(P("lima-bin"));
    fs::create_symlink(*qemu_img, P("lima-bin/qemu-img"));
    for (const char* program : {"limactl", "virt-copy-out"})
      fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata" / program,
                         fs::path(P("lima-bin")) / program);
    programs["PATH"] = P("lima-bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }
  const std::string bad_template = "file:\n  {{ .Vars.unclosed\n";
  const std::vector<Row> rows = {
      {{"config", "validate", "--file", "{}"}},
      {{"config", "validate", "--file", "{}"}, "{}", base},
      {{"config", "validate", "--file", "{}"}, "{}", "kind: Nothing\n"},
      {{"config", "diff", "--file", "{}"}},
      {{"config", "diff", "--file", "{}"}, "{}", base, false},
      {{"config", "generate", "-v", "ubuntu-24.04", "-o", "{}"}},
      {{"config", "generate", "-v", "ubuntu-24.04", "-o", "plain/{}"}, "", "", false},
      {{"config", "generate", "-v", "{}", "-o", "out.yaml"}},
      {{"config", "show-defaults", "-v", "{}"}},
      {{"config", "show-defaults", "-v", "ubuntu-24.04", "-o", "{}"}},
      {{"config", "list-variants", "-o", "{}"}},
      {{"--log-file", "plain/{}", "config", "list-variants"}},
      {{"--log-level", "{}", "config", "list-variants"}},
      {{"--log-format", "{}", "config", "list-variants"}, "", "", false},
      {{"bake", "-f", "{}"}},
      {{"goss", "render", "--goss-file", "{}"}, "", "", false},
      {{"goss", "render", "--goss-file", "{}.yaml", "--goss-vars", "suite.yaml"}},
      {{"goss", "render", "--goss-file", "{}.yaml", "--goss-vars", "suite.yaml"}, "{}.yaml", bad_template},
      {{"goss", "render", "--goss-file", "suite.yaml", "--goss-vars", "{}"}},
      {{"goss", "render", "--goss-file", "suite.yaml", "--goss-vars", "{}"}, "{}", "- a list\n"},
      {{"goss", "render", "--manifest", "{}"}, "", "", false},
      {{"goss", "render", "--output", "{}"}},
      {{"goss", "render", "--output", "plain/{}"}, "", "", false},
      {{"goss", "render", "--provider", "{}"}, "", "", false},
      {{"goss", "validate", "-n", "vm", "-t", "ubuntu-2204", "-s", "suite.yaml", "-i", "{}"}, "", "", !programs.empty(), true},
      {{"goss", "validate", "-n", "vm", "-t", "ubuntu-2204", "-i", "img.ova", "-s", "{}"}, "", "", false},
      {{"goss", "validate", "-n", "vm", "-t", "{}", "-i", "img.ova", "-s", "suite.yaml"}, "", "", false},
      {{"help", "{}"}},
      {{"{}"}},
      {{"config", "list-variants", "--{}"}},
      {{"config", "list-variants", "-{}"}},
  };
  const auto with = platform::testing::WithName;
  for (const auto& hostile : platform::testing::HostileNames()) {
    for (const auto& row : rows) {
      std::vector<std::string> args;
      for (const auto& a : row.args) args.push_back(with(a, hostile.name));
      SCOPED_TRACE(hostile.label + ": " + ::testing::PrintToString(args));
      if (!row.file.empty()) {
        ASSERT_TRUE(platform::fileio::WriteFile(P(with(row.file, hostile.name)), row.text,
                                                platform::fileio::FileMode::Exactly(0644)));
      }
      const Outcome run = Execute(args, row.programs ? programs : std::map<std::string, std::string>{});
      EXPECT_EQ(platform::testing::RawHostileText(run.out), "") << "standard output:\n" << run.out;
      EXPECT_EQ(platform::testing::RawHostileText(run.err), "") << "standard error:\n" << run.err;
      // Named as given, quoted once.
      if (row.names && hostile.quoted) {
        for (const auto& a : row.args) {
          if (a.find("{}") != std::string::npos) {
            EXPECT_THAT(run.out + run.err, HasSubstr(platform::gocompat::Quote(with(a, hostile.name))));
          }
        }
      }
      for (const auto& made : {with(row.file, hostile.name), hostile.name, hostile.name + ".yaml"})
        if (!made.empty()) fs::remove(P(made));
    }
  }
}

TEST_F(Qkrctl, GossValidateRefusesAMachineNameReadAsAnOption) {
  ASSERT_TRUE(platform::fileio::WriteFile(P("disk.img"), std::string(4096, '\0'),
                                          platform::fileio::FileMode::Exactly(0644)));
  ASSERT_TRUE(platform::fileio::WriteFile(P("suite.yaml"), "file: {}\n",
                                          platform::fileio::FileMode::Exactly(0644)));
  for (const std::string name : {"-x", "--force"}) {
    SCOPED_TRACE(name);
    const Outcome run = Execute({"goss", "validate", "-i", "disk.img", "-s", "suite.yaml", "-t", "lumora-5",
                                 "--vm-name=" + name, "-o", "out", "--log-format", "plain"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "GOSS check failed:\nsdk.GossCheckImage: goss/image_check: failed: goss/image_check_specs: validation "
              "failed\nrereviz: VMName must not begin with \"-\"\nError: goss validate: sdk.GossCheckImage: "
              "goss/image_check: failed: goss/image_check_specs: validation failed\nrereviz: VMName must not begin "
              "with \"-\"\n");
    EXPECT_FALSE(fs::exists(P("out")));
  }
}

// A URL's password never reaches a log record, whatever the level and format, however far the
// check gets: the image refused by the server, the image not an OVA, the machine manager
// missing.
TEST_F(Qkrctl, GossValidateLogsNoURLPassword) {
  auto qemu_img = process::LookPath("qemu-img");
  if (!qemu_img) GTEST_SKIP() << "qemu-img is not installed";
  auto server = platform::testing::server::HttpServer::Start({}, [](const platform::testing::server::HttpRequest& req) {
    platform::testing::server::HttpResponse r;
    r.content_type = "application/octet-stream";
    if (req.path == "/suite.yaml") r.body = "file: {}\n";
    else if (req.path == "/image.ova" || req.path == "/disk.img") r.body = std::string(4096, 'x');
    else r.code = 404;
    return r;
  });
  ASSERT_TRUE(server) << server.error().Message();
  // A PATH with qemu-img and no limactl, and one with the stand-ins of the others too: the
  // programs are looked for before anything else, so a check that is to get further needs them.
  fs::create_directory(P("bin"));
  fs::create_symlink(*qemu_img, P("bin/qemu-img"));
  fs::create_directory(P("lima-bin"));
  fs::create_symlink(*qemu_img, P("lima-bin/qemu-img"));
  for (const char* program : {"limactl", "virt-copy-out"})
    fs::create_symlink(fs::path(OZV_SOURCE_DIR) / "internal/limaops/testdata" / program, fs::path(P("lima-bin")) / program);

  const std::string canary = "S3cretCanary";
  const std::string base = "http://tester:" + canary + "@127.0.0.1:" + std::to_string((*server)->port());
  const std::string suite = base + "/suite.yaml";
  struct Row {
    std::string image;
    std::string failure;  // in the error line
    std::string path = "lima-bin";
  };
  const std::vector<Row> rows = {
      {base + "/gone.ova", "failed to resolve image source"},
      {base + "/image.ova", "image conversion failed"},
      {base + "/disk-immutable.img", "failed to resolve image source"},
      {base + "/disk.img", "limactl not found", "bin"},
  };
  for (const auto& row : rows) {
    for (const char* format : {"json", "plain"}) {
      for (const char* level : {"DEBUG", "INFO", "WARN", "ERROR"}) {
        SCOPED_TRACE(row.image + " " + format + " " + level);
        fs::remove_all(P("out"));
        const Outcome run = Execute({"goss", "validate", "-i", row.image, "-s", suite, "-t", "lumora-5", "-n", "vm1", "-o",
                                 "out", "--log-format", format, "--log-level", level},
                                {{"PATH", P(row.path)}});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(canary)));
        EXPECT_THAT(run.err, StartsWith("GOSS check failed:\n"));
        EXPECT_THAT(run.err, HasSubstr("\nError: goss validate: "));
        EXPECT_THAT(run.err, HasSubstr(row.failure));
        // The records are there, on standard output, with the password masked.
        if (std::string(level) == "DEBUG") {
          EXPECT_THAT(run.out, HasSubstr("tester:xxxxx@127.0.0.1"));
          EXPECT_THAT(run.out, HasSubstr("image GOSS check specs"));
        }
        if (std::string(level) == "INFO") {
          EXPECT_THAT(run.out, HasSubstr("--validation-mode not set"));
        }
        EXPECT_THAT(run.out, HasSubstr("GOSS check failed"));
      }
    }
  }
}

}  // namespace
