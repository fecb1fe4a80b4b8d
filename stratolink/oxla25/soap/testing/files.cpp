#include "stratolink/oxla25/soap/testing/files.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/gocompat/strings.h"
#include "platform/oci/digest.h"
#include "platform/testing/server/pki.h"

namespace stratolink::oxla25::soap::testing {

namespace {

namespace errors = ::platform::errors;

/// One word of a content: a mix of its seed and its index (splitmix64's finaliser).
inline std::uint64_t Word(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::size_t kPiece = std::size_t{256} << 10;

errors::Result<std::string> DerOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return errors::Fail(server::SslError("server certificate"));
  unsigned char* p = nullptr;
  int len = i2d_X509(cert, &p);
  X509_free(cert);
  if (len <= 0) return errors::Fail(server::SslError("server certificate"));
  std::string der(reinterpret_cast<char*>(p), std::size_t(len));
  OPENSSL_free(p);
  return der;
}

}  // namespace

void Content::Fill(std::uint64_t offset, char* buf, std::size_t n) const {
  std::uint64_t index = offset / 8;
  std::size_t skip = std::size_t(offset % 8);
  while (n > 0) {
    const std::uint64_t w = Word(seed, index++);
    char bytes[8];
    std::memcpy(bytes, &w, 8);
    const std::size_t k = std::min<std::size_t>(8 - skip, n);
    std::memcpy(buf, bytes + skip, k);
    buf += k;
    n -= k;
    skip = 0;
  }
}

std::string Content::Digest() const {
  ::platform::oci::Digester d;
  std::string piece(kPiece, '\0');
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t k = std::size_t(std::min<std::uint64_t>(kPiece, size - at));
    Fill(at, piece.data(), k);
    d.Update(std::string_view(piece.data(), k));
    at += k;
  }
  return d.Finish().hex;
}

std::string Content::Bytes() const {
  std::string out(std::size_t(size), '\0');
  Fill(0, out.data(), out.size());
  return out;
}

std::string DigestOf(std::string_view data) { return ::platform::oci::DigestOf(data).hex; }

std::string FileRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : header_lines)
    if (::platform::gocompat::EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> FileRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : header_lines)
    if (::platform::gocompat::EqualFold(k, name)) out.push_back(v);
  return out;
}

std::unique_ptr<FileService> StartFileService(FileServiceOptions options) {
  auto started = FileService::Start(options);
  if (!started) throw std::runtime_error("the file service did not start: " + started.error().Message());
  return std::move(*started);
}

errors::Result<std::unique_ptr<FileService>> FileService::Start(FileServiceOptions options) {
  std::unique_ptr<FileService> f(new FileService());
  f->options_ = options;
  server::HttpServerOptions so;
  if (options.tls) {
    auto cert = server::TestPki::SelfSignedServer();
    if (!cert) return errors::Fail(cert.error());
    auto der = DerOf(cert->cert_pem);
    if (!der) return errors::Fail(der.error());
    f->cert_der_ = std::move(*der);
    f->cert_pem_ = cert->cert_pem;
    so.tls = true;
    so.server_cert = *cert;
  }
  auto srv = server::HttpServer::Start(
      so, server::StreamHandler([p = f.get()](const server::HttpRequest& head, server::BodyStream& body,
                                              server::ResponseStream& out) { return p->Handle(head, body, out); }));
  if (!srv) return errors::Fail(srv.error());
  f->server_ = std::move(*srv);
  return f;
}

FileService::~FileService() {
  if (server_) server_->Stop();
}

void FileService::On(const std::string& path, FileReply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

std::string FileService::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", options_.tls ? "https" : "http", server_->port(), path);
}

std::vector<FileRequest> FileService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FileRequest> FileService::RequestsOf(std::string_view path) const {
  std::vector<FileRequest> out;
  for (auto& r : Requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

bool FileService::Handle(const server::HttpRequest& head, server::BodyStream& body, server::ResponseStream& out) {
  FileRequest seen;
  seen.method = head.method;
  seen.path = head.path;
  seen.raw_query = head.raw_query;
  seen.header_lines = head.header_lines;
  seen.connection = head.connection;
  seen.chunked = head.chunked;
  seen.at = std::chrono::system_clock::now();
  if (std::string cl = head.Header("content-length"); !cl.empty()) seen.declared_length = std::strtoull(cl.c_str(), nullptr, 10);
  FileReply reply;
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = replies_.find(head.path); it != replies_.end()) reply = it->second;
    index = requests_.size();
    requests_.push_back(seen);
  }
  auto note = [&] {
    std::lock_guard lock(mu_);
    requests_[index] = seen;
  };

  // The request's body: counted and digested, never kept.
  ::platform::oci::Digester digest;
  std::string piece(kPiece, '\0');
  for (;;) {
    std::size_t want = piece.size();
    if (reply.drop_upload_after >= 0) {
      if (seen.received >= std::uint64_t(reply.drop_upload_after)) break;
      want = std::size_t(std::min<std::uint64_t>(want, std::uint64_t(reply.drop_upload_after) - seen.received));
    }
    long n = body.Read(piece.data(), want);
    if (n < 0) break;
    if (n == 0) {
      seen.body_complete = true;
      break;
    }
    digest.Update(std::string_view(piece.data(), std::size_t(n)));
    seen.received += std::uint64_t(n);
  }
  seen.received_digest = digest.Finish().hex;
  note();
  if (!seen.body_complete) return false;
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);

  const bool download = head.method == "GET" || head.method == "HEAD";
  int status = reply.status;
  if (status == 0) status = download && !reply.content ? 404 : 200;
  seen.status = status;
  note();
  const bool keep = out.KeepAlive();
  std::int64_t length = -1;
  const bool with_content = download && reply.content.has_value();
  std::string text = reply.body;
  if (download && !with_content && text.empty() && status == 404) text = "not found\n";
  if (!reply.chunked) length = with_content ? std::int64_t(reply.content->size) : std::int64_t(text.size());
  auto headers = reply.headers;
  headers.emplace(headers.begin(), "Content-Type", with_content ? "application/octet-stream" : "text/plain");
  if (!out.WriteHead(status, reply.reason, headers, length)) return false;
  if (head.method == "HEAD") return keep;
  auto send = [&](const char* data, std::size_t n) {
    if (reply.drop_after >= 0) {
      const std::uint64_t room = std::uint64_t(reply.drop_after) > seen.sent ? std::uint64_t(reply.drop_after) - seen.sent : 0;
      n = std::size_t(std::min<std::uint64_t>(n, room));
    }
    if (n == 0) return false;
    if (!out.Write(std::string_view(data, n))) return false;
    seen.sent += n;
    return true;
  };
  bool whole = true;
  if (with_content) {
    for (std::uint64_t at = 0; at < reply.content->size && whole;) {
      const std::size_t k = std::size_t(std::min<std::uint64_t>(piece.size(), reply.content->size - at));
      reply.content->Fill(at, piece.data(), k);
      whole = send(piece.data(), k);
      at += k;
    }
  } else if (!text.empty()) {
    whole = send(text.data(), text.size());
  }
  if (whole) whole = out.End();
  note();
  return whole && keep;
}

}  // namespace stratolink::oxla25::soap::testing
