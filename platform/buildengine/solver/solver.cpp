/*
 * Turns a definition into the snapshot of its result. CacheKeys hashes each vertex together with
 * its inputs' keys, Solve walks down from the result to part cached vertices from those to run,
 * and worker threads run the latter as their inputs finish. The workers share one Run, guarded by
 * its mutex, and sleep on its condition variable until a vertex is ready or the solve ends.
 * Cancellation goes through a token of the solve's own, so a failing step stops the others without
 * cancelling the caller's session.
 */
#include "platform/buildengine/solver/solver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/buildengine/definition/digest.h"
#include "platform/slog/logger.h"

namespace platform::buildengine::solver {

using definition::Vertex;
using session::Clock;

Solver::Solver(Backend& backend, CacheStore& cache, int parallelism)
    : backend_(backend), cache_(cache), parallelism_(parallelism) {
  if (parallelism_ <= 0)
    parallelism_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

errors::Result<std::map<std::string, std::string>> Solver::CacheKeys(
    const definition::Definition& def, const session::Session& s) {
  std::map<std::string, std::string> keys;
  // The vertices on a content-addressed source: their digests name where it was found, so their
  // keys take what each operation does by itself instead. Every other key takes the digest, which
  // is at hand.
  std::set<std::string> on_content;
  for (const auto& v : def.Vertices()) {  // inputs come before their users
    if (s.cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    auto* src = std::get_if<definition::SourceOp>(&v.op.kind);
    // For an operation one content-addressed input is enough, and since its own digest then joins
    // on_content, the mark passes up to everything built on it.
    const bool content =
        src ? backend_.ContentAddressed(*src)
            : std::any_of(v.op.inputs.begin(), v.op.inputs.end(), [&](const definition::Input& in) {
                return on_content.contains(in.digest);
              });
    definition::Hasher h;
    if (content) {
      auto text = definition::KeyText(v.op, src != nullptr);
      if (!text) return errors::Fail(errors::Errorf("{}: {}", v.name, text.error()));
      h.Update("vertex-key-v2\n");
      h.Update(*text);
      on_content.insert(v.digest);
    } else {
      h.Update("vertex-key-v1\n");
      h.Update(v.digest);
    }
    // The output index is hashed with the input's key, so taking output 1 instead of 0 changes the
    // key. keys.at relies on the inputs having been visited first.
    for (const auto& in : v.op.inputs)
      h.Update(fmt::format("\n{}:{}", keys.at(in.digest), in.output));
    if (src) {
      auto content = backend_.ResolveSource(*src, s);
      if (!content) return errors::Fail(errors::Errorf("{}: {}", v.name, content.error()));
      h.Update("\nsource:" + *content);
    }
    keys.emplace(v.digest, h.Digest());
  }
  return keys;
}

namespace {

// Cuts to 12 characters after the algorithm prefix: sha256:0123456789abcdef gives 0123456789ab,
// and a digest without a colon gives its first 12.
std::string Short(const std::string& digest) {
  auto pos = digest.find(':');
  return digest.substr(pos == std::string::npos ? 0 : pos + 1, 12);
}

/// The shared state of one solve.
struct Run {
  const definition::Definition& def;
  session::Session session;  // the caller's, with a cancellation of the solve's own
  std::map<std::string, std::string> keys;

  // Held for each access to outputs, waiting, users, ready, remaining and err once the workers
  // have started; def and keys are only read by then and need no lock.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> outputs;  // digest -> snapshots
  std::map<std::string, int> waiting;                       // digest -> inputs still to run
  std::map<std::string, std::vector<std::string>> users;  // digest -> vertices to run that need it
  std::deque<const Vertex*> ready;
  size_t remaining = 0;
  std::optional<errors::Error> err;

  session::VertexStatus Status(const Vertex& v) {
    session::VertexStatus st;
    st.digest = v.digest;
    st.name = v.name;
    for (const auto& in : v.op.inputs) st.inputs.push_back(in.digest);
    return st;
  }
};

}  // namespace

errors::Result<std::string> Solver::Solve(const definition::Definition& def,
                                          const session::Session& s) {
  if (!def.Result()) return std::string();
  Run run{def, s, {}, {}, {}, {}, {}, {}, {}, 0, std::nullopt};
  // The session is a copy, so the new token and the added memo stay out of the caller's. The
  // callback passes the caller's cancellation on; nothing passes the other way.
  run.session.cancel = session::CancelToken();
  run.session.attachables.push_back(std::make_shared<session::SolveMemo>());
  session::CancelCallback forward(s.cancel, [tok = run.session.cancel] { tok.Cancel(); });

  auto keys = CacheKeys(def, run.session);
  if (!keys)
    return errors::Fail(s.cancel.Cancelled() ? errors::Errorf("solve: {}", session::ErrCancelled())
                                             : keys.error());
  run.keys = std::move(*keys);

  // Plan: from the result down, stop at vertices the cache holds.
  std::vector<const Vertex*> to_run;
  std::set<std::string> seen;
  std::vector<const Vertex*> stack{def.Find(def.Result()->digest)};
  while (!stack.empty()) {
    const Vertex* v = stack.back();
    stack.pop_back();
    if (!seen.insert(v->digest).second) continue;
    const std::string& key = run.keys.at(v->digest);
    auto hit = cache_.Lookup(key);
    const auto outputs = static_cast<size_t>(v->op.NumOutputs());
    // A record whose size differs from the step's output count is a miss, since inputs are later
    // picked from it by output index.
    if (hit && hit->size() == outputs) {
      run.outputs[v->digest] = std::move(*hit);
      auto st = run.Status(*v);
      st.cached = true;
      st.started = st.completed = Clock::now();
      s.Report({{st}, {}});
      continue;
    }
    // Why a step runs that might have been cached: its key is new (a changed input or source,
    // such as a tag that names another manifest now) or its record does not fit the step.
    slog::Debug(
        "build engine: cache miss; running the step", "step", v->name, "vertex", v->digest, "key",
        key, "reason",
        hit ? fmt::format("its record holds {} outputs, the step makes {}", hit->size(), outputs)
            : std::string("no record of its cache key"));
    to_run.push_back(v);
    for (const auto& in : v->op.inputs) stack.push_back(def.Find(in.digest));
  }
  std::set<std::string> running_set;
  for (const auto* v : to_run) running_set.insert(v->digest);
  for (const auto* v : to_run) {
    // A set, because a finished vertex lowers a user's count once, however many of its outputs are
    // used: inputs A:0, A:1 and B:0 with B cached give waiting 1. Counting A twice would leave the
    // user waiting forever.
    std::set<std::string> deps;
    for (const auto& in : v->op.inputs)
      if (running_set.contains(in.digest)) deps.insert(in.digest);
    run.waiting[v->digest] = static_cast<int>(deps.size());
    for (const auto& d : deps) run.users[d].push_back(v->digest);
  }
  // What the cache gave the vertices that run: checked before the first of them starts.
  std::vector<std::string> given;
  for (const auto* v : to_run)
    for (const auto& in : v->op.inputs)
      if (!running_set.contains(in.digest)) {
        // An input that does not run was reached by the walk and hit the cache, so outputs holds
        // it already. Empty names and repeats are left out of the check.
        const std::string& snapshot = run.outputs.at(in.digest).at(static_cast<size_t>(in.output));
        if (!snapshot.empty() && std::find(given.begin(), given.end(), snapshot) == given.end())
          given.push_back(snapshot);
      }
  if (!given.empty())
    if (auto st = backend_.CheckInputs(given, run.session); !st) {
      if (s.cancel.Cancelled())
        return errors::Fail(errors::Errorf("solve: {}", session::ErrCancelled()));
      return errors::Fail(st.error());
    }
  // Ready vertices in definition order, so that runs are reproducible when parallelism is 1.
  for (const auto& v : def.Vertices())
    if (running_set.contains(v.digest) && run.waiting[v.digest] == 0) run.ready.push_back(&v);
  run.remaining = to_run.size();

  auto work = [&] {
    std::unique_lock lock(run.mu);
    while (true) {
      run.cv.wait(lock, [&] {
        return run.remaining == 0 || run.err || !run.ready.empty() ||
               run.session.cancel.Cancelled();
      });
      if (run.remaining == 0 || run.err || run.session.cancel.Cancelled()) return;
      const Vertex* v = run.ready.front();
      run.ready.pop_front();
      std::vector<std::string> inputs;
      for (const auto& in : v->op.inputs)
        inputs.push_back(run.outputs.at(in.digest).at(static_cast<size_t>(in.output)));
      lock.unlock();

      auto st = run.Status(*v);
      st.started = Clock::now();
      run.session.Report({{st}, {}});
      auto out = backend_.Exec(*v, inputs, run.session, [&](int stream, std::string_view line) {
        run.session.Report({{}, {{v->digest, stream, std::string(line) + "\n", Clock::now()}}});
      });
      st.completed = Clock::now();
      // Saved as soon as the step succeeds, so its result can be reused even when another step
      // fails the solve.
      if (out)
        cache_.Save(run.keys.at(v->digest), *out, v->digest);
      else
        st.error = out.error().Message();
      run.session.Report({{st}, {}});

      lock.lock();
      if (!out) {
        // Only the first failure is kept: the steps it cancels may fail too, and their errors
        // would hide the cause.
        if (!run.err) {
          if (s.cancel.Cancelled())
            run.err = errors::Errorf("solve: {}", session::ErrCancelled());
          else
            run.err = errors::Errorf("{} [{}]: {}", v->name, Short(v->digest), out.error());
        }
        run.cv.notify_all();
        // The wake callback below locks mu, so mu must be free before Cancel can trigger it.
        lock.unlock();
        run.session.cancel.Cancel();  // stops the steps still running
        return;
      }
      run.outputs[v->digest] = std::move(*out);
      --run.remaining;
      for (const auto& u : run.users[v->digest])
        if (--run.waiting[u] == 0) run.ready.push_back(def.Find(u));
      run.cv.notify_all();
    }
  };
  {
    // Declared before the threads, so it is destroyed after they have joined and can wake them
    // until then. Taking mu keeps the notification from falling between a worker's check and its
    // wait.
    session::CancelCallback wake(run.session.cancel, [&] {
      std::lock_guard lock(run.mu);
      run.cv.notify_all();
    });
    std::vector<std::jthread> threads;
    // With everything cached this is 0, no thread starts and the result comes straight from
    // outputs.
    size_t n = std::min<size_t>(static_cast<size_t>(parallelism_), to_run.size());
    for (size_t i = 0; i < n; ++i) threads.emplace_back(work);
  }
  if (run.err) return errors::Fail(*run.err);
  // Workers that leave on cancellation set no error, so unfinished vertices are the sign of it. A
  // caller's cancellation wins even when every vertex has finished.
  if (run.remaining != 0 || s.cancel.Cancelled())
    return errors::Fail(errors::Errorf("solve: {}", session::ErrCancelled()));
  return run.outputs.at(def.Result()->digest).at(static_cast<size_t>(def.Result()->output));
}

}  // namespace platform::buildengine::solver
