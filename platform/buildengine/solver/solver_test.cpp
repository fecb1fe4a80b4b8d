// The solver's scheduling and caching on a backend that only records what it is asked to run.

#include "platform/buildengine/solver/solver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/buildengine/llb/state.h"
#include "platform/testing/log.h"

namespace platform::buildengine::solver {
namespace {

using ::testing::HasSubstr;

// A backend that does no real work: Exec returns the step's name joined to its inputs' names, so a
// snapshot spells out the steps that led to it. Words in a step's name steer it: sleep waits for
// cancellation, fail returns an error, and company waits for a second step when wait_for_company
// is set. mu guards the fields, since workers call Exec at the same time.
class FakeBackend : public Backend {
 public:
  errors::Result<std::string> ResolveSource(const definition::SourceOp& op, const session::Session&) override {
    std::lock_guard lock(mu);
    return content[op.identifier];
  }
  // As the worker's image source: a manifest digest names the image wherever it is found.
  bool ContentAddressed(const definition::SourceOp& op) override {
    return op.identifier.starts_with("image://");
  }
  errors::Result<std::vector<std::string>> Exec(const definition::Vertex& v, const std::vector<std::string>& inputs,
                                                const session::Session& s,
                                                const std::function<void(int, std::string_view)>& output) override {
    {
      std::unique_lock lock(mu);
      runs.push_back(v.name);
      ++running;
      max_running = std::max(max_running, running);
      cv.notify_all();
      // Independent vertices are expected to run together: wait (briefly) for company.
      if (wait_for_company && v.name.find("company") != std::string::npos) cv.wait_for(lock, std::chrono::seconds(2), [&] { return max_running >= 2; });
    }
    output(1, "working on " + v.name);
    if (v.name.find("sleep") != std::string::npos) {
      while (!s.cancel.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A step still counts as running while it sleeps, since running drops only here. Cancellation
    // is tested before fail, so a step caught by another's failure reports that it was cancelled.
    std::lock_guard lock(mu);
    --running;
    if (s.cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    if (v.name.find("fail") != std::string::npos) return errors::Fail(errors::New("exit status 3"));
    std::string joined = v.name;
    for (const auto& in : inputs) joined += "|" + in;
    return std::vector<std::string>(static_cast<size_t>(v.op.NumOutputs()), joined);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> content;
  std::vector<std::string> runs;
  int running = 0, max_running = 0;
  bool wait_for_company = false;
};

// Workers may report at the same time, hence the lock; the test reads the lists only after Solve
// has returned and its threads have joined.
struct Sink : session::StatusSink {
  void Write(session::SolveStatus st) override {
    std::lock_guard lock(mu);
    for (auto& v : st.vertexes) vertexes.push_back(std::move(v));
    for (auto& l : st.logs) logs.push_back(std::move(l));
  }
  std::mutex mu;
  std::vector<session::VertexStatus> vertexes;
  std::vector<session::VertexLog> logs;
};

definition::Definition Def(const llb::State& s) { return *s.Marshal(); }

// One cache serves four solves in a row, each relying on the records left by those before it, so
// their order matters.
TEST(SolverTest, RunsEachVertexOnceAndThenOnlyWhatTheCacheLacks) {
  FakeBackend b;
  MemoryCache cache;
  Solver solver(b, cache, 4);
  llb::State base = llb::Local("ctx").Run("make").Root();
  llb::State graph = llb::Merge({base.Run("a").Root(), base.Run("b").Root(), base.Mkdir("/c", 0755)});
  session::Session s;
  Sink sink;
  s.status = &sink;
  auto r = solver.Solve(Def(graph), s);
  ASSERT_TRUE(r) << r.error().Message();
  std::sort(b.runs.begin(), b.runs.end());
  // base has three users, yet its two vertices run once each. The list was sorted because four
  // workers may start the independent steps in any order.
  EXPECT_THAT(b.runs, ::testing::ElementsAre("RUN a", "RUN b", "RUN make", "local://ctx", "merge of 3 states",
                                             "mkdir 0755 /c"));
  EXPECT_THAT(*r, HasSubstr("merge of 3 states|RUN a|RUN make|local://ctx"));
  EXPECT_EQ(sink.logs.size(), 6u);

  b.runs.clear();
  ASSERT_TRUE(solver.Solve(Def(graph), s));
  EXPECT_TRUE(b.runs.empty());

  // A cached vertex does not need its inputs: adding a step on top runs that step alone.
  ASSERT_TRUE(solver.Solve(Def(graph.Run("top").Root()), s));
  EXPECT_THAT(b.runs, ::testing::ElementsAre("RUN top"));

  // A changed source re-runs it and what depends on it, each miss logged with its reason.
  b.runs.clear();
  // A source's resolved content is part of its key and each key takes in its inputs' keys, so this
  // one change gives all six vertices new keys.
  b.content["local://ctx"] = "changed";
  platform::testing::CapturedLog log;
  ASSERT_TRUE(solver.Solve(Def(graph), s));
  EXPECT_EQ(b.runs.size(), 6u);
  const auto def = Def(graph);
  for (const auto& v : def.Vertices())
    EXPECT_THAT(log.str(), HasSubstr(" vertex=" + v.digest + " key=sha256:")) << v.name;
  EXPECT_THAT(
      log.str(),
      HasSubstr(
          "level=DEBUG msg=\"build engine: cache miss; running the step\" step=\"RUN make\" "));
  EXPECT_THAT(log.str(), HasSubstr("reason=\"no record of its cache key\""));
}

// A step's key names what it works on, not where that came from: an image is the same wherever
// its resolve finds the same manifest, and another manifest under the same name is another image.
// A source that is not content addressed keeps its identifier in the key, and a step on both kinds
// (the merge) follows the image.
TEST(SolverTest, AKeyNamesTheImageByItsContentNotItsAddress) {
  struct Source {
    std::string ref;  // an image reference, or "local:" and a directory's name
    llb::ResolveMode mode = llb::ResolveMode::Default;
    std::string content;
  };
  struct Row {
    std::string name;
    Source first, second;
    std::vector<std::string> runs;  // what the second solve runs, sorted
  };
  const auto with_source = [&](const std::string& source) {
    std::vector<std::string> runs = {"RUN build", source, "merge of 2 states", "mkdir 0755 /out"};
    std::sort(runs.begin(), runs.end());
    return runs;
  };
  const std::string a = "sha256:" + std::string(64, 'a'), b = "sha256:" + std::string(64, 'b');
  // The first three rows change only where or how the image is found, so nothing runs again. The
  // next two change the manifest, and the last changes a source whose identifier is in its key, so
  // the steps above run again.
  const std::vector<Row> rows = {
      {"the registry on another port",
       {"127.0.0.1:40001/stub/lumora:5", {}, a},
       {"127.0.0.1:40002/stub/lumora:5", {}, a},
       {}},
      {"a mirror under another name",
       {"127.0.0.1:40001/stub/lumora:5", {}, a},
       {"mirror.example:5000/copies/lumora:retagged", {}, a},
       {}},
      {"the same image preferred from the local store",
       {"127.0.0.1:40001/stub/lumora:5", {}, a},
       {"127.0.0.1:40002/stub/lumora:5", llb::ResolveMode::PreferLocal, a},
       {}},
      {"a tag moved to another image",
       {"127.0.0.1:40001/stub/lumora:5", {}, a},
       {"127.0.0.1:40001/stub/lumora:5", {}, b},
       with_source("image://127.0.0.1:40001/stub/lumora:5")},
      {"another image from the first image's registry on another port",
       {"127.0.0.1:40001/stub/lumora:5", {}, a},
       {"127.0.0.1:40002/stub/lumora:5", {}, b},
       with_source("image://127.0.0.1:40002/stub/lumora:5")},
      {"a local directory of the same content under another name",
       {"local:context", {}, a},
       {"local:other", {}, a},
       with_source("local://other")},
  };
  for (const auto& row : rows) {
    FakeBackend backend;
    MemoryCache cache;
    Solver solver(backend, cache, 2);
    const auto solve = [&](const Source& src) {
      const bool local = src.ref.starts_with("local:");
      llb::State base =
          local ? llb::Local(src.ref.substr(6)) : llb::Image(src.ref, {.resolve_mode = src.mode});
      auto def =
          Def(llb::Merge({base.Run("build").Root(), llb::Local("tools")}).Mkdir("/out", 0755));
      {
        std::lock_guard lock(backend.mu);
        // Stored under the identifier that ResolveSource looks up, and set before the solve
        // because CacheKeys resolves the sources first. Clearing runs leaves only this solve's
        // steps in the list.
        backend.content[local ? "local://" + src.ref.substr(6) : "image://" + src.ref] =
            src.content;
        backend.runs.clear();
      }
      return solver.Solve(def, session::Session{});
    };
    auto first = solve(row.first);
    ASSERT_TRUE(first) << row.name << ": " << first.error().Message();
    ASSERT_EQ(backend.runs.size(), 5u) << row.name;
    auto second = solve(row.second);
    ASSERT_TRUE(second) << row.name << ": " << second.error().Message();
    std::sort(backend.runs.begin(), backend.runs.end());
    EXPECT_EQ(backend.runs, row.runs) << row.name;
    if (row.runs.empty()) {
      // The fake's snapshot name holds the first source's address, so equality shows that the
      // second solve returned the snapshot the first one recorded.
      EXPECT_EQ(*second, *first) << row.name;
    }
  }
}

// With two workers each company step waits up to two seconds for the other, so a solver running
// them in turn would time out and leave max_running at 1.
TEST(SolverTest, IndependentVerticesRunInParallel) {
  FakeBackend b;
  b.wait_for_company = true;
  MemoryCache cache;
  Solver solver(b, cache, 2);
  llb::State graph = llb::Merge({llb::Scratch().Mkdir("/company-a", 0755), llb::Scratch().Mkdir("/company-b", 0755)});
  ASSERT_TRUE(solver.Solve(Def(graph), session::Session{}));
  EXPECT_EQ(b.max_running, 2);

  // The same graph on an empty cache, so every step runs again. wait_for_company stays off, as a
  // lone worker would never get company.
  FakeBackend serial;
  MemoryCache fresh;
  Solver one_fresh(serial, fresh, 1);
  ASSERT_TRUE(one_fresh.Solve(Def(graph), session::Session{}));
  EXPECT_EQ(serial.max_running, 1);
}

TEST(SolverTest, AFailureNamesTheStepAndStopsTheOthers) {
  FakeBackend b;
  MemoryCache cache;
  Solver solver(b, cache, 2);
  // Once started, the sleeping step ends only on cancellation, so a solver that left it alone
  // would never return. Its own cancelled error must not replace the failure.
  llb::State graph = llb::Merge({llb::Local("x").Run("sleep forever").Root(), llb::Local("y").Run("fail now").Root()});
  auto def = Def(graph);
  auto r = solver.Solve(def, session::Session{});
  ASSERT_FALSE(r);
  // The message carries the 12 digits after the 7 characters of sha256:, as Short cuts them.
  std::string failing;
  for (const auto& v : def.Vertices())
    if (v.name == "RUN fail now") failing = v.digest.substr(7, 12);
  EXPECT_EQ(r.error().Message(), "RUN fail now [" + failing + "]: exit status 3");
  EXPECT_THAT(b.runs, ::testing::Not(::testing::Contains("merge of 2 states")));
}

TEST(SolverTest, CancellationEndsTheSolve) {
  FakeBackend b;
  MemoryCache cache;
  Solver solver(b, cache, 2);
  session::Session s;
  std::thread t([&] {
    // Meant to let the sleeping step get under way; a cancellation that comes earlier still ends
    // the solve with the same error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.cancel.Cancel();
  });
  auto r = solver.Solve(Def(llb::Local("x").Run("sleep").Root().Run("after").Root()), s);
  t.join();
  ASSERT_FALSE(r);
  // Solve wraps the error in a message of its own, so Is has to look through the wrapping.
  EXPECT_TRUE(errors::Is(r.error(), session::ErrCancelled()));
  EXPECT_THAT(b.runs, ::testing::Not(::testing::Contains("RUN after")));
}

// A snapshot made by the fake starts with the vertex's name, so the empty string here comes from
// Solve's early return for a definition without a result, before any key is worked out.
TEST(SolverTest, EmptyResultIsAnEmptyTree) {
  FakeBackend b;
  MemoryCache cache;
  Solver solver(b, cache);
  auto r = solver.Solve(Def(llb::Scratch()), session::Session{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace platform::buildengine::solver
