// Image sources end to end, against a registry process on 127.0.0.1 that the test fills: pulls,
// layers with whiteouts, the image configuration on RUN steps, prefer-local resolution without
// the registry (also through the daemon), refused blobs and credentials, and the same export
// from every snapshotter.

#include "platform/buildengine/source/image.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/buildengine/client/client.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/daemon/server.h"
#include "platform/buildengine/exporter/exporter.h"
#include "platform/buildengine/fsutil/testuserns.h"
#include "platform/buildengine/llb/state.h"
#include "platform/buildengine/snapshot/native.h"
#include "platform/buildengine/source/testlayer.h"
#include "platform/oci/auth.h"
#include "platform/oci/digest.h"
#include "platform/oci/testutil.h"
#include "platform/testing/log.h"

namespace platform::buildengine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace source::testing;

constexpr const char* kBusyboxBinary = "/usr/bin/busybox";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A linux/amd64 image of two gzip layers: a busybox root file system, then changes to it.
oci::testing::BuiltImage BusyboxImage() {
  std::vector<LayerEntry> base = {Dir("bin"), File("bin/busybox", ReadBytes(kBusyboxBinary), 0755)};
  for (const char* applet :
       {"sh", "cat", "echo", "id", "pwd", "find", "touch", "rm", "chmod", "ln", "mkdir"})
    base.push_back(Symlink(std::string("bin/") + applet, "busybox"));
  // Every mount point of a step exists, so that running one leaves no trace behind.
  for (const char* d : {"dev", "proc", "sys", "etc", "data", "data/conf"}) base.push_back(Dir(d));
  base.push_back(
      File("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nworker:x:1000:1000::/srv:/bin/sh\n"));
  base.push_back(File("etc/group", "root:x:0:\nworker:x:1000:\n"));
  base.push_back(File("etc/resolv.conf", ""));
  base.push_back(File("etc/hosts", ""));
  auto srv = Dir("srv");
  srv.uid = srv.gid = 1000;
  base.push_back(srv);
  auto tool = File("data/tool", "tool", 04755);
  tool.xattrs["security.capability"] =
      std::string("\x01\x00\x00\x02\x00\x20\x00\x00", 8) + std::string(12, '\0');
  base.push_back(tool);
  base.push_back(Hardlink("data/tool-link", "data/tool"));
  base.push_back(File("data/old", "old"));
  base.push_back(File("data/conf/a", "a"));
  // (A further name of a file of the first layer: every snapshotter keeps the three names one
  // file.)
  std::vector<LayerEntry> changes = {File("data/.wh.old", ""), File("data/conf/.wh..wh..opq", ""),
                                     File("data/conf/b", "b"),
                                     Hardlink("data/tool-again", "data/tool")};

  oci::testing::BuiltImage img;
  oci::Manifest m;
  m.media_type = std::string(oci::media::kOCIManifest);
  for (const auto* layer : {&base, &changes}) {
    std::string blob = Tar(*layer, true);
    img.diff_ids.push_back(oci::DigestOf(Tar(*layer)).String());
    oci::Descriptor d;
    d.media_type = std::string(oci::media::kOCILayerGzip);
    d.digest = oci::DigestOf(blob).String();
    d.size = static_cast<int64_t>(blob.size());
    m.layers.push_back(d);
    img.blobs.emplace_back(d, blob);
  }
  nlohmann::json config = {{"architecture", "amd64"},
                           {"os", "linux"},
                           {"config",
                            {{"Env", {"PATH=/bin", "GREETING=from the image"}},
                             {"WorkingDir", "/srv"},
                             {"User", "1000"}}},
                           {"rootfs", {{"type", "layers"}, {"diff_ids", img.diff_ids}}}};
  img.config_json = config.dump();
  m.config.media_type = std::string(oci::media::kOCIConfig);
  m.config.digest = oci::DigestOf(img.config_json).String();
  m.config.size = static_cast<int64_t>(img.config_json.size());
  img.blobs.insert(img.blobs.begin(), {m.config, img.config_json});
  img.manifest_json = oci::ToJSON(m);
  img.descriptor.media_type = m.media_type;
  img.descriptor.digest = oci::DigestOf(img.manifest_json).String();
  img.descriptor.size = static_cast<int64_t>(img.manifest_json.size());
  img.descriptor.platform = oci::DefaultPlatform();
  return img;
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access(kBusyboxBinary, X_OK) != 0) GTEST_SKIP() << "needs busybox-static";
    if (access("/usr/bin/docker-registry", X_OK) != 0) GTEST_SKIP() << "needs the registry program";
  }

  /// Starts a registry and pushes the busybox image (and an arm64 one beside it) as ref's index;
  /// every registry of a test gets the same busybox image, byte for byte.
  std::unique_ptr<oci::testing::RegistryProcess> StartRegistry(
      oci::testing::RegistryProcess::Options o, oci::ClientOptions push, const std::string& path) {
    auto reg = std::make_unique<oci::testing::RegistryProcess>(o);
    EXPECT_EQ(reg->failure(), "");
    ref_ = reg->Host() + path;
    oci::RegistryClient client(std::move(push));
    if (image_.manifest_json.empty()) image_ = BusyboxImage();
    auto arm = oci::testing::BuildImage({"arm64", "linux", "", "", {}},
                                        {{{{"arm", "arm"}}, oci::Compression::kGzip}});
    auto pushed = oci::testing::PushIndex(client, *oci::ParseReference(ref_), {arm, image_},
                                          {{"run.mirel.corvan.com/kubernetes-version", "v1.33.1"}});
    EXPECT_TRUE(pushed) << pushed.error().Message();
    return reg;
  }

  std::unique_ptr<control::Controller> Open(const std::string& state,
                                            const std::string& snapshotter = "overlayfs",
                                            oci::ClientOptions registry = {}) {
    control::Options o;
    o.state_dir = dir_.path() + "/" + state;
    o.snapshotter = snapshotter;
    o.registry = std::move(registry);
    auto c = control::Controller::Open(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  /// In a user namespace: an engine on state_dir with the snapshotter name; none when that
  /// snapshotter does not work without root here (why is written to skipped).
  static std::unique_ptr<control::Controller> OpenRootless(const std::string& state_dir,
                                                           const std::string& name,
                                                           const std::string& skipped) {
    control::Options o;
    o.state_dir = state_dir;
    o.snapshotter = name;
    auto c = control::Controller::Open(o);
    if (!c) {
      std::ofstream(skipped) << c.error().Message();
      return nullptr;
    }
    return std::move(*c);
  }

  /// Solves st into a tar file and returns its bytes; with local, also into a directory, whose
  /// path is put there; with ran, the names of the steps that ran (not taken from the cache).
  errors::Result<std::string> SolveTar(client::Client& c, const llb::State& st,
                                       std::string* local = nullptr,
                                       std::set<std::string>* ran = nullptr) {
    auto def = st.Marshal();
    if (!def) return errors::Fail(def.error());
    std::string tar = dir_.path() + "/out-" + std::to_string(counter_++) + ".tar";
    client::SolveOpt opt;
    opt.exports.push_back({"tar", {{"dest", tar}}, -1, ""});
    if (local) {
      *local = dir_.path() + "/out-" + std::to_string(counter_++);
      opt.exports.push_back({"local", {}, -1, *local});
    }
    client::StatusChannel ch;
    std::optional<std::jthread> reader;
    if (ran) {
      ran->clear();
      reader.emplace([&ch, ran] {
        while (auto update = ch.Next())
          for (const auto& v : update->vertexes)
            if (v.started && !v.cached) ran->insert(v.name);
      });
    }
    auto r = c.Solve(*def, opt, ran ? &ch : nullptr);
    reader.reset();  // the channel is closed when the solve ends
    if (!r) return errors::Fail(r.error());
    return ReadBytes(tar);
  }

  oci::testing::TempDir dir_;
  std::string ref_;
  oci::testing::BuiltImage image_;
  int counter_ = 0;
};

/// The entries of a tar stream as "name mode uid:gid [-> link] [content]" lines.
std::string TarListing(const std::string& tar) {
  std::string out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, tar.data(), tar.size());
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    out += fmt::format("{} {:o} {}:{}", archive_entry_pathname(e), archive_entry_mode(e),
                       archive_entry_uid(e), archive_entry_gid(e));
    if (archive_entry_hardlink(e)) out += std::string(" => ") + archive_entry_hardlink(e);
    if (archive_entry_symlink(e)) out += std::string(" -> ") + archive_entry_symlink(e);
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty() && archive_entry_size(e) < 4096) {
      archive_read_data(a, data.data(), data.size());
      out += " " + data;
    }
    out += "\n";
  }
  archive_read_free(a);
  return out;
}

TEST_F(ImageTest, PullsOnceAppliesLayersAndConfigurationAndPreferLocalNeedsNoRegistry) {
  auto reg = StartRegistry({}, {}, "/base/busybox:1");
  auto controller = Open("state");
  ASSERT_TRUE(controller);
  auto c = client::NewEmbeddedClient(*controller);

  // With the client as resolver, RUN steps take the image's environment, directory and user.
  auto image = llb::Image(ref_, {llb::ResolveMode::Default, c.get()});
  EXPECT_EQ(image.GetEnv("GREETING"), "from the image");
  EXPECT_EQ(image.GetDir(), "/srv");
  auto st = image.Run("sh -c 'echo \"$GREETING $(pwd) $(id -u)\" > out'").Root();
  auto tar = SolveTar(*c, st);
  ASSERT_TRUE(tar) << tar.error().Message();
  std::string listing = TarListing(*tar);
  EXPECT_THAT(listing, HasSubstr("srv/out 100644 1000:1000 from the image /srv 1000\n"));
  EXPECT_THAT(listing, HasSubstr("data/tool 104755 0:0 tool\n"));
  EXPECT_THAT(
      listing,
      HasSubstr("data/tool-again 4755 0:0 => data/tool\ndata/tool-link 4755 0:0 => data/tool\n"));
  EXPECT_THAT(listing, HasSubstr("data/conf/b 100644 0:0 b\n"));
  EXPECT_THAT(listing, Not(HasSubstr("data/old")));
  EXPECT_THAT(listing, Not(HasSubstr("data/conf/a")));
  EXPECT_THAT(listing, HasSubstr("bin/sh 120777 0:0 -> busybox\n"));

  // Without a resolver the steps run as root in "/".
  auto plain =
      SolveTar(*c, llb::Image(ref_).Run("sh -c 'echo \"$(pwd) $(id -u)\" > /plain'").Root());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_THAT(TarListing(*plain), HasSubstr("plain 100644 0:0 / 0\n"));

  // Once pulled, prefer-local needs no registry, in this engine or another one on the same
  // state directory; the default mode does.
  reg->Stop();
  llb::ImageOptions local{llb::ResolveMode::PreferLocal, c.get()};
  auto offline = SolveTar(*c, llb::Image(ref_, local).Run("sh -c 'echo offline > /srv/x'").Root());
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_THAT(TarListing(*offline), HasSubstr("srv/x 100644 1000:1000 offline\n"));
  auto online = SolveTar(*c, llb::Image(ref_).Run("true").Root());
  ASSERT_FALSE(online);
  EXPECT_THAT(online.error().Message(), HasSubstr(ref_));
  c.reset();
  controller.reset();
  auto again = Open("state");
  ASSERT_TRUE(again);
  auto c2 = client::NewEmbeddedClient(*again);
  EXPECT_TRUE(SolveTar(*c2, llb::Image(ref_, {llb::ResolveMode::PreferLocal, nullptr})));

  // Through the daemon: the same configuration, and RUN steps that take it.
  std::string address = "unix://" + dir_.path() + "/engine.sock";
  auto server = daemon::Server::Listen(*again, address);
  ASSERT_TRUE(server) << server.error().Message();
  struct Serving {
    daemon::Server& server;
    std::thread thread;
    ~Serving() {
      server.Stop();
      thread.join();
    }
  } serving{**server, std::thread([&] { (*server)->Serve(); })};
  auto remote = client::NewRemoteClient(address);
  ASSERT_TRUE(remote);
  auto want = c2->ResolveImageConfig(ref_, llb::ResolveMode::PreferLocal);
  auto got = (*remote)->ResolveImageConfig(ref_, llb::ResolveMode::PreferLocal);
  ASSERT_TRUE(want && got) << (got ? want.error().Message() : got.error().Message());
  EXPECT_EQ(got->env, want->env);
  EXPECT_EQ(got->working_dir, want->working_dir);
  EXPECT_EQ(got->user, want->user);
  auto served = SolveTar(**remote, llb::Image(ref_, {llb::ResolveMode::PreferLocal, remote->get()})
                                       .Run("sh -c 'echo \"$GREETING $(pwd) $(id -u)\" > out'")
                                       .Root());
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_THAT(TarListing(*served),
              HasSubstr("srv/out 100644 1000:1000 from the image /srv 1000\n"));
  auto unknown = (*remote)->ResolveImageConfig(ref_ + "-missing", llb::ResolveMode::PreferLocal);
  EXPECT_FALSE(unknown);
}

// Two solves of one tag that moves between them: each loads what its own key names, not what the
// other one resolved last.
TEST_F(ImageTest, EachSolveLoadsTheImageItsKeyNamesWhenTheTagMoves) {
  auto reg = StartRegistry({}, {}, "/moving/image:latest");
  auto images = source::ImageSource::Open(dir_.path() + "/content", dir_.path());
  ASSERT_TRUE(images) << images.error().Message();
  auto sn = snapshot::NativeSnapshotter::Open(dir_.path() + "/snapshots");
  ASSERT_TRUE(sn);
  definition::SourceOp op{"image://" + ref_, {}};
  session::Session first, second;
  first.attachables.push_back(std::make_shared<session::SolveMemo>());
  second.attachables.push_back(std::make_shared<session::SolveMemo>());
  testing::CapturedLog log;
  auto first_key = (*images)->Resolve(op, first);
  ASSERT_TRUE(first_key) << first_key.error().Message();

  oci::RegistryClient client(oci::ClientOptions{});
  auto moved = oci::testing::BuildImage(oci::DefaultPlatform(),
                                        {{{{"moved", "the tag moved"}}, oci::Compression::kGzip}});
  ASSERT_TRUE(oci::testing::PushIndex(client, *oci::ParseReference(ref_), {moved}, {}));
  auto second_key = (*images)->Resolve(op, second);
  ASSERT_TRUE(second_key);
  ASSERT_NE(*second_key, *first_key);
  // Each resolve names the manifest the tag named then: the keys of the steps on it follow it.
  for (const auto& digest : {*first_key, *second_key})
    EXPECT_NE(log.str().find("level=INFO msg=\"build engine: resolved an image\" image=" + ref_ +
                             " platform_manifest=" + digest + " from=registry\n"),
              std::string::npos)
        << log.str();

  auto loaded = (*images)->Load(op, first, **sn);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto view = (*sn)->View(*loaded);
  ASSERT_TRUE(view);
  std::string root = (*view)[0].source;
  EXPECT_TRUE(fs::exists(root + "/bin/busybox"));
  EXPECT_FALSE(fs::exists(root + "/moved"));
}

// The same image served by another registry, on another port and under another name (a registry
// that moved, a mirror, a retag), is the same step: nothing runs again, and the first registry is
// not needed. A tag moved to another image there is another step.
TEST_F(ImageTest, TheSameImageFromAnotherRegistryIsCachedAndAMovedTagIsNot) {
  auto first_reg = StartRegistry({}, {}, "/stub/busybox:1");
  const std::string first_ref = ref_;
  auto second_reg = StartRegistry({}, {}, "/mirror/copied:again");
  const std::string second_ref = ref_;
  ASSERT_NE(first_reg->Host(), second_reg->Host());
  auto controller = Open("state");
  ASSERT_TRUE(controller);
  auto c = client::NewEmbeddedClient(*controller);
  const auto built = [&](const std::string& ref) {
    return llb::Image(ref, {llb::ResolveMode::Default, c.get()})
        .Run("sh -c 'echo \"$GREETING\" > built'")
        .Root();
  };

  std::set<std::string> ran;
  auto first = SolveTar(*c, built(first_ref), nullptr, &ran);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(ran, ::testing::ElementsAre("RUN sh -c 'echo \"$GREETING\" > built'",
                                          "image://" + first_ref));
  first_reg->Stop();
  auto second = SolveTar(*c, built(second_ref), nullptr, &ran);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(ran, ::testing::IsEmpty());
  EXPECT_TRUE(*second == *first) << "the export differs from the first:\n" << TarListing(*second);

  const auto made = llb::Image(second_ref).Mkdir("/made", 0755);
  ASSERT_TRUE(SolveTar(*c, made, nullptr, &ran));
  EXPECT_THAT(ran, ::testing::ElementsAre("mkdir 0755 /made"));
  oci::RegistryClient client(oci::ClientOptions{});
  auto moved = oci::testing::BuildImage(oci::DefaultPlatform(),
                                        {{{{"moved", "the tag moved"}}, oci::Compression::kGzip}});
  ASSERT_TRUE(oci::testing::PushIndex(client, *oci::ParseReference(second_ref), {moved}, {}));
  auto other = SolveTar(*c, made, nullptr, &ran);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_THAT(ran, ::testing::ElementsAre("image://" + second_ref, "mkdir 0755 /made"));
  EXPECT_THAT(TarListing(*other), HasSubstr("moved 100644 0:0 the tag moved\n"));
  EXPECT_THAT(TarListing(*other), Not(HasSubstr("bin/busybox")));
}

TEST_F(ImageTest, BlobsThatDoNotMatchTheirDigestAndWrongPasswordsAreRefused) {
  oci::testing::TempDir certs;
  ASSERT_TRUE(oci::testing::MakeTestCertificates(certs.path()));
  auto creds = [](std::string password) {
    return [password](std::string_view) {
      return errors::Result<oci::Credential>(oci::Credential{"builder", password, "", ""});
    };
  };
  oci::ClientOptions good{.credentials = creds("secret"), .ca_files = {certs.path() + "/ca.pem"}};
  auto reg =
      StartRegistry({"builder", "secret", certs.path() + "/cert.pem", certs.path() + "/key.pem"},
                    good, "/secure/busybox:1");

  // TLS from the test's CA with basic authentication; a wrong password is refused.
  oci::ClientOptions wrong = good;
  wrong.credentials = creds("wrong");
  auto refused = Open("wrong", "native", wrong);
  ASSERT_TRUE(refused);
  auto rc = client::NewEmbeddedClient(*refused);
  auto r = SolveTar(*rc, llb::Image(ref_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), oci::ErrUnauthorized)) << r.error().Message();

  // The registry serves other bytes for the top layer than its digest names.
  std::string layer = image_.blobs.back().first.digest.substr(7);
  std::string stored = reg->Dir() + "/data/docker/registry/v2/blobs/sha256/" + layer.substr(0, 2) +
                       "/" + layer + "/data";
  ASSERT_TRUE(fs::exists(stored));
  std::string bytes = ReadBytes(stored);
  bytes[bytes.size() / 2] ^= 0x55;
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
  auto controller = Open("state", "native", good);
  ASSERT_TRUE(controller);
  auto c = client::NewEmbeddedClient(*controller);
  r = SolveTar(*c, llb::Image(ref_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), oci::ErrDigestMismatch)) << r.error().Message();
}

// A layer's snapshot whose files are gone is made again from the content store. A layer of the
// content store damaged since its pull (a prune took the snapshots made of it) is fetched again,
// once, and the solve gives what it gave before; without the registry the damage stays, and the
// solve fails naming the layer.
TEST_F(ImageTest, ADamagedLayerOrLayerSnapshotIsMadeAgain) {
  auto reg = StartRegistry({}, {}, "/base/busybox:1");
  auto controller = Open("state");
  ASSERT_TRUE(controller);
  auto c = client::NewEmbeddedClient(*controller);
  auto first = SolveTar(*c, llb::Image(ref_));
  ASSERT_TRUE(first) << first.error().Message();
  int gone = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() + "/state/snapshots/overlayfs/snapshots"))
    if (e.path().filename().string().starts_with("layer-"))
      gone += static_cast<int>(fs::remove_all(e.path() / "fs") > 0);
  ASSERT_EQ(gone, 2);
  auto remade = SolveTar(*c, llb::Image(ref_));
  ASSERT_TRUE(remade) << remade.error().Message();
  EXPECT_EQ(TarListing(*remade), TarListing(*first));

  const std::string layer = image_.blobs.back().first.digest;
  const std::string stored = dir_.path() + "/state/content/blobs/sha256/" + layer.substr(7);
  const auto damage = [&] {
    ASSERT_TRUE(controller->Prune());
    std::string bytes = ReadBytes(stored);
    bytes[bytes.size() / 2] ^= 0x55;
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
  };
  damage();
  {
    testing::CapturedLog log;
    auto again = SolveTar(*c, llb::Image(ref_));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(TarListing(*again), TarListing(*first));
    EXPECT_THAT(log.str(),
                HasSubstr("a stored image layer no longer matches its digest; fetching it again"));
    EXPECT_THAT(log.str(), HasSubstr("layer=" + layer));
  }
  damage();
  reg->Stop();
  auto offline = SolveTar(*c, llb::Image(ref_, {llb::ResolveMode::PreferLocal, nullptr}));
  ASSERT_FALSE(offline);
  EXPECT_THAT(offline.error().Message(), HasSubstr("layer " + layer));
}

// An unpacked layer's files removed, added or changed are damage as a step's are: a solve that
// makes something of the layer again (a copy out of the image whose own snapshot was damaged
// too, or a pull that finds the layer's snapshot in place) unpacks the layer again from its blob,
// with a warning naming the file, and gives what it gave before; the next solve is quiet.
TEST_F(ImageTest, AnUnpackedLayerWhoseFilesChangedIsUnpackedAgain) {
  auto reg = StartRegistry({}, {}, "/base/busybox:1");
  llb::CopyOptions parents;
  parents.create_dest_path = true;
  const llb::State copy = llb::Scratch().Copy(llb::Image(ref_), "/data/conf", "/out/conf", parents);
  for (const std::string snapshotter : {"native", "overlayfs"}) {
    SCOPED_TRACE(snapshotter);
    const std::string state = "state-" + snapshotter;
    auto controller = Open(state, snapshotter);
    ASSERT_TRUE(controller);
    auto c = client::NewEmbeddedClient(*controller);
    auto first = SolveTar(*c, copy);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_THAT(TarListing(*first), HasSubstr("out/conf/b 100644 0:0 b"));
    // The own files of the one snapshot (a layer's or a step's) that holds path.
    const auto holding = [&](bool layer, const std::string& path) {
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(dir_.path() + "/" + state + "/snapshots/" +
                                                  snapshotter + "/snapshots")) {
        if (e.path().filename().string().starts_with("layer-") != layer) continue;
        const fs::path own = snapshotter == "native" ? e.path() : e.path() / "fs";
        if (fs::exists(own / path)) found.push_back(own);
      }
      EXPECT_EQ(found.size(), 1u) << path;
      return found.empty() ? fs::path(dir_.path() + "/none") : found[0];
    };
    const auto change = [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "c"; };
    struct Row {
      std::string name;
      std::function<void()> damage;
      std::string file;
    };
    const Row rows[] = {
        {"removed from the layer and from the copy",
         [&] {
           fs::remove(holding(true, "data/conf/b") / "data/conf/b");
           fs::remove(holding(false, "out/conf/b") / "out/conf/b");
         },
         "data/conf/b"},
        {"a byte changed in the layer, a file planted in the copy",
         [&] {
           change(holding(true, "data/conf/b") / "data/conf/b");
           std::ofstream(holding(false, "out/conf/b") / "out/conf/planted") << "p";
         },
         "data/conf/b"},
        {"a file planted in the layer, the copy's file removed",
         [&] {
           std::ofstream(holding(true, "data/conf/b") / "data/conf/planted") << "p";
           fs::remove(holding(false, "out/conf/b") / "out/conf/b");
         },
         "data/conf/planted"},
        {"a byte changed in the layer, the cache's records gone",
         [&] {
           change(holding(true, "data/conf/b") / "data/conf/b");
           controller->Cache().Clear();
         },
         "data/conf/b"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      row.damage();
      {
        testing::CapturedLog log;
        auto again = SolveTar(*c, copy);
        ASSERT_TRUE(again) << again.error().Message() << "\n" << log.str();
        EXPECT_EQ(TarListing(*again), TarListing(*first));
        EXPECT_THAT(log.str(),
                    HasSubstr("msg=\"build engine: an unpacked image layer differs from what "
                              "its blob holds; unpacking it again\" file=" +
                              row.file + " layer=layer-"));
      }
      testing::CapturedLog log;
      auto quiet = SolveTar(*c, copy);
      ASSERT_TRUE(quiet) << quiet.error().Message();
      EXPECT_EQ(TarListing(*quiet), TarListing(*first));
      EXPECT_EQ(log.str().find("WARN"), std::string::npos) << log.str();
    }
  }
}

// A registry that drips a layer holds the build's pull only until the transfer falls below the
// registry client's pace: the solve fails with the transport's error.
TEST_F(ImageTest, APullFromARegistryThatDripsALayerEnds) {
  auto image = oci::testing::BuildImage(
      oci::DefaultPlatform(), {{{{"big", std::string(64 << 10, 'x')}}, oci::Compression::kNone}});
  const std::string layer = image.blobs.back().first.digest;
  oci::testing::FakeServer registry(
      [&](const oci::testing::ServerRequest& req) -> oci::testing::ServerResponse {
        using Delivery = oci::testing::ServerResponse::Delivery;
        if (req.target.find("/manifests/") != std::string::npos)
          return {200,
                  {{"Content-Type", image.descriptor.media_type},
                   {"Docker-Content-Digest", image.descriptor.digest}},
                  image.manifest_json};
        for (const auto& [desc, bytes] : image.blobs)
          if (req.target.ends_with("/blobs/" + desc.digest))
            return {.status = 200,
                    .body = bytes,
                    .delivery = desc.digest == layer ? Delivery::kDrip : Delivery::kWhole};
        return {404, {}, ""};
      });
  oci::TransportOptions dripped{
      .pace = {.window = std::chrono::milliseconds(400), .min_rate = 1000}};
  auto controller =
      Open("state", "native", {.transport = std::make_shared<oci::CurlTransport>(dripped)});
  ASSERT_TRUE(controller);
  auto c = client::NewEmbeddedClient(*controller);
  const auto start = std::chrono::steady_clock::now();
  auto r = SolveTar(*c, llb::Image(registry.Host() + "/dripped:v1"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), oci::ErrTransport)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("less than 1000 bytes a second"), std::string::npos)
      << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ImageTest, EverySnapshotterExportsTheSameBytes) {
  auto reg = StartRegistry({}, {}, "/base/busybox:1");
  // Steps that change lower layers in every way, then fixed times on everything, so that the
  // archives can be compared byte for byte. The times are set children first: fuse-overlayfs
  // gives a directory the current time when it copies up an entry of it. The file with two names
  // from the first layer is written through its second name and gets a third: every name shows
  // the change, as on a plain file system.
  auto graph = [&] {
    return llb::Image(ref_)
        .Run(
            "sh -c 'rm -r /data/conf && mkdir -p /data/conf/new && echo n > /data/conf/new/f && "
            "chmod 0700 /srv "
            "&& echo more >> /etc/passwd && touch -d @1600000000 /etc/passwd && ln /etc/passwd "
            "/etc/passwd.link "
            "&& ln -s ../bin/busybox /data/bb && echo changed >> /data/tool-link && ln /data/tool "
            "/data/tool-3'")
        .Root()
        .Mkfile("/data/made", 0600, "made\n")
        .Rm("/etc/group")
        // (Mounts of the step, such as /sys and /etc/hosts, refuse; they are not part of the tree.)
        .Run("sh -c 'find / -xdev -depth -exec touch -h -d @1700000000 {} + 2>/dev/null; true'")
        .Root();
  };
  std::string first, first_local;
  for (const char* name : {"native", "overlayfs", "fuse-overlayfs"}) {
    auto controller = Open(std::string("state-") + name, name);
    ASSERT_TRUE(controller);
    auto c = client::NewEmbeddedClient(*controller);
    std::string local;
    auto tar = SolveTar(*c, graph(), &local);
    ASSERT_TRUE(tar) << name << ": " << tar.error().Message();
    // The directory export, archived the same way, holds the same tree.
    std::string local_tar = dir_.path() + "/" + name + "-local.tar";
    {
      int fd = open(local_tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      auto st = exporter::WriteTar(local, fd);
      close(fd);
      ASSERT_TRUE(st) << st.error().Message();
    }
    std::string archived = ReadBytes(local_tar);
    EXPECT_TRUE(archived == *tar) << name << ": the directory export differs:\n"
                                  << TarListing(archived);
    if (first.empty()) {
      first = *tar;
      std::string listing = TarListing(first);
      EXPECT_THAT(listing, HasSubstr("data/conf/new/f 100644 0:0 n\n"));
      EXPECT_THAT(listing, HasSubstr("etc/passwd.link 644 0:0 => etc/passwd\n"));
      EXPECT_THAT(
          listing,
          HasSubstr(
              "data/tool 104755 0:0 toolchanged\n\ndata/tool-3 4755 0:0 => data/tool\n"
              "data/tool-again 4755 0:0 => data/tool\ndata/tool-link 4755 0:0 => data/tool\n"));
      EXPECT_THAT(listing, Not(HasSubstr("etc/group")));
      continue;
    }
    EXPECT_EQ(oci::DigestOf(*tar).String(), oci::DigestOf(first).String()) << name;
    EXPECT_TRUE(*tar == first) << name << " differs:\n"
                               << TarListing(*tar) << "\nfrom native:\n"
                               << TarListing(first);
  }

  // The same engine as root of a user namespace only (the kernel's overlay has no inode index
  // there): every snapshotter gives the same bytes again.
  std::string rootless;
  for (const std::string name : {"native", "overlayfs", "fuse-overlayfs"}) {
    const std::string out = dir_.path() + "/rootless-" + name, skipped = out + ".skipped";
    const int status = fsutil::testing::RunInUserNamespace(
        [&] {
          if (unshare(CLONE_NEWNS) != 0) return false;
          auto controller = OpenRootless(out + "-state", name, skipped);
          if (!controller) return true;
          auto c = client::NewEmbeddedClient(*controller);
          std::string local;
          auto tar = SolveTar(*c, graph(), &local);
          if (!tar) {
            fprintf(stderr, "%s: %s\n", name.c_str(), tar.error().Message().c_str());
            return false;
          }
          std::ofstream(out + ".tar", std::ios::binary) << *tar;
          int fd =
              open((out + "-local.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          return fd >= 0 && exporter::WriteTar(local, fd) && close(fd) == 0;
        },
        fsutil::testing::Ids::kSubordinateRange);
    if (status < 0) GTEST_SKIP() << "no user namespace here";
    ASSERT_EQ(status, 0) << name;
    if (fs::exists(skipped)) continue;
    std::string tar = ReadBytes(out + ".tar");
    EXPECT_TRUE(ReadBytes(out + "-local.tar") == tar)
        << name << " (rootless): the directory export differs";
    if (rootless.empty()) {
      rootless = tar;
      // (A write by a root that is root of a user namespace only takes the set-user-ID bit off.)
      std::string listing = TarListing(rootless);
      EXPECT_THAT(
          listing,
          HasSubstr("data/tool 100755 0:0 toolchanged\n\ndata/tool-3 755 0:0 => data/tool\n"
                    "data/tool-again 755 0:0 => data/tool\ndata/tool-link 755 0:0 => data/tool\n"));
      EXPECT_THAT(listing, HasSubstr("etc/passwd.link 644 0:0 => etc/passwd\n"));
      continue;
    }
    EXPECT_TRUE(tar == rootless) << name << " (rootless) differs:\n"
                                 << TarListing(tar) << "\nfrom native:\n"
                                 << TarListing(rootless);
  }
}

// A rootless engine (root of a user namespace only) pulls an image whose /dev holds device
// nodes, one with a second name: it cannot make them and leaves them out; everything else
// arrives.
TEST_F(ImageTest, RootlessEnginePullsAnImageWithDeviceNodes) {
  oci::testing::RegistryProcess reg({});
  ASSERT_EQ(reg.failure(), "");
  const std::string ref = reg.Host() + "/base/devices:1";
  LayerEntry null = Entry("dev/null", S_IFCHR | 0666);
  null.rdev = makedev(1, 3);
  LayerEntry disk = Entry("dev/sda", S_IFBLK | 0660);
  disk.rdev = makedev(8, 0);
  auto img = oci::testing::BuildImageOfTars(
      oci::DefaultPlatform(),
      {Tar({Dir("dev"), null, disk, File("dev/kept", "kept"), Entry("dev/initctl", S_IFIFO | 0600),
            Hardlink("dev/null-again", "dev/null")}),
       Tar({Dir("etc"), File("etc/os-release", "ID=test\n")})},
      {"PATH=/bin"});
  oci::RegistryClient push(oci::ClientOptions{});
  auto pushed = oci::testing::PushIndex(push, *oci::ParseReference(ref), {img}, {});
  ASSERT_TRUE(pushed) << pushed.error().Message();

  for (const std::string name : {"native", "overlayfs", "fuse-overlayfs"}) {
    const std::string out = dir_.path() + "/rootless-" + name + ".tar", skipped = out + ".skipped";
    const int status = fsutil::testing::RunInUserNamespace([&] {
      if (unshare(CLONE_NEWNS) != 0) return false;
      auto controller = OpenRootless(dir_.path() + "/rootless-" + name, name, skipped);
      if (!controller) return true;
      auto c = client::NewEmbeddedClient(*controller);
      auto tar = SolveTar(*c, llb::Image(ref));
      if (!tar) fprintf(stderr, "%s: %s\n", name.c_str(), tar.error().Message().c_str());
      if (tar) std::ofstream(out, std::ios::binary) << *tar;
      return static_cast<bool>(tar);
    });
    if (status < 0) GTEST_SKIP() << "no user namespace here";
    ASSERT_EQ(status, 0) << name;
    if (fs::exists(skipped)) continue;
    std::string listing = TarListing(ReadBytes(out));
    EXPECT_THAT(listing, HasSubstr("dev/kept 100644 0:0 kept\n")) << name;
    EXPECT_THAT(listing, HasSubstr("dev/initctl 10600 0:0\n")) << name;
    EXPECT_THAT(listing, HasSubstr("etc/os-release 100644 0:0 ID=test\n")) << name;
    EXPECT_THAT(listing, Not(HasSubstr("dev/null"))) << name;  // (its second name too)
    EXPECT_THAT(listing, Not(HasSubstr("dev/sda"))) << name;
  }
}

}  // namespace
}  // namespace platform::buildengine
