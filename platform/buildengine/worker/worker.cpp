/*
 * Carries out one build op and returns the names of the snapshots it produced. Exec checks the op,
 * then loads a source through its manager or hands over to ExecRun, ExecFile or ExecMerge. Those
 * three share one scheme: prepare an active snapshot on a parent, mount it below the scratch
 * directory, change it, unmount it and commit it under a new name. Actives tracks the keys not yet
 * committed, so a return on error drops the half-made snapshots.
 */
#include "platform/buildengine/worker/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/worker/fileop.h"
#include "platform/buildengine/worker/user.h"

namespace platform::buildengine::worker {

// Status 2 without output reads "exit status 2"; with output, the kept lines follow, each on its
// own line and indented by two spaces.
std::string ExitError::Message() const {
  std::string m = fmt::format("exit status {}", status_);
  if (!last_lines_.empty()) {
    m += "; last output:";
    for (const auto& l : last_lines_) m += "\n  " + l;
  }
  return m;
}

Worker::Worker(snapshot::Snapshotter& snapshotter, source::Manager& sources, Executor& executor, std::string scratch_dir)
    : snapshotter_(snapshotter), sources_(sources), executor_(executor), scratch_dir_(std::move(scratch_dir)) {}

namespace {

/// Active snapshots of one step: removed unless committed.
class Actives {
 public:
  explicit Actives(snapshot::Snapshotter& s) : s_(s) {}
  // Must run after the trees mounted from these snapshots are gone, so users declare their Actives
  // before any MountedTree: locals are destroyed in reverse order.
  ~Actives() {
    for (const auto& k : keys_) (void)s_.Remove(k);
  }
  errors::Result<snapshot::MountedTree> Prepare(const std::string& key, const std::string& parent,
                                                const std::string& scratch) {
    auto mounts = s_.Prepare(key, parent);
    if (!mounts) return errors::Fail(mounts.error());
    // Recorded before mounting, so that a failed Mount still gets its snapshot removed.
    keys_.push_back(key);
    return snapshot::MountedTree::Mount(*mounts, scratch);
  }
  /// Commits key under a new name.
  errors::Result<std::string> Commit(const std::string& key) {
    std::string name = snapshot::NewKey();
    if (auto st = s_.Commit(name, key); !st) return errors::Fail(st.error());
    // The key is forgotten only after the commit succeeded; on failure the destructor still
    // removes it.
    std::erase(keys_, key);
    return name;
  }

 private:
  snapshot::Snapshotter& s_;
  std::vector<std::string> keys_;
};

/// An empty directory that lives as long as the value.
class EmptyDir {
 public:
  static errors::Result<std::unique_ptr<EmptyDir>> Make(const std::string& parent) {
    std::string t = parent + "/empty-XXXXXX";
    if (!mkdtemp(t.data())) return errors::Fail(fsutil::SysError("mkdtemp", t, errno));
    // mkdtemp creates the directory with mode 0700, which would shut out a step that runs as a
    // user other than root.
    chmod(t.c_str(), 0755);
    return std::make_unique<EmptyDir>(t);
  }
  explicit EmptyDir(std::string p) : path(std::move(p)) {}
  ~EmptyDir() { rmdir(path.c_str()); }
  std::string path;
};

errors::Status CheckPlatform(const definition::Platform& p) {
  if (p.os != "linux" || p.architecture != "amd64")
    return errors::Fail(errors::Errorf("unsupported platform {}/{}", p.os, p.architecture));
  return {};
}

}  // namespace

errors::Result<std::string> Worker::ResolveSource(const definition::SourceOp& op, const session::Session& s) {
  auto src = sources_.For(op.identifier);
  if (!src) return errors::Fail(src.error());
  return (*src)->Resolve(op, s);
}

// An identifier no source takes gives false here; the error itself comes from ResolveSource or
// Exec.
bool Worker::ContentAddressed(const definition::SourceOp& op) const {
  auto src = sources_.For(op.identifier);
  return src && (*src)->ContentAddressed();
}

errors::Result<std::vector<std::string>> Worker::Exec(const definition::Op& op, const std::vector<std::string>& inputs,
                                                      const StepContext& ctx) {
  if (auto st = CheckPlatform(op.platform); !st) return errors::Fail(st.error());
  // ExecFile and ExecRun index inputs with numbers taken from the op, so the count has to agree
  // before either is called.
  if (inputs.size() != op.inputs.size()) return errors::Fail(errors::New("worker: wrong number of inputs"));
  if (auto st = definition::Validate(op); !st) return errors::Fail(errors::Errorf("worker: {}", st.error()));
  if (auto* s = std::get_if<definition::SourceOp>(&op.kind)) {
    auto src = sources_.For(s->identifier);
    if (!src) return errors::Fail(src.error());
    // A source step needs a session in ctx, as it is dereferenced here; ExecRun can do without
    // one.
    auto name = (*src)->Load(*s, *ctx.session, snapshotter_);
    if (!name) return errors::Fail(name.error());
    return std::vector<std::string>{*name};
  }
  if (auto* x = std::get_if<definition::ExecOp>(&op.kind)) return ExecRun(op, *x, inputs, ctx);
  if (auto* f = std::get_if<definition::FileOp>(&op.kind)) return ExecFile(*f, inputs);
  return ExecMerge(inputs);
}

errors::Result<std::vector<std::string>> Worker::ExecFile(const definition::FileOp& f,
                                                          const std::vector<std::string>& inputs) {
  Actives actives(snapshotter_);
  std::string key = snapshot::NewKey();
  // A negative base means the op starts from no input, so the snapshot is prepared with an empty
  // parent name.
  std::string parent = f.base >= 0 ? inputs[f.base] : "";
  auto prepared = actives.Prepare(key, parent, scratch_dir_);
  if (!prepared) return errors::Fail(prepared.error());
  // Held in an optional so that the tree can be unmounted by reset before the commit, not only at
  // the end of the function.
  std::optional<snapshot::MountedTree> root(std::move(*prepared));
  std::vector<snapshot::MountedTree> views;
  std::vector<std::string> paths;
  for (const auto& in : inputs) {
    if (in.empty()) {
      // The placeholder keeps paths in step with inputs, so an input number in the op still finds
      // its path after an empty input.
      paths.emplace_back();
      continue;
    }
    auto m = snapshotter_.View(in);
    if (!m) return errors::Fail(m.error());
    auto t = snapshot::MountedTree::Mount(*m, scratch_dir_);
    if (!t) return errors::Fail(t.error());
    paths.push_back(t->Path());
    // The views keep the inputs mounted while ApplyFileOp works on their paths.
    views.push_back(std::move(*t));
  }
  if (auto st = ApplyFileOp(root->Path(), f, paths); !st) return errors::Fail(st.error());
  // A snapshot is committed once nothing has it mounted any more.
  views.clear();
  root.reset();
  auto name = actives.Commit(key);
  if (!name) return errors::Fail(name.error());
  return std::vector<std::string>{*name};
}

// Stacks the inputs in order: for a, b and c the snapshot starts on a, then b and then c are
// copied into it. The first input is not copied, and empty ones add nothing. Without inputs the
// result starts from an empty parent.
errors::Result<std::vector<std::string>> Worker::ExecMerge(const std::vector<std::string>& inputs) {
  Actives actives(snapshotter_);
  std::string key = snapshot::NewKey();
  auto prepared = actives.Prepare(key, inputs.empty() ? "" : inputs[0], scratch_dir_);
  if (!prepared) return errors::Fail(prepared.error());
  std::optional<snapshot::MountedTree> root(std::move(*prepared));
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].empty()) continue;
    auto m = snapshotter_.View(inputs[i]);
    if (!m) return errors::Fail(m.error());
    // Lives for one round of the loop, so at most one input view is mounted at a time.
    auto t = snapshot::MountedTree::Mount(*m, scratch_dir_);
    if (!t) return errors::Fail(t.error());
    if (auto st = fsutil::CopyEntry(t->Path(), root->Path()); !st) return errors::Fail(errors::Errorf("merge: {}", st.error()));
  }
  root.reset();
  auto name = actives.Commit(key);
  if (!name) return errors::Fail(name.error());
  return std::vector<std::string>{*name};
}

// Works in stages: turn the mounts into host paths and secrets, look up the user and working
// directory in the mounted root, run the step, then commit the outputs. Nothing is committed
// unless the step exits with 0.
errors::Result<std::vector<std::string>> Worker::ExecRun(const definition::Op& op, const definition::ExecOp& x,
                                                         const std::vector<std::string>& inputs,
                                                         const StepContext& ctx) {
  if (x.mounts.empty() || x.mounts[0].dest != "/") return errors::Fail(errors::New("run: no root mount"));
  // Declared before trees, so that on any return the trees are unmounted before the uncommitted
  // snapshots are removed.
  Actives actives(snapshotter_);
  std::vector<std::optional<snapshot::MountedTree>> trees;
  std::vector<std::unique_ptr<EmptyDir>> empties;
  // Indexed by output number, not by mount: if the first mount has output 1 and the second output
  // 0, the results still come back as 0, 1.
  std::vector<std::string> output_keys(static_cast<size_t>(op.NumOutputs()));
  RunSpec spec;
  spec.args = x.meta.args;
  spec.env = x.meta.env;
  spec.cwd = x.meta.cwd;
  spec.network = x.network;

  for (size_t i = 0; i < x.mounts.size(); ++i) {
    const auto& m = x.mounts[i];
    std::string input = m.input >= 0 ? inputs[m.input] : "";
    if (m.type == definition::MountType::Secret) {
      // Without a session there is no value, so an optional secret is left out and a required one
      // fails as not found.
      auto value = ctx.session ? ctx.session->GetSecret(m.secret.id) : errors::Result<std::optional<std::string>>{};
      if (!value) return errors::Fail(errors::Errorf("secret {}: {}", m.secret.id, value.error()));
      if (!*value) {
        if (m.secret.optional) continue;
        return errors::Fail(errors::Errorf("secret {}: not found", m.secret.id));
      }
      spec.secrets.push_back({m.dest, std::move(**value), m.secret.uid, m.secret.gid, m.secret.mode});
      continue;
    }
    std::string host;
    // A mount with an output gets a writable snapshot on top of its input; one without gets an
    // empty directory or a view of the input.
    if (m.output >= 0) {
      std::string key = snapshot::NewKey();
      auto t = actives.Prepare(key, input, scratch_dir_);
      if (!t) return errors::Fail(t.error());
      output_keys[static_cast<size_t>(m.output)] = key;
      host = t->Path();
      trees.emplace_back(std::move(*t));
    } else if (input.empty()) {
      auto e = EmptyDir::Make(scratch_dir_);
      if (!e) return errors::Fail(e.error());
      host = (*e)->path;
      empties.push_back(std::move(*e));
    } else {
      auto v = snapshotter_.View(input);
      if (!v) return errors::Fail(v.error());
      auto t = snapshot::MountedTree::Mount(*v, scratch_dir_);
      if (!t) return errors::Fail(t.error());
      host = t->Path();
      trees.emplace_back(std::move(*t));
    }
    // The first mount is the root and goes into rootfs; its selector is not looked at.
    if (i == 0) {
      spec.rootfs = host;
      continue;
    }
    if (!m.selector.empty() && m.selector != "/") {
      auto sel = fsutil::ResolveInRoot(host, m.selector, true);
      if (!sel) return errors::Fail(sel.error());
      // Checked here so that a missing path fails the step under the name the op uses, not the
      // host's.
      if (access(sel->c_str(), F_OK) != 0) return errors::Fail(fsutil::SysError("mount", m.selector, errno));
      host = *sel;
    }
    // The last field is true for a mount without an output, whose changes would not be committed
    // anyway.
    spec.mounts.push_back({m.dest, host, m.output < 0});
  }

  // Possible only now, as the passwd and group files are read from the mounted root.
  auto id = ResolveUser(spec.rootfs, x.meta.user);
  if (!id) return errors::Fail(id.error());
  spec.uid = id->uid;
  spec.gid = id->gid;
  auto cwd = fsutil::ResolveInRoot(spec.rootfs, spec.cwd, true);
  if (!cwd) return errors::Fail(cwd.error());
  std::error_code ec;
  // Makes the missing parents too; a directory that already exists is no error.
  std::filesystem::create_directories(*cwd, ec);
  if (ec) return errors::Fail(errors::Errorf("working directory {}: {}", spec.cwd, ec.message()));

  std::deque<std::string> last;
  OutputFn output = [&](int stream, std::string_view line) {
    // Copies the line, since a view need not outlive the call. Once more than kLastLines are held
    // the oldest goes, so memory stays bounded however many lines the step prints.
    last.emplace_back(line);
    if (last.size() > kLastLines) last.pop_front();
    if (ctx.output) ctx.output(stream, line);
  };
  // Stands in when there is no session; nothing cancels it.
  session::CancelToken none;
  auto status = executor_.Run(spec, ctx.session ? ctx.session->cancel : none, output);
  // An error here means the executor gave no exit status. A step that ran and failed becomes an
  // ExitError below, with its last lines.
  if (!status) return errors::Fail(status.error());
  if (*status != 0)
    return errors::Fail(errors::Error(std::make_shared<ExitError>(*status, std::vector<std::string>(last.begin(), last.end()))));

  // Unmounts the outputs before they are committed. The empty directories back no snapshot and can
  // stay until the return.
  trees.clear();
  std::vector<std::string> outputs;
  for (const auto& key : output_keys) {
    auto name = actives.Commit(key);
    if (!name) return errors::Fail(name.error());
    outputs.push_back(*name);
  }
  return outputs;
}

}  // namespace platform::buildengine::worker
