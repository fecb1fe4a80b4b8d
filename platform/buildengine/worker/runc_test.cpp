#include "platform/buildengine/worker/runc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/testing/full_fs.h"
#include "platform/testing/testing.h"

namespace platform::buildengine::worker {
namespace {

namespace fs = std::filesystem;

// Reads fd until it has a line or ends, waiting at most bound: the line, "" at its end, "timeout"
// when nothing came.
std::string ReadLine(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "timeout";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n == 0) return line;
    if (n < 0) continue;
    if (c == '\n') return line;
    line += c;
  }
}

// The programs the executor starts, runc to run a step and runc again to kill a cancelled one,
// end with the engine however it ends (SIGKILL here). A stand-in runc tells through a FIFO when
// the program asked for has started; the FIFO ends once no program holds it any more.
TEST(RuncExecutor, ItsProgramsEndWithTheEngine) {
  // Removed however the test ends, a failed assertion included.
  platform::testing::TempDir tmp("runc-test");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  fs::create_directories(dir + "/rootfs");
  const std::string runc = dir + "/runc", fifo = dir + "/fifo";
  {
    // "run" marks that it runs and sleeps until killed; the subcommand named by HOLD holds the
    // FIFO while it sleeps.
    std::ofstream(runc)
        << "#!/bin/sh\n"
           "case \" $* \" in *\" run \"*) sub=run ;; *\" kill \"*) sub=kill ;; *) exit 0 ;; esac\n"
           "[ \"$sub\" != run ] || : >\"$FIFO.running\"\n"
           "if [ \"$sub\" = \"$HOLD\" ]; then exec 3>\"$FIFO\"; echo $$ >&3; fi\n"
           "[ \"$sub\" = run ] || [ \"$sub\" = \"$HOLD\" ] || exit 0\n"
           "exec sleep 60\n";
  }
  chmod(runc.c_str(), 0755);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* hold;
    bool cancel;  // the step is cancelled once it runs: runc kill is started
  } cases[] = {
      {"runc running the step", "run", false},
      {"runc killing the cancelled step", "kill", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string running = fifo + ".running";
    fs::remove(running);
    const pid_t engine = fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
      setenv("HOLD", c.hold, 1);
      setenv("FIFO", fifo.c_str(), 1);
      RuncExecutor executor(runc, dir + "/state");
      session::CancelToken cancel;
      // Cancelled once the step's runc runs, however long the engine takes to start it.
      if (c.cancel)
        std::thread([cancel, running] {
          for (int i = 0; i < 2000 && !fs::exists(running); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          cancel.Cancel();
        }).detach();
      RunSpec spec;
      spec.rootfs = dir + "/rootfs";
      spec.args = {"/bin/true"};
      (void)executor.Run(spec, cancel, [](int, std::string_view) {});
      _exit(0);
    }
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string program = ReadLine(fd, std::chrono::seconds(20));
    ASSERT_NE(program, "timeout") << "the stand-in did not start";
    kill(engine, SIGKILL);
    waitpid(engine, nullptr, 0);
    const std::string end = ReadLine(fd, std::chrono::seconds(10));
    close(fd);
    EXPECT_EQ(end, "") << "the program outlived the engine";
    if (end != "") kill(std::stoi(program), SIGKILL);
  }
  // The stand-in's "run" of the second case, which its death signal ends too, is gone by now or
  // soon; nothing of the test is left.
}

// A bundle file the state directory's file system cannot take (the host's resolv.conf and
// hosts, the configuration) fails the step with the file system's reason before runc runs it,
// and the bundle goes.
TEST(RuncExecutor, ABundleThatCannotBeWrittenFailsTheStep) {
  platform::testing::TempDir tmp("runc-full");
  ASSERT_FALSE(tmp.path().empty());
  platform::testing::FullFileSystem full(tmp.path());
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  if (!fs::exists("/etc/resolv.conf") || !fs::exists("/etc/hosts"))
    GTEST_SKIP() << "the host has no resolv.conf or hosts to copy";
  const std::string dir = tmp.path(), runc = dir + "/runc", ran = dir + "/ran";
  fs::create_directories(dir + "/rootfs");
  std::ofstream(runc) << "#!/bin/sh\ncase \" $* \" in *\" run \"*) : >\"" << ran
                      << "\" ;; esac\nexit 0\n";
  chmod(runc.c_str(), 0755);
  const std::string state = full.path() + "/state";
  struct Case {
    const char* name;
    std::size_t room;
    const char* file;
  } cases[] = {
      {"no room", 0, "/resolv.conf"},
      {"room for the host's files", 2 * full.page(), "/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(full.LeaveRoom(c.room));
    RunSpec spec;
    spec.rootfs = dir + "/rootfs";
    spec.args = {"/bin/true"};
    auto got =
        RuncExecutor(runc, state).Run(spec, session::CancelToken(), [](int, std::string_view) {});
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("write " + state + "/bundles/step-")) << msg;
    EXPECT_TRUE(msg.ends_with(std::string(c.file) + ": no space left on device")) << msg;
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(fs::is_empty(state + "/bundles"));
  }
}

// Each folder a step needs is checked: a runtime state folder that cannot be made is the step's
// failure, named, not hidden behind the bundle's folder made before it.
TEST(RuncExecutor, AStateFolderThatCannotBeMadeFailsTheStep) {
  platform::testing::TempDir tmp("runc-state");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path(), runc = dir + "/runc", ran = dir + "/ran";
  fs::create_directories(dir + "/rootfs");
  std::ofstream(runc) << "#!/bin/sh\n: >\"" << ran << "\"\nexit 0\n";
  chmod(runc.c_str(), 0755);
  const std::string state = dir + "/state";
  fs::create_directories(state);
  std::ofstream(state + "/runc") << "not a folder";
  RunSpec spec;
  spec.rootfs = dir + "/rootfs";
  spec.args = {"/bin/true"};
  auto got = RuncExecutor(runc, state).Run(spec, session::CancelToken(), [](int, std::string_view) {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("create bundle " + state + "/runc: ")) << got.error().Message();
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(state + "/bundles"));
}

}  // namespace
}  // namespace platform::buildengine::worker
