// The hidden shell-completion support: the "completion" command with one child per shell, each
// printing a script that asks the program itself for candidates through the hidden request
// command "__complete".

#include <fmt/format.h>

#include "platform/cli/command.h"
#include "platform/gocompat/strings.h"

namespace platform::cli {

namespace {

// The generated scripts call the program back with one of these two words, and InitCompleteCmd
// looks for the same words as the first argument. The choice between them decides whether
// candidates carry descriptions.
constexpr const char* kCompleteCmd = "__complete";
constexpr const char* kCompleteNoDescCmd = "__completeNoDesc";
// The directive is the number after the colon on the answer's last line. The bash script tests bit
// 4: with 0 and no candidates it falls back to the shell's default completion, with 4 it offers
// nothing more.
constexpr int kDirectiveDefault = 0;
constexpr int kDirectiveNoFileComp = 4;

// Turns each byte that is no letter or digit into '_', so "my-app" gives "my_app", which can be
// part of a shell function name. The cast matters because std::isalnum is undefined for negative
// char values.
std::string FuncName(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Doubled braces are fmt escapes for single ones in the script. For "app os g" with the cursor on
// "g", the script sends "os" and then "g"; the current word goes last even when empty. Cutting at
// the last colon splits off the directive and leaves colons in descriptions alone. Bash is given
// names only, as everything from the first tab on is dropped.
std::string BashScript(const std::string& name, bool desc) {
  std::string req = desc ? kCompleteCmd : kCompleteNoDescCmd;
  std::string fn = "__" + FuncName(name) + "_complete";
  return fmt::format(R"(# bash completion for {0}
{1}() {{
    local cur words out directive
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    words=("${{COMP_WORDS[@]:1:$((COMP_CWORD-1))}}")
    out=$("${{COMP_WORDS[0]}}" {2} "${{words[@]}}" "$cur" 2>/dev/null) || return
    directive=${{out##*:}}
    out=${{out%:*}}
    COMPREPLY=()
    while IFS='' read -r line; do
        [ -n "$line" ] && COMPREPLY+=("${{line%%$'\t'*}}")
    done <<< "$out"
    if [ $((directive & {3})) -eq 0 ] && [ ${{#COMPREPLY[@]}} -eq 0 ]; then
        compopt -o default 2>/dev/null
    fi
}}
complete -o nospace -F {1} {0}
)",
                     name, fn, req, kDirectiveNoFileComp);
}

// The slice up to $CURRENT already includes the word being completed. Tabs become colons because
// _describe expects "name:description", and the directive line, which starts with a colon, is
// skipped.
std::string ZshScript(const std::string& name, bool desc) {
  std::string req = desc ? kCompleteCmd : kCompleteNoDescCmd;
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
_{1}() {{
    local -a completions
    local out line
    out=$("${{words[1]}}" {2} "${{(@)words[2,$CURRENT]}}" 2>/dev/null) || return
    for line in "${{(@f)out}}"; do
        [[ "$line" == :* ]] && continue
        completions+=("${{line//$'\t'/:}}")
    done
    _describe 'command' completions
}}
compdef _{1} {0}
)",
                     name, FuncName(name), req);
}

// Fish itself reads a tab as the separator between candidate and description, so lines pass
// through unchanged except for the directive, which is filtered out.
std::string FishScript(const std::string& name, bool desc) {
  std::string req = desc ? kCompleteCmd : kCompleteNoDescCmd;
  return fmt::format(R"(# fish completion for {0}
function __{1}_complete
    set -l args (commandline -opc)
    set -e args[1]
    {0} {2} $args (commandline -ct) 2>/dev/null | string match -v -r '^:'
end
complete -c {0} -f -a '(__{1}_complete)'
)",
                     name, FuncName(name), req);
}

// Needs no FuncName, since the completer is an unnamed script block. A candidate without a
// description uses its own name as the tooltip.
std::string PowerShellScript(const std::string& name, bool desc) {
  std::string req = desc ? kCompleteCmd : kCompleteNoDescCmd;
  return fmt::format(R"(# powershell completion for {0}
Register-ArgumentCompleter -CommandName '{0}' -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $Words = $CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ "$_" }}
    $Out = & '{0}' {1} @Words $WordToComplete 2>$null
    $Out | Where-Object {{ $_ -notlike ':*' }} | ForEach-Object {{
        $Parts = $_ -split "`t", 2
        [System.Management.Automation.CompletionResult]::new($Parts[0], $Parts[0], 'ParameterValue', $(if ($Parts.Count -gt 1) {{ $Parts[1] }} else {{ $Parts[0] }}))
    }}
}}
)",
                     name, req);
}

}  // namespace

// Adds nothing when a child already answers to "completion" by name or alias, so a program's own
// command wins and a second call makes no duplicate.
void Command::InitDefaultCompletionCmd() {
  if (completion_options.disable_default_cmd || !HasSubCommands()) return;
  for (const auto& c : commands_)
    if (c->Name() == "completion" || c->HasAlias("completion")) return;

  bool have_no_desc_flag =
      !completion_options.disable_no_desc_flag && !completion_options.disable_descriptions;
  auto completion =
      Command::New("completion", "Generate the autocompletion script for the specified shell");
  completion->long_help = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      Root()->Name());
  completion->args = NoArgs();
  completion->hidden = completion_options.hidden_default_cmd;
  completion->shows_text_only_ = true;
  AddCommand(completion);

  struct Shell {
    const char* name;
    std::string (*script)(const std::string&, bool);
    bool no_desc_flag;
  };
  const Shell shells[] = {{"bash", BashScript, true},
                          {"zsh", ZshScript, true},
                          {"fish", FishScript, true},
                          {"powershell", PowerShellScript, true}};
  // The flags write through a raw pointer to this bool, which outlives the function only because
  // the run hooks below share its ownership. It starts as disable_descriptions, so the scripts
  // omit descriptions in that case even without the flag.
  auto no_desc = std::make_shared<bool>(completion_options.disable_descriptions);
  for (const auto& sh : shells) {
    auto cmd =
        Command::New(sh.name, fmt::format("Generate the autocompletion script for {}", sh.name));
    cmd->long_help = fmt::format(
        "Generate the autocompletion script for the {0} shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <({1} completion {0})\n",
        sh.name, Root()->Name());
    cmd->args = NoArgs();
    cmd->disable_flags_in_use_line = true;
    cmd->shows_text_only_ = true;
    auto script = sh.script;
    // The flag is read when the command runs, after parsing, so "--no-descriptions" makes the
    // printed script use "__completeNoDesc".
    cmd->run = [script, no_desc](Command& c, const Args&) -> errors::Status {
      c.OutOrStdout() << script(c.Root()->Name(), !*no_desc);
      return {};
    };
    if (have_no_desc_flag && sh.no_desc_flag)
      cmd->Flags().BoolVarP(no_desc.get(), "no-descriptions", "", *no_desc,
                            "disable completion descriptions");
    completion->AddCommand(cmd);
  }
}

// Adds the request command only if the very first argument is one of its two names, and returns
// whether it did; otherwise the tree is left unchanged.
bool Command::InitCompleteCmd(const Args& argv) {
  if (argv.empty() || (argv[0] != kCompleteCmd && argv[0] != kCompleteNoDescCmd)) return false;
  auto req = Command::New(fmt::format("{} [command-line]", kCompleteCmd),
                          "Request shell completion choices for the specified command-line");
  req->aliases = {kCompleteNoDescCmd};
  req->hidden = true;
  // The words belong to the command line being completed: in "__complete get --o" the last one
  // must arrive as plain text, not be refused as an unknown flag.
  req->disable_flag_parsing = true;
  // The run hook takes a.back() and a.end() - 1, which need at least one argument.
  req->args = MinimumNArgs(1);
  // A request for text, as the help command is: it sets up nothing the hooks would.
  req->shows_text_only_ = true;
  bool with_desc = argv[0] == kCompleteCmd;
  req->run = [with_desc](Command& c, const Args& a) -> errors::Status {
    Args words(a.begin(), a.end() - 1);
    const std::string& to_complete = a.back();
    // The unfinished last word takes no part in the search: for "os g" the target is "os" and "g"
    // is only matched as a prefix.
    auto [target, rest] = c.Root()->FindDeepest(words);
    std::string out;
    int directive = kDirectiveDefault;
    if (to_complete.starts_with("-")) {
      // The target is not executed itself, so its help flag and the persistent flags of its
      // parents have to be put in place here before they can be listed.
      target->InitDefaultHelpFlag();
      target->MergePersistentFlags();
      // One line per choice: the name, then its description's first line when asked for.
      auto offer = [&](const std::string& name, const std::string& usage) {
        std::string line = with_desc ? name + "\t" + usage : name;
        line = line.substr(0, line.find('\n'));
        // Trimming removes the tab left behind when a flag has no usage text.
        out += std::string(gocompat::TrimSpace(line)) + "\n";
      };
      // Inherited flags first, then the command's own, each set in name order.
      for (FlagSet set : {target->InheritedFlags(), target->LocalFlags()})
        for (const auto& f : set.All()) {
          if (f->hidden || !f->deprecated.empty()) continue;
          if (std::string name = "--" + f->name; name.starts_with(to_complete))
            offer(name, f->usage);
          // Without the check for an empty shorthand, completing "-" would offer a bare "-" for
          // flags that have none. Long and short forms match separately: "-o" finds the shorthand
          // but not "--output".
          if (std::string name = "-" + f->shorthand;
              !f->shorthand.empty() && name.starts_with(to_complete))
            offer(name, f->usage);
        }
      directive = kDirectiveNoFileComp;
    } else if (target->HasSubCommands()) {
      for (const auto& sub : target->Commands()) {
        if (!sub->IsAvailableCommand()) continue;
        if (sub->Name().starts_with(to_complete))
          out += with_desc ? fmt::format("{}\t{}\n", sub->Name(), sub->short_help)
                           : sub->Name() + "\n";
      }
      // Set even when no child matches, so bash does not offer files where a command is expected.
      // A target without children keeps the default directive and answers ":0" for a plain word.
      directive = kDirectiveNoFileComp;
    }
    // The directive must come last, after all candidates, as in "os\tOS ops\n:4\n", because the
    // bash script cuts the answer at its final colon.
    c.OutOrStdout() << out << ":" << directive << "\n";
    c.PrintErr(fmt::format("Completion ended with directive: {}\n",
                           directive == kDirectiveNoFileComp ? "ShellCompDirectiveNoFileComp"
                                                             : "ShellCompDirectiveDefault"));
    return {};
  };
  AddCommand(req);
  return true;
}

}  // namespace platform::cli
