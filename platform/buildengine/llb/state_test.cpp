/*
 * These tests build small step graphs with State, marshal them and check the resulting Definition:
 * its vertices, their order, names, digests and the operation each one holds. Marshalling is where
 * a graph becomes visible and where errors in its steps surface, so nearly all checks go through
 * MustMarshal. The last vertex is the step that was built last, which is why so many checks read
 * Vertices().back(). The DefinitionTest cases at the end pin down the text forms, both the dump
 * that Parse reads back and the canonical text under the digests.
 */
#include "platform/buildengine/llb/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/buildengine/definition/digest.h"

namespace platform::buildengine::llb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A failed marshal is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The test then goes on with an empty definition, so a check that reads the last vertex
// or the result relies on the marshal having succeeded.
definition::Definition MustMarshal(const State& s) {
  auto d = s.Marshal();
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : definition::Definition{};
}

// The last vertex must hold an ExecOp, otherwise std::get throws. The result refers into d:
// callers that pass a temporary copy it with auto or use it within the same expression.
const definition::ExecOp& LastExec(const definition::Definition& d) {
  return std::get<definition::ExecOp>(d.Vertices().back().op.kind);
}

TEST(StateTest, StepsReturnNewStatesAndLeaveTheirInputAlone) {
  State base = Local("ctx").Mkdir("/a", 0755);
  std::string before = MustMarshal(base).Dump();
  // The relative "sub" is joined to the current directory "/", which gives the "/sub" checked
  // below.
  State more = base.Mkfile("/a/f", 0644, "x").AddEnv("K", "v").Dir("sub").User("builder");
  (void)more.Run("true");
  // Marshalling base a second time would reveal a step that had been added to a node shared with
  // more.
  EXPECT_EQ(MustMarshal(base).Dump(), before);
  EXPECT_EQ(base.GetEnv("K"), std::nullopt);
  EXPECT_EQ(more.GetEnv("K"), "v");
  EXPECT_EQ(base.GetDir(), "/");
  EXPECT_EQ(more.GetDir(), "/sub");
  EXPECT_TRUE(Scratch().IsScratch());
  // Scratch marshals without an error but has no result, because there is no operation that
  // produces it.
  EXPECT_FALSE(MustMarshal(Scratch()).Result().has_value());
}

TEST(StateTest, DigestsFollowContentAndAreStable) {
  auto build = [](uint32_t mode, const std::string& cmd) {
    return Local("ctx").Mkfile("/f", mode, "data").Run(cmd).Root();
  };
  auto a = MustMarshal(build(0644, "true"));
  auto b = MustMarshal(build(0644, "true"));
  EXPECT_EQ(a.Dump(), b.Dump());
  EXPECT_EQ(a.Result()->digest, b.Result()->digest);
  // The mode belongs to the mkfile, not to the last step. The result's digest still changes,
  // because the run names the digest of its input.
  EXPECT_NE(MustMarshal(build(0600, "true")).Result()->digest, a.Result()->digest);
  EXPECT_NE(MustMarshal(build(0644, "false")).Result()->digest, a.Result()->digest);
  // Every digest is the SHA-256 of the operation's canonical text, which names its inputs.
  for (const auto& v : a.Vertices()) {
    EXPECT_EQ(v.digest, *definition::DigestOf(v.op));
    // The definition is closed: an input's digest can be looked up among its own vertices.
    for (const auto& in : v.op.inputs) EXPECT_NE(a.Find(in.digest), nullptr);
  }
  EXPECT_EQ(a.Vertices().front().op.platform, (definition::Platform{"linux", "amd64"}));
}

TEST(StateTest, ADisplayNameNamesTheStepWithoutChangingItsDigest) {
  auto run = [](const std::string& name) {
    RunOptions opts;
    opts.args = {"sh", "-c", "make"};
    opts.display_name = name;
    return MustMarshal(Local("ctx").Run(opts).Root());
  };
  auto plain = run(""), named = run("build the tool"), renamed = run("another name");
  // An empty display name falls back to "RUN " and the arguments joined by spaces.
  EXPECT_EQ(plain.Vertices().back().name, "RUN sh -c make");
  EXPECT_EQ(named.Vertices().back().name, "build the tool");
  EXPECT_EQ(named.Result()->digest, plain.Result()->digest);
  EXPECT_EQ(renamed.Result()->digest, plain.Result()->digest);
  // The dump shows the name and parses back with it.
  auto back = definition::Definition::Parse(named.Dump());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Vertices().back().name, "build the tool");
}

TEST(StateTest, SharedStepsAppearOnceInDependencyOrder) {
  State base = Local("ctx").Run("make").Root();
  State left = base.Run("sh -c 'echo left'").Root();
  State right = base.Run("sh -c 'echo right'").Root();
  // Scratch contributes nothing to a merge, so it adds no vertex and the merge counts two states,
  // not three. The shared base is reached through left and right but is listed once.
  auto d = MustMarshal(Merge({left, right, Scratch()}));
  ASSERT_EQ(d.Vertices().size(), 5u);  // local, make, left, right, merge
  std::set<std::string> seen;
  for (const auto& v : d.Vertices()) {
    // Inputs must come before their users, so a reader can process the vertices in one forward
    // pass.
    for (const auto& in : v.op.inputs) EXPECT_TRUE(seen.contains(in.digest)) << v.name;
    seen.insert(v.digest);
  }
  EXPECT_EQ(d.Vertices().back().name, "merge of 2 states");
  // With a single state left after dropping scratch, no merge vertex is made and the result is
  // that of left itself.
  EXPECT_EQ(MustMarshal(Merge({Scratch(), left})).Result(), MustMarshal(left).Result());
}

TEST(StateTest, RunCarriesTheStateEnvironmentAndTheDefaultPath) {
  // A is set twice: the second value replaces the first, and only A=2 reaches the step.
  State s = Local("ctx").AddEnv("DEBIAN_FRONTEND", "noninteractive").AddEnv("A", "1").AddEnv("A", "2").Dir("/work");
  RunOptions o;
  o.command = "sh -c 'echo \"$A\"'";
  o.env = {{"B", "3"}};
  auto x = LastExec(MustMarshal(s.Run(o).Root()));
  EXPECT_EQ(x.meta.args, (std::vector<std::string>{"sh", "-c", "echo \"$A\""}));
  // The order is the state's variables, then those of the run, then the default PATH, which is
  // added only when PATH is not set, as the next case shows.
  EXPECT_EQ(x.meta.env, (std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive", "A=2", "B=3",
                                                  std::string("PATH=") + kDefaultPath}));
  EXPECT_EQ(x.meta.cwd, "/work");
  auto own = LastExec(MustMarshal(s.AddEnv("PATH", "/bin").Run("true").Root()));
  EXPECT_EQ(own.meta.env.back(), "PATH=/bin");
  RunOptions argv;
  argv.args = {"sh", "-c", "a 'b' c"};
  EXPECT_EQ(LastExec(MustMarshal(s.Run(argv).Root())).meta.args, argv.args);  // not split again
}

TEST(StateTest, MountsAndSecretsBecomeMountsOfTheStep) {
  State data = Scratch().Mkfile("/d", 0644, "d");
  RunOptions o;
  o.args = {"true"};
  // The fields are target, source state, read-only flag and selector within the source. The third
  // target is relative and resolves against the working directory /w.
  o.mounts = {{"/mnt", data, true, ""}, {"/out", Scratch(), false, ""}, {"cache", data, false, "/sub"}};
  // The last field is the reverse of the mount's optional flag: true for token gives optional
  // false, false for pw gives optional true. An empty target becomes /run/secrets/ plus the id.
  o.secrets = {{"token", "", 0, 0, 0400, true}, {"pw", "/etc/pw", 1, 2, 0440, false}};
  o.network = NetMode::Host;
  auto run = Local("ctx").Dir("/w").Run(o);
  auto d = MustMarshal(run.GetMount("/out"));
  // Only writable mounts get an output number: the root is 0, /mnt has none (-1), /out is 1 and
  // the cache is 2.
  EXPECT_EQ(d.Result()->output, 1);
  auto x = LastExec(d);
  // The root comes first, then the three mounts in the order given, then the two secrets.
  ASSERT_EQ(x.mounts.size(), 6u);
  EXPECT_EQ(x.mounts[0].dest, "/");
  EXPECT_EQ(x.mounts[1].readonly, true);
  EXPECT_EQ(x.mounts[1].output, -1);
  EXPECT_EQ(x.mounts[2].input, -1);  // scratch
  EXPECT_EQ(x.mounts[3].dest, "/w/cache");
  EXPECT_EQ(x.mounts[3].output, 2);
  EXPECT_EQ(x.mounts[3].selector, "/sub");
  EXPECT_EQ(x.mounts[4].dest, "/run/secrets/token");
  EXPECT_FALSE(x.mounts[4].secret.optional);
  EXPECT_EQ(x.mounts[5].dest, "/etc/pw");
  EXPECT_TRUE(x.mounts[5].secret.optional);
  EXPECT_EQ(x.network, NetMode::Host);
  EXPECT_EQ(MustMarshal(run.GetMount("/w/cache")).Result()->output, 2);
  EXPECT_EQ(d.Vertices().back().op.NumOutputs(), 3);
  auto missing = run.GetMount("/mnt").Marshal();  // read-only: no output
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no writable mount at /mnt"));
}

// Building a bad step reports nothing by itself; the error stays with the state until Marshal
// returns it.
TEST(StateTest, BadStepsFailAtMarshalling) {
  struct Case {
    State state;
    std::string want;
  };
  RunOptions no_args;
  RunOptions root_mount;
  root_mount.args = {"true"};
  root_mount.mounts = {{"/", Scratch(), false, ""}};
  RunOptions no_id;
  no_id.args = {"true"};
  no_id.secrets = {{"", "", 0, 0, 0400, true}};
  // The second case adds a valid step after the bad one, and the last hides the bad step in one
  // input of a merge: in both the error must still come through.
  const Case cases[] = {
      {Local("ctx").Run("sh -c 'unterminated"), "unterminated single quote"},
      {Local("ctx").Run(no_args).Root().Mkdir("/x", 0755), "run: empty command"},
      {Local("ctx").Run(root_mount), "cannot replace the root"},
      {Local("ctx").Run(no_id), "secret mount without an id"},
      {Local(""), "local source without a name"},
      {Merge({Local("a"), Local("b").Run("'")}), "unterminated"},
  };
  for (const auto& c : cases) {
    auto d = c.state.Marshal();
    ASSERT_FALSE(d) << c.want;
    EXPECT_THAT(d.error().Message(), HasSubstr(c.want));
  }
}

TEST(StateTest, ConsecutiveFileStepsShareOneOperation) {
  State base = Local("ctx").Run("true").Root();
  State files = base.Mkdir("/a", 0755).Mkfile("/a/f", 0600, "x", {RootOwner()}).Rm("/b", {true, false});
  auto d = MustMarshal(files);
  // The three vertices are the local source, the run and one file operation holding all three
  // actions.
  ASSERT_EQ(d.Vertices().size(), 3u);
  const auto& f = std::get<definition::FileOp>(d.Vertices().back().op.kind);
  EXPECT_EQ(f.actions.size(), 3u);
  // The base is an index into the operation's inputs, here the result of the run.
  EXPECT_EQ(f.base, 0);
  EXPECT_EQ(d.Vertices().back().name, "mkdir 0755 /a; mkfile 0600 /a/f; rm /b");
  // A copy names its source as a further input of the same operation.
  auto c = MustMarshal(files.Copy(base, "/etc/x", "/y"));
  const auto& cf = std::get<definition::FileOp>(c.Vertices().back().op.kind);
  // The copy reads from the same state the file operation is based on, so it reuses input 0
  // instead of listing that state twice.
  EXPECT_EQ(std::get<definition::CopyAction>(cf.actions.back()).input, 0);  // the base, already an input
  EXPECT_EQ(c.Vertices().back().op.inputs.size(), 1u);
}

TEST(DefinitionTest, DumpNamesSecretsByIdAndParsesBack) {
  RunOptions o;
  o.args = {"sh", "-c", "cat /run/secrets/rh_password"};
  o.secrets = {{"rh_password", "", 0, 0, 0400, true}};
  // The explicit length 2 keeps the NUL byte in the string. Together with 0xff it checks that file
  // data which is not text survives the dump.
  auto d = MustMarshal(Local("ctx", {{"cache"}, {"*.log"}}).Mkfile("/bin.dat", 0644, std::string("\0\xff", 2)).Run(o).Root());
  std::string dump = d.Dump();
  EXPECT_THAT(dump, HasSubstr("\"id\": \"rh_password\""));
  EXPECT_THAT(dump, HasSubstr(R"("includepatterns": "[\"cache\"]")"));
  auto back = definition::Definition::Parse(dump);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Dump(), dump);
  EXPECT_EQ(back->Result(), d.Result());

  std::string tampered = dump;
  // Swapping three letters for three keeps the dump well formed, so parsing fails on a digest and
  // not on the syntax.
  tampered.replace(tampered.find("cat /run"), 3, "CAT");
  auto bad = definition::Definition::Parse(tampered);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("has digest"));
}

// The canonical text is what every digest, cache key and golden graph rests on: a change to it
// must be deliberate.
TEST(DefinitionTest, CanonicalTextIsStable) {
  RunOptions o;
  o.args = {"sh", "-c", "true"};
  o.mounts = {{"/out", Scratch(), false, ""}};
  o.secrets = {{"s", "", 0, 0, 0400, true}};
  auto d = MustMarshal(Scratch().Mkfile("/f", 0644, "hi", {RootOwner()}).Run(o).GetMount("/out"));
  ASSERT_EQ(d.Vertices().size(), 2u);
  // Keys are sorted and no spaces are written. The data is base64 ("hi" is aGk=), modes are
  // decimal (0644 is 420) and a scratch base is -1.
  EXPECT_EQ(*definition::CanonicalText(d.Vertices()[0].op),
            R"({"file":{"actions":[{"mkfile":{"data":"aGk=","mode":420,"owner":{"group":{"id":0},"user":{"id":0}},)"
            R"("path":"/f"}}],"base":-1},"inputs":[],"platform":{"architecture":"amd64","os":"linux"}})");
  EXPECT_EQ(d.Vertices()[0].digest, definition::Sha256Digest(*definition::CanonicalText(d.Vertices()[0].op)));
  // The secret appears by id and mount settings only (0400 is 256), and the input carries the
  // digest of the first vertex.
  EXPECT_EQ(*definition::CanonicalText(d.Vertices()[1].op),
            R"({"exec":{"meta":{"args":["sh","-c","true"],"cwd":"/","env":["PATH=)" + std::string(kDefaultPath) +
                R"("],"user":""},"mounts":[{"dest":"/","input":0,"output":0,"readonly":false,"selector":"","type":"bind"},)"
                R"({"dest":"/out","input":-1,"output":1,"readonly":false,"selector":"","type":"bind"},)"
                R"({"dest":"/run/secrets/s","secret":{"gid":0,"id":"s","mode":256,"optional":false,"uid":0},"type":"secret"}],)"
                R"("network":"default"},"inputs":[{"digest":")" + d.Vertices()[0].digest +
                R"(","output":0}],"platform":{"architecture":"amd64","os":"linux"}})");
}

}  // namespace
}  // namespace platform::buildengine::llb
