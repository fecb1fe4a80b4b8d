#include "platform/kube/testing/api_standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/gocompat/strconv.h"
#include "platform/kube/client_config.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/status_error.h"
#include "platform/testing/full_fs.h"
#include "platform/testing/hostile_names.h"
#include "platform/testing/program_rows.h"
#include "platform/testing/testing.h"

namespace platform::kube::testing {
namespace {

using ::platform::testing::RunShell;

namespace fs = std::filesystem;
using json = nlohmann::json;

// Makes a directory of its own for a test and removes it with everything in it at the end of the
// scope. Tests declare it first, so that what they start afterwards is destroyed while the
// directory still exists.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "standin-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};


// Builds an object without a namespace whose name is also its spec.version, so a test can tell
// from either which one came back. The track=stable label is what the kubectl test selects by.
json Release(const std::string& name) {
  return {{"apiVersion", "run.example.test/v1alpha3"},
          {"kind", "KubernetesRelease"},
          {"metadata", {{"name", name}, {"labels", {{"track", "stable"}}}}},
          {"spec", {{"version", name}}}};
}

TEST(ApiStandin, KubectlSpeaksTheSameProtocol) {
  if (RunShell("command -v kubectl").status != 0) GTEST_SKIP() << "kubectl is not installed";
  TempDir dir;
  auto s = ApiStandin::Start({.tokens = {"kubectl-token"}});
  ASSERT_TRUE(s) << s.error().Message();
  ApiStandin& standin = **s;
  ASSERT_TRUE(standin.AddObject(Release("v1.30.1")));
  ASSERT_TRUE(standin.AddObject(Release("v1.31.0")));
  ASSERT_TRUE(standin.WriteKubeconfig(dir.Path("kubeconfig"), StandinAuth::kToken));
  // HOME points into the temporary directory as well, so kubectl neither reads the user's own
  // settings nor leaves its discovery cache there. The request timeout turns a stalled answer into
  // a failure instead of a hang.
  std::string kubectl = fmt::format("HOME={} KUBECONFIG={} kubectl --request-timeout=20s ",
                                    dir.Path(""), dir.Path("kubeconfig"));

  auto [list, rc] = RunShell(kubectl + "get kubernetesreleases -l track=stable -o json");
  ASSERT_EQ(rc, 0) << list;
  json doc = json::parse(list, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << list;
  // Both objects carry the label. The next check also fixes their order: v1.30.1 comes first,
  // v1.31.0 second.
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][1]["spec"]["version"], "v1.31.0");

  auto [one, rc1] = RunShell(kubectl + "get kubernetesrelease v1.30.1 -o jsonpath='{.spec.version}'");
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(one, "v1.30.1");

  // The stand-in serves no OpenAPI documents, so client-side validation is off.
  std::ofstream(dir.Path("cm.json"))
      << R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm1","namespace":"apps"},"data":{"k":"v"}})";
  // The unnamed stream above ended with its statement, so cm.json is flushed and closed before
  // kubectl reads it.
  auto [created, rc2] = RunShell(kubectl + "create --validate=false -f " + dir.Path("cm.json"));
  EXPECT_EQ(rc2, 0) << created;
  auto cm = standin.Object("v1", "ConfigMap", "apps", "cm1");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["k"], "v");
  auto [patched, rc3] =
      RunShell(kubectl + "-n apps patch configmap cm1 --type merge -p '{\"data\":{\"k\":\"w\"}}'");
  EXPECT_EQ(rc3, 0) << patched;
  EXPECT_EQ((*standin.Object("v1", "ConfigMap", "apps", "cm1"))["data"]["k"], "w");

  auto [missing, rc4] = RunShell(kubectl + "get kubernetesrelease v9");
  EXPECT_NE(rc4, 0);
  // The text names the plural resource with its group, not the kind that was typed, as kubectl
  // shows a NotFound answer of the API server.
  EXPECT_NE(missing.find("kubernetesreleases.run.example.test \"v9\" not found"), std::string::npos)
      << missing;

  auto [deleted, rc5] = RunShell(kubectl + "-n apps delete configmap cm1");
  EXPECT_EQ(rc5, 0) << deleted;
  EXPECT_FALSE(standin.Object("v1", "ConfigMap", "apps", "cm1"));
}

// Objects sent to be stored are checked for the shape of their members, as the API server
// decodes them into its types: created, replaced or patched, a misshapen one is refused and
// nothing is stored.
TEST(ApiStandin, RefusesObjectsOfTheWrongShape) {
  auto s = ApiStandin::Start({.tls = false});
  ASSERT_TRUE(s) << s.error().Message();
  ApiStandin& standin = **s;
  // The schema gives the checker its Go names. The spec's x-go-type, without its package, becomes
  // the struct in the message (KubernetesReleaseSpec), and the integer's format becomes the type
  // it names (int32).
  standin.AddResource({"run.example.test", "v1alpha3", "KubernetesRelease", "", false,
                       json{{"type", "object"},
                            {"properties",
                             {{"spec",
                               {{"type", "object"},
                                {"x-go-type", "v1alpha3.KubernetesReleaseSpec"},
                                {"properties",
                                 {{"replicas", {{"type", "integer"}, {"format", "int32"}}},
                                  {"images", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}}}}}}});
  auto rc = RestConfig{.host = standin.url()};
  auto client = RestClient::New(rc);
  ASSERT_TRUE(client) << client.error().Message();
  const ResourceRef cms{{"", "v1", "configmaps"}, "apps", ""};
  const ResourceRef releases{{"run.example.test", "v1alpha3", "kubernetesreleases"}, "", ""};
  // The fixed head of the refusals. A case adds the JSON type found, the Go field and the Go type
  // wanted there.
  const std::string cm_refused = "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal ";
  const std::string kr_refused =
      "KubernetesRelease in version \"v1alpha3\" cannot be handled as a KubernetesRelease: json: cannot unmarshal ";
  struct Case {
    const char* name;
    const ResourceRef* where;
    json object;
    std::string want;  // empty: stored
  };
  // The braces decide the JSON type: {"k", "v"} is a list of two texts, while {{"k", "v"}} is an
  // object with the member k. That is how "data as a list" differs from the well-formed case, and
  // why {1} makes metadata a list.
  const Case cases[] = {
      {"well-formed", &cms, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "ok"}}},
                             {"data", {{"k", "v"}}}, {"immutable", false}}, ""},
      {"data as a list", &cms, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "a"}}},
                                {"data", {"k", "v"}}},
       cm_refused + "array into Go struct field ConfigMap.data of type map[string]string"},
      // An element of the wrong kind names the element's type, as Go does.
      {"a data value not a text", &cms, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "b"}}},
                                         {"data", {{"k", 1}}}},
       cm_refused + "number into Go struct field ConfigMap.data of type string"},
      {"immutable as a text", &cms, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}},
                                     {"immutable", "yes"}},
       cm_refused + "string into Go struct field ConfigMap.immutable of type bool"},
      {"labels as a text, on any kind", &releases, {{"apiVersion", "run.example.test/v1alpha3"},
                                                    {"kind", "KubernetesRelease"},
                                                    {"metadata", {{"name", "r"}, {"labels", "x"}}}},
       kr_refused + "string into Go struct field ObjectMeta.metadata.labels of type map[string]string"},
      {"metadata not an object", &releases, {{"apiVersion", "run.example.test/v1alpha3"},
                                             {"kind", "KubernetesRelease"}, {"metadata", {1}}},
       kr_refused + "array into Go struct field KubernetesRelease.metadata of type v1.ObjectMeta"},
      {"a fraction in an integer", &releases, {{"apiVersion", "run.example.test/v1alpha3"},
                                               {"kind", "KubernetesRelease"}, {"metadata", {{"name", "r"}}},
                                               {"spec", {{"replicas", 1.5}}}},
       kr_refused + "number 1.5 into Go struct field KubernetesReleaseSpec.spec.replicas of type int32"},
      {"a list element", &releases, {{"apiVersion", "run.example.test/v1alpha3"},
                                     {"kind", "KubernetesRelease"}, {"metadata", {{"name", "r"}}},
                                     {"spec", {{"images", {"a", true}}}}},
       kr_refused + "bool into Go struct field KubernetesReleaseSpec.spec.images of type string"},
  };
  // The well-formed case comes first and is stored as "ok"; the replacement and the patch below
  // work on that object.
  for (const auto& c : cases) {
    auto created = (*client)->Create(*c.where, c.object);
    // Success gives an empty text, which equals the empty want of a case that is to be stored. One
    // comparison therefore covers both outcomes.
    EXPECT_EQ(created ? "" : created.error().Message(), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(CodeForError(created.error()), 400) << c.name;
    }
  }
  EXPECT_FALSE(standin.Object("v1", "ConfigMap", "apps", "a"));
  // A replacement and a patch that would leave a misshapen object are refused, the stored one kept.
  auto stored = standin.Object("v1", "ConfigMap", "apps", "ok");
  ASSERT_TRUE(stored);
  // Starts from the stored object with its server-set metadata, so the flat data is all there is
  // to refuse.
  json replaced = *stored;
  replaced["data"] = "flat";
  auto put = (*client)->Update({{"", "v1", "configmaps"}, "apps", "ok"}, replaced);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), cm_refused + "string into Go struct field ConfigMap.data of type map[string]string");
  // The patch itself is well-formed JSON. What is refused is the object it would give, where k
  // holds a list instead of a text.
  auto patch = (*client)->Patch({{"", "v1", "configmaps"}, "apps", "ok"}, PatchType::kMergePatch,
                                R"({"data":{"k":["v"]}})");
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().Message(), cm_refused + "array into Go struct field ConfigMap.data of type string");
  // Still the value from the create, so neither the replacement nor the patch reached the store.
  EXPECT_EQ((*standin.Object("v1", "ConfigMap", "apps", "ok"))["data"]["k"], "v");
}

// Runs the program through its whole life: load a directory, write the kubeconfig and port file,
// serve a client that knows it from the kubeconfig alone, and end with status 0 on SIGTERM.
TEST(KubeStandinProgram, ServesLoadedObjectsUntilTerminated) {
  TempDir dir;
  fs::create_directories(dir.Path("objects"));
  // One file holds a List of two releases. The list of two at the end shows that its items were
  // stored as separate objects.
  std::ofstream(dir.Path("objects/releases.json")) << json{
      {"apiVersion", "v1"},
      {"kind", "List"},
      {"items", {Release("v1.29.0"), Release("v1.30.1")}}}.dump();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave by exec or _exit. Returning from here would run the rest of the tests a
  // second time in the forked process.
  if (pid == 0) {
    ::umask(0);  // the token's kubeconfig is the user's alone all the same
    std::string bin = std::string(OZV_BINARY_DIR) + "/bin/kube-standin";
    ::execl(bin.c_str(), bin.c_str(), "--token", "t0k", "--load", dir.Path("objects").c_str(),
            "--kubeconfig", dir.Path("kubeconfig").c_str(), "--namespace", "apps", "--port-file",
            dir.Path("port").c_str(), nullptr);
    ::_exit(127);
  }
  // The ASSERT macros return from the test at once. This destructor then kills and reaps the
  // server, so a failed check leaves no process behind.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // Waits up to 1200 times 25 ms, 30 seconds. The program writes the port file last, so once it
  // exists the objects are loaded and the kubeconfig is written.
  for (int i = 0; i < 1200 && !fs::exists(dir.Path("port")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(dir.Path("port")));
  // Mode 0600 although the child's umask was 0: the writer has to set the mode itself and cannot
  // lean on the caller's umask.
  EXPECT_EQ(fs::status(dir.Path("kubeconfig")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto cc = ClientConfig::Load({.explicit_path = dir.Path("kubeconfig")});
  ASSERT_TRUE(cc) << cc.error().Message();
  // The value of --namespace, carried through the kubeconfig's context.
  EXPECT_EQ(*cc->Namespace(), "apps");
  auto rc = cc->ToRestConfig();
  ASSERT_TRUE(rc) << rc.error().Message();
  auto client = RestClient::New(*rc);
  ASSERT_TRUE(client);
  auto list = (*client)->List({{"run.example.test", "v1alpha3", "kubernetesreleases"}, "", "", ""});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ((*list)["items"].size(), 2u);

  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The child is reaped and its number may be given to another process, so the destructor must not
  // signal it any more.
  reaper.pid = 0;
  // The program takes SIGTERM with sigwait and returns from main. Had the signal killed it,
  // WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A help request is answered on standard output with status 0 (1 and why when it cannot be
// written); an argument it does not know is refused with the usage on standard error, status 2.
TEST(KubeStandinProgram, AnswersHelpAndRefusesUnknownArguments) {
  const std::string usage = "usage: kube-standin [--port N]";
  const std::string lost = "kube-standin: error writing to standard output: ";
  // The redirections pick the stream a row looks at: 2>/dev/null leaves standard output,
  // >/dev/null standard error. /dev/full accepts the open but fails the write, and >&- starts the
  // program with the descriptor closed. In the last row the shell's printf makes a real escape
  // byte, octal 033, which has to come back as the visible text \x1b.
  platform::testing::ExpectProgramRows(
      std::string(OZV_BINARY_DIR) + "/bin/kube-standin",
      {
          {"--help 2>/dev/null", 0, usage},
          {"-h 2>/dev/null", 0, usage},
          {"--port 0 --help >/dev/null", 0, ""},
          {"--help >/dev/full", 1, lost + "No space left on device\n"},
          {"--help >&-", 1, lost + "Bad file descriptor\n"},
          {"--bogus >/dev/null", 2, "kube-standin: unknown argument --bogus\n" + usage},
          {"--bogus 2>/dev/null", 2, ""},
          {"\"$(printf '\\033[2J')\" >/dev/null", 2,
           "kube-standin: \"unknown argument \\x1b[2J\"\n" + usage},
      });
}

/// What a run of the built kube-standin said on each stream, and how it ended.
struct StandinRun {
  // Stays -1 for a run that did not end by exiting, such as one killed by a signal.
  int status = -1;
  std::string out, err;
};

/// Runs kube-standin with args, its streams into files of dir; one that is still serving after
/// a while is stopped.
StandinRun RunStandin(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string bin = std::string(OZV_BINARY_DIR) + "/bin/kube-standin";
  // Built before the fork, so the child has only system calls left to make. The pointers borrow
  // from bin and args, which outlive the exec; execv wants char* but does not write through it.
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = dir.Path("stdout"), err = dir.Path("stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // O_TRUNC matters because tests call this repeatedly with the same directory: a shorter output
    // would otherwise keep the tail of the previous run.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 stands for streams that could not be set up, 127 below for a program that could not be
    // executed. Neither is a status the tests expect.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  StandinRun r;
  int st = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, so this polls every 50 ms for about 30
  // seconds. The last round, i = 599, sends SIGTERM and waits without a limit. A program that
  // wrongly began to serve then ends with status 0, which the callers expecting 1 report.
  for (int i = 0; i < 600 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
    if (i == 599) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &st, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Reads a whole file. One that cannot be opened gives an empty text.
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Read after the child was reaped, when all it wrote is in the files.
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// A path given to kube-standin that holds what is not printable is named quoted, once: no line
// of what it prints is one the path began.
TEST(KubeStandinProgram, AHostileNameMakesNoLineOfItsOwn) {
  TempDir dir;
  // A regular file used as if it were a directory: no path below it can be created, whatever the
  // hostile name is. That makes the writing rows fail for a known reason.
  std::ofstream(dir.Path("plain")) << "x";
  for (const auto& hostile : platform::testing::HostileNames()) {
    const std::string folder = dir.Path("load-" + hostile.label);
    fs::create_directory(folder);
    const std::string bad = folder + "/" + hostile.name + ".json";
    std::ofstream(bad) << "not json";
    const std::string unmade = dir.Path("plain/" + hostile.name);
    struct Row {
      std::vector<std::string> args;
      std::string named;  // the path the message names
    };
    // Two rows fail on writing, one on a directory that does not exist, and one on a file found
    // inside a good directory. In the last, the message must name the file and not the folder
    // given as the argument.
    const std::vector<Row> rows = {
        {{"--port-file", unmade}, unmade},
        {{"--token", "t0k", "--kubeconfig", unmade}, unmade},
        {{"--load", dir.Path(hostile.name)}, dir.Path(hostile.name)},
        {{"--load", folder}, bad},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(hostile.label + ": " + row.args.front());
      auto r = RunStandin(dir, row.args);
      // Status 1, not 2: the arguments are accepted, and the failure comes from using the path.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(platform::testing::RawHostileText(r.err), "") << r.err;
      // Some names may be printed as they are. The quoted form is looked for just where the list
      // of names says it is needed.
      if (hostile.quoted) {
        EXPECT_NE(r.err.find(platform::gocompat::Quote(row.named)), std::string::npos) << r.err;
      }
    }
  }
}

// A file kube-standin cannot write ends its start with status 1 and the file system's reason,
// before it says it serves: no file, not even an empty one, stands under the name the README's
// waiter watches, and what the name pointed at (a device, a link's target) keeps its mode and
// content.
TEST(KubeStandinProgram, AFileItCannotWriteEndsItsStart) {
  TempDir dir;
  fs::create_directory(dir.Path("fs"));
  // Declared after dir, so it is destroyed before dir removes the tree it stands in.
  platform::testing::FullFileSystem full(dir.Path("fs"));
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  const std::string on_full = full.path() + "/standin.file";
  std::ofstream(dir.Path("victim")) << "keep";
  // Sets 0644 explicitly, so the comparison at the end does not depend on the umask the tests run
  // under.
  fs::permissions(dir.Path("victim"), fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(dir.Path("victim"), dir.Path("link"));
  // The device's mode before the runs, compared afterwards: a writer that set a private mode on
  // whatever it opened would change it for the whole system.
  struct stat dev_full {};
  ASSERT_EQ(::stat("/dev/full", &dev_full), 0);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The first two rows fail while writing to the full file system. The others are refused for what
  // the path is, a device or a link, and their message says "open" instead of "write".
  const std::vector<Row> rows = {
      {{"--port-file", on_full}, "write " + on_full + ": no space left on device"},
      {{"--token", "t0k", "--kubeconfig", on_full},
       "write " + on_full + ": no space left on device"},
      {{"--port-file", "/dev/full"}, "open /dev/full: not a regular file"},
      {{"--kubeconfig", "/dev/full"}, "open /dev/full: not a regular file"},
      {{"--port-file", dir.Path("link")}, "open " + dir.Path("link") + ": is a symbolic link"},
      {{"--token", "t0k", "--kubeconfig", dir.Path("link")},
       "open " + dir.Path("link") + ": is a symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    auto r = RunStandin(dir, row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a "serving on" line before or after the message
    // would fail the row.
    EXPECT_EQ(r.err, "kube-standin: " + row.err + "\n");
    // Besides the file itself, this rules out a temporary one left behind by an interrupted write.
    EXPECT_TRUE(fs::is_empty(full.path()));
  }
  struct stat after {};
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_EQ(after.st_mode, dev_full.st_mode);
  // The link must still be a link. A writer that renamed a new file over it would leave the victim
  // intact but replace the link.
  EXPECT_TRUE(fs::is_symlink(dir.Path("link")));
  std::ifstream victim(dir.Path("victim"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  EXPECT_EQ(fs::status(dir.Path("victim")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

}  // namespace
}  // namespace platform::kube::testing
