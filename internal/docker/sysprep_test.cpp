// The final solve and what becomes of its archive: both materialisers on archives made here
// (including ones built to escape their destination), the preparation metadata, the
// configuration archives, and RunSysPrep on a stub image solved for real.

#include "internal/docker/sysprep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/docker/testing/stubimage.h"
#include "platform/buildengine/source/testlayer.h"
#include "platform/testing/log.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using platform::buildengine::source::testing::Entry;
using platform::buildengine::source::testing::Hardlink;
using platform::buildengine::source::testing::Tar;
using testing::Dir;
using testing::File;
using testing::LayerEntry;
using testing::Symlink;
using testing::Tree;

/// A host file holding the tar of entries, opened for reading.
class ArchiveFile {
 public:
  // Every instance in one directory writes the same archive.tar, so a second one truncates the
  // file the first still has open. Tests therefore let one archive go out of scope before making
  // the next.
  ArchiveFile(const std::string& dir, const std::vector<LayerEntry>& entries)
      : path_(dir + "/archive.tar") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file; the open below thus sees the complete tar.
    std::ofstream(path_, std::ios::binary) << Tar(entries);
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ArchiveFile() { close(fd_); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

/// The tree of a tar or tgz file; empty (with a failure) when it cannot be read.
Tree ReadArchive(const std::string& path) {
  auto tree = testing::ReadTree(path);
  // ADD_FAILURE records the failure without leaving the function. The ASSERT macros cannot be used
  // here, since they return without a value and this helper returns a tree.
  if (!tree) {
    ADD_FAILURE() << tree.error().Message();
    return {};
  }
  return std::move(*tree);
}

/// The entry names of a tar or tgz file, sorted.
std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& [name, e] : ReadArchive(path)) out.push_back(name);
  return out;
}

/// "path kind content" lines of a host tree, sorted by path.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [path, e] : testing::ReadHostTree(dir)) {
    // Directories are told apart by a trailing slash and links by an arrow; whatever else there is
    // prints as name and content. Modes and owners are left out, so a test that cares for them has
    // to read the tree itself.
    if (S_ISDIR(e.mode)) out.push_back(path + "/");
    else if (S_ISLNK(e.mode)) out.push_back(path + " -> " + e.link);
    else out.push_back(path + " = " + e.data);
  }
  return out;
}

// dest_ is built from tmp_, so tmp_ has to stay declared first. The destination itself is not
// created here: some tests create it, others leave it absent so that the extraction has to make
// it.
class MaterialiseTest : public ::testing::Test {
 protected:
  platform::oci::testing::TempDir tmp_;
  std::string dest_ = tmp_.path() + "/dest";
};

// Each case fills the destination with earlier content, extracts over it and compares the complete
// listing, so an entry that should have been skipped shows up as an extra line. In the first case
// "../../etc/up" becomes etc/up, because going up from the archive's root stays at the root, and
// "/etc//a/./b" becomes etc/a/b with its parent created although no entry names it. "etcetera/x"
// shares only the first letters and "usr/etc/x" has etc in the wrong place, so neither is taken.
TEST_F(MaterialiseTest, ConfigTreeTakesOnlyNormalisedEtcEntries) {
  struct Case {
    const char* name;
    std::vector<LayerEntry> before;  // already in the destination
    std::vector<LayerEntry> entries;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"names are normalised before the etc/ test",
       {},
       {File("./etc/hosts", "h"), File("etc/../etc/fstab", "f"), File("etcetera/x", "no"), File("/etc//a/./b", "ab"),
        File("usr/etc/x", "no"), File("../../etc/up", "u"), Dir("etc"), Dir("etc/empty", 0700)},
       {"etc/", "etc/a/", "etc/a/b = ab", "etc/empty/", "etc/fstab = f", "etc/hosts = h", "etc/up = u"}},
      {"a link entry replaces an existing file, a file replaces an existing link",
       {File("etc/localtime", "old"), Symlink("etc/resolv.conf", "../run/resolv.conf")},
       {Symlink("etc/localtime", "/usr/share/zoneinfo/UTC"), File("etc/resolv.conf", "nameserver 127.0.0.1\n")},
       {"etc/", "etc/localtime -> /usr/share/zoneinfo/UTC", "etc/resolv.conf = nameserver 127.0.0.1\n"}},
      {"an existing file is truncated; hard links, devices and fifos are skipped",
       {File("etc/motd", "a much longer old text")},
       {File("etc/motd", "new"), Hardlink("etc/motd2", "etc/motd"), Entry("etc/null", S_IFCHR | 0666),
        Entry("etc/fifo", S_IFIFO | 0600)},
       {"etc/", "etc/motd = new"}},
  };
  for (const auto& c : cases) {
    // Cases must not see each other's trees, because the comparison below covers everything under
    // the destination.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    for (const auto& e : c.before) {
      fs::create_directories(fs::path(dest_ + "/" + e.path).parent_path());
      if (S_ISLNK(e.mode)) fs::create_symlink(e.link, dest_ + "/" + e.path);
      else std::ofstream(dest_ + "/" + e.path) << e.data;
    }
    ArchiveFile archive(tmp_.path(), c.entries);
    // A second run over its own result (a restart after a crash) gives the same tree.
    for (int run = 0; run < 2; ++run) {
      // Both runs use one descriptor, which stands past the start after the first. The second run
      // reads entries again only because the extraction rewinds it.
      auto st = extractConfigTree(archive.fd(), dest_);
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(Listing(dest_), c.want) << c.name << ", run " << run;
    }
  }
}

// A directory beside the destination holds one file, "keep", with known content. Each archive
// plants a link that leads there or to the root and then tries to write through or onto it. Both
// materialisers get the same archive, and the decisive check for each case is that the canary
// still lists exactly that one file.
TEST_F(MaterialiseTest, ArchivesBuiltToEscapeTouchNothingOutside) {
  const std::string canary = tmp_.path() + "/canary";
  fs::create_directories(canary);
  std::ofstream(canary + "/keep") << "host";
  // Used with one more "../" in front, as the target of dest/etc/x. From dest/etc the three steps
  // up lead to dest, the temporary directory and its parent; the directory's own name and canary
  // then lead back down to the real canary.
  const std::string up = "../../" + fs::path(tmp_.path()).filename().string() + "/canary";
  struct Case {
    const char* name;
    std::vector<LayerEntry> entries;
    const char* failing;  // entry the configuration tree refuses
  };
  const Case cases[] = {
      {"absolute link to a host directory", {Symlink("etc/x", canary), File("etc/x/keep", "owned")}, "etc/x/keep"},
      {"absolute link to the root", {Symlink("etc/x", "/"), File("etc/x" + canary + "/keep", "owned")}, ""},
      {"relative link out of the tree", {Symlink("etc/x", "../" + up), File("etc/x/keep", "owned")}, "etc/x/keep"},
      {"link made by an earlier entry, then a directory through it",
       {Symlink("etc/d", canary), Dir("etc/d/sub"), File("etc/d/sub/f", "owned")}, "etc/d/sub"},
      {"a file entry onto a link to a host file", {Symlink("etc/k", canary + "/keep"), File("etc/k", "owned")}, ""},
  };
  for (const auto& c : cases) {
    ArchiveFile archive(tmp_.path(), c.entries);
    // The previous case's links have to go, or a refusal could stem from them and not from this
    // archive.
    fs::remove_all(dest_);
    auto st = extractConfigTree(archive.fd(), dest_);
    // An empty name means that the case does not prescribe whether the configuration tree
    // succeeds; only the untouched canary counts. Otherwise the message must name the expected
    // entry, which shows that the earlier link entry was accepted and the write through it
    // refused.
    if (*c.failing) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Message(), HasSubstr(std::string("extracting ") + c.failing + ": ")) << c.name;
    }
    // The whole tree, owners and all, stays inside "mount" as well.
    fs::remove_all(tmp_.path() + "/work");
    fs::create_directories(tmp_.path() + "/work");
    // The full unpack writes to "mount" relative to the working directory, so the test moves into
    // a fresh directory for each case.
    testing::ScopedCwd cwd(tmp_.path() + "/work");
    auto full = FullRootfsUnpack().Materialise(archive.fd());
    // Unlike the configuration tree, the full unpack has to succeed on every one of these
    // archives. It may not escape, but it may not give up either.
    ASSERT_TRUE(full) << c.name << ": " << full.error().Message();
    EXPECT_EQ(Listing(canary), std::vector<std::string>{"keep = host"}) << c.name;
  }
}

// The configuration tree's folder is the cache's: a link there is refused before any entry is
// written where it points.
TEST_F(MaterialiseTest, ALinkForTheConfigTreeFolderIsRefused) {
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(dest_);
  fs::create_directory_symlink(elsewhere, dest_);
  ArchiveFile archive(tmp_.path(), {File("etc/hosts", "h")});
  auto st = extractConfigTree(archive.fd(), dest_);
  ASSERT_FALSE(st);
  // The whole message is compared, not a part of it: the refusal comes from creating the
  // destination, before the etc/hosts entry is dealt with. The empty directory then confirms that
  // nothing went through the link.
  EXPECT_EQ(st.error().Message(), "creating " + dest_ + ": mkdir " + dest_ + ": is a symbolic link");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Checks both sides of the limit. 64 << 20 is 67108864 bytes, and a file of exactly that size
// passes; one more byte gives the 67108865 quoted in the error.
TEST_F(MaterialiseTest, ConfigFilesUpToTheLimitPass) {
  const std::string exact(static_cast<size_t>(kMaxConfigEntryBytes), 'x');
  {
    // The inner scope closes this archive before the next one reuses its file name.
    ArchiveFile archive(tmp_.path(), {File("etc/big", exact)});
    ASSERT_TRUE(extractConfigTree(archive.fd(), dest_));
    EXPECT_EQ(fs::file_size(dest_ + "/etc/big"), static_cast<uintmax_t>(kMaxConfigEntryBytes));
  }
  // One archive serves both readers. The configuration tree stops at etc/huge, while the metadata
  // pass gets past that equally large entry and fails at tmp/kernel_config, so its limit applies
  // to the entries it collects and not to those it skips.
  ArchiveFile archive(tmp_.path(), {File("etc/ok", "fine"), File("etc/huge", exact + "y"),
                                    File("tmp/kernel_config", exact + "y")});
  auto st = extractConfigTree(archive.fd(), dest_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("extracting etc/huge: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("67108865 bytes"));
  // The metadata pass holds its entries in memory: the same limit keeps it bounded.
  auto meta = ExtractSysPrepMetadata(archive.path(), dest_);
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().Message(), HasSubstr("error reading tar entry tmp/kernel_config: "));
}

// Unpacks an archive with an example of each kind of entry, then compares the host tree with the
// tree read back from the same archive. Device numbers, times, hard-link identity and extended
// attributes are not part of that comparison and are checked one by one at the end.
TEST_F(MaterialiseTest, FullUnpackReproducesTheArchive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for owners and device nodes";
  auto owned = File("home/dev/.profile", "p", 0600);
  owned.uid = owned.gid = 1000;
  // On Linux a change of owner clears the setuid bit of an executable. The expected 04755
  // therefore survives only if the mode is applied after any chown.
  auto setuid = File("usr/bin/su", "su", 04755);
  auto dev = Entry("dev/null", S_IFCHR | 0666);
  dev.rdev = makedev(1, 3);
  auto attr = File("usr/bin/ping", "ping", 0755);
  attr.xattrs["user.origin"] = "image";
  std::vector<LayerEntry> entries = {
      Dir("etc"), File("etc/hosts", "h"), Dir("home"), Dir("home/dev", 0750), owned, Dir("usr"), Dir("usr/bin"),
      setuid, attr, Symlink("usr/bin/sh", "bash"), Hardlink("usr/bin/su2", "usr/bin/su"), Dir("dev"), dev,
      // Not a layer: such names are ordinary files here.
      File("etc/.wh.hosts", "kept"), Dir("tmp", 01777)};
  ArchiveFile archive(tmp_.path(), entries);
  testing::ScopedCwd cwd(tmp_.path());
  // The second run goes over the first one's tree, as after a crash.
  for (int run = 0; run < 2; ++run) {
    auto root = FullRootfsUnpack().Materialise(archive.fd());
    ASSERT_TRUE(root) << root.error().Message();
    // The result is the path relative to the working directory, not an absolute one.
    EXPECT_EQ(*root, "mount");
  }
  Tree got = testing::ReadHostTree("mount");
  Tree want = ReadArchive(archive.path());
  // Equal sizes together with the lookup of every wanted path below prove that both trees have the
  // same names, with nothing extra on the host.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [path, w] : want) {
    ASSERT_TRUE(got.contains(path)) << path;
    const auto& g = got.at(path);
    if (path.ends_with("su2")) continue;  // a hard link takes its target's mode
    EXPECT_EQ(g.mode, w.mode) << path;
    EXPECT_EQ(g.uid, w.uid) << path;
    EXPECT_EQ(g.gid, w.gid) << path;
    EXPECT_EQ(g.link, w.link) << path;
    EXPECT_EQ(g.data, w.data) << path;
  }
  struct stat st;
  ASSERT_EQ(stat("mount/dev/null", &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(st.st_mtime, 1700000000);
  struct stat su, su2;
  ASSERT_EQ(stat("mount/usr/bin/su", &su), 0);
  ASSERT_EQ(stat("mount/usr/bin/su2", &su2), 0);
  // The same inode number shows a real hard link and not a copy with equal content. This also
  // stands in for the comparison that the loop skips for su2.
  EXPECT_EQ(su.st_ino, su2.st_ino);
  char value[16] = {};
  // A file system without user attributes makes the read fail, and the check is then left out. The
  // buffer is zeroed beforehand because getxattr adds no terminator to the five bytes of "image".
  if (getxattr("mount/usr/bin/ping", "user.origin", value, sizeof value) >= 0) {
    EXPECT_STREQ(value, "image");
  }
}

TEST_F(MaterialiseTest, MetadataOnlyForEntriesTheImageMade) {
  fs::create_directories(dest_);
  ArchiveFile archive(tmp_.path(), {Dir("tmp"), File("tmp/installed-packages.json", "old"),
                                    File("tmp/kernel_config", "CONFIG_X=y\n"), File("tmp/system_info.json", "{}"),
                                    File("tmp/unrelated", "no"), File("./tmp/offline-packages.json", "not this name"),
                                    File("tmp/installed-packages.json", "[\"bash\"]")});
  platform::testing::CapturedLog log;
  ASSERT_TRUE(ExtractSysPrepMetadata(archive.path(), dest_));
  EXPECT_THAT(Listing(dest_), ElementsAre("kernel_config = CONFIG_X=y\n", "package_list.json = [\"bash\"]",
                                          "system_info.json = {}"));
  EXPECT_EQ(fs::status(dest_ + "/kernel_config").permissions(), fs::perms(0644));
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Could not find metadata entry in sysprep tar\" "
                                   "entry=tmp/offline-packages.json\n"));
  EXPECT_THAT(log.str(), HasSubstr("level=INFO msg=\"Metadata saved\" path=" + dest_ + "/kernel_config\n"));

  // A file that cannot be written is a warning; a missing archive is an error.
  fs::remove(dest_ + "/kernel_config");
  // A directory in the file's place makes the write fail even for root, whom missing write
  // permission would not stop.
  fs::create_directory(dest_ + "/kernel_config");
  // Drops the lines of the first pass, so the warning looked for below can only come from the
  // second.
  log.str("");
  ASSERT_TRUE(ExtractSysPrepMetadata(archive.path(), dest_));
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Could not write metadata file\" path=" + dest_ + "/kernel_config"));
  auto missing = ExtractSysPrepMetadata(tmp_.path() + "/none.tar", dest_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("error opening archive for metadata extraction: "));
}

// The root holds the configuration of both package managers at once, so each archive shows what
// the OS name selects and not merely what happens to exist. Only files appear as entries; the
// directories above them are not listed.
TEST_F(MaterialiseTest, ConfigurationArchivesPerOS) {
  const std::string root = tmp_.path() + "/root";
  for (const auto& d : {"etc/yum.repos.d", "etc/apt/sources.list.d", "etc/sysctl.d"}) fs::create_directories(root + "/" + d);
  for (const auto& [f, text] : std::vector<std::pair<std::string, std::string>>{
           {"etc/yum.repos.d/base.repo", "[base]\n"}, {"etc/apt/sources.list.d/u.list", "deb x\n"},
           {"etc/apt/sources.list", "deb y\n"}, {"etc/sysctl.conf", "a=1\n"}, {"etc/sysctl.d/99.conf", "b=2\n"}})
    std::ofstream(root + "/" + f) << text;
  auto names = [&](const std::string& archive) {
    std::vector<std::string> out;
    for (const auto& [name, e] : ReadArchive(dest_ + "/" + archive)) out.push_back(name + " = " + e.data);
    return out;
  };
  for (const auto& [os, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ubuntu", {"etc/apt/sources.list = deb y\n", "etc/apt/sources.list.d/u.list = deb x\n"}},
           {"rhel", {"etc/yum.repos.d/base.repo = [base]\n"}},
           {"lumora", {"etc/yum.repos.d/base.repo = [base]\n"}}}) {
    // A fresh directory for each OS keeps the archive of the previous one from passing as the
    // result.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    ASSERT_TRUE(ExtractAndArchiveRepoConfigs(root, dest_, os)) << os;
    EXPECT_EQ(names("repo_sources.tgz"), want) << os;
  }
  ASSERT_TRUE(ExtractAndArchiveKernelTunables(root, dest_));
  EXPECT_THAT(names("kernel_tunables.tgz"), ElementsAre("etc/sysctl.conf = a=1\n", "etc/sysctl.d/99.conf = b=2\n"));
  // OS names are matched with their case, so "Ubuntu" is an unsupported type while "ubuntu" is
  // not.
  auto other = ExtractAndArchiveRepoConfigs(root, dest_, "Ubuntu");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unsupported OS type: Ubuntu");

  // Links in the image name the image's files: a link to a host directory brings nothing of the
  // host into the artefact.
  const std::string host = tmp_.path() + "/host";
  fs::create_directories(host + "/sources.list.d");
  std::ofstream(host + "/sources.list") << "deb host\n";
  std::ofstream(host + "/sources.list.d/h.list") << "deb host\n";
  fs::remove_all(root + "/etc/apt");
  fs::create_directory_symlink(host, root + "/etc/apt");
  // The loop above left an archive for its last OS; it has to go before the absence of a new one
  // can mean anything.
  fs::remove(dest_ + "/repo_sources.tgz");
  // The absolute target of etc/apt is looked up beneath root, where no such directory exists.
  // Nothing is found, the call still succeeds and no archive is written; had the link been
  // followed on the host, the "deb host" files would be in it.
  ASSERT_TRUE(ExtractAndArchiveRepoConfigs(root, dest_, "ubuntu"));
  EXPECT_FALSE(fs::exists(dest_ + "/repo_sources.tgz"));

  fs::remove_all(root + "/etc/yum.repos.d");
  fs::remove(dest_ + "/repo_sources.tgz");
  platform::testing::CapturedLog log;
  // Without any repository configuration the call reports success, logs a line and leaves no empty
  // archive behind.
  ASSERT_TRUE(ExtractAndArchiveRepoConfigs(root, dest_, "lumora"));
  EXPECT_FALSE(fs::exists(dest_ + "/repo_sources.tgz"));
  EXPECT_THAT(log.str(), HasSubstr("No Repository configurations files found to archive"));
}

/// Keeps a copy of the archive it is given, then hands it to the materialiser it wraps.
class Recording : public RootfsMaterialiser {
 public:
  Recording(std::shared_ptr<RootfsMaterialiser> inner, std::string copy) : inner_(std::move(inner)), copy_(std::move(copy)) {}
  platform::errors::Result<std::string> Materialise(int fd) override {
    // Opening the /proc entry gives a new open file with its own offset, so copying does not move
    // the position of fd. copy_file fails if the target exists, hence each copy path serves for
    // one call.
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    fs::copy_file(link, copy_);
    return inner_->Materialise(fd);
  }

 private:
  std::shared_ptr<RootfsMaterialiser> inner_;
  std::string copy_;
};

// Starts a stub engine and pushes an image that serves all tests of RunSysPrep. out_ is built from
// work_ and so must stay declared after it.
class RunSysPrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests may use
    // env_ without a check.
    if (auto why = testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto env = testing::StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = std::move(*env);
    auto null = platform::buildengine::source::testing::Entry("dev/zero", S_IFCHR | 0666);
    null.rdev = makedev(1, 5);
    auto owned = File("home/dev/notes", "n", 0640);
    owned.uid = owned.gid = 1000;
    // The image carries apt and yum configuration side by side, which lets the OS name in the
    // request decide what is archived. It has no offline package list on purpose: the first test
    // counts on the one warning this causes. usr/data is there to be left out by the configuration
    // tree.
    auto ref = env_->Push(
        "final", {testing::BusyboxRoot(),
                  {Dir("dev"), null, Dir("home"), Dir("home/dev", 0750), owned, Dir("tmp"),
                   File("tmp/installed-packages.json", "[]"), File("tmp/kernel_config", "CONFIG_Y=m\n"),
                   File("tmp/system_info.json", "{\"os\":\"stub\"}"), Dir("etc"), Dir("etc/apt"),
                   Dir("etc/apt/sources.list.d"), File("etc/apt/sources.list.d/a.list", "deb a\n"),
                   File("etc/apt/sources.list", "deb b\n"), Dir("etc/yum.repos.d"), File("etc/yum.repos.d/c.repo", "[c]\n"),
                   File("etc/sysctl.conf", "x=1\n"), Symlink("etc/mtab", "../proc/self/mounts"), Dir("usr"),
                   File("usr/data", "not config")}});
    ASSERT_TRUE(ref) << ref.error().Message();
    image_ = llb::Image(*ref);
    fs::create_directories(work_.path() + "/cache");
    fs::create_directories(out_);
  }
  // The archive and output names follow from os, so each test can look for its own
  // "<os>-final.tar". The archive name is relative, and a test has to change into work_ before it
  // runs the request.
  FinalSolveRequest Request(const std::string& os, std::shared_ptr<RootfsMaterialiser> m) {
    return {.state = image_, .archive_name = os + "-final.tar", .os_name = os, .output_dir = out_,
            .local_sources = {"cache"}, .materialiser = std::move(m)};
  }
  std::unique_ptr<testing::StubEngine> env_;
  llb::State image_ = llb::Scratch();
  platform::oci::testing::TempDir work_;
  std::string out_ = work_.path() + "/out";
};

TEST_F(RunSysPrepTest, FullUnpackLeavesTheWholeTreeAndTheArtefacts) {
  testing::ScopedCwd cwd(work_.path());
  const std::string copy = work_.path() + "/copy.tar";
  platform::testing::CapturedLog log;
  auto st = RunSysPrep(env_->Ctx(), Request("ubuntu", std::make_shared<Recording>(std::make_shared<FullRootfsUnpack>(), copy)));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists("ubuntu-final.tar"));
  Tree want = ReadArchive(copy);
  Tree got = testing::ReadHostTree("mount");
  // This direction finds host paths that the archive lacks, the next loop those that the host
  // lacks. The ASSERT there also keeps at() from throwing on an absent path.
  for (const auto& [path, e] : got) EXPECT_TRUE(want.contains(path)) << path;
  for (const auto& [path, w] : want) {
    ASSERT_TRUE(got.contains(path)) << path;
    EXPECT_EQ(got.at(path).mode, w.mode) << path;
    EXPECT_EQ(got.at(path).uid, w.uid) << path;
    EXPECT_EQ(got.at(path).data, w.data) << path;
    EXPECT_EQ(got.at(path).link, w.link) << path;
  }
  // Creating a device node takes root, so its type is checked only then.
  if (geteuid() == 0) {
    EXPECT_EQ(got.at("dev/zero").mode, S_IFCHR | 0666);
  }
  EXPECT_EQ(got.at("home/dev/notes").uid, 1000);
  // No offline list in this image: three files and one warning.
  EXPECT_EQ(testing::ReadHostFile(out_ + "/package_list.json"), "[]");
  EXPECT_EQ(testing::ReadHostFile(out_ + "/kernel_config"), "CONFIG_Y=m\n");
  EXPECT_EQ(testing::ReadHostFile(out_ + "/system_info.json"), "{\"os\":\"stub\"}");
  EXPECT_FALSE(fs::exists(out_ + "/offline_package_list.json"));
  EXPECT_THAT(log.str(), HasSubstr("entry=tmp/offline-packages.json"));
  // The first and the last warning being at the same position means that there is just one.
  EXPECT_EQ(log.str().find("level=WARN"), log.str().rfind("level=WARN")) << log.str();
  EXPECT_THAT(Names(out_ + "/repo_sources.tgz"), ElementsAre("etc/apt/sources.list", "etc/apt/sources.list.d/a.list"));
  EXPECT_THAT(Names(out_ + "/kernel_tunables.tgz"), ElementsAre("etc/sysctl.conf"));
}

// Runs the same image through the narrower materialiser: no "mount" appears, and usr/data and the
// home directory are absent from cache/mount. The repository archive must then come from that
// tree, and "lumora" selects the yum file alone. The link etc/mtab is kept with its recorded
// target, whether or not that exists.
TEST_F(RunSysPrepTest, ConfigTreeWritesOnlyEtc) {
  testing::ScopedCwd cwd(work_.path());
  auto st = RunSysPrep(env_->Ctx(), Request("lumora", std::make_shared<ConfigTreeOnly>()));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists("lumora-final.tar"));
  EXPECT_FALSE(fs::exists("mount"));
  EXPECT_THAT(Listing("cache/mount"),
              ElementsAre("etc/", "etc/apt/", "etc/apt/sources.list = deb b\n", "etc/apt/sources.list.d/",
                          "etc/apt/sources.list.d/a.list = deb a\n", "etc/mtab -> ../proc/self/mounts",
                          "etc/sysctl.conf = x=1\n", "etc/yum.repos.d/", "etc/yum.repos.d/c.repo = [c]\n"));
  EXPECT_THAT(Names(out_ + "/repo_sources.tgz"), ElementsAre("etc/yum.repos.d/c.repo"));
}

// The final archive exists only while the step runs: a solve that fails (or is stopped by a
// signal half-way through writing it) leaves none behind either.
TEST_F(RunSysPrepTest, AnUnknownOSOnlyWarnsAndAFailedSolveRemovesTheArchive) {
  testing::ScopedCwd cwd(work_.path());
  platform::testing::CapturedLog log;
  ASSERT_TRUE(RunSysPrep(env_->Ctx(), Request("plan9", std::make_shared<ConfigTreeOnly>())));
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"Could not archive repository configurations\" "
                                   "error=\"unsupported OS type: plan9\""));
  EXPECT_FALSE(fs::exists(out_ + "/repo_sources.tgz"));
  // The tunables follow the failed repository step, so a warning there does not end the run.
  EXPECT_TRUE(fs::exists(out_ + "/kernel_tunables.tgz"));

  auto req = Request("ubuntu", nullptr);
  // The shell step exits with 3, which fails the solve before any materialiser is needed; the
  // request can leave it null. The absent "mount" confirms that the default unpack did not begin.
  req.state = image_.Run(llb::RunOptions{.args = {"/bin/sh", "-c", "exit 3"}}).Root();
  auto st = RunSysPrep(env_->Ctx(), req);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("error building final ubuntu state: "));
  EXPECT_FALSE(fs::exists("ubuntu-final.tar"));
  EXPECT_FALSE(fs::exists("mount"));
}

TEST_F(RunSysPrepTest, AFailedMaterialisationStillRemovesTheArchive) {
  testing::ScopedCwd cwd(work_.path());
  // cache/mount is a file: nothing can be written below it.
  fs::remove_all("cache");
  fs::create_directories("cache");
  std::ofstream("cache/mount") << "in the way";
  auto st = RunSysPrep(env_->Ctx(), Request("ubuntu", std::make_shared<ConfigTreeOnly>()));
  ASSERT_FALSE(st);
  // This prefix shows that the solve and the opening went well, so there was an archive, and its
  // absence below is the work of the clean-up.
  EXPECT_THAT(st.error().Message(), HasSubstr("error materialising rootfs: "));
  EXPECT_FALSE(fs::exists("ubuntu-final.tar"));
}

}  // namespace
}  // namespace internal::docker
