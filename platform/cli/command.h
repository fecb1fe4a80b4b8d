#pragma once
// Nested commands after the model of the command framework Go command-line programs use: use
// lines, aliases, short and long help, hidden commands, persistent and local options, argument
// rules, run hooks, annotations, the built-in help and completion commands, lookup by words,
// and the framework's own error and usage texts.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/flag.h"
#include "platform/errors/errors.h"

namespace platform::cli {

class Command;
using CommandPtr = std::shared_ptr<Command>;
using Args = std::vector<std::string>;
/// A run hook or an argument rule: the command and its non-option arguments.
using RunFunc = std::function<errors::Status(Command&, const Args&)>;

/// Annotation that gives a command the name shown in its use line and command path.
inline constexpr const char* kCommandDisplayNameAnnotation = "command_display_name";
/// Flag annotation of the options the framework defines itself (the help option).
inline constexpr const char* kFlagSetByFrameworkAnnotation = "flag_set_by_framework";

struct CompletionOptions {
  bool disable_default_cmd = false;
  bool disable_no_desc_flag = false;
  bool disable_descriptions = false;
  bool hidden_default_cmd = false;
};

/// Sort child commands by name when listing them (on by default, as in the framework).
extern bool EnableCommandSorting;

class Command : public std::enable_shared_from_this<Command> {
 public:
  Command();
  /// A child whose parent this is becomes a root: it may live on (owned elsewhere, or executing).
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  static CommandPtr New(std::string use, std::string short_help = "");

  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  std::string deprecated;
  bool hidden = false;
  bool silence_errors = false;
  bool silence_usage = false;
  bool disable_flag_parsing = false;
  bool disable_flags_in_use_line = false;
  bool disable_auto_gen_tag = false;
  bool disable_suggestions = false;
  int suggestions_minimum_distance = 0;
  std::map<std::string, std::string> annotations;
  CompletionOptions completion_options;

  /// Argument rule; none means any arguments (with the unknown-command check at the root).
  RunFunc args;
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  /// The command's work. A command with children and no run is a group: run by itself it shows
  /// its help and runs no hook, and a word that names none of its children is an unknown
  /// command, whatever its argument rule.
  RunFunc run;
  RunFunc post_run;
  RunFunc persistent_post_run;

  // Tree.
  void AddCommand(CommandPtr child);
  void AddCommands(const std::vector<CommandPtr>& children);
  void RemoveCommand(const CommandPtr& child);
  /// Children, sorted by name when EnableCommandSorting is on.
  const std::vector<CommandPtr>& Commands();
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Root();
  bool HasSubCommands() const { return !commands_.empty(); }
  bool HasAvailableSubCommands();
  bool HasHelpSubCommands();
  CommandPtr HelpCommand() const { return help_command_; }
  void SetHelpCommand(CommandPtr cmd) { help_command_ = std::move(cmd); }

  // Names.
  std::string Name() const;
  std::string DisplayName() const;
  bool HasAlias(std::string_view s) const;
  std::string NameAndAliases() const;
  std::string CommandPath() const;
  std::string UseLine();
  int NamePadding() const;
  int CommandPathPadding() const;

  // State.
  bool Runnable() const { return static_cast<bool>(run); }
  bool IsAvailableCommand();
  bool IsAdditionalHelpTopicCommand();

  // Options.
  FlagSet& Flags() { return Made(flags_); }
  FlagSet& PersistentFlags() { return Made(pflags_); }
  /// Options defined on this command (its own local and persistent ones, the help option).
  FlagSet LocalFlags();
  /// Persistent options of the ancestors that this command does not shadow.
  FlagSet InheritedFlags();
  FlagSet NonInheritedFlags() { return LocalFlags(); }
  bool HasAvailableFlags();
  bool HasAvailableLocalFlags();
  bool HasAvailableInheritedFlags();
  void MergePersistentFlags();
  errors::Status MarkFlagRequired(std::string_view name);
  errors::Status ParseFlags(const Args& args);
  void InitDefaultHelpFlag();
  void InitDefaultHelpCmd();
  void InitDefaultCompletionCmd();

  // Lookup: the command that the words name, and the words left for it.
  errors::Result<std::pair<Command*, Args>> Find(const Args& args);
  /// As Find, but on error also the deepest command reached.
  std::pair<Command*, Args> FindDeepest(const Args& args);

  // Output.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& OutOrStderr() const;
  std::ostream& ErrOrStderr() const;
  void Print(std::string_view s) const;
  void PrintErr(std::string_view s) const;

  // Help and usage.
  using UsageTextFunc = std::function<std::string(Command&)>;
  using HelpFunc = std::function<void(Command&, const Args&)>;
  void SetUsageFunc(UsageTextFunc f) { usage_func_ = std::move(f); }
  void SetHelpFunc(HelpFunc f) { help_func_ = std::move(f); }
  UsageTextFunc GetUsageFunc() const;
  HelpFunc GetHelpFunc() const;
  /// The usage text (what Usage() prints).
  std::string UsageString();
  /// Prints the usage text to OutOrStderr.
  void Usage();
  /// Prints the full help to OutOrStdout.
  void Help();

  // Execution.
  void SetArgs(Args args) {
    args_ = std::move(args);
    has_args_ = true;
  }
  /// Runs the command line from the root: finds the command, parses its options, runs its hooks.
  /// Returns the command that ran (or failed) and the error. The command and its ancestors are
  /// held for the run: its hooks may build, graft or replace trees, this one included, and the
  /// command still finishes (a parent that goes away meanwhile leaves it a root).
  std::pair<CommandPtr, std::optional<errors::Error>> ExecuteC();
  errors::Status Execute();

  /// A copy of this command without children or parent; option sets are shared with the source.
  CommandPtr ShallowCopy() const;

 private:
  errors::Status ExecuteCommand(const Args& args);
  void UpdateParentsPflags();
  Args StripFlags(const Args& args);
  Args ArgsMinusFirstX(const Args& args, const std::string& x);
  Command* FindNext(const std::string& next);
  std::string FindSuggestions(const std::string& arg);
  /// Adds the hidden completion-request command when args ask for completions; whether it did.
  bool InitCompleteCmd(const Args& args);
  void RecomputeLengths();
  static FlagSet& Made(std::shared_ptr<FlagSet>& set);

  Command* parent_ = nullptr;
  std::vector<CommandPtr> commands_;
  bool commands_sorted_ = false;
  CommandPtr help_command_;
  // A default command of the framework that only shows text (help, completion and its shells):
  // it runs none of the hooks, whose set-up belongs to real work.
  bool shows_text_only_ = false;
  // Made on first use (Made()), also by a copy of the command, which shares them.
  mutable std::shared_ptr<FlagSet> flags_;
  mutable std::shared_ptr<FlagSet> pflags_;
  std::shared_ptr<FlagSet> parents_pflags_;
  size_t max_name_len_ = 0;
  size_t max_path_len_ = 0;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  UsageTextFunc usage_func_;
  HelpFunc help_func_;
  Args args_;
  bool has_args_ = false;
};

// Argument rules with the framework's messages.
RunFunc NoArgs();
RunFunc ArbitraryArgs();
RunFunc ExactArgs(int n);
RunFunc MinimumNArgs(int n);
RunFunc MaximumNArgs(int n);
RunFunc RangeArgs(int min, int max);

/// The framework's default usage text of a command.
std::string DefaultUsage(Command& c);

/// Go's %#q of a list of texts: [`a` `b`].
std::string BackquoteList(const Args& args);

/// The words that name each command below c (c itself first, by no words) that has children,
/// walking the whole tree.
std::vector<std::vector<std::string>> GroupWords(Command& c);

}  // namespace platform::cli
