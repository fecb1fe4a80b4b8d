#pragma once
// The client of the platform's web-services API: one HTTP client with its cookie jar (which
// keeps the session), the endpoint, the API namespace and version. Every call goes through Do,
// which sets the user agent and, when asked to, strips the Secure attribute of cookies received
// over plain http.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gourl/url.h"
#include "platform/http/http.h"
#include "platform/rtype/type.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/soap/fault.h"
#include "stratolink/oxla25/soap/transfer.h"
#include "stratolink/oxla25/soap/trust.h"

namespace stratolink::oxla25::soap {

namespace errors = ::platform::errors;

/// The cookie that carries the session.
inline constexpr std::string_view kSessionCookieName = "corvan_soap_session";
/// The header that carries the session of JSON calls, both ways.
inline constexpr std::string_view kSessionHeaderName = "corvan-api-session-id";

/// A header element: its text only; the field that holds it names it.
struct HeaderElement {
  std::string Value;
  bool operator==(const HeaderElement&) const = default;
};

/// A client's session hook: gives the session element of its calls. It may be replaced while
/// calls read it (a JSON reply with a new session id replaces it); a call keeps the hook it
/// took.
class CookieHook {
 public:
  using Func = std::function<std::optional<HeaderElement>()>;

  CookieHook() = default;
  CookieHook(const CookieHook&) = delete;
  CookieHook& operator=(const CookieHook&) = delete;
  /// Replaces the hook; an empty function removes it.
  CookieHook& operator=(Func f);
  /// Whether a hook is set.
  explicit operator bool() const { return Load() != nullptr; }
  /// The element the hook gives now; none when no hook is set.
  std::optional<HeaderElement> operator()() const;
  /// The hook as it is now; null when none is set.
  std::shared_ptr<const Func> Load() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Func> f_;
};

struct Envelope;
struct DebugContainer;

/// A security header value that writes the request bytes of an envelope itself (a signer).
class Signer {
 public:
  virtual ~Signer() = default;
  virtual errors::Result<std::string> Sign(const Envelope& env) const = 0;
};

/// The SOAP header of a call.
struct Header {
  /// Never written: overrides the "SOAPAction" of the call.
  std::string Action;
  /// "brixaSessionCookie".
  std::optional<HeaderElement> Cookie;
  /// "operationID".
  std::string ID;
  /// The security element, written under the name it gives itself.
  ::platform::rtype::Any Security;
  /// Set when the security value signs the request.
  std::shared_ptr<const soap::Signer> Signer;

  /// Whether the header is written at all: it has a cookie, an ID or a security value.
  bool Written() const { return Cookie.has_value() || !ID.empty() || !Security.IsNil() || Signer; }
};

struct Envelope {
  std::optional<soap::Header> Header;
  ::platform::rtype::Any Body;
};

/// The reason of a reply with a status the client does not take: its status line.
class StatusError final : public errors::ErrorImpl {
 public:
  StatusError(int code, std::string status) : code_(code), status_(std::move(status)) {}
  std::string Message() const override { return status_; }
  int Code() const { return code_; }
  /// A 502 (Bad Gateway) may go away by itself.
  bool Temporary() const { return code_ == 502; }

 private:
  int code_;
  std::string status_;
};

/// `<method> "<path>": <status line>` (a URL error whose cause is a StatusError).
errors::Error NewStatusError(const ::platform::http::Request& req, const ::platform::http::Response& resp);
/// Whether err is a status error of a status that may go away by itself (502 only).
bool Temporary(const errors::Error& err);

/// The two errors of the JSON protocol mode.
const errors::Error& ErrInvalidResponse();  ///< "Invalid response"
const errors::Error& ErrInvalidInput();     ///< "Invalid input error"

/// "<program> stratolink/0.55.1 (<runtime>;linux;amd64)", settled on first use.
const std::string& DefaultUserAgent();
/// STRATOLINK_HTTP2 is "true", read on first use.
bool HTTP2Enabled();
/// STRATOLINK_DEBUG (comma-separated settings) holds "fips140=only", read on first use.
bool FIPSOnly();

/// The context under which the SOAP header of calls is carried.
::platform::context::Context WithHeader(const ::platform::context::Context& ctx, Header header);
/// The header that a call made with ctx sends, before the client's cookie hook: the one stored
/// by WithHeader (else an empty one), its ID replaced by an operation ID stored under the API's
/// `ID` key when there is one.
Header HeaderOf(const ::platform::context::Context& ctx);

/// The URL's text as a request carries it: scheme, host, escaped path and query (no user
/// information, no fragment).
std::string URLText(const ::platform::gourl::URL& u);

/// "host:port" split at the last ":" unless a "]" stands at or after it; without a ":" all is
/// host.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);

/// Reads a 200 or 500 reply's envelope into the reply body; gives the reply's fault when it holds
/// one (null otherwise), or the decoding error.
using ReplyDecoder = std::function<errors::Result<std::shared_ptr<const Fault>>(::platform::http::Response&)>;

/// The XML declaration that precedes every envelope sent.
inline constexpr std::string_view kXMLDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

/// One side of a call: the record written as the envelope's Body element, or read from it (its
/// run-time type and address, which must outlive the call). A reply also keeps the fault that its
/// Body held instead of a result.
struct Body {
  ::platform::rtype::Type type;
  void* value = nullptr;
  /// Set by the client when the reply's Body held a "Fault".
  std::shared_ptr<const soap::Fault> fault;

  /// The reply's fault; null when it held none.
  const std::shared_ptr<const soap::Fault>& Fault() const { return fault; }

  template <class T>
  static Body Of(T& v) {
    return Body{::platform::rtype::TypeOf<T>(), &v, nullptr};
  }
};

/// What carries the calls of the API: writes the request body, reads the reply into the reply
/// body, and gives the fault error when the reply holds a fault.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual errors::Status RoundTrip(const ::platform::context::Context& ctx, const Body& req, Body& res) = 0;
};

/// The largest reply envelope RoundTrip reads; a longer one fails the call.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;
/// A client's TransferIdleLimit, TransferPace and CallIdleLimit to begin with.
inline constexpr std::chrono::milliseconds kTransferIdleLimit = std::chrono::seconds(60);
inline constexpr ::platform::curl::Pace kTransferPace{.window = std::chrono::seconds(60),
                                                      .min_rate = 1024};
inline constexpr std::chrono::milliseconds kCallIdleLimit = std::chrono::minutes(5);

/// A type lookup for the decoding of replies: the record type of a schema name, and whether
/// there is one.
using TypeLookup = std::function<std::pair<::platform::rtype::Type, bool>(std::string_view name)>;

/// The envelope of body's record for header h, as a client posts it (without declaration); a
/// header's signer writes it instead. A byte list that XML text cannot carry is an error
/// (xml::ByteTextError); other envelopes that cannot be written are raised.
errors::Result<std::string> EnvelopeBytes(const Header& h, const Body& body);

/// Reads the reply envelope data (of a 200 or 500 reply) into res as a call does: the fault its
/// Body holds (kept in res), null when it holds none, or the decoding error; an envelope without
/// Body is an error ("soap: the reply envelope holds no Body"). Names of xsi:type attributes are
/// resolved with types.
errors::Result<std::shared_ptr<const Fault>> ReadReply(std::string_view data, const TypeLookup& types, Body& res);

class Client : public RoundTripper, public std::enable_shared_from_this<Client> {
 public:
  /// A client of the endpoint u; insecure skips the verification of the server's certificate.
  /// The client keeps a copy of u without its user information.
  static std::shared_ptr<Client> New(const ::platform::gourl::URL& u, bool insecure);

  /// A client of another service of the same server on the same transport: path is resolved
  /// against the endpoint when it has no host; namespace is given without "urn:". Raises when
  /// path does not parse.
  std::shared_ptr<Client> NewServiceClient(std::string_view path, std::string_view ns) const;

  /// The API namespace ("urn:oxla25"); empty until set.
  std::string Namespace;
  /// The API version; empty until set.
  std::string Version;
  /// Resolves xsi:type names while replies are decoded.
  TypeLookup Types;
  /// The "User-Agent"; empty: DefaultUserAgent(), filled in by the first call.
  std::string UserAgent;
  /// When set, gives the session element of every SOAP header (also none) and the session id of
  /// JSON calls.
  CookieHook Cookie;
  /// A transfer (Upload, DownloadRequest and what goes through them) in which no byte comes or
  /// goes for this long while it waits fails ("no byte for 60s, the request's idle limit"); zero:
  /// none. Service and tunnel clients take it over. Set before the client is shared.
  std::chrono::milliseconds TransferIdleLimit = kTransferIdleLimit;
  /// The least pace of a transfer, once its first byte came or went: a window of waiting that
  /// moves less fails it ("the transfer moved 12 bytes in 60s, less than 1024 bytes a second");
  /// a zero rate or window: none. A call's reply keeps it too, once its first byte came. Service
  /// and tunnel clients take it over.
  ::platform::curl::Pace TransferPace = kTransferPace;
  /// A call (RoundTrip, Do, UseServiceVersion) in which no byte comes or goes for this long while
  /// it waits fails; zero: none. A call the server is asked to hold (WaitForUpdatesEx's
  /// maxWaitSeconds) gets that long on top; one it may hold without end has no limit but the
  /// context's. However long the server holds a call, its reply, once begun, keeps TransferPace.
  std::chrono::milliseconds CallIdleLimit = kCallIdleLimit;
  /// Takes over from's TransferIdleLimit, TransferPace and CallIdleLimit, as every client made
  /// from another does.
  void TakeLimits(const Client& from);

  const std::shared_ptr<::platform::http::Transport>& DefaultTransport() const { return t_; }
  /// The HTTP client: plain requests through it bypass Do.
  const ::platform::http::Client& HTTP() const { return http_; }
  /// Replaces the HTTP client (and so the transport calls take; without a jar no cookie is kept
  /// or sent). Meant for a client not yet shared.
  void SetHTTPClient(::platform::http::Client client);

  /// Stores the thumbprint of host's certificate under its HostKey (":443" for a host without
  /// port); an empty thumbprint removes it.
  void SetThumbprint(std::string_view host, std::string_view thumbprint);
  /// The thumbprint known for host, however it is spelled; empty when none is.
  std::string Thumbprint(std::string_view host) const;
  /// Whether some host has exactly this thumbprint.
  bool KnownThumbprint(std::string_view thumbprint) const;
  /// Reads "<host> <thumbprint>" lines from each file of a ":"-separated list: files that do
  /// not exist are passed over, lines without a blank ignored, an empty thumbprint removes the
  /// host's. Another failure to read (a line over 64 KiB among them) stops the load; what was read
  /// before it stays.
  errors::Status LoadThumbprints(std::string_view files);
  /// Makes the certificates of the files of a ":"-separated list the transport's root
  /// authorities, in place of the system's (an empty list: none, so that only known thumbprints
  /// let servers in). A file that cannot be read, or holds no certificate
  /// (InvalidCACertificateError), fails and changes nothing.
  errors::Status SetRootCAs(std::string_view files);
  /// The transport's first client certificate; none without one.
  std::optional<::platform::http::TLSCertificate> Certificate() const;
  /// The client certificate of the HTTP client's transport, in place of any other.
  void SetCertificate(::platform::http::TLSCertificate cert);
  /// A client of the same endpoint path, namespace, version, thumbprints, cookies, query, user
  /// agent and type lookup, addressed to TunnelHost() on port 8089 and carried, on a clone of
  /// the transport, through the endpoint's host as an http proxy (on the port of the endpoint
  /// query's STRATOLINK_TUNNEL_PROXY_PORT, else of that environment variable, else 80).
  std::shared_ptr<Client> Tunnel() const;
  /// A fresh copy of the endpoint URL.
  ::platform::gourl::URL URL() const { return u_; }
  bool Insecure() const { return k_; }
  /// A URL text; a host of exactly "*" (with or without port) becomes the endpoint's host and
  /// port.
  errors::Result<::platform::gourl::URL> ParseURL(std::string_view text) const;
  void UseJSON(bool on) { use_json_ = on; }
  bool UsesJSON() const { return use_json_; }

  /// Reads Namespace and Version from "/sdk/<kind>ServiceVersions.xml" (kind "oxla" when
  /// empty); the last "namespace" entry of the document counts.
  errors::Status UseServiceVersion(const ::platform::context::Context& ctx, std::string_view kind = "");

  /// The session cookie the jar holds for the endpoint (or for its root path) as a header
  /// element; none without one.
  std::optional<HeaderElement> SessionCookie() const;

  /// Sends req (the user agent set; without an idle limit of its own, CallIdleLimit; without a
  /// pace of its own, TransferPace from the reply's first byte on) and calls handler with the
  /// response; the body is closed when it returns. Transport failures come back unchanged. A
  /// client made while a trace provider was installed writes the exchange into trace files.
  errors::Status Do(const ::platform::context::Context& ctx, ::platform::http::Request req,
                    const ::platform::http::Handler& handler);

  /// The SOAPAction of a call with header h: its Action, else "<Namespace>/<Version>".
  std::string SOAPAction(const Header& h) const;
  /// The header that a call made with ctx sends: HeaderOf(ctx), its cookie from the Cookie hook
  /// when one is set.
  Header RequestHeader(const ::platform::context::Context& ctx) const;

  /// Posts an envelope written for header h (after the XML declaration and a line feed, streamed
  /// without a declared length) to the endpoint, with its "Content-Type", "SOAPAction" and the
  /// user agent. A reply of another status than 200 and 500 is the status error, its body
  /// unread (a redirect too: it is not followed); else decode reads it: a fault it finds is the
  /// call's error (WrapSoapFault), and a 500 without one the status error (a 500 that decode
  /// cannot read too: "<status error>: the reply cannot be read: <why>").
  errors::Status PostEnvelope(const ::platform::context::Context& ctx, const Header& h, std::string envelope,
                              const ReplyDecoder& decode);

  /// One call: the envelope of req's record, with the header of ctx (RequestHeader), posted by
  /// PostEnvelope; the reply's Body is read into res's record. A reply whose Body holds a fault
  /// gives the fault error, the fault kept in res. In JSON mode (UseJSON) the method element
  /// goes as JSON to the path of its target and method, and the reply is read into res likewise.
  errors::Status RoundTrip(const ::platform::context::Context& ctx, const Body& req, Body& res) override;

  /// The envelope of body's record for header h, as RoundTrip posts it (without declaration);
  /// a header's signer writes it instead. A byte list that XML text cannot carry is an error
  /// (xml::ByteTextError); other envelopes that cannot be written are raised.
  errors::Result<std::string> EnvelopeBytes(const Header& h, const Body& body) const;

  void CloseIdleConnections() { t_->CloseIdleConnections(); }

  /// Sends what r gives to u with param's method, "Content-Type", declared length (a body that
  /// is shorter or longer fails), headers (added), ticket and close flag; its sink, when set,
  /// gets the progress and the outcome. 200 and 201 succeed; a redirect fails naming its status
  /// (an upload is never sent elsewhere, nor turned into a GET); another status fails with its
  /// status line ("403 Forbidden"). Transport failures come back unchanged. A thumbprint in param
  /// is trusted for this transfer alone (TransferClient).
  errors::Status Upload(const ::platform::context::Context& ctx, soap::Reader r, const ::platform::gourl::URL& u,
                        const soap::Upload& param);
  /// Uploads the regular file at path (cleaned) with param (none: the defaults), whose length
  /// becomes the opened file's size. Something else than a regular file is refused.
  errors::Status UploadFile(const ::platform::context::Context& ctx, std::string_view path, const ::platform::gourl::URL& u,
                            soap::Upload* param = nullptr);
  /// The answer to a download's request, whatever its status; the caller closes it. A redirect
  /// is followed only to the same scheme, host and port (a ticket or session cookie goes nowhere
  /// else), another fails naming its status. A thumbprint in param as for Upload.
  errors::Result<std::unique_ptr<::platform::http::Response>> DownloadRequest(const ::platform::context::Context& ctx,
                                                                              const ::platform::gourl::URL& u,
                                                                              const soap::Download& param);
  /// The body of a 200 answer and its declared length; another status fails with
  /// "download(<url>): <status line>", the answer closed.
  errors::Result<soap::DownloadBody> Download(const ::platform::context::Context& ctx, const ::platform::gourl::URL& u,
                                              const soap::Download& param);
  /// Copies what r gives into a new file that replaces the regular file at path (or is made
  /// there) once complete and flushed to disk, and into w first when given; sink, when set, gets
  /// the progress against size and the outcome. The new file keeps the mode, and where this
  /// process may the owner and group, of the file it replaces (fileio::FileMode::KeepExisting);
  /// a folder that takes no new file is named in the error. A character device at path
  /// (/dev/null) is written in place; a link or other special file there is refused, as
  /// fileio::CreateReplacement refuses it. A failed copy, close or rename leaves what was there.
  errors::Status WriteFile(const ::platform::context::Context& ctx, std::string_view path, soap::Reader r, std::int64_t size,
                           const std::shared_ptr<progress::Sinker>& sink, const soap::Writer& w);
  /// Download, then WriteFile of its body with param's sink and writer (none: the defaults).
  errors::Status DownloadFile(const ::platform::context::Context& ctx, std::string_view path, const ::platform::gourl::URL& u,
                              const soap::Download* param = nullptr);

 private:
  /// RoundTrip in the JSON protocol (UseJSON).
  errors::Status RoundTripJSON(const ::platform::context::Context& ctx, const Body& req, Body& res);
  /// The pace of a call's reply: TransferPace, from the reply's first byte on; none without one.
  std::shared_ptr<::platform::http::PaceMeter> CallPace() const;
  /// Numbers this client's traced calls; null when no trace provider was installed when the
  /// client was made.
  std::shared_ptr<DebugContainer> d_;

 public:

  /// The saved form: {"cookies", "url", "insecure", "version", "useJSON"}.
  std::string MarshalJSON() const;
  /// Replaces the whole client with one made from a saved form; on error the client stays as
  /// it was.
  errors::Status UnmarshalJSON(std::string_view data);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  struct Private {};
  /// A client of path (resolved against the endpoint when it has no host) on transport t, with
  /// a copy of the thumbprints, the cookies for its URL, the query and the user agent.
  std::shared_ptr<Client> ServiceClient(std::string_view path, std::shared_ptr<::platform::http::Transport> t) const;

 public:
  Client(Private, const ::platform::gourl::URL& u, bool insecure, std::shared_ptr<::platform::http::Transport> t,
         std::shared_ptr<Thumbprints> hosts);

 private:
  ::platform::http::Client http_;
  ::platform::gourl::URL u_;
  bool k_ = false;
  std::shared_ptr<::platform::http::Transport> t_;
  /// Known thumbprints; the verification hook of a transport this client made reads them too.
  std::shared_ptr<Thumbprints> hosts_;
  bool insecure_cookies_ = false;
  bool use_json_ = false;
  std::mutex ua_mu_;
};

}  // namespace stratolink::oxla25::soap
