#include "platform/cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "platform/cli/program.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/stdio/stdio.h"

namespace platform::cli {

bool EnableCommandSorting = true;

namespace {

constexpr size_t kMinNamePadding = 11;
constexpr size_t kMinCommandPathPadding = 11;
constexpr const char* kRequiredFlagAnnotation = "required_flag";

std::string TrimRightSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Levenshtein distance, optionally ignoring case.
size_t Distance(std::string a, std::string b, bool ignore_case) {
  if (ignore_case) a = gocompat::ToLower(a), b = gocompat::ToLower(b);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool HasNoOptDefVal(std::string_view name, const FlagSet& fs) {
  Flag* f = fs.Lookup(name);
  return f && !f->no_opt_def_val.empty();
}

bool ShortHasNoOptDefVal(std::string_view name, const FlagSet& fs) {
  if (name.empty()) return false;
  Flag* f = fs.ShorthandLookup(name.substr(0, 1));
  return f && !f->no_opt_def_val.empty();
}

// Whether the argument s is a flag whose value is the next argument ("--name value", "-n value").
// The help option takes none: a command is given it only as it runs, after the words that name
// it were found, so that "--help --log-file X" would otherwise take "--log-file" for the help's
// value and X for a command.
bool FlagTakesNextArg(const std::string& s, const FlagSet& fs) {
  if (s.find('=') != std::string::npos) return false;
  if (s == "--help" && !fs.Lookup("help")) return false;
  if (s == "-h" && !fs.ShorthandLookup("h")) return false;
  if (s.starts_with("--")) return !HasNoOptDefVal(s.substr(2), fs);
  return s.starts_with("-") && s.size() == 2 && !ShortHasNoOptDefVal(s.substr(1), fs);
}

// A group: a command with children that runs nothing itself. Run without a child's name it
// shows its help and runs no hook (its hooks belong to the work of its children); it takes no
// arguments of its own, whatever its argument rule, so a word that names none of its children
// is an unknown command.
bool IsGroup(const Command& c) { return c.HasSubCommands() && !c.Runnable(); }

errors::Error UnknownCommand(const std::string& word, const Command& c, std::string suggestions) {
  return errors::New(fmt::format("unknown command {} for {}{}", gocompat::Quote(word),
                                 gocompat::Quote(c.CommandPath()), suggestions));
}

}  // namespace

std::string BackquoteList(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    if (gocompat::CanBackquote(args[i]))
      out += "`" + args[i] + "`";
    else
      out += gocompat::Quote(args[i]);
  }
  return out + "]";
}

Command::Command() = default;

Command::~Command() {
  for (const auto& c : commands_)
    if (c->parent_ == this) c->parent_ = nullptr;
}

// A command's option sets are made on first use: most commands of a tree are never run, and a
// run that only prints a version needs the sets of one command.
FlagSet& Command::Made(std::shared_ptr<FlagSet>& set) {
  if (!set) set = std::make_shared<FlagSet>();
  return *set;
}

CommandPtr Command::New(std::string use, std::string short_help) {
  auto c = std::make_shared<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  return c;
}

// ---- tree ----

void Command::AddCommand(CommandPtr child) {
  if (child.get() == this) {
    stdio::Print(stderr, "Command can't be a child of itself\n");
    std::abort();
  }
  child->parent_ = this;
  max_name_len_ = std::max(max_name_len_, child->Name().size());
  max_path_len_ = std::max(max_path_len_, child->CommandPath().size());
  commands_.push_back(std::move(child));
  commands_sorted_ = false;
}

void Command::AddCommands(const std::vector<CommandPtr>& children) {
  for (const auto& c : children) AddCommand(c);
}

void Command::RecomputeLengths() {
  max_name_len_ = max_path_len_ = 0;
  for (const auto& c : commands_) {
    max_name_len_ = std::max(max_name_len_, c->Name().size());
    max_path_len_ = std::max(max_path_len_, c->CommandPath().size());
  }
}

void Command::RemoveCommand(const CommandPtr& child_ref) {
  // The caller may hand in an element of commands_ itself (a loop over Commands()): hold the
  // pointer before the removal shifts another child into that slot.
  const CommandPtr child = child_ref;
  auto it = std::remove(commands_.begin(), commands_.end(), child);
  if (it != commands_.end()) {
    child->parent_ = nullptr;
    commands_.erase(it, commands_.end());
  }
  RecomputeLengths();
}

const std::vector<CommandPtr>& Command::Commands() {
  if (EnableCommandSorting && !commands_sorted_) {
    std::stable_sort(
        commands_.begin(), commands_.end(),
        [](const CommandPtr& a, const CommandPtr& b) { return a->Name() < b->Name(); });
    commands_sorted_ = true;
  }
  return commands_;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

bool Command::HasAvailableSubCommands() {
  for (const auto& c : commands_)
    if (c->IsAvailableCommand()) return true;
  return false;
}

bool Command::HasHelpSubCommands() {
  for (const auto& c : commands_)
    if (c->IsAdditionalHelpTopicCommand()) return true;
  return false;
}

bool Command::IsAvailableCommand() {
  if (!deprecated.empty() || hidden) return false;
  if (parent_ && parent_->help_command_.get() == this) return true;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() {
  if (Runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& c : commands_)
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  return true;
}

// ---- names ----

std::string Command::Name() const {
  auto i = use.find(' ');
  return i == std::string::npos ? use : use.substr(0, i);
}

std::string Command::DisplayName() const {
  if (auto it = annotations.find(kCommandDisplayNameAnnotation); it != annotations.end())
    return it->second;
  return Name();
}

bool Command::HasAlias(std::string_view s) const {
  return std::find(aliases.begin(), aliases.end(), s) != aliases.end();
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return DisplayName();
}

std::string Command::UseLine() {
  std::string u = use;
  std::string name = Name();
  if (auto pos = u.find(name); pos != std::string::npos) u.replace(pos, name.size(), DisplayName());
  std::string line = parent_ ? parent_->CommandPath() + " " + u : u;
  if (disable_flags_in_use_line) return line;
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

int Command::NamePadding() const {
  if (!parent_ || kMinNamePadding > parent_->max_name_len_) return kMinNamePadding;
  return static_cast<int>(parent_->max_name_len_);
}

int Command::CommandPathPadding() const {
  if (!parent_ || kMinCommandPathPadding > parent_->max_path_len_) return kMinCommandPathPadding;
  return static_cast<int>(parent_->max_path_len_);
}

// ---- options ----

void Command::UpdateParentsPflags() {
  for (Command* p = parent_; p; p = p->parent_)
    if (p->pflags_) Made(parents_pflags_).AddFlagSet(*p->pflags_);
}

void Command::MergePersistentFlags() {
  UpdateParentsPflags();
  if (pflags_) Flags().AddFlagSet(*pflags_);
  if (parents_pflags_) Flags().AddFlagSet(*parents_pflags_);
}

FlagSet Command::LocalFlags() {
  MergePersistentFlags();
  FlagSet local(DisplayName());
  local.sort_flags = Flags().sort_flags;
  auto add = [&](const std::shared_ptr<Flag>& f) {
    if (!local.Lookup(f->name) && Made(parents_pflags_).LookupShared(f->name) != f)
      (void)local.AddFlag(f);
  };
  for (const auto& f : Flags().All()) add(f);
  for (const auto& f : PersistentFlags().All()) add(f);
  return local;
}

FlagSet Command::InheritedFlags() {
  FlagSet local = LocalFlags();
  FlagSet inherited(DisplayName());
  for (const auto& f : Made(parents_pflags_).All())
    if (!inherited.Lookup(f->name) && !local.Lookup(f->name)) (void)inherited.AddFlag(f);
  return inherited;
}

bool Command::HasAvailableFlags() {
  MergePersistentFlags();
  return Flags().HasAvailableFlags();
}
bool Command::HasAvailableLocalFlags() { return LocalFlags().HasAvailableFlags(); }
bool Command::HasAvailableInheritedFlags() { return InheritedFlags().HasAvailableFlags(); }

errors::Status Command::MarkFlagRequired(std::string_view name) {
  return Flags().SetAnnotation(name, kRequiredFlagAnnotation, {"true"});
}

errors::Status Command::ParseFlags(const Args& args) {
  if (disable_flag_parsing) return {};
  MergePersistentFlags();
  std::string warnings;
  Flags().warn = [&](const std::string& w) { warnings += w; };
  auto st = Flags().Parse(args);
  Flags().warn = nullptr;
  if (!warnings.empty() && st) Print(warnings);
  return st;
}

void Command::InitDefaultHelpFlag() {
  MergePersistentFlags();
  if (!Flags().Lookup("help")) {
    std::string name = DisplayName();
    std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
    Flags().BoolVarP(nullptr, "help", "h", false, usage);
    (void)Flags().SetAnnotation("help", kFlagSetByFrameworkAnnotation, {"true"});
  }
}

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  if (!help_command_) {
    auto help = Command::New("help [command]", "Help about any command");
    help->long_help = "Help provides help for any command in the application.\nSimply type " +
                      DisplayName() + " help [path to command] for full details.";
    help->run = [](Command& c, const Args& a) -> errors::Status {
      // A topic is a command's path: a word past it that names no child is no topic either.
      auto found = c.Root()->Find(a);
      if (!found || !found->first || !found->first->StripFlags(found->second).empty()) {
        // As for an unknown command: the usage of the deepest command the words name, and a
        // failure of the run.
        const std::string topic = BackquoteList(a);
        c.Print(fmt::format("Unknown help topic {}\n", topic));
        c.Root()->FindDeepest(a).first->Usage();
        return errors::Fail(errors::New("unknown help topic " + topic));
      }
      found->first->InitDefaultHelpFlag();
      found->first->Help();
      return {};
    };
    // What a failed request shows is the usage above, not the help command's.
    help->silence_errors = true;
    help->silence_usage = true;
    help->shows_text_only_ = true;
    help_command_ = help;
  }
  RemoveCommand(help_command_);
  AddCommand(help_command_);
}

// ---- lookup ----

Args Command::StripFlags(const Args& args) {
  if (args.empty()) return args;
  MergePersistentFlags();
  Args commands;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (FlagTakesNextArg(s, Flags())) {
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && !s.starts_with("-")) commands.push_back(s);
  }
  return commands;
}

Args Command::ArgsMinusFirstX(const Args& args, const std::string& x) {
  if (args.empty()) return args;
  MergePersistentFlags();
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (FlagTakesNextArg(s, Flags())) {
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      Args ret(args.begin(), args.begin() + static_cast<long>(pos));
      ret.insert(ret.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return ret;
    }
  }
  return args;
}

Command* Command::FindNext(const std::string& next) {
  for (const auto& c : commands_)
    if (c->Name() == next || c->HasAlias(next)) return c.get();
  return nullptr;
}

std::string Command::FindSuggestions(const std::string& arg) {
  if (disable_suggestions) return "";
  if (suggestions_minimum_distance <= 0) suggestions_minimum_distance = 2;
  std::vector<std::string> suggestions;
  for (const auto& c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    size_t d = Distance(arg, c->Name(), true);
    bool prefix = gocompat::ToLower(c->Name()).starts_with(gocompat::ToLower(arg));
    if (d <= static_cast<size_t>(suggestions_minimum_distance) || prefix)
      suggestions.push_back(c->Name());
  }
  if (suggestions.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& s : suggestions) out += "\t" + s + "\n";
  return out;
}

std::pair<Command*, Args> Command::FindDeepest(const Args& args) {
  Command* c = this;
  Args rest = args;
  while (true) {
    Args words = c->StripFlags(rest);
    if (words.empty()) break;
    Command* next = c->FindNext(words[0]);
    if (!next) break;
    rest = c->ArgsMinusFirstX(rest, words[0]);
    c = next;
  }
  return {c, rest};
}

errors::Result<std::pair<Command*, Args>> Command::Find(const Args& args) {
  auto [found, rest] = FindDeepest(args);
  // A group refuses words that name no child, and so does a root with children and no argument
  // rule (one with a run of its own).
  if (IsGroup(*found) || (found->HasSubCommands() && !found->HasParent() && !found->args)) {
    Args words = found->StripFlags(rest);
    if (!words.empty())
      return errors::Fail(UnknownCommand(words[0], *found, found->FindSuggestions(words[0])));
  }
  return std::pair{found, rest};
}

// ---- output ----

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}

std::ostream& Command::OutOrStderr() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cerr;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

void Command::Print(std::string_view s) const { OutOrStderr() << s; }
void Command::PrintErr(std::string_view s) const { ErrOrStderr() << s; }

// ---- help and usage ----

Command::UsageTextFunc Command::GetUsageFunc() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->usage_func_) return c->usage_func_;
  return [](Command& c) { return DefaultUsage(c); };
}

Command::HelpFunc Command::GetHelpFunc() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->help_func_) return c->help_func_;
  return [](Command& c, const Args&) {
    c.MergePersistentFlags();
    std::string text = c.long_help.empty() ? c.short_help : c.long_help;
    std::string out;
    if (!text.empty()) out = TrimRightSpace(text) + "\n\n";
    if (c.Runnable() || c.HasSubCommands()) out += c.UsageString();
    c.OutOrStdout() << out;
  };
}

std::string Command::UsageString() {
  MergePersistentFlags();
  return GetUsageFunc()(*this);
}

void Command::Usage() { OutOrStderr() << UsageString(); }

void Command::Help() { GetHelpFunc()(*this, {}); }

std::string DefaultUsage(Command& c) {
  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (c.HasAvailableSubCommands()) out += "\n  " + c.CommandPath() + " [command]";
  if (!c.aliases.empty()) out += "\n\nAliases:\n  " + c.NameAndAliases();
  if (!c.example.empty()) out += "\n\nExamples:\n" + c.example;
  if (c.HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    for (const auto& sub : c.Commands())
      if (sub->IsAvailableCommand() || sub->Name() == "help")
        out += fmt::format("\n  {:<{}} {}", sub->Name(), sub->NamePadding(), sub->short_help);
  }
  if (c.HasAvailableLocalFlags())
    out += "\n\nFlags:\n" + TrimRightSpace(c.LocalFlags().FlagUsages());
  if (c.HasAvailableInheritedFlags())
    out += "\n\nGlobal Flags:\n" + TrimRightSpace(c.InheritedFlags().FlagUsages());
  if (c.HasHelpSubCommands()) {
    out += "\n\nAdditional help topics:";
    for (const auto& sub : c.Commands())
      if (sub->IsAdditionalHelpTopicCommand())
        out += fmt::format("\n  {:<{}} {}", sub->CommandPath(), sub->CommandPathPadding(),
                           sub->short_help);
  }
  if (c.HasAvailableSubCommands())
    out += "\n\nUse \"" + c.CommandPath() +
           " [command] --help\" for more information about a command.";
  return out + "\n";
}

// ---- execution ----

errors::Status Command::ExecuteCommand(const Args& a) {
  if (!deprecated.empty())
    Print(fmt::format("Command {} is deprecated, {}\n", gocompat::Quote(Name()), deprecated));
  InitDefaultHelpFlag();
  if (auto st = ParseFlags(a); !st) return st;
  auto help = Flags().GetBool("help");
  if (!help) {
    Print("\"help\" flag declared as non-bool. Please correct your code\n");
    return errors::Fail(help.error());
  }
  if (*help) return errors::Fail(ErrHelp);
  Args rest = disable_flag_parsing ? a : Flags().Args();
  if (!Runnable()) {
    // A word after "--", which the lookup leaves alone, names no child of a group either.
    if (IsGroup(*this) && !rest.empty()) return errors::Fail(UnknownCommand(rest[0], *this, ""));
    return errors::Fail(ErrHelp);
  }

  auto rule = args ? args : ArbitraryArgs();
  if (auto st = rule(*this, rest); !st) return st;
  // A missing required option is refused as the other usage errors are, before any hook sets up
  // work that the command cannot do.
  std::vector<std::string> missing;
  for (const auto& f : Flags().All()) {
    auto it = f->annotations.find(kRequiredFlagAnnotation);
    if (it != f->annotations.end() && !it->second.empty() && it->second[0] == "true" && !f->changed)
      missing.push_back(f->name);
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i];
    return errors::Fail(errors::New(fmt::format("required flag(s) \"{}\" not set", names)));
  }
  // The default help and completion commands are requests for text as "--help" is: they run
  // none of the hooks, whose set-up (opening a log, locking or emptying a folder) belongs to
  // real work.
  if (shows_text_only_) return RunFunc(run)(*this, rest);

  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (auto st = RunFunc(p->persistent_pre_run)(*this, rest); !st) return st;
      break;
    }
  }
  if (pre_run)
    if (auto st = RunFunc(pre_run)(*this, rest); !st) return st;

  // Each hook is called through a copy of itself: a hook may set or clear the hooks of the
  // command it runs for.
  if (auto st = RunFunc(run)(*this, rest); !st) return st;
  if (post_run)
    if (auto st = RunFunc(post_run)(*this, rest); !st) return st;
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_post_run) {
      if (auto st = RunFunc(p->persistent_post_run)(*this, rest); !st) return st;
      break;
    }
  }
  return {};
}

namespace {

// The command, held: by its owners' reference when it has one, else (a command that lives on a
// stack, say) without ownership.
CommandPtr Held(Command* c) {
  if (CommandPtr p = c->weak_from_this().lock()) return p;
  return CommandPtr(CommandPtr(), c);
}

}  // namespace

std::pair<CommandPtr, std::optional<errors::Error>> Command::ExecuteC() {
  if (parent_) return Root()->ExecuteC();
  Args argv = args_;
  const bool completing = InitCompleteCmd(argv);

  // The default help and completion commands are made only when the run may show or run them:
  // when the arguments name no other command, name this one, or ask for completions. A run of an
  // ordinary command finds it without them (and nothing it prints lists its siblings).
  auto found = Find(argv);
  if (!found || found->first == this || completing) {
    InitDefaultHelpCmd();
    InitDefaultCompletionCmd();
    found = Find(argv);
  }
  if (!found) {
    Command* c = FindDeepest(argv).first;
    CommandFailed(found.error());
    if (!c->silence_errors) {
      c->PrintErr("Error: " + found.error().Message() + "\n");
      c->PrintErr(fmt::format("Run '{} --help' for usage.\n", c->CommandPath()));
    }
    return {Held(c), found.error()};
  }
  const CommandPtr cmd = Held(found->first);
  std::vector<CommandPtr> ancestors;
  for (Command* p = cmd->parent_; p; p = p->parent_) ancestors.push_back(Held(p));
  auto st = cmd->ExecuteCommand(found->second);
  if (!st) {
    if (errors::Is(st.error(), ErrHelp)) {
      cmd->GetHelpFunc()(*cmd, argv);
      return {cmd, std::nullopt};
    }
    CommandFailed(st.error());
    // A run's error may carry text from a cluster, a file or a server: a line of it that holds
    // what a terminal would act on is shown quoted.
    if (!cmd->silence_errors && !silence_errors)
      PrintErr("Error: " + gocompat::QuoteLinesIfUnprintable(st.error().Message()) + "\n");
    if (!cmd->silence_usage && !silence_usage) Print(cmd->UsageString() + "\n");
    return {cmd, st.error()};
  }
  return {cmd, std::nullopt};
}

errors::Status Command::Execute() {
  auto [cmd, err] = ExecuteC();
  if (err) return errors::Fail(*err);
  return {};
}

CommandPtr Command::ShallowCopy() const {
  auto c = std::make_shared<Command>();
  c->use = use;
  c->aliases = aliases;
  c->short_help = short_help;
  c->long_help = long_help;
  c->example = example;
  c->deprecated = deprecated;
  c->hidden = hidden;
  c->silence_errors = silence_errors;
  c->silence_usage = silence_usage;
  c->disable_flag_parsing = disable_flag_parsing;
  c->disable_flags_in_use_line = disable_flags_in_use_line;
  c->disable_auto_gen_tag = disable_auto_gen_tag;
  c->disable_suggestions = disable_suggestions;
  c->suggestions_minimum_distance = suggestions_minimum_distance;
  c->annotations = annotations;
  c->completion_options = completion_options;
  c->args = args;
  c->persistent_pre_run = persistent_pre_run;
  c->pre_run = pre_run;
  c->run = run;
  c->post_run = post_run;
  c->persistent_post_run = persistent_post_run;
  Made(flags_);  // the copy shares the option sets
  Made(pflags_);
  c->flags_ = flags_;
  c->pflags_ = pflags_;
  c->out_ = out_;
  c->err_ = err_;
  c->usage_func_ = usage_func_;
  c->help_func_ = help_func_;
  return c;
}

// ---- argument rules ----

RunFunc NoArgs() {
  return [](Command& c, const Args& a) -> errors::Status {
    if (!a.empty()) return errors::Fail(UnknownCommand(a[0], c, ""));
    return {};
  };
}

RunFunc ArbitraryArgs() {
  return [](Command&, const Args&) -> errors::Status { return {}; };
}

RunFunc ExactArgs(int n) {
  return [n](Command&, const Args& a) -> errors::Status {
    if (static_cast<int>(a.size()) != n)
      return errors::Fail(errors::New(fmt::format("accepts {} arg(s), received {}", n, a.size())));
    return {};
  };
}

RunFunc MinimumNArgs(int n) {
  return [n](Command&, const Args& a) -> errors::Status {
    if (static_cast<int>(a.size()) < n)
      return errors::Fail(
          errors::New(fmt::format("requires at least {} arg(s), only received {}", n, a.size())));
    return {};
  };
}

RunFunc MaximumNArgs(int n) {
  return [n](Command&, const Args& a) -> errors::Status {
    if (static_cast<int>(a.size()) > n)
      return errors::Fail(
          errors::New(fmt::format("accepts at most {} arg(s), received {}", n, a.size())));
    return {};
  };
}

RunFunc RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& a) -> errors::Status {
    int n = static_cast<int>(a.size());
    if (n < min || n > max)
      return errors::Fail(
          errors::New(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n)));
    return {};
  };
}

std::vector<std::vector<std::string>> GroupWords(Command& c) {
  std::vector<std::vector<std::string>> groups;
  if (!c.HasSubCommands()) return groups;
  groups.push_back({});
  for (const auto& child : c.Commands())
    for (auto& below : GroupWords(*child)) {
      below.insert(below.begin(), child->Name());
      groups.push_back(std::move(below));
    }
  return groups;
}

}  // namespace platform::cli
