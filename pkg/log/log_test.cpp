/*
 * Checks the logger from its public calls down to the bytes on the console, in the files and on
 * the channel. The fixture makes the output predictable: it fixes the clock and time zone, points
 * the standard streams at string buffers and resets the package's shared writer and file verbosity
 * around each test. Tests log through loggers, then compare the captured text or the files in a
 * directory named after the process. The failure cases run in child processes, since they expect
 * the process to exit.
 */
#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace pkg::log {
namespace {

namespace fs = std::filesystem;

// 2024-05-14 09:12:41.123456 UTC.
std::chrono::system_clock::time_point FixedNow() {
  // The count splits into 1715677961 seconds and 123456 microseconds; the latter is the fraction
  // expected in the headers.
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1715677961123456));
}

class ClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Header uses localtime_r, which need not look at TZ again by itself, so tzset applies the new
    // zone.
    tzset();
    SetNowForTesting(&FixedNow);
    GetWriter() = Writer();
    // Needed besides the new Writer, because the file verbosity lives outside it and would carry
    // over from a test that raised it.
    ResetFileVerbosityForTesting();
    old_err_ = std::cerr.rdbuf(err_.rdbuf());
    old_out_ = std::cout.rdbuf(out_.rdbuf());
    dir_ = fs::temp_directory_path() / ("pkg_log_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The streams must get their own buffers back before err_ and out_ are destroyed with the
    // fixture; later output would otherwise go to a dead buffer.
    std::cerr.rdbuf(old_err_);
    std::cout.rdbuf(old_out_);
    SetNowForTesting(&std::chrono::system_clock::now);
    // Drops the channel too: the one set in FilesAuditAndChannel holds a reference to a vector
    // local to that test.
    GetWriter() = Writer();
    ResetFileVerbosityForTesting();
    fs::remove_all(dir_);
  }
  // Reading empties the buffer, so each check sees just what was written since the previous call.
  std::string Err() {
    std::string s = err_.str();
    err_.str("");
    return s;
  }
  std::string Out() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::stringstream err_, out_;
  std::streambuf* old_err_ = nullptr;
  std::streambuf* old_out_ = nullptr;
  fs::path dir_;
};

TEST_F(ClientLogTest, ConsoleLines) {
  const auto boom = platform::errors::New("boom");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the loop hands them
    // the logger and the error.
    void (*log)(const Logger&, const platform::errors::Error&);
    std::string want;
  };
  const Case cases[] = {
      {"verbose info shows everything at start",
       [](const Logger& l, const platform::errors::Error&) {
         l.V(6).Info("connection refused, retrying");
       },
       "connection refused, retrying\n"},
      {"names join with a slash",
       [](const Logger& l, const platform::errors::Error&) {
         l.WithName("a").WithName("b").Info("m");
       },
       "[a/b] m\n"},
      {"pairs as JSON",
       [](const Logger& l, const platform::errors::Error&) { l.Info("m", "k", "v", "n", 1); },
       "m k=\"v\" n=1\n"},
      {"a repeated key keeps its first place and its last value",
       [](const Logger& l, const platform::errors::Error&) {
         l.WithValues({"k", 1}).Info("m", "j", true, "k", 3.5);
       },
       "m k=3.5 j=true\n"},
      {"odd pairs", [](const Logger& l, const platform::errors::Error&) { l.Info("m", "k"); },
       "log entry cannot have odd number off keyAndValues"},
      {"key that is not a text",
       [](const Logger& l, const platform::errors::Error&) { l.Info("m", 5, "v"); },
       "WARNING: key is not a string: %!s(int=5)"},
      {"msg that is not a text",
       [](const Logger& l, const platform::errors::Error&) { l.Info("m", "msg", false); },
       "WARNING: the msg value is not of type string: %!s(bool=false)"},
      {"value that cannot be written",
       [](const Logger& l, const platform::errors::Error&) { l.Info("m", "x", std::nan("")); },
       "Failed to marshal json: unsupported value: NaN"},
      {"error with an empty message",
       [](const Logger& l, const platform::errors::Error& e) { l.Error(e, ""); }, "boom\n"},
      {"error with a message",
       [](const Logger& l, const platform::errors::Error& e) { l.Error(e, "ctx", "k", "v"); },
       "ctx: boom k=\"v\"\n"},
      {"formatted",
       [](const Logger& l, const platform::errors::Error&) { l.Warningf("{} of {}", 1, 2); },
       "1 of 2\n"},
      {"a line that ends with a break gets no second one",
       [](const Logger& l, const platform::errors::Error&) { l.Info("done\n"); }, "done\n"},
      {"a line holding what a terminal acts on shows quoted, the next one as it is",
       [](const Logger& l, const platform::errors::Error&) { l.Info("server said \x1b[2J\nnext"); },
       "\"server said \\x1b[2J\"\nnext\n"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh logger without a threshold, so even level 6 is shown and no names or
    // pairs leak from one row to the next.
    c.log(NewLogger(), boom);
    EXPECT_EQ(Err(), c.want) << c.name;
  }
  NewLogger().Outputf("{}", "table");
  EXPECT_EQ(Out(), "table\n");
  EXPECT_EQ(Err(), "");
  V(2).Info("package logger");
  Infof("package {}", "format");
  EXPECT_EQ(Err(), "package logger\npackage format\n");
}

// The logger holds a pointer to the threshold, not its value. With 3, levels 0 and 3 are shown and
// 4 is not; setting it to -1 afterwards silences even level 0 in a copy made earlier.
TEST_F(ClientLogTest, ThresholdIsSharedByCopies) {
  auto threshold = std::make_shared<std::int32_t>(3);
  Logger l;
  l.SetThreshold(threshold);
  Logger copy = l.WithName("c");
  struct Case {
    std::int32_t level;
    bool shown;
  };
  for (auto c : {Case{0, true}, Case{3, true}, Case{4, false}}) {
    copy.V(c.level).Info("x");
    EXPECT_EQ(Err(), c.shown ? "[c] x\n" : "") << c.level;
  }
  *threshold = -1;
  EXPECT_FALSE(copy.Enabled());
  copy.Info("x");
  EXPECT_EQ(Err(), "");
}

TEST_F(ClientLogTest, FilesAuditAndChannel) {
  std::vector<std::string> updates;
  auto& w = GetWriter();
  w.SetFile((dir_ / "logs/cli.log").string());
  w.SetAuditLog((dir_ / "audit/audit.log").string());
  w.SetChannel([&](std::string u) { updates.push_back(std::move(u)); });
  w.QuietMode(true);

  // One captured location is passed with the messages, so the expected headers can be built from
  // its line number wherever the logging calls stand.
  auto loc = std::source_location::current();
  NewLogger().Info(Msg("hello", loc), "k", "v");
  const std::string header = "I0514 09:12:41.123456 log_test.cpp:" + std::to_string(loc.line()) + "] ";
  EXPECT_EQ(Err(), "");  // quiet
  EXPECT_EQ(ReadFile(dir_ / "logs/cli.log"), header + "hello k=\"v\"\n");
  EXPECT_EQ(ReadFile(dir_ / "audit/audit.log"), header + "hello k=\"v\"\n");
  // The expected mode is 0600, although Writer::Write passes 0755 to AppendToFile.
  EXPECT_EQ(fs::status(dir_ / "logs/cli.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(updates.size(), 1u);
  // Inside the raw strings the backslashes are literal: the update must carry the quotes and the
  // line break as JSON escapes.
  EXPECT_EQ(updates[0], R"({"type":"log","data":{"message":")" + header + R"(hello k=\"v\"\n","logType":"INFO"}})");

  w.SendProgressUpdate("running", "bake", {"prepare", "bake"});
  EXPECT_EQ(updates.back(), R"({"type":"progress","data":{"status":"running","currentPhase":"bake","totalPhases":["prepare","bake"]}})");

  // Level 5 reaches the audit file always, the log file only once the file verbosity is 5.
  NewLogger().V(5).Warning(Msg("five", loc));
  EXPECT_EQ(ReadFile(dir_ / "logs/cli.log"), header + "hello k=\"v\"\n");
  EXPECT_EQ(FileVerbosity(), 4);
  w.SetVerbosity(5);
  EXPECT_EQ(FileVerbosity(), 5);
  NewLogger().V(5).Warning(Msg("five", loc));
  const std::string warn = "W0514 09:12:41.123456 log_test.cpp:" + std::to_string(loc.line()) + "] five\n";
  EXPECT_EQ(ReadFile(dir_ / "logs/cli.log"), header + "hello k=\"v\"\n" + warn);
  // Both level 5 warnings are here, while the log file has just the second, logged after the
  // verbosity rose from 4 to 5.
  EXPECT_EQ(ReadFile(dir_ / "audit/audit.log"), header + "hello k=\"v\"\n" + warn + warn);
}

// A log file that cannot be made or written ends the process with the reason; a link that names
// nothing is not followed to make a file where it points.
TEST_F(ClientLogTest, UnwritableLogFileEndsTheProcess) {
  fs::create_directories(dir_);
  fs::create_symlink(dir_ / "made-through-the-link.log", dir_ / "link.log");
  const std::string link = (dir_ / "link.log").string();
  struct Row {
    std::string file, message;
  };
  const std::vector<Row> rows = {
      {"/proc/self/no/such/dir/x.log", "Unable to create log directory: /proc/self/no/such/dir"},
      {"/dev/full", "write /dev/full: no space left on device"},
      {link, "open " + link + ": is a symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // The statement runs in a child process. It puts the real buffer back on std::cerr first,
    // since the expected message is searched for in the child's standard error and err_ would
    // swallow it.
    EXPECT_EXIT(
        {
          std::cerr.rdbuf(old_err_);
          GetWriter().SetFile(row.file);
          NewLogger().Info("x");
        },
        ::testing::ExitedWithCode(1), row.message);
  }
  // The link's target must still be absent after the child that logged to the link has ended.
  EXPECT_FALSE(fs::exists(dir_ / "made-through-the-link.log"));
}

}  // namespace
}  // namespace pkg::log
