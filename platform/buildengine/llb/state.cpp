/*
 * Builds a graph of operations behind value-like states and turns it into a definition. A state
 * refers to a shared node, one output of that node, the settings for RUN steps and possibly an
 * error. File and RUN steps produce new nodes, while AddEnv, Dir and User replace the settings
 * alone. An error is kept in the state and passed on by later steps until Marshal reports it.
 * Marshal goes from the last node back to its sources and fills in input digests on copies of the
 * operations.
 */
#include "platform/buildengine/llb/state.h"

#include <nlohmann/json.hpp>

#include "platform/buildengine/llb/shellwords.h"
#include "platform/oci/reference.h"

namespace platform::buildengine::llb {

namespace detail {
// One operation of the graph. States share nodes through pointers to const, so a node must not
// change once a state holds it; extending one means copying it first.
struct Node {
  definition::Op op;  // input digests are filled in when the graph is marshalled
  std::vector<std::shared_ptr<const Node>> inputs;  // parallel to op.inputs
  std::string name;
};
}  // namespace detail

using detail::Meta;
using detail::Node;

namespace {

/// Lexical clean of a slash-separated path, as Go's path.Clean.
std::string CleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // A ".." removes the part before it. With nothing to remove it is dropped in an absolute path
    // and kept in a relative one: "/a/../../b" gives "/b", "../a" stays as it is, and "a/.." ends
    // up as ".".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

/// Makes p absolute against cwd, keeping a trailing slash.
std::string Absolute(const std::string& cwd, const std::string& p) {
  // Noted first because cleaning removes the slash: "d/" against "/w" gives "/w/d/". Callers that
  // don't want it run CleanPath over the result; Copy keeps it.
  bool slash = !p.empty() && p.back() == '/';
  std::string out = CleanPath(!p.empty() && p[0] == '/' ? p : cwd + "/" + p);
  if (slash && out != "/") out += '/';
  return out;
}

// One shared instance serves all states with default settings, which works because a change of
// settings is made on a copy.
std::shared_ptr<const Meta> DefaultMeta() {
  static const auto m = std::make_shared<const Meta>();
  return m;
}

/// Adds (node, output) as an input of n unless present; returns its index.
int AddInput(Node& n, const std::shared_ptr<const Node>& in, int output) {
  // Inputs match by node address and output, not by content, so two equal nodes built separately
  // take two entries. Both vectors grow together, which keeps an index valid for either; the empty
  // digest is set by Visit.
  for (size_t i = 0; i < n.inputs.size(); ++i)
    if (n.inputs[i] == in && n.op.inputs[i].output == output) return static_cast<int>(i);
  n.inputs.push_back(in);
  n.op.inputs.push_back({"", output});
  return static_cast<int>(n.inputs.size() - 1);
}

std::string OctalMode(uint32_t mode) { return fmt::format("{:04o}", mode); }

}  // namespace

ChownOpt RootOwner() { return ChownOpt{UserOpt{uint32_t{0}}, UserOpt{uint32_t{0}}}; }

State::State() : meta_(DefaultMeta()) {}

State::State(std::shared_ptr<const Node> node, int output, std::shared_ptr<const Meta> meta)
    : node_(std::move(node)), output_(output), meta_(std::move(meta)) {}

State State::Failed(errors::Error err) {
  State s;
  s.err_ = std::move(err);
  return s;
}

State State::WithFileAction(definition::FileAction action, const State* from, std::string name) const {
  // This state's own error wins over that of the copy source.
  if (err_) return *this;
  if (from && from->err_) return *from;
  auto n = std::make_shared<Node>();
  // Appending works on a copy of the node, since other states may still refer to the shorter one.
  // A Mkdir followed by Rm thus gives one operation with two actions and a name such as "mkdir
  // 0755 /a; rm /a".
  const auto* base = node_ ? std::get_if<definition::FileOp>(&node_->op.kind) : nullptr;
  if (base && output_ == 0) {
    // Consecutive file actions on one state become one operation.
    *n = *node_;
    n->name += "; " + name;
  } else {
    definition::FileOp f;
    if (node_) f.base = AddInput(*n, node_, output_);
    n->op.kind = std::move(f);
    n->name = std::move(name);
  }
  // The source's index can be set only now, when the new node's input list exists; -1 stands for a
  // scratch source. Copying from the very state being extended is fine: its old node becomes an
  // input of the new one.
  if (auto* c = std::get_if<definition::CopyAction>(&action))
    c->input = from && from->node_ ? AddInput(*n, from->node_, from->output_) : -1;
  std::get<definition::FileOp>(n->op.kind).actions.push_back(std::move(action));
  return State(std::move(n), 0, meta_);
}

State State::Mkdir(const std::string& path, uint32_t mode, MkdirOptions opts) const {
  std::string p = CleanPath(Absolute(meta_->cwd, path));
  return WithFileAction(definition::MkdirAction{p, mode, opts.make_parents, opts.owner}, nullptr,
                        fmt::format("mkdir {} {}", OctalMode(mode), p));
}

State State::Mkfile(const std::string& path, uint32_t mode, std::string data, MkfileOptions opts) const {
  std::string p = CleanPath(Absolute(meta_->cwd, path));
  return WithFileAction(definition::MkfileAction{p, mode, std::move(data), opts.owner}, nullptr,
                        fmt::format("mkfile {} {}", OctalMode(mode), p));
}

State State::Rm(const std::string& path, RmOptions opts) const {
  std::string p = CleanPath(Absolute(meta_->cwd, path));
  return WithFileAction(definition::RmAction{p, opts.allow_not_found, opts.allow_wildcard}, nullptr,
                        fmt::format("rm {}", p));
}

State State::Copy(const State& from, const std::string& src, const std::string& dest, CopyOptions opts) const {
  definition::CopyAction c;
  // Each path is resolved in its own state: src from the working directory of the source, dest
  // from that of this state. A trailing slash survives in both.
  c.src = Absolute(from.meta_->cwd, src);
  c.dest = Absolute(meta_->cwd, dest);
  c.owner = opts.owner;
  c.mode = opts.mode;
  c.follow_symlinks = opts.follow_symlinks;
  c.dir_contents_only = opts.dir_contents_only;
  c.create_dest_path = opts.create_dest_path;
  c.allow_wildcard = opts.allow_wildcard;
  c.allow_empty_wildcard = opts.allow_empty_wildcard;
  c.exclude_patterns = opts.exclude_patterns;
  std::string name = fmt::format("copy {} {}", c.src, c.dest);
  return WithFileAction(std::move(c), &from, std::move(name));
}

ExecState State::Run(const std::string& command) const {
  RunOptions o;
  o.command = command;
  return Run(std::move(o));
}

ExecState State::Run(RunOptions opts) const {
  auto fail = [](errors::Error e) { return ExecState(Failed(std::move(e)), {}); };
  if (err_) return ExecState(*this, {});
  definition::ExecOp x;
  // A non-empty command takes precedence, and args is then ignored.
  if (!opts.command.empty()) {
    auto words = SplitShellWords(opts.command);
    if (!words) return fail(errors::Errorf("run {}: {}", opts.command, words.error()));
    x.meta.args = std::move(*words);
  } else {
    x.meta.args = std::move(opts.args);
  }
  if (x.meta.args.empty()) return fail(errors::New("run: empty command"));

  // The step works on its own copy of the environment. A repeated key gets the new value in its
  // old position, so a name isn't listed twice by an override.
  auto env = meta_->env;
  for (auto& [k, v] : opts.env) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == k; });
    if (it != env.end())
      it->second = v;
    else
      env.emplace_back(k, v);
  }
  bool has_path = false;
  for (const auto& [k, v] : env) {
    x.meta.env.push_back(k + "=" + v);
    has_path = has_path || k == "PATH";
  }
  // A PATH that is set but empty counts as present and is left alone.
  if (!has_path) x.meta.env.push_back(std::string("PATH=") + kDefaultPath);
  x.meta.cwd = opts.cwd ? CleanPath(Absolute(meta_->cwd, *opts.cwd)) : meta_->cwd;
  x.meta.user = opts.user ? *opts.user : meta_->user;
  x.network = opts.network;

  auto n = std::make_shared<Node>();
  // The root comes first among the mounts and owns output 0, the output that the returned state
  // refers to. On scratch its input keeps the default.
  definition::ExecMount root;
  root.dest = "/";
  root.output = 0;
  if (node_) root.input = AddInput(*n, node_, output_);
  x.mounts.push_back(root);

  std::map<std::string, int> outputs;
  // Numbering starts at 1 because 0 is the root, and read-only mounts use up no number: with /a
  // read-only and /b writable, /b gets output 1.
  int next_output = 1;
  for (auto& m : opts.mounts) {
    if (m.source.err_) return ExecState(m.source, {});
    // Relative targets start from the step's working directory, after any override. The cleaned
    // path is also the key under which GetMount looks, and if two writable mounts share it, the
    // later one is found.
    std::string dest = CleanPath(Absolute(x.meta.cwd, m.target));
    if (dest == "/") return fail(errors::New("run: a mount cannot replace the root"));
    definition::ExecMount em;
    em.dest = dest;
    // An empty selector must stay empty, as cleaning would turn it into "/".
    em.selector = m.selector.empty() ? "" : CleanPath(Absolute("/", m.selector));
    em.readonly = m.readonly;
    if (m.source.node_) em.input = AddInput(*n, m.source.node_, m.source.output_);
    if (!m.readonly) {
      em.output = next_output++;
      outputs[dest] = em.output;
    }
    x.mounts.push_back(std::move(em));
  }
  for (auto& s : opts.secrets) {
    if (s.id.empty()) return fail(errors::New("run: secret mount without an id"));
    definition::ExecMount em;
    em.type = definition::MountType::Secret;
    em.dest = CleanPath(s.path.empty() ? "/run/secrets/" + s.id : Absolute(x.meta.cwd, s.path));
    em.readonly = true;
    // Just the id and the file's attributes enter the operation, not the secret's value. The last
    // field is the inverse of required.
    em.secret = {s.id, s.uid, s.gid, s.mode, !s.required};
    x.mounts.push_back(std::move(em));
  }
  n->name = opts.display_name.empty() ? "RUN " + JoinShellWords(x.meta.args) : opts.display_name;
  n->op.kind = std::move(x);
  // The new state gets the settings of this state, so env, cwd and user given in the options end
  // with the step.
  return ExecState(State(std::move(n), 0, meta_), std::move(outputs));
}

State ExecState::GetMount(const std::string& target) const {
  if (err_) return *this;
  // The target is resolved from "/", not from the step's directory: a mount given as "out" in a
  // step running in /w is found as "/w/out". Read-only mounts have no entry and so yield a failed
  // state.
  auto it = outputs_.find(CleanPath(Absolute("/", target)));
  if (it == outputs_.end()) return Failed(errors::Errorf("no writable mount at {}", target));
  return State(node_, it->second, meta_);
}

State State::AddEnv(const std::string& key, const std::string& value) const {
  if (err_) return *this;
  // Settings are shared with other states, so the change goes into a copy. The node stays the
  // same: the variable enters the graph only when a later Run writes it into its operation.
  auto m = std::make_shared<Meta>(*meta_);
  auto it = std::find_if(m->env.begin(), m->env.end(), [&](const auto& e) { return e.first == key; });
  if (it != m->env.end())
    it->second = value;
  else
    m->env.emplace_back(key, value);
  State s = *this;
  s.meta_ = std::move(m);
  return s;
}

State State::Dir(const std::string& path) const {
  if (err_) return *this;
  auto m = std::make_shared<Meta>(*meta_);
  // The path is resolved as text alone; nothing checks that the directory exists or creates it.
  m->cwd = CleanPath(Absolute(meta_->cwd, path));
  State s = *this;
  s.meta_ = std::move(m);
  return s;
}

State State::User(const std::string& user) const {
  if (err_) return *this;
  auto m = std::make_shared<Meta>(*meta_);
  m->user = user;
  State s = *this;
  s.meta_ = std::move(m);
  return s;
}

// Finds what was set or taken from an image; the default PATH that Run adds is not reported.
std::optional<std::string> State::GetEnv(const std::string& key) const {
  for (const auto& [k, v] : meta_->env)
    if (k == key) return v;
  return std::nullopt;
}

std::string State::GetDir() const { return meta_->cwd; }

State Local(const std::string& name, LocalOptions opts) {
  if (name.empty()) return State::Failed(errors::New("local source without a name"));
  definition::SourceOp s;
  s.identifier = "local://" + name;
  // The list is stored as JSON text, for example ["*.txt","docs"], and an empty list sets no
  // attribute.
  if (!opts.include_patterns.empty()) s.attrs["includepatterns"] = nlohmann::json(opts.include_patterns).dump();
  if (!opts.exclude_patterns.empty()) s.attrs["excludepatterns"] = nlohmann::json(opts.exclude_patterns).dump();
  auto n = std::make_shared<Node>();
  n->name = "local://" + name;
  n->op.kind = std::move(s);
  return State(std::move(n), 0, DefaultMeta());
}

State Image(const std::string& ref, const ImageOptions& opts) {
  auto parsed = oci::ParseReference(ref);
  if (!parsed) return State::Failed(parsed.error());
  // From here on the parsed form is used instead of the text given, in the identifier, the lookup
  // and the error message.
  std::string normal = parsed->String();
  definition::SourceOp s;
  s.identifier = "image://" + normal;
  if (opts.resolve_mode == ResolveMode::PreferLocal) s.attrs["image.resolvemode"] = "prefer-local";
  auto meta = DefaultMeta();
  // The lookup happens at once, while the graph is being built, and its failure becomes a failed
  // state.
  if (opts.meta_resolver) {
    auto config = opts.meta_resolver->ResolveImageConfig(normal, opts.resolve_mode);
    if (!config) return State::Failed(errors::Errorf("image {}: {}", normal, config.error()));
    auto m = std::make_shared<Meta>();
    for (const auto& kv : config->env) {
      // Splits at the first "=", so "A=b=c" gives A the value "b=c"; an entry without one is
      // skipped.
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      m->env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    m->cwd = config->working_dir.empty() ? "/" : CleanPath(Absolute("/", config->working_dir));
    m->user = config->user;
    meta = std::move(m);
  }
  auto n = std::make_shared<Node>();
  n->name = s.identifier;
  n->op.kind = std::move(s);
  return State(std::move(n), 0, std::move(meta));
}

State Merge(const std::vector<State>& states) {
  std::vector<const State*> parts;
  for (const auto& s : states) {
    if (s.err_) return s;
    if (!s.IsScratch()) parts.push_back(&s);
  }
  if (parts.empty()) return State();
  // A single remaining state is returned as it is, with its own settings and no merge operation.
  if (parts.size() == 1) return *parts[0];
  auto n = std::make_shared<Node>();
  // AddInput is not used here because it would fold repeats together. Order decides which state
  // wins, so for A, B, A the second A has to remain.
  for (const auto* s : parts) {
    n->inputs.push_back(s->node_);
    n->op.inputs.push_back({"", s->output_});
  }
  n->op.kind = definition::MergeOp{};
  n->name = fmt::format("merge of {} states", parts.size());
  // RUN settings come from the first state that isn't scratch.
  return State(std::move(n), 0, parts[0]->meta_);
}

namespace {

// Emits the graph for one platform, inputs before the operations that use them. The map from node
// to digest makes a node shared by several branches be handled once; without it, repeated sharing
// would multiply the visits.
struct Marshaller {
  definition::Platform platform;
  definition::Definition def;
  std::map<const Node*, std::string> done;

  errors::Result<std::string> Visit(const Node* n) {
    if (auto it = done.find(n); it != done.end()) return it->second;
    // Works on a copy, because the node is shared and the same graph may be marshalled again for
    // another platform.
    definition::Op op = n->op;
    op.platform = platform;
    for (size_t i = 0; i < n->inputs.size(); ++i) {
      auto d = Visit(n->inputs[i].get());
      if (!d) return d;
      // Has to be set before DigestOf runs, so that an operation's digest covers its inputs.
      op.inputs[i].digest = *d;
    }
    auto digest = definition::DigestOf(op);
    if (!digest) return digest;
    if (auto st = def.Add({*digest, n->name, std::move(op)}); !st) return errors::Fail(st.error());
    done.emplace(n, *digest);
    return *digest;
  }
};

}  // namespace

errors::Result<definition::Definition> State::Marshal(const definition::Platform& platform) const {
  if (err_) return errors::Fail(*err_);
  Marshaller m{platform, {}, {}};
  // A scratch state has no node and gives a definition with no operations and no result set.
  if (node_) {
    auto d = m.Visit(node_.get());
    if (!d) return errors::Fail(d.error());
    m.def.SetResult(definition::Input{*d, output_});
  }
  return std::move(m.def);
}

}  // namespace platform::buildengine::llb
