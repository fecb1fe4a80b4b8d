/*
 * Runs an HTTP server that answers SOAP posts, version documents and proxy requests from what a
 * test has set. Every request enters through Handle, which takes the lock, strips a proxy's
 * absolute URL, then tries the version documents, the JSON endpoint and at last the SOAP endpoint.
 * There the method name read from the envelope picks, in this order, a hang, a handler or a canned
 * reply. The tables are guarded by mu_, which is given up while a handler runs or a hung call
 * waits.
 */
#include "stratolink/oxla25/soap/testing/standin.h"

#include <fmt/format.h>

#include <stdexcept>

namespace stratolink::oxla25::soap::testing {

namespace {

constexpr std::string_view kSessionCookie = "corvan_soap_session";
constexpr std::string_view kServiceVersionsSuffix = "ServiceVersions.xml";

bool HasSession(const server::HttpRequest& req) {
  return req.Header("cookie").find(std::string(kSessionCookie) + "=") != std::string::npos;
}

}  // namespace

::platform::errors::Result<std::unique_ptr<Standin>> Standin::Start(StandinOptions options) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Standin> s(new Standin());
  s->options_ = options;
  server::HttpServerOptions so;
  // As much as a web server of the platform takes: a jar full of large cookies fits.
  so.max_header_bytes = std::size_t{1} << 20;
  // A proxy needs a certificate even without tls, because it answers the TLS inside a CONNECT
  // tunnel itself; in that case only tunnel_cert makes use of it.
  if (options.tls || options.proxy) {
    server::KeyPair cert;
    if (options.server_cert) {
      cert = *options.server_cert;
    } else {
      auto pki = server::TestPki::Create("soap-standin");
      if (!pki) return ::platform::errors::Fail(pki.error());
      auto issued = pki->IssueServer();
      if (!issued) return ::platform::errors::Fail(issued.error());
      cert = *issued;
    }
    so.tls = options.tls;
    so.server_cert = cert;
    so.client_ca = options.client_ca;
    if (options.proxy) so.tunnel_cert = cert;
  }
  so.unix_socket = options.unix_socket;
  // The raw pointer stays good when the unique_ptr is moved to the caller, since the object itself
  // does not move. Handle does not read server_, so a request may arrive before it is assigned
  // below.
  auto srv = server::HttpServer::Start(so, [p = s.get()](const server::HttpRequest& req) { return p->Handle(req); });
  if (!srv) return ::platform::errors::Fail(srv.error());
  s->server_ = std::move(*srv);
  return s;
}

std::unique_ptr<Standin> Started(::platform::errors::Result<std::unique_ptr<Standin>> started) {
  if (!started) throw std::runtime_error("the stand-in did not start: " + started.error().Message());
  return std::move(*started);
}

std::unique_ptr<Standin> StartStandin(StandinOptions options) { return Started(Standin::Start(options)); }

std::shared_ptr<soap::Client> ClientOf(const Standin& s) {
  auto u = ::platform::gourl::Parse(s.URL());
  if (!u) throw std::runtime_error("the stand-in's URL does not parse: " + u.error().Message());
  return soap::Client::New(*u, false);
}

Standin::~Standin() {
  {
    // The flag is set under the mutex so that a call in HoldHung cannot check it, miss the
    // notification and then wait for good. server_ is null here when Start failed halfway.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  release_.notify_all();
  if (server_) server_->Stop();
}

void Standin::Hang(const std::string& method) {
  std::lock_guard lock(mu_);
  hung_.insert(method);
}

server::HttpResponse Standin::HoldHung(std::unique_lock<std::mutex>& lock) {
  // The wait gives up mu_, so other requests are still answered while this one hangs; the
  // predicate also covers spurious wakeups and a stop that came first.
  release_.wait(lock, [this] { return stopping_; });
  return server::HttpResponse{.code = 0};
}

void Standin::OnMethod(const std::string& method, Reply reply) {
  std::lock_guard lock(mu_);
  // Handle looks for a handler before a canned reply, so one left in place would hide the new
  // reply.
  handlers_.erase(method);
  replies_[method] = std::move(reply);
}

Serving Standin::OnMethod(const std::string& method, Handler handler) {
  // The slot stays in handlers_ after the Serving ends. Handle then still finds it, gets nothing
  // from its call and answers with the fault, and no earlier canned reply comes back.
  return Serving(Install(replies_, handlers_, method, std::move(handler)));
}

void Standin::ServiceVersions(const std::string& kind, std::string document) {
  std::lock_guard lock(mu_);
  versions_[kind] = std::move(document);
}

std::string Standin::URL() const {
  if (!options_.unix_socket.empty()) return "http://localhost/sdk";
  return fmt::format("{}://127.0.0.1:{}/sdk", options_.tls ? "https" : "http", server_->port());
}

std::string Standin::SessionValue(int n) { return fmt::format("standin-session-{:04}", n); }

std::string Standin::MethodOf(const std::string& envelope) {
  // The Body's start tag, with or without a prefix, then its first child element.
  size_t body = std::string::npos;
  for (size_t at = envelope.find("Body"); at != std::string::npos; at = envelope.find("Body", at + 1)) {
    char before = at > 0 ? envelope[at - 1] : ' ';
    char after = at + 4 < envelope.size() ? envelope[at + 4] : ' ';
    // The characters on both sides rule out longer names that contain "Body", such as
    // "<BodyPart>", and the check for '/' below passes over end tags.
    if ((before == '<' || before == ':') && (after == '>' || after == ' ')) {
      size_t open = envelope.rfind('<', at);
      if (open != std::string::npos && envelope[open + 1] != '/') {
        body = envelope.find('>', at);
        break;
      }
    }
  }
  if (body == std::string::npos) return "";
  size_t open = envelope.find('<', body);
  // A '/' here is the Body's own end tag, so the Body is empty. Otherwise "<x:Ask a=..." gives
  // "x:Ask" and, once the prefix is cut, "Ask".
  if (open == std::string::npos || open + 1 >= envelope.size() || envelope[open + 1] == '/') return "";
  size_t end = envelope.find_first_of(" \t\r\n/>", open + 1);
  std::string name = envelope.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
  if (size_t colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
  return name;
}

std::optional<std::string> Standin::ElementText(const std::string& envelope,
                                                const std::string& local) {
  for (size_t open = envelope.find('<'); open != std::string::npos;
       open = envelope.find('<', open + 1)) {
    const size_t end = envelope.find_first_of(" \t\r\n/>", open + 1);
    if (end == std::string::npos) return std::nullopt;
    std::string_view name(envelope.data() + open + 1, end - open - 1);
    // End tags, processing instructions, comments and declarations are passed over.
    if (name.empty() || name[0] == '/' || name[0] == '?' || name[0] == '!') continue;
    if (size_t colon = name.find(':'); colon != std::string_view::npos)
      name.remove_prefix(colon + 1);
    if (name != local) continue;
    const size_t close = envelope.find('>', end);
    if (close == std::string::npos) return std::nullopt;
    // An element closed in its own tag has empty text, which callers can tell from a missing
    // element (nullopt).
    if (envelope[close - 1] == '/') return std::string();
    // The text ends at the next tag of any kind, so for "<a>x<b/>y</a>" the result is "x".
    const size_t stop = envelope.find('<', close);
    if (stop == std::string::npos) return std::nullopt;
    return envelope.substr(close + 1, stop - close - 1);
  }
  return std::nullopt;
}

std::string Standin::Envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<soapenv:Body>\n" +
         body + "\n</soapenv:Body>\n</soapenv:Envelope>";
}

std::string Standin::FaultEnvelope(const std::string& code, const std::string& string, const std::string& detail) {
  // The parts go in unescaped, so callers must pass text that is already valid inside XML.
  std::string fault = "<soapenv:Fault><faultcode>" + code + "</faultcode><faultstring>" + string + "</faultstring>";
  if (!detail.empty()) fault += "<detail>" + detail + "</detail>";
  return Envelope(fault + "</soapenv:Fault>");
}

std::vector<std::string> Standin::ProxyTargets() const {
  std::lock_guard lock(mu_);
  return proxy_targets_;
}

server::HttpResponse Standin::Handle(const server::HttpRequest& sent) {
  server::HttpResponse resp;
  resp.content_type = "text/xml; charset=utf-8";
  std::unique_lock lock(mu_);
  // A copy, because the proxy branch rewrites the path before the later checks read it.
  server::HttpRequest req = sent;
  if (options_.proxy && req.method == "CONNECT") {
    proxy_targets_.push_back(req.path);
    return server::HttpResponse{.code = 200, .content_type = "text/plain", .body = ""};
  }
  if (options_.proxy && req.path.starts_with("http://")) {
    const size_t start = std::string_view("http://").size();
    const size_t slash = req.path.find('/', start);
    proxy_targets_.push_back(req.path.substr(start, slash - start));
    req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
  }
  if (req.method == "GET" && req.path.starts_with("/sdk/") && req.path.ends_with(kServiceVersionsSuffix)) {
    // The prefix ends in '/' and the suffix starts with 'S', so the two cannot overlap and the
    // length cannot go below zero.
    std::string kind = req.path.substr(5, req.path.size() - 5 - kServiceVersionsSuffix.size());
    auto it = versions_.find(kind);
    if (it == versions_.end()) return server::HttpResponse{.code = 404, .content_type = "text/plain", .body = "no such document\n"};
    resp.body = it->second;
    return resp;
  }
  if (auto call = ParseJSONCall(req)) return HandleJSON(lock, std::move(*call));
  if (req.method != "POST" || req.path != "/sdk")
    return server::HttpResponse{.code = 404, .content_type = "text/plain", .body = "not found\n"};
  // Only the cookie's name is looked for, so any value counts as a session. The counter moves
  // under mu_, which keeps the values handed out distinct, and a fault for an unserved method
  // carries the cookie too.
  if (!HasSession(req)) {
    std::string cookie = fmt::format("{}={}; Path=/; HttpOnly", kSessionCookie, SessionValue(++sessions_));
    if (options_.secure_cookie) cookie += "; Secure";
    resp.headers.emplace_back("Set-Cookie", cookie);
  }
  std::string method = MethodOf(req.body);
  if (hung_.contains(method)) return HoldHung(lock);
  std::optional<Reply> made;
  // Points either into made or into replies_; in the second case the lock is still held, so the
  // entry cannot change while it is copied out.
  const Reply* reply = nullptr;
  if (auto h = handlers_.find(method); h != handlers_.end()) {
    // The copy of the shared_ptr keeps the slot alive if another OnMethod replaces it in the map
    // once the lock is gone.
    std::shared_ptr<HandlerSlot> slot = h->second;
    lock.unlock();
    // None once the test withdrew it: then the method is not served.
    made = slot->Call(req);
    if (made) reply = &*made;
  } else if (auto it = replies_.find(method); it != replies_.end()) {
    reply = &it->second;
  }
  if (!reply) {
    resp.code = 500;
    resp.body = FaultEnvelope("ServerFaultCode", "Method " + method + " is not served");
    return resp;
  }
  resp.code = reply->status;
  resp.body = reply->body;
  if (reply->echo_operation_id) {
    static constexpr std::string_view kOpen = "<operationID>", kVariable = "$operationID";
    std::string id;
    if (size_t at = req.body.find(kOpen); at != std::string::npos) {
      at += kOpen.size();
      id = req.body.substr(at, req.body.find('<', at) - at);
    }
    // The search goes on behind the inserted id, so an id that itself contains "$operationID" is
    // not expanded again. If the request has no such element, id is empty and the variable is just
    // removed.
    for (size_t at = resp.body.find(kVariable); at != std::string::npos; at = resp.body.find(kVariable, at + id.size()))
      resp.body.replace(at, kVariable.size(), id);
  }
  resp.gzip = reply->gzip;
  for (const auto& h : reply->headers) resp.headers.push_back(h);
  return resp;
}

}  // namespace stratolink::oxla25::soap::testing
