/*
 * Checks the words and flags of a command tree against term lists decoded from YAML. The lint
 * command builds a CobraLintRunner through NewCobraLinter; its Run hands the config to each linter
 * by Init, calls Execute and merges the findings by use line. Output prints them only after a run
 * that found something. LintTree takes the same path with terms given by the caller and without
 * printing.
 */
#include "plugin/lint.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "component/output_writer.h"
#include "plugin/plugin.h"

namespace plugin {

// Without extern, a const at namespace scope would be local to this source file.
extern const std::string_view kLintTermsYAML;

namespace {

class MKGTerms final : public cobraLint {
 public:
  void Init(const cobraLintConfig& cfg) override {
    // The tree under check starts at the parent of the lint command. Without a parent this is null
    // and Execute finds nothing.
    cmd_ = cfg.cmd->Parent();
    nouns_ = cfg.terms.Nouns;
    verbs_ = cfg.terms.Verbs;
  }
  Results Execute() override {
    Results r;
    if (!cmd_ || cmd_->annotations.contains("no-lint")) return r;
    std::string top = rawUse(cmd_->use);
    // The top word has to be a noun; a verb is accepted for the children only.
    if (!contains(nouns_, top))
      r[cmd_->use].push_back(fmt::format("unknown top-level term {}, expected standard noun", top));
    for (const auto& child : cmd_->Commands()) {
      std::string word = rawUse(child->use);
      // These two words are exempt. Other runtime commands, such as "describe" or "post-install",
      // are not, so the term lists have to hold their words.
      if (word == "lint" || word == "help") continue;
      // The finding is filed under the parent's use line, not the child's.
      if (!contains(nouns_, word) && !contains(verbs_, word))
        r[cmd_->use].push_back(fmt::format("unknown subcommand term {}, expected standard term", word));
    }
    return r;
  }

 private:
  cli::Command* cmd_ = nullptr;
  std::vector<std::string> nouns_, verbs_;
};

class MKGFlags final : public cobraLint {
 public:
  void Init(const cobraLintConfig& cfg) override {
    cmd_ = cfg.cmd->Parent();
    cmd_flags_ = cfg.terms.CmdFlags;
    global_flags_ = cfg.terms.GlobalFlags;
    // Check appends to this member, so without the reset a reused linter would report old findings
    // again.
    results_.clear();
  }
  Results Execute() override {
    if (cmd_) Check(*cmd_);
    return results_;
  }

 private:
  void Check(cli::Command& c) {
    if (c.use == "lint") return;
    for (const auto& f : c.Flags().All()) {
      // Persistent flags are held against the global list below, not against the command list.
      if (c.PersistentFlags().Lookup(f->name)) continue;
      if (f->annotations.contains("no-lint")) continue;
      if (!contains(cmd_flags_, f->name))
        results_[c.use].push_back(fmt::format("unexpected flag {}, expected standard flag", f->name));
    }
    if (c.PersistentFlags().HasFlags()) {
      for (const auto& f : c.PersistentFlags().All())
        if (!contains(global_flags_, f->name))
          results_[c.use].push_back(fmt::format("unexpected global flag {}, expected standard flag", f->name));
    }
    // The walk goes down only through commands that have flags; one without them ends it for its
    // whole subtree.
    for (const auto& child : c.Commands())
      if (child->Flags().HasFlags() || child->PersistentFlags().HasFlags()) Check(*child);
  }

  cli::Command* cmd_ = nullptr;
  std::vector<std::string> cmd_flags_, global_flags_;
  Results results_;
};

// The order here is the order of findings under one use line: terms first, then flags.
std::vector<std::unique_ptr<cobraLint>> Linters() {
  std::vector<std::unique_ptr<cobraLint>> l;
  l.push_back(std::make_unique<MKGTerms>());
  l.push_back(std::make_unique<MKGFlags>());
  return l;
}

}  // namespace

bool contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string rawUse(const std::string& use) {
  auto i = use.find(' ');
  return i == std::string::npos ? use : use.substr(0, i);
}

errors::Result<mirelTerms> decodeTerms(std::string_view yaml) {
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    mirelTerms t;
    // A missing key is no error and leaves its list empty. A value that is not a list of strings
    // throws and is caught below.
    auto list = [&](const char* key, std::vector<std::string>& out) {
      if (doc[key]) out = doc[key].as<std::vector<std::string>>();
    };
    list("nouns", t.Nouns);
    list("verbs", t.Verbs);
    list("global-flags", t.GlobalFlags);
    list("command-flags", t.CmdFlags);
    return t;
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the + 1.
    return errors::Fail(errors::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  }
}

errors::Result<mirelTerms> loadPluginWords(cli::Command& cmd) {
  auto t = decodeTerms(kLintTermsYAML);
  if (!t) cmd.PrintErr(fmt::format("Unmarshal: {}", t.error().Message()));
  return t;
}

errors::Result<std::unique_ptr<CobraLintRunner>> NewCobraLinter(cli::Command& lint_cmd) {
  auto terms = loadPluginWords(lint_cmd);
  if (!terms) return errors::Fail(terms.error());
  auto r = std::make_unique<CobraLintRunner>();
  // The config keeps a bare pointer, so the lint command must outlive the runner.
  r->config = cobraLintConfig{std::move(*terms), &lint_cmd};
  return r;
}

bool CobraLintRunner::Run() {
  bool clean = true;
  for (auto& linter : Linters()) {
    linter->Init(config);
    for (auto& [use, findings] : linter->Execute()) {
      if (!findings.empty()) clean = false;
      // Both linters may report under the same use line, so findings are appended. A second Run on
      // the same runner would add them again.
      auto& all = results[use];
      all.insert(all.end(), findings.begin(), findings.end());
    }
  }
  return clean;
}

void CobraLintRunner::Output() {
  auto& out = config.cmd->OutOrStdout();
  auto w = component::NewOutputWriter(out, component::TableOutputType, {"command", "lint"});
  // The map yields the rows sorted by use line.
  for (const auto& [use, findings] : results)
    for (const auto& f : findings) w->AddRow({use, f});
  w->Render();
  out << "---\n";
}

Results LintTree(cli::Command& lint_cmd, const mirelTerms& terms) {
  CobraLintRunner r;
  r.config = cobraLintConfig{terms, &lint_cmd};
  r.Run();
  return r.results;
}

cli::CommandPtr newLintCmd() {
  auto c = cli::Command::New("lint", "Lint the command structure");
  c->long_help =
      "Lint this command's full flag and cmd tree. The cmd or flag will be skipped when annotated with 'no-lint'";
  c->hidden = true;
  c->silence_usage = true;
  c->run = [](cli::Command& cmd, const cli::Args&) -> errors::Status {
    auto runner = NewCobraLinter(cmd);
    if (!runner) return errors::Fail(runner.error());
    // A tree without findings prints nothing and succeeds; otherwise the table goes out before the
    // error is returned.
    if ((*runner)->Run()) return {};
    (*runner)->Output();
    return errors::Fail(errors::New("linting the command structure failed"));
  };
  return c;
}

}  // namespace plugin
