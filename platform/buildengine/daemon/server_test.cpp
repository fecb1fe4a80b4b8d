// The engine behind a socket: solves, secrets, progress, cancellation and prunes through the
// daemon give what the in-process engine gives.

#include "platform/buildengine/daemon/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/gocompat/base64.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/worker/testroot.h"
#include "platform/testing/program_rows.h"
#include "platform/testing/testing.h"

namespace platform::buildengine::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using worker::testing::kBusybox;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until a daemon takes connections on address: its socket file is there from the bind on,
// a moment before it listens.
bool Answers(const std::string& address) {
  // 600 tries 50 ms apart give a daemon at least 30 seconds to come up. The trial connection is
  // dropped without a request, which Handle ends quietly when its Receive fails.
  for (int i = 0; i < 600; ++i) {
    if (wire::Dial(address)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives each test a scratch directory, a busybox root to build from and, on StartServer, an engine
// served from this very process, so a test can look into served_ directly while a client talks to
// it over the socket.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access(kBusybox, X_OK) != 0) GTEST_SKIP() << "needs busybox-static";
    char tmpl[] = "/tmp/daemon-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    rootfs_ = dir_ + "/rootfs";
    worker::testing::MakeBusyboxRoot(rootfs_, {"sh", "cat", "echo", "find", "touch", "sleep", "true"});
    // Every mount point of a step exists, so that a step leaves no trace behind.
    for (const char* d : {"dev", "proc", "sys", "etc", "run/secrets"}) fs::create_directories(rootfs_ + "/" + d);
    for (const char* f : {"etc/resolv.conf", "etc/hosts", "run/secrets/token"}) std::ofstream(rootfs_ + "/" + f);
    address_ = "unix://" + dir_ + "/engine.sock";
  }
  void TearDown() override {
    StopServer();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Each name is a state directory of its own under dir_, so engines opened under different names
  // share no cache.
  std::unique_ptr<control::Controller> Open(const std::string& name) {
    control::Options o;
    o.state_dir = dir_ + "/" + name;
    auto c = control::Controller::Open(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  void StartServer() {
    served_ = Open("served");
    auto s = Server::Listen(*served_, address_);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void StopServer() {
    if (!server_) return;
    // The order matters: Stop makes Serve return, join waits until it has, and only then may the
    // server be destroyed. A second call finds server_ null and does nothing, so a test may stop
    // the server before TearDown does.
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  client::SolveOpt Opts() const {
    client::SolveOpt opt;
    opt.local_mounts["rootfs"] = {rootfs_, {}, {}};
    opt.session.push_back(std::make_shared<session::MapSecretStore>(
        std::map<std::string, std::string, std::less<>>{{"token", "s3cret"}}));
    return opt;
  }

  /// Solves st into a tar file through c (the archive's descriptor travels with the solve).
  errors::Result<std::string> SolveTar(client::Client& c, const llb::State& st, std::string* log = nullptr) {
    auto def = st.Marshal();
    if (!def) return errors::Fail(def.error());
    std::string tar = dir_ + "/out-" + std::to_string(counter_++) + ".tar";
    int fd = open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto opt = Opts();
    opt.exports.push_back({"tar", {}, fd, ""});
    client::StatusChannel ch;
    // Drains the channel while the solve runs, until Next reports the end. log is complete only
    // after the join.
    std::thread reader([&] {
      while (auto s = ch.Next())
        for (const auto& l : s->logs)
          if (log) *log += l.data;
    });
    auto r = c.Solve(*def, opt, &ch);
    reader.join();
    close(fd);
    if (!r) return errors::Fail(r.error());
    return ReadFile(tar);
  }

  std::string dir_, rootfs_, address_;
  int counter_ = 0;
  // Declared before server_, so it is destroyed after it: the server holds a reference to this
  // controller.
  std::unique_ptr<control::Controller> served_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, ASolveThroughTheSocketExportsWhatTheInProcessEngineExports) {
  StartServer();
  // The secret reaches the step from the client's store; times are fixed for the comparison.
  llb::RunOptions run;
  // Without the touch, /out and the root directory would carry the time of each run and the two
  // archives could not be equal. The final true lets the step succeed whatever find and touch
  // return.
  run.command =
      "sh -c 'echo progress line; cat /run/secrets/token > /out; "
      "find / -xdev -depth \\( -type d -o -links 1 \\) -exec touch -h -d @1700000000 {} + 2>/dev/null; true'";
  run.secrets.push_back({"token", "", 0, 0, 0400, true});
  llb::State st = llb::Local("rootfs").Run(run).Root();

  // A separate state directory makes the in-process engine run the step itself instead of finding
  // the served engine's result.
  auto embedded_controller = Open("embedded");
  auto embedded = client::NewEmbeddedClient(*embedded_controller);
  auto want = SolveTar(*embedded, st);
  ASSERT_TRUE(want) << want.error().Message();

  auto remote = client::NewRemoteClient(address_);
  ASSERT_TRUE(remote);
  std::string log;
  auto got = SolveTar(**remote, st, &log);
  ASSERT_TRUE(got) << got.error().Message();
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both binary archives on a mismatch.
  EXPECT_TRUE(*got == *want) << "the archives differ";
  EXPECT_NE(want->find("s3cret"), std::string::npos);
  EXPECT_THAT(log, HasSubstr("progress line\n"));

  // A directory export is written by the daemon on this host.
  auto opt = Opts();
  opt.exports.push_back({"local", {}, -1, dir_ + "/local-out"});
  auto def = st.Marshal();
  ASSERT_TRUE((*remote)->Solve(*def, opt, nullptr));
  EXPECT_EQ(ReadFile(dir_ + "/local-out/out"), "s3cret");

  // Failures keep their text; prune reaches the daemon's cache.
  auto failed = SolveTar(**remote, llb::Local("rootfs").Run("sh -c 'echo bad >&2; exit 3'").Root());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("exit status 3"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("bad"));
  // Makes sure there is something to prune; otherwise the emptiness check at the end would prove
  // nothing.
  ASSERT_FALSE(served_->Cache().Records().empty());
  ASSERT_TRUE((*remote)->Prune());
  EXPECT_TRUE(served_->Cache().Records().empty());
}

TEST_F(ServerTest, CancellingAClientCancelsItsSolveAndStoppingTheServerEndsEveryCall) {
  StartServer();
  auto remote = client::NewRemoteClient(address_);
  ASSERT_TRUE(remote);
  auto def = llb::Local("rootfs").Run("sleep 60").Root().Marshal();
  ASSERT_TRUE(def);
  session::CancelToken cancel;
  // Cancels from outside while the main thread blocks in Solve; the 500 ms give the request time
  // to reach the daemon and the step time to start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*remote)->Solve(*def, Opts(), nullptr, cancel);
  // Joined before the assertion, since ASSERT returns from the test on failure and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), session::ErrCancelled())) << r.error().Message();
  // The step sleeps 60 seconds, so a return within 20 can't come from the step finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // The same solve again, ended from the server's side this time: Stop shuts the connection down,
  // the reader in the daemon cancels the solve, and the client gets an error instead of waiting
  // out the sleep.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StopServer();
  });
  r = (*remote)->Solve(*def, Opts(), nullptr);
  stopper.join();
  ASSERT_FALSE(r);
  // Nobody listens any more.
  auto gone = (*remote)->Prune();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), HasSubstr("connect"));
  EXPECT_FALSE(client::NewRemoteClient("tcp://127.0.0.1:1"));
}

/// A one-operation definition dump of op, digested as the daemon checks it.
std::string DumpOf(const definition::Op& op) {
  // The true digest is needed to get past the comparison in Definition::Parse; with a wrong one
  // the request would be refused there and the check under test never reached.
  auto digest = definition::DigestOf(op);
  nlohmann::json jo = definition::ToJSON(op);
  jo["digest"] = *digest;
  jo["name"] = "hostile";
  nlohmann::json dump = {{"ops", nlohmann::json::array({jo})}, {"result", {{"digest", *digest}, {"output", 0}}}};
  return gocompat::Base64Encode(dump.dump());
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredWithErrorsAndServingGoesOn) {
  StartServer();
  definition::Op file_base;
  definition::MkdirAction mkdir;
  mkdir.path = "/a";
  // The operation has no inputs, so base 7 points at nothing; the same goes for input 5 of the
  // mount below.
  file_base.kind = definition::FileOp{7, {mkdir}};
  definition::Op mount_input;
  definition::ExecOp exec;
  exec.meta.args = {"true"};
  exec.mounts.resize(2);
  exec.mounts[0].dest = "/";
  exec.mounts[0].output = 0;
  exec.mounts[1].dest = "/m";
  exec.mounts[1].input = 5;
  mount_input.kind = exec;
  struct Case {
    const char* name;
    nlohmann::json request;
    const char* error;
  };
  // Each request must be answered with an error that holds the given text. For the export row, fd
  // is true but the message carries no descriptors, so in Solve next_fd 0 is not below size 0 and
  // the request is refused before the controller sees it.
  const Case cases[] = {
      {"unknown call", {{"type", "reboot"}}, "unknown request reboot"},
      {"definition not text", {{"type", "solve"}, {"definition", 5}}, "malformed solve request"},
      {"definition not Base64", {{"type", "solve"}, {"definition", "{}"}}, "malformed solve request"},
      {"export without its descriptor",
       {{"type", "solve"},
        {"definition", gocompat::Base64Encode(llb::Local("rootfs").Marshal()->Dump())},
        {"exports", {{{"type", "tar"}, {"fd", true}}}}},
       "descriptor is missing"},
      {"image reference not text", {{"type", "resolve_image_config"}, {"ref", 1}}, "malformed request"},
      {"file base out of range", {{"type", "solve"}, {"definition", DumpOf(file_base)}}, "base 7"},
      {"mount input out of range", {{"type", "solve"}, {"definition", DumpOf(mount_input)}}, "input 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = wire::Dial(address_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send(c.request));
    auto m = (*conn)->Receive();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->body["type"], "error");
    EXPECT_THAT(m->body.value("message", ""), HasSubstr(c.error));
  }
  // A client that connects and hangs up without a word costs the daemon nothing.
  {
    auto conn = wire::Dial(address_);
    ASSERT_TRUE(conn);
  }
  auto remote = client::NewRemoteClient(address_);
  ASSERT_TRUE(remote);
  // More than a sign of life: a prune takes prune_mu_ alone, so it would hang if one of the
  // refused solves still held its share.
  EXPECT_TRUE((*remote)->Prune());
}

// A help request is answered on standard output with status 0, before anything is opened; a
// failure to write it is the program's failure, and a failure shows a path quoted where it holds
// what a terminal would act on.
TEST(DaemonProgram, AnswersHelpOnStandardOutput) {
  const std::string program = std::string(OZV_BINARY_DIR) + "/bin/buildengined";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "daemon program not built";
  const std::string usage =
      "usage: buildengined [--addr ADDRESS] [--root DIR] [--snapshotter NAME] [--runc PROGRAM]\n";
  platform::testing::TempDir state("daemon-program");
  // Each row is a shell tail for the program, its exit status and the output expected. The
  // redirections pick the stream under test: 2>/dev/null leaves standard output, >/dev/null leaves
  // standard error. Status 2 marks refused usage and 1 a failure while running. In the last row no
  // directory can be made under /proc, so main's create_directories fails without a word and
  // listening reports it; the escape byte from printf comes back as the text \x1b.
  platform::testing::ExpectProgramRows(
      program,
      {
          {"--help 2>/dev/null", 0, usage},
          {"-h 2>/dev/null", 0, usage},
          {"--help >/dev/full", 1,
           "buildengined: error writing to standard output: No space left on device\n"},
          {"--addr 2>/dev/null", 2, ""},
          {"--addr >/dev/null", 2, "buildengined: option --addr needs a value\n" + usage},
          // Help anywhere is answered, and nothing is opened; what it does not take is refused
          // by name.
          {"--root " + state.path() + "/none --help 2>/dev/null", 0, usage},
          {"--bogus --help 2>/dev/null", 0, usage},
          {"--bogus >/dev/null", 2, "buildengined: unknown option --bogus\n" + usage},
          {"--root=" + state.path() + " stray >/dev/null", 2,
           "buildengined: unexpected argument stray\n" + usage},
          {"-- --addr >/dev/null", 2, "buildengined: unexpected argument --addr\n" + usage},
          // A failure shows the address it was given quoted.
          {"--root " + state.path() + " --addr \"unix:///proc/$(printf 'x\\033[2J')/d.sock\"", 1,
           "buildengined: \"listen on unix:///proc/x\\x1b[2J/d.sock: No such file or "
           "directory\"\n"},
      });
  // The row with --root and --help must not have created the state directory it named.
  EXPECT_FALSE(std::filesystem::exists(state.path() + "/none"));
}

TEST_F(ServerTest, TheDaemonProgramServesOnTheAddressItIsGiven) {
  std::string program = std::string(OZV_BINARY_DIR) + "/bin/buildengined";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "daemon program not built";
  std::string sock = dir_ + "/run/daemon.sock";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(program.c_str(), "buildengined", "--addr", ("unix://" + sock).c_str(), "--root", (dir_ + "/daemon").c_str(),
          "--snapshotter", "auto", nullptr);
    // Reached only if execl fails. _exit leaves without running the test program's own exit
    // handlers in the child.
    _exit(127);
  }
  const bool up = Answers("unix://" + sock);
  // Kills and reaps the child before the assertion below can leave the test, so no daemon outlives
  // it.
  if (!up) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "the daemon never listened";
  auto remote = client::NewRemoteClient("unix://" + sock);
  ASSERT_TRUE(remote);
  auto tar = SolveTar(**remote, llb::Local("rootfs").Run("sh -c 'echo daemon > /d'").Root());
  EXPECT_TRUE(tar) << tar.error().Message();
  // SIGTERM is blocked in main and taken by its sigwait thread, which calls Stop; Serve then
  // returns and main exits with 0, whereas death by the signal would fail WIFEXITED.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(dir_ + "/daemon/cache.db"));
  // The server's destructor unlinks the socket, so its absence shows an orderly end.
  EXPECT_FALSE(fs::exists(sock));
}

// An engine killed in the middle of a step leaves its container running, the step's root and
// the secrets' tmpfs mounted and its bundle on disk; the next engine on the directory clears
// all of it before it serves.
TEST_F(ServerTest, AnEngineKilledMidStepIsClearedUpWhenTheDirectoryIsOpenedAgain) {
  std::string program = std::string(OZV_BINARY_DIR) + "/bin/buildengined";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "daemon program not built";
  std::string state = dir_ + "/killed";
  std::string sock = dir_ + "/killed.sock";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // The snapshotter is fixed rather than auto, because the test later expects the step's root to
    // be a mount.
    execl(program.c_str(), "buildengined", "--addr", ("unix://" + sock).c_str(), "--root", state.c_str(),
          "--snapshotter", "overlayfs", nullptr);
    _exit(127);
  }
  const bool up = Answers("unix://" + sock);
  if (!up) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "the daemon never listened";
  auto remote = client::NewRemoteClient("unix://" + sock);
  ASSERT_TRUE(remote);
  llb::RunOptions with_secret;
  // The echo follows the read of the secret, so once running is logged the secret has been mounted
  // and the step stays in its sleep.
  with_secret.command = "sh -c 'cat /run/secrets/token >/dev/null; echo running; sleep 600'";
  with_secret.secrets.push_back({"token", "", 0, 0, 0400, true});
  auto def = llb::Local("rootfs").Run(with_secret).Root().Marshal();
  ASSERT_TRUE(def);
  client::StatusChannel ch;
  std::thread solve([&] { (void)(*remote)->Solve(*def, Opts(), &ch); });
  bool running = false;
  while (auto s = ch.Next()) {
    for (const auto& l : s->logs) running = running || l.data == "running\n";
    if (running) break;
  }
  ASSERT_TRUE(running);
  // SIGKILL can't be caught, so neither Stop nor a destructor gets to clean up.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  while (ch.Next()) {
  }
  solve.join();

  // What the killed engine left: a container, mounts, a bundle.
  auto containers = fsutil::ReadDirNames(state + "/executor/runc");
  ASSERT_TRUE(containers && containers->size() == 1);
  std::string runc_state = ReadFile(state + "/executor/runc/" + (*containers)[0] + "/state.json");
  // 0 stands for a missing pid and fails the next check; passing 0 to kill would address the
  // test's own process group.
  auto init = nlohmann::json::parse(runc_state, nullptr, false).value("init_process_pid", 0);
  ASSERT_GT(init, 0);
  ASSERT_EQ(0, kill(init, 0)) << "the step's process is gone already";
  auto left = snapshot::MountsBelow(state);
  ASSERT_TRUE(left);
  EXPECT_GE(left->size(), 2u);  // the step's root and the secrets' tmpfs
  ASSERT_FALSE(fs::is_empty(state + "/executor/bundles"));

  control::Options o;
  o.state_dir = state;
  o.snapshotter = "overlayfs";
  // Opened in this process on the same directory with the same snapshotter. The clearing up has to
  // come from Open, as nothing is solved before the checks.
  auto reopened = control::Controller::Open(o);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  // Allows about 10 seconds, 500 rounds of 20 ms: a killed process still answers signal 0 until it
  // has been reaped.
  for (int i = 0; i < 500 && kill(init, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(0, kill(init, 0)) << "the step's process still runs";
  auto after = snapshot::MountsBelow(state);
  ASSERT_TRUE(after);
  EXPECT_THAT(*after, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(state + "/executor/bundles"));
  EXPECT_TRUE(fs::is_empty(state + "/executor/runc"));
  EXPECT_TRUE(fs::is_empty(state + "/tmp"));

  auto embedded = client::NewEmbeddedClient(**reopened);
  auto tar = SolveTar(*embedded, llb::Local("rootfs").Run("sh -c 'echo after > /after'").Root());
  EXPECT_TRUE(tar) << tar.error().Message();
}

}  // namespace
}  // namespace platform::buildengine::daemon
