#pragma once
// A stand-in of the platform's file service on 127.0.0.1 for tests: it takes uploads (PUT, POST)
// and serves downloads (GET, HEAD, with byte ranges) with any status, plain or over TLS with a
// self-signed certificate, and optionally also on a Unix-domain socket as the host gateway does.
// Bodies stream both ways: what a client uploads is counted and digested as it arrives, and what
// it downloads is made on the fly from a seed, or comes from files stored by the test (or by a
// small PUT under "/folder/"), which may change while requests are in flight. It keeps every
// request (head, range, body size and digest, answer) for tests to inspect.
//
//   auto files = testing::StartFileService({.tls = true});
//   files->On("/disk-0.vmdk", {.content = testing::Content{.size = 1 << 20, .seed = 7}});
//   files->Store("/folder/vm1/vm1.log", "line 1\n");
//   files->Append("/folder/vm1/vm1.log", "line 2\n");
//   ... download files->URL("/disk-0.vmdk") ...
//   EXPECT_EQ(files->Requests()[0].sent, 1u << 20);
//
// Ranges: "bytes=a-", "bytes=a-b" and "bytes=-n" of a path with content give 206 with
// "Content-Range: bytes a-b/total"; one that starts at or past the end gives 416 with
// "Content-Range: bytes */total"; anything else (several ranges, bad syntax) is ignored and the
// whole body goes with 200. A reply whose own headers carry "Content-Range" is sent as given,
// with the asked range's bytes (or the whole body) and its status (206 when unset); one with its
// own "Content-Type" keeps it.
//
// Datastores: "/folder/..." and the gateway's "/hgw/<host>/folder/..." are the same files. Once a
// datastore is declared (AddDatastore), a "/folder/" request without "dsName" gets 400 and one
// whose "dsName" (with "dcPath", when sent) is not declared gets 404; before that any is taken.
// A path is refused with On(path, {.status = 403}); every "/folder/" request without a valid
// service ticket once RequireTicket is set.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "platform/testing/server/serving.h"

namespace stratolink::oxla25::soap::testing {

namespace server = ::platform::testing::server;

/// Bytes made from a seed: the same seed and size give the same bytes, and any part of them can
/// be made without the rest. Seed 0 gives zeros. A tail, when given, is the last bytes (a log's
/// lines after a sparse start, say); the size counts it, and a smaller size keeps its end.
struct Content {
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  std::string tail = {};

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
  /// The body goes chunked, without a declared length (ranges still apply).
  bool chunked = false;
  /// "Range" is ignored: the whole body goes with 200, as from a server without ranges.
  bool no_ranges = false;
  /// The connection is closed after this many body bytes of the answer, while its head declared
  /// them all; -1: never.
  std::int64_t drop_after = -1;
  /// The connection is closed without an answer once this many bytes of the request's body were
  /// read; -1: the body is read to its end.
  std::int64_t drop_upload_after = -1;
  /// After this many body bytes of the answer (its head declaring them all), or of the request's
  /// body read, nothing more is sent or read until the service stops: a stalled server; -1: never.
  std::int64_t stall_after = -1;
  std::int64_t stall_upload_after = -1;
  /// The bytes of the answer (a range's, or the whole content's) go gzip-compressed, with
  /// "Content-Encoding: gzip", whatever the request asked for (a small content only).
  bool gzip = false;
  /// The answer waits this long after the body was read.
  std::chrono::milliseconds delay{0};
  /// A server at a crawl: once drip_after bytes of the answer's body went (-1: from its head's
  /// first byte on), one byte every drip interval; and one byte of the request's body read every
  /// drip_upload interval. Zero: none.
  std::chrono::milliseconds drip{0};
  std::int64_t drip_after = 0;
  std::chrono::milliseconds drip_upload{0};
  /// Above zero: the answer to a GET of content covers at most this many bytes from where it was
  /// asked to start (a request without "Range" too), with 206 and its "Content-Range": a server
  /// that answers a range in parts.
  std::uint64_t range_limit = 0;
};

/// One request as the file service saw it.
struct FileRequest {
  /// The request line as sent, without its CRLF.
  std::string line;
  std::string method;
  /// As sent (decoded, without the query).
  std::string path;
  /// The file it names: the path, with the gateway's "/hgw/<host>" taken off.
  std::string file;
  /// The gateway's host, for a "/hgw/<host>/..." path.
  std::string gateway_host;
  std::string raw_query;
  /// The "Range" header asked; empty when none.
  std::string range;
  /// It came on the Unix-domain socket.
  bool unix_socket = false;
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
  /// The "Content-Range" answered; empty when none.
  std::string content_range;
  /// Bytes of the answer's body written.
  std::uint64_t sent = 0;
  /// When the head arrived.
  std::chrono::system_clock::time_point at;

  /// The first value of a header (any case of its name); empty when absent.
  std::string Header(std::string_view name) const;
  /// Every value of a header, in order.
  std::vector<std::string> Values(std::string_view name) const;
  /// The value of the first cookie of that name in the "Cookie" headers; none when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
};

/// The cookie that carries a service ticket.
inline constexpr std::string_view kTicketCookie = "corvan_cgi_ticket";

struct FileServiceOptions {
  /// Serve over TLS with a certificate that signs itself, for 127.0.0.1 and localhost.
  bool tls = false;
  /// When set, the same files are also served (plain HTTP) on a Unix-domain socket at this path.
  std::string unix_socket = {};
  /// A PUT under "/folder/" of at most this many bytes stores them as the file; a larger one is
  /// only digested, and the file is then gone.
  std::uint64_t keep_upload_limit = std::uint64_t{8} << 20;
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
  /// The file at path becomes bytes (they win over a reply's content), or grows by them; a GET
  /// in flight keeps serving what was there when it started.
  void Store(const std::string& path, std::string bytes);
  void Append(const std::string& path, std::string_view bytes);
  /// The file and any reply of path go: requests then get 404.
  void Remove(const std::string& path);
  /// The stored bytes of path, when there are.
  std::optional<std::string> Stored(const std::string& path) const;
  /// Declares a datastore: from then on "/folder/" requests must name a declared one.
  void AddDatastore(std::string dc_path, std::string ds_name);
  /// From then on a "/folder/" request is served only when it carries a ticket cookie that valid
  /// takes (it is called with the request and the ticket, before the body is read); else 403.
  /// The check is called while the Serving lives, whose end waits for the checks running (see
  /// platform/testing/server/serving.h); once withdrawn, no ticket is valid.
  using TicketCheck = std::function<bool(const FileRequest& request, std::string_view ticket)>;
  server::Serving RequireTicket(TicketCheck valid);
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
  /// The requests of one path (as sent, or the file it names).
  std::vector<FileRequest> RequestsOf(std::string_view path) const;

 private:
  FileService() = default;
  /// Holds the calling connection until the service stops.
  void Stall();
  /// Waits d; false when the service stops meanwhile.
  bool Pause(std::chrono::milliseconds d);
  bool Handle(const server::HttpRequest& head, server::BodyStream& body, server::ResponseStream& out, bool unix);
  /// 0 when a "/folder/" request names a declared datastore (or none are declared), else its status.
  int CheckDatastore(const server::HttpRequest& head) const;

  FileServiceOptions options_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<server::HttpServer> unix_server_;
  std::string cert_der_;
  std::string cert_pem_;
  mutable std::mutex mu_;
  std::map<std::string, FileReply> replies_;
  std::map<std::string, std::shared_ptr<const std::string>> stored_;
  std::vector<std::pair<std::string, std::string>> datastores_;
  using TicketSlot = server::HandlerSlot<bool(const FileRequest&, std::string_view)>;
  std::shared_ptr<TicketSlot> ticket_check_;
  std::vector<FileRequest> requests_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

}  // namespace stratolink::oxla25::soap::testing
