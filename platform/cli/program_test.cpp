#include "platform/cli/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "platform/fileio/fileio.h"
#include "platform/slog/logger.h"
#include "platform/stdio/stdio.h"
#include "platform/testing/testing.h"

namespace platform::cli {
namespace {

TEST(Program, HelpRequests) {
  for (const char* arg : {"-h", "--help"}) EXPECT_TRUE(IsHelpRequest(arg)) << arg;
  for (const char* arg : {"", "-", "--", "-help", "--h", "--help=true", "help", "-hv"})
    EXPECT_FALSE(IsHelpRequest(arg)) << arg;
}

// Options and operands in any order, "--" ending the options, help winning over any refusal,
// and each refusal naming the argument.
TEST(Program, ReadsArgumentsAsOtherToolsDo) {
  const ProgramOption known[] = {{"--addr", true}, {"--plain", false}, {"-v", false}};
  using Options = std::vector<std::pair<std::string, std::string>>;
  using Operands = std::vector<std::string>;
  const struct {
    std::vector<const char*> args;  // after the program's name
    std::string refused;            // the error; "" when read
    bool help = false;
    Options options = {};
    Operands operands = {};
  } cases[] = {
      {{}, ""},
      {{"a", "b"}, "", false, {}, {"a", "b"}},
      {{"a", "--plain", "b", "-v"}, "", false, {{"--plain", ""}, {"-v", ""}}, {"a", "b"}},
      {{"--addr", "x", "--addr=y", "--addr="},
       "",
       false,
       {{"--addr", "x"}, {"--addr", "y"}, {"--addr", ""}}},
      // A value is the next argument, whatever it is.
      {{"--addr", "--help"}, "", false, {{"--addr", "--help"}}},
      {{"--addr", "--"}, "", false, {{"--addr", "--"}}},
      {{"-", "--", "-v", "--help", "--", "-h"}, "", false, {}, {"-", "-v", "--help", "--", "-h"}},
      {{"a", "--help"}, "", true, {}, {"a"}},
      {{"-h", "a", "b"}, "", true, {}, {"a", "b"}},
      {{"--bogus", "--help"}, "", true},
      {{"--addr"}, "option --addr needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x", "--also"}, "unknown option -x"},
      {{"--help=1"}, "unknown option --help=1"},
      {{"-hv"}, "unknown option -hv"},
      {{"--plain=1"}, "option --plain=1 takes no value"},
      {{"-\x1b[2J"}, "unknown option \"-\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto read = ReadProgramArguments(static_cast<int>(argv.size()), argv.data(), known);
    if (!c.refused.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.refused);
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->help, c.help);
    EXPECT_EQ(read->options, c.options);
    EXPECT_EQ(read->operands, c.operands);
  }
}

enum class Output { kFile, kFullDisk, kReaderGone, kClosed };

struct Answered {
  int status = -1;
  std::string err;
};

// AnswerHelpRequest in a child whose standard output is as `how` says (a file at path, /dev/full,
// a pipe whose reader has gone while SIGPIPE is ignored, or closed).
Answered AnswerIn(Output how, const std::string& path) {
  int err[2], out[2] = {-1, -1};
  if (::pipe(err) != 0 || ::pipe(out) != 0) return {};
  ::close(out[0]);
  // What this process has yet to write would go out with the child's flush of the usage: a test
  // program's first lines wait in its buffer when its output is a file or a pipe.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::dup2(err[1], 2);
    if (how == Output::kClosed) {
      ::close(1);
    } else {
      const int fd = how == Output::kFile ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                     : how == Output::kFullDisk ? ::open("/dev/full", O_WRONLY)
                                                : out[1];
      ::dup2(fd, 1);
    }
    ::_exit(AnswerHelpRequest("prog", "usage: prog [--flag]\n"));
  }
  ::close(err[1]);
  ::close(out[1]);
  Answered a;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    a.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) a.status = WEXITSTATUS(status);
  return a;
}

// The usage on standard output and status 0; an output that took it not all, status 1 and why.
TEST(Program, AnswersAHelpRequestOnStandardOutput) {
  testing::TempDir dir("program");
  const std::string file = dir.path() + "/out";
  const struct {
    const char* name;
    Output how;
    int status;
    std::string err;
  } cases[] = {
      {"a file", Output::kFile, 0, ""},
      {"a full disk", Output::kFullDisk, 1,
       "prog: error writing to standard output: No space left on device\n"},
      {"a reader gone while SIGPIPE is ignored", Output::kReaderGone, 1,
       "prog: error writing to standard output: Broken pipe\n"},
      {"no standard output", Output::kClosed, 1,
       "prog: error writing to standard output: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answered a = AnswerIn(c.how, file);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.err, c.err);
  }
  EXPECT_EQ(fileio::ReadFile(file).value_or("<missing>"), "usage: prog [--flag]\n");
}

// A command's failure, through the framework: once the command made a log of its own, the log's
// last record is one ERROR record of the error the "Error:" line shows, also for a failure before
// the command's work (here in its set-up hook, after the log was made); with no log made, nothing
// but the "Error:" line (the stand-in logger on standard error writes no record of it).
TEST(Program, AFailedCommandsLogEndsWithItsError) {
  testing::TempDir dir("program");
  const std::string log = dir.path() + "/log", err = dir.path() + "/err";
  for (const bool logs : {true, false})
    for (const bool in_set_up : {false, true}) {
      SCOPED_TRACE(std::string(logs ? "a log made" : "no log") +
                   (in_set_up ? ", failed in its set-up" : ""));
      (void)::unlink(log.c_str());
      EXPECT_TRUE(testing::RunInChild([&] {
                    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ::dup2(err_fd, 2);
                    auto root = Command::New("prog");
                    root->silence_usage = true;
                    root->persistent_pre_run = [&](Command&, const Args&) -> errors::Status {
                      if (logs) {
                        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                        slog::SetDefault(
                            slog::Logger(slog::NewJSONHandler({.writer = slog::NewFdWriter(fd)})));
                        slog::Info("starting");
                      }
                      if (in_set_up)
                        return errors::Fail(errors::New("another bake is using /work"));
                      return {};
                    };
                    root->run = [](Command&, const Args&) -> errors::Status {
                      slog::Warn("Unsupported Linux distribution", "distro", "debian");
                      return errors::Fail(
                          errors::New("bake failed: unsupported linux host debian"));
                    };
                    root->SetArgs({});
                    const bool failed = !root->Execute();
                    stdio::SettleSideOutputs();
                    return failed;
                  }).ok);
      const std::string message =
          in_set_up ? "another bake is using /work" : "bake failed: unsupported linux host debian";
      const std::string shown = fileio::ReadFile(err).value_or("<missing>");
      EXPECT_TRUE(shown.ends_with("Error: " + message + "\n")) << shown;
      EXPECT_EQ(shown.find(" ERROR "), std::string::npos) << shown;
      if (!logs) {
        EXPECT_FALSE(fileio::ReadFile(log)) << "no log is made";
        continue;
      }
      const std::string text = fileio::ReadFile(log).value_or("");
      const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
      EXPECT_NE(last.find("\"level\":\"ERROR\",\"msg\":\"" + message + "\"}\n"), std::string::npos)
          << text;
      EXPECT_EQ(text.find("ERROR"), text.rfind("ERROR")) << "one record of the error: " << text;
    }
}

}  // namespace
}  // namespace platform::cli
