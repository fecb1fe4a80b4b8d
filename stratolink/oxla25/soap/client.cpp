#include "stratolink/oxla25/soap/client.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/rtype/raise.h"
#include "stratolink/oxla25/soap/calls.h"
#include "stratolink/oxla25/soap/trace.h"
#include "stratolink/oxla25/types/records/ID.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExBody.gen.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/typeinfo.h"

namespace stratolink::oxla25::soap {

namespace {

namespace http = ::platform::http;
namespace gourl = ::platform::gourl;
using ::platform::context::Context;
using Json = nlohmann::ordered_json;

struct HeaderContext {};

/// The idle limit of one call, when it is not the client's own (a call the server holds).
struct CallLimitContext {};

/// How long the server may hold a call before it answers: none for a call it answers at once,
/// an unbounded hold (a zero duration) for one it holds until something changes. A wait for
/// updates is held for its maxWaitSeconds, or without end when it gives none; one of 0 (or less,
/// which the server refuses) is answered at once.
std::optional<std::chrono::milliseconds> ServerHold(const Body& req) {
  if (!req.value || req.type != ::platform::rtype::TypeOf<types::WaitForUpdatesExBody>())
    return std::nullopt;
  const auto& body = *static_cast<const types::WaitForUpdatesExBody*>(req.value);
  if (!body.Req || !body.Req->Options || !body.Req->Options->MaxWaitSeconds)
    return std::chrono::milliseconds(0);
  if (*body.Req->Options->MaxWaitSeconds <= 0) return std::nullopt;
  return std::chrono::seconds(*body.Req->Options->MaxWaitSeconds);
}

constexpr std::string_view kLibraryVersion = "0.55.1";

std::string ProgramName() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "N/A";
  std::string name = exe.filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// The runtime part of the user agent: the compiler that built the library, then the operating
// system and architecture.
std::string RuntimeText() {
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#else
  constexpr const char* arch = "unknown";
#endif
#if defined(__clang__)
  std::string compiler = std::string("clang") + __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = std::string("gcc") + __VERSION__;
#else
  std::string compiler = "c++";
#endif
  if (size_t sp = compiler.find(' '); sp != std::string::npos) compiler.resize(sp);
  return compiler + ";linux;" + arch;
}

bool EnvIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v && want == v;
}

Json URLToJson(const gourl::URL& u) {
  return Json{{"Scheme", u.scheme},     {"Opaque", u.opaque},         {"User", nullptr},
              {"Host", u.host},         {"Path", u.path},             {"RawPath", u.raw_path},
              {"OmitHost", u.omit_host}, {"ForceQuery", u.force_query}, {"RawQuery", u.raw_query},
              {"Fragment", u.fragment}, {"RawFragment", u.raw_fragment}};
}

errors::Result<gourl::URL> URLFromJson(const Json& j) {
  if (!j.is_object()) return errors::Fail(errors::New("json: saved url is not an object"));
  gourl::URL u;
  auto text = [&](const char* key, std::string& out) -> errors::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return errors::Fail(errors::Errorf("json: saved url member {} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> errors::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return errors::Fail(errors::Errorf("json: saved url member {} is not a boolean", key));
    out = it->get<bool>();
    return {};
  };
  for (auto [key, field] : {std::pair{"Scheme", &u.scheme}, {"Opaque", &u.opaque}, {"Host", &u.host}, {"Path", &u.path},
                            {"RawPath", &u.raw_path}, {"RawQuery", &u.raw_query}, {"Fragment", &u.fragment},
                            {"RawFragment", &u.raw_fragment}})
    if (auto st = text(key, *field); !st) return errors::Fail(st.error());
  for (auto [key, field] : {std::pair{"OmitHost", &u.omit_host}, {"ForceQuery", &u.force_query}})
    if (auto st = flag(key, *field); !st) return errors::Fail(st.error());
  return u;
}

namespace rt = ::platform::rtype;

const xml::Name kEnvelopeName{std::string(kEnvelopeNamespace), "Envelope"};
const xml::Name kHeaderName{std::string(kEnvelopeNamespace), "Header"};

errors::Status WriteEnvelope(xml::Encoder& enc, const Header* h, rt::Type body_type, const void* body) {
  if (auto st = enc.EncodeToken(xml::StartElement{kEnvelopeName, {}}); !st) return st;
  if (h) {
    if (auto st = enc.EncodeToken(xml::StartElement{kHeaderName, {}}); !st) return st;
    if (h->Cookie)
      if (auto st = enc.EncodeElement(h->Cookie->Value, xml::StartElement{{"", "brixaSessionCookie"}, {}}); !st)
        return st;
    if (!h->ID.empty())
      if (auto st = enc.EncodeElement(h->ID, xml::StartElement{{"", "operationID"}, {}}); !st) return st;
    // The security value names its element itself.
    if (!h->Security.IsNil())
      if (auto st = enc.Encode(h->Security.type(), h->Security.get()); !st) return st;
    if (auto st = enc.EncodeToken(xml::EndElement{kHeaderName}); !st) return st;
  }
  if (body_type.valid() && body) {
    // The body record is the Body element, unless its type names its element itself.
    rt::Type record = body_type;
    while (record.kind() == rt::Kind::kPointer) record = record.Elem();
    bool named = false;
    if (record.kind() == rt::Kind::kStruct) {
      auto info = xml::GetTypeInfo(record);
      if (!info) return errors::Fail(info.error());
      named = (*info)->XmlName.has_value();
    }
    auto st = named ? enc.Encode(body_type, body) : enc.EncodeElement(body_type, body, xml::StartElement{{"", "Body"}, {}});
    if (!st) return st;
  }
  if (auto st = enc.EncodeToken(xml::EndElement{kEnvelopeName}); !st) return st;
  return enc.Flush();
}

errors::Error UnexpectedElement(const xml::Name& want, const xml::Name& have) {
  if (have.Local != want.Local)
    return errors::Error(std::make_shared<xml::UnmarshalError>(
        fmt::format("expected element type <{}> but have <{}>", want.Local, have.Local)));
  return errors::Error(std::make_shared<xml::UnmarshalError>(fmt::format(
      "expected element <{}> in name space {} but have {}", want.Local, want.Space,
      have.Space.empty() ? "no name space" : have.Space)));
}

/// Reads the reply's envelope up to the start tag of its Body (the header is skipped); none when
/// the envelope has no Body.
errors::Result<std::optional<xml::StartElement>> OpenBody(xml::Decoder& dec) {
  bool in_root = false;
  for (;;) {
    auto tok = dec.Token();
    if (!tok) return errors::Fail(tok.error());
    if (auto* start = std::get_if<xml::StartElement>(&*tok)) {
      if (!in_root) {
        if (start->Name != kEnvelopeName) return errors::Fail(UnexpectedElement(kEnvelopeName, start->Name));
        in_root = true;
        continue;
      }
      if (start->Name.Local == "Body") return std::optional<xml::StartElement>(*start);
      if (auto st = dec.Skip(); !st) return errors::Fail(st.error());
    } else if (in_root && std::holds_alternative<xml::EndElement>(*tok)) {
      return std::optional<xml::StartElement>();
    }
  }
}

/// A reply whose envelope holds no Body answers nothing: neither a result nor a fault.
errors::Error NoBody() { return errors::New("soap: the reply envelope holds no Body"); }

/// Reads a "Fault" element whose start tag was read last.
errors::Result<std::shared_ptr<const Fault>> ReadFault(xml::Decoder& dec, const xml::StartElement& start) {
  auto f = std::make_shared<Fault>();
  if (auto st = dec.DecodeElement(f.get(), start); !st) return errors::Fail(st.error());
  return std::shared_ptr<const Fault>(f);
}

/// The first "Fault" element among the Body's elements of a reply; null when there is none, an
/// error when there is no Body.
errors::Result<std::shared_ptr<const Fault>> FirstFault(std::string_view data,
                                                        const xml::Decoder::TypeFuncType& lookup) {
  xml::Decoder dec(data);
  dec.TypeFunc = lookup;
  auto body = OpenBody(dec);
  if (!body) return errors::Fail(body.error());
  if (!*body) return errors::Fail(NoBody());
  for (;;) {
    auto tok = dec.Token();
    if (!tok) return errors::Fail(tok.error());
    if (std::holds_alternative<xml::EndElement>(*tok)) return std::shared_ptr<const Fault>();
    auto* start = std::get_if<xml::StartElement>(&*tok);
    if (!start) continue;
    if (start->Name.Local == "Fault" && start->Name.Space == kEnvelopeNamespace) return ReadFault(dec, *start);
    if (auto st = dec.Skip(); !st) return errors::Fail(st.error());
  }
}

/// Reads the Body element of a reply into the value of res: none when the envelope has no Body,
/// an error when the envelope cannot be read up to it, else the outcome of decoding the Body.
errors::Result<std::optional<errors::Status>> DecodeBody(std::string_view data,
                                                         const xml::Decoder::TypeFuncType& lookup,
                                                         const Body& res) {
  xml::Decoder dec(data);
  dec.TypeFunc = lookup;
  auto body = OpenBody(dec);
  if (!body) return errors::Fail(body.error());
  if (!*body) return std::optional<errors::Status>();
  rt::PtrData target{res.value};
  return std::optional<errors::Status>(dec.DecodeElement(rt::PointerTo(res.type), &target, &**body));
}

}  // namespace

std::string URLText(const gourl::URL& u) {
  std::string out = u.scheme + "://" + u.host;
  out += gourl::EscapedPath(u);
  if (!u.raw_query.empty() || u.force_query) out += "?" + u.raw_query;
  return out;
}

errors::Error NewStatusError(const http::Request& req, const http::Response& resp) {
  std::string path = req.url;
  if (auto u = gourl::Parse(req.url)) path = u->path;
  return errors::Error(std::make_shared<gourl::Error>(
      req.method, path, errors::Error(std::make_shared<StatusError>(resp.status_code, resp.status))));
}

bool Temporary(const errors::Error& err) {
  const auto* s = errors::As<StatusError>(err);
  return s && s->Temporary();
}

const errors::Error& ErrInvalidResponse() {
  static const errors::Error e = errors::New("Invalid response");
  return e;
}

const errors::Error& ErrInvalidInput() {
  static const errors::Error e = errors::New("Invalid input error");
  return e;
}

const std::string& DefaultUserAgent() {
  static const std::string ua = ProgramName() + " stratolink/" + std::string(kLibraryVersion) + " (" + RuntimeText() + ")";
  return ua;
}

bool HTTP2Enabled() {
  static const bool on = EnvIs("STRATOLINK_HTTP2", "true");
  return on;
}

bool FIPSOnly() {
  static const bool on = [] {
    const char* v = std::getenv("STRATOLINK_DEBUG");
    if (!v) return false;
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "fips140=only") return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }();
  return on;
}

Context WithHeader(const Context& ctx, Header header) { return ctx.WithValue<HeaderContext>(std::move(header)); }

Header HeaderOf(const Context& ctx) {
  Header h;
  if (const std::any* v = ctx.Value<HeaderContext>())
    if (const auto* stored = std::any_cast<Header>(v)) h = *stored;
  if (const std::any* v = ctx.Value<types::ID>())
    if (const auto* id = std::any_cast<std::string>(v)) h.ID = *id;
  return h;
}

std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hostport), ""};
  if (size_t bracket = hostport.find(']', colon); bracket != std::string_view::npos) return {std::string(hostport), ""};
  return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

Client::Client(Private, const gourl::URL& u, bool insecure, std::shared_ptr<http::Transport> t,
               std::shared_ptr<Thumbprints> hosts)
    : http_(t, std::make_shared<http::CookieJar>()), u_(u), k_(insecure), t_(std::move(t)), hosts_(std::move(hosts)) {
  Types = [lookup = types::TypeFunc()](std::string_view name) { return lookup(name); };
  u_.user.reset();
  if (u_.scheme == "http") insecure_cookies_ = EnvIs("STRATOLINK_INSECURE_COOKIES", "true");
  d_ = NewDebug();
}

std::shared_ptr<Client> Client::New(const gourl::URL& u, bool insecure) {
  http::TransportOptions options;
  options.http2 = HTTP2Enabled();
  options.insecure_skip_verify = insecure;
  auto hosts = std::make_shared<Thumbprints>();
  // The hook stays bound to this client's thumbprints, whichever client the transport carries.
  if (!insecure) options.verify_peer = ThumbprintVerifier(hosts);
  return std::make_shared<Client>(Private{}, u, insecure, std::make_shared<http::Transport>(std::move(options)),
                                  std::move(hosts));
}

std::shared_ptr<Client> Client::NewServiceClient(std::string_view path, std::string_view ns) const {
  auto c = ServiceClient(path, t_);
  c->Namespace = "urn:" + std::string(ns);
  c->Types = [source = Types, ns = std::string(ns)](std::string_view name) {
    auto found = source(name);
    if (found.second) return found;
    return source(ns + ":" + std::string(name));
  };
  return c;
}

std::shared_ptr<Client> Client::ServiceClient(std::string_view path, std::shared_ptr<http::Transport> t) const {
  auto parsed = gourl::Parse(path);
  if (!parsed)
    ::platform::rtype::Raise(
        fmt::format("url.Parse({}): {}", ::platform::gocompat::Quote(gourl::Redacted(path)), parsed.error().Message()));
  gourl::URL u = *parsed;
  if (u.host.empty()) {
    u.scheme = u_.scheme;
    u.host = u_.host;
  }
  auto c = std::make_shared<Client>(Private{}, u, k_, std::move(t), std::make_shared<Thumbprints>());
  c->hosts_->Assign(hosts_->Entries());
  if (http_.jar)
    if (auto cookies = http_.jar->Cookies(c->u_); !cookies.empty()) c->http_.jar->SetCookies(c->u_, cookies);
  c->u_.raw_query = u_.raw_query;
  c->u_.force_query = u_.force_query;
  c->UserAgent = UserAgent;
  c->TakeLimits(*this);
  return c;
}

void Client::TakeLimits(const Client& from) {
  TransferIdleLimit = from.TransferIdleLimit;
  TransferPace = from.TransferPace;
  CallIdleLimit = from.CallIdleLimit;
}

std::shared_ptr<Client> Client::Tunnel() const {
  const auto [host, _] = SplitHostPort(u_.host);
  std::string port = gourl::QueryValue(u_.raw_query, "STRATOLINK_TUNNEL_PROXY_PORT");
  if (port.empty())
    if (const char* env = std::getenv("STRATOLINK_TUNNEL_PROXY_PORT")) port = env;
  // An IPv6 host keeps its brackets, with or without a port after it.
  std::string proxy = host.starts_with('[') || host.find(':') == std::string::npos ? host : "[" + host + "]";
  if (!port.empty()) proxy += ":" + port;
  http::TransportOptions options = t_->Options();
  options.proxy = [url = "http://" + proxy](const gourl::URL&) -> std::optional<std::string> { return url; };
  auto c = ServiceClient(u_.path, std::make_shared<http::Transport>(std::move(options)));
  c->Namespace = Namespace;
  c->Version = Version;
  c->Types = Types;
  c->u_.host = TunnelHost() + ":" + std::string(kTunnelPort);
  return c;
}

void Client::SetHTTPClient(http::Client client) {
  t_ = client.transport;
  http_ = std::move(client);
}

errors::Result<gourl::URL> Client::ParseURL(std::string_view text) const {
  auto u = gourl::Parse(text);
  if (!u) return u;
  if (SplitHostPort(u->host).first == "*") u->host = u_.host;
  return u;
}

errors::Status Client::UseServiceVersion(const Context& ctx, std::string_view kind) {
  std::string k = kind.empty() ? "oxla" : std::string(kind);
  gourl::URL u = u_;
  u.path = ::platform::gocompat::CleanPath("/sdk/" + k + "ServiceVersions.xml");
  u.raw_path.clear();
  http::Request req;
  req.url = URLText(u);
  req.idle_limit = CallIdleLimit;
  req.pace = CallPace();
  std::optional<std::string> ns, version;
  auto st = http_.Do(ctx, req, [&](http::Response& resp) -> errors::Status {
    if (resp.status_code != 200) return errors::Fail(errors::Errorf("http.Get({}): {}", u.path, resp.status));
    auto body = resp.ReadAll(std::size_t{4} << 20);
    if (!body) return errors::Fail(body.error());
    // <root><namespace><name>…</name><version>…</version></namespace>…</root>
    xml::Decoder dec(*body);
    std::vector<std::string> path;
    std::string text;
    for (;;) {
      auto tok = dec.Token();
      if (!tok) {
        if (errors::Is(tok.error(), xml::EndOfInput()))
          return errors::Fail(errors::Errorf("xml.Decode({}): {}", u.path, path.empty() ? "EOF" : "unexpected EOF"));
        return errors::Fail(errors::Errorf("xml.Decode({}): {}", u.path, tok.error()));
      }
      if (auto* start = std::get_if<xml::StartElement>(&*tok)) {
        path.push_back(start->Name.Local);
        text.clear();
      } else if (auto* chars = std::get_if<xml::CharData>(&*tok)) {
        text += chars->Data;
      } else if (std::holds_alternative<xml::EndElement>(*tok)) {
        if (path.size() == 3 && path[1] == "namespace") {
          if (path[2] == "name") ns = text;
          if (path[2] == "version") version = text;
        }
        path.pop_back();
        text.clear();
        if (path.empty()) return {};
      }
    }
  });
  if (!st) return st;
  if (ns) Namespace = *ns;
  if (version) Version = *version;
  return {};
}

std::optional<HeaderElement> Client::SessionCookie() const {
  gourl::URL u = u_;
  if (!http_.jar) return std::nullopt;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : http_.jar->Cookies(u))
      if (c.name == kSessionCookieName) return HeaderElement{c.value};
    u.path = "/";
    u.raw_path.clear();
  }
  return std::nullopt;
}

errors::Status Client::Do(const Context& ctx, http::Request req, const http::Handler& handler) {
  // The trace's sinks are closed when this returns, on every way out. The handler below captures
  // the client and `call` alone, which a std::function holds without allocating.
  struct {
    const http::Handler& handler;
    std::optional<DebugRoundTrip> trace;
  } call{handler, std::nullopt};
  if (d_) call.trace.emplace(d_->cn, d_->NextCall());
  {
    std::lock_guard lock(ua_mu_);
    if (UserAgent.empty()) UserAgent = DefaultUserAgent();
    req.header.Set("User-Agent", UserAgent);
  }
  // A call without a limit of its own has the client's, or the one its hold gives it.
  if (req.idle_limit.count() == 0) {
    req.idle_limit = CallIdleLimit;
    if (const std::any* v = ctx.Value<CallLimitContext>())
      if (const auto* own = std::any_cast<std::chrono::milliseconds>(v)) req.idle_limit = *own;
  }
  if (!req.pace) req.pace = CallPace();
  if (call.trace) call.trace->DebugRequest(req);
  return http_.Do(ctx, std::move(req), [&](http::Response& resp) -> errors::Status {
    if (insecure_cookies_ && http_.jar) {
      auto cookies = resp.Cookies();
      if (!cookies.empty()) {
        for (auto& c : cookies) c.secure = false;
        http_.jar->SetCookies(u_, cookies);
      }
    }
    if (call.trace) call.trace->DebugResponse(resp);
    return call.handler(resp);
  });
}

std::shared_ptr<http::PaceMeter> Client::CallPace() const {
  // A server may hold a call before it answers (a wait for updates), which only the idle limit
  // bounds; once the reply has begun it comes at a transfer's pace.
  return http::PaceMeter::For(TransferPace, /*answers_only=*/true);
}

std::string Client::SOAPAction(const Header& h) const {
  if (!h.Action.empty()) return h.Action;
  return Namespace + "/" + Version;
}

errors::Status Client::PostEnvelope(const Context& ctx, const Header& h, std::string envelope,
                                    const ReplyDecoder& decode) {
  http::Request req;
  req.method = "POST";
  req.url = URLText(u_);
  req.header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.header.Set("SOAPAction", SOAPAction(h));
  // A redirect is no answer to the call: following it with a GET would take whatever the
  // other place serves for the call's result.
  req.redirects = http::Redirects::kNone;
  // Streamed: a reader of the bytes, no length and nothing to make it again from.
  auto data = std::make_shared<std::string>(std::string(kXMLDeclaration) + "\n" + envelope);
  auto offset = std::make_shared<std::size_t>(0);
  req.body = [data, offset](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    std::size_t k = std::min(n, data->size() - *offset);
    std::memcpy(buf, data->data() + *offset, k);
    *offset += k;
    return k;
  };
  http::Request shape;  // what the status error names
  shape.method = req.method;
  shape.url = req.url;
  return Do(ctx, std::move(req), [&](http::Response& resp) -> errors::Status {
    if (resp.status_code != 200 && resp.status_code != 500) return errors::Fail(NewStatusError(shape, resp));
    auto fault = decode(resp);
    if (!fault) {
      // A 500 whose body is no envelope (empty, a page of a proxy): the status is what tells.
      if (resp.status_code == 500)
        return errors::Fail(errors::Errorf("{}: the reply cannot be read: {}",
                                           NewStatusError(shape, resp), fault.error()));
      return errors::Fail(fault.error());
    }
    if (*fault) return errors::Fail(WrapSoapFault(*fault));
    // A 500 that holds no fault is no success.
    if (resp.status_code == 500) return errors::Fail(NewStatusError(shape, resp));
    return {};
  });
}

errors::Result<std::string> EnvelopeBytes(const Header& h, const Body& body) {
  const bool written = h.Written();
  if (h.Signer) {
    Envelope env;
    if (written) env.Header = h;
    if (body.type.valid() && body.value) env.Body.Set(body.type, body.value);
    return h.Signer->Sign(env);
  }
  std::string out;
  xml::Encoder enc(out);
  if (auto st = WriteEnvelope(enc, written ? &h : nullptr, body.type, body.value); !st) {
    // Bytes that XML text cannot carry come from data, not from the program: the call fails.
    if (::platform::errors::As<xml::ByteTextError>(st.error())) return errors::Fail(st.error());
    ::platform::rtype::Raise(fmt::format("soap: the envelope cannot be written: {}", st.error().Message()));
  }
  return out;
}

errors::Result<std::string> Client::EnvelopeBytes(const Header& h, const Body& body) const {
  return soap::EnvelopeBytes(h, body);
}

errors::Result<std::shared_ptr<const Fault>> ReadReply(std::string_view data, const TypeLookup& types, Body& res) {
  xml::Decoder::TypeFuncType lookup;
  if (types)
    lookup = [types](std::string_view name) -> std::optional<rt::Type> {
      auto [t, ok] = types(name);
      if (!ok) return std::nullopt;
      return t;
    };
  // A call body has its own place for the fault: the Body is read into it in one pass.
  if (rt::Opt<Fault>* slot = FaultSlot(res)) {
    // Only this reply's fault counts: none left from an earlier call in the same body.
    slot->reset();
    auto read = DecodeBody(data, lookup, res);
    if (!read) return errors::Fail(read.error());
    if (!*read) return errors::Fail(NoBody());
    const errors::Status& decoded = **read;
    if (decoded && !*slot) return std::shared_ptr<const Fault>();
    // A fault counts before anything else of the Body, even what cannot be read. The decoder
    // reads every Fault of the Body into the one field, the later ones over the earlier: the
    // first one is read again on its own, as for other records.
    auto first = FirstFault(data, lookup);
    if (!first || !*first) {
      slot->reset();
      if (!first) return errors::Fail(first.error());
      if (!decoded) return errors::Fail(decoded.error());
      return std::shared_ptr<const Fault>();
    }
    *slot = **first;
    res.fault = *first;
    return res.fault;
  }
  // Other records: first the fault, anywhere among the Body's elements; only a reply without
  // one is read into the reply body.
  {
    auto fault = FirstFault(data, lookup);
    if (!fault) return errors::Fail(fault.error());
    if (*fault) {
      res.fault = *fault;
      return *fault;
    }
  }
  if (!res.type.valid() || !res.value) return std::shared_ptr<const Fault>();
  auto read = DecodeBody(data, lookup, res);
  if (!read) return errors::Fail(read.error());
  if (*read && !**read) return errors::Fail((**read).error());
  return std::shared_ptr<const Fault>();
}

errors::Status Client::RoundTrip(const Context& call_ctx, const Body& req, Body& res) {
  // A call the server holds may be silent as long as it was asked to hold it, and then as long
  // as any other; one held without end is bounded by its context alone.
  Context ctx = call_ctx;
  if (auto hold = ServerHold(req); hold && CallIdleLimit.count() > 0)
    ctx = ctx.WithValue<CallLimitContext>(hold->count() == 0 ? std::chrono::milliseconds(0)
                                                             : *hold + CallIdleLimit);
  if (use_json_) return RoundTripJSON(ctx, req, res);
  Header h = RequestHeader(ctx);
  auto bytes = EnvelopeBytes(h, req);
  if (!bytes) return errors::Fail(bytes.error());
  res.fault.reset();
  return PostEnvelope(ctx, h, std::move(*bytes), [&](http::Response& resp) -> errors::Result<std::shared_ptr<const Fault>> {
    auto data = resp.ReadAll(kMaxReplyBytes);
    if (!data) return errors::Fail(data.error());
    return ReadReply(*data, Types, res);
  });
}

Header Client::RequestHeader(const Context& ctx) const {
  Header h = HeaderOf(ctx);
  // One look at the hook: a reply may replace it meanwhile.
  if (auto hook = Cookie.Load()) h.Cookie = (*hook)();
  return h;
}

std::string Client::MarshalJSON() const {
  Json cookies = Json::array();
  if (http_.jar)
    for (const auto& c : http_.jar->Cookies(u_)) cookies.push_back(Json{{"Name", c.name}, {"Value", c.value}});
  Json out{{"cookies", cookies}, {"url", URLToJson(u_)}, {"insecure", k_}, {"version", Version}, {"useJSON", use_json_}};
  return ::platform::gojson::Marshal(out);
}

errors::Status Client::UnmarshalJSON(std::string_view data) {
  Json j = Json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("json: saved client is not a JSON object"));
  gourl::URL u;
  bool insecure = false, use_json = false;
  std::string version;
  std::vector<http::Cookie> cookies;
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) {
    auto parsed = URLFromJson(*it);
    if (!parsed) return errors::Fail(parsed.error());
    u = *parsed;
  }
  for (auto [key, field] : {std::pair{"insecure", &insecure}, {"useJSON", &use_json}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return errors::Fail(errors::Errorf("json: saved client member {} is not a boolean", key));
    *field = it->get<bool>();
  }
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return errors::Fail(errors::New("json: saved client member version is not a string"));
    version = it->get<std::string>();
  }
  if (auto it = j.find("cookies"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return errors::Fail(errors::New("json: saved client member cookies is not an array"));
    for (const Json& c : *it) {
      if (!c.is_object() || !c.value("Name", Json()).is_string() || !c.value("Value", Json()).is_string())
        return errors::Fail(errors::New("json: saved cookie needs a Name and a Value text"));
      http::Cookie cookie;
      cookie.name = c["Name"].get<std::string>();
      cookie.value = c["Value"].get<std::string>();
      cookies.push_back(std::move(cookie));
    }
  }
  auto fresh = New(u, insecure);
  // The whole content is replaced: what the saved form does not hold starts empty.
  http_ = fresh->http_;
  u_ = fresh->u_;
  k_ = fresh->k_;
  t_ = fresh->t_;
  hosts_ = fresh->hosts_;
  Namespace.clear();
  Types = fresh->Types;
  UserAgent.clear();
  TakeLimits(*fresh);
  Cookie = nullptr;
  insecure_cookies_ = fresh->insecure_cookies_;
  Version = version;
  http_.jar->SetCookies(u_, cookies);
  use_json_ = use_json;
  d_ = fresh->d_;
  return {};
}

}  // namespace stratolink::oxla25::soap
