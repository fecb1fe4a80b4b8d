/*
 * Writes small suite trees into a temporary directory, runs them through NewConfig and then
 * Render, and compares the complete document or the complete error text. Most tests go through the
 * fixture's RenderWith, which turns file names into absolute paths, so the expected errors are
 * built with Path as well. The exception is the test of bare file names, which calls NewConfig
 * directly because the spelling of the path is what it examines. The expected documents also pin
 * the output order: keys come out sorted, whatever order the files gave them in.
 */
#include "platform/servertest/suite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/testing/growth.h"
#include "platform/testing/testing.h"

namespace platform::servertest {
namespace {

namespace fs = std::filesystem;

class SuiteTest : public ::testing::Test {
 protected:
  // Creates missing parent folders first, so a test can name "sub/pkgs.yaml" straight away.
  // Writing the same name again replaces the file, which the tests that render twice depend on.
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the suite is rendered.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string Path(const std::string& rel) const { return (fs::path(dir_.path()) / rel).string(); }

  // An empty vars stays empty, meaning no variables file; passing it through Path would name the
  // temporary directory instead. A failure of NewConfig is handed on unchanged, so callers compare
  // errors of both stages in the same way.
  errors::Result<std::string> RenderWith(const std::string& main, const std::string& vars, std::string_view inline_vars) {
    auto c = NewConfig(Path(main), vars.empty() ? "" : Path(vars), inline_vars);
    if (!c) return errors::Fail(c.error());
    return Render(*c);
  }

  testing::TempDir dir_{"servertest"};
};

TEST_F(SuiteTest, IncludesRenderWithTheSameVariablesAndChecksMergeByType) {
  Write("main.yaml",
        "gossfile:\n  sub/pkgs.yaml: {}\n  svc.yaml: {}\n"
        "package:\n  {{ .Vars.pkg }}:\n    installed: true\n");
  // No check type is called sysctl, so this key must be missing from the result although the file
  // around it is merged.
  Write("sub/pkgs.yaml", "package:\n  extra:\n    installed: {{ .Vars.flag }}\nsysctl:\n  vm.swappiness: 1\n");
  // An include is relative to the main file's folder, not to the working folder.
  Write("svc.yaml",
        "service:\n{{- range $k, $v := index .Vars .Vars.OS }}\n  {{ $k }}:\n    running: {{ $v }}\n{{- end }}\n"
        "kernel-param:\n  net.ipv4.ip_forward:\n    value: \"{{ .Vars.fwd }}\"\n");
  // The inline variables below override flag and fwd, while pkg, OS and ubuntu survive from this
  // file. OS holds the name of another key: "index .Vars .Vars.OS" becomes a lookup of "ubuntu",
  // whose two entries turn into the two services.
  Write("vars.yaml", "pkg: curl\nflag: false\nOS: ubuntu\nubuntu:\n  sshd: true\n  cron: false\nfwd: \"0\"\n");
  auto out = RenderWith("main.yaml", "vars.yaml", R"({"flag": true, "fwd": "1"})");
  ASSERT_TRUE(out) << out.error().Message();
  // The package map holds curl from the main file and extra from the include, which shows a merge
  // inside the type. The value "1" keeps its quotes, since without them it would read back as a
  // number.
  EXPECT_EQ(*out,
            "kernel-param:\n  net.ipv4.ip_forward:\n    value: \"1\"\n"
            "package:\n  curl:\n    installed: true\n  extra:\n    installed: true\n"
            "service:\n  cron:\n    running: false\n  sshd:\n    running: true\n");
}

// A main file named without a folder includes from the working folder, as one named with "./"
// or in full does; its folder's parent is reached by "..", never the root.
TEST_F(SuiteTest, IncludesOfAMainFileNamedWithoutAFolder) {
  Write("up.yaml", "package:\n  up: {installed: true}\n");
  // The three includes cover a sibling, a file above the working folder and a file below it. The
  // one below includes leaf.yaml again from its own folder, so the same file is reached as
  // "leaf.yaml" and as "sub/../leaf.yaml".
  Write("work/main.yaml", "gossfile:\n  leaf.yaml: {}\n  ../up.yaml: {}\n  sub/deep.yaml: {}\n");
  Write("work/leaf.yaml", "package:\n  leaf: {installed: true}\n");
  Write("work/sub/deep.yaml", "gossfile:\n  ../leaf.yaml: {}\n  next.yaml: {}\n");
  Write("work/sub/next.yaml", "package:\n  next: {installed: true}\n");
  // Has to come before NewConfig and Render, because the relative spellings below are resolved
  // against the working folder.
  testing::ScopedWorkingDirectory here(Path("work"));
  ASSERT_TRUE(here.ok());
  const std::string want =
      "package:\n  leaf:\n    installed: true\n  next:\n    installed: true\n  up:\n    installed: true\n";
  const std::vector<std::string> spellings = {"main.yaml", "./main.yaml", "../work/main.yaml",
                                               Path("work/main.yaml")};
  for (const std::string& main : spellings) {
    SCOPED_TRACE(main);
    auto c = NewConfig(main, "", "");
    ASSERT_TRUE(c) << c.error().Message();
    auto out = Render(*c);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, want);
  }
  // With no folder in the main file's name, the error must show the include as it was written,
  // with no "./" or "/" put in front.
  Write("work/lost.yaml", "gossfile:\n  nowhere.yaml: {}\n");
  auto c = NewConfig("lost.yaml", "", "");
  ASSERT_TRUE(c) << c.error().Message();
  auto out = Render(*c);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "open nowhere.yaml: no such file or directory");
}

TEST_F(SuiteTest, InlineVariablesReplaceWholeTopLevelKeys) {
  // The inline m replaces the file's m as a whole, leaving only c: len gives 1 and m.a is missing,
  // which renders as empty text. A deep merge would give 3 and "1" instead.
  Write("main.json", R"({"command": {"x": {"exit-status": {{ len .Vars.m }}, "stdout": ["{{ .Vars.m.a }}"]}}})");
  Write("vars.yaml", "m:\n  a: 1\n  b: 2\n");
  auto out = RenderWith("main.json", "vars.yaml", R"({"m": {"c": 3}})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{\n  \"command\": {\n    \"x\": {\n      \"exit-status\": 1,\n      \"stdout\": [\n        \"\"\n      ]\n    }\n  }\n}\n");
}

TEST_F(SuiteTest, Refusals) {
  Write("main.yaml", "package: {}\n");
  Write("suite.txt", "package: {}\n");
  Write("self.yaml", "gossfile:\n  self.yaml: {}\n");
  Write("a.yaml", "gossfile:\n  b.yaml: {}\n");
  // The "./" makes the cycle return to a.yaml under another spelling, so comparing the raw include
  // names would not find it.
  Write("b.yaml", "gossfile:\n  ./a.yaml: {}\n");
  Write("missing.yaml", "gossfile:\n  nowhere.yaml: {}\n");
  Write("badtmpl.yaml", "package:\n\n  {{ .Vars.x.y.z | nosuch }}\n");
  Write("badexec.yaml", "package:\n  {{ .Vars.s.field }}: {}\n");
  Write("badyaml.yaml", "package:\n  a: [\n");
  Write("list.yaml", "- package\n");
  Write("listvars.yaml", "- a\n");
  Write("pkglist.yaml", "package:\n  - a\n");
  Write("noname.yaml", "gossfile:\n  \"\": {}\n");
  Write("sub/noname.yaml", "gossfile:\n  '': {}\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // check the file type could hang this test.
  ASSERT_EQ(::mkfifo(Path("fifo.yaml").c_str(), 0644), 0);
  struct Case {
    std::string main, vars, inline_vars, want;
  };
  // Each want is the whole message. The first case fails in NewConfig on the extension alone, and
  // the cases with bad variables use a valid main.yaml so that nothing else can fail first.
  const std::vector<Case> cases = {
      {"suite.txt", "", "", "unsupported suite format \".txt\" of " + Path("suite.txt") + " (want .yaml, .yml or .json)"},
      {"self.yaml", "", "", Path("self.yaml") + ": includes itself"},
      {"a.yaml", "", "", Path("a.yaml") + ": includes itself"},
      {"missing.yaml", "", "", "open " + Path("nowhere.yaml") + ": no such file or directory"},
      // Neither the working folder nor the including file's own folder.
      {"noname.yaml", "", "", Path("noname.yaml") + ": gossfile names an empty path"},
      {"sub/noname.yaml", "", "", Path("sub/noname.yaml") + ": gossfile names an empty path"},
      {"badtmpl.yaml", "", "",
       "template: " + Path("badtmpl.yaml") + ":3: function \"nosuch\" not defined"},
      {"badexec.yaml", "", R"({"s": "text"})",
       "template: " + Path("badexec.yaml") + ":2: executing \"" + Path("badexec.yaml") + "\": can't evaluate field field in type string"},
      {"badyaml.yaml", "", "", Path("badyaml.yaml") + ": yaml: line 3: end of sequence flow not found"},
      {"list.yaml", "", "", Path("list.yaml") + ": a suite is a map of check types, not array"},
      {"pkglist.yaml", "", "", Path("pkglist.yaml") + ": package must be a map of checks"},
      {"main.yaml", "listvars.yaml", "", Path("listvars.yaml") + ": variables must be a map, not array"},
      {"main.yaml", "nofile.yaml", "", "read vars: open " + Path("nofile.yaml") + ": no such file or directory"},
      {"main.yaml", "", "[1]", "inline vars: must be a JSON object, not array"},
      {"main.yaml", "", "{", "inline vars: unexpected end of JSON input"},
      {"fifo.yaml", "", "", "open " + Path("fifo.yaml") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main + " " + c.vars + " " + c.inline_vars);
    auto out = RenderWith(c.main, c.vars, c.inline_vars);
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

TEST_F(SuiteTest, EmptyFilesAndMissingVariablesRender) {
  Write("main.yml", "gossfile:\n  empty.yaml: {}\n  ix.yaml: {}\n");
  Write("empty.yaml", "");
  // Without variables both lookups find nothing, so the range runs zero times and leaves
  // "package:" with a null value. That must count as no checks and not as a malformed map, and the
  // type must not appear in the output.
  Write("ix.yaml", "package:\n{{- range $n, $v := index .Vars .Vars.OS \"common-package\" }}\n  {{ $n }}: {}\n{{- end }}\n");
  auto out = RenderWith("main.yml", "", "{}");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{}\n");
}

TEST_F(SuiteTest, FilesNamedTwiceAreReadOnce) {
  // Each file names the next under two spellings: read every time, 2^40 renders.
  for (int i = 0; i < 40; ++i)
    Write("f" + std::to_string(i) + ".yaml", "gossfile:\n  f" + std::to_string(i + 1) + ".yaml: {}\n  ./f" +
                                                 std::to_string(i + 1) + ".yaml: {}\npackage:\n  p" + std::to_string(i) +
                                                 ": {installed: true}\n");
  Write("f40.yaml", "package:\n  last: {installed: true}\n");
  auto out = RenderWith("f0.yaml", "", "");
  // Past the include depth, but not before every shorter chain was tried once.
  ASSERT_FALSE(out);
  // The main file f0 is at depth 0, so f32 is the last one allowed and f33, at depth 33, is
  // refused.
  EXPECT_EQ(out.error().Message(), Path("f33.yaml") + ": includes nested deeper than 32");
  // Cuts the chain at depth 20, within the limit. Both ends of it are then looked for: p19 from
  // the last file that still includes another, and last from the new end.
  Write("f20.yaml", "package:\n  last: {installed: true}\n");
  out = RenderWith("f0.yaml", "", "");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->find("  last:\n    installed: true\n"), std::string::npos);
  EXPECT_NE(out->find("  p19:\n"), std::string::npos);
}

// A suite of many checks of one type is merged in time that grows with its size, not its square.
TEST_F(SuiteTest, ManyChecksOfOneType) {
  const auto suite = [&](int n) {
    std::string text = "package:\n";
    // Counts down so that the checks arrive in reverse; p1 coming before p10 in the result then
    // proves sorting and not mere file order.
    for (int i = n; i > 0; --i) text += "  p" + std::to_string(i) + ": {installed: true}\n";
    Write("main.yaml", text);
  };
  errors::Result<std::string> out;
  const auto render = [&] { out = RenderWith("main.yaml", "", ""); };
  EXPECT_TRUE(::platform::testing::GrowsLinearly(6000, suite, render));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_LT(out->find("  p1:\n"), out->find("  p10:\n"));
  // The last render must have been of at least 60000 checks, ten times the starting size given
  // above.
  EXPECT_NE(out->find("  p60000:\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::servertest
