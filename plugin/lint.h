#pragma once
// The hidden lint command: checks the command tree against the standard vocabulary of the ozv
// program family (words that may name commands, and option names).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/errors/errors.h"

namespace plugin {

namespace cli = platform::cli;
namespace errors = platform::errors;

struct mirelTerms {
  std::vector<std::string> Nouns;        // nouns
  std::vector<std::string> Verbs;        // verbs
  std::vector<std::string> GlobalFlags;  // global-flags
  std::vector<std::string> CmdFlags;     // command-flags
};

/// Findings by the use line of the command they concern, each list in the order found.
using Results = std::map<std::string, std::vector<std::string>>;

struct cobraLintConfig {
  mirelTerms terms;
  cli::Command* cmd = nullptr;  // the lint command itself
};

class cobraLint {
 public:
  virtual ~cobraLint() = default;
  virtual Results Execute() = 0;
  virtual void Init(const cobraLintConfig& cfg) = 0;
};

class CobraLintRunner {
 public:
  Results results;
  cobraLintConfig config;
  /// Runs every linter; true when none found anything.
  bool Run();
  /// Prints the findings as a table followed by "---".
  void Output();
};

/// Decodes the built-in term lists; a decoding error is printed as "Unmarshal: %v" and returned.
errors::Result<mirelTerms> loadPluginWords(cli::Command& cmd);
/// Decodes term lists from a YAML document.
errors::Result<mirelTerms> decodeTerms(std::string_view yaml);
errors::Result<std::unique_ptr<CobraLintRunner>> NewCobraLinter(cli::Command& lint_cmd);

bool contains(const std::vector<std::string>& list, const std::string& word);
/// The first blank-separated word of a use line.
std::string rawUse(const std::string& use);

/// Runs the linters on a tree whose root is lint_cmd's parent, with the given terms.
Results LintTree(cli::Command& lint_cmd, const mirelTerms& terms);

}  // namespace plugin
