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

/// An entry of a cached snapshot that differs from what was recorded of it, is missing, or of
/// which nothing was recorded in a snapshot recorded whole; or, with no path, a snapshot of
/// which no complete record can be read.
struct Damage {
  std::string snapshot, path;
  /// Records (as ExportedFiles keeps them): want is "" where nothing was recorded; got is
  /// "missing", "a regular file" (one not read), or why the file could not be read. Without a
  /// path, got says what is wrong with the snapshot's record.
  std::string want, got;
};

const errors::Error ErrDamagedState = errors::New("the build engine's state is damaged");

namespace {

/// What one solve knows of the snapshots it uses: those its steps made, and the cached ones it
/// found as they were recorded, need no other look; and the damage it found.
class SolveChecks final : public session::Attachable {
 public:
  /// The solve's, or null for a session of no solve of this controller.
  static SolveChecks* Of(const session::Session& s) {
    for (const auto& a : s.attachables)
      if (auto* c = dynamic_cast<SolveChecks*>(a.get())) return c;
    return nullptr;
  }

  std::mutex mu;
  std::set<std::string> made, sound;
  std::vector<Damage> damaged;
  /// Held while a snapshot is checked, so that a step that needs it too waits for the outcome.
  std::mutex checking;
};

class WorkerBackend final : public solver::Backend {
 public:
  /// check vouches for the cached snapshots a solve's steps are given; record records what a
  /// step made before its result is kept.
  using CheckFn = std::function<errors::Status(const std::vector<std::string>& snapshots,
                                               const session::Session& s)>;
  using RecordFn =
      std::function<errors::Status(const std::string& snapshot, const session::Session& s)>;
  WorkerBackend(worker::Worker& w, CheckFn check, RecordFn record)
      : w_(w), check_(std::move(check)), record_(std::move(record)) {}
  errors::Result<std::string> ResolveSource(const definition::SourceOp& op,
                                            const session::Session& s) override {
    return w_.ResolveSource(op, s);
  }
  bool ContentAddressed(const definition::SourceOp& op) override { return w_.ContentAddressed(op); }
  errors::Status CheckInputs(const std::vector<std::string>& snapshots,
                             const session::Session& s) override {
    return check_(snapshots, s);
  }
  errors::Result<std::vector<std::string>> Exec(
      const definition::Vertex& v, const std::vector<std::string>& inputs,
      const session::Session& s,
      const std::function<void(int, std::string_view)>& output) override {
    auto out = w_.Exec(v.op, inputs, worker::StepContext{&s, output});
    if (!out) return out;
    // A step whose snapshot cannot be recorded fails: unrecorded, it would never be trusted.
    for (const auto& o : *out)
      if (!o.empty())
        if (auto st = record_(o, s); !st) return errors::Fail(st.error());
    if (auto* checks = SolveChecks::Of(s)) {
      std::lock_guard lock(checks->mu);
      checks->made.insert(out->begin(), out->end());
    }
    return out;
  }

 private:
  worker::Worker& w_;
  CheckFn check_;
  RecordFn record_;
};

}  // namespace

std::string AutoSnapshotter(const std::string& state_dir) {
  if (ProbeOverlay(state_dir, snapshot::OverlayDriver::Kernel)) return "overlayfs";
  if (ProbeOverlay(state_dir, snapshot::OverlayDriver::Fuse)) return "fuse-overlayfs";
  return "native";
}

errors::Result<std::unique_ptr<snapshot::Snapshotter>> OpenSnapshotter(
    const std::string& name, const std::string& state_dir) {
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
  return std::any_of(names->begin(), names->end(), [&](const std::string& n) {
    return snapshot::Held(state_dir + "/snapshots/" + n);
  });
}

errors::Result<bool> WhileIdle(const std::string& state_dir,
                               const std::function<errors::Status()>& fn) {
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
  void Save(const std::string& key, std::vector<std::string> outputs,
            const std::string& vertex) override {
    store_.Save(key, std::move(outputs), vertex);
  }
  std::vector<solver::CacheRecord> Records() override { return store_.Records(); }
  void Clear() override { store_.Clear(); }
  void Remove(const std::string& key) override { store_.Remove(key); }

 private:
  solver::CacheStore& store_;
  snapshot::Snapshotter& sn_;
};

struct Controller::Impl {
  /// Released last: while it is held no other engine clears the directory under this one.
  std::optional<snapshot::DirHold> hold;
  Options opts;
  std::unique_ptr<snapshot::Snapshotter> snapshotter;
  /// Outlive the sources, which use them.
  std::unique_ptr<source::SQLiteDigestStore> digests;
  struct LayerChecks;
  std::unique_ptr<LayerChecks> layer_checks;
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
  /// Compares the snapshots of layers (a tree's, topmost first) with what was recorded of them:
  /// every entry of each snapshot's own folder by its presence, what it is and its attributes
  /// (mode, owner, extended attributes), and each regular file by its digest where it is read:
  /// through root, the tree the snapshots make, when root is given (a file the tree does not show
  /// needs only to be a file still), else in the snapshot's own folder. Entries that differ, are
  /// missing, are not recorded, or cannot be read, and snapshots of which no complete record can be
  /// read, go to damaged. With record, the snapshots are recorded whole as they are instead (unless
  /// an entry cannot be read). Snapshots in skip (found as recorded, or recorded, by this solve)
  /// are not compared.
  errors::Status CheckLayers(const std::vector<snapshot::Layer>& layers, const std::string& root,
                             const session::CancelToken& cancel, std::vector<Damage>& damaged,
                             bool record = false, const std::set<std::string>& skip = {});
  /// CheckLayers of the snapshots the tree at root (the view of the committed snapshot result)
  /// is made of.
  errors::Status CheckExport(const std::string& result, const std::string& root,
                             const session::CancelToken& cancel, std::vector<Damage>& damaged,
                             const std::set<std::string>& skip);
  /// Before the solve of s uses the cached snapshot name: CheckLayers of it and of what it is
  /// laid over (only its own files with own_only), each once a solve; snapshots its steps made
  /// pass. Damage goes to the solve's checks and fails the call.
  errors::Status CheckUse(const std::string& name, const session::Session& s, bool own_only);
  /// Records the own files of the committed snapshot name whole, as they are now.
  errors::Status Record(const std::string& name, const session::CancelToken& cancel);
  /// Record of a snapshot a step has just made, unless it is recorded whole (an image layer
  /// unpacked or checked by the step).
  errors::Status RecordMade(const std::string& name, const session::CancelToken& cancel);
  /// Forgets the damaged snapshots: the records of results laid over them go (their steps run
  /// again), and so do the snapshots, unless another engine uses the directory. No solve may run.
  void Drop(const std::vector<Damage>& damaged, const definition::Definition& def);
};

/// The image source's unpacked layers, recorded and checked as the steps' snapshots are.
struct Controller::Impl::LayerChecks final : source::LayerRecords {
  explicit LayerChecks(Impl& impl) : impl(impl) {}
  errors::Status Record(const std::string& name, const session::Session& s) override {
    return impl.Record(name, s.cancel);
  }
  errors::Status Check(const std::string& name, const session::Session& s) override {
    return impl.CheckUse(name, s, true);
  }
  Impl& impl;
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
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.created < b.created; });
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
                                             std::vector<Damage>& damaged,
                                             const std::set<std::string>& skip) {
  auto layers = snapshotter->Layers(result);
  if (!layers) return errors::Fail(layers.error());
  return CheckLayers(*layers, root, cancel, damaged, false, skip);
}

errors::Status Controller::Impl::CheckLayers(const std::vector<snapshot::Layer>& layers,
                                             const std::string& root,
                                             const session::CancelToken& cancel,
                                             std::vector<Damage>& damaged, bool record,
                                             const std::set<std::string>& skip) {
  const size_t n = layers.size();
  const size_t damaged_before = damaged.size();
  // Every entry of each snapshot's own folder. A regular file's record is its digest, taken
  // below where it is needed; any other entry's is taken here.
  struct Entry {
    std::string record;       // "" for a regular file not read
    std::string attributes;   // its EntryAttributes
    bool file = false;        // a regular file
    bool unreadable = false;  // a regular file whose reading failed: record says why
    /// The whole record of one read (or not a regular file).
    std::string Whole() const { return WithAttributes(record, attributes); }
  };
  std::vector<std::map<std::string, Entry>> own(n);
  std::vector<bool> skipped(n);
  for (size_t i = 0; i < n; ++i) skipped[i] = !record && skip.contains(layers[i].name);
  // Which snapshot holds each regular file the tree may show: the first (topmost) that has it.
  std::map<std::string, size_t> holder;
  for (size_t i = 0; i < n; ++i) {
    const std::string& dir = layers[i].dir;
    auto st = fsutil::Walk(
        dir,
        [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
          Entry e;
          if (!skipped[i]) {
            auto attributes = EntryAttributes(dir + "/" + rel, st);
            if (!attributes) return errors::Fail(attributes.error());
            e.attributes = std::move(*attributes);
          }
          if (S_ISREG(st.st_mode)) {
            e.file = true;
            if (skipped[i]) {
              // Not compared; a file it holds hides those of the snapshots below all the same.
              if (!root.empty()) holder.try_emplace(rel, i);
            } else if (root.empty()) {
              // No tree to read it through: read where the snapshot keeps it.
              auto got = FileDigest(dir + "/" + rel, cancel);
              if (!got && errors::Is(got.error(), session::ErrCancelled()))
                return errors::Fail(got.error());
              e.unreadable = !got;
              e.record = got ? std::move(*got) : got.error().Message();
            } else {
              holder.try_emplace(rel, i);
            }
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
  // The regular files the tree shows are read where the tree's readers read them.
  if (!root.empty()) {
    auto walked = fsutil::Walk(
        root,
        [&](const std::string& rel, const struct stat& st) -> errors::Result<fsutil::WalkAction> {
          if (!S_ISREG(st.st_mode)) return fsutil::WalkAction::Continue;
          auto h = holder.find(rel);
          if (h == holder.end() || skipped[h->second])
            return fsutil::WalkAction::Continue;  // no snapshot to compare holds it as its own
          auto got = FileDigest(root + "/" + rel, cancel);
          if (!got && errors::Is(got.error(), session::ErrCancelled()))
            return errors::Fail(got.error());
          Entry& e = own[h->second].at(rel);
          e.unreadable = !got;
          e.record = got ? std::move(*got) : got.error().Message();
          return fsutil::WalkAction::Continue;
        });
    if (!walked) return errors::Fail(walked.error());
  }

  // A snapshot recorded whole must hold what was recorded and nothing else, whatever the tree
  // shows of it: a file hidden here by a snapshot above may be shown by another result laid over
  // the same snapshot. Of any other (an older engine's, or one whose record was removed or
  // altered) nothing is trusted: its step runs again.
  using State = SnapshotRecord::State;
  std::vector<std::optional<std::map<std::string, std::string>>> fresh(n);
  for (size_t i = 0; i < n; ++i) {
    const snapshot::Layer& layer = layers[i];
    auto damage = [&](const std::string& rel, std::string want, std::string got) {
      damaged.push_back({layer.name, rel, std::move(want), std::move(got)});
    };
    if (skipped[i]) continue;
    if (record) {
      std::map<std::string, std::string> add;
      for (auto& [rel, e] : own[i])
        if (e.unreadable)
          damage(rel, "", e.record);
        else
          add.emplace(rel, e.Whole());
      fresh[i] = std::move(add);
      continue;
    }
    auto known = exported->Get(layer.name);
    if (!known) {
      damaged.push_back({layer.name, "", "", "cannot be read: " + known.error().Message()});
      continue;
    }
    if (known->state != State::kWhole) {
      damaged.push_back({layer.name, "", "",
                         known->state == State::kNone
                             ? "nothing recorded"
                             : "its entries are not those its mark counts and digests"});
      continue;
    }
    const auto& recorded = known->entries;
    for (const auto& [rel, want] : recorded)
      if (!own[i].contains(rel)) damage(rel, want, "missing");
    for (auto& [rel, e] : own[i]) {
      auto want = recorded.find(rel);
      const bool unread = e.file && !e.unreadable && e.record.empty();
      if (e.unreadable)
        damage(rel, want == recorded.end() ? "" : want->second, e.record);
      else if (want == recorded.end())
        damage(rel, "", unread ? WithAttributes("a regular file", e.attributes) : e.Whole());
      // A file the tree does not show needs only to be a file of the same attributes still.
      else if (unread ? !IsFileWith(want->second, e.attributes) : e.Whole() != want->second)
        damage(rel, want->second,
               unread ? WithAttributes("a regular file", e.attributes) : e.Whole());
    }
  }
  if (damaged.size() != damaged_before) return {};
  for (size_t i = 0; i < n; ++i)
    if (fresh[i])
      if (auto st = exported->PutWhole(layers[i].name, *fresh[i]); !st) return st;
  return {};
}

namespace {

const errors::Error& ErrCachedFilesDiffer() {
  static const errors::Error err = errors::New("cached files differ from what their steps made");
  return err;
}

/// err, matching ErrDamagedState too unless the solve was cancelled.
errors::Error StateError(const errors::Error& err) {
  if (errors::Is(err, session::ErrCancelled()) || errors::Is(err, ErrDamagedState)) return err;
  return errors::WrapWith(err.Message(), {err, ErrDamagedState});
}

}  // namespace

errors::Status Controller::Impl::CheckUse(const std::string& name, const session::Session& s,
                                          bool own_only) {
  auto* checks = SolveChecks::Of(s);
  if (!checks) return {};
  std::lock_guard checking(checks->checking);
  auto known = [&](const std::string& n) {
    std::lock_guard lock(checks->mu);
    return checks->made.contains(n) || checks->sound.contains(n);
  };
  if (known(name)) return {};
  auto layers = snapshotter->Layers(name);
  if (!layers)
    return errors::Fail(StateError(errors::Errorf("cached snapshot {}: {}", name, layers.error())));
  std::vector<snapshot::Layer> unchecked;
  for (const auto& l : *layers) {
    if (!known(l.name)) unchecked.push_back(l);
    if (own_only) break;
  }
  std::vector<Damage> found;
  if (auto st = CheckLayers(unchecked, "", s.cancel, found); !st)
    return errors::Fail(StateError(st.error()));
  std::lock_guard lock(checks->mu);
  if (!found.empty()) {
    checks->damaged.insert(checks->damaged.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
    return errors::Fail(ErrCachedFilesDiffer());
  }
  checks->sound.insert(name);
  for (const auto& l : unchecked) checks->sound.insert(l.name);
  return {};
}

errors::Status Controller::Impl::Record(const std::string& name,
                                        const session::CancelToken& cancel) {
  auto layers = snapshotter->Layers(name);
  if (!layers) return errors::Fail(layers.error());
  if (layers->empty()) return errors::Fail(errors::Errorf("snapshot {} has no folder", name));
  std::vector<Damage> found;
  if (auto st = CheckLayers({layers->front()}, "", cancel, found, true); !st)
    return errors::Fail(errors::Errorf("record snapshot {}: {}", name, st.error()));
  if (!found.empty())
    return errors::Fail(
        errors::Errorf("record snapshot {}: {}: {}", name, found[0].path, found[0].got));
  return {};
}

errors::Status Controller::Impl::RecordMade(const std::string& name,
                                            const session::CancelToken& cancel) {
  if (auto known = exported->Get(name); known && known->state == SnapshotRecord::State::kWhole)
    return {};
  if (auto st = Record(name, cancel); !st) return errors::Fail(StateError(st.error()));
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
  // One warning per snapshot, with its first damaged entries and how many there are.
  std::map<std::string, std::string> steps;  // snapshot -> the step whose result it is
  for (const auto& r : records)
    for (const auto& out : r.outputs)
      if (bad.contains(out)) {
        const definition::Vertex* v = r.vertex.empty() ? nullptr : def.Find(r.vertex);
        steps[out] = v ? v->name : r.vertex;
      }
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Damage*>> by_snapshot;
  for (const auto& d : damaged) {
    auto& list = by_snapshot[d.snapshot];
    if (list.empty()) order.push_back(d.snapshot);
    list.push_back(&d);
  }
  constexpr size_t kNamed = 5;
  for (const auto& name : order) {
    const auto& list = by_snapshot[name];
    const Damage& d = *list.front();
    const bool layer = source::IsLayerSnapshot(name);
    if (d.path.empty()) {
      if (layer)
        slog::Warn(
            "build engine: what was recorded of an unpacked image layer is missing or cannot be "
            "read; unpacking it again",
            "layer", name, "record", d.got);
      else
        slog::Warn(
            "build engine: what was recorded of a cached snapshot is missing or cannot be read; "
            "running its step again",
            "step", steps[name], "snapshot", name, "record", d.got);
      continue;
    }
    std::string first;
    for (size_t i = 0; i < list.size() && i < kNamed; ++i) first += (i ? ", " : "") + list[i]->path;
    const std::string want = d.want.empty() ? "nothing recorded" : d.want;
    if (layer)
      slog::Warn(
          "build engine: an unpacked image layer differs from what its blob holds; unpacking it "
          "again",
          "file", d.path, "layer", name, "want", want, "got", d.got, "files", list.size(), "first",
          first);
    else
      slog::Warn(
          "build engine: a cached file differs from what its step made; running the step again",
          "file", d.path, "step", steps[name], "snapshot", name, "want", want, "got", d.got,
          "files", list.size(), "first", first);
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
  if (opts.state_dir.empty())
    return errors::Fail(errors::New("build engine: state directory is required"));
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
  if (!hold)
    return errors::Fail(
        errors::Errorf("build engine: recover {}: {}", opts.state_dir, hold.error()));
  impl->hold.emplace(std::move(*hold));
  // Made once the directory is held: a clear that this engine waited for removed it.
  std::filesystem::create_directories(opts.state_dir + "/tmp", ec);
  if (ec) return errors::Fail(errors::Errorf("build engine: create state dir: {}", ec.message()));
  auto sn = OpenSnapshotter(opts.snapshotter, opts.state_dir);
  if (!sn) return errors::Fail(errors::Errorf("build engine: {}", sn.error()));
  impl->snapshotter = std::move(*sn);
  // Both databases can be made again: the cache is rebuilt by the solves, the history only tells
  // what ran. One that SQLite finds malformed, or one of whose tables has another shape, is moved
  // aside instead of stopping every engine. The cache database holds the cache records, the
  // local files' digests and the snapshots' records: all of them are opened before any is used,
  // so that it is moved aside whichever of them finds it damaged.
  const std::string cache_db = opts.state_dir + "/cache.db";
  struct CacheDb {
    std::unique_ptr<solver::SQLiteCache> store;
    std::unique_ptr<source::SQLiteDigestStore> digests;
    std::unique_ptr<ExportedFiles> exported;
  };
  auto cache = OpenReplacingMalformed(*impl->hold, cache_db, "cache store",
                                      [](const std::string& p) -> errors::Result<CacheDb> {
                                        CacheDb db;
                                        auto store = solver::SQLiteCache::Open(p);
                                        if (!store) return errors::Fail(store.error());
                                        db.store = std::move(*store);
                                        auto digests = source::SQLiteDigestStore::Open(p);
                                        if (!digests) return errors::Fail(digests.error());
                                        db.digests = std::move(*digests);
                                        auto exported = ExportedFiles::Open(p);
                                        if (!exported) return errors::Fail(exported.error());
                                        db.exported = std::move(*exported);
                                        return db;
                                      });
  if (!cache) return errors::Fail(errors::Errorf("cache store: {}", cache.error()));
  impl->store = std::move(cache->store);
  impl->digests = std::move(cache->digests);
  impl->exported = std::move(cache->exported);
  impl->cache = std::make_unique<CheckedCache>(*impl->store, *impl->snapshotter);
  auto history = OpenReplacingMalformed(*impl->hold, opts.state_dir + "/history.db", "history db",
                                        [](const std::string& p) { return History::Open(p); });
  if (!history) return errors::Fail(errors::Errorf("history db: {}", history.error()));
  impl->history = std::move(*history);

  impl->layer_checks = std::make_unique<Impl::LayerChecks>(*impl);
  impl->sources.Register(
      std::make_unique<source::LocalSource>(opts.state_dir + "/tmp", impl->digests.get()));
  auto images = source::ImageSource::Open(opts.state_dir + "/content", opts.state_dir + "/tmp",
                                          opts.registry, impl->layer_checks.get());
  if (!images) return errors::Fail(errors::Errorf("build engine: {}", images.error()));
  impl->images = images->get();
  impl->sources.Register(std::move(*images));
  impl->worker = std::make_unique<worker::Worker>(*impl->snapshotter, impl->sources,
                                                  *impl->executor, opts.state_dir + "/tmp");
  impl->backend = std::make_unique<WorkerBackend>(
      *impl->worker,
      [i = impl.get()](const std::vector<std::string>& snapshots, const session::Session& s) {
        // Each is looked at, so that one round finds all the damage the steps would build on.
        errors::Status first;
        for (const auto& name : snapshots)
          if (auto st = i->CheckUse(name, s, false); !st) {
            if (!errors::Is(st.error(), ErrCachedFilesDiffer())) return st;
            if (first) first = st;
          }
        return first;
      },
      [i = impl.get()](const std::string& snapshot, const session::Session& s) {
        return i->RecordMade(snapshot, s.cancel);
      });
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

namespace {

/// The error of a solve that found d still damaged after the steps it needs ran again.
errors::Error StillDamaged(const Damage& d) {
  if (d.path.empty())
    return StateError(errors::Errorf("build engine: what was recorded of snapshot {} {}",
                                     d.snapshot,
                                     d.got == "nothing recorded" ? "is missing" : d.got));
  return StateError(
      errors::Errorf("export: {} of snapshot {} differs from what its step made ({}, want {})",
                     d.path, d.snapshot, d.got, d.want.empty() ? "nothing recorded" : d.want));
}

}  // namespace

errors::Result<SolveResponse> Controller::Solve(const definition::Definition& def,
                                                const std::vector<exporter::Entry>& exports,
                                                const session::Session& s) {
  // Cached snapshots found damaged (files changed, gone or added since their steps made them, or
  // no complete record of them) are dropped and their steps run again. Damage can show in turn:
  // the copy a bake reads found damaged, then the image layer it is made from, once the copy is
  // made again. Each round must heal snapshots the state held before: one found damaged again
  // after its drop, or one this solve made (records that cannot be read or kept), or more rounds
  // than any chain of uses needs, fails the solve.
  constexpr int kMaxRounds = 8;
  std::vector<Damage> damaged;
  std::set<std::string> made, dropped;
  auto response = SolveLocked(def, exports, s, damaged, made);
  for (int round = 1; !damaged.empty(); ++round) {
    auto hopeless = std::find_if(damaged.begin(), damaged.end(), [&](const Damage& d) {
      return dropped.contains(d.snapshot) || made.contains(d.snapshot);
    });
    if (hopeless != damaged.end() || round > kMaxRounds) {
      response = errors::Fail(StillDamaged(hopeless != damaged.end() ? *hopeless : damaged[0]));
      break;
    }
    for (const auto& d : damaged) dropped.insert(d.snapshot);
    {
      std::lock_guard gc(impl_->gc_mu);
      std::unique_lock solving(impl_->solving);
      impl_->Drop(damaged, def);
    }
    damaged.clear();
    response = SolveLocked(def, exports, s, damaged, made);
  }
  if (std::chrono::steady_clock::now() - impl_->last_gc >= impl_->opts.gc_interval)
    (void)CollectGarbage();
  return response;
}

errors::Result<SolveResponse> Controller::SolveLocked(const definition::Definition& def,
                                                      const std::vector<exporter::Entry>& exports,
                                                      const session::Session& s,
                                                      std::vector<Damage>& damaged,
                                                      std::set<std::string>& made) {
  std::shared_lock solving(impl_->solving);
  HistoryRecord rec;
  rec.definition = definition::Sha256Digest(def.Dump());
  rec.started = std::chrono::system_clock::now();
  // The steps check the cached snapshots they are given, and note what they made, here.
  auto checks = std::make_shared<SolveChecks>();
  session::Session checked = s;
  checked.attachables.push_back(checks);
  auto result = impl_->solver->Solve(def, checked);
  {
    std::lock_guard lock(checks->mu);
    damaged = std::move(checks->damaged);
    made.insert(checks->made.begin(), checks->made.end());
  }
  rec.completed = std::chrono::system_clock::now();
  if (result)
    rec.result = *result;
  else
    rec.error = result.error().Message();
  // The history is for inspection: a solve does not fail for want of its row.
  (void)impl_->history->Add(rec);
  if (!result && s.cancel.Cancelled()) {
    damaged.clear();  // stopped: nothing runs again
    return errors::Fail(result.error());
  }
  if (!damaged.empty()) return errors::Fail(ErrCachedFilesDiffer());
  if (!result) return errors::Fail(result.error());
  SolveResponse resp;
  if (!exports.empty()) {
    std::string empty_dir;
    std::optional<snapshot::MountedTree> tree;
    std::string root;
    if (result->empty()) {
      empty_dir = impl_->opts.state_dir + "/tmp/export-empty-" + snapshot::NewKey();
      if (mkdir(empty_dir.c_str(), 0755) != 0)
        return errors::Fail(errors::Errorf("export: create {}", empty_dir));
      root = empty_dir;
    } else {
      auto mounts = impl_->snapshotter->View(*result);
      if (!mounts) return errors::Fail(mounts.error());
      auto t = snapshot::MountedTree::Mount(*mounts, impl_->opts.state_dir + "/tmp");
      if (!t) return errors::Fail(t.error());
      tree.emplace(std::move(*t));
      root = tree->Path();
      // Nothing leaves the engine before the cached files are known to be as their steps made them.
      // What this solve made was recorded as its steps made it; what it found as recorded needs
      // no second look.
      std::set<std::string> skip;
      {
        std::lock_guard lock(checks->mu);
        skip = checks->made;
        skip.insert(checks->sound.begin(), checks->sound.end());
      }
      if (auto st = impl_->CheckExport(*result, root, s.cancel, damaged, skip); !st)
        return errors::Fail(StateError(st.error()));
      if (!damaged.empty()) return errors::Fail(ErrCachedFilesDiffer());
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

errors::Result<ImageConfig> Controller::ResolveImageConfig(const std::string& ref,
                                                           const std::string& mode) {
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

errors::Result<std::map<std::string, std::string>> Controller::CacheKeys(
    const definition::Definition& def, const session::Session& s) {
  return impl_->solver->CacheKeys(def, s);
}

solver::CacheStore& Controller::Cache() { return *impl_->cache; }

History& Controller::SolveHistory() { return *impl_->history; }

}  // namespace platform::buildengine::control
