#include "platform/kube/rest_client.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <unordered_set>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/kube/base64.h"
#include "platform/kube/client_config.h"
#include "platform/kube/request_deadline.h"
#include "platform/kube/status_error.h"

namespace platform::kube {

namespace {

using json = nlohmann::json;

/// Connections, TLS sessions and name lookups shared by every client of the process: the
/// clients of one command reach their server over one connection with one handshake. libcurl
/// reuses a connection only for a request of the same server, authorities and client
/// certificate.
CURLSH* SharedCache() {
  static std::mutex locks[CURL_LOCK_DATA_LAST];
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    if (!s) return s;
    curl_lock_function lock = [](CURL*, curl_lock_data data, curl_lock_access, void*) {
      locks[data].lock();
    };
    curl_unlock_function unlock = [](CURL*, curl_lock_data data, void*) { locks[data].unlock(); };
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock);
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      curl_share_setopt(s, CURLSHOPT_SHARE, long(d));
    return s;
  }();
  return share;
}

// `pem` without its private key blocks ("-----BEGIN <type>PRIVATE KEY-----" to the END line of
// that type): an authority is read for its certificates, and libcurl's reader decodes a key too,
// failing the whole authority when the key is encrypted under a cipher the process does not look
// up by name. A block that does not end with its own END line is left to the reader, with all
// that follows it. One pass over the text.
std::string WithoutPrivateKeys(std::string pem) {
  if (pem.find("PRIVATE KEY-----") == std::string::npos) return pem;
  std::string out;
  out.reserve(pem.size());
  size_t at = 0, block = std::string::npos;  // where the key block being dropped starts
  std::string_view type;
  while (at < pem.size()) {
    size_t nl = pem.find('\n', at);
    size_t next = nl == std::string::npos ? pem.size() : nl + 1;
    std::string_view line(pem.data() + at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (block == std::string::npos) {
      if (line.starts_with("-----BEGIN ") && line.ends_with("PRIVATE KEY-----")) {
        block = at;
        type = line.substr(11, line.size() - 16);
      } else {
        out.append(pem, at, next - at);
      }
    } else if (line.starts_with("-----END")) {
      if (line.size() != type.size() + 14 || !line.starts_with("-----END ") || !line.ends_with("-----") ||
          line.substr(9, type.size()) != type)
        break;
      block = std::string::npos;
    }
    at = next;
  }
  if (block != std::string::npos) out.append(pem, block);
  // Nothing but keys is no authority, and no authority would mean the system's: left to the
  // reader, which refuses it.
  return out.find("-----BEGIN ") == std::string::npos ? pem : out;
}

std::string Escape(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.c_str(), int(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

/// Where an answer's body goes, up to kMaxResponseBodyBytes.
struct BodySink {
  std::string* body;
  CURL* handle;
  bool over = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (size * n > kMaxResponseBodyBytes - sink->body->size()) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  // The whole body in one allocation when the head gave its length: a list of some hundred
  // kilobytes would otherwise be copied at every doubling. The length is only a hint (a
  // compressed body grows, a lying server's stops short), and is believed up to the cap.
  if (sink->body->empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && curl_off_t(size * n) < length && uint64_t(length) <= kMaxResponseBodyBytes) {
      // A length the process cannot hold at once (an address-space limit, say) is no reason to
      // fail: the body then grows as it comes.
      try {
        sink->body->reserve(size_t(length));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  sink->body->append(data, size * n);
  return size * n;
}

/// The Content-Type of the answer's last head; lines after that head's end (a chunked body's
/// trailer) are not the head's.
struct HeadSink {
  std::string* content_type;
  bool ended = false;
};

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* head = static_cast<HeadSink*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new answer's head (the final one after an interim 1xx).
  if (line.starts_with("HTTP/")) {
    head->content_type->clear();
    head->ended = false;
    return size * n;
  }
  if (head->ended) return size * n;
  if (line == "\r\n" || line == "\n") head->ended = true;
  auto field = curl::ParseHeaderField(line);
  if (field && gocompat::EqualFold(field->name, "Content-Type"))
    *head->content_type = std::string(field->value);
  return size * n;
}

/// The resource a request is about, for made-up error messages ("pods", "pods/status").
std::string DescribeResource(const std::string& path) {
  // /api/v1/namespaces/ns/pods/name or /apis/g/v/pods
  std::vector<std::string> parts;
  std::stringstream ss(path);
  for (std::string p; std::getline(ss, p, '/');)
    if (!p.empty()) parts.push_back(p);
  size_t i = 0;
  if (i < parts.size() && parts[i] == "api")
    i += 2;
  else if (i < parts.size() && parts[i] == "apis")
    i += 3;
  else
    return "";
  if (i + 1 < parts.size() && parts[i] == "namespaces" && i + 2 < parts.size()) i += 2;
  if (i >= parts.size()) return "";
  std::string out = parts[i];
  if (i + 1 < parts.size()) out += " " + parts[i + 1];
  return out;
}

Request Make(std::string method, std::string path, std::string body = "",
             std::string content_type = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

std::string Verb(const Request& r) {
  if (r.method == "GET") return "get";
  if (r.method == "POST") return "post";
  if (r.method == "PUT") return "put";
  if (r.method == "PATCH") return "patch";
  if (r.method == "DELETE") return "delete";
  return MethodName(r.method);
}

}  // namespace

errors::Result<Request> NewRequest(std::string method, const ResourceRef& ref, std::string body,
                                   std::string content_type) {
  auto path = ResourcePath(ref);
  if (!path) return errors::Fail(path.error());
  return Make(std::move(method), std::move(*path), std::move(body), std::move(content_type));
}

namespace {

/// A request about one object, whose name is required: an empty one would name the collection.
errors::Result<Request> ObjectRequest(std::string method, const ResourceRef& ref,
                                      std::string body = "", std::string content_type = "") {
  if (auto name = PathSegment("resource name", ref.name); !name) return errors::Fail(name.error());
  return NewRequest(std::move(method), ref, std::move(body), std::move(content_type));
}

}  // namespace

std::string RedactURL(std::string_view url) {
  auto span = curl::PasswordSpan(url);
  if (!span) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, span->password), url.substr(span->end));
}

std::string MethodName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = gocompat::ToLowerASCII(s[i]);
  return s;
}

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kJsonPatch:
      return "application/json-patch+json";
    case PatchType::kMergePatch:
      return "application/merge-patch+json";
    case PatchType::kStrategicMergePatch:
      return "application/strategic-merge-patch+json";
    case PatchType::kApplyPatch:
      return "application/apply-patch+yaml";
  }
  return "";
}

RestClient::RestClient(RestConfig config) : config_(std::move(config)) {}

RestClient::~RestClient() = default;

errors::Result<std::shared_ptr<RestClient>> RestClient::New(RestConfig config) {
  curl::GlobalInit();
  if (config.host.empty())
    return errors::Fail(errors::New("host must be a URL or a host:port pair"));
  const TlsConfig& tls = config.tls;
  if (tls.insecure && (!tls.ca_file.empty() || !tls.ca_data.empty()))
    return errors::Fail(
        errors::New("specifying a root certificates file with the insecure flag is not allowed"));
  bool has_cert = !tls.cert_file.empty() || !tls.cert_data.empty();
  bool has_key = !tls.key_file.empty() || !tls.key_data.empty();
  if (has_cert != has_key)
    return errors::Fail(errors::New("client certificate and key must be given together"));
  // Files are read once, here: the TLS library is handed their bytes, never a path it would
  // open later without the checks of ReadConfigFile.
  std::string ca_data = tls.ca_data, cert_data = tls.cert_data, key_data = tls.key_data;
  for (auto [file, data] : {std::pair{&tls.ca_file, &ca_data}, std::pair{&tls.cert_file, &cert_data},
                            std::pair{&tls.key_file, &key_data}}) {
    if (file->empty() || !data->empty()) continue;
    auto r = ReadConfigFile(*file);
    if (!r) return errors::Fail(r.error());
    *data = std::move(*r);
  }

  std::shared_ptr<RestClient> c(new RestClient(std::move(config)));
  RestConfig& rc = c->config_;
  rc.tls.ca_data = WithoutPrivateKeys(std::move(ca_data));
  rc.tls.cert_data = std::move(cert_data);
  rc.tls.key_data = std::move(key_data);
  c->display_host_ = RedactURL(rc.host);
  if (rc.qps == 0) {
    rc.qps = 5;
    if (rc.burst == 0) rc.burst = 10;
  }
  if (rc.qps > 0) c->limiter_ = std::make_unique<TokenBucket>(rc.qps, rc.burst);
  if (rc.user_agent.empty()) rc.user_agent = "darivarura-razurer";

  // Loopback is never reached through a proxy of the environment.
  const char* np = std::getenv("NO_PROXY");
  if (!np) np = std::getenv("no_proxy");
  c->no_proxy_ =
      np && *np ? std::string(np) + ",localhost,127.0.0.1,::1" : "localhost,127.0.0.1,::1";

  c->base_url_ = rc.host;
  if (!rc.tls.server_name.empty()) {
    // Verify (and send as SNI) the server name while connecting to the real address.
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, rc.host.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(u);
      return errors::Fail(
          errors::Errorf("invalid server URL {}", gocompat::Quote(c->display_host_)));
    }
    char *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string h = host ? host : "", p = port ? port : "443";
    curl_free(host);
    curl_free(port);
    // An IPv6 address stands in brackets in a URL and in libcurl's connect-to entries.
    std::string name = rc.tls.server_name;
    if (name.find(':') != std::string::npos && !name.starts_with('[')) name = "[" + name + "]";
    if (curl_url_set(u, CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(u);
      return errors::Fail(errors::Errorf("invalid TLS server name {}", gocompat::Quote(rc.tls.server_name)));
    }
    char* url = nullptr;
    curl_url_get(u, CURLUPART_URL, &url, 0);
    c->base_url_ = url ? url : rc.host;
    curl_free(url);
    curl_url_cleanup(u);
    while (c->base_url_.ends_with('/')) c->base_url_.pop_back();
    c->connect_to_ = fmt::format("{}:{}:{}:{}", name, p, h, p);
  }
  return c;
}

errors::Result<Response> RestClient::Send(const Request& request) {
  auto deadline =
      std::chrono::steady_clock::now() + (config_.timeout > std::chrono::milliseconds::zero()
                                              ? config_.timeout
                                              : std::chrono::milliseconds(kDefaultRequestTimeout));
  if (auto scope = CurrentRequestDeadline(); scope && *scope < deadline) deadline = *scope;
  auto r = SendOnce(request, deadline);
  if (r && r->code == 401 && config_.exec_provider) {
    // The server may have stopped accepting a credential that has not expired yet.
    config_.exec_provider->Invalidate();
    r = SendOnce(request, deadline);
  }
  return r;
}

errors::Result<Response> RestClient::SendOnce(const Request& request,
                                              std::chrono::steady_clock::time_point deadline) {
  if (limiter_) limiter_->Accept();
  // What is left of the exchange's time; a deadline already past leaves the least libcurl takes.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };

  std::string bearer;
  std::string cert_data = config_.tls.cert_data, key_data = config_.tls.key_data;
  if (config_.exec_provider) {
    auto cred = config_.exec_provider->Get(left());
    if (!cred) return errors::Fail(cred.error());
    bearer = cred->token;
    if (!cred->client_certificate_data.empty()) {
      cert_data = cred->client_certificate_data;
      key_data = cred->client_key_data;
    }
  } else if (!config_.bearer_token_file.empty()) {
    auto t = ReadConfigFile(config_.bearer_token_file);
    if (!t) return errors::Fail(errors::Errorf("reading token file: {}", t.error()));
    bearer = gocompat::TrimSpace(*t);
  } else {
    bearer = config_.bearer_token;
  }
  // A line break in the token would end the header and start another one of its choosing.
  for (unsigned char c : bearer)
    if ((c < ' ' && c != '\t') || c == 0x7f)
      return errors::Fail(errors::Errorf("{} {}: net/http: invalid header field value for \"Authorization\"",
                                         MethodName(request.method), gocompat::Quote(display_host_ + request.path)));

  CURL* h = handles_.Take();
  if (!h) return errors::Fail(errors::New("cannot create an HTTP handle"));

  std::string url = base_url_ + request.path;
  if (!request.query.empty()) {
    char sep = '?';
    for (const auto& [k, v] : request.query) {
      url += sep + Escape(h, k) + "=" + Escape(h, v);
      sep = '&';
    }
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response resp;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (CURLSH* share = SharedCache()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  BodySink sink{&resp.body, h};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  HeadSink head{&resp.content_type};
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  if (config_.proxy_url.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
  } else {
    // The kubeconfig's proxy carries every request, loopback included, whatever the
    // environment says.
    curl_easy_setopt(h, CURLOPT_PROXY, config_.proxy_url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  // The time-out covers the whole transfer: a server that sends its head and then drips the
  // body never holds the request past it.
  long timeout_ms = long(left().count());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 30000L));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  struct curl_slist* conn_to = nullptr;
  if (!connect_to_.empty()) {
    conn_to = curl_slist_append(conn_to, connect_to_.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, conn_to);
  }

  const TlsConfig& tls = config_.tls;
  curl_blob ca_blob{}, cert_blob{}, key_blob{};
  if (tls.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!tls.ca_data.empty()) {
    ca_blob = {const_cast<char*>(tls.ca_data.data()), tls.ca_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  if (!cert_data.empty()) {
    cert_blob = {cert_data.data(), cert_data.size(), CURL_BLOB_COPY};
    key_blob = {key_data.data(), key_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    // An encrypted key cannot be used (there is no pass phrase to give): with no pass phrase set,
    // libcurl's pass phrase callback reads a null one and the process dies; with an empty one the
    // key is refused with an error.
    curl_easy_setopt(h, CURLOPT_KEYPASSWD, "");
  }

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json, */*");
  std::string auth;
  if (!bearer.empty()) {
    auth = "Authorization: Bearer " + bearer;
    headers = curl_slist_append(headers, auth.c_str());
  } else if (!config_.username.empty() || !config_.password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config_.password.c_str());
  }
  std::string ctype;
  if (!request.content_type.empty()) {
    ctype = "Content-Type: " + request.content_type;
    headers = curl_slist_append(headers, ctype.c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }

  // A peer that closes the connection must not kill the process with SIGPIPE: block it on
  // this thread while the transfer runs and drop one that was raised.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  CURLcode rc = curl_easy_perform(h);
  if (!sigismember(&old_set, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  long code = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // The handle (and its connection) goes back to the pool with no secret left set on it.
  curl_easy_reset(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(conn_to);
  handles_.Put(h);

  if (rc != CURLE_OK) {
    std::string detail = curl::ErrorText(rc, errbuf, head.ended);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (rc == CURLE_OPERATION_TIMEDOUT) detail += " (Client.Timeout exceeded)";
    if (rc == CURLE_WRITE_ERROR && sink.over)
      detail = fmt::format("the answer's body is larger than {} bytes", kMaxResponseBodyBytes);
    return errors::Fail(errors::Errorf("{} {}: {}", MethodName(request.method),
                                       gocompat::Quote(display_host_ + request.path), detail));
  }
  resp.code = int(code);
  if (resp.code < 200 || resp.code > 299) {
    // An error answer becomes an error text, and a server (or a proxy on the way) may echo the
    // request's credentials in it: they are masked in every form they were sent in.
    std::string basic = config_.username.empty() && config_.password.empty()
                            ? std::string()
                            : Base64Encode(config_.username + ":" + config_.password);
    std::vector<std::string> secrets{bearer, basic, config_.password};
    // The user information of the server URL goes as basic credentials too, and a proxy's (the
    // kubeconfig's or one of the environment) as the proxy's.
    std::ranges::move(curl::UserInfoSecrets(config_.host), std::back_inserter(secrets));
    std::ranges::move(config_.proxy_url.empty() ? curl::EnvironmentProxySecrets()
                                                : curl::UserInfoSecrets(config_.proxy_url),
                      std::back_inserter(secrets));
    resp.body = MaskErrorBody(std::move(resp.body), secrets);
  }
  return resp;
}

errors::Result<json> RestClient::Do(const Request& request) {
  auto resp = Send(request);
  if (!resp) return errors::Fail(resp.error());
  if (resp->code < 200 || resp->code > 299)
    return errors::Fail(StatusErrorFromResponse(resp->code, resp->body, Verb(request),
                                                DescribeResource(request.path)));
  if (resp->body.empty()) return json::object();
  json doc = json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    std::string ct = resp->content_type.empty() ? "unknown" : resp->content_type;
    return errors::Fail(errors::Errorf(
        "{} {}: the server answered with a body that is not JSON (content type {})",
        MethodName(request.method), gocompat::Quote(display_host_ + request.path), ct));
  }
  return doc;
}

errors::Result<json> RestClient::GetPath(const std::string& path) { return Do(Make("GET", path)); }

errors::Result<json> RestClient::Get(const ResourceRef& object) {
  auto r = ObjectRequest("GET", object);
  if (!r) return errors::Fail(r.error());
  return Do(*r);
}

errors::Result<json> RestClient::List(const ResourceRef& collection, const ListOptions& o) {
  auto r = NewRequest("GET", collection);
  if (!r) return errors::Fail(r.error());
  if (!o.label_selector.empty()) r->query.emplace_back("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) r->query.emplace_back("fieldSelector", o.field_selector);
  if (o.limit > 0) r->query.emplace_back("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) r->query.emplace_back("continue", o.continue_token);
  if (!o.resource_version.empty()) r->query.emplace_back("resourceVersion", o.resource_version);
  return Do(*r);
}

errors::Result<json> RestClient::ListAll(const ResourceRef& collection,
                                         const ListOptions& options) {
  ListOptions o = options;
  json all;
  // A server that hands out a token again would have the loop gather the same pages for ever;
  // one that hands out a fresh token each time, gather without end. The tokens are kept as their
  // hashes: a server's tokens may be large.
  std::unordered_set<std::size_t> seen;
  for (std::size_t pages = 1;; ++pages) {
    auto page = List(collection, o);
    if (!page) return page;
    if (!page->is_object()) return errors::Fail(errors::New("list answer is not an object"));
    json items =
        page->contains("items") && (*page)["items"].is_array() ? (*page)["items"] : json::array();
    std::string next;
    if (auto m = page->find("metadata"); m != page->end() && m->is_object())
      if (auto c = m->find("continue"); c != m->end() && c->is_string()) next = c->get<std::string>();
    if (all.is_null()) {
      all = std::move(*page);
      all["items"] = json::array();
    }
    for (auto& it : items) all["items"].push_back(std::move(it));
    if (next.empty()) break;
    if (!seen.insert(std::hash<std::string>{}(next)).second)
      return errors::Fail(errors::New("list: the server handed out a continue token it had handed out before"));
    if (pages >= kMaxListPages)
      return errors::Fail(errors::Errorf("list: the server handed out more than {} pages", kMaxListPages));
    o.continue_token = std::move(next);
  }
  if (all.contains("metadata") && all["metadata"].is_object()) all["metadata"].erase("continue");
  return all;
}

errors::Result<json> RestClient::Create(const ResourceRef& collection, const json& object,
                                        const CreateOptions& o) {
  auto r = NewRequest("POST", collection, object.dump(), "application/json");
  if (!r) return errors::Fail(r.error());
  if (!o.field_manager.empty()) r->query.emplace_back("fieldManager", o.field_manager);
  return Do(*r);
}

errors::Result<json> RestClient::Update(const ResourceRef& object, const json& body) {
  auto r = ObjectRequest("PUT", object, body.dump(), "application/json");
  if (!r) return errors::Fail(r.error());
  return Do(*r);
}

errors::Result<json> RestClient::Patch(const ResourceRef& object, PatchType type,
                                       std::string_view patch, const PatchOptions& o) {
  if (type == PatchType::kApplyPatch && o.field_manager.empty())
    return errors::Fail(errors::New("PatchOptions.fieldManager is required for apply patch"));
  auto r = ObjectRequest("PATCH", object, std::string(patch), std::string(PatchContentType(type)));
  if (!r) return errors::Fail(r.error());
  if (!o.field_manager.empty()) r->query.emplace_back("fieldManager", o.field_manager);
  if (o.force) r->query.emplace_back("force", "true");
  return Do(*r);
}

errors::Result<json> RestClient::Delete(const ResourceRef& object, const DeleteOptions& o) {
  auto r = ObjectRequest("DELETE", object);
  if (!r) return errors::Fail(r.error());
  if (!o.propagation_policy.empty() || o.grace_period_seconds) {
    json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (!o.propagation_policy.empty()) body["propagationPolicy"] = o.propagation_policy;
    if (o.grace_period_seconds) body["gracePeriodSeconds"] = *o.grace_period_seconds;
    r->body = body.dump();
    r->content_type = "application/json";
  }
  return Do(*r);
}

}  // namespace platform::kube
