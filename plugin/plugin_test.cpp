/*
 * Tests the plug-in from descriptor to finished command line. Most cases build a plug-in from
 * Sample, run a command through the Execute helper and compare the captured streams and the
 * returned error. Others call the tree and path functions directly on small hand-made commands.
 * Two of them reach outside the process memory: one changes environment variables, the other
 * writes a documentation directory, and both clean up at their end.
 */
#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugin/invocation.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;

// Returns a fresh descriptor per call, because NewPlugin fills in defaults in place and several
// tests change it further. The release type and the hook are left unset.
std::shared_ptr<PluginDescriptor> Sample() {
  auto d = std::make_shared<PluginDescriptor>();
  d->Name = "darivarura-razurer";
  d->Description = "Kubernetes release operations";
  d->Version = "v3.8.0";
  d->BuildSHA = "5300385c4-dirty";
  d->Group = "Run";
  d->Aliases = {"kr", "darivarura-razurers"};
  return d;
}

// Runs a table of descriptors through NewPlugin. The faults of one descriptor are gathered into a
// single message, joined by "; ", so the first case lists five: an empty version counts twice, as
// empty and as not valid. Short versions such as "v1" and the word "dev" pass, "1.0.0" fails for
// want of the "v", and the name "builder" passes with the other fields empty.
TEST(Descriptor, ValidationMessages) {
  struct Case {
    std::string name, version, description, group;
    std::string err;  // empty: valid
  } cases[] = {
      {"", "", "", "",
       "plugin name cannot be empty; plugin \"\": version cannot be empty; plugin \"\": version \"\" is not a valid "
       "semantic version; plugin \"\": description cannot be empty; plugin \"\": group cannot be empty"},
      {"p", "dev", "d", "g", ""},
      {"p", "v1", "d", "g", ""},
      {"p", "v1.2", "d", "g", ""},
      {"p", "v1.2.3-rc.1+x", "d", "g", ""},
      {"p", "1.0.0", "d", "g", "plugin \"p\": version \"1.0.0\" is not a valid semantic version"},
      {"p", "v1.0.0", "", "", "plugin \"p\": description cannot be empty; plugin \"p\": group cannot be empty"},
      {"builder", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<PluginDescriptor>();
    d->Name = c.name;
    d->Version = c.version;
    d->Description = c.description;
    d->Group = c.group;
    auto p = NewPlugin(d);
    if (c.err.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(p) << c.name << " " << c.version << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.name << " " << c.version;
      // NewPlugin puts the prefix in front; the table holds the validator's part.
      EXPECT_EQ(p.error().Message(), "invalid PluginDescriptor specified: " + c.err);
    }
  }
}

TEST(Descriptor, DefaultsAreFilledInPlace) {
  auto d = Sample();
  // A value of blanks counts as unset and gets the default.
  d->ReleaseType = "  ";
  ApplyDefaultConfig(*d);
  EXPECT_EQ(d->ReleaseType, "ga");
  // The default hook must exist and succeed, since post-install calls it unconditionally.
  ASSERT_TRUE(d->PostInstallHook);
  EXPECT_TRUE(d->PostInstallHook());
}

// What one command line left behind; error is empty when it succeeded.
struct Run {
  std::string out, err;
  std::optional<platform::errors::Error> error;
};

// Captures both streams of one run by setting them on the root. They are locals of this call, so a
// later run of the same plug-in has to set its streams again, which going through this helper
// does.
Run Execute(Plugin& p, std::vector<std::string> args) {
  std::ostringstream out, err;
  p.Cmd->SetOut(&out);
  p.Cmd->SetErr(&err);
  auto st = p.Execute(args);
  return {out.str(), err.str(), st ? std::nullopt : std::optional(st.error())};
}

TEST(Plugin, RuntimeCommands) {
  auto d = Sample();
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(Execute(**p, {"describe"}).out, "Kubernetes release operations\n");
  EXPECT_EQ(Execute(**p, {"version"}).out, "v3.8.0\n");
  // "ga" comes from the defaults. An empty command map leaves no key in the JSON, and the two keys
  // added by the info command come last.
  EXPECT_EQ(Execute(**p, {"info"}).out,
            R"({"name":"darivarura-razurer","description":"Kubernetes release operations","version":"v3.8.0",)"
            R"("buildSHA":"5300385c4-dirty","releaseType":"ga","digest":"","group":"Run","docURL":"",)"
            R"("completionType":0,"aliases":["kr","darivarura-razurers"],"pluginRuntimeVersion":"v1.1.4",)"
            R"("binaryArch":"amd64"})"
            "\n");

  // Replaced after NewPlugin on purpose: the command has to pick up the hook at run time.
  d->PostInstallHook = []() -> platform::errors::Status { return platform::errors::Fail(platform::errors::New("hook failed")); };
  auto r = Execute(**p, {"post-install"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "hook failed");
  EXPECT_EQ(r.err, "") << "the caller reports the error";
  EXPECT_EQ(r.out, "") << "post-install prints no usage on failure";
}

// A failure is told once: a command that prints no usage on failure leaves its error to the
// caller (the entry point's red line) instead of printing the framework's "Error:" line right
// before it; a command that prints its usage keeps the line above the usage.
TEST(Plugin, FailuresOfCommandsWithoutUsageAreLeftToTheCaller) {
  auto d = Sample();
  d->PostInstallHook = []() -> platform::errors::Status {
    return platform::errors::Fail(platform::errors::New("hook failed"));
  };
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  // Added after NewPlugin, so its error line is silenced only if Execute walks the tree at the
  // start of the run.
  auto quiet = platform::cli::Command::New("bake", "Bakes");
  quiet->silence_usage = true;
  quiet->run = [](platform::cli::Command&, const platform::cli::Args&) -> platform::errors::Status {
    return platform::errors::Fail(platform::errors::New("bake failed: no file"));
  };
  (*p)->AddCommands({quiet});
  // The flag errors arise before a command's body runs and must follow the same rule. "lint" fails
  // because "bake" is not a known term; its table goes to the output stream, so err stays empty.
  // generate-docs does not silence its usage and therefore keeps the framework's line.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string err;  // the framework's error line, if any
  } cases[] = {
      {{"post-install"}, "hook failed", ""},
      {{"lint"}, "linting the command structure failed", ""},
      {{"lint", "--bogus"}, "unknown flag: --bogus", ""},
      {{"bake"}, "bake failed: no file", ""},
      {{"bake", "--bogus"}, "unknown flag: --bogus", ""},
      {{"generate-docs", "--bogus"}, "unknown flag: --bogus", "Error: unknown flag: --bogus\n"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its command line, as the checks below are shared.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = Execute(**p, c.args);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), c.error);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Plugin, InfoFillsCommandMapFromSourceCommands) {
  auto d = Sample();
  // The first entry leaves description and aliases open, to be taken from the command "os get".
  // The second maps the root and has both, so it must come out unchanged.
  d->CommandMap = {{"os get", "os images", "", "", {}}, {"", "kr", "", "given", {"x"}}};
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  auto os = platform::cli::Command::New("os", "os short");
  // The lookup has to go by the name "get", not by the whole use line.
  auto get = platform::cli::Command::New("get NAME", "os get short");
  get->aliases = {"g"};
  get->run = [](platform::cli::Command&, const platform::cli::Args&) -> platform::errors::Status { return {}; };
  os->AddCommand(get);
  (*p)->AddCommands({os});
  std::string out = Execute(**p, {"info"}).out;
  // Searches for the map alone; RuntimeCommands compares the rest of the JSON.
  EXPECT_NE(out.find(R"("commandMap":[{"srcPath":"os get","dstPath":"os images","overrides":"","description":"os get short",)"
                     R"("aliases":["g"]},{"srcPath":"","dstPath":"kr","overrides":"","description":"given","aliases":["x"]}])"),
            std::string::npos)
      << out;
}

TEST(Plugin, TargetAnnotationReachesTheSubtree) {
  auto root = platform::cli::Command::New("root");
  auto a = platform::cli::Command::New("a");
  auto b = platform::cli::Command::New("b");
  auto c = platform::cli::Command::New("c");
  a->annotations["target"] = "k8s";
  c->annotations["target"] = "own";
  // Of the two children, b has no target and takes "k8s" from a, while c keeps its own.
  a->AddCommands({b, c});
  root->AddCommand(a);
  propagateTargetAnnotation(*root);
  EXPECT_EQ(b->annotations["target"], "k8s");
  EXPECT_EQ(c->annotations["target"], "own");
  // The annotation moves downward only, so the root stays without one.
  EXPECT_FALSE(root->annotations.contains("target"));
}

TEST(Plugin, InvocationContextAndPathLookup) {
  ::unsetenv("OZV_CLI_INVOKED_GROUP");
  ::unsetenv("OZV_CLI_INVOKED_COMMAND");
  ::setenv("OZV_CLI_COMMAND_MAPPED_FROM", "x", 1);
  // The variables of the surrounding shell were removed above, so the result depends on this
  // test's settings alone.
  EXPECT_FALSE(GetInvocationContext().has_value()) << "a mapped path alone is no context";
  ::setenv("OZV_CLI_INVOKED_COMMAND", "kr", 1);
  auto ctx = GetInvocationContext();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->CLIInvocationString(), "kr");
  // The context is a plain copy of the variables; changing it does not touch the environment.
  ctx->invokedGroup = "run";
  EXPECT_EQ(ctx->CLIInvocationString(), "run kr");
  ::unsetenv("OZV_CLI_INVOKED_COMMAND");
  ::unsetenv("OZV_CLI_COMMAND_MAPPED_FROM");

  // Leading, trailing and repeated white space, tabs included, yields no empty words.
  EXPECT_EQ(hierarchyFromPath("  os \t get "), (std::vector<std::string>{"os", "get"}));
  auto p = NewPlugin(Sample());
  ASSERT_TRUE(p);
  auto os = platform::cli::Command::New("os");
  auto get = platform::cli::Command::New("get NAME");
  os->AddCommand(get);
  (*p)->AddCommands({os});
  auto* root = (*p)->Cmd.get();
  // An empty word list finds the starting command itself.
  EXPECT_EQ(findSubCommandByHierarchy(root, {}, matchOnCommandName).first, root);
  auto [g, parent] = findSubCommandByHierarchy(root, {"os", "get"}, matchOnCommandName);
  EXPECT_EQ(g, get.get());
  EXPECT_EQ(parent, os.get());
  // When the last word is missing, the parent it was sought under is still returned.
  auto [none, start] = findSubCommandByHierarchy(root, {"nope"}, matchOnCommandName);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(start, root);
  // When an earlier word is missing, there is no such parent and both are null.
  auto [none2, nopar] = findSubCommandByHierarchy(root, {"nope", "get"}, matchOnCommandName);
  EXPECT_EQ(none2, nullptr);
  EXPECT_EQ(nopar, nullptr);
}

TEST(Plugin, GenerateDocs) {
  // The process id keeps test processes running at the same time apart; leftovers under the same
  // name are removed first.
  auto dir = fs::temp_directory_path() / ("docs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto p = NewPlugin(Sample());
  ASSERT_TRUE(p);
  auto get = platform::cli::Command::New("get KUBERNETES_RELEASE_NAME", "Get available Kubernetes releases");
  get->run = [](platform::cli::Command&, const platform::cli::Args&) -> platform::errors::Status { return {}; };
  (*p)->AddCommands({get});
  auto r = Execute(**p, {"generate-docs", "--docs-dir", dir.string()});
  ASSERT_FALSE(r.error) << r.error->Message();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  // The hidden runtime commands get no page; "help" and the host's top page "ozv.md" do.
  EXPECT_EQ(files, (std::vector<std::string>{"ozv.md", "ozv_darivarura-razurer.md", "ozv_darivarura-razurer_get.md",
                                      "ozv_darivarura-razurer_help.md"}));
  std::ifstream in(dir / "ozv_darivarura-razurer_get.md");
  // The {} is the end-of-stream iterator, so the whole page is read.
  std::string page((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(page.starts_with("## ozv darivarura-razurer get\n\nGet available Kubernetes releases\n\n"
                               "```\nozv darivarura-razurer get KUBERNETES_RELEASE_NAME [flags]\n```\n"))
      << page;
  // The page links back to its parent, with a tab before the dash.
  EXPECT_NE(page.find("* [ozv darivarura-razurer](ozv_darivarura-razurer.md)\t - Kubernetes release operations\n"),
            std::string::npos);
  // Holds because newRootCmd turns the generation tag off.
  EXPECT_EQ(page.find("Auto generated"), std::string::npos);

  // A plain file where a directory is expected: the path exists, so the message carries no system
  // error.
  auto file = dir / "plain";
  std::ofstream(file) << "x";
  auto p2 = NewPlugin(Sample());
  auto bad = Execute(**p2, {"generate-docs", "-d", file.string()});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "error reading docs output directory '" + file.string() +
                                      "', make sure directory exists or provide docs output directory as input "
                                      "value to '--docs-dir' flag");
  // The path does not exist this time, and the message has to end with the reason given by stat.
  auto p3 = NewPlugin(Sample());
  auto missing = Execute(**p3, {"generate-docs", "-d", (dir / "none").string()});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->Message().ends_with("flag: stat " + (dir / "none").string() + ": no such file or directory"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plugin
