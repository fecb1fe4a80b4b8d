/*
 * Turns a suite file and the files it includes into one JSON or YAML document of checks. NewConfig
 * settles the output format and merges the variables; Render then hands that configuration to a
 * Renderer, which expands each file as a template, decodes the result as YAML and gathers its
 * checks before following its includes. The gathered checks live in one map shared by the whole
 * recursion, so the order in which files are visited decides which of two equal keys survives.
 */
#include "platform/servertest/suite.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/gojson.h"
#include "platform/gotemplate/template.h"
#include "platform/goyaml/decode.h"
#include "platform/goyaml/goyaml.h"

namespace platform::servertest {

namespace fs = std::filesystem;

namespace {

// The include key "gossfile" is deliberately not in this list, as RenderFile handles it before
// asking IsCheckType.
constexpr std::array<std::string_view, 15> kCheckTypes = {
    "addr",         "command", "dns",      "file",  "group",   "http",    "interface", "kernel-param",
    "matching",     "mount",   "package",  "port",  "process", "service", "user"};

/// The checks collected so far, by type and key, each type's keys in order.
using Checks = std::map<std::string, std::map<std::string, Json>>;

// Serves a single rendering, since the checks and the record of files read build up across calls.
// It keeps a reference to the configuration, which must outlive it, but copies the variables into
// the template data.
class Renderer {
 public:
  explicit Renderer(const Config& config) : config_(config) { data_["Vars"] = config.vars; }

  errors::Status RenderFile(const std::string& path, int depth) {
    // The main file has depth 0, and a file at exactly kMaxIncludeDepth is still read.
    if (depth > kMaxIncludeDepth)
      return errors::Fail(errors::New(fmt::format("{}: includes nested deeper than {}", gocompat::QuoteIfUnprintable(path), kMaxIncludeDepth)));
    std::error_code ec;
    // Gives different spellings of one path the same key. The weak form accepts a path that does
    // not exist, so a missing file is left for ReadFile to report.
    std::string key = fs::weakly_canonical(path, ec).string();
    if (ec) key = path;
    // Must come before the done_ test: a file still being rendered is already in done_, so a cycle
    // would otherwise return success unnoticed.
    if (std::find(stack_.begin(), stack_.end(), key) != stack_.end())
      return errors::Fail(errors::New(fmt::format("{}: includes itself", gocompat::QuoteIfUnprintable(path))));
    // A file named again (under another spelling, or by a second file) gives the same checks
    // again: it is read once, so a few files that name each other twice cannot make the work
    // grow exponentially.
    if (!done_.insert(key).second) return {};
    auto text = fileio::ReadFile(path, kMaxFileSize);
    if (!text) return errors::Fail(text.error());
    // The template runs on the raw text before YAML is decoded, so it can produce or leave out
    // whole sections, not just values.
    auto tmpl = gotemplate::Template::Parse(path, *text);
    if (!tmpl) return errors::Fail(tmpl.error());
    auto rendered = tmpl->Execute(data_);
    if (!rendered) return errors::Fail(rendered.error());
    auto doc = goyaml::Decode(*rendered);
    if (!doc) return errors::Fail(errors::Errorf("{}: {}", gocompat::QuoteIfUnprintable(path), doc.error()));
    // An empty document, for instance when the template leaves out everything, is a valid suite
    // without checks.
    if (doc->value.is_null()) return {};
    if (!doc->value.is_object())
      return errors::Fail(errors::New(fmt::format("{}: a suite is a map of check types, not {}", gocompat::QuoteIfUnprintable(path), doc->value.type_name())));
    stack_.push_back(key);
    for (auto it = doc->value.begin(); it != doc->value.end(); ++it) {
      const std::string& type = it.key();
      const Json& entries = it.value();
      if (type == "gossfile") {
        if (entries.is_null()) continue;
        if (!entries.is_object())
          return errors::Fail(errors::New(fmt::format("{}: gossfile must be a map of paths", gocompat::QuoteIfUnprintable(path))));
        for (auto inc = entries.begin(); inc != entries.end(); ++inc) {
          std::string target = inc.key();
          // An empty name would be the including file's folder, or nothing at all.
          if (target.empty())
            return errors::Fail(errors::New(fmt::format("{}: gossfile names an empty path", gocompat::QuoteIfUnprintable(path))));
          // Joined as elements, not as text: a main file named without a folder has an empty
          // parent, which is the working folder, not the root.
          if (!target.starts_with("/"))
            target = gocompat::JoinPath({fs::path(path).parent_path().string(), target});
          // Only noted here and rendered after the loop, so the order of keys within the file does
          // not matter. From "suites/main.yaml", the name "db.yaml" becomes "suites/db.yaml".
          includes_.push_back({target, depth + 1});
        }
        continue;
      }
      // An unknown top-level key is skipped without an error.
      if (!IsCheckType(type)) continue;
      if (entries.is_null()) continue;
      if (!entries.is_object())
        return errors::Fail(errors::New(fmt::format("{}: {} must be a map of checks", gocompat::QuoteIfUnprintable(path), type)));
      auto& into = checks_[type];
      // A later entry replaces an earlier one with the same type and key. As includes are rendered
      // afterwards, an included file overrides the file that names it.
      for (auto e = entries.begin(); e != entries.end(); ++e) into[e.key()] = e.value();
    }
    // The file's own checks first, then those of its includes in order.
    std::vector<std::pair<std::string, int>> mine;
    // Nested calls push to the same member. Taking the list out first gives them an empty one and
    // keeps the vector being looped over from changing.
    mine.swap(includes_);
    for (const auto& [inc, d] : mine)
      if (auto ok = RenderFile(inc, d); !ok) {
        stack_.pop_back();
        return ok;
      }
    stack_.pop_back();
    return {};
  }

  Json Document() const {
    Json out = Json::object();
    for (const auto& [type, entries] : checks_) {
      Json& t = out[type] = Json::object();
      // Keys are unique and already in order: appended, not looked up one by one (a look-up in
      // an ordered object walks its members).
      auto& members = t.get_ref<Json::object_t&>();
      members.reserve(entries.size());
      for (const auto& [k, v] : entries) members.emplace_back(k, v);
    }
    return out;
  }

 private:
  const Config& config_;
  Json data_ = Json::object();
  Checks checks_;
  // Keys of the files now being rendered, from the main file inward; unlike done_, it shrinks
  // again as files finish.
  std::vector<std::string> stack_;
  std::set<std::string> done_;
  std::vector<std::pair<std::string, int>> includes_;
};

}  // namespace

bool IsCheckType(std::string_view key) {
  return std::find(kCheckTypes.begin(), kCheckTypes.end(), key) != kCheckTypes.end();
}

errors::Result<Config> NewConfig(const std::string& main_file, const std::string& vars_file, std::string_view inline_vars) {
  Config c;
  c.main_file = main_file;
  // The case of the extension counts, so ".YAML" is refused. It selects the output format only:
  // RenderFile decodes its input as YAML either way.
  std::string ext = fs::path(main_file).extension().string();
  if (ext == ".yaml" || ext == ".yml")
    c.format = Format::kYAML;
  else if (ext == ".json")
    c.format = Format::kJSON;
  else
    return errors::Fail(errors::New(fmt::format("unsupported suite format {} of {} (want .yaml, .yml or .json)", gocompat::Quote(ext),
                                                    gocompat::QuoteIfUnprintable(main_file))));
  if (!vars_file.empty()) {
    auto text = fileio::ReadFile(vars_file, kMaxFileSize);
    if (!text) return errors::Fail(errors::Errorf("read vars: {}", text.error()));
    auto doc = goyaml::Decode(*text);
    if (!doc) return errors::Fail(errors::Errorf("{}: {}", gocompat::QuoteIfUnprintable(vars_file), doc.error()));
    // An empty variables file is accepted and leaves the variables at their default.
    if (!doc->value.is_null() && !doc->value.is_object())
      return errors::Fail(errors::New(fmt::format("{}: variables must be a map, not {}", gocompat::QuoteIfUnprintable(vars_file), doc->value.type_name())));
    if (doc->value.is_object()) c.vars = std::move(doc->value);
  }
  if (!inline_vars.empty()) {
    auto inl = gojson::Parse(inline_vars);
    if (!inl) return errors::Fail(errors::Errorf("inline vars: {}", inl.error()));
    if (!inl->is_object())
      return errors::Fail(errors::New(fmt::format("inline vars: must be a JSON object, not {}", gojson::KindName(*inl))));
    // Inline variables win over the file's, one top-level key at a time and without merging
    // deeper: {"a":{"x":1}} in the file and {"a":{"y":2}} inline leave a as {"y":2}.
    for (auto it = inl->begin(); it != inl->end(); ++it) c.vars[it.key()] = it.value();
  }
  return c;
}

errors::Result<std::string> Render(const Config& config) {
  Renderer r(config);
  if (auto ok = r.RenderFile(config.main_file, 0); !ok) return errors::Fail(ok.error());
  Json doc = r.Document();
  if (config.format == Format::kJSON) return gojson::TryMarshal(doc, {.indent = "  ", .final_newline = true});
  return goyaml::Marshal(doc);
}

}  // namespace platform::servertest
