#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/stdio/stdio.h"
#include "platform/testing/broken_output.h"
#include "platform/testing/testing.h"

namespace platform::process {
namespace {

TEST(RunProcess, OutputExitStatusAndLimits) {
  auto cat = RunProcess({"cat"}, "through stdin", std::chrono::seconds(5));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "through stdin");
  EXPECT_EQ(cat->exit_code, 0);
  auto no_input = RunProcess({"cat"}, "", std::chrono::seconds(5));
  ASSERT_TRUE(no_input);
  EXPECT_EQ(no_input->out, "");

  // No shell: metacharacters reach the program as they are.
  auto echo = RunProcess({"echo", "$HOME;", "|x"}, "", std::chrono::seconds(5));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "$HOME; |x\n");

  auto fail = RunProcess({"sh", "-c", "echo oops >&2; exit 7"}, "", std::chrono::seconds(5));
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->exit_code, 7);
  EXPECT_EQ(fail->err, "oops\n");

  // A program that never reads a large input does not take us down with SIGPIPE.
  auto ignore = RunProcess({"true"}, std::string(1 << 20, 'x'), std::chrono::seconds(5));
  ASSERT_TRUE(ignore);
  EXPECT_EQ(ignore->exit_code, 0);

  auto slow = RunProcess({"sleep", "10"}, "", std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Message().find("timed out"), std::string::npos);

  auto missing = RunProcess({"no-such-program-process-test"}, "", std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "run \"no-such-program-process-test\": executable file not found in $PATH");
}

TEST(Run, EnvironmentDirectoryAndStandardError) {
  auto env = process::Run({"sh", "-c", "echo \"$ONLY\" \"${HOME:-none}\"; pwd"},
                 Options{.input = "", .env = std::vector<std::string>{"ONLY=x"}, .timeout = {}, .pass_stderr = false,
                         .dir = "/"});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->out, "x none\n/\n");

  auto passed = process::Run({"sh", "-c", "echo visible >&2"},
                    Options{.input = "", .env = std::nullopt, .timeout = {}, .pass_stderr = true, .dir = ""});
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->err, "") << "standard error went to ours";

  auto nodir = process::Run({"true"}, Options{.input = "", .env = std::nullopt, .timeout = {}, .pass_stderr = false,
                                     .dir = "/no/such/dir"});
  EXPECT_FALSE(nodir);
}

// What the program wrote to our own standard output and error while f ran.
template <typename F>
std::string OursDuring(F&& f) {
  std::string path = (std::filesystem::temp_directory_path() / ("process-test-ours-" + std::to_string(getpid()))).string();
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(file, 1);
  dup2(file, 2);
  f();
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, file}) close(fd);
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(path);
  return text;
}

TEST(Run, StreamDispositions) {
  // Interleaved writes, so that a merged capture shows the order they were written in.
  const std::vector<std::string> both = {"sh", "-c", "echo o1; echo e1 >&2; echo o2; echo e2 >&2"};
  struct Case {
    std::string name;
    Stream out, err;
    std::string captured_out, captured_err, ours;
  };
  const std::vector<Case> cases = {
      {"capture both", Stream::kCapture, Stream::kCapture, "o1\no2\n", "e1\ne2\n", ""},
      {"combined", Stream::kCapture, Stream::kMerge, "o1\ne1\no2\ne2\n", "", ""},
      {"discard both", Stream::kDiscard, Stream::kDiscard, "", "", ""},
      {"discard merged", Stream::kDiscard, Stream::kMerge, "", "", ""},
      {"pass both through", Stream::kInherit, Stream::kInherit, "", "", "o1\ne1\no2\ne2\n"},
      {"output only, error dropped", Stream::kCapture, Stream::kDiscard, "o1\no2\n", "", ""},
      {"error passed, output captured", Stream::kCapture, Stream::kInherit, "o1\no2\n", "", "e1\ne2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<ProcessResult> r;
    std::string ours = OursDuring([&] {
      Options opts;
      opts.stdout_to = c.out;
      opts.stderr_to = c.err;
      r = process::Run(both, opts);
    });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, c.captured_out);
    EXPECT_EQ(r->err, c.captured_err);
    EXPECT_EQ(ours, c.ours);
  }

  Options bad;
  bad.stdout_to = Stream::kMerge;
  EXPECT_FALSE(process::Run({"true"}, bad));
}

TEST(Run, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int exit_code, signal;
  };
  // An exit status of 137 and a death by SIGKILL share an exit code and differ in the rest.
  for (const auto& c : std::vector<Case>{{"exit 0", 0, 0}, {"exit 137", 137, 0}, {"kill -KILL $$", 137, SIGKILL}}) {
    SCOPED_TRACE(c.script);
    auto r = process::Run({"sh", "-c", c.script});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(WIFSIGNALED(r->wait_status), c.signal != 0);
  }
}

TEST(Run, TimeOutWithNothingToRead) {
  Options opts;
  opts.stdout_to = Stream::kDiscard;
  opts.stderr_to = Stream::kDiscard;
  opts.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto slow = process::Run({"sleep", "10"}, opts);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Message().find("timed out"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  opts.timeout = std::chrono::seconds(5);
  auto quick = process::Run({"true"}, opts);
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_EQ(quick->exit_code, 0);
}

TEST(Run, OutputOverTheBoundStopsTheProgram) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool ok;
  } cases[] = {
      {"endless standard output", {"yes"}, false},
      {"endless standard error", {"sh", "-c", "yes >&2"}, false},
      {"exactly the bound", {"head", "-c", "4096", "/dev/zero"}, true},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.max_output = 4096;
    opts.own_process_group = true;
    opts.timeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    auto r = process::Run(c.argv, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->out.size(), 4096u) << c.name;
      continue;
    }
    EXPECT_TRUE(errors::Is(r.error(), ErrOutputTooLarge)) << c.name;
    EXPECT_EQ(r.error().Message(), "run \"" + c.argv[0] + "\": output larger than 4096 bytes") << c.name;
  }
}

TEST(Run, OutputOverTheBoundKeepsItsEnd) {
  // Several megabytes, then a last line; standard error into the same capture.
  const std::string script = "seq 1 1000000; echo failed at the end >&2; exit 3";
  for (std::size_t bound : {std::size_t{4096}, std::size_t{100000}, std::size_t{64} << 20}) {
    Options opts;
    opts.max_output = bound;
    opts.keep_last_output = true;
    opts.stderr_to = Stream::kMerge;
    auto r = process::Run({"sh", "-c", script}, opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 3);
    const std::string whole = [] {
      std::string t;
      for (int i = 1; i <= 1000000; ++i) t += std::to_string(i) + "\n";
      return t + "failed at the end\n";
    }();
    EXPECT_EQ(r->out, whole.substr(whole.size() - std::min(bound, whole.size()))) << bound;
  }
}

TEST(Run, StandardErrorTailLeavesStandardOutputWhole) {
  // A chatty standard error keeps its last bytes only, while standard output is kept whole, or
  // held to max_output as before.
  const std::string script = "seq 1 200000 >&2; seq 1 100000; echo the last words >&2; exit 2";
  std::string out;
  for (int i = 1; i <= 100000; ++i) out += std::to_string(i) + "\n";
  for (std::size_t max_output : {std::size_t{0}, std::size_t{1} << 20}) {
    SCOPED_TRACE(max_output);
    Options opts;
    opts.stderr_tail = 20;
    opts.max_output = max_output;
    auto r = process::Run({"sh", "-c", script}, opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_EQ(r->err, "0000\nthe last words\n");
    EXPECT_TRUE(r->out == out) << r->out.size();
  }
  // A bound of standard output alone still ends a program that writes more there.
  Options opts;
  opts.stderr_tail = 20;
  opts.max_output = 4096;
  auto r = process::Run({"sh", "-c", script}, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrOutputTooLarge));
}

TEST(Run, ExplicitFileKeepsArgumentZero) {
  Options opts;
  opts.path = "/bin/sh";
  auto r = process::Run({"given-name", "-c", "echo $0"}, opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "given-name\n");

  opts.path = "/no/such/file";
  auto missing = process::Run({"given-name"}, opts);
  ASSERT_FALSE(missing);
  auto* start = errors::As<StartError>(missing.error());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Step(), "exec");
  EXPECT_EQ(start->Errno(), ENOENT);
}

// How a background program ended, as its handler saw it.
struct Ended {
  std::promise<ProcessResult> promise;
  ExitHandler Handler() {
    return [this](ProcessResult r) { promise.set_value(std::move(r)); };
  }
};

TEST(StartBackground, ReturnsWhileRunningAndReportsTheEnd) {
  platform::testing::TempDir tmp("background-test");
  ASSERT_FALSE(tmp.path().empty());
  const std::string go_on = tmp.path() + "/go-on";
  Ended ended;
  auto future = ended.promise.get_future();
  // The program cannot end before the test lets it.
  auto pid = StartBackground(
      {"sh", "-c", "echo out; while [ ! -e " + go_on + " ]; do sleep 0.01; done; echo err >&2; exit 3"}, {},
      ended.Handler());
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::ofstream(go_on) << "x";
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = future.get();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\nerr\n");
  // Reaped before the handler ran: no zombie left behind.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
}

TEST(StartBackground, EnvironmentDirectoryAndSignal) {
  Ended ended;
  auto future = ended.promise.get_future();
  Options opts;
  opts.env = std::vector<std::string>{"ONLY=x"};
  opts.dir = "/";
  ASSERT_TRUE(StartBackground({"sh", "-c", "echo \"$ONLY\" \"${HOME:-none}\"; pwd; kill -TERM $$"}, opts,
                              ended.Handler()));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = future.get();
  EXPECT_EQ(r.out, "x none\n/\n");
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
}

TEST(StartBackground, StartFailuresComeBackAtOnce) {
  bool called = false;
  auto missing = StartBackground({"no-such-program-process-test"}, {}, [&](ProcessResult) { called = true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));

  Options opts;
  opts.dir = "/no/such/dir";
  auto no_dir = StartBackground({"true"}, opts, [&](ProcessResult) { called = true; });
  ASSERT_FALSE(no_dir);
  auto* start = errors::As<StartError>(no_dir.error());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Step(), "chdir");
  EXPECT_FALSE(StartBackground({}, {}, nullptr));
  EXPECT_FALSE(called);
}

// A process that exits while its background program runs: the exit does not wait for the
// program, which ends with the process by its death signal, and no handler runs once the exit has
// begun, except one already running, which the exit lets finish.
TEST(StartBackground, ProcessExitingMidRun) {
  // Removed by this process alone: the child's exit unwinds nothing of this frame.
  platform::testing::TempDir tmp("background-test");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  const std::string program_done = dir + "/program-done";
  const std::string late_handler = dir + "/late-handler";
  const std::string slow_handler = dir + "/slow-handler";
  const std::string program_pid = dir + "/program-pid";
  auto touch = [](const std::string& path) { std::ofstream(path) << "x"; };

  const std::string go_on = dir + "/go-on";
  // Forked once the reapers of earlier tests are gone: one of them may still hold the reapers'
  // lock, which the child would then find held for good.
  for (int i = 0; i < 1000 && std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                            std::filesystem::directory_iterator()) > 1;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto a = StartBackground({"sh", "-c",
                              platform::testing::ShellWriteWhole("$$", program_pid) + "; while [ ! -e " + go_on +
                                  " ]; do sleep 0.01; done; echo >" + program_done},
                             {}, [&](ProcessResult) { touch(late_handler); });
    auto b = StartBackground({"true"}, {}, [&](ProcessResult) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      touch(slow_handler);
    });
    for (int i = 0; i < 1000 && !std::filesystem::exists(program_pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(a && b ? 0 : 1);
  }
  // The program waits for us: an exit that waited for it would never come.
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 3000 && waited == 0; ++i) {
    waited = waitpid(child, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(waited, child) << "the exit waited for the program";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(slow_handler)) << "a running handler was cut short";
  std::ifstream pid_in(program_pid);
  pid_t program = 0;
  ASSERT_TRUE(pid_in >> program);
  EXPECT_TRUE(platform::testing::Eventually([&] {
    return platform::testing::ProcessGone(program);
  })) << "the program outlived us";
  std::ofstream(go_on) << "x";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(program_done));
  EXPECT_FALSE(std::filesystem::exists(late_handler));
}

// The death signal follows the thread that forked, not the process: a program started from a
// thread that ends at once still runs on, as long as the process does.
TEST(StartBackground, ProgramOutlivesTheThreadThatStartedIt) {
  platform::testing::TempDir tmp("background-thread");
  const std::string go_on = tmp.path() + "/go-on";
  Ended ended;
  auto future = ended.promise.get_future();
  errors::Result<pid_t> pid = errors::Fail(errors::New("not started"));
  std::thread([&] {
    pid = StartBackground({"sh", "-c", "while [ ! -e " + go_on + " ]; do sleep 0.01; done; exit 4"},
                          {}, ended.Handler());
  }).join();
  ASSERT_TRUE(pid) << pid.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(platform::testing::ProcessGone(*pid));
  std::ofstream(go_on) << "x";
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get().exit_code, 4);
}

// Cancelling the context stops the program, whatever its streams, and Run fails with the
// context's error: SIGTERM first, which a program may use to clean up, SIGKILL for one that stays
// past the grace; with its own group the group goes; a child left holding the pipes is not waited
// for.
TEST(Run, CancelledContextStopsTheProgram) {
  platform::testing::TempDir tmp("run-cancel");
  const std::string ready = tmp.path() + "/ready", cleaned = tmp.path() + "/cleaned",
                    child = tmp.path() + "/child";
  const std::string loop = "while :; do sleep 0.05; done";
  struct Case {
    std::string name, script;
    Stream out, err;
    bool own_group;
    bool cleans_up, after_grace, child_goes;
  };
  const std::vector<Case> cases = {
      {"output captured", "echo started; echo >" + ready + "; " + loop, Stream::kCapture,
       Stream::kCapture, false, false, false, false},
      {"nothing to read", "echo >" + ready + "; " + loop, Stream::kDiscard, Stream::kDiscard, false,
       false, false, false},
      {"streams passed through", "echo >" + ready + "; " + loop, Stream::kInherit, Stream::kInherit,
       false, false, false, false},
      {"cleans up on SIGTERM",
       "trap 'echo >" + cleaned + "; exit 1' TERM; echo >" + ready + "; " + loop, Stream::kCapture,
       Stream::kMerge, false, true, false, false},
      {"ignores SIGTERM", "trap '' TERM; echo >" + ready + "; " + loop, Stream::kCapture,
       Stream::kCapture, false, false, true, false},
      {"a child holds the pipes", "sleep 30 & echo $! >" + child + "; echo >" + ready + "; " + loop,
       Stream::kCapture, Stream::kCapture, false, false, false, false},
      {"its own group, child and all",
       "sleep 30 & echo $! >" + child + "; echo >" + ready + "; " + loop, Stream::kCapture,
       Stream::kCapture, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {ready, cleaned, child}) std::filesystem::remove(f);
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    // The stop is timed from the cancellation: how long the shell takes to start is not its.
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&, cancel = cancel] {
      platform::testing::Eventually([&] { return std::filesystem::exists(ready); });
      cancelled = std::chrono::steady_clock::now();
      cancel();
    });
    Options opts;
    opts.stdout_to = c.out;
    opts.stderr_to = c.err;
    opts.own_process_group = c.own_group;
    opts.ctx = ctx;
    auto r = process::Run({"sh", "-c", c.script}, opts);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    const auto took = ended - cancelled;
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
    EXPECT_EQ(r.error().Message(), "run \"sh\": context canceled");
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(took >= kStopGrace, c.after_grace);
    EXPECT_EQ(std::filesystem::exists(cleaned), c.cleans_up);
    if (std::filesystem::exists(child)) {
      std::ifstream in(child);
      pid_t pid = 0;
      ASSERT_TRUE(in >> pid);
      if (c.child_goes) {
        EXPECT_TRUE(
            platform::testing::Eventually([&] { return platform::testing::ProcessGone(pid); }));
      } else {
        EXPECT_FALSE(platform::testing::ProcessGone(pid)) << "Run waited for the program's child";
        kill(pid, SIGKILL);
      }
    }
  }
}

TEST(Run, ContextCancelledBeforeOrNever) {
  platform::testing::TempDir tmp("run-cancelled");
  const std::string ran = tmp.path() + "/ran";
  // Cancelled already: nothing starts.
  auto [done, cancel] = context::Context::Background().WithCancel();
  cancel();
  Options opts;
  opts.ctx = done;
  auto r = process::Run({"touch", ran}, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
  EXPECT_FALSE(std::filesystem::exists(ran));
  // A context that is never cancelled changes nothing.
  auto [live, unused] = context::Context::Background().WithCancel();
  opts.ctx = live;
  r = process::Run({"sh", "-c", "echo fine"}, opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "fine\n");
  unused();
}

// A program dies with us when we are killed by SIGKILL, in its own process group or in ours (where
// a terminal's ^C reaches it with us), with its death signal, even when we ignore that signal.
TEST(Run, ProgramDiesWithItsParent) {
  platform::testing::TempDir tmp("run-orphan");
  const std::string pid_file = tmp.path() + "/pid";
  struct Case {
    std::string name;
    bool own_group;
    int death_signal;
    bool ignore_it;
  };
  for (const auto& c : std::vector<Case>{{"in our group", false, SIGKILL, false},
                                         {"in its own group", true, SIGKILL, false},
                                         {"SIGTERM, ignored by us", false, SIGTERM, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      if (c.ignore_it) signal(c.death_signal, SIG_IGN);
      Options opts;
      opts.own_process_group = c.own_group;
      opts.death_signal = c.death_signal;
      (void)process::Run({"sh", "-c",
                          platform::testing::ShellWriteWhole("$$", pid_file) + " && exec sleep 30"},
                         opts);
      _exit(0);
    }
    ASSERT_TRUE(platform::testing::Eventually([&] { return std::filesystem::exists(pid_file); }));
    std::ifstream in(pid_file);
    pid_t program = 0;
    ASSERT_TRUE(in >> program);
    EXPECT_EQ(getpgid(program) == getpgid(parent), !c.own_group);
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
    EXPECT_TRUE(
        platform::testing::Eventually([&] { return platform::testing::ProcessGone(program); }));
  }
}

// A bake ignores SIGPIPE so that a lost reader of its log cannot end it; the programs it runs
// still start with SIGPIPE at its default action, as a filter in a pipe expects.
TEST(Run, ProgramStartsWithSIGPIPEAtItsDefault) {
  EXPECT_TRUE(platform::testing::RunInChild([] {
    signal(SIGPIPE, SIG_IGN);
    const std::string script = "grep '^SigIgn' /proc/self/status";
    auto ran = process::Run({"sh", "-c", script});
    Ended ended;
    auto future = ended.promise.get_future();
    auto background = StartBackground({"sh", "-c", script}, {}, ended.Handler());
    if (!ran || !background || future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    for (const std::string& out : {ran->out, future.get().out}) {
      // SIGPIPE is signal 13: bit 12 of the hexadecimal mask.
      const auto mask = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
      if (mask & (1ULL << (SIGPIPE - 1))) return false;
    }
    return ran->exit_code == 0;
  }).ok);
}

// A program's output shown on our streams reaches them as it comes; once they take nothing more
// (a reader gone while we ignore SIGPIPE), the rest is dropped and the program runs to its end
// undisturbed, the tail of its standard error still kept for a report.
TEST(Run, ShownOutputThatCannotBeShownLeavesTheProgramRunning) {
  const std::vector<std::string> chatty = {
      "sh", "-c", "echo one; echo two >&2; sleep 0.2; i=0; while [ $i -lt 2000 ]; do echo line $i; echo err $i >&2; i=$((i+1)); done; exit 3"};
  Options opts;
  opts.stdout_to = opts.stderr_to = Stream::kShow;
  opts.stderr_tail = 64;
  EXPECT_TRUE(platform::testing::RunInChild([&] {
    signal(SIGPIPE, SIG_IGN);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return false;
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[1]);
    close(err[1]);
    // The readers go once the program has begun.
    std::thread readers([&] {
      char buf[64];
      const bool began = read(out[0], buf, sizeof buf) > 0 && read(err[0], buf, sizeof buf) > 0;
      close(out[0]);
      close(err[0]);
      if (!began) _exit(2);
    });
    auto r = process::Run(chatty, opts);
    readers.join();
    return r && r->exit_code == 3 && r->out.empty() && r->err.ends_with("err 1999\n");
  }).ok);
  // Shown while they take it: everything, in order.
  EXPECT_TRUE(platform::testing::RunInChild([&] {
    platform::testing::TempDir tmp("run-show");
    const std::string out = tmp.path() + "/out", err = tmp.path() + "/err";
    dup2(open(out.c_str(), O_WRONLY | O_CREAT, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT, 0600), 2);
    auto r = process::Run({"sh", "-c", "echo one; echo two >&2; exit 3"}, opts);
    std::ifstream o(out), e(err);
    std::string a, b;
    std::getline(o, a);
    std::getline(e, b);
    return r && r->exit_code == 3 && a == "one" && b == "two" && r->err == "two\n";
  }).ok);
}

// Shown output whose reader stays but takes nothing (a pager not paged): the copy waits for that
// reader, as the log does, until the process is told to stop (a bake's interrupt); then the
// context's stop reaches the program and Run returns, its output dropped.
TEST(Run, ShownOutputToAStalledReaderKeepsNoStopFromThePrograms) {
  EXPECT_TRUE(
      platform::testing::RunInChild([] {
        ::alarm(60);  // a write held for good fails the row instead of hanging it
        ::signal(SIGPIPE, SIG_IGN);
        platform::testing::StalledPipe out, err;
        ::dup2(out.write_end(), 1);
        ::dup2(err.write_end(), 2);
        auto [ctx, cancel] = context::Context::Background().WithCancel();
        Options opts;
        opts.stdout_to = opts.stderr_to = Stream::kShow;
        opts.ctx = ctx;
        std::thread stopper([&, cancel = cancel] {
          while (!out.Full()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(4 * stdio::kStallGrace);
          stdio::StopWaiting();
          cancel();
        });
        auto r = process::Run({"sh", "-c", "while :; do echo line; echo err >&2; done"}, opts);
        stopper.join();
        return !r && r.error().Message().find("context canceled") != std::string::npos;
      }).ok);
}

// A program is looked up in the absolute directories of PATH only: an empty or relative element
// never selects the working directory's program of that name.
TEST(LookPath, NeverTakesTheWorkingDirectorysProgram) {
  platform::testing::TempDir tmp("lookpath");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/cwd");
  std::filesystem::create_directories(dir + "/bin");
  for (const char* p : {"/cwd/tool", "/bin/tool"}) {
    std::ofstream(dir + p) << "#!/bin/sh\n";
    std::filesystem::permissions(dir + p, std::filesystem::perms::owner_all);
  }
  std::optional<platform::testing::ScopedEnv> path(std::in_place, "PATH");
  std::optional<platform::testing::ScopedWorkingDirectory> in(std::in_place, dir + "/cwd");
  ASSERT_TRUE(in->ok());
  struct Case {
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {":", ""},
      {"", ""},
      {".:cwd", ""},
      {":" + dir + "/bin", dir + "/bin/tool"},
      {dir + "/nothing::" + dir + "/bin", dir + "/bin/tool"},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    auto got = LookPath("tool");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << "PATH=" << c.path << ": " << *got;
      EXPECT_TRUE(errors::Is(got.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(got) << "PATH=" << c.path;
      EXPECT_EQ(*got, c.want);
    }
  }
  path.reset();
  in.reset();
  EXPECT_TRUE(LookPath(dir + "/bin/tool"));
  EXPECT_FALSE(LookPath(dir + "/bin"));  // a directory is no program
}

}  // namespace
}  // namespace platform::process
