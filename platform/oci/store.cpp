/*
 * Keeps blobs on disk under the digest of their content, and references as JSON records of the
 * descriptor they resolved to. A blob comes in through a BlobWriter, which counts and hashes the
 * bytes on their way to an atomic file; Commit puts that file in place only if size and digest
 * match. On the way out ReadChecked hashes the bytes again, for both ReadBlob and CheckBlob. The
 * store object holds just its root path, so what its methods share is the directory tree that Open
 * creates.
 */
#include "platform/oci/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/gocompat/strconv.h"
#include "platform/oci/registry.h"

namespace platform::oci {

namespace fs = std::filesystem;

BlobWriter::BlobWriter(fileio::AtomicFile file, Descriptor desc, Digest want)
    : desc_(std::move(desc)), want_(want), digester_(want.algorithm), file_(std::move(file)) {}

errors::Status BlobWriter::Write(std::string_view data) {
  if (!file_) return errors::Fail(errors::New("blob writer is closed"));
  // Counted before the check, so a refused write leaves written_ above the announced size and
  // Commit fails too, even if the caller ignored this error. With 11 bytes announced, a write of
  // 20 gives 20 > 11 and stops before anything is hashed or written.
  written_ += static_cast<int64_t>(data.size());
  if (written_ > desc_.size)
    return errors::Fail(errors::Errorf("blob {}: {}: more than the {} bytes announced",
                                       desc_.digest, ErrDigestMismatch, desc_.size));
  digester_.Update(data);
  return file_->Write(data);
}

errors::Status BlobWriter::Commit() {
  if (!file_) return errors::Fail(errors::New("blob writer is closed"));
  // Discarded unless it is the blob announced: nothing else gets the blob's name.
  fileio::AtomicFile file = std::move(*file_);
  // A moved-from optional still holds a value; the reset is what makes a later Write or Commit see
  // a closed writer.
  file_.reset();
  if (written_ != desc_.size)
    return errors::Fail(errors::Errorf("blob {}: {}: got {} bytes, want {}", desc_.digest,
                                       ErrDigestMismatch, written_, desc_.size));
  Digest got = digester_.Finish();
  if (!(got == want_))
    return errors::Fail(
        errors::Errorf("blob {}: {} (got {})", desc_.digest, ErrDigestMismatch, got.String()));
  return file.Commit();
}

errors::Result<ContentStore> ContentStore::Open(std::string root) {
  std::error_code ec;
  for (const char* sub : {"/blobs/sha256", "/blobs/sha512", "/refs"}) {
    fs::create_directories(root + sub, ec);
    if (ec)
      return errors::Fail(
          errors::Errorf("content store {}: {}", gocompat::Quote(root), ec.message()));
  }
  return ContentStore(std::move(root));
}

std::string ContentStore::BlobPath(const Digest& d) const {
  return root_ + "/blobs/" + d.algorithm + "/" + d.hex;
}

// Looks only for the file, not at its content: a damaged blob still counts as present, and a
// malformed digest gives false.
bool ContentStore::Has(std::string_view digest) const {
  auto d = ParseDigest(digest);
  struct stat st;
  return d && stat(BlobPath(*d).c_str(), &st) == 0;
}

errors::Result<BlobWriter> ContentStore::Writer(const Descriptor& desc) const {
  auto d = ParseDigest(desc.digest);
  if (!d) return errors::Fail(d.error());
  auto file = fileio::AtomicFile::Create(BlobPath(*d), fileio::FileMode::Exactly(0644));
  if (!file) return errors::Fail(file.error());
  return BlobWriter(std::move(*file), desc, *d);
}

errors::Status ContentStore::WriteBlob(const Descriptor& desc, std::string_view data) const {
  auto w = Writer(desc);
  if (!w) return errors::Fail(w.error());
  // Returning here destroys w uncommitted, which discards the partial file.
  if (auto s = w->Write(data); !s) return s;
  return w->Commit();
}

namespace {

/// Reads the blob of desc (whose digest is d) at path in pieces to fn; checks its digest and
/// returns its size.
errors::Result<int64_t> ReadChecked(const std::string& path, const Descriptor& desc,
                                    const Digest& d,
                                    const std::function<void(std::string_view)>& fn) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return errors::Fail(
        errors::Errorf("blob {}: {} in the content store", desc.digest, ErrNotFound));
  Digester digester(d.algorithm);
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  // The read that meets the end fails the stream but still reports its bytes through gcount, so
  // the last short piece is hashed before the loop stops. A blob of 2.5 MiB gives pieces of 1, 1
  // and 0.5 MiB; an empty file gives one empty piece.
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::string_view piece(buf.data(), static_cast<size_t>(f.gcount()));
    digester.Update(piece);
    // fn gets bytes whose digest is not yet checked, so callers must drop them if this function
    // fails.
    fn(piece);
    size += f.gcount();
  }
  if (f.bad())
    return errors::Fail(errors::Errorf("blob {} in the content store: read failed", desc.digest));
  Digest got = digester.Finish();
  if (!(got == d))
    return errors::Fail(errors::Errorf("blob {} in the content store: {} (got {})", desc.digest,
                                       ErrDigestMismatch, got.String()));
  return size;
}

}  // namespace

// Compares the digest but not desc.size; GetReference relies on this when it does not know the
// size yet.
errors::Result<std::string> ContentStore::ReadBlob(const Descriptor& desc) const {
  auto d = ParseDigest(desc.digest);
  if (!d) return errors::Fail(d.error());
  std::string data;
  auto read =
      ReadChecked(BlobPath(*d), desc, *d, [&](std::string_view piece) { data.append(piece); });
  if (!read) return errors::Fail(read.error());
  return data;
}

errors::Status ContentStore::CheckBlob(const Descriptor& desc) const {
  auto d = ParseDigest(desc.digest);
  if (!d) return errors::Fail(d.error());
  auto size = ReadChecked(BlobPath(*d), desc, *d, [](std::string_view) {});
  if (!size) return errors::Fail(size.error());
  if (*size != desc.size)
    return errors::Fail(errors::Errorf("blob {} in the content store: {} (got {} bytes, want {})",
                                       desc.digest, ErrDigestMismatch, *size, desc.size));
  return {};
}

errors::Status ContentStore::RemoveBlob(const Descriptor& desc) const {
  auto d = ParseDigest(desc.digest);
  if (!d) return errors::Fail(d.error());
  // An absent blob counts as removed, so a repeated call succeeds.
  if (unlink(BlobPath(*d).c_str()) != 0 && errno != ENOENT)
    return errors::Fail(errors::Errorf("removing blob {}: {}", desc.digest, strerror(errno)));
  return {};
}

errors::Status ContentStore::SetReference(const Reference& ref, const Descriptor& desc) const {
  // A reference can contain '/', which would split the path, so its hash names the file.
  // GetReference has to build the same name.
  std::string path = root_ + "/refs/" + DigestOf(ref.String()).hex;
  return fileio::WriteFile(path, ToJSON(desc), fileio::FileMode::Exactly(0644));
}

errors::Result<Descriptor> ContentStore::GetReference(const Reference& ref) const {
  std::string path = root_ + "/refs/" + DigestOf(ref.String()).hex;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (!ref.digest.empty() && Has(ref.digest)) {
      // Pinned by digest: the blob itself says what it is.
      Descriptor d;
      d.digest = ref.digest;
      auto data = ReadBlob(d);
      if (!data) return errors::Fail(data.error());
      d.size = static_cast<int64_t>(data->size());
      d.media_type = DocumentMediaType(*data);
      return d;
    }
    return errors::Fail(errors::Errorf("{}: {} in the content store", ref.String(), ErrNotFound));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // A record that does not parse is an error, with no fallback to a pinned blob.
  auto d = ParseDescriptor(ss.str());
  if (!d)
    return errors::Fail(errors::Errorf("{} in the content store: {}", ref.String(), d.error()));
  return d;
}

}  // namespace platform::oci
