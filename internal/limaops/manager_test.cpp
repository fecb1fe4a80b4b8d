#include "internal/limaops/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/limaops/stand_in.h"
#include "pkg/types/errors.h"
#include "platform/testing/log.h"

namespace internal::limaops {
namespace {

namespace errors = platform::errors;
namespace types = pkg::types;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using platform::testing::CapturedLog;
using testing::Slurp;
using testing::Spit;

// Gives the shared fixture a name of its own, so that these tests form their own suite.
class ManagerTest : public testing::StandInTest {};

// Sets only the name and the operation. The other fields keep their defaults, which is why a plain
// start is expected with "--tty=false" and without "--timeout".
types::VMManagerSpecs Specs(types::VMOperation op, std::string name = "vm1") {
  types::VMManagerSpecs s;
  s.VMName = std::move(name);
  s.Operation = std::move(op);
  return s;
}

// Pins the command lines of each operation and what is read back. Create and start are followed by
// a JSON listing that supplies status and address; stop and delete run one command and answer with
// their own word, so their address stays empty.
TEST_F(ManagerTest, WordsAndResultsPerOperation) {
  struct Row {
    const char* what;
    types::VMManagerSpecs specs;
    bool exists;  // the instance is made (and started) first
    // Whole command lines without the program name, in order. They are compared as a list, so an
    // extra, missing or reordered call fails the row.
    std::vector<Words> calls;
    std::string status, address;
  };
  // Takes the specification by value, so a change made for one row does not leak into create or
  // start, which later rows use again.
  auto with = [](types::VMManagerSpecs s, auto change) {
    change(s);
    return s;
  };
  const std::string tmpl = (root() / "t.yaml").string();
  auto create = Specs(types::VMOperationCreate);
  create.TemplatePath = tmpl;
  auto start = Specs(types::VMOperationStart);
  const Words list_json{"list", "--json"};
  // Time-outs are spelled in hours, minutes and seconds: 10min gives "10m0s", 90min gives
  // "1h30m0s" and 1500ms gives "1.5s". A zero or negative time-out leaves the flag out, and Tty
  // leaves "--tty=false" out. The list row runs without an instance, so its status text is just
  // the table's heading.
  const std::vector<Row> rows = {
      {"create", create, false, {{"create", "--name=vm1", "--tty=false", tmpl}, list_json}, "Stopped", ""},
      {"create with tty", with(create, [](auto& s) { s.Tty = true; }), false,
       {{"create", "--name=vm1", tmpl}, list_json}, "Stopped", ""},
      {"start", start, true, {{"start", "--tty=false", "vm1"}, list_json}, "Running", "192.168.5.15"},
      {"start in 10 minutes", with(start, [](auto& s) { s.StartTimeout = 10min; }), true,
       {{"start", "--tty=false", "--timeout=10m0s", "vm1"}, list_json}, "Running", "192.168.5.15"},
      {"start in 90 minutes with tty", with(start, [](auto& s) { s.StartTimeout = 90min, s.Tty = true; }), true,
       {{"start", "--timeout=1h30m0s", "vm1"}, list_json}, "Running", "192.168.5.15"},
      {"start in 1.5 s", with(start, [](auto& s) { s.StartTimeout = 1500ms; }), true,
       {{"start", "--tty=false", "--timeout=1.5s", "vm1"}, list_json}, "Running", "192.168.5.15"},
      {"start with a negative time-out", with(start, [](auto& s) { s.StartTimeout = -1s; }), true,
       {{"start", "--tty=false", "vm1"}, list_json}, "Running", "192.168.5.15"},
      {"stop", Specs(types::VMOperationStop), true, {{"stop", "vm1"}}, "stopped", ""},
      {"delete", Specs(types::VMOperationDelete), true, {{"delete", "--force", "vm1"}}, "deleted", ""},
      {"status", Specs(types::VMOperationStatus), true, {list_json}, "Running", "192.168.5.15"},
      {"list", Specs(types::VMOperationList), false, {{"list"}}, "NAME                 STATUS     DIR", ""},
  };
  for (const auto& row : rows) {
    // Rows share the name vm1, and create is refused for a name already taken, so each row begins
    // without the instance.
    std::filesystem::remove_all(home() / "vm1");
    Spit(tmpl, "images: []\n");
    if (row.exists) Running("vm1");
    // Drops what the set-up may have recorded; the comparison below is only about ManageVM's
    // commands.
    ForgetCalls();
    auto r = ManageVM(&row.specs);
    ASSERT_TRUE(r) << row.what << ": " << r.error().Message();
    EXPECT_EQ(Calls(), row.calls) << row.what;
    EXPECT_EQ(r->GetSpecsID(), "types.VMManagerSpecs");
    EXPECT_EQ(r->GetStatus(), "pass");
    EXPECT_EQ(r->GetVMName(), "vm1");
    EXPECT_EQ(r->GetVMStatus(), row.status) << row.what;
    EXPECT_EQ(r->GetVMIPAddress(), row.address) << row.what;
  }
  EXPECT_FALSE(std::filesystem::exists(home() / "vm1")) << "delete left the instance";
}

// The listing is read as a run of JSON values, with or without line breaks between them. Null and
// objects that do not match are passed over, while text that is not JSON, or a value such as [1],
// ends the search. A match found before broken text still counts. Names are compared with their
// case.
TEST_F(ManagerTest, StatusFromTheListing) {
  struct Row {
    const char* what;
    std::string listing;
    std::string status, address;  // status empty: "vm not found"
  };
  // 100,000 nested arrays: a reader that goes one call deeper for each level could exhaust the
  // stack. The expected outcome is the ordinary "vm not found".
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Row> rows = {
      {"listed", R"({"name":"vm1","status":"Running","addresses":["10.0.0.2","10.0.0.3"],"dir":"/x"})", "Running",
       "10.0.0.2"},
      {"not listed", R"({"name":"vm2","status":"Running"})", "", ""},
      {"empty listing", "", "", ""},
      {"name differs in case", R"({"name":"VM1","status":"Running"})", "", ""},
      {"begins with non-JSON", "WARN[0000] something\n{\"name\":\"vm1\",\"status\":\"Running\"}\n", "", ""},
      {"no status", R"({"name":"vm1"})", "unknown", ""},
      {"status not text", R"({"name":"vm1","status":3})", "unknown", ""},
      {"addresses empty", R"({"name":"vm1","status":"Stopped","addresses":[]})", "Stopped", ""},
      {"address not text", R"({"name":"vm1","status":"Stopped","addresses":[5,"10.0.0.2"]})", "Stopped", ""},
      {"addresses not a list", R"({"name":"vm1","status":"Stopped","addresses":"10.0.0.2"})", "Stopped", ""},
      {"second of several, no line breaks",
       R"({"name":"vm0","status":"Stopped"}{"name":5}null{"name":"vm1","status":"Running"})", "Running", ""},
      {"after a value that is not an object", "[1]\n{\"name\":\"vm1\",\"status\":\"Running\"}", "", ""},
      {"broken after the match", "{\"name\":\"vm1\",\"status\":\"Running\"}\n{\"name\":", "Running", ""},
      {"deeply nested", deep, "", ""},
  };
  // The instance exists throughout, so "vm not found" can come only from the listing's text.
  Running("vm1");
  for (const auto& row : rows) {
    Listing(row.listing);
    auto specs = Specs(types::VMOperationStatus);
    auto r = ManageVM(&specs);
    if (row.status.empty()) {
      ASSERT_FALSE(r) << row.what;
      EXPECT_EQ(r.error().Message(), "rereviz/vm_manager: operation failed: vm not found: vm1") << row.what;
      EXPECT_TRUE(errors::Is(r.error(), types::ErrVMManagerOperationFailed));
      continue;
    }
    ASSERT_TRUE(r) << row.what << ": " << r.error().Message();
    EXPECT_EQ(r->VMStatus, row.status) << row.what;
    EXPECT_EQ(r->VMIPAddress, row.address) << row.what;
  }
}

// A relative template path reaches limactl as a file, never as an option: "./" goes before it.
TEST_F(ManagerTest, RelativeTemplatePathsAreFiles) {
  // The relative paths below must resolve to the files written under root(), so root() becomes the
  // working directory for this test.
  platform::testing::ScopedWorkingDirectory cwd(root().string());
  ASSERT_TRUE(cwd.ok());
  // Needed before the loop, since the "-sub/t.yaml" row writes its file into this directory.
  std::filesystem::create_directory(root() / "-sub");
  const std::string absolute = (root() / "t.yaml").string();
  const std::pair<std::string, std::string> rows[] = {
      {"-t.yaml", "./-t.yaml"},
      {"--force", "./--force"},
      {"-sub/t.yaml", "./-sub/t.yaml"},
      {"t.yaml", "./t.yaml"},
      {absolute, absolute},
  };
  for (const auto& [given, word] : rows) {
    std::filesystem::remove_all(home() / "vm1");
    // Joining with an absolute path yields that path itself, so this one line serves the absolute
    // row as well.
    Spit(root() / given, "images: []\n");
    ForgetCalls();
    auto create = Specs(types::VMOperationCreate);
    create.TemplatePath = given;
    auto r = ManageVM(&create);
    ASSERT_TRUE(r) << given << ": " << r.error().Message();
    ASSERT_FALSE(Calls().empty());
    // Only the first call matters here; the listing that reads the new instance back comes after
    // it.
    EXPECT_EQ(Calls().front(), (Words{"create", "--name=vm1", "--tty=false", word})) << given;
  }
}

// Once create or start has worked, a listing that fails or cannot be understood does not turn the
// answer into an error. The status falls back to the operation's own word, "created" or "running",
// and the address stays empty.
TEST_F(ManagerTest, ReadBackFailureStillSucceeds) {
  Running("vm1");
  // vm1 has to be gone again, because create refuses a name that is taken.
  Limactl("delete --force vm1");
  // Breaks only the listing: the create itself succeeds and the read-back after it fails.
  Fail("list", 1, "listing broke");
  auto create = Specs(types::VMOperationCreate);
  create.TemplatePath = (root() / "t.yaml").string();
  auto created = ManageVM(&create);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->VMStatus, "created");
  EXPECT_EQ(created->VMIPAddress, "");

  // The second way for a read-back to fail: after Heal the listing command succeeds again, but
  // what it prints is not JSON.
  Listing("not json");
  Heal("list");
  auto start = Specs(types::VMOperationStart);
  auto started = ManageVM(&start);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->VMStatus, "running");
  EXPECT_EQ(started->VMIPAddress, "");
}

// Each message names the operation that failed, how limactl ended and its output with the line
// break kept. Every one is wrapped in ErrVMManagerOperationFailed.
TEST_F(ManagerTest, FailuresAndTheirTexts) {
  // Capturing starts before the loop, as the log line checked further down is written by the first
  // row, the stop.
  CapturedLog log;
  Running("vm1");
  struct Row {
    types::VMOperation op;
    // Not always the operation's own name: status is read through "list", so that is the command
    // to break for it.
    std::string command;  // the stand-in's command made to fail
    std::string text;
  };
  const std::vector<Row> rows = {
      {types::VMOperationStop, "stop", "stop failed: exit status 3, output: cannot stop\n"},
      {types::VMOperationDelete, "delete", "delete failed: exit status 3, output: cannot stop\n"},
      {types::VMOperationStart, "start", "start failed: exit status 3, output: cannot stop\n"},
      {types::VMOperationStatus, "list", "status check failed: exit status 3, output: cannot stop\n"},
      {types::VMOperationList, "list", "list failed: exit status 3, output: cannot stop\n"},
  };
  // The failures made here leave vm1 in place, even in the delete row. The refused create at the
  // end of the test depends on that.
  for (const auto& row : rows) {
    Fail(row.command, 3, "cannot stop\n");
    auto specs = Specs(row.op);
    auto r = ManageVM(&specs);
    Heal(row.command);
    ASSERT_FALSE(r) << row.command;
    EXPECT_EQ(r.error().Message(), "rereviz/vm_manager: operation failed: " + row.text);
    EXPECT_TRUE(errors::Is(r.error(), types::ErrVMManagerOperationFailed));
  }
  // A command ended by a signal has no exit status; the text then names the signal, "signal:
  // killed", in the same place.
  Fail("stop", "SIGKILL", "going\n");
  auto stop = Specs(types::VMOperationStop);
  auto killed = ManageVM(&stop);
  Heal("stop");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "rereviz/vm_manager: operation failed: stop failed: signal: killed, output: going\n");

  // The log carries the error without the "operation failed" prefix, and in quotes, so the line
  // break that is raw in the returned message appears here as a backslash and an n.
  EXPECT_NE(log.str().find("level=ERROR msg=\"VM operation failed\" specsId=types.VMManagerSpecs vmName=vm1 "
                           "operation=stop error=\"stop failed: exit status 3, output: cannot stop\\n\""),
            std::string::npos)
      << log.str();

  // limactl refuses what it cannot do: creating twice.
  auto create = Specs(types::VMOperationCreate);
  create.TemplatePath = (root() / "t.yaml").string();
  auto twice = ManageVM(&create);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "rereviz/vm_manager: operation failed: create failed: exit status 1, output: FATA[0000] instance "
            "\"vm1\" already exists\n");
}

// An operation outside the table, from a caller's own specification that lets it through.
struct LaxManagerSpecs final : types::AnyVMManager {
  types::VMOperation GetOperation() const override { return {"restart"}; }
  std::string GetSpecsID() const override { return "types.Lax"; }
  std::string GetSpecsName() const override { return "lax"; }
  std::chrono::nanoseconds GetStartTimeout() const override { return {}; }
  std::string GetTemplatePath() const override { return ""; }
  std::string GetVMName() const override { return "vm1"; }
  bool IsTty() const override { return false; }
  errors::Status ValidateSpecs() const override { return {}; }
};

// Three refusals at three stages: no specification at all gives the bare validation error, a
// specification that fails its own validation is wrapped, and an operation unknown to ManageVM is
// refused after validation has passed. None of them reaches limactl, as the empty Calls() shows.
TEST_F(ManagerTest, SpecificationsRefusedBeforeAnythingRuns) {
  auto none = ManageVM(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), types::ErrVMManagerSpecsValidationFailed);

  auto bad = Specs(types::VMOperationCreate, "");
  auto invalid = ManageVM(&bad);
  ASSERT_FALSE(invalid);
  // Validation does not stop at the first problem: the missing name and the missing template path
  // both appear, one to a line, and errors::Is finds a single one among them.
  EXPECT_EQ(invalid.error().Message(),
            "rereviz/vm_manager: operation failed: rereviz/vm_manager_specs: validation failed\n"
            "rereviz/vm_manager_specs: vm name not provided\n"
            "rereviz/vm_manager_specs: template path not provided for create operation");
  EXPECT_TRUE(errors::Is(invalid.error(), types::ErrVMManagerSpecsTemplatePathNotProvided));
  EXPECT_TRUE(Calls().empty());

  LaxManagerSpecs lax;
  auto unsupported = ManageVM(&lax);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "rereviz/vm_manager: operation failed: unsupported operation: restart");
  EXPECT_TRUE(Calls().empty());
}

// ManageVM, StartVMBackground and WaitForBootMarker all return the same bare error, so a caller
// may compare it with == instead of searching a chain.
TEST_F(ManagerTest, NoLimactlOnPath) {
  CapturedLog log;
  platform::testing::ScopedEnv path("PATH", root().c_str());
  auto specs = Specs(types::VMOperationStatus);
  auto r = ManageVM(&specs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), types::ErrVMManagerLimactlNotFound) << "returned unwrapped";
  // The returned error does not say why the search failed; that detail is found in the log line.
  EXPECT_NE(log.str().find("level=ERROR msg=\"limactl not found\" specsId=types.VMManagerSpecs vmName=vm1 "
                           "error=\"exec: \\\"limactl\\\": executable file not found in $PATH\""),
            std::string::npos)
      << log.str();

  auto background = StartVMBackground("vm1");
  ASSERT_FALSE(background);
  EXPECT_EQ(background.error(), types::ErrVMManagerLimactlNotFound);
  // Even with no time to wait, the missing program is reported rather than a time-out, since it is
  // needed to find the instance's directory.
  auto wait = WaitForBootMarker("vm1", "X", 0s);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error(), types::ErrVMManagerLimactlNotFound);
}

// Both commands fail for an instance that does not exist. The stop's failure shows up only in the
// log, the delete runs all the same, and its error is the one returned.
TEST_F(ManagerTest, CleanupOfAMissingInstance) {
  CapturedLog log;
  auto r = CleanupVM("ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "rereviz/vm_manager: operation failed: delete failed: exit status 1, output: FATA[0000] instance "
            "\"ghost\" does not exist, run `limactl create --name=ghost` to create a new instance\n");
  EXPECT_NE(log.str().find("operation=stop"), std::string::npos) << log.str();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Calls()), (std::vector<Words>{{"stop", "ghost"}, {"delete", "--force", "ghost"}}));

  Running("vm1");
  ASSERT_TRUE(CleanupVM("vm1"));
  EXPECT_FALSE(std::filesystem::exists(home() / "vm1"));
}

// The instance's state as the stand-in keeps it.
std::string StateOf(const std::filesystem::path& dir) {
  // Only the first line of the file is the state. Without a line break, find gives npos and the
  // whole text is taken.
  auto text = Slurp(dir / "stub-status");
  return text.substr(0, text.find('\n'));
}

// The state the stand-in keeps reaches want within a bound that only a hang exceeds.
bool Reaches(const std::filesystem::path& dir, const std::string& want) {
  // 600 looks with 50 ms between them make a bound of about 30 seconds. The state is read once
  // more afterwards, because the loop may also have ended by its count.
  for (int i = 0; i < 600 && StateOf(dir) != want; ++i) std::this_thread::sleep_for(50ms);
  return StateOf(dir) == want;
}

// The start is held until the call has returned: a call that waited for it would return only
// when the stand-in gives up holding, a minute later.
TEST_F(ManagerTest, StartInTheBackground) {
  Running("vm1");
  // Running leaves the instance started; it has to be stopped for a new start to be visible as a
  // change of state.
  Limactl("stop vm1");
  HoldStart();
  auto begin = std::chrono::steady_clock::now();
  auto started = StartVMBackground("vm1");
  auto took = std::chrono::steady_clock::now() - begin;
  // Read before the start is released: "Stopped" here proves that the call returned while the
  // start was still pending.
  auto state = StateOf(home() / "vm1");
  ReleaseStart();
  ASSERT_TRUE(started);
  EXPECT_LT(took, 30s) << "waited for the start";
  EXPECT_EQ(state, "Stopped");
  EXPECT_TRUE(Reaches(home() / "vm1", "Running"));
  // Compares the last call only, as the set-up may have recorded earlier ones. A background start
  // passes no time-out.
  EXPECT_EQ(Calls().back(), (Words{"start", "--tty=false", "vm1"}));
}

// The call itself succeeds because limactl could be run; the exit status 2 comes afterwards and
// reaches only the log, at level INFO.
TEST_F(ManagerTest, FailedBackgroundStartIsLogged) {
  CapturedLog log;
  Running("vm1");
  Fail("start", 2, "no disk\n");
  ASSERT_TRUE(StartVMBackground("vm1"));
  const std::string want =
      "level=INFO msg=\"background limactl start exited\" vmName=vm1 error=\"exit status 2\" output=\"no disk\\n\"";
  // The line is written some time after the call has returned, so it is polled for, again for
  // about 30 seconds at most.
  for (int i = 0; i < 600 && log.str().find(want) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(log.str().find(want), std::string::npos) << log.str();
}

// Our process ending while the start runs exits at once and cleanly, and the start ends with it
// (its death signal): no limactl of ours goes on after us.
TEST_F(ManagerTest, ExitingWhileTheStartRuns) {
  Running("vm1");
  Limactl("stop vm1");
  HoldStart();
  auto begin = std::chrono::steady_clock::now();
  pid_t child = fork();
  // std::exit rather than _exit, so that the exit handlers and static destructors run, where
  // waiting for the start could hold the process up. The exit code tells the parent whether the
  // start was launched.
  if (child == 0) std::exit(StartVMBackground("vm1") ? 0 : 1);
  int status = 0;
  // A failed fork gives -1 and skips waitpid, which would otherwise wait for any child.
  const bool reaped = child > 0 && waitpid(child, &status, 0) == child;
  auto took = std::chrono::steady_clock::now() - begin;
  auto state = StateOf(home() / "vm1");
  // As above, the hold is released before an ASSERT can leave the test.
  ReleaseStart();
  ASSERT_TRUE(reaped);
  EXPECT_LT(took, 30s) << "the exit waited for the start";
  EXPECT_EQ(state, "Stopped");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A start that went on would be running by now (the stand-in looks every tenth of a second).
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(StateOf(home() / "vm1"), "Stopped") << "the start outlived us";
}

// The pauses between looks at the serial log, counted; the first appends pause_appends to
// pause_log.
int pauses = 0;
std::filesystem::path pause_log;
std::string pause_appends;
// A plain function working on globals, because the hook takes a bare function pointer, which a
// lambda with captures cannot become.
void CountingPause() {
  if (pauses++ == 0 && !pause_appends.empty()) std::ofstream(pause_log, std::ios::app) << pause_appends;
}

// With CountingPause in place no real second passes, and the number of pauses tells how often the
// log was looked at: one pause means two looks.
TEST_F(ManagerTest, WaitForBootMarker) {
  Running("vm1");
  const auto log = home() / "vm1" / "serial.log";
  const std::string marker = "GOSS_BOOT_VALIDATE_DONE";
  SetBootMarkerPauseForTesting(CountingPause);
  // Restores the real pause however the test ends, a failed ASSERT included; otherwise later tests
  // would count instead of waiting.
  struct Restore {
    ~Restore() {
      SetBootMarkerPauseForTesting(nullptr);
      pause_appends.clear();
    }
  } restore;
  pauses = 0;
  pause_log = log;

  // A time-out of zero still allows one look, and the failure follows without a pause.
  auto none = WaitForBootMarker("vm1", marker, 0s);
  EXPECT_EQ(pauses, 0) << "paused with no time left";
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), types::ErrVMBootMarkerTimeout));
  EXPECT_EQ(none.error().Message(), "rereviz/vm_boot_marker: marker not seen before timeout: "
                                    "\"GOSS_BOOT_VALIDATE_DONE\" in " +
                                        log.string() + " within 0s");
  // The marker is quoted in the message, so a quotation mark or line break in it appears escaped.
  auto quoted = WaitForBootMarker("vm1", "a\"b\n", 0s);
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().Message().find("\"a\\\"b\\n\" in"), std::string::npos) << quoted.error().Message();
  EXPECT_EQ(pauses, 0);

  // Appended while we wait, with a time-out as long as a duration goes.
  pause_appends = "[  42.0] " + marker + "\n";
  // Adding this duration to the current time would overflow, and a deadline wrapped into the past
  // would end the wait after the first look. Here the first look misses, the pause appends the
  // marker and the second look finds it, hence one pause.
  auto found = WaitForBootMarker("vm1", marker, std::chrono::nanoseconds::max());
  EXPECT_TRUE(found) << found.error().Message();
  EXPECT_EQ(pauses, 1);

  // Already there: no pause.
  pauses = 0;
  EXPECT_TRUE(WaitForBootMarker("vm1", marker, 10s));
  EXPECT_EQ(pauses, 0);

  // An instance missing from the listing is reported as such, not as a time-out.
  auto unknown = WaitForBootMarker("ghost", marker, 0s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "rereviz/vm_manager: vm not found: ghost");
}

// A guest decides how much its console writes: a large log is searched in pieces, not read whole,
// and a marker cut by a piece's end is still seen.
TEST_F(ManagerTest, LargeSerialLogIsNotReadWhole) {
  Running("vm1");
  const auto log = home() / "vm1" / "serial.log";
  const std::string marker = "GOSS_BOOT_VALIDATE_DONE";
  // 512 MiB, twice the 256 MiB of memory allowed below, so reading the log whole cannot pass.
  const off_t size = off_t{1} << 29;
  {
    // Creates the file, as truncate works only on a path that exists.
    std::ofstream out(log);
  }
  // Grows the file without writing its bytes. Ending 5 bytes short of 512 MiB makes the 23-byte
  // marker straddle that mark, "GOSS_" before it and the rest after, so pieces of any size that
  // divides 512 MiB have an end inside the marker.
  ASSERT_EQ(::truncate(log.c_str(), size - 5), 0);
  std::ofstream(log, std::ios::app) << marker << "\n";
  // Runs in a child process so that the peak measured belongs to this search and not to earlier
  // tests.
  auto run = platform::testing::RunInChild([&] { return WaitForBootMarker("vm1", marker, 0s).has_value(); });
  EXPECT_TRUE(run.ok);
  EXPECT_LT(run.peak_bytes, 256ll << 20);
  // Appended later, past what was already searched.
  ASSERT_EQ(::truncate(log.c_str(), 10), 0);
  // The real pause of a second applies here: at 1.2 s the first two looks are normally over, so
  // the marker must be found by a later one.
  std::thread later([&] {
    std::this_thread::sleep_for(1200ms);
    std::ofstream(log, std::ios::app) << "abc" << marker;
  });
  auto found = WaitForBootMarker("vm1", marker, 10s);
  // Joined before the result is checked; destroying a thread that was not joined ends the program.
  later.join();
  EXPECT_TRUE(found) << found.error().Message();
}

// Whatever stands in the log's place, the outcome is the ordinary time-out and not another error.
TEST_F(ManagerTest, UnreadableSerialLogIsNotYetWritten) {
  Running("vm1");
  const auto log = home() / "vm1" / "serial.log";
  struct Row {
    const char* what;
    void (*make)(const std::filesystem::path&);
  };
  // The last two could hold a careless reader for good: opening a FIFO for reading normally blocks
  // until someone writes, and /dev/zero has no end.
  const Row rows[] = {
      {"missing", [](const std::filesystem::path&) {}},
      {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"a FIFO nobody writes", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& row : rows) {
    // Clears the previous row's entry whatever its kind; for the link, it removes the link and not
    // the device.
    std::filesystem::remove_all(log);
    row.make(log);
    auto begin = std::chrono::steady_clock::now();
    auto r = WaitForBootMarker("vm1", "DONE", 0s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << row.what;  // not held by what it opened
    ASSERT_FALSE(r) << row.what;
    EXPECT_TRUE(errors::Is(r.error(), types::ErrVMBootMarkerTimeout)) << row.what;
  }
}

// Keys match in any case here ("Name", "DIR"). An object without "dir" still succeeds with an
// empty directory, which callers must expect, while a "dir" that is not text counts as not found.
TEST_F(ManagerTest, InstanceDirectory) {
  Running("vm1");
  struct Row {
    const char* what;
    std::string listing;  // empty: the stand-in's own
    std::string dir;      // "!": vm not found
  };
  const std::vector<Row> rows = {
      {"the stand-in's", "", (home() / "vm1").string()},
      {"keys in other case", R"({"Name":"vm1","DIR":"/d"})", "/d"},
      {"no dir", R"({"name":"vm1"})", ""},
      {"dir not text", R"({"name":"vm1","dir":5})", "!"},
      {"null before", "null {\"name\":\"vm1\",\"dir\":\"/d\"}", "/d"},
      {"not listed", R"({"name":"vm2","dir":"/d"})", "!"},
      {"not JSON", "oops", "!"},
  };
  const std::string limactl = (bin() / "limactl").string();
  for (const auto& row : rows) {
    std::filesystem::remove(stub() / "list-json");
    if (!row.listing.empty()) Listing(row.listing);
    auto r = instanceDir(limactl, "vm1");
    // A mark of its own is needed because an empty directory is a valid answer.
    if (row.dir == "!") {
      ASSERT_FALSE(r) << row.what;
      EXPECT_EQ(r.error().Message(), "rereviz/vm_manager: vm not found: vm1") << row.what;
      EXPECT_TRUE(errors::Is(r.error(), types::ErrVMManagerVMNotFound));
      continue;
    }
    ASSERT_TRUE(r) << row.what << ": " << r.error().Message();
    EXPECT_EQ(*r, row.dir) << row.what;
  }
  // A listing that fails gives a disk copy error, unlike one that works but lacks the instance.
  Fail("list", 4, "down\n");
  auto failed = instanceDir(limactl, "vm1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "rereviz/vm_disk_copy: failed: list instances: exit status 4, output: down\n");
}

}  // namespace
}  // namespace internal::limaops
