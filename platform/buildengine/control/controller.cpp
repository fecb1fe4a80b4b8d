#include "platform/buildengine/control/controller.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "platform/buildengine/control/contents.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/snapshot/native.h"
#include "platform/buildengine/snapshot/overlay.h"
#include "platform/buildengine/snapshot/stale.h"
#include "platform/buildengine/solver/solver.h"
#include "platform/buildengine/solver/sqlite_cache.h"
#include "platform/buildengine/source/digest_store.h"
#include "platform/buildengine/source/image.h"
#include "platform/buildengine/source/local.h"
#include "platform/buildengine/sqlite/db.h"
#include "platform/buildengine/worker/runc.h"
#include "platform/buildengine/worker/worker.h"
#include "platform/gocompat/base64.h"
#include "platform/slog/logger.h"

namespace platform::buildengine::control {

namespace {

class WorkerBackend final : public solver::Backend {
 public:
  explicit WorkerBackend(worker::Worker& w) : w_(w) {}
  errors::Result<std::string> ResolveSource(const definition::SourceOp& op, const session::Session& s) override {
    return w_.ResolveSource(op, s);
  }
  errors::Result<std::vector<std::string>> Exec(const definition::Vertex& v, const std::vector<std::string>& inputs,
                                                const session::Session& s,
                                                const std::function<void(int, std::string_view)>& output) override {
    return w_.Exec(v.op, inputs, worker::StepContext{&s, output});
  }

 private:
  worker::Worker& w_;
};

}  // namespace

std::string AutoSnapshotter(const std::string& state_dir) {
  if (ProbeOverlay(state_dir, snapshot::OverlayDriver::Kernel)) return "overlayfs";
  if (ProbeOverlay(state_dir, snapshot::OverlayDriver::Fuse)) return "fuse-overlayfs";
  return "native";
}

errors::Result<std::unique_ptr<snapshot::Snapshotter>> OpenSnapshotter(const std::string& name,
                                                                       const std::string& state_dir) {
  std::string n = name == "auto" ? AutoSnapshotter(state_dir) : name;
  std::string root = state_dir + "/snapshots/" + n;
  if (n == "native") {
    auto sn = snapshot::NativeSnapshotter::Open(root);
    if (!sn) return errors::Fail(sn.error());
    return std::unique_ptr<snapshot::Snapshotter>(std::move(*sn));
  }
  if (n == "overlayfs" || n == "fuse-overlayfs") {
    auto sn = snapshot::OverlaySnapshotter::Open(
        root, n == "overlayfs" ? snapshot::OverlayDriver::Kernel : snapshot::OverlayDriver::Fuse);
    if (!sn) return errors::Fail(sn.error());
    return std::unique_ptr<snapshot::Snapshotter>(std::move(*sn));
  }
  return errors::Fail(errors::Errorf("unknown snapshotter {}", name));
}

bool InUse(const std::string& state_dir) {
  if (snapshot::Held(state_dir)) return true;
  // Snapshotters hold their own directories too.
  auto names = fsutil::ReadDirNames(state_dir + "/snapshots");
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [&](const std::string& n) { return snapshot::Held(state_dir + "/snapshots/" + n); });
}

errors::Result<bool> WhileIdle(const std::string& state_dir, const std::function<errors::Status()>& fn) {
  bool busy = false;
  auto ran = snapshot::WhileUnheld(state_dir, [&]() -> errors::Status {
    // Snapshotters hold their own directories too.
    if (auto names = fsutil::ReadDirNames(state_dir + "/snapshots"))
      for (const auto& n : *names)
        if (snapshot::Held(state_dir + "/snapshots/" + n)) {
          busy = true;
          return {};
        }
    return fn();
  });
  if (!ran) return ran;
  return *ran && !busy;
}

/// The records of the database whose snapshots are all still there: a record whose snapshot (or
/// one it is laid over) is gone or damaged is dropped, and its step runs again.
class CheckedCache final : public solver::CacheStore {
 public:
  CheckedCache(solver::CacheStore& store, snapshot::Snapshotter& sn) : store_(store), sn_(sn) {}
  std::optional<std::vector<std::string>> Lookup(const std::string& key) override {
    auto r = store_.Lookup(key);
    if (!r) return r;
    for (const auto& name : *r)
      if (!name.empty() && !sn_.Exists(name)) {
        slog::Warn(
            "build engine: a cached result's snapshot is gone or damaged; running its step again",
            "snapshot", name, "key", key);
        store_.Remove(key);
        return std::nullopt;
      }
    return r;
  }
  using solver::CacheStore::Save;
  void Save(const std::string& key, std::vector<std::string> outputs, const std::string& vertex) override {
    store_.Save(key, std::move(outputs), vertex);
  }
  std::vector<solver::CacheRecord> Records() override { return store_.Records(); }
  void Clear() override { store_.Clear(); }
  void Remove(const std::string& key) override { store_.Remove(key); }

 private:
  solver::CacheStore& store_;
  snapshot::Snapshotter& sn_;
};

/// An entry of a cached snapshot that differs from what was recorded of it, is missing, or of
/// which nothing was recorded in a snapshot recorded whole.
struct Damage {
  std::string snapshot, path;
  /// Records (as ExportedFiles keeps them): want is "" where nothing was recorded; got is
  /// "missing", "a regular file" (one not read), or why the file could not be read.
  std::string want, got;
};

struct Controller::Impl {
  /// Released last: while it is held no other engine clears the directory under this one.
  std::optional<snapshot::DirHold> hold;
  Options opts;
  std::unique_ptr<snapshot::Snapshotter> snapshotter;
  /// Outlives the sources, which use it.
  std::unique_ptr<source::SQLiteDigestStore> digests;
  source::Manager sources;
  source::ImageSource* images = nullptr;
  std::unique_ptr<worker::RuncExecutor> executor;
  std::unique_ptr<worker::Worker> worker;
  std::unique_ptr<WorkerBackend> backend;
  std::unique_ptr<solver::SQLiteCache> store;
  std::unique_ptr<CheckedCache> cache;
  std::unique_ptr<ExportedFiles> exported;
  std::unique_ptr<History> history;
  std::unique_ptr<solver::Solver> solver;

  /// Solves hold it shared; a garbage collection exclusively.
  std::shared_mutex solving;
  std::mutex gc_mu;
  std::chrono::steady_clock::time_point last_gc{};
  std::map<std::string, uint64_t> usage;  // of committed (immutable) snapshots

  errors::Result<GcReport> Collect();
  /// Compares the snapshots the tree at root (the view of the committed snapshot result) is made
  /// of with what was recorded of them: every regular file the tree shows by its digest, and
  /// every entry of each snapshot's own folder by its presence (and, but for a regular file the
  /// tree does not show, what it is). Snapshots not recorded whole are recorded whole. Entries
  /// that differ, are missing, are not recorded in a snapshot recorded whole, or cannot be read
  /// go to damaged (then nothing is recorded).
  errors::Status CheckExport(const std::string& result, const std::string& root,
                             const session::CancelToken& cancel, std::vector<Damage>& damaged);
  /// Forgets the damaged snapshots: the records of results laid over them go (their steps run
  /// again), and so do the snapshots, unless another engine uses the directory. No solve may run.
  void Drop(const std::vector<Damage>& damaged, const definition::Definition& def);
};

namespace {

/// A tenth of the file system that holds dir, at least 2 GiB.
uint64_t DefaultGcBytes(const std::string& dir) {
  constexpr uint64_t kMin = uint64_t{2} << 30;
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) != 0) return kMin;
  return std::max(kMin, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize / 10);
}

/// open(path), or, when SQLite finds the file malformed, open of a new database in its place:
/// the damaged file is moved aside (while no other engine uses the directory), with a warning
/// that names both files.
template <class OpenFn>
auto OpenReplacingMalformed(snapshot::DirHold& hold, const std::string& path, std::string_view what,
                            OpenFn open) -> decltype(open(path)) {
  auto db = open(path);
  if (db || !errors::Is(db.error(), sqlite::ErrMalformed)) return db;
  std::string aside;
  auto moved = hold.Exclusively([&]() -> errors::Status {
    auto a = sqlite::MoveAside(path);
    if (!a) return errors::Fail(a.error());
    aside = *a;
    return {};
  });
  if (!moved) return errors::Fail(errors::Errorf("{}; {}", db.error(), moved.error()));
  if (!*moved) return db;  // another engine has it open: not replaced under it
  slog::Warn("build engine: a damaged database was moved aside; starting a new one", "database",
             what, "file", path, "moved_to", aside, "error", db.error());
  return open(path);
}

}  // namespace

errors::Result<GcReport> Controller::Impl::Collect() {
  GcReport report;
  auto records = store->Records();
  auto now = opts.gc_clock ? opts.gc_clock() : std::chrono::system_clock::now();
  std::vector<solver::CacheRecord> kept;
  for (auto& r : records) {
    if (opts.gc_max_age.count() > 0 && now - r.created > opts.gc_max_age) {
      store->Remove(r.key);
      ++report.records;
    } else {
      kept.push_back(std::move(r));
    }
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.created < b.created; });
  // A vertex's older results are superseded by its newest (its inputs or sources changed since).
  std::map<std::string, size_t> newest;
  for (size_t i = 0; i < kept.size(); ++i)
    if (!kept[i].vertex.empty()) newest[kept[i].vertex] = i;
  std::vector<solver::CacheRecord> current;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i].vertex.empty() && newest[kept[i].vertex] != i) {
      store->Remove(kept[i].key);
      ++report.records;
    } else {
      current.push_back(std::move(kept[i]));
    }
  }
  kept = std::move(current);

  std::map<std::string, std::string> parents;
  auto needed = [&](size_t from) -> errors::Result<std::set<std::string>> {
    std::set<std::string> out;
    for (size_t i = from; i < kept.size(); ++i)
      for (std::string n : kept[i].outputs)
        while (!n.empty() && out.insert(n).second) {
          if (!parents.contains(n)) {
            auto p = snapshotter->Parent(n);
            if (!p) return errors::Fail(p.error());
            parents[n] = *p;
          }
          n = parents[n];
        }
    return out;
  };
  auto names = snapshotter->List();
  if (!names) return errors::Fail(names.error());
  std::set<std::string> present(names->begin(), names->end());
  for (const auto& n : present) {
    if (usage.contains(n)) continue;
    // A damaged snapshot whose files are gone keeps nothing; it goes once no record needs it.
    auto u = snapshotter->Usage(n);
    usage[n] = u ? *u : 0;
  }
  uint64_t total = 0;
  for (const auto& n : present) total += usage[n];
  report.bytes_before = total;
  uint64_t limit = opts.gc_max_bytes ? opts.gc_max_bytes : DefaultGcBytes(opts.state_dir);

  // Snapshots no record needs go first; then the oldest records while the rest is over the bound.
  size_t from = 0;
  while (true) {
    auto keep = needed(from);
    if (!keep) return errors::Fail(keep.error());
    for (auto it = present.begin(); it != present.end();) {
      if (keep->contains(*it)) {
        ++it;
        continue;
      }
      if (auto st = snapshotter->Remove(*it); !st) return errors::Fail(st.error());
      total -= usage[*it];
      usage.erase(*it);
      ++report.snapshots;
      it = present.erase(it);
    }
    if (total <= limit || from == kept.size()) break;
    store->Remove(kept[from++].key);
    ++report.records;
  }
  report.bytes_after = total;
  std::vector<std::string> gone;
  for (auto& n : exported->Snapshots())
    if (!present.contains(n)) gone.push_back(std::move(n));
  exported->Remove(gone);
  return report;
}

errors::Status Controller::Impl::CheckExport(const std::string& result, const std::string& root,
                                             const session::CancelToken& cancel,
                                             std::vector<Damage>& damaged) {
  auto layers = snapshotter->Layers(result);
  if (!layers) return errors::Fail(layers.error());
  const size_t n = layers->size();
  // Every entry of each snapshot's own folder. A regular file's record is its digest, taken
  // below where it is needed; any other entry's is taken here.
  struct Entry {
    std::string record;      // "" for a regular file not read
    bool file = false;       // a regular file
    bool unreadable = false; // a regular file whose reading failed: record says why
  };
  std::vector<std::map<std::string, Entry>> own(n);
  // Which snapshot holds each regular file the export may show: the first (topmost) that has it.
  std::map<std::string, size_t> holder;
  for (size_t i = 0; i < n; ++i) {
    const std::string& dir = (*layers)[i].dir;
    auto st = fsutil::Walk(
        dir, [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
          Entry e;
          if (S_ISREG(st.st_mode)) {
            e.file = true;
            holder.try_emplace(rel, i);
          } else {
            auto r = EntryRecord(dir + "/" + rel, st);
            if (!r) return errors::Fail(r.error());
            e.record = std::move(*r);
          }
          own[i].emplace(rel, std::move(e));
          return fsutil::WalkAction::Continue;
        });
    if (!st) return errors::Fail(errors::Errorf("export: {}", st.error()));
  }
  // The regular files the export shows are read where the export reads them.
  auto walked = fsutil::Walk(
      root,
      [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
        if (!S_ISREG(st.st_mode)) return fsutil::WalkAction::Continue;
        auto h = holder.find(rel);
        if (h == holder.end())
          return fsutil::WalkAction::Continue;  // no snapshot holds it as a file of its own
        auto got = FileDigest(root + "/" + rel, cancel);
        if (!got && errors::Is(got.error(), session::ErrCancelled()))
          return errors::Fail(got.error());
        Entry& e = own[h->second].at(rel);
        e.unreadable = !got;
        e.record = got ? std::move(*got) : got.error().Message();
        return fsutil::WalkAction::Continue;
      });
  if (!walked) return errors::Fail(walked.error());

  // A snapshot recorded whole must hold what was recorded and nothing else, whatever this export
  // shows of it: a file hidden here by a snapshot above may be shown by another result laid
  // over the same snapshot. One not recorded whole (never exported, or recorded by an engine
  // that recorded only what its exports showed) is recorded whole now.
  std::vector<std::optional<std::map<std::string, std::string>>> fresh(n);
  for (size_t i = 0; i < n; ++i) {
    const snapshot::Layer& layer = (*layers)[i];
    auto known = exported->Get(layer.name);
    if (!known) {
      slog::Warn(
          "build engine: what was recorded of a cached snapshot cannot be read; its files are "
          "exported unchecked",
          "snapshot", layer.name, "error", known.error());
      continue;
    }
    const auto& recorded = known->entries;
    auto damage = [&](const std::string& rel, std::string want, std::string got) {
      damaged.push_back({layer.name, rel, std::move(want), std::move(got)});
    };
    for (const auto& [rel, want] : recorded)
      if (!own[i].contains(rel)) damage(rel, want, "missing");
    std::map<std::string, std::string> add;
    for (auto& [rel, e] : own[i]) {
      auto want = recorded.find(rel);
      const bool unread = e.file && !e.unreadable && e.record.empty();
      if (e.unreadable) {
        damage(rel, want == recorded.end() ? "" : want->second, e.record);
      } else if (want != recorded.end()) {
        // A file this export does not show needs only to be a file still.
        if (unread ? !IsFileDigest(want->second) : e.record != want->second)
          damage(rel, want->second, unread ? "a regular file" : e.record);
      } else if (known->whole) {
        damage(rel, "", unread ? "a regular file" : e.record);
      } else {
        if (unread) {
          auto got = FileDigest(layer.dir + "/" + rel, cancel);
          if (!got && errors::Is(got.error(), session::ErrCancelled()))
            return errors::Fail(got.error());
          if (!got) {
            damage(rel, "", got.error().Message());
            continue;
          }
          e.record = std::move(*got);
        }
        add.emplace(rel, e.record);
      }
    }
    if (!known->whole) fresh[i] = std::move(add);
  }
  if (!damaged.empty()) return {};
  for (size_t i = 0; i < n; ++i)
    if (fresh[i])
      if (auto st = exported->PutWhole((*layers)[i].name, *fresh[i]); !st)
        slog::Warn("build engine: could not record the exported files", "snapshot",
                   (*layers)[i].name, "error", st.error());
  return {};
}

void Controller::Impl::Drop(const std::vector<Damage>& damaged, const definition::Definition& def) {
  std::set<std::string> bad;
  for (const auto& d : damaged) bad.insert(d.snapshot);
  std::map<std::string, bool> over;  // snapshot -> laid over a bad one (or one itself)
  auto laid_over_bad = [&](const std::string& name) {
    std::vector<std::string> path;
    std::string n = name;
    bool found = false;
    while (!n.empty()) {
      if (auto it = over.find(n); it != over.end()) {
        found = it->second;
        break;
      }
      if (bad.contains(n)) {
        found = true;
        break;
      }
      path.push_back(n);
      auto p = snapshotter->Parent(n);
      if (!p || path.size() > 4096) break;
      n = *p;
    }
    for (const auto& p : path) over[p] = found;
    return found;
  };
  auto records = store->Records();
  for (const auto& d : damaged) {
    std::string step;
    for (const auto& r : records)
      if (std::find(r.outputs.begin(), r.outputs.end(), d.snapshot) != r.outputs.end()) {
        const definition::Vertex* v = r.vertex.empty() ? nullptr : def.Find(r.vertex);
        step = v ? v->name : r.vertex;
      }
    slog::Warn(
        "build engine: a cached file differs from what its step made; running the step again",
        "file", d.path, "step", step, "snapshot", d.snapshot, "want",
        d.want.empty() ? "nothing recorded" : d.want, "got", d.got);
  }
  for (const auto& r : records)
    if (std::any_of(r.outputs.begin(), r.outputs.end(),
                    [&](const std::string& out) { return !out.empty() && laid_over_bad(out); }))
      store->Remove(r.key);
  (void)hold->Exclusively([&]() -> errors::Status {
    for (const auto& n : bad) {
      (void)snapshotter->Remove(n);
      usage.erase(n);
    }
    return {};
  });
  exported->Remove(std::vector<std::string>(bad.begin(), bad.end()));
}

Controller::Controller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Controller::~Controller() = default;

errors::Result<std::unique_ptr<Controller>> Controller::Open(const Options& opts) {
  if (opts.state_dir.empty()) return errors::Fail(errors::New("build engine: state directory is required"));
  std::error_code ec;
  std::filesystem::create_directories(opts.state_dir, ec);
  if (ec) return errors::Fail(errors::Errorf("build engine: create state dir: {}", ec.message()));
  chmod(opts.state_dir.c_str(), 0700);

  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->executor = std::make_unique<worker::RuncExecutor>(opts.runc, opts.state_dir + "/executor");
  // The first engine on the directory clears what an engine that was killed left behind.
  auto hold = snapshot::DirHold::Take(opts.state_dir, [&]() -> errors::Status {
    if (auto st = impl->executor->Recover(); !st) return st;
    if (auto st = snapshot::UnmountBelow(opts.state_dir); !st) return st;
    // Scratch directories go with their parent, made again below.
    return fsutil::RemoveAll(opts.state_dir + "/tmp");
  });
  if (!hold) return errors::Fail(errors::Errorf("build engine: recover {}: {}", opts.state_dir, hold.error()));
  impl->hold.emplace(std::move(*hold));
  // Made once the directory is held: a clear that this engine waited for removed it.
  std::filesystem::create_directories(opts.state_dir + "/tmp", ec);
  if (ec) return errors::Fail(errors::Errorf("build engine: create state dir: {}", ec.message()));
  auto sn = OpenSnapshotter(opts.snapshotter, opts.state_dir);
  if (!sn) return errors::Fail(errors::Errorf("build engine: {}", sn.error()));
  impl->snapshotter = std::move(*sn);
  // Both databases can be made again: the cache is rebuilt by the solves, the history only tells
  // what ran. One that SQLite finds malformed is moved aside instead of stopping every engine.
  const std::string cache_db = opts.state_dir + "/cache.db";
  auto store =
      OpenReplacingMalformed(*impl->hold, cache_db, "cache store",
                             [](const std::string& p) { return solver::SQLiteCache::Open(p); });
  if (!store) return errors::Fail(errors::Errorf("cache store: {}", store.error()));
  impl->store = std::move(*store);
  impl->cache = std::make_unique<CheckedCache>(*impl->store, *impl->snapshotter);
  auto history = OpenReplacingMalformed(*impl->hold, opts.state_dir + "/history.db", "history db",
                                        [](const std::string& p) { return History::Open(p); });
  if (!history) return errors::Fail(errors::Errorf("history db: {}", history.error()));
  impl->history = std::move(*history);

  auto digests = source::SQLiteDigestStore::Open(cache_db);
  if (!digests) return errors::Fail(errors::Errorf("cache store: {}", digests.error()));
  impl->digests = std::move(*digests);
  auto exported = ExportedFiles::Open(cache_db);
  if (!exported) return errors::Fail(errors::Errorf("cache store: {}", exported.error()));
  impl->exported = std::move(*exported);
  impl->sources.Register(std::make_unique<source::LocalSource>(opts.state_dir + "/tmp", impl->digests.get()));
  auto images = source::ImageSource::Open(opts.state_dir + "/content", opts.state_dir + "/tmp", opts.registry);
  if (!images) return errors::Fail(errors::Errorf("build engine: {}", images.error()));
  impl->images = images->get();
  impl->sources.Register(std::move(*images));
  impl->worker = std::make_unique<worker::Worker>(*impl->snapshotter, impl->sources, *impl->executor, opts.state_dir + "/tmp");
  impl->backend = std::make_unique<WorkerBackend>(*impl->worker);
  impl->solver = std::make_unique<solver::Solver>(*impl->backend, *impl->cache, opts.parallelism);
  auto c = std::unique_ptr<Controller>(new Controller(std::move(impl)));
  // A failed collection leaves more on disk than it should; the engine works all the same.
  (void)c->CollectGarbage();
  return c;
}

errors::Result<std::optional<GcReport>> Controller::CollectGarbage() {
  std::lock_guard gc(impl_->gc_mu);
  std::unique_lock solving(impl_->solving, std::try_to_lock);
  if (!solving.owns_lock()) return std::optional<GcReport>();
  impl_->last_gc = std::chrono::steady_clock::now();
  std::optional<GcReport> report;
  auto ran = impl_->hold->Exclusively([&]() -> errors::Status {
    auto r = impl_->Collect();
    if (!r) return errors::Fail(r.error());
    report = *r;
    return {};
  });
  if (!ran) return errors::Fail(errors::Errorf("garbage collection: {}", ran.error()));
  return report;
}

errors::Result<SolveResponse> Controller::Solve(const definition::Definition& def,
                                                const std::vector<exporter::Entry>& exports, const session::Session& s) {
  std::vector<Damage> damaged;
  auto response = SolveLocked(def, exports, s, damaged);
  if (!damaged.empty()) {
    // Cached files that changed since their steps made them: those steps run again, once.
    {
      std::lock_guard gc(impl_->gc_mu);
      std::unique_lock solving(impl_->solving);
      impl_->Drop(damaged, def);
    }
    damaged.clear();
    response = SolveLocked(def, exports, s, damaged);
    if (!damaged.empty())
      response = errors::Fail(
          errors::Errorf("export: {} of snapshot {} differs from what its step made ({}, want {})",
                         damaged[0].path, damaged[0].snapshot, damaged[0].got,
                         damaged[0].want.empty() ? "nothing recorded" : damaged[0].want));
  }
  if (std::chrono::steady_clock::now() - impl_->last_gc >= impl_->opts.gc_interval) (void)CollectGarbage();
  return response;
}

errors::Result<SolveResponse> Controller::SolveLocked(const definition::Definition& def,
                                                      const std::vector<exporter::Entry>& exports,
                                                      const session::Session& s,
                                                      std::vector<Damage>& damaged) {
  std::shared_lock solving(impl_->solving);
  HistoryRecord rec;
  rec.definition = definition::Sha256Digest(def.Dump());
  rec.started = std::chrono::system_clock::now();
  auto result = impl_->solver->Solve(def, s);
  rec.completed = std::chrono::system_clock::now();
  if (result) rec.result = *result;
  else rec.error = result.error().Message();
  // The history is for inspection: a solve does not fail for want of its row.
  (void)impl_->history->Add(rec);
  if (!result) return errors::Fail(result.error());
  SolveResponse resp;
  if (!exports.empty()) {
    std::string empty_dir;
    std::optional<snapshot::MountedTree> tree;
    std::string root;
    if (result->empty()) {
      empty_dir = impl_->opts.state_dir + "/tmp/export-empty-" + snapshot::NewKey();
      if (mkdir(empty_dir.c_str(), 0755) != 0) return errors::Fail(errors::Errorf("export: create {}", empty_dir));
      root = empty_dir;
    } else {
      auto mounts = impl_->snapshotter->View(*result);
      if (!mounts) return errors::Fail(mounts.error());
      auto t = snapshot::MountedTree::Mount(*mounts, impl_->opts.state_dir + "/tmp");
      if (!t) return errors::Fail(t.error());
      tree.emplace(std::move(*t));
      root = tree->Path();
      // Nothing leaves the engine before the cached files are known to be as their steps made them.
      if (auto st = impl_->CheckExport(*result, root, s.cancel, damaged); !st)
        return errors::Fail(st.error());
      if (!damaged.empty())
        return errors::Fail(errors::New("export: cached files differ from what their steps made"));
    }
    for (const auto& e : exports) {
      auto r = exporter::Export(root, e);
      if (!r) {
        if (!empty_dir.empty()) rmdir(empty_dir.c_str());
        return errors::Fail(r.error());
      }
      resp.exporter_response.insert(r->begin(), r->end());
    }
    if (!empty_dir.empty()) rmdir(empty_dir.c_str());
  }
  nlohmann::json info = {{"ops", def.OpsJSON()}};
  resp.exporter_response["containerimage.buildinfo"] =
      gocompat::Base64Encode(info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return resp;
}

errors::Result<ImageConfig> Controller::ResolveImageConfig(const std::string& ref, const std::string& mode) {
  auto img = impl_->images->ResolveImage(ref, mode);
  if (!img) return errors::Fail(img.error());
  return ImageConfig{img->config.env, img->config.working_dir, img->config.user};
}

errors::Status Controller::Prune() {
  std::lock_guard gc(impl_->gc_mu);
  std::unique_lock solving(impl_->solving);
  impl_->usage.clear();
  impl_->cache->Clear();
  impl_->exported->Clear();
  auto names = impl_->snapshotter->List();
  if (!names) return errors::Fail(names.error());
  for (const auto& n : *names)
    if (auto st = impl_->snapshotter->Remove(n); !st) return st;
  return {};
}

errors::Result<std::map<std::string, std::string>> Controller::CacheKeys(const definition::Definition& def,
                                                                        const session::Session& s) {
  return impl_->solver->CacheKeys(def, s);
}

solver::CacheStore& Controller::Cache() { return *impl_->cache; }

History& Controller::SolveHistory() { return *impl_->history; }

}  // namespace platform::buildengine::control
