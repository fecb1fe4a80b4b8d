/*
 * Tests the content store against real temporary directories, and LayerReader against layers built
 * in memory. The store tests write through the public methods, then list the directories as well
 * as asking the store, so that leftover partial files show up too. One of them repeats this on a
 * file system with no room left. The LayerReader tests feed compressed bytes in and compare both
 * the output and the digest verdict that Close gives.
 */
#include "platform/oci/store.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "platform/oci/compression.h"
#include "platform/oci/registry.h"
#include "platform/oci/testutil.h"
#include "platform/testing/full_fs.h"

namespace platform::oci {
namespace {

using testing::TempDir;

// Builds a descriptor that truly matches data; tests then alter single fields to make it lie.
Descriptor Describe(std::string_view data, std::string mt = "application/octet-stream") {
  return {
      std::move(mt), DigestOf(data).String(), static_cast<int64_t>(data.size()), {}, {}, {}, {}};
}

TEST(ContentStore, StoresOnlyVerifiedBlobs) {
  TempDir dir;
  auto store = ContentStore::Open(dir.path() + "/content");
  ASSERT_TRUE(store) << store.error().Message();
  Descriptor d = Describe("layer bytes");

  ASSERT_TRUE(store->WriteBlob(d, "layer bytes"));
  EXPECT_TRUE(store->Has(d.digest));
  EXPECT_EQ(*store->ReadBlob(d), "layer bytes");

  // The cases fail at different points. "layer bytez" has the announced 11 bytes and fails on its
  // digest in Commit, "layer" fails there on 5 != 11, while the 20 bytes of the long one and the 4
  // bytes against a size of 0 are refused by Write.
  struct Case {
    std::string name, data;
    int64_t size;
  } bad[] = {
      {"other content, same size", "layer bytez", 11},
      {"short", "layer", 11},
      {"long", "layer bytes and more", 11},
      {"unknown size, wrong content", "nope", 0},
  };
  for (const auto& c : bad) {
    // The name is part of the hashed text, so each case has a digest of its own and the Has check
    // below cannot see another case's blob.
    Descriptor want = Describe("expected " + c.name);
    want.size = c.size;
    auto s = store->WriteBlob(want, c.data);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(errors::Is(s.error(), ErrDigestMismatch)) << c.name << ": " << s.error().Message();
    EXPECT_FALSE(store->Has(want.digest)) << c.name;
  }
  // A descriptor of size 0 admits no bytes, even ones of its digest: no blob streams unbounded.
  Descriptor zero = Describe("content behind a size of zero");
  // The digest stays right, so only the size can cause the refusal: 29 > 0 in Write.
  zero.size = 0;
  auto z = store->WriteBlob(zero, "content behind a size of zero");
  ASSERT_FALSE(z);
  EXPECT_TRUE(errors::Is(z.error(), ErrDigestMismatch)) << z.error().Message();
  // A writer dropped half way leaves nothing behind.
  {
    // The writer is destroyed at the end of this block with 4 of its 9 bytes written and no
    // Commit.
    auto w = store->Writer(Describe("abandoned"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("aban"));
  }
  // Nothing but the one verified blob, no part of a refused or abandoned one.
  std::vector<std::string> names;
  // Has looks only at final names; listing the directory also shows any temporary file left beside
  // them.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/content/blobs/sha256"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{DigestOf("layer bytes").hex});
  EXPECT_FALSE(store->Has(DigestOf("abandoned").String()));

  // Content damaged on disk is noticed when read.
  std::ofstream(store->BlobPath(*ParseDigest(d.digest)), std::ios::trunc) << "tampered";
  // ReadBlob does not compare sizes, so it is the digest that gives the damage away here.
  auto read = store->ReadBlob(d);
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), ErrDigestMismatch));
  auto missing = store->ReadBlob(Describe("never stored"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound));
}

TEST(ContentStore, RecordsReferences) {
  TempDir dir;
  auto store = *ContentStore::Open(dir.path());
  auto tagged = *ParseReference("reg.example/app:v1");
  std::string index_json = R"({"schemaVersion":2,"manifests":[]})";
  Descriptor idx = Describe(index_json, std::string(media::kOCIIndex));
  // An annotation shows that the record keeps more of the descriptor than digest, size and type.
  idx.annotations["k"] = "v";

  // Neither a record nor a digest to fall back on, so the lookup ends in ErrNotFound.
  auto none = store.GetReference(tagged);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNotFound));

  ASSERT_TRUE(store.SetReference(tagged, idx));
  auto got = store.GetReference(tagged);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->digest, idx.digest);
  EXPECT_EQ(got->media_type, media::kOCIIndex);
  EXPECT_EQ(got->annotations.at("k"), "v");
  // Another tag of the same repository is not the same record.
  EXPECT_FALSE(store.GetReference(*ParseReference("reg.example/app:v2")));

  // A digest reference is found from the blob alone.
  ASSERT_TRUE(store.WriteBlob(idx, index_json));
  // GetReference has to work out the media type from the JSON itself and the size by counting the
  // bytes read, as the reference supplies only the digest.
  auto pinned = store.GetReference(tagged.WithDigest(idx.digest));
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->media_type, media::kOCIIndex);
  EXPECT_EQ(pinned->size, static_cast<int64_t>(index_json.size()));
}

// A store whose file system has no room fails each write with the file system's reason and
// keeps no blob or record of it.
TEST(ContentStore, AFullFileSystemKeepsNoPartOfABlobOrRecord) {
  TempDir dir;
  ::platform::testing::FullFileSystem full(dir.path());
  // Skipped rather than failed where the environment does not allow the mount.
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  // Opened before the room is taken away, because Open still has to create its directories.
  auto store = *ContentStore::Open(full.path());
  const std::string data = "layer bytes";
  const Descriptor d = Describe(data);
  ASSERT_TRUE(full.LeaveRoom(0));
  auto blob = store.WriteBlob(d, data);
  ASSERT_FALSE(blob);
  // The message names the blob's final path, not that of a temporary file.
  EXPECT_EQ(blob.error().Message(),
            "write " + store.BlobPath(DigestOf(data)) + ": no space left on device");
  EXPECT_FALSE(store.Has(d.digest));
  // Checked by listing, as a partial file under another name would escape Has.
  EXPECT_TRUE(std::filesystem::is_empty(full.path() + "/blobs/sha256"));
  auto tagged = *ParseReference("reg.example/app:v1");
  auto record = store.SetReference(tagged, d);
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().Message().ends_with(": no space left on device"))
      << record.error().Message();
  EXPECT_TRUE(errors::Is(store.GetReference(tagged).error(), ErrNotFound));
  EXPECT_TRUE(std::filesystem::is_empty(full.path() + "/refs"));
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single deflate call with Z_FINISH complete the stream; the
  // string is then cut to the bytes produced.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(LayerReader, DecompressesAndChecksDiffId) {
  // The long run of one letter compresses to very little, so a small piece of input can expand to
  // a lot of output.
  std::map<std::string, std::string> files = {{"etc/hostname", "node\n"},
                                              {"usr/bin/tool", std::string(300000, 'z')}};
  std::string tar = testing::MakeLayer(files, Compression::kNone);
  // A diff ID is the digest of the uncompressed tar, so one value serves all three compressions.
  std::string diff_id = DigestOf(tar).String();
  for (Compression c : {Compression::kNone, Compression::kGzip, Compression::kZstd}) {
    std::string blob = testing::MakeLayer(files, c);
    // Fed in small pieces, as it comes off the network.
    for (size_t piece : {size_t{1} << 20, size_t{7}}) {
      std::string out;
      LayerReader r(c, diff_id, [&](std::string_view d) -> errors::Status {
        out.append(d);
        return {};
      });
      // Pieces of 7 bytes split even the 10-byte gzip header across writes; with 1 MiB the
      // compressed blobs go in at once. substr shortens the last piece to what is left.
      for (size_t i = 0; i < blob.size(); i += piece)
        ASSERT_TRUE(r.Write(std::string_view(blob).substr(i, piece)));
      ASSERT_TRUE(r.Close()) << static_cast<int>(c);
      EXPECT_EQ(out, tar) << static_cast<int>(c);
    }
    // The wrong diff ID is refused.
    LayerReader wrong(c, DigestOf("other").String(),
                      [](std::string_view) { return errors::Status{}; });
    // Write succeeds because the digest can only be judged once all the output has been seen, in
    // Close.
    ASSERT_TRUE(wrong.Write(blob));
    auto s = wrong.Close();
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrDigestMismatch));
    // A truncated compressed stream is an error.
    if (c != Compression::kNone) {
      LayerReader cut(c, "", [](std::string_view) { return errors::Status{}; });
      auto w = cut.Write(std::string_view(blob).substr(0, blob.size() / 2));
      // The error may come from Write or from Close, and either will do; Close is called only if
      // Write succeeded.
      EXPECT_FALSE(w && cut.Close()) << static_cast<int>(c);
    }
  }
  // Concatenated gzip members are one stream.
  std::string out;
  // The expected digest covers the output of both members joined, so a reader that stopped after
  // the first would fail in Close.
  LayerReader multi(Compression::kGzip, DigestOf("first second").String(),
                    [&](std::string_view d) -> errors::Status {
                      out.append(d);
                      return {};
                    });
  ASSERT_TRUE(multi.Write(Gzip("first ") + Gzip("second")));
  ASSERT_TRUE(multi.Close());
  EXPECT_EQ(out, "first second");
  // Garbage is not a gzip stream.
  LayerReader junk(Compression::kGzip, "", [](std::string_view) { return errors::Status{}; });
  EXPECT_FALSE(junk.Write("this is not gzip data at all") && junk.Close());
}

}  // namespace
}  // namespace platform::oci
