/*
 * Turns operations into JSON and back, checks their indices, and derives digests and cache-key
 * texts. ToJSON is the one source of both texts, and DigestOf hashes the canonical one, so
 * renaming a field or emitting a new one changes digests. FromJSON reads the same field names
 * back, which means the two have to be edited together. It checks only the shape of the JSON;
 * index ranges and mount rules are left to Validate, so a parsed operation must pass through that
 * before its indices are relied on. Exceptions from the JSON library are turned into error results
 * in the public functions.
 */
#include "platform/buildengine/definition/op.h"

#include "platform/buildengine/definition/digest.h"
#include "platform/gocompat/base64.h"
#include "platform/gocompat/path.h"

namespace platform::buildengine::definition {

using nlohmann::json;

namespace {

// The names go into the digested text, so changing one changes the digest of each RUN step that
// uses that mode.
const char* NetName(NetMode m) {
  switch (m) {
    case NetMode::Host: return "host";
    case NetMode::None: return "none";
    default: return "default";
  }
}

// The key records which alternative was held: id 0 gives {"id": 0} and the name "0" gives {"name":
// "0"}, so UserFrom never takes a numeric-looking name for an id.
json UserJSON(const UserOpt& u) {
  if (auto* id = std::get_if<uint32_t>(&u)) return json{{"id", *id}};
  return json{{"name", std::get<std::string>(u)}};
}

UserOpt UserFrom(const json& j) {
  if (j.contains("id")) return j.at("id").get<uint32_t>();
  return j.at("name").get<std::string>();
}

// An absent owner leaves the key out, while an owner with neither user nor group is written as an
// empty object. The two therefore stay distinct in the digest and when OwnerFrom reads them back.
void PutOwner(json& j, const std::optional<ChownOpt>& o) {
  if (!o) return;
  json owner = json::object();
  if (o->user) owner["user"] = UserJSON(*o->user);
  if (o->group) owner["group"] = UserJSON(*o->group);
  j["owner"] = owner;
}

std::optional<ChownOpt> OwnerFrom(const json& j) {
  if (!j.contains("owner")) return std::nullopt;
  ChownOpt o;
  const auto& owner = j.at("owner");
  if (owner.contains("user")) o.user = UserFrom(owner.at("user"));
  if (owner.contains("group")) o.group = UserFrom(owner.at("group"));
  return o;
}

// Wraps the fields in an object whose single key names the kind; ActionFrom picks the alternative
// by testing for that key.
json ActionJSON(const FileAction& a) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        json j;
        if constexpr (std::is_same_v<T, MkdirAction>) {
          j = {{"path", x.path}, {"mode", x.mode}, {"makeParents", x.make_parents}};
          PutOwner(j, x.owner);
          return json{{"mkdir", j}};
        } else if constexpr (std::is_same_v<T, MkfileAction>) {
          // File data may be arbitrary bytes, but a JSON string must be valid UTF-8 or the dump
          // fails, hence base64.
          j = {{"path", x.path}, {"mode", x.mode}, {"data", gocompat::Base64Encode(x.data)}};
          PutOwner(j, x.owner);
          return json{{"mkfile", j}};
        } else if constexpr (std::is_same_v<T, RmAction>) {
          j = {{"path", x.path}, {"allowNotFound", x.allow_not_found}, {"allowWildcard", x.allow_wildcard}};
          return json{{"rm", j}};
        } else {
          j = {{"input", x.input},
               {"src", x.src},
               {"dest", x.dest},
               {"followSymlinks", x.follow_symlinks},
               {"dirContentsOnly", x.dir_contents_only},
               {"createDestPath", x.create_dest_path},
               {"allowWildcard", x.allow_wildcard},
               {"allowEmptyWildcard", x.allow_empty_wildcard},
               {"excludePatterns", x.exclude_patterns}};
          // Written only when set, so that "no mode given" does not read back as mode 0.
          if (x.mode) j["mode"] = *x.mode;
          PutOwner(j, x.owner);
          return json{{"copy", j}};
        }
      },
      a);
}

// Reports trouble by throwing: at() throws on a missing field and the conversions throw on a wrong
// type. It must therefore run inside FromJSON's try block.
FileAction ActionFrom(const json& j) {
  if (j.contains("mkdir")) {
    const auto& x = j.at("mkdir");
    return MkdirAction{x.at("path"), x.at("mode"), x.at("makeParents"), OwnerFrom(x)};
  }
  if (j.contains("mkfile")) {
    const auto& x = j.at("mkfile");
    auto data = gocompat::Base64Decode(x.at("data").get<std::string>());
    if (!data) throw std::runtime_error("mkfile: bad data");
    return MkfileAction{x.at("path"), x.at("mode"), std::move(*data), OwnerFrom(x)};
  }
  if (j.contains("rm")) {
    const auto& x = j.at("rm");
    return RmAction{x.at("path"), x.at("allowNotFound"), x.at("allowWildcard")};
  }
  // Reached when no other kind matched, so an action of an unknown kind fails here on the missing
  // "copy" key.
  const auto& x = j.at("copy");
  CopyAction c;
  c.input = x.at("input");
  c.src = x.at("src");
  c.dest = x.at("dest");
  c.owner = OwnerFrom(x);
  if (x.contains("mode")) c.mode = x.at("mode").get<uint32_t>();
  c.follow_symlinks = x.at("followSymlinks");
  c.dir_contents_only = x.at("dirContentsOnly");
  c.create_dest_path = x.at("createDestPath");
  c.allow_wildcard = x.at("allowWildcard");
  c.allow_empty_wildcard = x.at("allowEmptyWildcard");
  c.exclude_patterns = x.at("excludePatterns").get<std::vector<std::string>>();
  return c;
}

}  // namespace

// One more than the highest output index among the mounts, and at least 1. Mounts with outputs 0,
// -1 and 1 give max(1, 0, 2) = 2. The result is a true count only when the indices have no gaps,
// which ValidateExec ensures.
int Op::NumOutputs() const {
  if (auto* e = std::get_if<ExecOp>(&kind)) {
    int n = 0;
    for (const auto& m : e->mounts) n = std::max(n, m.output + 1);
    return std::max(n, 1);
  }
  return 1;
}

namespace {

/// Whether p is absolute and lexically clean ("/", "/a/b"; not "a", "/a/", "/a/../b", "/a//b").
bool AbsoluteAndClean(const std::string& p) { return !p.empty() && p[0] == '/' && gocompat::CleanPath(p) == p; }

// Checks each mount by itself while marking its output in a bitmap, then looks for gaps in the
// bitmap. `inputs` is the number of the operation's inputs.
errors::Status ValidateExec(const ExecOp& x, int inputs) {
  if (x.meta.args.empty()) return errors::Fail(errors::New("run: empty command"));
  // Testing that the list is not empty comes first, since the other conditions read mounts[0].
  if (x.mounts.empty() || x.mounts[0].dest != "/" || x.mounts[0].type != MountType::Bind || x.mounts[0].output != 0)
    return errors::Fail(errors::New("run: the first mount must be the root, writable as output 0"));
  std::vector<bool> outputs;
  for (size_t i = 0; i < x.mounts.size(); ++i) {
    const auto& m = x.mounts[i];
    if (!AbsoluteAndClean(m.dest)) return errors::Fail(errors::Errorf("run: mount target {:?} is not an absolute clean path", m.dest));
    if (i > 0 && m.dest == "/") return errors::Fail(errors::New("run: a mount cannot replace the root"));
    // A secret comes from its id and not from an input tree, so both indices must keep their -1
    // default. The index and selector checks below do not apply to it.
    if (m.type == MountType::Secret) {
      if (m.secret.id.empty()) return errors::Fail(errors::Errorf("run: secret mount at {} without an id", m.dest));
      if (m.input != -1 || m.output != -1) return errors::Fail(errors::Errorf("run: secret mount at {} has an input or output", m.dest));
      continue;
    }
    if (m.input < -1 || m.input >= inputs)
      return errors::Fail(errors::Errorf("run: mount at {} uses input {} of {}", m.dest, m.input, inputs));
    // With n mounts there can be at most n outputs, so an index of n or more must leave a gap or
    // be a duplicate. The bound also keeps the resize below no larger than the mount list.
    if (m.output < -1 || m.output >= static_cast<int>(x.mounts.size()))
      return errors::Fail(errors::Errorf("run: mount at {} has output {}", m.dest, m.output));
    if (m.output >= 0) {
      if (m.readonly) return errors::Fail(errors::Errorf("run: read-only mount at {} has an output", m.dest));
      // The bitmap grows to the highest index seen, and new slots start out false. Outputs 0 and 2
      // among three mounts leave {true, false, true}, and the loop after this one then reports
      // output 1.
      if (static_cast<size_t>(m.output) >= outputs.size()) outputs.resize(static_cast<size_t>(m.output) + 1);
      if (outputs[static_cast<size_t>(m.output)]) return errors::Fail(errors::Errorf("run: output {} is given twice", m.output));
      outputs[static_cast<size_t>(m.output)] = true;
    }
    // An empty selector means the whole input and is exempt from the path check.
    if (!m.selector.empty() && !AbsoluteAndClean(m.selector))
      return errors::Fail(errors::Errorf("run: mount selector {:?} is not an absolute clean path", m.selector));
  }
  for (size_t o = 0; o < outputs.size(); ++o)
    if (!outputs[o]) return errors::Fail(errors::Errorf("run: output {} has no mount", o));
  return {};
}

}  // namespace

errors::Status Validate(const Op& op) {
  // Kept as an int so that comparisons with the -1 markers are signed; against a size_t, -1 would
  // turn into a huge number.
  const int n = static_cast<int>(op.inputs.size());
  if (auto* f = std::get_if<FileOp>(&op.kind)) {
    if (f->base < -1 || f->base >= n) return errors::Fail(errors::Errorf("file: base {} of {} inputs", f->base, n));
    // Of the file actions only a copy carries an input index. With two inputs it may be -1, 0 or
    // 1.
    for (const auto& a : f->actions)
      if (auto* c = std::get_if<CopyAction>(&a); c && (c->input < -1 || c->input >= n))
        return errors::Fail(errors::Errorf("copy {}: input {} of {} inputs", c->src, c->input, n));
    return {};
  }
  if (auto* x = std::get_if<ExecOp>(&op.kind)) return ValidateExec(*x, n);
  if (std::holds_alternative<SourceOp>(op.kind) && n != 0) return errors::Fail(errors::New("source with inputs"));
  return {};
}

// Objects of this JSON type keep their keys sorted, so the order of assignments here has no effect
// on the text. Arrays keep their order, so reordering inputs, mounts, arguments or actions gives
// another digest.
json ToJSON(const Op& op) {
  json j;
  json inputs = json::array();
  for (const auto& in : op.inputs) inputs.push_back({{"digest", in.digest}, {"output", in.output}});
  j["inputs"] = inputs;
  j["platform"] = {{"os", op.platform.os}, {"architecture", op.platform.architecture}};
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, SourceOp>) {
          j["source"] = {{"identifier", k.identifier}, {"attrs", k.attrs}};
        } else if constexpr (std::is_same_v<T, ExecOp>) {
          json mounts = json::array();
          for (const auto& m : k.mounts) {
            json jm = {{"dest", m.dest}};
            // Input and output are not written for a secret: Validate demands -1 for both, and
            // FromJSON leaves them at that default.
            if (m.type == MountType::Secret) {
              jm["type"] = "secret";
              jm["secret"] = {{"id", m.secret.id},
                              {"uid", m.secret.uid},
                              {"gid", m.secret.gid},
                              {"mode", m.secret.mode},
                              {"optional", m.secret.optional}};
            } else {
              jm["type"] = "bind";
              jm["input"] = m.input;
              jm["selector"] = m.selector;
              jm["output"] = m.output;
              jm["readonly"] = m.readonly;
            }
            mounts.push_back(jm);
          }
          j["exec"] = {{"meta",
                        {{"args", k.meta.args}, {"env", k.meta.env}, {"cwd", k.meta.cwd}, {"user", k.meta.user}}},
                       {"mounts", mounts},
                       {"network", NetName(k.network)}};
        } else if constexpr (std::is_same_v<T, FileOp>) {
          json actions = json::array();
          for (const auto& a : k.actions) actions.push_back(ActionJSON(a));
          j["file"] = {{"base", k.base}, {"actions", actions}};
        } else {
          // A merge has no fields of its own; the empty object is only the marker by which
          // FromJSON knows the kind.
          j["merge"] = json::object();
        }
      },
      op.kind);
  return j;
}

// The kind is chosen by which key is present, tested in the order source, exec, file, merge.
// Nothing is returned half-filled: a missing field or wrong type throws and ends up as an error.
errors::Result<Op> FromJSON(const json& j) {
  try {
    Op op;
    for (const auto& in : j.at("inputs")) op.inputs.push_back({in.at("digest"), in.at("output")});
    op.platform = {j.at("platform").at("os"), j.at("platform").at("architecture")};
    if (j.contains("source")) {
      const auto& s = j.at("source");
      op.kind = SourceOp{s.at("identifier"), s.at("attrs").get<std::map<std::string, std::string>>()};
    } else if (j.contains("exec")) {
      const auto& e = j.at("exec");
      ExecOp x;
      const auto& m = e.at("meta");
      x.meta = {m.at("args"), m.at("env"), m.at("cwd"), m.at("user")};
      for (const auto& jm : e.at("mounts")) {
        ExecMount mt;
        mt.dest = jm.at("dest");
        if (jm.at("type") == "secret") {
          mt.type = MountType::Secret;
          const auto& s = jm.at("secret");
          mt.secret = {s.at("id"), s.at("uid"), s.at("gid"), s.at("mode"), s.at("optional")};
        } else {
          mt.input = jm.at("input");
          mt.selector = jm.at("selector");
          mt.output = jm.at("output");
          mt.readonly = jm.at("readonly");
        }
        x.mounts.push_back(std::move(mt));
      }
      std::string net = e.at("network");
      x.network = net == "host" ? NetMode::Host : net == "none" ? NetMode::None : NetMode::Default;
      op.kind = std::move(x);
    } else if (j.contains("file")) {
      FileOp f;
      f.base = j.at("file").at("base");
      for (const auto& a : j.at("file").at("actions")) f.actions.push_back(ActionFrom(a));
      op.kind = std::move(f);
    } else if (j.contains("merge")) {
      op.kind = MergeOp{};
    } else {
      return errors::Fail(errors::New("operation of unknown kind"));
    }
    return op;
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("malformed operation: {}", e.what()));
  }
}

// Without an indent argument dump() writes compact text, and its default handler throws on invalid
// UTF-8; that exception becomes the error.
errors::Result<std::string> CanonicalText(const Op& op) {
  try {
    return ToJSON(op).dump();
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("operation is not valid UTF-8 text: {}", e.what()));
  }
}

errors::Result<std::string> KeyText(const Op& op, bool content_addressed_source) {
  try {
    json j = ToJSON(op);
    // Inputs stay in the list without their digests, so {"digest": d, "output": 1} becomes
    // {"output": 1}. Their number and order still count.
    for (auto& in : j["inputs"]) in.erase("digest");
    if (auto* src = std::get_if<SourceOp>(&op.kind); src && content_addressed_source) {
      auto pos = src->identifier.find("://");
      j["source"] = {{"scheme", src->identifier.substr(0, pos)}};
    }
    return j.dump();
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("operation is not valid UTF-8 text: {}", e.what()));
  }
}

errors::Result<std::string> DigestOf(const Op& op) {
  auto text = CanonicalText(op);
  if (!text) return errors::Fail(text.error());
  return Sha256Digest(*text);
}

}  // namespace platform::buildengine::definition
