// Partition images made in the graph: which layouts are supported, the recipes, the pinned
// graphs, the xfsprogs provider's checks, and images made and exported for real on the stub root.

#include "internal/docker/partitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/buildkit/buildkit.h"
#include "internal/buildkit/testing.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/xfsprogs.h"
#include "pkg/types/filesystem_profiles.h"
#include "platform/oci/digest.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

// Named, so that the helpers below stay apart from those of the other tests in a unity build.
namespace internal::docker::partitions_test {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
namespace types = pkg::types;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Names under .invalid never resolve. That is enough here, because the tests using it marshal
// graphs or end before a solve.
constexpr const char* kGoldenImage = "registry.invalid/stub/os:golden";

// The separate-/boot layout with an Xfs root on ubuntu. That pairing matters: it sends the root
// image down the xfsprogs source build, so tests using it unchanged need an archive.
PartitionBuildSpec Standard() {
  return {.Immutable = false,
          .BootSizeBytes = 64 << 20,
          .UsrSizeBytes = 0,
          .RootSizeBytes = 256 << 20,
          .BootUUID = "0f0e0d0c-0b0a-4908-8706-050403020100",
          .UsrUUID = "",
          .RootUUID = "1f1e1d1c-1b1a-4918-9716-151413121110",
          .RootFilesystem = "Xfs",
          .UsrFilesystem = "",
          .OSName = "ubuntu",
          .SourceDateEpoch = 1700000000};
}

// Standard with a /usr partition of its own. Root becomes Ext4, so no xfs tools are involved and
// the source archive is never asked for.
PartitionBuildSpec Immutable(const std::string& usr_fs) {
  PartitionBuildSpec s = Standard();
  s.Immutable = true;
  s.UsrSizeBytes = 128 << 20;
  s.UsrUUID = "2f2e2d2c-2b2a-4928-a726-252423222120";
  s.RootFilesystem = "Ext4";
  s.UsrFilesystem = usr_fs;
  s.OSName = "lumora";
  return s;
}

// Goes through accepted and refused pairs of root and /usr names. Names match exactly, so "ext4"
// and "erofs" in lower case are refused, and a /usr of "Vfat" passes as long as the layout is not
// immutable.
TEST(PartitionSpecTest, SupportsInGraphBuild) {
  struct Case {
    const char* name;
    bool immutable;
    const char* root;
    const char* usr;
    const char* error;  // "" when supported
  } cases[] = {
      {"standard xfs", false, "Xfs", "", ""},
      {"standard ext4", false, "Ext4", "", ""},
      {"standard ignores usr", false, "Xfs", "Vfat", ""},
      {"immutable ext4", true, "Ext4", "Ext4", ""},
      {"immutable erofs", true, "Ext4", "Erofs", ""},
      {"root vfat", false, "Vfat", "", "docker: ingraph: no offline builder for filesystem: root=Vfat"},
      {"root erofs", true, "Erofs", "Ext4", "docker: ingraph: no offline builder for filesystem: root=Erofs"},
      {"root lower case", false, "ext4", "", "docker: ingraph: no offline builder for filesystem: root=ext4"},
      {"root empty", false, "", "", "docker: ingraph: no offline builder for filesystem: root="},
      {"usr xfs", true, "Ext4", "Xfs", "docker: ingraph: no offline builder for filesystem: usr=Xfs"},
      {"usr lower case", true, "Ext4", "erofs", "docker: ingraph: no offline builder for filesystem: usr=erofs"},
      {"usr empty", true, "Xfs", "", "docker: ingraph: no offline builder for filesystem: usr="},
  };
  for (const auto& c : cases) {
    // Just the three fields the check reads are replaced; the others keep their Standard values.
    PartitionBuildSpec spec = Standard();
    spec.Immutable = c.immutable;
    spec.RootFilesystem = c.root;
    spec.UsrFilesystem = c.usr;
    auto s = spec.SupportsInGraphBuild();
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
    // The message is formatted text, yet the sentinel must still be found in the error chain, so
    // that callers can test for it without comparing strings.
    EXPECT_TRUE(platform::errors::Is(s.error(), ErrNoOfflineBuilder)) << c.name;
  }
}

// Root's exclusions and mount points grow with the layout: boot alone, then usr, then the packed
// erofs file, which is excluded but gets no mount point.
TEST(PartitionSpecTest, RootRecipeFollowsTheLayout) {
  struct Case {
    const char* name;
    PartitionBuildSpec spec;
    std::vector<std::string> exclude, mounts;
  } cases[] = {
      {"standard", Standard(), {"boot"}, {"boot", "boot/efi"}},
      {"immutable ext4", Immutable("Ext4"), {"boot", "usr"}, {"boot", "boot/efi", "usr"}},
      {"immutable erofs", Immutable("Erofs"), {"boot", "usr", "tmp/usr.erofs"}, {"boot", "boot/efi", "usr"}},
  };
  for (const auto& c : cases) {
    partitionImage root = rootPartitionImage(c.spec);
    EXPECT_EQ(root.Exclude, c.exclude) << c.name;
    EXPECT_EQ(root.MountPoints, c.mounts) << c.name;
    EXPECT_EQ(root.SourceDir, "/") << c.name;
    EXPECT_EQ(root.ImageName, "root.img");
    EXPECT_EQ(root.Label, "Root");
    EXPECT_EQ(root.SizeBytes, c.spec.RootSizeBytes);
    EXPECT_EQ(root.UUID, c.spec.RootUUID);
  }
  // The boot recipe reads no layout field, so an immutable spec must give the plain efi exclusion
  // and mount point.
  partitionImage boot = bootPartitionImage(Immutable("Ext4"));
  EXPECT_THAT(boot.Exclude, ElementsAre("efi"));
  EXPECT_THAT(boot.MountPoints, ElementsAre("efi"));
  EXPECT_EQ(boot.Label, "Boot");
  partitionImage usr = usrPartitionImage(Immutable("Ext4"));
  EXPECT_EQ(usr.SourceDir, "/usr");
  EXPECT_TRUE(usr.Exclude.empty() && usr.MountPoints.empty());
  EXPECT_EQ(usr.UUID, "2f2e2d2c-2b2a-4928-a726-252423222120");
  EXPECT_EQ(usr.SourceDateEpoch, 1700000000);
}

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A failed
// marshal therefore reports itself and yields an empty text, which then differs from the expected
// dump.
std::string DumpOf(const llb::State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  return def ? def->Dump() + "\n" : "";
}

// The stand-in source archive of the graph tests: fixed bytes and the digest they have.
constexpr char kFakeArchive[] = "not really an xz archive\n";

// Compares the marshalled form of whole graphs with stored files, so a changed script, argument or
// step order shows up without running an engine.
TEST(PartitionGraphTest, GraphsMatchTheirPinnedDumps) {
  TempDir tmp;
  std::string archive = tmp.path() + "/xfsprogs.tar.xz";
  std::ofstream(archive, std::ios::binary) << kFakeArchive;
  // The standard xfs graph and the xfsprogs branch read the source archive while the graph is put
  // together, so the path and the matching digest must be set before the loop.
  ScopedEnv env(kXfsprogsTarballEnv, archive.c_str());
  ScopedXfsprogsDigest digest(platform::oci::DigestOf(kFakeArchive).String());

  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  PartitionBuildSpec standard_ext4 = Standard();
  standard_ext4.RootFilesystem = "Ext4";
  const std::pair<const char*, std::function<platform::errors::Result<llb::State>(const llb::State&)>> graphs[] = {
      {"partitions_standard_xfs.dump", [](const llb::State& s) { return BuildPartitionImages(s, Standard()); }},
      {"partitions_immutable_ext4.dump",
       [](const llb::State& s) { return BuildPartitionImages(s, Immutable("Ext4")); }},
      {"partitions_immutable_erofs.dump",
       [](const llb::State& s) { return BuildPartitionImages(s, Immutable("Erofs")); }},
      {"xfsprogs_branch.dump",
       [](const llb::State& s) -> platform::errors::Result<llb::State> {
         // The standard xfs graph goes through the ubuntu recipe; this entry pins the one for
         // lumora by itself.
         auto t = sourceBuiltXfsprogs("lumora", s);
         if (!t) return std::unexpected(t.error());
         return t->State;
       }},
  };
  for (const auto& [file, graph] : graphs) {
    auto st = graph(llb::Image(kGoldenImage));
    ASSERT_TRUE(st) << file << ": " << st.error().Message();
    std::string got = DumpOf(*st);
    fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / file;
    // In update mode the file is written before it is read back, so the comparison below passes on
    // the new content and the change has to be judged in the diff.
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, testing::ReadHostFile(golden)) << file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
  }
}

TEST(PartitionGraphTest, OtherSystemsUseTheirOwnXfsTools) {
  ScopedEnv env(kXfsprogsTarballEnv, nullptr);
  // Names match exactly: "Ubuntu" with a capital counts as another system and keeps its own tools,
  // unlike "ubuntu" checked after the loop. An empty name does so too.
  for (const char* os : {"rhel", "", "Ubuntu", "debian"}) {
    EXPECT_TRUE(osShipsProtofileCapableXfsprogs(os)) << os;
    auto src = llb::Image(kGoldenImage);
    auto t = xfsMkfsProvider(os, src);
    ASSERT_TRUE(t) << os << ": " << t.error().Message();
    EXPECT_EQ(t->Mkfs, "mkfs.xfs");
    EXPECT_EQ(t->Repair, "xfs_repair");
    // Equal dumps show that the source state is handed through without an added step.
    EXPECT_EQ(DumpOf(t->State), DumpOf(src)) << os;
  }
  EXPECT_FALSE(osShipsProtofileCapableXfsprogs("ubuntu"));
  EXPECT_FALSE(osShipsProtofileCapableXfsprogs("lumora"));
}

// A system without a build recipe must fail with the sentinel both from buildDepsFor and from
// sourceBuiltXfsprogs, which calls for the recipe.
TEST(PartitionGraphTest, BuildDepsOfAnUnknownSystem) {
  auto deps = buildDepsFor("rhel");
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().Message(), "docker: ingraph: no build recipe for OS: no xfsprogs build recipe for rhel");
  EXPECT_TRUE(platform::errors::Is(deps.error(), ErrNoBuildRecipe));
  // This test names no archive, and the missing recipe is still the error that comes back.
  auto t = sourceBuiltXfsprogs("rhel", llb::Image(kGoldenImage));
  ASSERT_FALSE(t);
  EXPECT_TRUE(platform::errors::Is(t.error(), ErrNoBuildRecipe));
  EXPECT_THAT(*buildDepsFor("ubuntu"), HasSubstr("apt-get -o APT::Sandbox::User=root update && "));
  EXPECT_THAT(*buildDepsFor("lumora"), HasSubstr("zopk install -y gcc make"));
}

// Feeds xfsprogsSource one bad archive setting after another and then a good one. Each refusal is
// also driven through exportInGraphPartitions, to show that it surfaces there unchanged behind the
// prefix and leaves no output directory.
TEST(PartitionGraphTest, SourceArchiveChecks) {
  TempDir tmp;
  std::string archive = tmp.path() + "/xfsprogs.tar.xz";
  std::ofstream(archive, std::ios::binary) << kFakeArchive;
  std::string fifo = tmp.path() + "/fifo", huge = tmp.path() + "/huge";
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it. The expected answer is a refusal by file type.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  std::ofstream(huge).close();
  ASSERT_EQ(0, truncate(huge.c_str(), off_t{1} << 30));  // sparse: no room taken
  std::string good = platform::oci::DigestOf(kFakeArchive).String();
  std::string one_off = good;
  // Flips the last hex digit to a different valid one, so the expected digest stays well formed
  // and differs in a single character.
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  std::string upper = good;
  // Starts at 7 to skip the "sha256:" prefix and raises just the hex part, which shows that
  // digests are compared as exact text.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, good);  // the digest holds letters

  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string want_digest;
    std::string error;  // "" when accepted
  } cases[] = {
      {"unset", std::nullopt, good,
       "BAKER_XFSPROGS_TARBALL not set: fetch "
       "https://www.kernel.org/pub/linux/utils/fs/xfs/xfsprogs/xfsprogs-6.18.0.tar.xz and point "
       "BAKER_XFSPROGS_TARBALL at it"},
      {"empty", std::string(), good, "BAKER_XFSPROGS_TARBALL not set: fetch "},
      {"missing", tmp.path() + "/none", good,
       "reading BAKER_XFSPROGS_TARBALL from " + tmp.path() + "/none: stat " + tmp.path() + "/none: no such file"},
      {"a directory", tmp.path(), good, "reading BAKER_XFSPROGS_TARBALL from " + tmp.path() + ": not a regular file"},
      {"a fifo", fifo, good, "reading BAKER_XFSPROGS_TARBALL from " + fifo + ": not a regular file"},
      {"an endless device", std::string("/dev/zero"), good, "reading BAKER_XFSPROGS_TARBALL from /dev/zero: not a regular file"},
      {"too large", huge, good, "reading BAKER_XFSPROGS_TARBALL from " + huge + ": larger than a source archive can be"},
      {"one character", archive, one_off,
       "BAKER_XFSPROGS_TARBALL at " + archive + " has digest " + good + ", want " + one_off},
      {"upper case", archive, upper, "BAKER_XFSPROGS_TARBALL at " + archive + " has digest " + good + ", want " + upper},
      {"built-in digest", archive, "",
       " has digest " + good + ", want sha256:3a6dc7b1245ce9bccd197bab00691f1b190bd3694d3ccc301d21b83afc133199"},
      {"accepted", archive, good, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kXfsprogsTarballEnv, c.env);
    std::optional<ScopedXfsprogsDigest> digest;
    // A case without want_digest sets no override, so the archive is held against the built-in
    // digest. The override lives for one round of the loop.
    if (!c.want_digest.empty()) digest.emplace(c.want_digest);
    platform::testing::CapturedLog log;
    auto st = xfsprogsSource();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_THAT(log.str(), HasSubstr("msg=\"using pre-fetched xfsprogs source\" path=" + archive + " version=6.18.0"));
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // Some cases give just the fixed part of the message, such as the built-in digest case, which
    // leaves out the path.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
    // The same refusal stops a bake before anything is solved.
    PartitionBuildSpec spec = Standard();
    // Standard has an Xfs root on ubuntu, so building its graph asks for the same archive. The
    // error returns before the step that would create the destination.
    auto out = exportInGraphPartitions(platform::context::Context::Background(), &spec, tmp.path() + "/out",
                                       llb::Image(kGoldenImage));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), "in-graph partition build: " + st.error().Message()) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path() + "/out")) << c.name;
  }
}

// Covers the two ways out before any graph is built: no spec, which is success, and an unsupported
// /usr, which is an error. Neither may create the destination.
TEST(PartitionGraphTest, ExportRefusals) {
  TempDir tmp;
  // Succeeds although the context carries no engine, since a null spec returns at once.
  EXPECT_TRUE(exportInGraphPartitions(platform::context::Context::Background(), nullptr, tmp.path() + "/out",
                                      llb::Image(kGoldenImage)));
  PartitionBuildSpec spec = Immutable("Xfs");
  auto s = exportInGraphPartitions(platform::context::Context::Background(), &spec, tmp.path() + "/out",
                                   llb::Image(kGoldenImage));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "in-graph partition build: docker: ingraph: no offline builder for filesystem: usr=Xfs");
  EXPECT_TRUE(platform::errors::Is(s.error(), ErrNoOfflineBuilder));
  EXPECT_FALSE(fs::exists(tmp.path() + "/out"));
}

// ---- images made for real on the stub root ----------------------------------------------------

using testing::Dir;
using testing::LayerEntry;
using testing::StubEngine;

// Takes the entry by value and returns it changed, so it can wrap another helper inside a list.
LayerEntry Owned(LayerEntry e, int uid, int gid) {
  e.uid = uid;
  e.gid = gid;
  return e;
}

/// The host's ext4 tools and a small system with a boot tree, an EFI tree and files of several
/// owners and modes.
std::vector<LayerEntry> Ext4System(bool with_erofs) {
  std::vector<LayerEntry> out = testing::HostPrograms({"/usr/sbin/mke2fs", "/usr/sbin/e2fsck"});
  // mke2fs reads its defaults from this file, so the host's copy travels with the host's program.
  out.push_back(testing::File("etc/mke2fs.conf", testing::ReadHostFile("/etc/mke2fs.conf")));
  for (const char* d : {"boot", "boot/grub", "boot/efi", "boot/efi/EFI", "boot/efi/EFI/BOOT", "srv", "srv/data"})
    out.push_back(Dir(d, 0755));
  // An owner other than root and a narrow mode, to show later that mke2fs carries both into the
  // image.
  out.push_back(Owned(Dir("srv/data/private", 0750), 1000, 1000));
  out.push_back(testing::File("boot/vmlinuz", "kernel\n"));
  out.push_back(testing::File("boot/grub/grub.cfg", "set timeout=0\n", 0600));
  out.push_back(testing::File("boot/efi/EFI/BOOT/BOOTX64.EFI", "efi loader\n", 0700));
  out.push_back(Owned(testing::File("srv/data/private/notes", "mine\n", 0640), 1000, 1000));
  out.push_back(testing::File("usr/share/marker", "usr content\n"));
  // Plain text is enough: the file is copied out as usr.img and never parsed as a file system.
  if (with_erofs) out.push_back(testing::File("tmp/usr.erofs", "pretend erofs image\n", 0600));
  return out;
}

using testing::CaptureStderr;

struct Shell {
  std::string out;
  int status;
};
Shell Host(const std::string& cmd) {
  auto r = platform::testing::RunShell(cmd);
  return {r.output, r.status};
}

/// The value of a dumpe2fs header field ("Filesystem UUID").
std::string Field(const std::string& header, const std::string& name) {
  // The leading newline ties the name to the start of a line, so it cannot match inside another
  // field. A name on the very first line would not be found.
  size_t at = header.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the newline, the name and the colon. For "\nBlock count:   2048" found at 0 the search
  // starts at 0 + 11 + 2 = 13, the first blank, and stops at the digits.
  size_t start = header.find_first_not_of(' ', at + name.size() + 2);
  return header.substr(start, header.find('\n', start) - start);
}

/// The tree of an ext4 image: path, mode, owner and content of every entry, sorted by path.
std::string ImageTree(const std::string& image, const std::string& scratch) {
  // Clears what an earlier call left there, so files of another image cannot enter the listing.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // debugfs unpacks the image without a mount. The listing gives path, mode, owner and size, as in
  // "vmlinuz -rw-r--r-- 0:0 7", followed by a checksum for each regular file. LC_ALL=C keeps the
  // sort order independent of the locale.
  auto r = Host("debugfs -R 'rdump / " + scratch + "' " + image + " >/dev/null 2>&1; cd " + scratch +
                " && find . -mindepth 1 -printf '%P %M %U:%G %s\\n' | LC_ALL=C sort && find . -type f | LC_ALL=C sort | xargs -r sha256sum");
  // The newline in front lets a search for "\npath " match the first entry as well.
  return "\n" + r.out;
}

// Shares one engine and two pushed images, with and without the erofs file, across its tests
// through static pointers, since starting and pushing are done once. Each test has its own work
// directory, so outputs do not mix.
class PartitionEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returns without an engine when something the tests need is missing; SetUp then skips each
    // test for the same reason.
    if (!testing::Missing().empty()) return;
    auto env = StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    // Ownership leaves the smart pointer here and ends with the delete in TearDownTestSuite.
    env_ = env->release();
    for (bool erofs : {false, true}) {
      auto ref = env_->Push(erofs ? "os-erofs" : "os", {testing::StubRoot(), Ext4System(erofs)});
      ASSERT_TRUE(ref) << ref.error().Message();
      (erofs ? erofs_image_ : image_) = new std::string(*ref);
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer has no effect, so this also holds when the set-up stopped early.
    delete env_;
    delete image_;
    delete erofs_image_;
    env_ = nullptr;
    image_ = erofs_image_ = nullptr;
  }
  void SetUp() override {
    if (!testing::Missing().empty()) GTEST_SKIP() << testing::Missing();
    if (platform::testing::RunShell("command -v debugfs dumpe2fs").status != 0) GTEST_SKIP() << "no debugfs";
    // A failed assertion in SetUpTestSuite leaves this null; the test then stops here and does not
    // dereference it.
    ASSERT_NE(env_, nullptr);
    // exportInGraphPartitions offers the entry "cache" of the working directory to the solve, so
    // the process must stand in the test's own directory.
    cwd_ = std::make_unique<testing::ScopedCwd>(work_.path());
  }

  static StubEngine* env_;
  static std::string* image_;
  static std::string* erofs_image_;
  TempDir work_;
  // Declared after work_, because members are destroyed in reverse order: this guard ends while
  // the directory still exists.
  std::unique_ptr<testing::ScopedCwd> cwd_;
};
StubEngine* PartitionEngineTest::env_ = nullptr;
std::string* PartitionEngineTest::image_ = nullptr;
std::string* PartitionEngineTest::erofs_image_ = nullptr;

// Exports all three ext4 images on top of an already solved state, then checks three things:
// earlier steps are reused, each image has the wanted size, identifiers and tree, and a second
// export from an empty cache gives the same trees.
TEST_F(PartitionEngineTest, ImmutableExt4ImagesFromTheFinalState) {
  PartitionBuildSpec spec = Immutable("Ext4");
  spec.BootSizeBytes = 8 << 20;
  spec.UsrSizeBytes = 48 << 20;
  spec.RootSizeBytes = 128 << 20;
  // The bake's final solve; the export adds the image steps on top of it.
  llb::State final_state = llb::Image(*image_).Run("sh -c 'echo baked > /etc/final'").Root();
  // Solving the state first puts its steps into the engine's cache, which the progress check below
  // relies on.
  auto first = env_->Solve(final_state);
  ASSERT_TRUE(first) << first.error().Message();

  std::string dest = work_.path() + "/cache/partitions";
  fs::create_directories(work_.path() + "/cache");
  platform::errors::Status st;
  // Progress goes to standard error, so capturing that stream is how the test learns which steps
  // ran.
  std::string progress = CaptureStderr(work_.path() + "/progress", [&] {
    st = exportInGraphPartitions(env_->Ctx(), &spec, dest, final_state);
  });
  ASSERT_TRUE(st) << st.error().Message() << "\n" << progress;

  // The steps of the final solve come from the cache; only the image steps run.
  auto number_of = [&](const std::string& name) {
    // Finds the line ending in the step's name and walks back to the nearest "#", so "#5 RUN ..."
    // gives "#5". The number is what links the name to its later CACHED or DONE line.
    size_t at = progress.find(" " + name + "\n");
    if (at == std::string::npos) return std::string();
    size_t start = progress.rfind('#', at);
    return progress.substr(start, at - start);
  };
  std::string baked = number_of("RUN sh -c 'echo baked > /etc/final'");
  ASSERT_FALSE(baked.empty()) << progress;
  EXPECT_THAT(progress, HasSubstr(baked + " CACHED\n"));
  EXPECT_THAT(progress, Not(HasSubstr(baked + " DONE")));
  // The image script is itself the step's name and begins with "set -e", so the name breaks after
  // that first line.
  EXPECT_THAT(progress, ::testing::ContainsRegex("#[0-9]+ RUN sh -c 'set -e\n"));
  EXPECT_THAT(progress, ::testing::ContainsRegex("#[0-9]+ DONE"));

  struct stat d;
  ASSERT_EQ(0, stat(dest.c_str(), &d));
  // Masks off the file-type bits and compares the permissions alone.
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("boot.img", "esp", "root.img", "usr.img"));
  EXPECT_EQ(testing::ReadHostFile(dest + "/esp/EFI/BOOT/BOOTX64.EFI"), "efi loader\n");

  struct Image {
    const char* file;
    uint64_t size;
    std::string uuid, label;
  } images[] = {{"boot.img", spec.BootSizeBytes, spec.BootUUID, "Boot"},
                {"usr.img", spec.UsrSizeBytes, spec.UsrUUID, "Usr"},
                {"root.img", spec.RootSizeBytes, spec.RootUUID, "Root"}};
  for (const auto& img : images) {
    std::string path = dest + "/" + img.file;
    EXPECT_EQ(fs::file_size(path), img.size) << img.file;
    auto header = Host("TZ=UTC dumpe2fs -h " + path + " 2>/dev/null");
    EXPECT_EQ(Field(header.out, "Filesystem UUID"), img.uuid) << img.file;
    EXPECT_EQ(Field(header.out, "Filesystem volume name"), img.label) << img.file;
    // Blocks times block size must equal the whole file, so the file system fills its image: 2048
    // blocks of 4096 bytes would make the 8 MiB of boot.img.
    EXPECT_EQ(std::stoull(Field(header.out, "Block count")) * std::stoull(Field(header.out, "Block size")), img.size);
    // This is 1700000000, the spec's SourceDateEpoch, in UTC. dumpe2fs prints local time, hence
    // the TZ setting above.
    EXPECT_EQ(Field(header.out, "Filesystem created"), "Tue Nov 14 22:13:20 2023") << img.file;
    // -f checks even a file system marked clean, and -n opens it read-only, so the check cannot
    // repair what it is meant to find.
    EXPECT_EQ(Host("e2fsck -fn " + path).status, 0) << img.file;
    struct stat ist;
    ASSERT_EQ(0, stat(path.c_str(), &ist));
    // st_blocks counts units of 512 bytes whatever the file system. Less than half the nominal
    // size allocated means the image is still sparse after the export.
    EXPECT_LT(static_cast<uint64_t>(ist.st_blocks) * 512, img.size / 2) << img.file << ": holes filled on the way out";
  }

  std::string boot = ImageTree(dest + "/boot.img", work_.path() + "/t-boot");
  // The efi directory is there as a mount point, while its loader is not: that file was excluded
  // and went into the esp tree.
  EXPECT_THAT(boot, HasSubstr("\nefi drwxr-xr-x 0:0 "));
  EXPECT_THAT(boot, HasSubstr("grub/grub.cfg -rw------- 0:0 14\n"));
  EXPECT_THAT(boot, HasSubstr("vmlinuz -rw-r--r-- 0:0 7\n"));
  EXPECT_THAT(boot, Not(HasSubstr("BOOTX64")));

  std::string root = ImageTree(dest + "/root.img", work_.path() + "/t-root");
  // Mount points belong to root with mode 0755, the private directory keeps owner 1000, and
  // etc/final, "baked\n" with 6 bytes, proves that the state's last step is in the image.
  for (const char* want : {"\nboot drwxr-xr-x 0:0 ", "\nboot/efi drwxr-xr-x 0:0 ", "\nusr drwxr-xr-x 0:0 ",
                           "\nsrv/data/private drwxr-x--- 1000:1000 ", "\nsrv/data/private/notes -rw-r----- 1000:1000 5\n",
                           "\netc/final -rw-r--r-- 0:0 6\n"})
    EXPECT_THAT(root, HasSubstr(want));
  // These moved to the boot, esp or usr outputs, so their names must not occur anywhere in the
  // root listing.
  for (const char* gone : {"vmlinuz", "grub", "BOOTX64", "usr/share", "usr/bin"}) EXPECT_THAT(root, Not(HasSubstr(gone)));

  std::string usr = ImageTree(dest + "/usr.img", work_.path() + "/t-usr");
  // Paths in this image start below /usr, so the marker is at share/marker and not at
  // usr/share/marker.
  EXPECT_THAT(usr, HasSubstr("\nshare/marker -rw-r--r-- 0:0 12\n"));
  EXPECT_THAT(usr, HasSubstr("\nbin/bash "));

  // A second export of the same plan after the engine forgot everything: same identifiers and
  // trees. The bytes may differ where mke2fs draws a directory hash seed.
  auto client = internal::buildkit::NewBuildKitClient(env_->Ctx());
  ASSERT_TRUE(client);
  // Empties the engine's cache, so the second export has to make the images again and cannot just
  // hand out the first ones.
  ASSERT_TRUE((*client)->Prune());
  (void)(*client)->Close();
  std::string again = work_.path() + "/again";
  CaptureStderr(work_.path() + "/progress2", [&] { st = exportInGraphPartitions(env_->Ctx(), &spec, again, final_state); });
  ASSERT_TRUE(st) << st.error().Message();
  for (const auto& img : images) {
    std::string a = dest + "/" + img.file, b = again + "/" + img.file;
    auto ha = Host("dumpe2fs -h " + a + " 2>/dev/null"), hb = Host("dumpe2fs -h " + b + " 2>/dev/null");
    EXPECT_EQ(Field(ha.out, "Filesystem UUID"), Field(hb.out, "Filesystem UUID"));
    EXPECT_EQ(Field(ha.out, "Filesystem volume name"), Field(hb.out, "Filesystem volume name"));
    // The listing includes sizes and checksums, so equal text means equal content, modes and
    // owners, even where the image bytes differ.
    EXPECT_EQ(ImageTree(a, work_.path() + "/ta"), ImageTree(b, work_.path() + "/tb")) << img.file;
    // Reported but not asserted, since a differing hash seed alone changes the bytes.
    bool same = Host("cmp -s " + a + " " + b).status == 0;
    std::printf("%s: bytes %s across two exports (hash seeds %s / %s)\n", img.file, same ? "equal" : "differ",
                Field(ha.out, "Directory Hash Seed").c_str(), Field(hb.out, "Directory Hash Seed").c_str());
  }
}

// Covers the layout where /usr is already packed: usr.img is a copy of that file and not the
// result of a mkfs run. It also covers destinations that hold links, cannot be created, or lack
// the packed file.
TEST_F(PartitionEngineTest, ErofsUsrBecomesUsrImg) {
  PartitionBuildSpec spec = Immutable("Erofs");
  spec.BootSizeBytes = 8 << 20;
  spec.RootSizeBytes = 48 << 20;
  std::string dest = work_.path() + "/out";
  // Leftovers of an earlier, killed export point out of the directory: they are replaced, and
  // what they pointed at stays as it was.
  std::string victim = work_.path() + "/victim";
  fs::create_directories(victim);
  std::ofstream(victim + "/file") << "keep\n";
  fs::create_directories(dest);
  fs::create_symlink(victim + "/file", dest + "/root.img");
  fs::create_symlink(victim, dest + "/esp");
  platform::errors::Status st;
  CaptureStderr(work_.path() + "/progress", [&] { st = exportInGraphPartitions(env_->Ctx(), &spec, dest, llb::Image(*erofs_image_)); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testing::ReadHostFile(victim + "/file"), "keep\n");
  EXPECT_FALSE(fs::exists(victim + "/EFI"));
  // symlink_status does not follow links, so a link left in place would fail here even though it
  // points at a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/root.img")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest + "/esp")));
  // The placeholder text comes out byte for byte, which shows that the file was copied as it is.
  EXPECT_EQ(testing::ReadHostFile(dest + "/usr.img"), "pretend erofs image\n");
  std::string root = ImageTree(dest + "/root.img", work_.path() + "/t-root");
  // (debugfs's dump drops the sticky bit; its stat shows the mode as stored)
  EXPECT_THAT(Host("debugfs -R 'stat /tmp' " + dest + "/root.img 2>/dev/null").out, HasSubstr("Mode:  01777"));
  // The packed file is excluded from the root content, yet usr must remain as an empty mount
  // point.
  EXPECT_THAT(root, Not(HasSubstr("usr.erofs")));
  EXPECT_THAT(root, HasSubstr("\nusr drwxr-xr-x 0:0 "));
  EXPECT_THAT(root, Not(HasSubstr("usr/share")));

  // A link in its place is followed inside the image, never on the host.
  llb::State linked = llb::Image(*image_).Run("sh -c 'ln -s /etc/hostname /tmp/usr.erofs'").Root();
  CaptureStderr(work_.path() + "/progress1", [&] { st = exportInGraphPartitions(env_->Ctx(), &spec, work_.path() + "/linked", linked); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work_.path() + "/linked/usr.img")));
  // The expected text is that of the image's own /etc/hostname, so the link was resolved against
  // the source state's root.
  EXPECT_EQ(testing::ReadHostFile(work_.path() + "/linked/usr.img"), "stub\n");

  // A destination below a regular file cannot be made.
  std::ofstream(work_.path() + "/plain") << "x";
  // The directory is created by the prepare callback, and its error arrives with the export prefix
  // alone, without the text used for solve errors.
  st = exportInGraphPartitions(env_->Ctx(), &spec, work_.path() + "/plain/out", llb::Image(*erofs_image_));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("in-graph partition build: error creating partition image "
                                                          "directory " + work_.path() + "/plain/out: mkdir "));

  // Without the erofs image the solve fails.
  std::string progress = CaptureStderr(work_.path() + "/progress2", [&] {
    // The image without /tmp/usr.erofs. Describing the copy does not look at files, so the gap
    // shows up when the graph is solved.
    st = exportInGraphPartitions(env_->Ctx(), &spec, work_.path() + "/none", llb::Image(*image_));
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("in-graph partition build: error solving partition-image graph: "));
}

TEST_F(PartitionEngineTest, XfsRootWithTheOSToolsOrBuiltFromSource) {
  // The system's own tools, and what a source build needs: tar and xz, install, a package
  // manager and make; make install puts the archive's tools under the prefix.
  std::vector<LayerEntry> tools = {testing::StandIn("/usr/sbin/mkfs.xfs", testing::XfsMkfsStandIn("os")),
                                   testing::StandIn("/usr/sbin/xfs_repair", testing::kXfsRepairStandIn),
                                   testing::StandIn("/usr/bin/apt-get")};
  for (auto& e : testing::XfsSourceBuildTools()) tools.push_back(std::move(e));
  auto ref = env_->Push("os-xfs", {testing::StubRoot(), Ext4System(false), tools});
  ASSERT_TRUE(ref) << ref.error().Message();

  auto archive_made = testing::XfsprogsStandInArchive(work_.path());
  ASSERT_TRUE(archive_made) << archive_made.error().Message();
  const std::string archive = *archive_made;
  // The archive is made on the spot, so its digest is computed and put in place of the built-in
  // one, which it could not match.
  ScopedXfsprogsDigest digest(platform::oci::DigestOf(testing::ReadHostFile(archive)).String());
  ScopedEnv env(kXfsprogsTarballEnv, archive.c_str());

  struct Case {
    const char* os;
    const char* tool;
  } cases[] = {{"rhel", "os"}, {"ubuntu", "built"}};
  for (const auto& c : cases) {
    PartitionBuildSpec spec = Standard();
    spec.OSName = c.os;
    spec.BootSizeBytes = 8 << 20;
    std::string dest = work_.path() + "/out-" + c.os;
    platform::errors::Status st;
    std::string progress =
        CaptureStderr(work_.path() + "/progress", [&] { st = exportInGraphPartitions(env_->Ctx(), &spec, dest, llb::Image(*ref)); });
    ASSERT_TRUE(st) << c.os << ": " << st.error().Message() << "\n" << progress;

    // The expected record lists the arguments one to a line in the script's order: the fixed
    // options, the profile's own, then -p with the content and the image path. The first line
    // tells which tool ran and that the epoch reached it.
    std::string want = std::string("tool=") + c.tool + " SOURCE_DATE_EPOCH=1700000000\n-f\n-q\n-L\nRoot\n-m\nuuid=" +
                       spec.RootUUID + "\n";
    auto profile = types::FilesystemProfileFor("Xfs");
    ASSERT_TRUE(profile);
    // Pins the length, so a changed profile stops the test here and is not silently followed by
    // the loop below.
    ASSERT_EQ(profile->MkfsArgs.size(), 22u);
    for (const auto& a : profile->MkfsArgs) want += a + "\n";
    want += "-p\n/mnt\n/out/root.img\ncontent:\n";
    std::string got = testing::ReadHostFile(dest + "/root.img");
    // Compares just the beginning, because the content listing that follows depends on the image.
    EXPECT_EQ(got.substr(0, want.size()), want) << c.os;
    // The repair line comes last, so the check ran after mkfs on the same file and with -n.
    EXPECT_THAT(got, ::testing::EndsWith("\nrepair -n /out/root.img\n")) << c.os;
    EXPECT_THAT(got, HasSubstr("\n./etc/passwd\n")) << c.os;
    EXPECT_THAT(got, HasSubstr("\n./boot/efi\n")) << c.os;
    // The content is taken from source and not from the state holding the tools, so nothing of the
    // source build may be listed, nor the excluded kernel.
    for (const char* gone : {"./opt", "xfsbuild", "./boot/vmlinuz"}) EXPECT_THAT(got, Not(HasSubstr(gone))) << c.os;
    bool built = std::string(c.tool) == "built";
    // The step's name must appear for ubuntu and must be missing for rhel, so both directions are
    // checked in one comparison.
    EXPECT_EQ(progress.find("build xfsprogs 6.18.0 from source (bridge until ubuntu ships >= 6.18)") != std::string::npos,
              built)
        << progress;
    // /boot is ext4 whatever the root file system is, so dumpe2fs can read it and finds its label
    // once.
    EXPECT_EQ(Host("TZ=UTC dumpe2fs -h " + dest + "/boot.img 2>/dev/null | grep -c 'Boot$'").out, "1\n") << c.os;
  }
}

// ---- the rootless road --------------------------------------------------------------------------

/// Writes the entries as a tree under dir.
void WriteTree(const std::string& dir, const std::vector<LayerEntry>& entries) {
  for (const auto& e : entries) {
    fs::path p = fs::path(dir) / e.path;
    // Makes the parents first, so entries need not be sorted or list each directory.
    fs::create_directories(p.parent_path());
    if (S_ISDIR(e.mode)) {
      fs::create_directories(p);
    } else if (S_ISLNK(e.mode)) {
      fs::create_symlink(e.link, p);
      // Skips the chmod, which would follow the link and change its target, or fail if there is
      // none.
      continue;
    } else {
      std::ofstream(p, std::ios::binary) << e.data;
    }
    // Sets the mode explicitly, because the one given at creation is narrowed by the umask.
    chmod(p.c_str(), e.mode & 07777);
  }
}

// Prepares a root tree as root, hands it to a fresh user and lets the probe program export images
// from it. Missing programs or a host without user namespaces skip the test; failures after that
// count.
TEST(PartitionRootlessTest, AnUnprivilegedUserExportsTheImages) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a test user";
  for (const char* program :
       {"useradd", "usermod", "userdel", "runuser", "unshare", "newuidmap", "newgidmap", "runc", "dumpe2fs"})
    if (platform::testing::RunShell(std::string("command -v ") + program).status != 0) GTEST_SKIP() << "needs " << program;
  if (access("/usr/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs busybox-static";

  TempDir tmp("rootless-partitions");
  const std::string work = tmp.path();
  // Opens the directory to others, since the probe runs as a different user than the one who made
  // it.
  chmod(work.c_str(), 0755);
  auto user = internal::buildkit::testing::TestUser::Create(work + "/home");
  ASSERT_TRUE(user) << user.error().Message();

  fs::copy_file(OZV_PARTITIONS_PROBE, work + "/probe");
  chmod((work + "/probe").c_str(), 0755);
  // bash as sh: busybox's shell would run its own mke2fs applet instead of the real one.
  std::vector<LayerEntry> root = testing::HostPrograms({"/usr/sbin/mke2fs", "/usr/sbin/e2fsck", "/usr/bin/bash"});
  root.push_back(testing::File("bin/busybox", testing::ReadHostFile("/usr/bin/busybox"), 0755));
  root.push_back(testing::Symlink("bin/sh", "/usr/bin/bash"));
  // The image script calls truncate, and busybox picks the applet by the name it is called under.
  root.push_back(testing::Symlink("bin/truncate", "busybox"));
  root.push_back(testing::File("etc/mke2fs.conf", testing::ReadHostFile("/etc/mke2fs.conf")));
  for (const char* d : {"dev", "proc", "sys", "tmp", "boot/efi/EFI"}) root.push_back(Dir(d, 0755));
  root.push_back(testing::File("boot/vmlinuz", "kernel\n"));
  root.push_back(testing::File("boot/efi/EFI/loader", "efi\n"));
  root.push_back(testing::File("etc/hostname", "rootless\n"));
  WriteTree(work + "/cache/rootfs", root);
  fs::create_directories(work + "/home");
  // Runs after everything is in place, so all of it changes owner. lchown acts on a link itself
  // and not on its target in the host's file system.
  for (const auto& e : fs::recursive_directory_iterator(work))
    ASSERT_EQ(lchown(e.path().c_str(), (*user)->uid, (*user)->gid), 0) << e.path();
  // The iterator lists what lies below the directory but not the directory itself, which the user
  // must own to create files in it.
  ASSERT_EQ(chown(work.c_str(), (*user)->uid, (*user)->gid), 0);

  const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + work + "/home"};
  // Tries a namespace with plain unshare first, so a host that forbids them skips the test and is
  // not mistaken for a failing probe.
  auto probe = (*user)->Run(env, {"unshare", "-r", "true"}, work);
  ASSERT_TRUE(probe) << probe.error().Message();
  if (probe->exit_code != 0) GTEST_SKIP() << "an unprivileged user cannot create a user namespace here: " << probe->out;

  auto r = (*user)->Run(env, {work + "/probe", work}, work);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exit_code, 0) << r->out;
  // The uid is 0 inside the user namespace, although the host sees the test user; the ownership
  // check below looks from the host's side.
  EXPECT_THAT(r->out, HasSubstr("probe: uid=0 userns=1\n"));
  EXPECT_THAT(r->out, HasSubstr("probe: exported\n"));

  std::string dest = work + "/cache/partitions";
  struct stat st;
  ASSERT_EQ(0, stat((dest + "/root.img").c_str(), &st));
  EXPECT_EQ(st.st_uid, (*user)->uid);  // written by the user, not by root
  // The 32 MiB are fixed in the probe, as is the UUID compared below, so both must change together
  // with it.
  EXPECT_EQ(st.st_size, 32 << 20);
  auto header = Host("dumpe2fs -h " + dest + "/root.img 2>/dev/null");
  EXPECT_EQ(Field(header.out, "Filesystem UUID"), "1f1e1d1c-1b1a-4918-9716-151413121110");
  EXPECT_EQ(Host("e2fsck -fn " + dest + "/root.img").status, 0);
  EXPECT_EQ(Host("e2fsck -fn " + dest + "/boot.img").status, 0);
  EXPECT_EQ(testing::ReadHostFile(dest + "/esp/EFI/loader"), "efi\n");
  // Owner 0:0 although the source files were handed to the test user on the host: the host's uid
  // must not reach the image.
  EXPECT_THAT(ImageTree(dest + "/root.img", work + "/t-root"), HasSubstr("\netc/hostname -rw-r--r-- 0:0 9\n"));
}

}  // namespace
}  // namespace internal::docker::partitions_test
