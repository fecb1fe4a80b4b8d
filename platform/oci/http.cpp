/*
 * Sends registry requests through libcurl and turns each outcome into a response or an error. Do
 * runs one Once per hop and decides itself whether a redirect may be followed, with which headers
 * and method. Once sets up a pooled handle, and libcurl's callbacks write to a TransferState on
 * its stack: OnHeader collects the head, OnBody passes a 2xx body to the sink or keeps it, OnRead
 * feeds an upload from a file. A callback can only tell libcurl to abort, so it leaves the reason
 * in that state, and Once looks there before it reads libcurl's own code.
 */
#include "platform/oci/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/curl/easy.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/http/status/status.h"

namespace platform::oci {

const errors::Error ErrTransport = errors::New("registry connection failed");
const errors::Error ErrCertificate = errors::New("server certificate not trusted");

namespace {

constexpr size_t kMaxKeptBody = 1 << 20;
constexpr int kMaxRedirects = 10;

/// The host of a request's URL as its errors name it: the URL may be one a registry handed out
/// (a redirect's Location, an upload location, a token realm).
std::string ShownHost(std::string_view url) { return ShownText(UrlHost(url)); }

// Lives for one Once call and is shared by its callbacks; the pointers borrow objects that must
// outlast curl_easy_perform.
struct TransferState {
  const ByteSink* sink = nullptr;
  const std::function<errors::Status(const HttpResponse&)>* on_head = nullptr;
  HttpResponse* response = nullptr;
  CURL* curl = nullptr;
  std::optional<errors::Error> sink_error;
  bool streaming = false;
  bool decided = false;
  FILE* body_file = nullptr;
  const std::string* body_path = nullptr;
  int64_t body_left = 0;
  /// Why the body's file could not give the bytes the request declared.
  std::optional<errors::Error> read_error;
  bool head_ended = false;  ///< the current head's blank line was seen
};

// libcurl calls this once per header line and fails the transfer if the returned count differs
// from what it passed, hence size * n on every path.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    st->response->headers.clear();  // a new response (after 100 Continue)
    st->head_ended = false;
    return size * n;
  }
  // After the head's end come only a chunked body's trailer lines: not the head's.
  if (st->head_ended) return size * n;
  if (line == "\r\n" || line == "\n") st->head_ended = true;
  if (auto field = curl::ParseHeaderField(line))
    st->response->headers.emplace_back(gocompat::ToLower(field->name), std::string(field->value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  size_t len = size * n;
  // Decided once, at the first body bytes, when the status is known. A redirect or error answer is
  // not 2xx, so its body stays out of the sink and is kept in the response.
  if (!st->decided) {
    long code = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
    st->streaming = st->sink && code >= 200 && code < 300;
    st->decided = true;
    if (st->streaming && st->on_head && *st->on_head) {
      st->response->status = code;
      if (auto s = (*st->on_head)(*st->response); !s) {
        st->sink_error = s.error();
        // Returning 0 for a non-empty chunk makes libcurl end with a write error; Once then
        // reports sink_error instead.
        return 0;
      }
    }
  }
  if (st->streaming) {
    auto s = (*st->sink)(std::string_view(data, len));
    if (!s) {
      st->sink_error = s.error();
      return 0;
    }
    return len;
  }
  std::string& body = st->response->body;
  // With 1048570 bytes kept, a chunk of 100 adds 6. The full length is still returned, since a
  // smaller count would abort the transfer.
  if (body.size() < kMaxKeptBody) body.append(data, std::min(len, kMaxKeptBody - body.size()));
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  // Caps the read at the declared range, as the file may go on after it. For 100000 bytes and a
  // 65536-byte buffer the reads are 65536, 34464 and then 0, which libcurl takes as the end.
  size_t want = std::min<int64_t>(static_cast<int64_t>(size * n), st->body_left);
  if (want == 0) return 0;
  size_t got = fread(buf, 1, want, st->body_file);
  if (got == 0) {
    // The reason, not libcurl's "aborted by callback", is what the request fails with.
    const int err = errno;
    st->read_error =
        ferror(st->body_file)
            ? errors::Errorf("read {}: {}", gocompat::Quote(*st->body_path), std::strerror(err))
            : errors::Errorf("read {}: the file ended {} bytes before the body's end",
                             gocompat::Quote(*st->body_path), st->body_left);
    return CURL_READFUNC_ABORT;
  }
  st->body_left -= static_cast<int64_t>(got);
  return got;
}

// Runs on the TLS context libcurl has prepared, so these certificates join the roots already in
// its store rather than replace them.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  if (pem->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    // The store holds its own reference, so only the one from PEM_read_bio_X509 is dropped.
    X509_free(cert);
  }
  // The loop ends when no further certificate can be read, which leaves an error in OpenSSL's
  // queue; left there, a later TLS call on this thread could take it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  std::string n = gocompat::ToLower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::string n = gocompat::ToLower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == n) out.push_back(v);
  return out;
}

std::string ShownText(std::string_view text) {
  return gocompat::QuoteIfUnprintable(text, kMaxShownText);
}

std::string UrlScheme(std::string_view url) {
  size_t p = url.find("://");
  return p == std::string_view::npos ? std::string() : gocompat::ToLower(url.substr(0, p));
}

std::string UrlHost(std::string_view url) {
  size_t p = url.find("://");
  if (p != std::string_view::npos) url = url.substr(p + 3);
  size_t end = url.find_first_of("/?#");
  std::string_view host = url.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return gocompat::ToLower(host);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 0x7F positive for isalnum and the shifts. A space becomes
  // "%20", and "a/b" becomes "a%2Fb".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

CurlTransport::CurlTransport(TransportOptions options) : options_(std::move(options)) {
  curl::GlobalInit();
  for (const auto& f : options_.ca_files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    extra_roots_ += ss.str();
    // Keeps a file without a final newline from running its END line into the next file's BEGIN
    // line.
    extra_roots_ += '\n';
  }
}

CurlTransport::~CurlTransport() = default;

// Works on a copy, whose URL, method and headers change from hop to hop. An answer without a
// redirect target, including a 3xx with no Location, is returned as it is.
errors::Result<HttpResponse> CurlTransport::Do(const HttpRequest& request, const ByteSink* sink) {
  HttpRequest req = request;
  for (int hop = 0;; ++hop) {
    std::string redirect;
    auto resp = Once(req, sink, &redirect);
    if (!resp || redirect.empty()) return resp;
    // Hops 0 to 9 may each follow a redirect, so at most 11 requests go out; a redirect in the
    // eleventh answer is an error.
    if (hop >= kMaxRedirects)
      return errors::Fail(errors::Errorf("{} {}: stopped after {} redirects", req.method,
                                         ShownHost(req.url), kMaxRedirects));
    std::string scheme = UrlScheme(redirect), host = UrlHost(redirect);
    if (scheme != "https" && scheme != "http")
      return errors::Fail(errors::Errorf("{} {}: redirect to unsupported scheme {}", req.method,
                                         ShownHost(req.url),
                                         gocompat::Quote(scheme, kMaxShownText)));
    // Asked only when leaving HTTPS; a hop from HTTP to HTTP needs no permission. With no
    // plain_http_allowed callback the downgrade is refused.
    if (scheme == "http" && UrlScheme(req.url) == "https" &&
        !(options_.plain_http_allowed && options_.plain_http_allowed(host)))
      return errors::Fail(errors::Errorf("{} {}: refusing redirect from HTTPS to plain HTTP on {}",
                                         req.method, ShownHost(req.url), ShownText(host)));
    // The port counts, so the same name on another port is another host. The header is erased from
    // the copy, so a later hop back to the first host does not carry it either.
    if (host != UrlHost(req.url)) {
      // Credentials are for the registry only, never for the storage it redirects to.
      std::erase_if(req.headers, [](const auto& h) { return gocompat::ToLower(h.first) == "authorization"; });
    }
    // Other redirect codes repeat the method and the body. Once reopens body_file at body_offset,
    // so a file body is sent from its start each time.
    if (resp->status == 303 && req.method != "HEAD") {
      // A push sent on as a GET would take what the other place serves for its answer, with
      // nothing stored.
      if (!req.body.empty() || !req.body_file.empty())
        return errors::Fail(errors::Errorf("{} {}: a request with a body is not redirected (303)",
                                           req.method, ShownHost(req.url)));
      req.method = "GET";
    }
    req.url = redirect;
  }
}

errors::Result<HttpResponse> CurlTransport::Once(const HttpRequest& req, const ByteSink* sink,
                                                 std::string* redirect) {
  if (req.stop)
    if (auto st = req.stop(); !st)
      return errors::Fail(errors::Errorf("{} {}: {}: {}", req.method, ShownHost(req.url), ErrTransport, st.error()));
  CURL* curl = handles_.Take();
  if (!curl) return errors::Fail(errors::New("http: cannot create a transfer handle"));
  HttpResponse resp;
  resp.url = req.url;
  TransferState st;
  st.sink = sink;
  st.on_head = &req.on_head;
  st.response = &resp;
  st.curl = curl;

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Do must see each redirect itself to apply its checks.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Every request ends: a small exchange by its deadline, the body included, whatever pace the
  // server keeps; every one, bulk ones above all, once the server falls below the pace.
  const std::chrono::milliseconds deadline =
      options_.request_timeout > std::chrono::milliseconds::zero() ? options_.request_timeout : kDefaultRequestTimeout;
  if (!req.bulk) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  std::optional<errors::Error> stopped;
  std::function<bool()> stop;
  if (req.stop)
    stop = [&] {
      if (auto st = req.stop(); !st) stopped = st.error();
      return stopped.has_value();
    };
  curl::PaceGuard pace(curl, options_.pace, handles_.SocketsOf(curl), std::move(stop));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_roots_);
  if (req.insecure_tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // libcurl does not copy this list: it has to live until curl_easy_perform returns, and it is
  // freed on both ways out.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip on uploads.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body_file.empty()) {
      st.body_file = fopen(req.body_file.c_str(), "rb");
      if (!st.body_file || fseeko(st.body_file, req.body_offset, SEEK_SET) != 0) {
        if (st.body_file) fclose(st.body_file);
        curl_slist_free_all(headers);
        handles_.Put(curl);
        return errors::Fail(
            errors::Errorf("{}: cannot read {}", req.method, gocompat::Quote(req.body_file)));
      }
      st.body_path = &req.body_file;
      st.body_left = req.body_length;
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, &st);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_length));
    } else {
      // libcurl keeps the pointer, not a copy, so req.body must stay unchanged during the
      // transfer. An empty body sends a Content-Length of 0.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(curl);
  if (st.body_file) fclose(st.body_file);
  curl_slist_free_all(headers);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_off_t connected_us = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
  if (rc == CURLE_OK && resp.status >= 300 && resp.status < 400) {
    char* loc = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc);
    // The URL is already absolute, and its memory belongs to the handle, so it is copied before
    // Put.
    if (loc) *redirect = loc;
  }
  handles_.Put(curl);

  // The order matters: an aborting callback reaches libcurl as a generic failure, so recorded
  // reasons come before rc. The sink's error is returned without a prefix, as the caller's own.
  if (st.sink_error) return errors::Fail(*st.sink_error);
  if (stopped)
    return errors::Fail(errors::Errorf("{} {}: {}: {}", req.method, ShownHost(req.url), ErrTransport, *stopped));
  if (st.read_error)
    return errors::Fail(
        errors::Errorf("{} {}: {}", req.method, ShownHost(req.url), *st.read_error));
  if (pace.Tripped())
    return errors::Fail(errors::Errorf("{} {}: {}: {}", req.method, ShownHost(req.url),
                                       ErrTransport, pace.Message()));
  // A time-out before any connection was made is not blamed on the deadline; it falls to the last
  // case, with libcurl's text.
  if (rc == CURLE_OPERATION_TIMEDOUT && !req.bulk && connected_us > 0)
    return errors::Fail(errors::Errorf("{} {}: {}: the request did not end within {}", req.method,
                                       ShownHost(req.url), ErrTransport,
                                       curl::DurationText(deadline)));
  if (rc == CURLE_PEER_FAILED_VERIFICATION)
    return errors::Fail(errors::Errorf("{} {}: {}: {}: {}", req.method, ShownHost(req.url),
                                       ErrTransport, ErrCertificate, curl::ErrorText(rc)));
  if (rc != CURLE_OK)
    return errors::Fail(errors::Errorf("{} {}: {}: {}", req.method, ShownHost(req.url),
                                       ErrTransport, curl::ErrorText(rc, nullptr, st.head_ended)));
  return resp;
}

std::string_view StatusText(long status) { return http::status::Text(int(status)); }

std::string StatusLine(long status) {
  std::string line = std::to_string(status);
  // An empty phrase adds no trailing space.
  if (auto text = StatusText(status); !text.empty()) line.append(" ").append(text);
  return line;
}

}  // namespace platform::oci
