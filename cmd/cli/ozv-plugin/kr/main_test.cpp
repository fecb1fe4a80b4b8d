// Runs the built executable as a user would and checks what it prints and how it exits.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "exec_test_support.h"
#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"
#include "platform/testing/bounds.h"
#include "platform/testing/full_fs.h"
#include "platform/testing/hostile_names.h"
#include "platform/testing/log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kr_test::kBinary;
using kr_test::kRed;
using kr_test::Process;
using kr_test::Result;

class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kr-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TERM=xterm"};
    for (const auto& e : extra) {
      auto key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
      env.push_back(e);
    }
    return env;
  }
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    return Process(args, Env(extra_env), home_).Wait();
  }

  fs::path home_;
};

const char* kRootHelp =
    "Kubernetes release operations\n"
    "\n"
    "Usage:\n"
    "  ozv darivarura-razurer [command]\n"
    "\n"
    "Aliases:\n"
    "  darivarura-razurer, kr, darivarura-razurers\n"
    "\n"
    "Available Commands:\n"
    "  bake          Bakes Kubernetes Release Image\n"
    "  get           Get available Kubernetes releases\n"
    "  help          Help about any command\n"
    "  os            Get the OS information for a Kubernetes Release\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for darivarura-razurer\n"
    "      --log-file string   Log file path\n"
    "      --verbose int32     Sets the log level between 0 to 9 for this command invocation.\n"
    "\n"
    "Use \"ozv darivarura-razurer [command] --help\" for more information about a command.\n";

const char* kOSGetUsage =
    "Usage:\n"
    "  ozv darivarura-razurer os get KUBERNETES_RELEASE_NAME [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for get\n"
    "  -o, --output string   Output format (yaml|json|table)\n"
    "\n"
    "Global Flags:\n"
    "      --log-file string   Log file path\n"
    "      --verbose int32     Sets the log level between 0 to 9 for this command invocation.\n";

TEST_F(Executable, RootHelpWithoutCommandWord) {
  auto r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRootHelp);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(home_ / ".config/ozv/.ozv.lock")) << "the lock file and its directory are created";
  EXPECT_FALSE(fs::exists(home_ / ".config/ozv/config.yaml")) << "nothing is written to the configuration";
}

// Help wherever it is asked for on the command line, also before an option that takes a value.
TEST_F(Executable, HelpBeforeAnOptionWithAValue) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help", "--log-file", "X"},
      {"-h", "--log-file", "X"},
      {"--log-file", "X", "--help"},
      {"--help", "--verbose", "3"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
  auto os_get = Run({"os", "get", "--help", "--log-file", "X"});
  EXPECT_EQ(os_get.status, 0) << os_get.err;
  EXPECT_EQ(os_get.out, "Get the OSes that are available for a Kubernetes Release\n\n" +
                            std::string(kOSGetUsage))
      << os_get.out;
  EXPECT_FALSE(fs::exists(home_ / "X")) << "no log file is made";
  // A group by itself shows its help as "--help" does, and makes no log file either.
  auto os = Run({"--log-file", "X", "--verbose", "3", "os"});
  EXPECT_EQ(os.status, 0) << os.err;
  EXPECT_EQ(os.out, Run({"os", "--help"}).out);
  EXPECT_NE(os.out.find("Usage:\n  ozv darivarura-razurer os [command]\n"), std::string::npos)
      << os.out;
  EXPECT_EQ(os.err, "");
  EXPECT_FALSE(fs::exists(home_ / "X")) << "no log file is made";
}

TEST_F(Executable, RuntimeCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"describe"}, "Kubernetes release operations\n"},
      {{"version"}, "v3.8.0\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The release and runtime commands use standard terms; the bake command's name and two of its
  // options are not among them.
  auto lint = Run({"lint"});
  EXPECT_EQ(lint.status, 1) << lint.out << lint.err;
  std::vector<std::string> rows;
  for (size_t at = 0, end; (end = lint.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string row = lint.out.substr(at, end - at);
    while (row.ends_with(' ')) row.pop_back();
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 5u) << lint.out;
  EXPECT_EQ(rows.front(), "  COMMAND              LINT");
  EXPECT_EQ(rows.back(), "---");
  std::vector<std::string> findings(rows.begin() + 1, rows.end() - 1);
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings,
            (std::vector<std::string>{
                "  bake                 unexpected flag keepCache, expected standard flag",
                "  bake                 unexpected global flag no-cache, expected standard flag",
                "  darivarura-razurer   unknown subcommand term bake, expected standard term",
            }));
  // Told once, by the red line: lint prints no usage, and no line of the framework either.
  EXPECT_EQ(lint.err, kRed + "linting the command structure failed\n");

  auto info = Run({"info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(info.out.starts_with(R"({"name":"darivarura-razurer","description":"Kubernetes release operations",)"
                                   R"("version":"v3.8.0","buildSHA":")"))
      << info.out;
  EXPECT_TRUE(info.out.ends_with(R"(","releaseType":"ga","digest":"","group":"Run","docURL":"","completionType":0,)"
                                 R"("aliases":["kr","darivarura-razurers"],"pluginRuntimeVersion":"v1.1.4",)"
                                 R"("binaryArch":"amd64"})"
                                 "\n"))
      << info.out;
}

// A failing bake reports only the red line (usage and the framework's line silenced), exits 1
// and empties the cache folder; a bad logging option, found before the bake's log is set up,
// too.
TEST_F(Executable, BakeFailuresReportTheRedLineOnly) {
  fs::create_directories(home_ / "cache/metadata");
  auto r = Run({"bake", "--log-file", "bake.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      kRed + "bake failed: failed to parse config file : reading config file \".\": is a directory"))
      << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(home_ / "cache"));
  std::ifstream log(home_ / "bake.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("\"msg\":\"Starting image baking process\""), std::string::npos) << text;

  auto bad = Run({"bake", "--log-format", "text"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, kRed + "unsupported output format: must be one of [plain json]\n");

  // An empty output directory or configuration path is refused with its option before the bake
  // sets anything up.
  fs::create_directories(home_ / "cache/metadata");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bake", "-f", "image.yaml", "-o", ""}, {"bake", "-f", ""}}) {
    SCOPED_TRACE(args[args.size() - 2]);
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    const std::string option = args[args.size() - 2] == "-o" ? "-o, --output" : "-f, --file";
    EXPECT_EQ(r.err,
              kRed + "invalid argument \"\" for \"" + option + "\" flag: a path cannot be empty\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(home_ / "cache/metadata")) << "the cache is left as it was";
  }
}

// The last record of a failed bake's log is one ERROR record of the error its red line shows, in
// both formats, also when the bake is refused before its work starts (another bake holds the
// working directory). A command that makes no log of its own writes no record of its failure.
TEST_F(Executable, AFailedBakesLogEndsWithItsError) {
  const std::string lock = (home_ / ".bake.lock").string();
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool locked;
    std::string error;
  } cases[] = {
      {"a configuration that cannot be read",
       {"bake", "-f", "missing.yaml"},
       false,
       "bake failed: failed to parse config file missing.yaml: "},
      {"another bake holding the folder",
       {"bake", "-f", "missing.yaml"},
       true,
       "another bake is using " + home_.string()},
  };
  for (const auto& c : cases)
    for (const std::string format : {"json", "plain"}) {
      SCOPED_TRACE(c.name + ", " + format);
      ASSERT_EQ(::flock(held, c.locked ? LOCK_EX : LOCK_UN), 0);
      fs::remove(home_ / "bake.log");
      auto args = c.args;
      for (const std::string a : {"--log-format", format.c_str(), "--log-file", "bake.log"})
        args.push_back(a);
      auto r = Run(args);
      EXPECT_EQ(r.status, 1);
      ASSERT_TRUE(r.err.starts_with(kRed + c.error)) << r.err;
      ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      const std::string message = r.err.substr(kRed.size(), r.err.size() - kRed.size() - 1);
      platform::testing::ExpectLastRecordIsTheError(
          platform::fileio::ReadFile((home_ / "bake.log").string()).value_or(""), format, message);
    }
  ::close(held);
  auto os = Run({"os", "get"});
  EXPECT_EQ(os.status, 1);
  EXPECT_TRUE(os.err.ends_with(kRed + "accepts 1 arg(s), received 0\n")) << os.err;
  EXPECT_EQ(os.err.find("level=ERROR"), std::string::npos) << os.err;
  EXPECT_EQ(os.out, "");
}

// A bake held while it asks a registry that never answers for its distribution image holds the
// working directory; a second bake given the same log file, or another name of it, is refused
// with its red line alone and writes nothing into the first one's log, which ends with the first
// bake's own failure once a signal stopped it, naming the signal. A log of its own takes the
// refusal's ERROR record.
TEST_F(Executable, ARefusedBakeLeavesTheRunningBakesLogAlone) {
  // Connections wait in the backlog, never accepted: the first bake's requests get no answer.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string registry = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  std::ofstream(home_ / "node.yaml")
      << "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n"
         "  name: lumora-immutable-5-amd64-v1.36.0-rel.1\nspec:\n  osSpec:\n    name: lumora\n"
         "    version: \"5\"\n    image: "
      << registry << "/os:5\n  kubernetesSpec:\n    image: " << registry << "/k8s:v1.36.0\n";
  std::ofstream(home_ / "bake.log") << "";
  fs::create_hard_link(home_ / "bake.log", home_ / "link.log");
  const std::vector<std::string> env = Env({"BAKER_FF_ROOTLESS_BUILDKIT=true"});
  Process running({"bake", "-f", "node.yaml", "--log-file", "bake.log", "--log-format", "plain"}, env,
                  home_);
  // Held, and writing nothing more, once it waits for the registry's answer.
  pollfd asked{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, 60000), 1) << "the first bake asks the registry";
  const int waiting = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(waiting, 0);
  const std::string in_use = "another bake is using " + home_.string();
  for (const std::string log : {"bake.log", "link.log", "mine.log"}) {
    SCOPED_TRACE(log);
    const std::string before = platform::fileio::ReadFile((home_ / "bake.log").string()).value_or("");
    const Result refused =
        Run({"bake", "-f", "node.yaml", "--log-file", log, "--log-format", "plain"},
            {"BAKER_FF_ROOTLESS_BUILDKIT=true"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, kRed + in_use + "\n");
    EXPECT_EQ(platform::fileio::ReadFile((home_ / "bake.log").string()).value_or(""), before)
        << "the running bake's log holds only its records";
    if (log == "mine.log")
      platform::testing::ExpectLastRecordIsTheError(
          platform::fileio::ReadFile((home_ / log).string()).value_or(""), "plain", in_use);
  }
  ASSERT_FALSE(running.Exited());
  // The look-up's request ends with the signal, the registry still silent: long before the
  // look-up's own deadline of 10 s, which began before the refused bakes ran.
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(running.pid(), SIGTERM);
  const Result first = running.Wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::close(waiting);
  ::close(silent);
  EXPECT_EQ(first.err, kRed + "bake failed: context canceled (stopped by SIGTERM)\n");
  const std::string log = platform::fileio::ReadFile((home_ / "bake.log").string()).value_or("");
  EXPECT_NE(log.find("msg=\"Starting image baking process\""), std::string::npos) << log;
  EXPECT_EQ(log.find("another bake"), std::string::npos) << log;
  platform::testing::ExpectLastRecordIsTheError(
      log, "plain", first.err.substr(kRed.size(), first.err.size() - kRed.size() - 1));
}

// A bake held at its first record by a log whose reader takes nothing, then stopped by a signal,
// ends by that signal with its red line on standard error naming it, not silently.
TEST_F(Executable, ABakeHeldAtItsLogAndStoppedSaysWhy) {
  const std::string fifo = (home_ / "bake.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const struct {
    int sig;
    std::string name;
  } rows[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Full: the bake's first record waits for room.
      const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      const std::string lines(4096, '\n');
      while (::write(filler, lines.data(), lines.size()) > 0) {
      }
      ::close(filler);
    }
    Process bake({"bake", "-f", "missing.yaml", "--log-file", "bake.fifo", "--log-format", "plain"},
                 Env(), home_);
    // Once the bake catches the signal (its status lists it as caught), it is the bake's to take.
    const std::string status = "/proc/" + std::to_string(bake.pid()) + "/status";
    const auto caught = [&] {
      const std::string text = platform::fileio::ReadFile(status).value_or("");
      const size_t at = text.find("\nSigCgt:\t");
      return at != std::string::npos &&
             (std::stoull(text.substr(at + 9, 16), nullptr, 16) >> (row.sig - 1) & 1) == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!caught() && !bake.Exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(caught()) << "the bake catches " << row.name;
    ASSERT_EQ(::kill(bake.pid(), row.sig), 0);
    const Result r = bake.Wait();
    EXPECT_EQ(r.status, -1) << "ended by the signal";
    EXPECT_TRUE(r.err.starts_with(kRed + "bake failed: ") &&
                r.err.ends_with(" (stopped by " + row.name + ")\n"))
        << r.err;
    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
  }
  ::close(reader);
}

// A configuration file named with escape sequences: the bake's log records and its red line
// show the name quoted, and no escape reaches standard output or standard error.
TEST_F(Executable, BakePrintsAFileNameWithEscapeSequencesQuoted) {
  for (const std::string format : {"plain", "json"}) {
    SCOPED_TRACE(format);
    auto r = Run({"bake", "-f", "image\x1b]0;owned\a\x1b[2J.yaml", "--log-format", format});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.err.starts_with(kRed)) << r.err;
    const std::string err = r.err.substr(kRed.size());  // the red mark is the program's own
    // Quoted once where it is named, never inside another quoting.
    EXPECT_TRUE(err.starts_with(R"(bake failed: failed to parse config file "image\x1b]0;owned\a\x1b[2J.yaml": )"
                                R"(reading config file "image\x1b]0;owned\a\x1b[2J.yaml": no such file or directory)"))
        << err;
    for (const std::string* text : {static_cast<const std::string*>(&r.out), &err}) {
      EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
      EXPECT_EQ(text->find('\a'), std::string::npos) << *text;
    }
    EXPECT_NE(r.out.find(format == "plain" ? R"(config="image\x1b]0;owned\a\x1b[2J.yaml")"
                                           : R"("config":"image\u001b]0;owned\u0007\u001b[2J.yaml")"),
              std::string::npos)
        << r.out;
  }
}

// Configurations a hostile or careless user would write: each is refused by the validation with
// its own message, before the disk stage or the build engine starts, with the switches of a
// rootless bake on; nothing is made but the working folder's empty cache: no artefacts folder,
// nothing in the temporary folder, no engine state.
TEST_F(Executable, HostileConfigurationsAreRefusedBeforeTheBakeStarts) {
  const auto config = [](const std::string& name, const std::string& extra) {
    return "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: " + name +
           "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: 127.0.0.1:1/stub/lumora:5\n"
           "  kubernetesSpec:\n    image: 127.0.0.1:1/stub/kubernetes-distribution:v1.36.0_corvan.1\n" + extra;
  };
  const auto package = [](const std::string& name, const std::string& version) {
    return "  packages:\n    present:\n      - name: '" + name + "'\n        version: '" + version + "'\n";
  };
  const auto edit = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const auto images = [&](const std::string& os, const std::string& k8s) {
    return edit(edit(config("ok", ""), "127.0.0.1:1/stub/lumora:5", os),
                "127.0.0.1:1/stub/kubernetes-distribution:v1.36.0_corvan.1", k8s);
  };
  const auto service = [](const std::string& name) {
    return "  services:\n    - name: " + name + "\n      status: enabled\n";
  };
  const std::string invalid =
      "bake failed: bakery/bake_specs: validation failed: bakery/bake_specs: ";
  // A problem that is no sentinel of the area does not name it again.
  const std::string problem = "bake failed: bakery/bake_specs: validation failed: ";
  const std::string unreadable =
      "bake failed: failed to parse config file image.yaml: decoding config file \"image.yaml\": ";
  const std::string not_yaml = unreadable + "error converting YAML to JSON: yaml: line ";
  const std::string not_an_image = " is not an image reference: parsing reference ";
  const std::string too_small = ": a disk size must be at least 1Mi (leave it out or write 0 for the default, 20Gi)";
  const std::string long_name(223, 'n');
  const struct {
    std::string name, config, message;
  } cases[] = {
      // One corrupted byte in the file is refused where it stands, not read as another value.
      {"NUL before n in the name", config(std::string("lum\0nora", 8), ""), not_yaml + "4: control character U+0000 is not allowed"},
      {"NUL before x41 in the name", config(std::string("lum\0x41ora", 10), ""),
       not_yaml + "4: control character U+0000 is not allowed"},
      {"escape sequence in a comment", config("ok # \x1b]0;owned\a", ""), not_yaml + "4: control character U+001B is not allowed"},
      {"DEL in the OS version", edit(config("ok", ""), "\"5\"", "\"5\x7f\""),
       not_yaml + "8: control character U+007F is not allowed"},
      {"byte that is not UTF-8", config("ok\xff", ""), not_yaml + "4: invalid UTF-8 byte 0xff"},
      // Written as an escape, the same character is text, which the validation then judges.
      {"NUL written as an escape", config("\"lum\\0nora\"", ""),
       invalid + "metadata.name cannot name the image's files: \"lum\\x00nora\" holds a control character"},
      // Images the bake could not pull are refused before it starts.
      {"blanks in the OS image", images("a b c", "127.0.0.1:1/stub/k8s:1"),
       invalid + "os.image" + not_an_image + "\"a b c\": invalid reference format"},
      {"option as the Kubernetes image", images("127.0.0.1:1/stub/lumora:5", "--config=/etc/x"),
       invalid + "kubernetes.image" + not_an_image + "\"--config=/etc/x\": invalid reference format"},
      {"capitals and colons in the OS image", images("UPPER/Case:::bad", "127.0.0.1:1/stub/k8s:1"),
       invalid + "os.image" + not_an_image + "\"UPPER/Case:::bad\": invalid reference format: repository name must be lowercase"},
      {"NUL, ESC and U+00FF in the images", images("\"os\\0:1\"", "\"k8s\\e:1\\xff\""),
       invalid + "os.image" + not_an_image + "\"os\\x00:1\": invalid reference format\nbakery/bake_specs: kubernetes.image" +
           not_an_image + "\"k8s\\x1b:1\u00ff\": invalid reference format"},
      // A size below 1Mi would have become the default 20Gi.
      {"negative disk size", config("ok", "  diskSize: -5Gi\n"), unreadable + "diskSize \"-5Gi\"" + too_small},
      {"disk size in KiB", config("ok", "  diskSize: 512Ki\n"), unreadable + "diskSize \"512Ki\"" + too_small},
      {"disk size of a byte and a half", config("ok", "  diskSize: 1.5\n"), unreadable + "diskSize \"1.5\"" + too_small},
      // A service name goes to systemctl as one argument.
      {"line break in a service name", config("ok", service("\"a.service\\nb.service\"")),
       "bake failed: bakery/bake_specs: validation failed: services[0] (\"a.service\\nb.service\"): name holds white "
       "space or a control character"},
      {"command after a service name", config("ok", service("'a.service;reboot'")),
       "bake failed: bakery/bake_specs: validation failed: services[0] (a.service;reboot): must have a valid systemd "
       "unit type suffix (.service, .socket, .timer, .target, .mount, .automount, .path, .swap, .slice, .scope)\n"
       "services[0] (a.service;reboot): name holds \";\""},
      {"expansion in a service name", config("ok", service("'$(id).service'")),
       "bake failed: bakery/bake_specs: validation failed: services[0] ($(id).service): name holds \"$\""},
      {"double quote in the name", config("'a\"b'", ""),
       invalid + "metadata.name cannot name the image's files: \"a\\\"b\" holds a double quote"},
      {"line break in the name", config("\"a\\nb\"", ""),
       invalid + "metadata.name cannot name the image's files: \"a\\nb\" holds a control character"},
      {"name too long for its files", config(long_name, ""),
       invalid + "metadata.name cannot name the image's files: \"" + long_name + "\" is longer than 222 bytes"},
      {"path in the name", config("a/b", ""), invalid + "metadata.name cannot name the image's files: \"a/b\" holds a \"/\""},
      {"parent folder as the name", config("'..'", ""),
       invalid + "metadata.name cannot name the image's files: \"..\" is \".\" or \"..\""},
      // The standard OVA names its release after the suffix that ends the name.
      {"name without a release suffix", config("my-node-image", ""),
       "bake failed: bakery/bake_specs: validation failed: metadata name my-node-image is not "
       "specified in correct format: the standard OVA takes its release suffix from the end of the "
       "name (a letter, letters or digits, a dot and digits, as in ubuntu-2204-amd64-v1.36.0-rel.1)"},
      {"command in a package name", config("ok", package("htop; touch x", "")),
       problem +
           "packages.present[0]: name \"htop; touch x\" holds white space or a control character"},
      {"expansion as a package name", config("ok", package("$(id)", "")),
       problem + "packages.present[0]: name \"$(id)\" holds \"$\""},
      {"option as a package name", config("ok", package("--installroot=/", "")),
       problem + "packages.present[0]: name \"--installroot=/\" starts with \"-\""},
      {"command in a version", config("ok", package("htop", "1 && touch x")),
       problem + "packages.present[0]: version \"1 && touch x\" holds white space or a control "
                 "character"},
      // A number beyond float64 in JSON is judged where a field reads it; in a member the file
      // should not hold, the member is what is wrong.
      {"huge number in an unknown member of JSON",
       R"({"kind":"Image","metadata":{"name":"ok"},"spec":{"x":[1e400],"osSpec":{"name":"lumora","version":"5"}}})",
       unreadable + "strict decoding error: unknown field \"spec.x\""},
      {"huge number for the disk size in JSON", R"({"kind":"Image","metadata":{"name":"ok"},"spec":{"diskSize":1e400}})",
       unreadable + "diskSize \"1e400\": quantity is out of the 64-bit range"},
      {"disk size beyond 64 bits", config("ok", "  diskSize: 8Ei\n"),
       "bake failed: failed to parse config file image.yaml: decoding config file \"image.yaml\": diskSize \"8Ei\": "
       "quantity is out of the 64-bit range"},
  };
  const fs::path work = home_ / "work", tmp = home_ / "tmp", state = home_ / "state";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::remove_all(tmp);
    fs::create_directories(work);
    fs::create_directories(tmp);
    std::ofstream(work / "image.yaml") << c.config;
    auto r = Process({"bake", "-f", "image.yaml", "-o", "out"},
                     Env({"TMPDIR=" + tmp.string(), "XDG_DATA_HOME=" + state.string(), "BAKER_FF_ROOTLESS_BUILDKIT=true",
                          "BAKER_FF_ROOTLESS_DISK=true"}),
                     work)
                 .Wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, kRed + c.message + "\n");
    EXPECT_EQ(r.out.find("Creating VMDK disk image"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("starting embedded in-process BuildKit"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Extracting Kubernetes distribution components"), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(work)) left.push_back(fs::relative(e.path(), work).string());
    std::sort(left.begin(), left.end());
    // The working directory's lock file and cache folder are made before the configuration is read.
    EXPECT_EQ(left, (std::vector<std::string>{".bake.lock", "cache", "image.yaml"}));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_FALSE(fs::exists(state));
    for (const auto& e : fs::recursive_directory_iterator(home_))
      EXPECT_NE(e.path().filename(), "x") << e.path();
  }
}

// An image name whose Kubernetes version is not the distribution image's (here read from the
// image's tag: its registry does not answer) ends the bake right after the version is resolved,
// naming both: no disk, no VMDK, nothing in the artefacts folder.
TEST_F(Executable, NameWithAnotherKubernetesVersionEndsBeforeTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rootless road this bake takes needs subordinate ID ranges";
  const fs::path work = home_ / "work";
  const std::string name = "lumora-5-amd64-v1.35.0-rel.1";
  const std::string image = "127.0.0.1:1/stub/kubernetes-distribution:v1.36.0_corvan.1";
  fs::create_directories(work);
  std::ofstream(work / "image.yaml")
      << "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: " << name
      << "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: 127.0.0.1:1/stub/lumora:5\n"
      << "  kubernetesSpec:\n    image: " << image << "\n";
  auto r = Process({"bake", "-f", "image.yaml", "-o", "out", "--log-format", "plain"},
                   Env({"XDG_DATA_HOME=" + (home_ / "state").string(), "BAKER_FF_ROOTLESS_BUILDKIT=true",
                        "BAKER_FF_ROOTLESS_DISK=true"}),
                   work)
               .Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, kRed + "bake failed: metadata name " + name +
                       " carries Kubernetes version v1.35.0, but the Kubernetes distribution image " +
                       image +
                       " holds v1.36.0_corvan.1 (from its reference): rename metadata.name or change "
                       "spec.kubernetesSpec.image\n");
  EXPECT_NE(r.out.find("msg=\"kubernetes version resolved\" raw=v1.36.0_corvan.1 source=fallback"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Creating VMDK disk image"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("starting embedded in-process BuildKit"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(work / "cache"));
  EXPECT_TRUE(fs::is_empty(work / "out" / name));
}

// The runtime logger is made at start, before any command, and reads its threshold then.
TEST_F(Executable, RuntimeLoggerReadsItsLevelAtStart) {
  struct Case {
    std::string level;
    std::string err;
  } cases[] = {
      {"OZV_CLI_LOG_LEVEL=-1", "invalid value \"-1\" for OZV_CLI_LOG_LEVEL\n"},
      {"OZV_CLI_LOG_LEVEL=4294967296", "invalid value \"4294967296\" for OZV_CLI_LOG_LEVEL\n"},
      {"OZV_CLI_LOG_LEVEL=7", ""},
      {"OZV_CLI_LOG_LEVEL=", ""},
  };
  for (const auto& c : cases) {
    auto r = Run({"version"}, {c.level});
    EXPECT_EQ(r.status, 0) << c.level;
    EXPECT_EQ(r.out, "v3.8.0\n") << c.level;
    EXPECT_EQ(r.err, c.err) << c.level;
  }
}

// The whole of a file; empty when it cannot be read.
std::string FileBytes(const std::string& path) {
  return platform::fileio::ReadFile(path).value_or(std::string());
}

// The shared objects an ELF executable names in its dynamic section (DT_NEEDED), read through
// its program headers as the dynamic loader reads them.
std::vector<std::string> NeededLibraries(const std::string& path) {
  const std::string elf = FileBytes(path);
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh || elf.compare(0, SELFMAG, ELFMAG) != 0 ||
      elf[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return {};
  }
  std::memcpy(&eh, elf.data(), sizeof eh);
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr) > elf.size()) return {};
  std::memcpy(ph.data(), elf.data() + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr));
  // File offset of a virtual address.
  auto offset = [&](uint64_t addr) -> uint64_t {
    for (const auto& p : ph)
      if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz)
        return addr - p.p_vaddr + p.p_offset;
    return elf.size();
  };
  std::vector<Elf64_Dyn> dyn;
  for (const auto& p : ph) {
    if (p.p_type != PT_DYNAMIC || p.p_offset + p.p_filesz > elf.size()) continue;
    dyn.resize(p.p_filesz / sizeof(Elf64_Dyn));
    std::memcpy(dyn.data(), elf.data() + p.p_offset, dyn.size() * sizeof(Elf64_Dyn));
  }
  uint64_t strtab = elf.size();
  for (const auto& d : dyn)
    if (d.d_tag == DT_STRTAB) strtab = offset(d.d_un.d_ptr);
  std::vector<std::string> needed;
  for (const auto& d : dyn) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED && strtab + d.d_un.d_val < elf.size())
      needed.emplace_back(elf.c_str() + strtab + d.d_un.d_val);
  }
  return needed;
}

// The symbols an ELF file defines in its dynamic symbol table (what a library loaded later may
// bind to), read through its section headers.
std::vector<std::string> ExportedSymbols(const std::string& path) {
  const std::string elf = FileBytes(path);
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return {};
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > elf.size()) return {};
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), elf.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  std::vector<std::string> names;
  for (const auto& s : sh) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    for (uint64_t off = s.sh_offset; off + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size &&
                                     off + sizeof(Elf64_Sym) <= elf.size();
         off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, elf.data() + off, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
      if (strtab.sh_offset + sym.st_name < elf.size())
        names.emplace_back(elf.c_str() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

// Starting the plug-in maps the C library and nothing else, not even libm: every further shared
// object costs each start its loading and relocation (the cluster client opens libcurl, and with
// it OpenSSL, when its first request needs them). The C libraries linked in stay private: libcurl, opened
// later with its own zlib, zstd and OpenSSL, must not bind to the executable's copies.
TEST_F(Executable, StartsWithTheCLibraryAlone) {
  // A sanitized build maps its runtime at start and exports the functions it intercepts.
  const bool bound = platform::testing::BoundHolds("the libraries mapped at start-up and the symbols exported");
  auto needed = NeededLibraries(kBinary);
  std::sort(needed.begin(), needed.end());
  if (bound) {
    EXPECT_EQ(needed, (std::vector<std::string>{"ld-linux-x86-64.so.2", "libc.so.6"}));
  }

  auto exported = ExportedSymbols(kBinary);
  EXPECT_FALSE(exported.empty()) << "no dynamic symbol table read";
  if (bound) {
    for (const auto& name : exported)
      for (const char* prefix : {"inflate", "deflate", "ZSTD_", "sqlite3_", "lzma_", "LZ4_", "BZ2_",
                                 "nettle_", "acl_", "archive_", "EVP_", "SSL_", "curl_", "_ZN"})
        EXPECT_FALSE(name.starts_with(prefix)) << name;
  }
  // The math functions opened on first use stay private too: a library loaded later takes
  // libm's own.
  for (const char* math : {"acos", "atan2", "exp", "fmod", "log", "pow", "sqrt", "trunc"})
    EXPECT_EQ(std::count(exported.begin(), exported.end(), math), 0) << math;
}

TEST_F(Executable, FailuresPrintFrameworkLineUsageAndRedLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nope"},
       "Error: unknown command \"nope\" for \"darivarura-razurer\"\nRun 'darivarura-razurer "
       "--help' for usage.\n" +
           kRed + "unknown command \"nope\" for \"darivarura-razurer\"\n"},
      {{"--log-file", "X", "os", "nope"},
       "Error: unknown command \"nope\" for \"darivarura-razurer os\"\nRun 'darivarura-razurer os "
       "--help' for usage.\n" +
           kRed + "unknown command \"nope\" for \"darivarura-razurer os\"\n"},
      {{"os", "get"},
       "Error: accepts 1 arg(s), received 0\n" + std::string(kOSGetUsage) + "\n" + kRed +
           "accepts 1 arg(s), received 0\n"},
      {{"os", "get", "a", "b"},
       "Error: accepts 1 arg(s), received 2\n" + std::string(kOSGetUsage) + "\n" + kRed +
           "accepts 1 arg(s), received 2\n"},
      {{"os", "get", "v1", "--bogus"},
       "Error: unknown flag: --bogus\n" + std::string(kOSGetUsage) + "\n" + kRed +
           "unknown flag: --bogus\n"},
      {{"--verbose", "x"},
       "Error: invalid argument \"x\" for \"--verbose\" flag: strconv.ParseInt: parsing \"x\": "
       "invalid syntax\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, {"NO_COLOR=1"});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home_ / "X")) << "no log file is made";
}

// A help request for a topic that names no command fails as an unknown command does, with the
// usage of the deepest command its words name and the red line; no log file is made.
TEST_F(Executable, AnUnknownHelpTopicIsAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
    std::string red;  // its last line
  } cases[] = {
      {{"help", "nope"}, "Unknown help topic [`nope`]\nUsage:\n  ozv darivarura-razurer [command]\n",
       kRed + "unknown help topic [`nope`]\n"},
      {{"--log-file", "X", "help", "os", "nope"},
       "Unknown help topic [`os` `nope`]\nUsage:\n  ozv darivarura-razurer os [command]\n",
       kRed + "unknown help topic [`os` `nope`]\n"},
      {{"help", "os", "get", "nope"},
       "Unknown help topic [`os` `get` `nope`]\nUsage:\n  ozv darivarura-razurer os get",
       kRed + "unknown help topic [`os` `get` `nope`]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args, {"NO_COLOR=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.red)) << r.err;
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home_ / "X")) << "no log file is made";
}

// Every command that names a path or a value it was given shows it so that nothing of it acts on
// the terminal or begins a line of its own: quoted, once, where it holds what is not printable.
TEST_F(Executable, AHostileNameMakesNoLineOfItsOwn) {
  std::ofstream(home_ / "plain") << "x";
  struct Row {
    std::vector<std::string> args;  // "{}" stands for the name
    bool names = true;              // whether the output names it
  };
  const std::vector<Row> rows = {
      {{"bake", "-f", "image.yaml", "--log-file", "plain/{}"}},
      {{"bake", "-f", "image.yaml", "--log-level", "{}"}},
      {{"generate-docs", "-d", "{}"}},
      {{"generate-docs", "-d", "plain/{}"}},
      {{"bake", "-f", "{}"}},
      {{"bake", "-f", "plain/{}"}},
      {{"help", "{}"}},
      {{"help", "os", "{}"}},
      {{"{}"}},
      {{"os", "get", "--{}"}},
      {{"os", "get", "{}"}, false},
  };
  const auto with = platform::testing::WithName;
  for (const auto& hostile : platform::testing::HostileNames()) {
    for (const auto& row : rows) {
      std::vector<std::string> args;
      for (const auto& a : row.args) args.push_back(with(a, hostile.name));
      SCOPED_TRACE(hostile.label + ": " + ::testing::PrintToString(args));
      auto r = Run(args);
      EXPECT_EQ(r.status, 1);
      // The red mark's colours are the program's own.
      for (const std::string* text : {&r.out, &r.err}) {
        EXPECT_EQ(platform::testing::RawHostileText(*text, {"\x1b[31m", "\x1b[0m"}), "") << *text;
      }
      if (row.names && hostile.quoted) {
        for (const auto& a : row.args) {
          if (a.find("{}") != std::string::npos) {
            EXPECT_NE((r.out + r.err).find(platform::gocompat::Quote(with(a, hostile.name))), std::string::npos)
                << r.out << r.err;
          }
        }
      }
    }
  }
}

TEST_F(Executable, ConfigurationFileRules) {
  auto bad = home_ / "bad.yaml";
  std::ofstream(bad) << "contexts: [\n";
  auto r = Run({"version"}, {"OZV_CONFIG=" + bad.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(kRed + "failed to construct struct from config data: yaml: line ")) << r.err;

  auto nested = home_ / "new/place/config.yaml";
  auto ok = Run({"version"}, {"OZV_CONFIG=" + nested.string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  for (const char* made : {"new", "new/place"})
    EXPECT_EQ(fs::status(home_ / made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  EXPECT_TRUE(fs::exists(home_ / "new/place/.ozv.lock"));
  EXPECT_FALSE(fs::exists(nested));

  auto empty_file = home_ / "empty.yaml";
  std::ofstream(empty_file) << "";
  EXPECT_EQ(Run({"version"}, {"OZV_CONFIG=" + empty_file.string()}).status, 0);

  auto no_context = Run({"get"}, {"OZV_CONFIG="});
  EXPECT_EQ(no_context.status, 1);
  EXPECT_TRUE(
      no_context.err.ends_with(kRed +
                               "no current context set: OZV_CONFIG (empty) is missing, or its "
                               "currentContext names none of its contexts\n"))
      << no_context.err;
}

// A control character or a malformed byte in the ozv configuration, or in the kubeconfig its
// context names, is refused with its line before a cluster is asked anything; the reader would
// otherwise take "NUL n" for a line feed and "NUL x41" for an "A".
TEST_F(Executable, ControlCharactersInTheConfigurationFilesAreRefused) {
  const std::string kubeconfig = (home_ / "kube.yaml").string();
  const auto ozv = [&](const std::string& current) {
    return "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts:\n      path: " + kubeconfig +
           "\n      context: standin\ncurrentContext:\n  kubernetes: " + current + "\n";
  };
  const auto kube = [](const std::string& server, const std::string& token) {
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: standin\n  cluster:\n    server: " + server +
           "\ncontexts:\n- name: standin\n  context:\n    cluster: standin\n    user: u\nusers:\n- name: u\n  user:\n"
           "    token: " + token + "\ncurrent-context: standin\n";
  };
  const auto utf16 = [](const std::string& ascii) {
    std::string out = "\xff\xfe";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::string ozv_bad = "failed to construct struct from config data: yaml: line ";
  const std::string kube_bad = "unable to read kube config: yaml: line ";
  const struct {
    std::string name, ozv, kube, message;
  } cases[] = {
      {"NUL before n in the ozv configuration", ozv(std::string("mg\0nmt", 6)), kube("https://127.0.0.1:1", "t"),
       ozv_bad + "8: control character U+0000 is not allowed"},
      {"escape sequence in a comment of the ozv configuration", "# \x1b[2J\n" + ozv("mgmt"), kube("https://127.0.0.1:1", "t"),
       ozv_bad + "1: control character U+001B is not allowed"},
      {"C1 control in the ozv configuration", ozv("mg\xc2\x9bmt"), kube("https://127.0.0.1:1", "t"),
       ozv_bad + "8: control character U+009B is not allowed"},
      {"control character in a UTF-16 ozv configuration", utf16(ozv("mg\x01mt")), kube("https://127.0.0.1:1", "t"),
       ozv_bad + "8: control character U+0001 is not allowed"},
      {"NUL before x41 in the kubeconfig's token", ozv("mgmt"), kube("https://127.0.0.1:1", std::string("ab\0x41cd", 8)),
       kube_bad + "15: control character U+0000 is not allowed"},
      {"DEL in the kubeconfig's server", ozv("mgmt"), kube("https://127.0.0.1:1\x7f", "t"),
       kube_bad + "6: control character U+007F is not allowed"},
      {"byte that is not UTF-8 in the kubeconfig", ozv("mgmt"), kube("https://127.0.0.1:1", "t\xe9"),
       kube_bad + "15: invalid UTF-8 byte 0xe9"},
  };
  const auto ozv_path = home_ / "ozv.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(ozv_path, std::ios::trunc | std::ios::binary) << c.ozv;
    std::ofstream(kubeconfig, std::ios::trunc | std::ios::binary) << c.kube;
    auto r = Run({"get"}, {"OZV_CONFIG=" + ozv_path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kRed + c.message + "\n")) << r.err;
  }
}

TEST_F(Executable, WaitsForAnotherHolderOfTheConfigurationLock) {
  fs::create_directories(home_ / ".config/ozv");
  auto lock_path = home_ / ".config/ozv/.ozv.lock";
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::flock(fd, LOCK_EX);
    std::ofstream(home_ / "held") << "x";
    // Held until the test kills us, however slowly the plug-in below starts.
    std::this_thread::sleep_for(60s);
    ::_exit(0);
  }
  ::close(fd);
  while (!fs::exists(home_ / "held")) std::this_thread::sleep_for(5ms);
  Process p({"version"}, Env(), home_);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.Exited()) << "the plug-in ran while another process held the configuration lock";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto r = p.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "v3.8.0\n");
}

TEST_F(Executable, GenerateDocs) {
  auto dir = home_ / "docs";
  fs::create_directories(dir);
  auto r = Run({"generate-docs", "--docs-dir", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* page : {"ozv.md", "ozv_darivarura-razurer.md", "ozv_darivarura-razurer_get.md",
                           "ozv_darivarura-razurer_os.md", "ozv_darivarura-razurer_os_get.md"})
    EXPECT_TRUE(fs::exists(dir / page)) << page;

  auto file = home_ / "plain";
  std::ofstream(file) << "x";
  auto bad = Run({"generate-docs", "--docs-dir", file.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.ends_with(kRed + "error reading docs output directory '" + file.string() +
                                "', make sure directory exists or provide docs output directory as input value "
                                "to '--docs-dir' flag\n"))
      << bad.err;
}

// On a file system with room for two pages the command fails with the reason and the page it
// could not write; every page it left is whole (as a run with room writes it), none is empty. A
// link where a page is made is refused and its target kept.
TEST_F(Executable, GenerateDocsThatCannotWriteAPageFails) {
  platform::testing::FullFileSystem full(home_.string());
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  auto roomy = home_ / "roomy";
  fs::create_directories(roomy);
  ASSERT_EQ(Run({"generate-docs", "-d", roomy.string()}).status, 0);
  auto pages = [](const fs::path& dir) {
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(dir))
      got[e.path().filename()] = *platform::fileio::ReadFile(e.path());
    return got;
  };
  const auto whole = pages(roomy);
  ASSERT_EQ(whole.size(), 8u);

  ASSERT_TRUE(full.LeaveRoom(2 * full.page()));
  auto r = Run({"generate-docs", "-d", full.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "error generating docs \"write " + full.path() + "/";
  EXPECT_TRUE(r.err.starts_with("Error: " + prefix)) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no space left on device\"\n")) << r.err;
  EXPECT_NE(r.err.find(kRed + prefix), std::string::npos) << r.err;
  const auto left = pages(full.path());
  EXPECT_EQ(left.size(), 2u);
  for (const auto& [name, text] : left) EXPECT_EQ(text, whole.at(name)) << name;

  auto linked = home_ / "linked";
  fs::create_directories(linked);
  std::ofstream(home_ / "victim") << "keep";
  fs::create_symlink(home_ / "victim", linked / "ozv.md");
  auto refused = Run({"generate-docs", "-d", linked.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with(kRed + "error generating docs \"open " +
                                    (linked / "ozv.md").string() + ": is a symbolic link\"\n"))
      << refused.err;
  EXPECT_EQ(*platform::fileio::ReadFile((home_ / "victim").string()), "keep");
}

// Help texts of the real command tree, compared byte for byte with the files under testdata/help.
// OZV_UPDATE_GOLDEN=1 rewrites the files from the current output.
TEST_F(Executable, HelpTextsMatchGoldenFiles) {
  struct Case {
    std::string golden;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"root", {"--help"}, {}},
      {"get", {"get", "--help"}, {}},
      {"bake", {"bake", "--help"}, {}},
      {"os", {"os"}, {}},
      {"os_get", {"help", "os", "get"}, {}},
      {"root_invoked", {"-h"}, {"OZV_CLI_INVOKED_GROUP=run", "OZV_CLI_INVOKED_COMMAND=kr"}},
      {"os_get_invoked", {"os", "get", "-h"}, {"OZV_CLI_INVOKED_GROUP=run", "OZV_CLI_INVOKED_COMMAND=kr"}},
      {"root_mapped", {"-h"},
       {"OZV_CLI_INVOKED_GROUP=run", "OZV_CLI_INVOKED_COMMAND=kr", "OZV_CLI_COMMAND_MAPPED_FROM=os"}},
      {"os_mapped", {"os", "-h"},
       {"OZV_CLI_INVOKED_GROUP=run", "OZV_CLI_INVOKED_COMMAND=osinfo", "OZV_CLI_COMMAND_MAPPED_FROM=os"}},
      {"os_get_mapped", {"os", "get", "-h"},
       {"OZV_CLI_INVOKED_GROUP=run", "OZV_CLI_INVOKED_COMMAND=osinfo", "OZV_CLI_COMMAND_MAPPED_FROM=os"}},
      {"get_mapped", {"get", "-h"},
       {"OZV_CLI_INVOKED_GROUP=", "OZV_CLI_INVOKED_COMMAND=releases", "OZV_CLI_COMMAND_MAPPED_FROM=get"}},
      {"get_mapped_nowhere", {"get", "-h"},
       {"OZV_CLI_INVOKED_GROUP=run", "OZV_CLI_INVOKED_COMMAND=kr", "OZV_CLI_COMMAND_MAPPED_FROM=no such"}},
  };
  bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.status, 0) << c.golden << r.err;
    auto path = fs::path(OZV_TEST_SRCDIR) / "testdata/help" / (c.golden + ".txt");
    if (update) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << r.out;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(r.out, want) << c.golden;
  }
}

// On a terminal the headings are bold; the decision follows the terminal rules.
TEST_F(Executable, HeadingsAreBoldOnlyOnATerminal) {
  struct Case {
    std::vector<std::string> env;
    bool bold;
  } cases[] = {
      {{}, true},
      {{"NO_COLOR="}, true},
      {{"NO_COLOR=1"}, false},
      {{"OZV_CLI_NO_COLOR=yes"}, false},
      {{"TERM=DUMB"}, false},
  };
  for (const auto& c : cases) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto env = Env(c.env);
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(kBinary.c_str()), const_cast<char*>("os"), nullptr};
      if (::chdir(home_.c_str()) != 0) ::_exit(126);
      ::execve(kBinary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool bold = out.find("\x1b[1mUsage:\x1b[0m") != std::string::npos;
    EXPECT_EQ(bold, c.bold) << (c.env.empty() ? "(plain)" : c.env[0]) << "\n" << out;
    EXPECT_NE(out.find("Available Commands:"), std::string::npos);
  }
}

}  // namespace
