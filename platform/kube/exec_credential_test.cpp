// Credential plug-ins that misbehave: wrong JSON, failures, hangs, and the terminal handed over
// (or not) by the interactive mode.

#include "platform/kube/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/testing.h"

namespace platform::kube {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kApiV1[] = "client.authentication.k8s.io/v1";
constexpr char kSecret[] = "s3cret-plugin-output";

class HostilePluginTest : public ::testing::Test {
 protected:
  /// A plug-in script with the body given, run by sh.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = fs::path(dir_.path()) / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  /// A plug-in that prints `output` (from a file, so that any bytes pass) and exits with `code`.
  std::string Printing(const std::string& name, const std::string& output, int code = 0) {
    fs::path out = fs::path(dir_.path()) / (name + ".out");
    std::ofstream(out, std::ios::binary) << output;
    return Script(name, "cat '" + out.string() + "'\necho " + kSecret + "-on-stderr >&2\nexit " +
                            std::to_string(code) + "\n");
  }
  ExecConfig Config(const std::string& command, const std::string& mode = "Never") {
    ExecConfig e;
    e.command = command;
    e.api_version = kApiV1;
    e.interactive_mode = mode;
    return e;
  }

  platform::testing::TempDir dir_{"exec-credential-test"};
};

std::string CredentialJson(const std::string& status) {
  return R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":)" +
         status + "}";
}

TEST_F(HostilePluginTest, WrongOutputIsAnErrorNamingThePlugin) {
  struct Case {
    std::string name;
    std::string output;
    std::string want;  // after "getting credentials: exec: executable <command>"
    int code = 0;
  } cases[] = {
      {"apiVersion as number",
       R"({"apiVersion":1,"kind":"ExecCredential","status":{"token":"s3cret-plugin-output"}})",
       ": decoding stdout: apiVersion must be a string, not number"},
      {"kind as array",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":["ExecCredential"],"status":{}})",
       ": decoding stdout: kind must be a string, not array"},
      {"other kind", R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"Secret"})",
       ": decoding stdout: unexpected kind \"Secret\""},
      {"status as text", CredentialJson(R"("s3cret-plugin-output")"),
       ": decoding stdout: status must be an object, not string"},
      {"token as number", CredentialJson(R"({"token":12345})"),
       ": decoding stdout: status.token must be a string, not number"},
      {"key as object", CredentialJson(R"({"clientCertificateData":"C","clientKeyData":{"k":"s3cret"}})"),
       ": decoding stdout: status.clientKeyData must be a string, not object"},
      {"expiry as boolean", CredentialJson(R"({"token":"t","expirationTimestamp":true})"),
       ": decoding stdout: status.expirationTimestamp must be a string, not boolean"},
      {"not JSON", std::string(kSecret) + "\n", ": decoding stdout: invalid JSON at byte 1"},
      {"truncated JSON", CredentialJson(R"({"token":"s3cret-plugin-out)"),
       ": decoding stdout: invalid JSON at byte"},
      {"JSON array", "[1,2,3]", ": decoding stdout: not a JSON object"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'),
       ": decoding stdout: not a JSON object"},
      {"exits 1 with a message", "", " failed with exit code 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig config = Config(Printing("plugin", c.output, c.code));
    auto got = ExecCredentialProvider(config, Cluster{}).Get(10s);
    ASSERT_FALSE(got);
    const std::string text = got.error().Message();
    EXPECT_TRUE(text.starts_with("getting credentials: exec: executable " + config.command + c.want))
        << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST_F(HostilePluginTest, HangingPluginIsKilledWithItsChildren) {
  const std::string pid_file = (fs::path(dir_.path()) / "child.pid").string();
  ExecConfig config = Config(Script(
      "hang", "sleep 60 &\n" + platform::testing::ShellWriteWhole("$!", "'" + pid_file + "'") +
                  "\nsleep 60\n"));
  // The plug-in is stopped at the time-out wherever it is: on a loaded machine that may be before
  // it has started its child and written the number down, and the call is then made again with
  // more time.
  pid_t child = 0;
  for (auto timeout = 500ms; child <= 0 && timeout <= 64s; timeout *= 2) {
    SCOPED_TRACE(timeout.count());
    fs::remove(pid_file);
    auto start = std::chrono::steady_clock::now();
    auto got = ExecCredentialProvider(config, Cluster{}).Get(timeout);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "getting credentials: exec: executable " + config.command +
                                         " did not finish within " +
                                         std::to_string(timeout.count()) + " ms and was stopped");
    EXPECT_LT(elapsed, timeout + 30s);
    std::ifstream(pid_file) >> child;
  }
  ASSERT_GT(child, 0);
  const bool gone =
      platform::testing::Eventually([&] { return platform::testing::ProcessGone(child); }, 10s);
  EXPECT_TRUE(gone) << "the plug-in's own child outlived it";
  if (!gone) ::kill(child, SIGKILL);
}

TEST_F(HostilePluginTest, EndlessOutputIsCutAtTheBound) {
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"endless", std::string("yes ") + kSecret + "\n"},
      // Its child writes while the plug-in itself waits: the whole group is stopped.
      {"endless child", std::string("yes ") + kSecret + " &\nwait\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig config = Config(Script("flood", c.body));
    auto start = std::chrono::steady_clock::now();
    auto got = ExecCredentialProvider(config, Cluster{}).Get(30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "getting credentials: exec: executable " + config.command +
                                         " wrote more than 1048576 bytes to standard output and "
                                         "was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // Output up to the bound is read as usual.
  std::string padded = CredentialJson(R"({"token":"t"})");
  padded += std::string(kMaxExecOutputBytes - padded.size(), ' ');
  auto fits = ExecCredentialProvider(Config(Printing("fits", padded)), Cluster{}).Get(30s);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->token, "t");
}

/// Standard input replaced by a pseudo-terminal or /dev/null while it lives.
class StdinAs {
 public:
  explicit StdinAs(bool terminal) {
    saved_ = ::dup(0);
    int fd = -1;
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
        fd = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    } else {
      fd = ::open("/dev/null", O_RDONLY);
    }
    ok_ = fd >= 0 && ::dup2(fd, 0) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~StdinAs() {
    ::dup2(saved_, 0);
    ::close(saved_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  int master_ = -1;
  bool ok_ = false;
};

TEST_F(HostilePluginTest, InteractiveModeDecidesWhoGetsTheTerminal) {
  const std::string command = Script("interactive", R"(if [ -t 0 ]; then t=tty; else t=notty; fi
case "$KUBERNETES_EXEC_INFO" in *'"interactive":true'*) i=interactive;; *) i=batch;; esac
printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"token":"%s-%s"}}' "$V" "$t" "$i"
)");
  struct Case {
    std::string mode;
    bool terminal;
    std::string want_token;  // empty: refused
    std::string version = kApiV1;
  } cases[] = {
      {"Never", true, "notty-batch"},
      {"IfAvailable", true, "tty-interactive"},
      {"IfAvailable", false, "notty-batch"},
      {"Always", true, "tty-interactive"},
      {"Always", false, ""},
      // Configurations of the older version may leave the mode out: it is IfAvailable.
      {"", true, "tty-interactive", "client.authentication.k8s.io/v1beta1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.terminal ? " with a terminal" : " without a terminal"));
    ExecConfig config = Config(command, c.mode);
    config.api_version = c.version;
    config.env = {{"V", c.version}};
    StdinAs stdin_as(c.terminal);
    ASSERT_TRUE(stdin_as.ok());
    auto got = ExecCredentialProvider(config, Cluster{}).Get(10s);
    if (c.want_token.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "getting credentials: exec plugin cannot support interactive mode: standard input "
                "is not a terminal");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->token, c.want_token);
  }
}

// On the terminal that controls the session, an interactive plug-in in its own process group is
// put in the foreground for its run, so that it can prompt and read; the terminal comes back
// afterwards. (In the background a read from the terminal would stop it.)
TEST_F(HostilePluginTest, InteractivePluginGetsTheControllingTerminal) {
  ExecConfig config = Config(Script("prompt", R"(printf 'Password: ' >&2
read -r answer
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s"}}' "$answer"
)"),
                             "Always");
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto got = ExecCredentialProvider(config, Cluster{}).Get(30s);
    if (!got) ::_exit(3);
    if (got->token != "typed-answer") ::_exit(2);
    ::_exit(::tcgetpgrp(0) == ::getpgrp() ? 0 : 4);
  }
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen.find("Password: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
  }
  EXPECT_NE(seen.find("Password: "), std::string::npos) << seen;
  std::string answer = "typed-answer\n";
  EXPECT_EQ(::write(master, answer.data(), answer.size()), ssize_t(answer.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: refused, 2: wrong token, 4: terminal not given back";
}

// A client killed while its plug-in runs takes the plug-in with it: out of the client's process
// group, it would not get the signal that ended the client.
TEST_F(HostilePluginTest, PluginEndsWithAKilledClient) {
  const std::string pid_file = (fs::path(dir_.path()) / "plugin.pid").string();
  // The plug-in itself sleeps (exec): a child of its own would not get the parent-death signal
  // and would keep the test's output open for its whole minute.
  ExecConfig config = Config(Script("hang", platform::testing::ShellWriteWhole("$$", "'" + pid_file + "'") +
                                                    "\nexec sleep 60\n"));
  pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    (void)ExecCredentialProvider(config, Cluster{}).Get(60s);
    ::_exit(0);
  }
  pid_t plugin = 0;
  for (int i = 0; i < 1500 && plugin <= 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream(pid_file) >> plugin;
  }
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ASSERT_GT(plugin, 0) << "the plug-in never started";
  const bool gone =
      platform::testing::Eventually([&] { return platform::testing::ProcessGone(plugin); }, 10s);
  EXPECT_TRUE(gone) << "the plug-in outlived its client";
  if (!gone) ::kill(plugin, SIGKILL);
}

}  // namespace
}  // namespace platform::kube
