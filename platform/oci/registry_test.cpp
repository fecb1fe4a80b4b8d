/*
 * Runs the registry client and its curl transport against three kinds of peer: a real registry
 * process, in-process fake servers whose handlers script each answer, and a transport that only
 * records what it is asked. The real process serves round trips: images are pushed as an index,
 * resolved to a platform, pulled into a content store and read back. The fakes serve what a
 * well-behaved registry does not do, such as stalls, cut bodies, false digests, odd redirects and
 * answers that echo credentials. Results are judged by error kind (transport, digest,
 * authorization, certificate) and by message text, so the wording of messages is part of what is
 * pinned here. Handlers capture local variables by reference, so a test sets an address or a
 * challenge before it sends the request that needs it.
 */
#include "platform/oci/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/curl/easy.h"
#include "platform/gocompat/base64.h"
#include "platform/gocompat/strconv.h"
#include "platform/oci/auth.h"
#include "platform/oci/compression.h"
#include "platform/oci/digest.h"
#include "platform/oci/pull.h"
#include "platform/oci/store.h"
#include "platform/oci/testutil.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/server/pki.h"
#include "platform/testing/testing.h"

namespace platform::oci {
namespace {

using testing::BuildImage;
using testing::BuiltImage;
using testing::FakeServer;
using testing::PushIndex;
using testing::RegistryProcess;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TempDir;

// Annotation put on a pushed index and read back after resolving. It is a string_view, so building
// or searching the annotation map wraps it in std::string first.
constexpr std::string_view kVersionKey = "run.mirel.corvan.com/kubernetes-version";
// The platform that is not the default one. The architecture comes first and the OS second, though
// messages print them the other way round, as linux/arm64.
const Platform kArm64{"arm64", "linux", "", "", {}};

// Reads in binary mode so that compressed layers come back byte for byte. A file that cannot be
// opened gives an empty string and no error, so a missing file shows up as a failed comparison in
// the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The same seed gives the same bytes on every run, so digests and sizes are repeatable. Each
// character keeps the low 8 bits of one 32-bit draw. Different seeds are how callers get two blobs
// of equal length and different digest.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One layer for each compression: gzip, zstd and plain tar. The pull test counts on there being
// three layers, and it unpacks each by its own media type, so dropping one here drops the coverage
// of that format.
BuiltImage AmdImage() {
  return BuildImage(
      DefaultPlatform(),
      {{{{"usr/bin/kubelet", "kubelet binary"}, {"etc/os-release", "ID=test\n"}},
        Compression::kGzip},
       {{{"metadata/kubernetes_config.json", R"({"version":"v1.33.1"})"}}, Compression::kZstd},
       {{{"README", "plain tar layer"}}, Compression::kNone}});
}

// Carries the same path as the default image but other content, so that the two manifests have
// different digests and a wrong platform choice is visible.
BuiltImage ArmImage() {
  return BuildImage(kArm64, {{{{"usr/bin/kubelet", "arm kubelet"}}, Compression::kGzip}});
}

// The registry program keeps blobs under data/docker/registry/v2/blobs/<alg>/<xx>/<hex>/data.
std::string RegistryBlobFile(const std::string& root, const std::string& digest) {
  // The digest must be well formed, since the result is dereferenced unchecked. For sha256:ab12…
  // the path ends in blobs/sha256/ab/ab12…/data: the first two hex digits are a directory of their
  // own, and the full hex follows again.
  auto d = *ParseDigest(digest);
  return root + "/data/docker/registry/v2/blobs/" + d.algorithm + "/" + d.hex.substr(0, 2) + "/" +
         d.hex + "/data";
}

// Takes one image through its whole life: push, resolve by tag and by digest, pull into a store,
// then use with the registry stopped. The later steps depend on the earlier ones, as the offline
// pull can only find what the online pull stored.
TEST(Registry, PullsMultiPlatformImageWithAnnotationsAndWorksOfflineAfterwards) {
  RegistryProcess reg({});
  // An empty failure() means that the registry process came up. It is asserted first because
  // nothing after it can work without a registry, and the comparison prints the reason if there is
  // one.
  ASSERT_EQ(reg.failure(), "");
  RegistryClient client;
  auto ref = *ParseReference(reg.Host() + "/k8s/distribution:v1.33.1");
  BuiltImage amd = AmdImage(), arm = ArmImage();
  // The arm64 image goes first in the index on purpose. A client that merely took the first entry
  // would then give the wrong manifest for the default platform, linux/amd64.
  auto index = PushIndex(client, ref, {arm, amd}, {{std::string(kVersionKey), "v1.33.1+build.1"}});
  ASSERT_TRUE(index) << index.error().Message();

  auto img = client.ResolveImage(ref);
  ASSERT_TRUE(img) << img.error().Message();
  // The root is what the tag names, here the index, while manifest_descriptor is the entry picked
  // from it for the platform. Both are kept, since the annotations live on the index and the
  // layers on the manifest.
  EXPECT_EQ(img->root.digest, index->digest);
  EXPECT_EQ(img->root.media_type, media::kOCIIndex);
  ASSERT_TRUE(img->index);
  EXPECT_EQ(img->index->annotations.at(std::string(kVersionKey)), "v1.33.1+build.1");
  EXPECT_EQ(img->manifest_descriptor.digest, amd.descriptor.digest);
  EXPECT_EQ(img->manifest.layers.size(), 3u);
  EXPECT_EQ(img->config.env.back(), "PLATFORM=linux/amd64");
  EXPECT_EQ(img->config.working_dir, "/work");

  auto arm_img = client.ResolveImage(ref, kArm64);
  ASSERT_TRUE(arm_img);
  EXPECT_EQ(arm_img->manifest_descriptor.digest, arm.descriptor.digest);
  // For a platform the index lacks, the error names the one wanted and lists those present in
  // index order, which is why arm64 stands before amd64 in the expected text.
  auto none = client.ResolveImage(ref, Platform{"s390x", "linux", "", "", {}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no manifest for platform linux/s390x in index (have: "
                                        "linux/arm64, linux/amd64)"),
            std::string::npos)
      << none.error().Message();

  // By digest, the same index; a single-platform manifest by digest also resolves.
  auto pinned = client.ResolveImage(ref.WithDigest(index->digest));
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->manifest_descriptor.digest, amd.descriptor.digest);
  // This reference has no tag and names the manifest itself, so no index is met on the way and the
  // result has none. Code that reads index->annotations must allow for that.
  auto direct = client.ResolveImage(Reference{ref.domain, ref.path, "", amd.descriptor.digest});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_FALSE(direct->index);
  // Naming a manifest by digest does not get round the platform choice: the arm64 manifest, asked
  // for with the default platform, is refused although it exists in the repository.
  EXPECT_FALSE(client.ResolveImage(Reference{ref.domain, ref.path, "", arm.descriptor.digest}));

  // An unknown tag has its own error kind, so that a caller can tell "not there" from a registry
  // that cannot be reached.
  auto missing = client.Resolve(*ParseReference(reg.Host() + "/k8s/distribution:nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound)) << missing.error().Message();

  // Pull into a content store; every layer unpacks to its diff ID.
  TempDir state;
  auto store = *ContentStore::Open(state.path() + "/content");
  auto pulled = Pull(client, store, ref);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  // The manifest's layers and the config's diff_ids are parallel lists: entry i of one belongs to
  // entry i of the other. The layer digest covers the compressed bytes, the diff ID the unpacked
  // tar.
  for (size_t i = 0; i < pulled->manifest.layers.size(); ++i) {
    const auto& layer = pulled->manifest.layers[i];
    ASSERT_TRUE(store.Has(layer.digest));
    // The sink throws the unpacked bytes away, as only the diff ID matters here. Write() and
    // Close() are checked separately because a digest of the whole stream can be settled only once
    // the last byte is in.
    LayerReader reader(*LayerCompression(layer.media_type), pulled->config.diff_ids[i],
                       [](std::string_view) { return errors::Status{}; });
    ASSERT_TRUE(reader.Write(ReadFile(store.BlobPath(*ParseDigest(layer.digest)))));
    auto closed = reader.Close();
    EXPECT_TRUE(closed) << layer.media_type << ": " << closed.error().Message();
  }

  // With the registry gone, prefer-local still finds the image; a plain pull cannot.
  reg.Stop();
  PullOptions local;
  local.prefer_local = true;
  auto offline = Pull(client, store, ref, local);
  ASSERT_TRUE(offline) << offline.error().Message();
  // The annotation is still readable offline, so the store must keep the index as well as the
  // chosen manifest; keeping the manifest alone would lose the version.
  EXPECT_EQ(offline->index->annotations.at(std::string(kVersionKey)), "v1.33.1+build.1");
  EXPECT_EQ(offline->manifest_descriptor.digest, amd.descriptor.digest);
  // The raw config is compared byte for byte, since a config parsed and written again could have
  // another digest.
  EXPECT_EQ(offline->config.raw, amd.config_json);
  // Everything needed is in the store, yet without prefer_local the pull still asks the registry
  // and fails. Local content is an option of the caller and not a silent fallback.
  auto online = Pull(client, store, ref);
  ASSERT_FALSE(online);
  EXPECT_TRUE(errors::Is(online.error(), ErrTransport)) << online.error().Message();
  // Only a complete image counts as local.
  std::filesystem::remove(store.BlobPath(*ParseDigest(amd.blobs.back().first.digest)));
  // The registry is still stopped, so a pull that finds the last blob missing has nowhere to fetch
  // it from and must fail rather than hand back an image with a gap.
  EXPECT_FALSE(Pull(client, store, ref, local));
}

// Only the final head's fields are the answer's: a chunked body's trailer adds none (a digest
// the head did not give stays absent).
TEST(CurlTransport, TrailersAreNotHeadFields) {
  // The body carries its own chunk framing: a chunk of 2 bytes, "{}", then the closing chunk of 0
  // and a trailer line. Transfer-Encoding overrides Content-Length in HTTP, so the 0 given there
  // must not empty the body.
  FakeServer server([](const ServerRequest&) {
    return ServerResponse{200,
                          {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}},
                          "2\r\n{}\r\n0\r\nDocker-Content-Digest: sha256:ff\r\n\r\n"};
  });
  CurlTransport transport(TransportOptions{});
  HttpRequest request;
  request.url = server.Url() + "/v2/";
  auto got = transport.Do(request, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{}");
  // Header() gives an empty string for a field that is absent. Had the trailer been merged into
  // the head, this would read sha256:ff, and a caller would take it for the digest the registry
  // stated.
  EXPECT_EQ(got->Header("docker-content-digest"), "");
}

// A header line past libcurl's bound is said to be one, not taken for memory running out.
TEST(CurlTransport, AHeaderLinePastTheBoundSaysSo) {
  // The value alone is one byte over the bound, so the line is too long whatever the field's name
  // and separator add to it.
  FakeServer server([](const ServerRequest&) {
    return ServerResponse{200, {{"X-Long", std::string(curl::kMaxHeaderLine + 1, 'l')}}, "{}"};
  });
  CurlTransport transport(TransportOptions{});
  HttpRequest request;
  request.url = server.Url() + "/v2/";
  auto got = transport.Do(request, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().ends_with(": a line of the answer's header is larger than 102400 bytes"))
      << got.error().Message();
}

// A body read from a file that ends before the length the request declared (cut short since its
// size was taken) fails the request saying so, not as libcurl's "aborted by callback".
TEST(CurlTransport, ABodyFileCutShortIsNamed) {
  // Answers 201 to whatever arrives, so a success here would mean that the short body had been
  // passed off as complete.
  FakeServer server([](const ServerRequest&) { return ServerResponse{201, {}, ""}; });
  TempDir dir;
  const std::string file = dir.Write("blob", std::string(100, 'b'));
  CurlTransport transport(TransportOptions{});
  HttpRequest request;
  request.method = "PUT";
  request.url = server.Url() + "/v2/app/blobs/uploads/u1";
  request.body_file = file;
  // The file holds 100 bytes and the request promises 1000, so the read runs dry with 1000 - 100 =
  // 900 bytes still owed. That is the number in the expected message.
  request.body_length = 1000;
  auto got = transport.Do(request, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("PUT {}: read {}: the file ended 900 bytes before the body's end",
                        server.Host(), gocompat::Quote(file)));
}

// A request whose stop gives an error ends with it, before it is sent or while the registry
// keeps it waiting (its deadline far away), and takes no other error for it.
TEST(CurlTransport, ARequestEndsWhenItsStopSaysSo) {
  using Delivery = ServerResponse::Delivery;
  struct Case {
    std::string name;
    Delivery delivery;
    bool stopped_before;  // else once the registry has the request
  } cases[] = {
      {"stopped before it is sent", Delivery::kWhole, true},
      {"never answered", Delivery::kSilent, false},
      {"stalled after its head", Delivery::kHeadThenStall, false},
      {"dripped", Delivery::kDrip, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the handler counts the request while Do() is holding the test's own thread,
    // and the stop function reads the count in the meantime.
    std::atomic<int> received{0};
    FakeServer server([&](const ServerRequest&) {
      ++received;
      // The body is long so that a dripped answer is still under way when the stop is next asked;
      // a short one could finish first and turn the case into a success.
      return ServerResponse{.status = 200, .body = std::string(100000, 'm'), .delivery = c.delivery};
    });
    CurlTransport transport(TransportOptions{.request_timeout = std::chrono::minutes(10)});
    HttpRequest request;
    request.url = server.Url() + "/v2/app/manifests/v1";
    // In the first case it fails the first time it is asked. In the others it stays quiet until
    // the handler has counted the request, so that the request is cut off while waiting and not
    // before it was sent.
    request.stop = [&]() -> errors::Status {
      if (c.stopped_before || received > 0) return errors::Fail(errors::New("context canceled"));
      return {};
    };
    auto got = transport.Do(request, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("GET {}: {}: context canceled", server.Host(), ErrTransport));
    // Zero shows that a request stopped beforehand never reached the server. One shows that a
    // stopped request is not sent again.
    EXPECT_EQ(received.load(), c.stopped_before ? 0 : 1);
  }
}

// What a registry's redirect names reaches an error quoted when it is not printable, and cut:
// a host of 50,000 bytes shows as its first 4 KiB.
TEST(CurlTransport, RedirectErrorsShowTheRegistrysTextBounded) {
  // Refusing a step from HTTPS to HTTP can only be seen from a server that really speaks TLS, so a
  // private authority and a server certificate are made for this test.
  auto pki = ::platform::testing::server::TestPki::Create();
  ASSERT_TRUE(pki);
  auto cert = pki->IssueServer();
  ASSERT_TRUE(cert);
  TempDir dir;
  const std::string ca = dir.Write("ca.pem", pki->ca().cert_pem);
  std::string location;
  // Both servers read location when a request comes in, not when they are built, so the loop below
  // can give each case its own target by setting the variable before the request.
  FakeServer plain([&](const ServerRequest&) {
    return ServerResponse{302, {{"Location", location}}, ""};
  });
  ::platform::testing::server::HttpServerOptions tls_options;
  tls_options.tls = true;
  tls_options.server_cert = *cert;
  auto tls = ::platform::testing::server::HttpServer::Start(
      tls_options, [&](const ::platform::testing::server::HttpRequest&) {
        ::platform::testing::server::HttpResponse r;
        r.code = 302;
        r.headers = {{"Location", location}};
        return r;
      });
  ASSERT_TRUE(tls) << tls.error().Message();
  const std::string tls_url = fmt::format("https://127.0.0.1:{}/v2/", (*tls)->port());
  const std::string long_host(50000, 'h');
  // want is only the start of the message. In the last case it stops after the transport error's
  // text, since what follows is the cause of the failed connection. The host with an escape byte
  // goes in as [2Jil and is expected as [2jil, because the host is lowercased before it is shown.
  struct Case {
    std::string name, url, location, want;
  } cases[] = {
      {"an unprintable scheme", plain.Url() + "/v2/", "f\x1btp://elsewhere/",
       fmt::format("GET {}: redirect to unsupported scheme \"f\\x1btp\"", plain.Host())},
      {"a long host over plain HTTP", tls_url, "http://" + long_host + "/v2/",
       fmt::format("GET 127.0.0.1:{}: refusing redirect from HTTPS to plain HTTP on {}",
                   (*tls)->port(), gocompat::QuoteIfUnprintable(long_host, 4096))},
      {"an unprintable host over plain HTTP", tls_url, "http://ev\x1b[2Jil:80/v2/",
       fmt::format(
           "GET 127.0.0.1:{}: refusing redirect from HTTPS to plain HTTP on \"ev\\x1b[2jil:80\"",
           (*tls)->port())},
      // The request the redirect leads to fails naming the host it was sent to.
      {"a long host that cannot be reached", plain.Url() + "/v2/", "http://" + long_host + "/v2/",
       fmt::format("GET {}: {}: ", gocompat::QuoteIfUnprintable(long_host, 4096), ErrTransport)},
  };
  // The test authority is trusted so that the handshake succeeds. Without it the HTTPS cases would
  // fail on the certificate and never come to the redirect.
  CurlTransport transport(TransportOptions{.ca_files = {ca}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    location = c.location;
    HttpRequest request;
    request.url = c.url;
    auto got = transport.Do(request, nullptr);
    ASSERT_FALSE(got);
    // On a failure only the first 300 bytes are printed, since an uncut message would fill the log
    // with the 50,000-byte host.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message().substr(0, 300);
    // The quoted host may take up to 4096 bytes, which leaves about 200 for the method, the
    // address and the reason.
    EXPECT_LT(got.error().Message().size(), std::size_t{4300});
  }
}

// A registry that serves wrong bytes must not get them into a file or a store. The same damaged
// blob is tried through the three ways of fetching: a sink, a file and a whole pull.
TEST(Registry, RefusesBlobsThatDoNotMatchTheirDigest) {
  RegistryProcess reg({});
  ASSERT_EQ(reg.failure(), "");
  RegistryClient client;
  auto ref = *ParseReference(reg.Host() + "/app:v1");
  BuiltImage amd = AmdImage();
  ASSERT_TRUE(PushIndex(client, ref, {amd}, {}));

  // Damage a layer in the registry's own storage, keeping its size.
  const auto& [layer, content] = amd.blobs[1];
  std::string damaged = content;
  // XOR with a value other than zero is sure to change the byte and leaves the length alone, so a
  // check of the size cannot catch the damage and only the digest can.
  damaged[damaged.size() / 2] ^= 0x55;
  std::ofstream(RegistryBlobFile(reg.Dir(), layer.digest), std::ios::binary | std::ios::trunc)
      << damaged;

  std::string received;
  // The sink gets the bytes as they arrive, before the digest can be known. The call fails here
  // although the blob was delivered in full, so whoever writes a sink must treat the data as
  // provisional until FetchBlob() returns success.
  auto s = client.FetchBlob(ref, layer, [&](std::string_view d) -> errors::Status {
    received.append(d);
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrDigestMismatch)) << s.error().Message();
  EXPECT_EQ(received.size(), content.size());

  TempDir dir;
  std::string file = dir.path() + "/layer";
  // Neither the final name nor the .partial one is left behind after a mismatch, so a later look
  // for the file cannot mistake bad content for a finished download.
  EXPECT_FALSE(client.FetchBlobToFile(ref, layer, file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".partial"));

  // A failed pull must leave no trace that counts: not the bad layer, and not the reference
  // either, since a recorded reference would claim an image that is not all there.
  auto store = *ContentStore::Open(dir.path() + "/content");
  auto pulled = Pull(client, store, ref);
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(errors::Is(pulled.error(), ErrDigestMismatch)) << pulled.error().Message();
  EXPECT_FALSE(store.Has(layer.digest));
  EXPECT_FALSE(store.GetReference(ref));

  // A descriptor that announces fewer bytes than the blob has stops the transfer there.
  Descriptor small = amd.blobs[2].first;
  // The blob is unchanged in the registry and only the descriptor lies. The sink may get at most
  // the 10 bytes announced, and a length that differs is reported as the same error kind as a
  // wrong digest.
  small.size = 10;
  received.clear();
  s = client.FetchBlob(ref, small, [&](std::string_view d) -> errors::Status {
    received.append(d);
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrDigestMismatch));
  EXPECT_LE(received.size(), 10u);
}

// Docker's media types must come through push and resolve as they are and not be turned into their
// OCI counterparts. The second half sends blobs from files, where the way of uploading must not
// change what is stored.
TEST(Registry, DockerMediaTypesAndChunkedUploads) {
  RegistryProcess reg({});
  ASSERT_EQ(reg.failure(), "");
  RegistryClient client;
  auto ref = *ParseReference(reg.Host() + "/library/base:22.04");
  BuiltImage amd = BuildImage(DefaultPlatform(), {{{{"bin/sh", "shell"}}, Compression::kGzip}},
                              /*docker_types=*/true);
  // The last argument makes the index a Docker manifest list, which the root's media type confirms
  // below. The annotation shows that a list keeps its annotations just as an OCI index does.
  ASSERT_TRUE(PushIndex(client, ref, {amd}, {{"org.example.note", "docker list"}}, true));

  auto img = client.ResolveImage(ref);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->root.media_type, media::kDockerManifestList);
  EXPECT_EQ(img->manifest_descriptor.media_type, media::kDockerManifest);
  EXPECT_EQ(img->manifest.layers[0].media_type, media::kDockerLayerGzip);
  EXPECT_EQ(img->index->annotations.at("org.example.note"), "docker list");

  // Large blobs from files, in one request and in PATCH chunks of 64 KiB.
  TempDir dir;
  // A chunk of 0 stands for one request with the whole body. With 65536, the 307217 bytes make
  // four full chunks (262144 bytes) and a last one of 45073, so the short final chunk is covered
  // too.
  for (int64_t chunk : {int64_t{0}, int64_t{64 * 1024}}) {
    // The chunk size doubles as the seed, so the two rounds push different blobs. With equal data
    // the second would already be in the registry under the same digest, and the chunked upload
    // would prove nothing.
    std::string data = RandomBytes(300 * 1024 + 17, static_cast<unsigned>(chunk));
    std::string src = dir.Write("src", data);
    Descriptor d{"application/octet-stream",
                 DigestOf(data).String(),
                 static_cast<int64_t>(data.size()),
                 {},
                 {},
                 {},
                 {}};
    auto pushed = client.PushBlobFile(ref, d, src, chunk);
    ASSERT_TRUE(pushed) << chunk << ": " << pushed.error().Message();
    EXPECT_TRUE(*client.BlobExists(ref, d.digest));
    std::string out = dir.path() + "/out";
    ASSERT_TRUE(client.FetchBlobToFile(ref, d, out));
    EXPECT_EQ(ReadFile(out), data);
  }
  // A blob whose content does not match the digest it is pushed under is refused.
  Descriptor lie{"application/octet-stream", DigestOf("truth").String(), 4, {}, {}, {}, {}};
  // The content "lies" is 4 bytes long, just as the descriptor says, so the size agrees and only
  // the digest of "truth" gives it away.
  EXPECT_FALSE(client.PushBlob(ref, lie, "lies"));
}

// The same user and password are supplied in two ways, inline in the configuration file and by an
// external helper program, and then wrongly or not at all.
TEST(Registry, BasicAuthWithConfigFileAndCredentialHelper) {
  RegistryProcess reg({.user = "builder", .password = "correct horse"});
  ASSERT_EQ(reg.failure(), "");
  auto ref = *ParseReference(reg.Host() + "/private/app:v1");

  // Credentials straight from the configuration file, as base64 "user:password".
  TempDir config;
  // BasicAuthorization() gives a whole header value; substr(6) drops the leading "Basic " and
  // leaves the base64 that the file format wants. The doubled braces are fmt's way of writing a
  // literal one.
  config.Write("config.json",
               fmt::format(R"({{"auths": {{"{}": {{"auth": "{}"}}}}}})", reg.Host(),
                           BasicAuthorization("builder", "correct horse").substr(6)));
  RegistryClient good(ClientOptions{.config_dir = config.path()});
  BuiltImage amd = AmdImage();
  auto pushed = PushIndex(good, ref, {amd}, {{std::string(kVersionKey), "v1.30"}});
  ASSERT_TRUE(pushed) << pushed.error().Message();
  auto img = good.ResolveImage(ref);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->index->annotations.at(std::string(kVersionKey)), "v1.30");

  // The same through a credential helper found on PATH.
  TempDir bin, helper_config;
  // The helper reads the server's name from its input and answers only to the argument get and
  // this very host; for anything else it exits with 1. A client that asks wrongly therefore gets
  // no credentials, and the resolve below fails.
  bin.Write("docker-credential-oci-test",
            "#!/bin/sh\n"
            "read server\n"
            "[ \"$1\" = get ] && [ \"$server\" = \"" +
                reg.Host() +
                "\" ] || exit 1\n"
                "echo '{\"Username\":\"builder\",\"Secret\":\"correct horse\"}'\n",
            0755);
  // credHelpers names only the suffix, oci-test. The client must put docker-credential- in front
  // of it to find the script written above.
  helper_config.Write("config.json",
                      fmt::format(R"({{"credHelpers": {{"{}": "oci-test"}}}})", reg.Host()));
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The directory goes in front of the old PATH and does not replace it, so that other programs
  // are still found.
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  RegistryClient helped(ClientOptions{.config_dir = helper_config.path()});
  auto via_helper = helped.ResolveImage(ref);
  // PATH is put back before the result is asserted. A failing ASSERT leaves the function at once
  // and would let later tests run with a PATH that names a deleted directory.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(via_helper) << via_helper.error().Message();
  EXPECT_EQ(via_helper->manifest_descriptor.digest, amd.descriptor.digest);

  // A wrong password and no credentials are both refused; the password never shows.
  struct Case {
    std::string name;
    Credential cred;
  } cases[] = {{"wrong password", {"builder", "wrong battery", "", ""}}, {"anonymous", {}}};
  for (const auto& c : cases) {
    // A credentials callback in the options supplies the case's credentials, so these clients need
    // no configuration file. It is given the registry's name and ignores it, since there is only
    // one here.
    RegistryClient client(ClientOptions{
        .credentials = [&](std::string_view) { return errors::Result<Credential>(c.cred); }});
    auto r = client.ResolveImage(ref);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnauthorized)) << c.name << ": " << r.error().Message();
    // "battery" occurs only in the wrong password, so finding it in the message would mean that
    // the password had been printed.
    EXPECT_EQ(r.error().Message().find("battery"), std::string::npos) << r.error().Message();
  }
}

// One TLS registry is met by three clients: one that knows its authority, one that does not, and
// one told not to verify. Only the second may fail.
TEST(Registry, TlsWithTestCertificateAuthority) {
  TempDir certs;
  auto made = testing::MakeTestCertificates(certs.path());
  ASSERT_TRUE(made) << made.error().Message();
  RegistryProcess reg(
      {.tls_cert = certs.path() + "/cert.pem", .tls_key = certs.path() + "/key.pem"});
  ASSERT_EQ(reg.failure(), "");
  auto ref = *ParseReference(reg.Host() + "/secure/app:v1");

  RegistryClient trusted(ClientOptions{.ca_files = {certs.path() + "/ca.pem"}});
  ASSERT_TRUE(PushIndex(trusted, ref, {AmdImage()}, {}));
  auto img = trusted.ResolveImage(ref);
  ASSERT_TRUE(img) << img.error().Message();

  // Without the CA the certificate is refused, and there is no retreat to plain HTTP.
  RegistryClient untrusted;
  auto r = untrusted.Resolve(ref);
  ASSERT_FALSE(r);
  // The kind is the certificate error and not a plain transport one, which tells the user that the
  // registry was reached but not believed.
  EXPECT_TRUE(errors::Is(r.error(), ErrCertificate)) << r.error().Message();

  // An explicitly insecure registry is reached without verification.
  RegistryClient insecure(ClientOptions{.insecure_registries = {reg.Host()}});
  EXPECT_TRUE(insecure.Resolve(ref));
}

// ---- Bearer tokens, against a registry and a token service of our own ----

constexpr std::string_view kToken = "tok-";

// Holds the state behind two servers, a registry and its token service, that must agree on which
// token is valid. Token() hands out tok-1, tok-2 and so on and stores the newest number in
// accepted; Registry() compares each request with that number. A test can set accepted to -1 to
// make the registry turn down a token the client still holds. The descriptors are computed from
// the JSON strings in the constructor, so those strings must not change afterwards.
struct FakeRegistry {
  std::string manifest_json, config_json;
  Descriptor manifest, config;
  int issued = 0;    // tokens handed out
  int accepted = 0;  // only the newest token is valid
  // Address of the token service, filled in by the test once that server runs, because its port is
  // not known earlier.
  std::string realm;

  FakeRegistry() {
    config_json = R"({"architecture":"amd64","os":"linux","config":{"Env":["A=1"]}})";
    config = {std::string(media::kOCIConfig),
              DigestOf(config_json).String(),
              static_cast<int64_t>(config_json.size()),
              {},
              {},
              {},
              {}};
    // The config's descriptor has to be ready before this point: it becomes part of the manifest's
    // JSON, and the manifest's own digest is taken over that JSON.
    Manifest m;
    m.media_type = std::string(media::kOCIManifest);
    m.config = config;
    manifest_json = ToJSON(m);
    manifest = {m.media_type,
                DigestOf(manifest_json).String(),
                static_cast<int64_t>(manifest_json.size()),
                {},
                {},
                {},
                {}};
  }

  ServerResponse Registry(const ServerRequest& req) {
    // Authorization is looked at before the target, so an unknown path also gets 401 without a
    // token. Before the first token accepted is 0 and only "Bearer tok-0" would pass, which
    // Token() does not hand out, as it counts from 1.
    if (req.Header("authorization") != fmt::format("Bearer {}{}", kToken, accepted))
      return {401,
              {{"WWW-Authenticate",
                fmt::format(
                    R"(Bearer realm="{}",service="fake-registry",scope="repository:team/app:pull")",
                    realm)}},
              R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})"};
    // The manifest answers to its tag and to its digest, since a client may resolve the tag first
    // and then fetch by digest.
    if (req.target == "/v2/team/app/manifests/v1" ||
        req.target == "/v2/team/app/manifests/" + manifest.digest)
      return {200,
              {{"Content-Type", manifest.media_type}, {"Docker-Content-Digest", manifest.digest}},
              manifest_json};
    if (req.target == "/v2/team/app/blobs/" + config.digest) return {200, {}, config_json};
    return {404, {}, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]})"};
  }

  // Takes the two ways of asking for a token: a GET with the parameters in the query and basic
  // credentials in the header, or a POST with a refresh token in a form body. Either must carry
  // the service and scope of the challenge, or it is denied.
  ServerResponse Token(const ServerRequest& req) {
    bool form = req.method == "POST";
    // For a GET this is the text after the question mark. A target without one makes find() give
    // npos, and npos + 1 wraps to 0, so the whole target is searched and the request is then
    // denied for want of a scope.
    std::string params = form ? req.body : req.target.substr(req.target.find('?') + 1);
    // The scope repository:team/app:pull is looked for in percent-encoded form, with %3A for each
    // colon and %2F for the slash. A client that sent it unencoded would be denied.
    bool scoped = params.find("service=fake-registry") != std::string::npos &&
                  params.find("scope=repository%3Ateam%2Fapp%3Apull") != std::string::npos;
    bool authorised = form ? params.find("grant_type=refresh_token") != std::string::npos &&
                                 params.find("refresh_token=id-token") != std::string::npos
                           : req.Header("authorization") == BasicAuthorization("robot", "s3cret");
    if (!scoped || !authorised) return {401, {}, R"({"details":"denied"})"};
    // Handing out a token makes the one before it invalid, so a client that kept using an old one
    // would be found out by a 401.
    accepted = ++issued;
    // The two ways of asking answer under different keys, so the client has to read both token and
    // access_token.
    std::string key = form ? "access_token" : "token";
    return {200, {}, fmt::format(R"({{"{}":"{}{}","expires_in":300}})", key, kToken, accepted)};
  }
};

// Counts the tokens handed out to show when the client asks for one: once for a whole resolve, not
// again while the token works, and once more when the registry drops it.
TEST(Registry, BearerTokensAreFetchedWithScopeAndCached) {
  FakeRegistry fake;
  // Both servers call into fake by reference. It is declared before them and therefore destroyed
  // after them, so a late request cannot reach a dead object.
  FakeServer token([&](const ServerRequest& r) { return fake.Token(r); });
  FakeServer registry([&](const ServerRequest& r) { return fake.Registry(r); });
  fake.realm = token.Url() + "/token";
  auto ref = *ParseReference(registry.Host() + "/team/app:v1");

  struct Case {
    std::string name;
    Credential cred;
    bool ok;
  } cases[] = {
      {"password", {"robot", "s3cret", "", ""}, true},
      {"identity token", {"", "", "id-token", ""}, true},
      {"wrong password", {"robot", "guess-what", "", ""}, false},
      {"anonymous", {}, false},
  };
  for (const auto& c : cases) {
    // The counter runs on through the cases, so each one measures from its own start. The client
    // is new in each case, which means that its token cache begins empty.
    int before = fake.issued;
    RegistryClient client(ClientOptions{
        .credentials = [&](std::string_view) { return errors::Result<Credential>(c.cred); }});
    auto img = client.ResolveImage(ref);
    if (!c.ok) {
      ASSERT_FALSE(img) << c.name;
      EXPECT_TRUE(errors::Is(img.error(), ErrUnauthorized))
          << c.name << ": " << img.error().Message();
      EXPECT_EQ(img.error().Message().find("guess-what"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(img) << c.name << ": " << img.error().Message();
    EXPECT_EQ(img->config.env, std::vector<std::string>{"A=1"});
    // HEAD, manifest and config went out with one token.
    EXPECT_EQ(fake.issued, before + 1) << c.name;
    ASSERT_TRUE(client.FetchBlobBytes(ref, fake.config));
    EXPECT_EQ(fake.issued, before + 1) << c.name;

    // When the registry stops taking the token, a new one is fetched once.
    fake.accepted = -1;
    // The cached token now draws a 401. The client fetches another, Token() sets accepted to that
    // new number, and the repeated request passes, all inside this one call.
    auto again = client.FetchBlobBytes(ref, fake.config);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(fake.issued, before + 2);
  }
  // Credentials went only to the token service as basic auth, never the registry.
  for (const auto& r : registry.Requests())
    EXPECT_FALSE(r.Header("authorization").starts_with("Basic")) << r.target;
}

// A registry that stalls or drips its answers holds no request for ever: a small exchange (a
// token, a HEAD, a manifest) ends by the request's deadline, whatever pace the server keeps; a
// blob's transfer, which may outlast any deadline, ends once it falls below the pace, as an
// upload does whose answer never comes; and a blob that keeps its pace outlives the deadline.
// A blob transfer that breaks off is tried once more, from where it stopped when the registry
// serves ranges and from the start otherwise; the sink gets every byte once, and the digest of the
// whole decides.
TEST(Registry, ABlobTransferThatBreaksOffIsTriedOnceMore) {
  // Both blobs have the same length, so the tail of the second fits exactly where the tail of the
  // first belongs and nothing but the digest can tell them apart.
  const std::string blob = RandomBytes(100000, 11), other = RandomBytes(100000, 12);
  const Descriptor desc{std::string(media::kOCILayer),
                        DigestOf(blob).String(),
                        static_cast<int64_t>(blob.size()),
                        {},
                        {},
                        {},
                        {}};
  const std::string length = std::to_string(blob.size());
  // The first n bytes under the whole blob's length, then the connection closes.
  const auto cut = [&](size_t n) {
    return ServerResponse{200, {{"Content-Length", length}}, blob.substr(0, n)};
  };
  // Answers a range request with the bytes from at to the end. For at = 30000 the header reads
  // "bytes 30000-99999/100000", the last position being one less than the size.
  const auto rest = [&](const std::string& from, size_t at) {
    return ServerResponse{
        206,
        {{"Content-Range", fmt::format("bytes {}-{}/{}", at, blob.size() - 1, blob.size())}},
        from.substr(at)};
  };
  // The same, of the rest from at on.
  const auto cut_rest = [&](size_t at, size_t n) {
    ServerResponse r = rest(blob, at);
    r.headers.emplace_back("Content-Length", std::to_string(blob.size() - at));
    // The header promises the 70000 bytes after position 30000, but only n of them are sent, so
    // the client sees this transfer break off as well.
    r.body.resize(n);
    return r;
  };
  // The answer function gets the number of the request, counted from 0, so most cases cut the
  // first and vary the second. An empty entry in ranges means no Range header: after a cut before
  // the first byte there is nothing to resume from. In "a body that ends short" no length of the
  // whole blob is stated, so it is the descriptor's size that shows 5000 bytes to be too few.
  struct Case {
    std::string name;
    std::function<ServerResponse(int attempt, const ServerRequest&)> answer;
    std::vector<std::string> ranges;  // the Range header of each request
    std::string want;                 // in the error; empty: the blob arrives whole
  } cases[] = {
      {"cut once, the rest as a range",
       [&](int i, const ServerRequest&) { return i == 0 ? cut(30000) : rest(blob, 30000); },
       {"", "bytes=30000-"},
       ""},
      {"cut once, no ranges served",
       [&](int i, const ServerRequest&) {
         return i == 0 ? cut(30000) : ServerResponse{200, {}, blob};
       },
       {"", "bytes=30000-"},
       ""},
      {"cut before the first byte",
       [&](int i, const ServerRequest&) {
         return i == 0 ? cut(0) : ServerResponse{200, {}, blob};
       },
       {"", ""},
       ""},
      {"a body that ends short",
       [&](int i, const ServerRequest&) {
         return i == 0 ? ServerResponse{200, {}, blob.substr(0, 5000)} : rest(blob, 5000);
       },
       {"", "bytes=5000-"},
       ""},
      {"cut twice",
       [&](int i, const ServerRequest&) { return i == 0 ? cut(30000) : cut_rest(30000, 1000); },
       {"", "bytes=30000-"},
       "tried twice"},
      {"the rest of another blob",
       [&](int i, const ServerRequest&) { return i == 0 ? cut(30000) : rest(other, 30000); },
       {"", "bytes=30000-"},
       "content does not match its digest (got sha256:"},
      {"the rest from elsewhere",
       [&](int i, const ServerRequest&) { return i == 0 ? cut(30000) : rest(blob, 100); },
       {"", "bytes=30000-"},
       "asked for bytes from 30000, the registry answered 206 \"bytes 100-99999/100000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempt = 0;
    FakeServer registry([&](const ServerRequest& req) { return c.answer(attempt++, req); });
    // A short wait between the two tries keeps the test quick.
    RegistryClient client(ClientOptions{.blob_retry_backoff = std::chrono::milliseconds(50)});
    std::string got;
    auto st = client.FetchBlob(*ParseReference(registry.Host() + "/app:v1"), desc,
                               [&](std::string_view d) {
                                 got.append(d);
                                 return errors::Status{};
                               });
    std::vector<std::string> ranges;
    for (const auto& r : registry.Requests()) ranges.push_back(r.Header("range"));
    // Comparing the whole list checks the number of requests along with their headers, so a third
    // try would fail here too.
    EXPECT_EQ(ranges, c.ranges);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      // Where the registry ignores the range and sends the blob from the start, equality shows
      // that the first 30000 bytes were not given to the sink a second time. Comparing inside
      // EXPECT_TRUE keeps a failure from printing 100,000 random bytes.
      EXPECT_TRUE(got == blob);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("blob " + desc.digest + ": "), std::string::npos)
        << st.error().Message();
    // Two broken transfers are a transport error. Bytes that all arrived but do not add up to the
    // digest are a mismatch, so the cause stays visible after a resume.
    if (c.name == "cut twice") {
      EXPECT_TRUE(errors::Is(st.error(), ErrTransport)) << st.error().Message();
    }
    if (c.name == "the rest of another blob") {
      EXPECT_TRUE(errors::Is(st.error(), ErrDigestMismatch)) << st.error().Message();
    }
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

// Goes through the kinds of request with a server that keeps silent, stops after the head or
// drips, and checks which limit ends each. A last case shows the other side: a slow but steady
// blob is left to finish.
TEST(Registry, EveryRequestEndsAgainstAStallingOrDrippingRegistry) {
  using Delivery = ServerResponse::Delivery;
  using std::chrono::milliseconds;
  const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  const Descriptor manifest_desc{std::string(media::kOCIManifest), DigestOf(manifest).String(),
                                 static_cast<int64_t>(manifest.size()), {}, {}, {}, {}};
  const std::string blob = RandomBytes(4000, 7);
  const Descriptor blob_desc{std::string(media::kOCILayer), DigestOf(blob).String(), static_cast<int64_t>(blob.size()),
                             {}, {}, {}, {}};
  // The deadline is short and the pace loose, so that a small exchange can only end by the
  // deadline; or the pace tight, so that a blob ends by it long before libcurl's own checks.
  const TransportOptions by_deadline{.request_timeout = milliseconds(600), .pace = {.window = std::chrono::seconds(60)}};
  // At 1000 bytes a second, a window of 400 ms asks for about 400 bytes, so a stalled blob is
  // noticed within a fraction of a second.
  const TransportOptions by_pace{.request_timeout = milliseconds(600), .pace = {.window = milliseconds(400), .min_rate = 1000}};
  enum class Op { kResolve, kToken, kManifest, kBlob, kPush };
  struct Case {
    std::string name;
    Op op;
    Delivery delivery;
    TransportOptions options;
    std::string want;  ///< in the error; empty: the request succeeds
  } cases[] = {
      {"HEAD never answered", Op::kResolve, Delivery::kSilent, by_deadline, "did not end within 600ms"},
      {"token never answered", Op::kToken, Delivery::kSilent, by_deadline, "did not end within 600ms"},
      {"manifest stalled after its head", Op::kManifest, Delivery::kHeadThenStall, by_deadline,
       "did not end within 600ms"},
      {"manifest dripped", Op::kManifest, Delivery::kDrip, by_deadline, "did not end within 600ms"},
      {"blob stalled after its head", Op::kBlob, Delivery::kHeadThenStall, by_pace,
       "less than 1000 bytes a second"},
      {"blob dripped", Op::kBlob, Delivery::kDrip, by_pace, "less than 1000 bytes a second"},
      {"upload never answered", Op::kPush, Delivery::kSilent, by_pace, "less than 1000 bytes a second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string realm;
    // Only the exchange under test is slow; the steps leading to it are answered at once. For a
    // push the HEAD says the blob is absent and the POST opens an upload, so that the PUT is the
    // request left hanging. For a token the registry first has to issue the challenge that sends
    // the client to /token.
    FakeServer registry([&](const ServerRequest& req) -> ServerResponse {
      const bool token = c.op == Op::kToken;
      if (token && req.target.starts_with("/token")) return {.status = 200, .delivery = c.delivery};
      if (token && req.Header("authorization").empty())
        return {401, {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"reg\""}}, ""};
      if (req.method == "HEAD" && req.target.find("/blobs/") != std::string::npos) return {404, {}, ""};
      if (req.method == "POST") return {202, {{"Location", "/v2/app/blobs/uploads/u1"}}, ""};
      const bool blob_get = req.target.find("/blobs/") != std::string::npos;
      return {.status = 200,
              .headers = {{"Content-Type", std::string(blob_get ? media::kOCILayer : media::kOCIManifest)}},
              .body = blob_get ? blob : manifest,
              .delivery = c.delivery};
    });
    realm = registry.Url() + "/token";
    auto ref = *ParseReference(registry.Host() + "/app:v1");
    // A blob that stalls or drips is tried twice.
    RegistryClient client(ClientOptions{.blob_retry_backoff = std::chrono::milliseconds(50),
                                        .transport = std::make_shared<CurlTransport>(c.options)});
    const auto start = std::chrono::steady_clock::now();
    // Starts as success, and the branches that get a result of another type copy only its error
    // into it. A call that wrongly succeeded is therefore caught by the ASSERT_FALSE below.
    errors::Status got;
    switch (c.op) {
      case Op::kResolve:
      // Resolving covers both cases: its first request either hangs itself or draws the challenge
      // whose token request then hangs.
      case Op::kToken:
        if (auto r = client.Resolve(ref); !r) got = errors::Fail(r.error());
        break;
      case Op::kManifest:
        if (auto r = client.FetchManifest(ref, manifest_desc); !r) got = errors::Fail(r.error());
        break;
      case Op::kBlob:
        got = client.FetchBlob(ref, blob_desc, [](std::string_view) { return errors::Status{}; });
        break;
      case Op::kPush:
        got = client.PushBlob(ref, blob_desc, blob);
        break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrTransport)) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    // 400 ms is the shorter of the two limits, so an earlier end would mean that the request
    // failed for some other reason, such as a refused connection.
    EXPECT_GE(took, milliseconds(400));
    // Short of the 60 s window and of libcurl's own checks, which would end it without the
    // deadline or the pace.
    EXPECT_LT(took, std::chrono::seconds(30));
  }

  // At 4000 bytes a second the blob takes a second, past the deadline, and arrives whole.
  FakeServer paced([&](const ServerRequest&) {
    // 4000 bytes in pieces of 400 are ten pieces, 100 ms apart. That rate is four times the
    // minimum of by_pace, while the whole takes longer than its 600 ms deadline.
    return ServerResponse{.status = 200, .body = blob, .delivery = Delivery::kDrip, .drip_bytes = 400,
                          .drip_pause = milliseconds(100)};
  });
  RegistryClient client(ClientOptions{.transport = std::make_shared<CurlTransport>(by_pace)});
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  auto st = client.FetchBlob(*ParseReference(paced.Host() + "/app:v1"), blob_desc, [&](std::string_view d) {
    got.append(d);
    return errors::Status{};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, blob);
  // Taking longer than the request timeout proves that the deadline is not applied to a blob that
  // keeps its pace.
  EXPECT_GT(std::chrono::steady_clock::now() - start, milliseconds(600));
}

// Registries often send a blob request on to separate storage with a signed address. The
// credentials belong to the registry alone, so the storage server must see the address whole and
// no Authorization header.
TEST(Registry, CredentialsStayOffRedirectsAndDowngrades) {
  std::string blob = "layer stored elsewhere";
  Descriptor d{std::string(media::kOCILayer),
               DigestOf(blob).String(),
               static_cast<int64_t>(blob.size()),
               {},
               {},
               {},
               {}};
  FakeServer storage([&](const ServerRequest&) { return ServerResponse{200, {}, blob}; });
  // Asks for basic credentials first and redirects only once they have come, so the redirected
  // request is one that did carry them.
  FakeServer registry([&](const ServerRequest& req) -> ServerResponse {
    if (req.Header("authorization") != BasicAuthorization("u", "p"))
      return {401, {{"WWW-Authenticate", R"(Basic realm="r")"}}, ""};
    return {307, {{"Location", storage.Url() + "/signed?sig=abc"}}, ""};
  });
  RegistryClient client(ClientOptions{.credentials = [](std::string_view) {
    return errors::Result<Credential>(Credential{"u", "p", "", ""});
  }});
  auto got = client.FetchBlobBytes(*ParseReference(registry.Host() + "/app:v1"), d);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, blob);
  // Asserted before the entry is indexed, since reading the first request of an empty list would
  // be undefined.
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_EQ(storage.Requests()[0].target, "/signed?sig=abc");
  EXPECT_EQ(storage.Requests()[0].Header("authorization"), "");
}

// A push answered "303 See Other" is not sent on as a GET, whose answer would pass for the push's
// with nothing stored.
TEST(Registry, APushIsNotTurnedIntoAGet) {
  // Would answer 200 to a GET, which is just the answer that could be mistaken for a stored
  // manifest.
  FakeServer elsewhere([](const ServerRequest&) { return ServerResponse{200, {}, "{}"}; });
  FakeServer registry([&](const ServerRequest&) -> ServerResponse {
    return {303, {{"Location", elsewhere.Url() + "/stored"}}, ""};
  });
  RegistryClient client(ClientOptions{});
  auto pushed = client.PushManifest(*ParseReference(registry.Host() + "/app:v1"), media::kOCIManifest, "{}");
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().Message().find("a request with a body is not redirected (303)"), std::string::npos)
      << pushed.error().Message();
  // The empty list shows that the redirect was not followed at all, as opposed to followed and
  // then rejected.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// What else a registry says reaches an error as its redirects do: an error document's codes and
// messages, the digest it claims to have stored, the realm of its token service.
TEST(Registry, ARegistrysTextsInErrorsAreQuotedAndCut) {
  const std::string huge(50000, 'm');
  std::string many = R"({"errors":[)";
  for (int i = 0; i < 5000; ++i)
    many += std::string(i ? "," : "") + R"({"code":"DENIED","message":"no"})";
  many += "]}";
  // In "many errors", 5000 less the 4685 left out makes 315 shown. Each "DENIED (no)" is 11 bytes
  // with 2 between neighbours, so 315 take 4093 bytes, and one more would pass 4096. The digest
  // case needs a push, since that is where the client compares what the registry says it stored
  // with what was sent.
  struct Case {
    std::string name;
    ServerResponse answer;
    bool push;
    std::string want;  // what the error holds
  } cases[] = {
      {"an unprintable message",
       {403, {}, R"({"errors":[{"code":"DENIED","message":"be\u001b[2Jgone"}]})"},
       false,
       R"(status 403: DENIED ("be\x1b[2Jgone"))"},
      {"a long message",
       {403, {}, R"({"errors":[{"code":"DENIED","message":")" + huge + R"("}]})"},
       false,
       "(" + gocompat::QuoteIfUnprintable(huge, 4096) + ")"},
      {"many errors", {403, {}, many}, false, ": DENIED (no); 4685 more errors"},
      {"a stored digest",
       {201, {{"Docker-Content-Digest", "sha256:\x1b" + huge}}, ""},
       true,
       "registry stored " + gocompat::QuoteIfUnprintable("sha256:\x1b" + huge, 4096) +
           ", expected sha256:"},
      {"a token realm",
       {401, {{"WWW-Authenticate", "Bearer realm=\"ftp://" + huge + "\""}}, ""},
       false,
       "token realm " + gocompat::Quote("ftp://" + huge, 4096) + " is not an HTTP URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer registry([&](const ServerRequest&) { return c.answer; });
    RegistryClient client;
    const auto ref = *ParseReference(registry.Host() + "/app:v1");
    errors::Error err = errors::New("no error");
    if (c.push) {
      if (auto r = client.PushManifest(ref, media::kOCIManifest, "{}"); !r) err = r.error();
    } else {
      if (auto r = client.FetchManifest(
              ref,
              Descriptor{
                  std::string(media::kOCIManifest), DigestOf("{}").String(), 2, {}, {}, {}, {}});
          !r)
        err = r.error();
    }
    // A failure prints the first 300 bytes and the last 100, as the count of left-out errors
    // stands at the end. The min() keeps the start of the tail from wrapping below zero when the
    // message is shorter than 100 bytes.
    EXPECT_NE(err.Message().find(c.want), std::string::npos)
        << err.Message().substr(0, 300) << " … "
        << err.Message().substr(err.Message().size() -
                                std::min<std::size_t>(err.Message().size(), 100));
    // The answers carry 50,000 bytes and more, so staying under this bound shows that the text was
    // cut and not just quoted.
    EXPECT_LT(err.Message().size(), std::size_t{9000});
  }
}

// A registry that takes any credentials and then refuses the request, echoing what it was sent:
// the Authorization header as it came, its basic credentials decoded, and the header once more
// with every byte escaped in the JSON text.
TEST(Registry, ErrorAnswersEchoingTheCredentialsShowThemMasked) {
  // Gives a different token for each way of asking, so each case can look for exactly the token it
  // must have used.
  FakeServer token([](const ServerRequest& req) -> ServerResponse {
    return {200, {}, req.method == "POST" ? R"({"access_token":"fetched-by-refresh"})"
                                          : R"({"token":"fetched.by.password"})"};
  });
  std::string challenge;
  FakeServer registry([&](const ServerRequest& req) -> ServerResponse {
    std::string sent = req.Header("authorization");
    if (sent.empty()) return {401, {{"WWW-Authenticate", challenge}}, ""};
    std::string decoded, escaped;
    if (sent.starts_with("Basic ")) decoded = gocompat::Base64Decode(sent.substr(6)).value_or("");
    for (unsigned char c : sent) escaped += fmt::format("\\u{:04x}", c);
    // The j in the raw string marks is needed because the text itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    return {403,
            {},
            fmt::format(R"j({{"errors":[{{"code":"DENIED","message":"you sent {} ({})"}},)j"
                        R"j({{"code":"DENIED","message":"{}"}}]}})j",
                        sent, decoded, escaped)};
  });
  const std::string basic = R"(Basic realm="r")";
  const std::string bearer = fmt::format(R"(Bearer realm="{}/token",service="s")", token.Url());
  // secrets lists what must not be seen: the credential given and also what is made from it, which
  // is the base64 form for basic credentials and the fetched token for the others.
  struct Case {
    std::string name, challenge;
    Credential cred;
    std::vector<std::string> secrets;
  } cases[] = {
      {"basic", basic, {"robot", "pa/ss+w0rd?", "", ""}, {"pa/ss+w0rd?", BasicAuthorization("robot", "pa/ss+w0rd?").substr(6)}},
      {"token for a password", bearer, {"robot", "pa/ss+w0rd?", "", ""}, {"pa/ss+w0rd?", "fetched.by.password"}},
      {"token for a refresh token", bearer, {"", "", "refresh-me", ""}, {"refresh-me", "fetched-by-refresh"}},
      {"registry token", bearer, {"", "", "", "given.registry.token"}, {"given.registry.token"}},
  };
  auto ref = *ParseReference(registry.Host() + "/team/app:v1");
  const Descriptor blob{std::string(media::kOCILayer), DigestOf("x").String(), 1, {}, {}, {}, {}};
  for (const auto& c : cases) {
    // The handler reads this variable when it answers, so it has to be set before the client sends
    // its first request.
    challenge = c.challenge;
    RegistryClient client(ClientOptions{
        .credentials = [&](std::string_view) { return errors::Result<Credential>(c.cred); }});
    auto got = client.FetchBlobBytes(ref, blob);
    ASSERT_FALSE(got) << c.name;
    std::string text = got.error().Message();
    EXPECT_TRUE(errors::Is(got.error(), ErrUnauthorized)) << c.name << ": " << text;
    // The echo itself must still be there with *** in place of the secret. Without these two
    // checks, an error that dropped the registry's message altogether would also pass.
    EXPECT_NE(text.find("DENIED (you sent "), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("***"), std::string::npos) << c.name << ": " << text;
    for (const auto& secret : c.secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << secret << " in " << text;
  }

  // The registry answers the basic credentials with a token challenge whose realm echoes them.
  FakeServer echoing_realm([](const ServerRequest& req) -> ServerResponse {
    std::string sent = req.Header("authorization");
    if (sent.empty()) return {401, {{"WWW-Authenticate", R"(Basic realm="r")"}}, ""};
    // The realm holds the base64 alone and again after "Basic ", and both become ***. Its ftp
    // scheme makes the client reject the realm and quote it in the error, which is how the echoed
    // text gets into a message.
    return {401, {{"WWW-Authenticate", fmt::format(R"(Bearer realm="ftp://{}@h/{}")", sent.substr(6), sent)}}, ""};
  });
  RegistryClient client(ClientOptions{.credentials = [](std::string_view) {
    return errors::Result<Credential>(Credential{"robot", "pa/ss+w0rd?", "", ""});
  }});
  auto got = client.FetchBlobBytes(*ParseReference(echoing_realm.Host() + "/team/app:v1"), blob);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(R"(token realm "ftp://***@h/Basic ***" is not an HTTP URL)"), std::string::npos)
      << got.error().Message();
}

// A proxy of the environment that answers for an insecure registry, echoing its own credentials
// in the error document: they show masked.
TEST(Registry, AProxyEchoingItsCredentialsShowsThemMasked) {
  // Refusing CONNECT makes the HTTPS attempt fail. The registry is marked insecure, so the client
  // goes on to plain HTTP, and that request the proxy can answer itself with the echo.
  FakeServer proxy([](const ServerRequest& req) -> ServerResponse {
    if (req.method == "CONNECT") return {502, {}, ""};
    return {403, {}, R"({"errors":[{"code":"DENIED","message":"proxy saw )" + req.Header("proxy-authorization") + R"("}]})"};
  });
  const std::string proxy_url = "http://puser:pr0xy-s3cret@" + proxy.Host();
  // The variables must be in place before the client sends anything. Both spellings of no_proxy
  // are covered, since a list in the surrounding environment could lead the request past the
  // proxy.
  platform::testing::ScopedEnv http("http_proxy", proxy_url.c_str()), https("https_proxy", proxy_url.c_str()),
      no("no_proxy", nullptr), no_upper("NO_PROXY", nullptr);
  // The .invalid domain is reserved and does not resolve, so an answer for this host can only have
  // come from the proxy.
  RegistryClient client(ClientOptions{.insecure_registries = {"reg.invalid"}});
  const Descriptor blob{std::string(media::kOCILayer), DigestOf("x").String(), 1, {}, {}, {}, {}};
  auto got = client.FetchBlobBytes(*ParseReference("reg.invalid/team/app:v1"), blob);
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  EXPECT_NE(text.find("DENIED (proxy saw Basic ***)"), std::string::npos) << text;
  EXPECT_EQ(text.find(gocompat::Base64Encode("puser:pr0xy-s3cret")), std::string::npos) << text;
}

TEST(Registry, ManifestsMustMatchTheirDigest) {
  // The two documents differ only in their config, so both parse as manifests of the same type,
  // and the digest is what separates them.
  std::string real =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{},"layers":[]})";
  std::string other =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"size":1},"layers":[]})";
  FakeServer registry([&](const ServerRequest& req) -> ServerResponse {
    // Claims the digest of one document and serves another.
    std::vector<std::pair<std::string, std::string>> h = {
        {"Content-Type", std::string(media::kOCIManifest)},
        {"Docker-Content-Digest", DigestOf(real).String()}};
    if (req.method == "HEAD") return {200, h, ""};
    return {200, h, other};
  });
  RegistryClient client;
  auto tagged = *ParseReference(registry.Host() + "/app:v1");
  // The HEAD answer alone looks consistent, so the mismatch can only be found by fetching the
  // document and hashing it. The header's digest is a claim to be checked, not a result.
  auto r = client.Resolve(tagged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrDigestMismatch)) << r.error().Message();

  Descriptor want{std::string(media::kOCIManifest),
                  DigestOf(real).String(),
                  static_cast<int64_t>(real.size()),
                  {},
                  {},
                  {},
                  {}};
  // Here the expected digest comes from the caller's descriptor instead of the registry's header,
  // and the document served must be refused all the same.
  auto m = client.FetchManifest(tagged, want);
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrDigestMismatch)) << m.error().Message();
}

// Records the URLs asked for and fails every request as a connection failure would.
class RecordingTransport final : public Transport {
 public:
  std::vector<std::pair<std::string, bool>> seen;  // URL, insecure TLS
  // Records before failing, so that refused attempts are listed too. The error carries
  // ErrTransport because that is the kind that lets the client go on to its next address; another
  // kind could end the list early.
  errors::Result<HttpResponse> Do(const HttpRequest& req, const ByteSink*) override {
    seen.emplace_back(req.url, req.insecure_tls);
    return errors::Fail(
        errors::Errorf("{} {}: {}: refused", req.method, UrlHost(req.url), ErrTransport));
  }
};

// Since each request fails, the client goes through every address it is willing to try, and the
// recorded list shows its whole policy. No network is involved, so real host names can be used.
TEST(Registry, PlainHttpOnlyForLoopbackOrInsecureRegistries) {
  // The order in want matters: HTTPS comes first, and HTTP follows only for loopback hosts and for
  // registries listed as insecure. The flag beside each URL tells whether certificate checks are
  // off, which a loopback address does not bring about by itself. docker.io is the one name that
  // changes: it becomes registry-1.docker.io, and the one-part path app becomes library/app.
  struct Case {
    std::string host;
    std::vector<std::string> insecure;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"reg.example:5000", {}, {{"https://reg.example:5000/v2/app/manifests/v1", false}}},
      {"docker.io", {}, {{"https://registry-1.docker.io/v2/library/app/manifests/v1", false}}},
      {"127.0.0.1:5000",
       {},
       {{"https://127.0.0.1:5000/v2/app/manifests/v1", false},
        {"http://127.0.0.1:5000/v2/app/manifests/v1", false}}},
      {"localhost:5000",
       {},
       {{"https://localhost:5000/v2/app/manifests/v1", false},
        {"http://localhost:5000/v2/app/manifests/v1", false}}},
      {"reg.example:5000",
       {"reg.example:5000"},
       {{"https://reg.example:5000/v2/app/manifests/v1", true},
        {"http://reg.example:5000/v2/app/manifests/v1", true}}},
  };
  for (const auto& c : cases) {
    // Shared with the client, so that the test can still read the recorded list after the call.
    auto transport = std::make_shared<RecordingTransport>();
    RegistryClient client(ClientOptions{.insecure_registries = c.insecure, .transport = transport});
    auto r = client.Resolve(*ParseReference(c.host + "/app:v1"));
    ASSERT_FALSE(r) << c.host;
    EXPECT_TRUE(errors::Is(r.error(), ErrTransport)) << c.host;
    // The lists must be equal in length as well, so an extra plain HTTP attempt at an ordinary
    // registry would fail here.
    EXPECT_EQ(transport->seen, c.want) << c.host;
  }
}

}  // namespace
}  // namespace platform::oci
