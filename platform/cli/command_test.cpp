#include "platform/cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::cli {
namespace {

struct App {
  CommandPtr root, get, os, os_get;
  int32_t verbose = 0;
  bool all = false;
  std::string output, os_output;
  std::vector<std::string> ran;       // "path:args" of every run
  std::vector<std::string> pre_runs;  // command paths seen by the root's persistent pre-run
  std::ostringstream out, err;

  App() {
    root = Command::New("app", "App short");
    root->PersistentFlags().Int32VarP(&verbose, "verbose", "", 0, "Sets verbosity");
    root->persistent_pre_run = [this](Command& c, const Args&) -> errors::Status {
      pre_runs.push_back(c.CommandPath());
      return {};
    };
    auto record = [this](Command& c, const Args& a) -> errors::Status {
      std::string s = c.CommandPath() + ":";
      for (const auto& x : a) s += x + ",";
      ran.push_back(s);
      return {};
    };
    get = Command::New("get NAME", "Get things");
    get->args = ExactArgs(1);
    get->run = record;
    get->Flags().BoolVarP(&all, "all", "a", false, "show all");
    get->Flags().StringVarP(&output, "output", "o", "", "Output format");
    os = Command::New("os", "OS ops");
    os_get = Command::New("get NAME", "Get OS images");
    os_get->args = ExactArgs(1);
    os_get->run = record;
    os_get->Flags().StringVarP(&os_output, "output", "o", "", "Output format");
    os->AddCommand(os_get);
    auto describe = Command::New("describe", "Describes");
    describe->hidden = true;
    describe->run = record;
    auto docs = Command::New("generate-docs", "Docs");
    docs->hidden = true;
    docs->run = record;
    root->AddCommands({describe, docs, get, os});
    root->completion_options.hidden_default_cmd = true;
    root->SetOut(&out);
    root->SetErr(&err);
  }

  std::optional<errors::Error> Run(Args args) {
    root->SetArgs(std::move(args));
    return root->ExecuteC().second;
  }
};

const char* kGetUsage =
    "Usage:\n"
    "  app get NAME [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all             show all\n"
    "  -h, --help            help for get\n"
    "  -o, --output string   Output format\n"
    "\n"
    "Global Flags:\n"
    "      --verbose int32   Sets verbosity\n";

TEST(Command, RootWithoutWordsPrintsHelp) {
  App app;
  EXPECT_FALSE(app.Run({}));
  EXPECT_EQ(app.out.str(),
            "App short\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  get           Get things\n"
            "  help          Help about any command\n"
            "  os            OS ops\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for app\n"
            "      --verbose int32   Sets verbosity\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(app.err.str(), "");
}

TEST(Command, UnknownCommandAndSuggestions) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"nope"}, "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n"},
      {{"gte"},
       "Error: unknown command \"gte\" for \"app\"\n\nDid you mean this?\n\tget\n\n"
       "Run 'app --help' for usage.\n"},
      {{"--verbose", "2", "nope"},
       "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n"},
      // A group refuses a word that names none of its children as the root does.
      {{"os", "nope"},
       "Error: unknown command \"nope\" for \"app os\"\nRun 'app os --help' for usage.\n"},
      {{"--verbose", "2", "os", "--verbose", "3", "nope"},
       "Error: unknown command \"nope\" for \"app os\"\nRun 'app os --help' for usage.\n"},
      {{"os", "gte"},
       "Error: unknown command \"gte\" for \"app os\"\n\nDid you mean this?\n\tget\n\n"
       "Run 'app os --help' for usage.\n"},
      {{"os", "nope", "--help"},
       "Error: unknown command \"nope\" for \"app os\"\nRun 'app os --help' for usage.\n"},
      {{"completion", "powrshell"},
       "Error: unknown command \"powrshell\" for \"app completion\"\n\nDid you mean this?\n"
       "\tpowershell\n\n"
       "Run 'app completion --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    App app;
    auto e = app.Run(c.args);
    ASSERT_TRUE(e);
    EXPECT_EQ(app.err.str(), c.err);
    EXPECT_EQ(app.out.str(), "");
    EXPECT_TRUE(app.ran.empty());
    EXPECT_EQ(app.pre_runs, std::vector<std::string>{});
  }

  // The words after "--" are no command words, and a group takes no arguments either.
  App dashes;
  auto e = dashes.Run({"os", "--", "get"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "unknown command \"get\" for \"app os\"");
  EXPECT_EQ(dashes.err.str(), "Error: unknown command \"get\" for \"app os\"\n");
  EXPECT_TRUE(dashes.out.str().starts_with("Usage:\n  app os [command]\n")) << dashes.out.str();
  EXPECT_EQ(dashes.pre_runs, std::vector<std::string>{});

  // A root that runs nothing is a group whatever its argument rule.
  App any;
  any.root->args = ArbitraryArgs();
  ASSERT_TRUE(any.Run({"nope"}));
  EXPECT_EQ(any.err.str(),
            "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n");
}

// A command with children and a run of its own is no group: the words that name none of its
// children are its arguments, under its own rule.
TEST(Command, ACommandWithChildrenAndARunTakesItsArguments) {
  App app;
  app.os->args = MaximumNArgs(1);
  app.os->run = [&app](Command& c, const Args& a) -> errors::Status {
    app.ran.push_back(c.CommandPath() + ":" + (a.empty() ? "" : a[0]));
    return {};
  };
  ASSERT_FALSE(app.Run({"os", "v1"}));
  EXPECT_EQ(app.ran, std::vector<std::string>{"app os:v1"});
  EXPECT_EQ(app.pre_runs, std::vector<std::string>{"app os"});
  App bare;
  bare.os->run = app.os->run;
  ASSERT_FALSE(bare.Run({"os"}));
  EXPECT_EQ(app.ran, (std::vector<std::string>{"app os:v1", "app os:"}));
  App refused;
  refused.os->args = MaximumNArgs(1);
  refused.os->run = app.os->run;
  auto e = refused.Run({"os", "a", "b"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "accepts at most 1 arg(s), received 2");
}

TEST(Command, ArgumentAndOptionErrorsPrintErrorThenUsage) {
  struct Case {
    Args args;
    std::string msg;
    std::string shown = {};  // the printed message, when it is not msg
  } cases[] = {
      {{"get"}, "accepts 1 arg(s), received 0"},
      {{"get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"get", "x", "--bogus"}, "unknown flag: --bogus"},
      {{"get", "x", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"get", "x", "-o"}, "flag needs an argument: 'o' in -o"},
      // The offending byte is shown as the character of its value.
      {{"get", "x", "-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      // A control character or a line end of the arguments is quoted where the word is named,
      // so that it never reaches the terminal raw nor begins a line of its own.
      {{"get", "x", "-\x01"}, "unknown shorthand flag: '\\x01' in \"-\\x01\""},
      {{"get", "x", "-\nForged"}, "unknown shorthand flag: '\\n' in \"-\\nForged\""},
      {{"get", "x", "--bo\ngus"}, "unknown flag: \"--bo\\ngus\""},
      {{"get", "x", "--bo\ngus=1"}, "unknown flag: \"--bo\\ngus\""},
      {{"get", "x", "---\x1b[2J"}, "bad flag syntax: \"---\\x1b[2J\""},
      {{"get", "x", "--output"}, "flag needs an argument: --output"},
      {{"get", "x", "-ao"}, "flag needs an argument: 'o' in -o"},
  };
  for (const auto& c : cases) {
    App app;
    auto e = app.Run(c.args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), c.msg);
    EXPECT_EQ(app.err.str(), "Error: " + (c.shown.empty() ? c.msg : c.shown) + "\n");
    EXPECT_EQ(app.out.str(), std::string(kGetUsage) + "\n");
    EXPECT_TRUE(app.ran.empty());
  }
}

TEST(Command, SilencedUsageAndErrors) {
  App app;
  app.get->silence_usage = true;
  EXPECT_TRUE(app.Run({"get"}));
  EXPECT_EQ(app.out.str(), "");
  EXPECT_EQ(app.err.str(), "Error: accepts 1 arg(s), received 0\n");
  App quiet;
  quiet.get->silence_errors = true;
  quiet.get->silence_usage = true;
  EXPECT_TRUE(quiet.Run({"get"}));
  EXPECT_EQ(quiet.err.str(), "");
}

TEST(Command, RunsNestedCommandsWithOptionsAnywhere) {
  struct Case {
    Args args;
    std::string ran;
    std::string output, os_output;
    bool all;
    int32_t verbose;
  } cases[] = {
      {{"get", "v1", "-ojson"}, "app get:v1,", "json", "", false, 0},
      {{"get", "-a", "v1"}, "app get:v1,", "", "", true, 0},
      {{"--verbose=3", "get", "v1", "--output", "yaml"}, "app get:v1,", "yaml", "", false, 3},
      {{"os", "get", "v2", "-o", "table"}, "app os get:v2,", "", "table", false, 0},
      {{"os", "--verbose", "4", "get", "v2"}, "app os get:v2,", "", "", false, 4},
      {{"describe"}, "app describe:", "", "", false, 0},
  };
  for (const auto& c : cases) {
    App app;
    auto e = app.Run(c.args);
    ASSERT_FALSE(e) << e->Message();
    ASSERT_EQ(app.ran.size(), 1u);
    EXPECT_EQ(app.ran[0], c.ran);
    EXPECT_EQ(app.output, c.output);
    EXPECT_EQ(app.os_output, c.os_output);
    EXPECT_EQ(app.all, c.all);
    EXPECT_EQ(app.verbose, c.verbose);
    ASSERT_EQ(app.pre_runs.size(), 1u);
    EXPECT_EQ(app.pre_runs[0], c.ran.substr(0, c.ran.find(':')));
  }
}

TEST(Command, HelpFlagHelpCommandAndGroups) {
  App a;
  EXPECT_FALSE(a.Run({"get", "-h"}));
  EXPECT_EQ(a.out.str(), std::string("Get things\n\n") + kGetUsage);

  App b;
  EXPECT_FALSE(b.Run({"help", "get"}));
  EXPECT_EQ(b.out.str(), std::string("Get things\n\n") + kGetUsage);

  App c;
  EXPECT_FALSE(c.Run({"os"}));
  EXPECT_EQ(c.out.str(),
            "OS ops\n"
            "\n"
            "Usage:\n"
            "  app os [command]\n"
            "\n"
            "Available Commands:\n"
            "  get         Get OS images\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for os\n"
            "\n"
            "Global Flags:\n"
            "      --verbose int32   Sets verbosity\n"
            "\n"
            "Use \"app os [command] --help\" for more information about a command.\n");
  EXPECT_TRUE(c.ran.empty());

  // A topic that names no command fails the run, as an unknown command does, and shows the usage
  // of the deepest command its words name; nothing else is printed.
  struct Topic {
    Args words;
    std::string shown;
    std::string usage;  // the start of the usage shown
  } topics[] = {
      {{"nothing"}, "[`nothing`]", "Usage:\n  app [command]\n"},
      {{"tab\there"}, "[`tab\there`]", "Usage:\n  app [command]\n"},
      // Words that backquotes cannot hold are double-quoted with escapes.
      {{"a\nb"}, R"(["a\nb"])", "Usage:\n  app [command]\n"},
      {{"a`b"}, R"(["a`b"])", "Usage:\n  app [command]\n"},
      {{"\xff"}, R"(["\xff"])", "Usage:\n  app [command]\n"},
      {{"\x1b[2J"}, R"(["\x1b[2J"])", "Usage:\n  app [command]\n"},
      {{"os", "nothing"}, "[`os` `nothing`]", "Usage:\n  app os [command]\n"},
      {{"os", "get", "nothing"}, "[`os` `get` `nothing`]", "Usage:\n  app os get NAME [flags]\n"},
      {{"get", "nothing"}, "[`get` `nothing`]", "Usage:\n  app get NAME [flags]\n"},
  };
  for (const auto& t : topics) {
    SCOPED_TRACE(::testing::PrintToString(t.words));
    App d;
    Args args{"help"};
    args.insert(args.end(), t.words.begin(), t.words.end());
    auto e = d.Run(args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "unknown help topic " + t.shown);
    EXPECT_TRUE(d.out.str().starts_with("Unknown help topic " + t.shown + "\n" + t.usage))
        << d.out.str();
    EXPECT_EQ(d.out.str().find("Error:"), std::string::npos) << d.out.str();
    EXPECT_EQ(d.err.str(), "");
    EXPECT_TRUE(d.ran.empty());
  }
}

// The help option takes no value wherever it stands: the word after it is an option of its own
// or a command word, never the help's value (which made "--help --verbose 3" a command "3").
TEST(Command, HelpOptionBeforeAnOptionWithAValue) {
  struct Case {
    Args args;
    std::string help;  // the start of what is printed
  } cases[] = {
      {{"--help", "--verbose", "3"}, "App short\n\nUsage:\n  app [command]\n"},
      {{"-h", "--verbose", "3"}, "App short\n\nUsage:\n  app [command]\n"},
      {{"--verbose", "3", "--help"}, "App short\n\nUsage:\n  app [command]\n"},
      {{"--help", "--verbose", "3", "get"}, "Get things\n\nUsage:\n  app get NAME [flags]\n"},
      {{"get", "-h", "--output", "json"}, "Get things\n\nUsage:\n  app get NAME [flags]\n"},
      {{"os", "--help", "--verbose", "3", "get"},
       "Get OS images\n\nUsage:\n  app os get NAME [flags]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    App app;
    auto e = app.Run(c.args);
    ASSERT_FALSE(e) << e->Message();
    EXPECT_TRUE(app.out.str().starts_with(c.help)) << app.out.str();
    EXPECT_EQ(app.err.str(), "");
    EXPECT_TRUE(app.ran.empty());
  }
}

// A help request in either form, and a request for a completion script, runs no hook of any
// command: the hooks set up real work.
TEST(Command, RequestsForTextRunNoHook) {
  const Args requests[] = {{"help"},
                           {"help", "get"},
                           {"help", "os", "get"},
                           {"help", "nothing"},
                           {"--help"},
                           {"get", "-h"},
                           {"os", "get", "--help"},
                           {"completion"},
                           {"completion", "bash"},
                           {"completion", "zsh", "--no-descriptions"},
                           // A group by itself shows its help, with options or not.
                           {"os"},
                           {"--verbose", "3", "os"},
                           {"os", "--verbose", "3"},
                           // As do the requests for completion choices.
                           {"__complete", "o"},
                           {"__completeNoDesc", "os", "g"},
                           {"__complete", "get", "--"}};
  for (const auto& request : requests) {
    SCOPED_TRACE(::testing::PrintToString(request));
    App app;
    int post_runs = 0;
    app.root->persistent_post_run = [&](Command&, const Args&) -> errors::Status {
      ++post_runs;
      return {};
    };
    auto e = app.Run(request);
    // An unknown topic is the one request here that fails.
    if (request == Args{"help", "nothing"}) ASSERT_TRUE(e);
    else ASSERT_FALSE(e) << e->Message();
    EXPECT_FALSE(app.out.str().empty());
    EXPECT_EQ(app.pre_runs, std::vector<std::string>{});
    EXPECT_EQ(post_runs, 0);
    EXPECT_TRUE(app.ran.empty());
  }
}

TEST(Command, FindByWordsAndCommandPaths) {
  App app;
  auto f = app.root->Find({"os", "get", "x"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, app.os_get.get());
  EXPECT_EQ(f->second, (Args{"x"}));
  EXPECT_EQ(app.os_get->CommandPath(), "app os get");
  EXPECT_EQ(app.os_get->UseLine(), "app os get NAME [flags]");
  app.root->annotations[kCommandDisplayNameAnnotation] = "ozv app";
  EXPECT_EQ(app.root->CommandPath(), "ozv app");
  EXPECT_EQ(app.root->UseLine(), "ozv app [flags]");
  EXPECT_EQ(app.get->CommandPath(), "ozv app get");
}

TEST(Command, CompletionIsHiddenAndAnswersRequests) {
  App app;
  EXPECT_FALSE(app.Run({"completion", "bash"}));
  EXPECT_NE(app.out.str().find("complete -o nospace -F __app_complete app"), std::string::npos);

  App req;
  EXPECT_FALSE(req.Run({"__complete", "o"}));
  EXPECT_EQ(req.out.str(), "os\tOS ops\n:4\n");
  App flags;
  EXPECT_FALSE(flags.Run({"__completeNoDesc", "get", "--o"}));
  EXPECT_EQ(flags.out.str(), "--output\n:4\n");
  // Shorthands are offered beside the long names.
  App shorts;
  EXPECT_FALSE(shorts.Run({"__complete", "get", "-o"}));
  EXPECT_EQ(shorts.out.str(), "-o\tOutput format\n:4\n");
  App all;
  EXPECT_FALSE(all.Run({"__completeNoDesc", "get", "-"}));
  EXPECT_EQ(all.out.str(), "--verbose\n--all\n-a\n--help\n-h\n--output\n-o\n:4\n");

  App help;
  EXPECT_FALSE(help.Run({}));
  EXPECT_EQ(help.out.str().find("completion"), std::string::npos);
}

TEST(Command, DefaultHelpAndCompletionCommandsAnswerWhereverARunReachesThem) {
  // A run of an ordinary command does without them; every run that may run or list them has them.
  struct Case {
    Args args;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  } cases[] = {
      {{"help", "get"}, "Usage:\n  app get NAME [flags]\n", ""},
      {{"hlep"}, "", "Did you mean this?\n\thelp\n"},
      {{"__complete", "h"}, "help\tHelp about any command\n:4\n", ""},
      {{"__complete", "completion", "z"}, "zsh\tGenerate the autocompletion script for zsh\n", ""},
      {{"completion", "zsh"}, "#compdef app", ""},
      {{"--help"}, "  help          Help about any command\n", ""},
  };
  for (const auto& c : cases) {
    App app;
    app.Run(c.args);
    EXPECT_NE(app.out.str().find(c.out), std::string::npos) << c.args[0] << ": " << app.out.str();
    EXPECT_NE(app.err.str().find(c.err), std::string::npos) << c.args[0] << ": " << app.err.str();
  }
}

TEST(Command, RequiredFlagsAndHookErrors) {
  App app;
  ASSERT_TRUE(app.get->MarkFlagRequired("output"));
  auto e = app.Run({"get", "x"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "required flag(s) \"output\" not set");
  // A usage error as the others are: refused before any hook sets up work.
  EXPECT_EQ(app.pre_runs, std::vector<std::string>{});

  App hook;
  hook.root->persistent_pre_run = [](Command&, const Args&) -> errors::Status {
    return errors::Fail(errors::New("pre-run refused"));
  };
  auto h = hook.Run({"get", "x"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Message(), "pre-run refused");
  EXPECT_TRUE(hook.ran.empty());
}

}  // namespace
}  // namespace platform::cli

namespace platform::cli {
namespace {

// Replacing a child found by walking Commands() hands RemoveCommand an element of the list it
// edits; the children after it keep their parent and so the root's persistent options.
TEST(Command, RemovingAChildFoundInTheListKeepsTheOthersAttached) {
  auto root = Command::New("app", "App");
  bool verbose = false;
  root->PersistentFlags().BoolVarP(&verbose, "verbose", "", false, "More output");
  for (const char* name : {"alpha", "beta", "gamma"}) {
    auto c = Command::New(name, name);
    c->run = [](Command&, const Args&) -> errors::Status { return {}; };
    root->AddCommand(c);
  }
  for (const auto& c : root->Commands())
    if (c->Name() == "alpha") {
      root->RemoveCommand(c);
      break;
    }
  std::vector<std::string> names;
  for (const auto& c : root->Commands()) {
    names.push_back(c->Name());
    EXPECT_EQ(c->Parent(), root.get()) << c->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma"}));
  std::ostringstream out;
  root->SetOut(&out);
  root->SetErr(&out);
  root->SetArgs({"gamma", "--verbose"});
  auto st = root->Execute();
  EXPECT_TRUE(st) << out.str();
  EXPECT_TRUE(verbose);
}

TEST(Command, ShallowCopiesShareOptionsDefinedOnEitherSideLater) {
  // Option sets are made on first use; a copy taken before any option exists must still share
  // them with its source, whichever side defines an option afterwards.
  auto source = Command::New("tool", "Tool");
  auto copy = source->ShallowCopy();
  bool local = false;
  std::string persistent;
  copy->Flags().BoolVarP(&local, "local", "l", false, "A local option");
  source->PersistentFlags().StringVarP(&persistent, "level", "", "", "A persistent option");
  EXPECT_NE(source->Flags().Lookup("local"), nullptr);
  EXPECT_NE(copy->PersistentFlags().Lookup("level"), nullptr);

  copy->run = [](Command&, const Args&) -> errors::Status { return {}; };
  std::ostringstream out;
  copy->SetOut(&out);
  copy->SetErr(&out);
  copy->SetArgs({"-l", "--level", "3"});
  ASSERT_TRUE(copy->Execute()) << out.str();
  EXPECT_TRUE(local);
  EXPECT_EQ(persistent, "3");
}

// A run may build a tree of its own around the tree that runs it, replace the command that runs,
// or drop the last owner of either: the framework still finishes the command (post-run hooks,
// error and usage lines) on what is left.
TEST(Command, ACommandOutlivesWhatItsRunDoesToTheTree) {
  using Action = std::function<errors::Status(CommandPtr & root, Command & self)>;
  const Action graft = [](CommandPtr& root, Command&) -> errors::Status {
    auto docs = Command::New("docs", "Docs");
    docs->AddCommand(root);
    docs->AddCommand(Command::New("extra"));
    EXPECT_EQ(root->Parent(), docs.get());
    return {};
  };
  struct Case {
    const char* name;
    Action run;
    bool root_hook, group_hook;  // whether the root, the leaf's parent have a persistent post-run
    std::vector<std::string> hooks;  // post-run hooks that ran, in order
    std::string err;
  };
  const Case cases[] = {
      // The walk for persistent post-runs reaches the root's new parent, gone by then.
      {"grafts the root under a root of its own that it drops",
       graft,
       false,
       false,
       {"own post-run"},
       ""},
      {"does so and fails",
       [&](CommandPtr& root, Command& self) -> errors::Status {
         (void)graft(root, self);
         return errors::Fail(errors::New("generated nothing"));
       },
       false,
       false,
       {},
       "Error: generated nothing\n"},
      {"removes itself from the tree, its last owner",
       [](CommandPtr&, Command& self) -> errors::Status {
         self.Parent()->RemoveCommand(self.shared_from_this());
         return {};
       },
       true,
       true,
       {"own post-run"},
       ""},
      {"replaces the tree",
       [](CommandPtr& root, Command&) -> errors::Status {
         root = Command::New("other", "Other");
         return {};
       },
       true,
       true,
       {"own post-run", "parent persistent"},
       ""},
      {"clears its own hooks",
       [](CommandPtr&, Command& self) -> errors::Status {
         self.run = nullptr;
         self.post_run = nullptr;
         return {};
       },
       true,
       false,
       {"root persistent"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hooks;
    auto hook = [&hooks](const char* name) {
      return [&hooks, name](Command&, const Args&) -> errors::Status {
        hooks.push_back(name);
        return {};
      };
    };
    std::ostringstream out, err;
    auto root = Command::New("app", "App");
    root->SetOut(&out);
    root->SetErr(&err);
    if (c.root_hook) root->persistent_post_run = hook("root persistent");
    {
      auto group = Command::New("group", "Group");
      auto leaf = Command::New("leaf", "Leaf");
      // The run's own state lives in what the hook holds: it must outlive the hook's removal.
      auto state = std::make_shared<std::string>(c.name);
      leaf->run = [&root, &c, state](Command& self, const Args&) -> errors::Status {
        auto st = c.run(root, self);
        EXPECT_EQ(*state, c.name);
        return st;
      };
      leaf->post_run = hook("own post-run");
      if (c.group_hook) group->persistent_post_run = hook("parent persistent");
      group->AddCommand(leaf);
      root->AddCommand(group);
    }
    std::weak_ptr<Command> first_root = root;
    root->SetArgs({"group", "leaf"});
    auto [cmd, e] = root->ExecuteC();
    EXPECT_EQ(e.has_value(), !c.err.empty());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Name(), "leaf");
    EXPECT_EQ(hooks, c.hooks);
    EXPECT_EQ(err.str(), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(out.str().starts_with("Usage:\n  app group leaf")) << out.str();
    }
    // A parent that went away leaves no trace in its children.
    if (auto r = first_root.lock()) {
      EXPECT_EQ(r->Parent(), nullptr);
    }
  }
}

}  // namespace
}  // namespace platform::cli
