/*
 * Tests the lint rules at three levels: the decoding of term lists, the findings for a hand-built
 * tree, and the lint command run inside a whole plug-in. The tree test passes its own short term
 * lists to LintTree, so its results do not depend on the built-in ones. The other two levels pin
 * the built-in lists and the printed table.
 */
#include "plugin/lint.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plugin/plugin.h"

namespace plugin {
namespace {

using platform::cli::Command;
using platform::cli::CommandPtr;

platform::errors::Status Nothing(Command&, const platform::cli::Args&) { return {}; }

TEST(Lint, BuiltInTermListsHaveTheirSizes) {
  std::ostringstream err;
  auto c = Command::New("lint");
  // A decoding error is printed as well as returned; this keeps the text off the real error
  // stream.
  c->SetErr(&err);
  auto terms = loadPluginWords(*c);
  ASSERT_TRUE(terms) << terms.error().Message();
  // The lists are vectors, so a word entered twice would raise its count. A change to the built-in
  // terms has to change these numbers too.
  EXPECT_EQ(terms->Nouns.size(), 122u);
  EXPECT_EQ(terms->Verbs.size(), 46u);
  EXPECT_EQ(terms->GlobalFlags.size(), 17u);
  EXPECT_EQ(terms->CmdFlags.size(), 229u);
  for (const char* noun : {"cluster", "os", "darivarura-razurer"}) EXPECT_TRUE(contains(terms->Nouns, noun)) << noun;
  for (const char* verb : {"get", "list", "create", "delete"}) EXPECT_TRUE(contains(terms->Verbs, verb)) << verb;
  for (const char* flag : {"help", "verbose", "log-file", "kubeconfig"}) EXPECT_TRUE(contains(terms->GlobalFlags, flag));
  for (const char* flag : {"all", "output", "file"}) EXPECT_TRUE(contains(terms->CmdFlags, flag));
  // CommandPrintsTableAndFails relies on "bake" being unknown.
  EXPECT_FALSE(contains(terms->Nouns, "bake") || contains(terms->Verbs, "bake"));
}

TEST(Lint, FindingsOfABadTree) {
  // The lists follow the member order: nouns, verbs, global flags, command flags.
  mirelTerms terms{{"cluster", "os"}, {"get"}, {"verbose"}, {"all", "output"}};
  auto root = Command::New("thing [flags]");
  root->PersistentFlags().StringVarP(nullptr, "verbose", "", "", "ok");
  root->PersistentFlags().StringVarP(nullptr, "colour", "", "", "not a global option");
  auto bake = Command::New("bake", "x");
  bake->run = Nothing;
  bake->Flags().StringVarP(nullptr, "file", "f", "", "x");
  bake->Flags().StringVarP(nullptr, "keepCache", "s", "", "x");
  // Not in the command flag list, so the annotation alone keeps it out of the findings.
  bake->Flags().StringVarP(nullptr, "quiet-ok", "", "", "x");
  (void)bake->Flags().SetAnnotation("quiet-ok", "no-lint", {"true"});
  bake->PersistentFlags().StringVarP(nullptr, "log-level", "", "", "persistent of its own");
  auto os = Command::New("os", "x");  // no options: skipped with everything below it
  // Its use line differs from that of the sibling "get" below, so the two would be filed under
  // separate keys.
  auto deep = Command::New("get NAME", "x");
  deep->run = Nothing;
  deep->Flags().StringVarP(nullptr, "never-checked", "", "", "x");
  os->AddCommand(deep);
  auto get = Command::New("get", "x");
  get->run = Nothing;
  get->Flags().BoolVarP(nullptr, "all", "a", false, "x");
  auto lint = newLintCmd();
  root->AddCommands({bake, os, get, lint});

  Results r = LintTree(*lint, terms);
  // The term linter runs first, so its two findings stand before the flag finding. "os" passes as
  // a noun, "get" as a verb, and "lint" is exempt.
  EXPECT_EQ(r["thing [flags]"],
            (std::vector<std::string>{"unknown top-level term thing, expected standard noun",
                                      "unknown subcommand term bake, expected standard term",
                                      "unexpected global flag colour, expected standard flag"}));
  // Plain flags are checked before persistent ones, which puts log-level last.
  EXPECT_EQ(r["bake"], (std::vector<std::string>{"unexpected flag file, expected standard flag",
                                                 "unexpected flag keepCache, expected standard flag",
                                                 "unexpected global flag log-level, expected standard flag"}));
  // Asked with contains, because operator[] would insert the key.
  EXPECT_FALSE(r.contains("get NAME"));
  EXPECT_TRUE(r["get"].empty());

  root->annotations["no-lint"] = "true";
  Results quiet = LintTree(*lint, terms);
  // Of the three findings above, the two about terms vanish and "colour" remains.
  EXPECT_EQ(quiet["thing [flags]"].size(), 1u) << "a no-lint root skips the term check only";
}

TEST(Lint, CommandPrintsTableAndFails) {
  auto d = std::make_shared<PluginDescriptor>();
  // The name has to be a built-in noun, or the root would add a row of its own to the table.
  d->Name = "darivarura-razurer";
  d->Description = "d";
  d->Version = "v1.0.0";
  d->Group = "Run";
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  auto bake = Command::New("bake", "Bake");
  bake->run = Nothing;
  (*p)->AddCommands({bake});
  std::ostringstream out, err;
  (*p)->Cmd->SetOut(&out);
  (*p)->Cmd->SetErr(&err);
  auto st = (*p)->Execute({"lint"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "linting the command structure failed");
  // The row names the root although "bake" is at fault, since term findings are filed under the
  // parent.
  EXPECT_EQ(out.str(),
            "  COMMAND              LINT                                                  \n"
            "  darivarura-razurer   unknown subcommand term bake, expected standard term  \n"
            "---\n");

  // Without "bake" the same descriptor lints without findings, which shows that the runtime
  // commands and the "verbose" flag fit the built-in lists.
  auto clean = NewPlugin(d);
  std::ostringstream out2;
  (*clean)->Cmd->SetOut(&out2);
  EXPECT_TRUE((*clean)->Execute({"lint"}));
  EXPECT_EQ(out2.str(), "");
}

TEST(Lint, BrokenTermDocument) {
  // The unclosed bracket makes yaml-cpp throw; decodeTerms has to turn that into an error result.
  EXPECT_FALSE(decodeTerms("nouns: [a\n"));
  // The two flag keys are left out, which must not fail.
  auto ok = decodeTerms("---\nnouns:\n  - a\nverbs: []\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Nouns, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace plugin
