#pragma once
// A stand-in of the platform's file service on 127.0.0.1 for tests: it takes uploads (PUT, POST)
// and serves downloads (GET) with any status, plain or over TLS with a self-signed certificate.
// Bodies stream both ways and are never held whole: what a client uploads is counted and digested
// as it arrives, and what it downloads is made on the fly from a seed. It keeps every request
// (head, body size and digest, answer) for tests to inspect.
//
//   auto files = testing::StartFileService({.tls = true});
//   files->On("/disk-0.vmdk", {.content = testing::Content{.size = 1 << 20, .seed = 7}});
//   ... download files->URL("/disk-0.vmdk") ...
//   EXPECT_EQ(files->Requests()[0].sent, 1u << 20);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/testing/server/http_server.h"

namespace stratolink::oxla25::soap::testing {

namespace server = ::platform::testing::server;

/// Bytes made from a seed: the same seed and size give the same bytes, and any part of them can
/// be made without the rest.
struct Content {
  std::uint64_t size = 0;
  std::uint64_t seed = 0;

  /// Fills buf with the n bytes from offset on (offset + n ≤ size).
  void Fill(std::uint64_t offset, char* buf, std::size_t n) const;
  /// The SHA-256 of the whole content, lower-case hex.
  std::string Digest() const;
  /// The whole content, for small ones.
  std::string Bytes() const;
};

/// The SHA-256 of data, lower-case hex.
std::string DigestOf(std::string_view data);

/// How the file service answers the requests of one path.
struct FileReply {
  /// 0: 200, or 404 for a GET without content.
  int status = 0;
  /// Empty: the standard reason phrase.
  std::string reason = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// The body of a GET's answer.
  std::optional<Content> content = {};
  /// The body of any other answer (a short text).
  std::string body = {};
  /// The body goes chunked, without a declared length.
  bool chunked = false;
  /// The connection is closed after this many body bytes of the answer, while its head declared
  /// them all; -1: never.
  std::int64_t drop_after = -1;
  /// The connection is closed without an answer once this many bytes of the request's body were
  /// read; -1: the body is read to its end.
  std::int64_t drop_upload_after = -1;
  /// The answer waits this long after the body was read.
  std::chrono::milliseconds delay{0};
};

/// One request as the file service saw it.
struct FileRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  /// Header lines in the order sent, names as written.
  std::vector<std::pair<std::string, std::string>> header_lines;
  /// Which connection (1 for the first accepted) carried it.
  int connection = 0;
  bool chunked = false;
  /// The "Content-Length" sent, when one was.
  std::optional<std::uint64_t> declared_length;
  /// Bytes of the request's body read, and their SHA-256 (lower-case hex).
  std::uint64_t received = 0;
  std::string received_digest;
  /// The body was read to its end (its declared length, or the last chunk).
  bool body_complete = false;
  /// The status answered; 0 when the connection was dropped before the answer.
  int status = 0;
  /// Bytes of the answer's body written.
  std::uint64_t sent = 0;
  /// When the head arrived.
  std::chrono::system_clock::time_point at;

  /// The first value of a header (any case of its name); empty when absent.
  std::string Header(std::string_view name) const;
  /// Every value of a header, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

struct FileServiceOptions {
  /// Serve over TLS with a certificate that signs itself, for 127.0.0.1 and localhost.
  bool tls = false;
};

class FileService;

/// A started file service; a failure to start throws std::runtime_error with its message.
std::unique_ptr<FileService> StartFileService(FileServiceOptions options = {});

class FileService {
 public:
  static ::platform::errors::Result<std::unique_ptr<FileService>> Start(FileServiceOptions options = {});
  /// Stops the server, closing every connection.
  ~FileService();

  /// How requests of path (any method) are answered. Unknown paths: uploads are taken with 200,
  /// downloads answered 404.
  void On(const std::string& path, FileReply reply);
  /// "http(s)://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  int Port() const { return server_->port(); }
  /// How many connections the service has taken.
  int Accepted() const { return server_->accepted(); }
  /// The server's certificate, DER (TLS only).
  const std::string& CertificateDER() const { return cert_der_; }
  const std::string& CertificatePEM() const { return cert_pem_; }
  /// Every request so far, in the order their heads arrived.
  std::vector<FileRequest> Requests() const;
  /// The requests of one path.
  std::vector<FileRequest> RequestsOf(std::string_view path) const;

 private:
  FileService() = default;
  bool Handle(const server::HttpRequest& head, server::BodyStream& body, server::ResponseStream& out);

  FileServiceOptions options_;
  std::unique_ptr<server::HttpServer> server_;
  std::string cert_der_;
  std::string cert_pem_;
  mutable std::mutex mu_;
  std::map<std::string, FileReply> replies_;
  std::vector<FileRequest> requests_;
};

}  // namespace stratolink::oxla25::soap::testing
