/*
 * Runs an HTTP or HTTPS service for testing uploads and downloads, on a local port and, if asked,
 * on a unix socket as well. Handle takes each request through logging, the datastore and ticket
 * checks for paths under /folder, reading the body, storing a PUT, and an answer from a stored
 * file, a made content or a scripted reply. A scripted reply can also cut, stall or slow the
 * transfer. Content computes its bytes from a seed at any offset, so a large file takes no memory.
 * mu_ guards files, replies and log; the destructor frees stalled handlers before it stops the
 * servers.
 */
#include "stratolink/oxla25/soap/testing/files.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <algorithm>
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
  // Needs only the seed and the index, no earlier word, so a fill can begin anywhere. The unsigned
  // arithmetic is meant to wrap.
  std::uint64_t z = seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// 262144 bytes, the size of one step when digesting, receiving and sending.
constexpr std::size_t kPiece = std::size_t{256} << 10;

/// What a download serves: stored bytes (a snapshot) or a made content.
struct Source {
  // Shared ownership keeps these bytes alive when the file is replaced or removed during the
  // download. content is a plain pointer into the reply that Handle holds, good only for that
  // call.
  std::shared_ptr<const std::string> stored;
  const Content* content = nullptr;

  explicit operator bool() const { return stored || content; }
  // Needs a source that tests true; with neither member set, content is null.
  std::uint64_t Size() const { return stored ? stored->size() : content->size; }
  void Fill(std::uint64_t at, char* buf, std::size_t n) const {
    if (stored)
      std::memcpy(buf, stored->data() + at, n);
    else
      content->Fill(at, buf, n);
  }
};

/// A "Range" header's single byte range against a body of total bytes.
struct Asked {
  /// The header names one range this service answers; otherwise the whole body goes.
  bool use = false;
  // When use is true and this is false, the answer is 416. first and last have a meaning only when
  // both are true.
  bool satisfiable = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Takes digits only and the whole text: a sign, trailing characters or a value beyond 64 bits
// gives none.
std::optional<std::uint64_t> Number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A header that cannot be read leaves use false and is thereby ignored, while a readable range
// outside the body sets use without satisfiable.
Asked ParseRange(std::string_view value, std::uint64_t total) {
  namespace gs = ::platform::gocompat;
  Asked a;
  value = gs::TrimSpace(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !gs::EqualFold(value.substr(0, kUnit.size()), kUnit)) return a;
  const std::string_view spec = gs::TrimSpace(value.substr(kUnit.size()));
  const std::size_t dash = spec.find('-');
  // Several ranges, told by the comma, are treated as no range at all.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return a;
  const std::string_view from = gs::TrimSpace(spec.substr(0, dash));
  const std::string_view to = gs::TrimSpace(spec.substr(dash + 1));
  // The suffix form asks for the last bytes. Of 1000 bytes, "bytes=-300" gives 700 to 999, and
  // "bytes=-5000" is cut to the total and gives 0 to 999. A count of 0 cannot be satisfied.
  if (from.empty()) {
    auto n = Number(to);
    if (!n) return a;
    a.use = true;
    if (*n == 0 || total == 0) return a;
    a.satisfiable = true;
    a.first = total - std::min(*n, total);
    a.last = total - 1;
    return a;
  }
  auto first = Number(from);
  if (!first) return a;
  std::uint64_t last = total == 0 ? 0 : total - 1;
  if (!to.empty()) {
    auto l = Number(to);
    // Compares the end as it was asked, before it is cut to the body. For 1000 bytes, 5-2 makes
    // the header ignored, but 1500-1600 goes on and turns out unsatisfiable.
    if (!l || *l < *first) return a;
    // An end past the body is cut: 100-5000 of 1000 bytes gives 100 to 999.
    last = std::min(last, *l);
  }
  a.use = true;
  if (*first >= total) return a;
  a.satisfiable = true;
  a.first = *first;
  a.last = last;
  return a;
}

/// "/hgw/<host>/rest" → {host, "/rest"}; any other path names itself.
std::pair<std::string, std::string> GatewayFile(const std::string& path) {
  constexpr std::string_view kGateway = "/hgw/";
  if (!path.starts_with(kGateway)) return {"", path};
  const std::size_t slash = path.find('/', kGateway.size());
  // Without a slash after the host, or with an empty host, the path is taken as an ordinary one.
  if (slash == std::string::npos || slash == kGateway.size()) return {"", path};
  return {path.substr(kGateway.size(), slash - kGateway.size()), path.substr(slash)};
}

// The second test includes the slash, so "/folders" is not under the folder and escapes its
// checks.
bool UnderFolder(std::string_view file) { return file == "/folder" || file.starts_with("/folder/"); }

errors::Result<std::string> DerOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The BIO reads from pem's own memory and is no longer needed once the certificate is parsed, so
  // it is freed before the result is tested.
  BIO_free(bio);
  if (!cert) return errors::Fail(server::SslError("server certificate"));
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself; it must be released with OPENSSL_free once
  // copied.
  int len = i2d_X509(cert, &p);
  X509_free(cert);
  if (len <= 0) return errors::Fail(server::SslError("server certificate"));
  std::string der(reinterpret_cast<char*>(p), std::size_t(len));
  OPENSSL_free(p);
  return der;
}

}  // namespace

// The range asked for must lie within size. The tail takes the place of the last bytes and does
// not add to the size.
void Content::Fill(std::uint64_t offset, char* buf, std::size_t n) const {
  // Of a tail longer than the whole content only the last size bytes count.
  const std::uint64_t kept = std::min<std::uint64_t>(tail.size(), size);
  const std::uint64_t tail_at = size - kept;
  // With size 100 and a tail of 10, tail_at is 90. Filling 10 bytes from 85 gives from 90 and head
  // 5: the tail's first 5 bytes go to buf + 5, and n drops to 5 for the made bytes 85 to 89.
  if (offset + n > tail_at) {
    // The part from the tail on, copied from its end; what comes before it is made below.
    const std::uint64_t from = std::max(offset, tail_at);
    const std::size_t head = std::size_t(from - offset);
    std::memcpy(buf + head, tail.data() + (tail.size() - kept) + (from - tail_at), n - head);
    n = head;
  }
  // Seed 0 stands for a content of zero bytes before the tail.
  if (seed == 0) {
    std::memset(buf, 0, n);
    return;
  }
  // Offset 13 gives index 1 and skip 5: the first round copies bytes 5 to 7 of word 1, and later
  // rounds start at whole words. A slice is therefore equal to the same part of a full fill, which
  // range answers depend on.
  std::uint64_t index = offset / 8;
  std::size_t skip = std::size_t(offset % 8);
  while (n > 0) {
    const std::uint64_t w = Word(seed, index++);
    char bytes[8];
    // Takes the word in the machine's own byte order, so contents and digests agree between
    // machines of the same order.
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
  // One buffer is refilled for each step, so the digest of a huge content needs no more memory
  // than this.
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
  // Unlike Digest, this holds the whole content in memory.
  std::string out(std::size_t(size), '\0');
  Fill(0, out.data(), out.size());
  return out;
}

std::string DigestOf(std::string_view data) { return ::platform::oci::DigestOf(data).hex; }

// Returns the first line of that name, ignoring case. An absent header and an empty one both give
// an empty string; Values tells them apart.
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

// Searches the Cookie lines in order and returns the first match. Cookie names are compared with
// case, unlike header names.
std::optional<std::string> FileRequest::Cookie(std::string_view name) const {
  namespace gs = ::platform::gocompat;
  for (const std::string& field : Values("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = gs::TrimSpace(rest.substr(0, semi));
      // Moves on before the tests below, so that their continue cannot meet the same pair again.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || gs::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = gs::TrimSpace(pair.substr(eq + 1));
      // The length test keeps a lone quote, which is front and back at once, from being cut twice.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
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
  // Captures the bare address, which stays the same when the unique_ptr is moved. The servers must
  // therefore be stopped before the object goes, as the destructor does.
  auto handler = [p = f.get()](bool unix) {
    return server::StreamHandler(
        [p, unix](const server::HttpRequest& head, server::BodyStream& body, server::ResponseStream& out) {
          return p->Handle(head, body, out, unix);
        });
  };
  auto srv = server::HttpServer::Start(so, handler(false));
  if (!srv) return errors::Fail(srv.error());
  f->server_ = std::move(*srv);
  if (!options.unix_socket.empty()) {
    // Gets only the socket's path; the TLS settings above belong to the server on the port.
    auto on_socket = server::HttpServer::Start(server::HttpServerOptions{.unix_socket = options.unix_socket}, handler(true));
    // Returning here destroys f, and its destructor stops the server that is already running.
    if (!on_socket) return errors::Fail(on_socket.error());
    f->unix_server_ = std::move(*on_socket);
  }
  return f;
}

FileService::~FileService() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a handler cannot miss it between testing and sleeping. It comes
    // before the stops because a stalled handler ends only through this flag.
    stopping_ = true;
  }
  stop_.notify_all();
  // Either server may be null when Start gave up early or no socket was asked for.
  if (server_) server_->Stop();
  if (unix_server_) unix_server_->Stop();
}

// Blocks until the service is destroyed; nothing else ends a stall.
void FileService::Stall() {
  std::unique_lock lock(mu_);
  stop_.wait(lock, [&] { return stopping_; });
}

// True when the full time has passed, false when the service is ending and the handler should give
// up.
bool FileService::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_.wait_for(lock, d, [&] { return stopping_; });
}

// The reply stays for later requests too, until it is replaced or removed. Handle works on a copy,
// so a request under way keeps the one it found.
void FileService::On(const std::string& path, FileReply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void FileService::Store(const std::string& path, std::string bytes) {
  auto next = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mu_);
  stored_[path] = std::move(next);
}

void FileService::Append(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(mu_);
  // A new path gets a null pointer here, which the next step reads as an empty file.
  auto& at = stored_[path];
  // A new string, so that downloads in flight keep the one they started on.
  auto next = std::make_shared<std::string>(at ? *at : std::string());
  next->append(bytes);
  at = std::move(next);
}

void FileService::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  stored_.erase(path);
  replies_.erase(path);
}

std::optional<std::string> FileService::Stored(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(path);
  if (it == stored_.end()) return std::nullopt;
  return *it->second;
}

// Once one datastore is known, requests under /folder have to name a known one; before that
// CheckDatastore lets them pass.
void FileService::AddDatastore(std::string dc_path, std::string ds_name) {
  std::lock_guard lock(mu_);
  datastores_.emplace_back(std::move(dc_path), std::move(ds_name));
}

server::Serving FileService::RequireTicket(TicketCheck valid) {
  auto slot = std::make_shared<TicketSlot>(std::move(valid));
  std::lock_guard lock(mu_);
  // Replaces an earlier check. A request under way keeps the slot it copied under the lock.
  ticket_check_ = slot;
  return server::Serving(std::move(slot));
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
  // Matches the path as sent or without its gateway part, so "/folder/a" also finds a request for
  // "/hgw/h1/folder/a". Requests() returns a copy, so its entries can be moved from.
  for (auto& r : Requests())
    if (r.path == path || r.file == path) out.push_back(std::move(r));
  return out;
}

// Returns the status to refuse with, or 0 to go on. The caller must hold mu_.
int FileService::CheckDatastore(const server::HttpRequest& head) const {
  if (datastores_.empty()) return 0;
  const std::string* dc = nullptr;
  const std::string* ds = nullptr;
  for (const auto& [k, v] : head.query) {
    // The first value of a repeated parameter counts.
    if (k == "dcPath" && !dc) dc = &v;
    if (k == "dsName" && !ds) ds = &v;
  }
  if (!ds || ds->empty()) return 400;
  // Without dcPath the datastore's name alone decides; with it, both must belong to the same
  // entry.
  for (const auto& [dc_path, ds_name] : datastores_)
    if (ds_name == *ds && (!dc || dc_path == *dc)) return 0;
  return 404;
}

bool FileService::Handle(const server::HttpRequest& head, server::BodyStream& body, server::ResponseStream& out,
                         bool unix) {
  FileRequest seen;
  seen.line = head.head.substr(0, head.head.find("\r\n"));
  seen.method = head.method;
  seen.path = head.path;
  std::tie(seen.gateway_host, seen.file) = GatewayFile(head.path);
  seen.raw_query = head.raw_query;
  seen.range = head.Header("range");
  seen.unix_socket = unix;
  seen.header_lines = head.header_lines;
  seen.connection = head.connection;
  seen.chunked = head.chunked;
  seen.at = std::chrono::system_clock::now();
  if (std::string cl = head.Header("content-length"); !cl.empty()) seen.declared_length = std::strtoull(cl.c_str(), nullptr, 10);
  const bool folder = UnderFolder(seen.file);
  FileReply reply;
  Source source;
  int refused = 0;
  std::size_t index = 0;
  std::shared_ptr<TicketSlot> ticket_check;
  {
    std::lock_guard lock(mu_);
    // Looked up without the gateway part, so a file has the same bytes and reply through a gateway
    // and directly.
    if (auto it = replies_.find(seen.file); it != replies_.end()) reply = it->second;
    if (auto it = stored_.find(seen.file); it != stored_.end()) source.stored = it->second;
    if (folder) refused = CheckDatastore(head);
    if (folder) ticket_check = ticket_check_;
    // The entry is logged before the body is read, so a test can see a request still in progress.
    // Later updates use this index, which stays right as long as requests_ only grows.
    index = requests_.size();
    requests_.push_back(seen);
  }
  if (!refused && ticket_check) {
    // Checked outside the lock: the check may ask another stand-in.
    const auto ticket = seen.Cookie(kTicketCookie);
    // A missing cookie, a check that gives no result and a check that says no all end in 403.
    if (!ticket || !ticket_check->Call(seen, *ticket).value_or(false)) refused = 403;
  }
  // Stored bytes win over the reply's made content. The pointer is into the local copy of the
  // reply.
  if (!source.stored && reply.content) source.content = &*reply.content;
  auto note = [&] {
    std::lock_guard lock(mu_);
    requests_[index] = seen;
  };
  // Runs for each piece sent, so it writes the counter alone instead of copying the whole entry.
  auto note_sent = [&] {
    std::lock_guard lock(mu_);
    requests_[index].sent = seen.sent;
  };

  // The request's body: counted and digested; kept only when it is to become a file.
  const bool store = folder && !refused && head.method == "PUT";
  std::string kept;
  bool too_big = false;
  ::platform::oci::Digester digest;
  std::string piece(kPiece, '\0');
  for (;;) {
    std::size_t want = piece.size();
    // A negative value switches the cut off. With 10 set, want is capped so that exactly 10 bytes
    // are read. The loop then ends before it sees the body's end, so even a body of 10 bytes
    // counts as incomplete.
    if (reply.drop_upload_after >= 0) {
      if (seen.received >= std::uint64_t(reply.drop_upload_after)) break;
      want = std::size_t(std::min<std::uint64_t>(want, std::uint64_t(reply.drop_upload_after) - seen.received));
    }
    if (reply.stall_upload_after >= 0) {
      if (seen.received >= std::uint64_t(reply.stall_upload_after)) {
        // Logged before the stall, so that a test can read the received count while the handler
        // hangs.
        note();
        Stall();
        return false;
      }
      want = std::size_t(std::min<std::uint64_t>(want, std::uint64_t(reply.stall_upload_after) - seen.received));
    }
    if (reply.drip_upload.count() > 0) {
      if (!Pause(reply.drip_upload)) return false;
      // One byte for each pause.
      want = 1;
    }
    long n = body.Read(piece.data(), want);
    if (n < 0) break;
    if (n == 0) {
      seen.body_complete = true;
      break;
    }
    const std::string_view got(piece.data(), std::size_t(n));
    digest.Update(got);
    seen.received += std::uint64_t(n);
    if (store && !too_big) {
      // Past the limit the kept bytes are freed at once, but counting and digesting go on to the
      // end of the body.
      too_big = seen.received > options_.keep_upload_limit;
      if (too_big)
        std::string().swap(kept);
      else
        kept.append(got);
    }
  }
  seen.received_digest = digest.Finish().hex;
  note();
  // A body that was cut gets no answer, and nothing is stored; the log already has what came in.
  if (!seen.body_complete) return false;
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);

  const bool download = head.method == "GET" || head.method == "HEAD";
  // A refusal comes before the scripted status, and that before the default: 404 for a download
  // without a source, otherwise 200.
  int status = refused ? refused : reply.status;
  if (status == 0) status = download && !source ? 404 : 200;
  // Only a success stores the upload: a PUT with a scripted 500 leaves the file as it was.
  if (store && status >= 200 && status < 300) {
    std::lock_guard lock(mu_);
    // An upload too large to keep removes the file, so that older bytes do not pass for the new
    // ones.
    if (too_big)
      stored_.erase(seen.file);
    else
      stored_[seen.file] = std::make_shared<const std::string>(std::move(kept));
  }

  // What goes: the source's bytes [first, first + count), or a short text.
  const bool with_content = download && source && !refused;
  std::uint64_t first = 0;
  std::uint64_t count = with_content ? source.Size() : 0;
  auto headers = reply.headers;
  // A reply with a Content-Range of its own keeps that header and its status; only the bytes are
  // still chosen by the request.
  const bool own_range = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return ::platform::gocompat::EqualFold(h.first, "Content-Range");
  });
  bool unsatisfiable = false;
  // A scripted status such as 500 sends its content whole, whatever range was asked.
  if (with_content && !reply.no_ranges && (status == 200 || own_range)) {
    const std::uint64_t total = source.Size();
    Asked asked = ParseRange(seen.range, total);
    if (reply.range_limit > 0 && head.method == "GET" && !own_range &&
        (!asked.use || asked.satisfiable) && total > 0) {
      // In parts: from where it was asked to start, at most the limit.
      if (!asked.use)
        asked = Asked{.use = true, .satisfiable = true, .first = 0, .last = total - 1};
      // With 1000 bytes and a limit of 100, a GET without a range gets 0 to 99, and "bytes=500-"
      // gets 500 to 599, each as a 206.
      asked.last = std::min(asked.last, asked.first + reply.range_limit - 1);
    }
    if (asked.use && asked.satisfiable) {
      first = asked.first;
      count = asked.last - asked.first + 1;
    }
    if (own_range) {
      if (reply.status == 0) status = 206;
    } else if (asked.use && asked.satisfiable) {
      status = 206;
      seen.content_range = fmt::format("bytes {}-{}/{}", asked.first, asked.last, total);
      headers.emplace_back("Content-Range", seen.content_range);
    } else if (asked.use) {
      status = 416;
      unsatisfiable = true;
      count = 0;
      seen.content_range = fmt::format("bytes */{}", total);
      headers.emplace_back("Content-Range", seen.content_range);
    }
  }
  if (own_range)
    for (const auto& [k, v] : headers)
      if (::platform::gocompat::EqualFold(k, "Content-Range")) seen.content_range = v;
  seen.status = status;
  // Logged before the head goes out, so a client that has the answer finds its status in the log.
  note();

  const bool keep = out.KeepAlive();
  bool bytes = with_content && !unsatisfiable;
  std::string text = bytes ? std::string() : reply.body;
  // Compresses the chosen range, not the whole file, so a Content-Range counts plain bytes. The
  // result is then sent like a short text, with the compressed size as its length.
  if (bytes && reply.gzip) {
    std::string plain(std::size_t(count), '\0');
    source.Fill(first, plain.data(), plain.size());
    text = server::Gzip(plain);
    headers.emplace_back("Content-Encoding", "gzip");
    bytes = false;
  }
  if (!bytes && text.empty() && !unsatisfiable) {
    if (status == 404) text = "not found\n";
    if (status == 400) text = "dsName is missing\n";
    // Only for a ticket refusal; a scripted 403 without a body stays empty.
    if (status == 403 && refused) text = "no valid ticket\n";
  }
  // Stays at -1 for a chunked reply, where no size is given ahead.
  std::int64_t length = -1;
  if (!reply.chunked) length = bytes ? std::int64_t(count) : std::int64_t(text.size());
  const bool own_type = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return ::platform::gocompat::EqualFold(h.first, "Content-Type");
  });
  if (!own_type)
    headers.emplace(headers.begin(), "Content-Type",
                    bytes || reply.gzip ? "application/octet-stream" : "text/plain");
  if (with_content) headers.emplace_back("Accept-Ranges", "bytes");
  // At a crawl: what the answer writes goes through out a byte at a time, past its threshold.
  bool head_went = false;
  std::int64_t body_went = 0;
  server::ResponseStream crawl(
      [&](std::string_view data) {
        // The first write is taken for the head, so WriteHead must pass it on in one piece. With
        // drip_after at 0 or more the head goes at full speed; below 0 it drips as well.
        const bool is_head = !head_went;
        head_went = true;
        if (is_head && reply.drip_after >= 0) return out.WriteRaw(data);
        // With drip_after at 10 and a first body piece of 25 bytes, 10 go at once and the other 15
        // singly, each after a pause.
        if (!is_head && body_went < reply.drip_after) {
          const std::size_t k = std::size_t(
              std::min<std::int64_t>(std::int64_t(data.size()), reply.drip_after - body_went));
          body_went += std::int64_t(k);
          if (!out.WriteRaw(data.substr(0, k))) return false;
          data.remove_prefix(k);
        }
        for (char c : data) {
          if (!Pause(reply.drip) || !out.WriteRaw(std::string_view(&c, 1))) return false;
          ++body_went;
        }
        return true;
      },
      keep, head.method == "HEAD");
  server::ResponseStream& w = reply.drip.count() > 0 ? crawl : out;
  if (!w.WriteHead(status, reply.reason, headers, length)) return false;
  // The head carries the length a GET of the same range would have, unless range_limit shortens
  // that GET; no body follows.
  if (head.method == "HEAD") return keep;
  auto send = [&](const char* data, std::size_t n) {
    if (reply.drop_after >= 0) {
      // Measured over the whole body, not per piece: with drop_after at 10 and 4 bytes sent, 6 may
      // still go.
      const std::uint64_t room = std::uint64_t(reply.drop_after) > seen.sent ? std::uint64_t(reply.drop_after) - seen.sent : 0;
      n = std::size_t(std::min<std::uint64_t>(n, room));
    }
    // Past the stall's bytes: what is left of them goes, then nothing more.
    bool stall = false;
    if (reply.stall_after >= 0) {
      const std::uint64_t room = std::uint64_t(reply.stall_after) > seen.sent ? std::uint64_t(reply.stall_after) - seen.sent : 0;
      // True only when the piece goes past the limit, so a body of exactly stall_after bytes is
      // sent without a stall. n may already be reduced by drop_after.
      stall = n > room;
      n = std::size_t(std::min<std::uint64_t>(n, room));
    }
    if (n == 0) {
      if (stall) Stall();
      return false;
    }
    // Counted in the log before the bytes go, so that a client that has read them all finds
    // them counted; taken back when the write fails.
    seen.sent += n;
    note_sent();
    if (!w.Write(std::string_view(data, n))) {
      seen.sent -= n;
      note_sent();
      return false;
    }
    if (stall) {
      Stall();
      return false;
    }
    return true;
  };
  bool whole = true;
  if (bytes) {
    for (std::uint64_t at = 0; at < count && whole;) {
      const std::size_t k = std::size_t(std::min<std::uint64_t>(piece.size(), count - at));
      // Offsets in the source start at first, the beginning of the range, while at counts from 0.
      source.Fill(first + at, piece.data(), k);
      whole = send(piece.data(), k);
      at += k;
    }
  } else if (!text.empty()) {
    whole = send(text.data(), text.size());
  }
  // The body is closed only when each send succeeded.
  if (whole) whole = w.End();
  note();
  // True only when the answer went out whole and the connection may be kept.
  return whole && keep;
}

}  // namespace stratolink::oxla25::soap::testing
