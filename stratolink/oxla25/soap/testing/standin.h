#pragma once
// A stand-in of the platform's web-services endpoint on 127.0.0.1 for tests: it answers posts to
// "/sdk" with canned replies chosen by the method element in the envelope's Body, sets the
// session cookie on the first reply to a client without one, and serves the service-versions
// documents "/sdk/<kind>ServiceVersions.xml". It keeps every request as it came. Its JSON
// endpoint answers posts to "/sdk/<namespace>/<version>/<type>/<id>/<method>" as set per method.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/server/serving.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::oxla25::soap::testing {

namespace server = ::platform::testing::server;
using server::Serving;

struct Reply {
  int status = 200;
  /// The whole reply body, written by hand.
  std::string body;
  bool gzip = false;
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// Every "$operationID" in body becomes the text of the request's "operationID" element, so
  /// that a reply shows which request it answers.
  bool echo_operation_id = false;
};

/// A reply of the JSON endpoint.
struct JSONReply {
  int status = 200;
  /// Empty: no "Content-Type" at all.
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// Hands out a new session id in "corvan-api-session-id" (JSONSessionValue of the next n).
  bool new_session = false;
};

/// A call of the JSON endpoint "/sdk/<namespace>/<version>/<type>/<id>/<method>" as the stand-in
/// read it: each part one segment of the path as sent, unescaped.
struct JSONCall {
  std::string ns, version, type, id, method;
  std::string body;
  /// The "corvan-api-session-id" it carried; empty without one.
  std::string session;
  /// The path as it was sent.
  std::string raw_path;
};

struct StandinOptions {
  bool tls = false;
  /// Mark the session cookie Secure.
  bool secure_cookie = false;
  /// With tls (and for the hosts reached through the proxy): the certificate shown, instead of
  /// one issued for 127.0.0.1 by an authority of the stand-in's own.
  std::optional<server::KeyPair> server_cert = {};
  /// PEM; client certificates of this authority are asked for and verified.
  std::string client_ca = {};
  /// Also a proxy, as the endpoint's host is for the hosts behind it: a request for an absolute
  /// URL ("POST http://host:8089/sdk") is answered as one for its path, and a CONNECT is let
  /// through to a TLS endpoint that the stand-in itself serves; either records the host asked
  /// for (ProxyTargets).
  bool proxy = false;
  /// Listens on this Unix-domain socket instead of 127.0.0.1.
  std::string unix_socket = {};
};

class Standin;

/// The background context, for a test's calls.
inline ::platform::context::Context Bg() { return ::platform::context::Context::Background(); }

/// A started stand-in for a test. A failure to start throws std::runtime_error with its message,
/// which ends the running test as failed instead of letting it go on with no stand-in.
std::unique_ptr<Standin> StartStandin(StandinOptions options = {});
/// What a start gave, or the throw above for a failed one.
std::unique_ptr<Standin> Started(::platform::errors::Result<std::unique_ptr<Standin>> started);
/// A SOAP client of the stand-in's endpoint, as soap::Client::New makes it (not insecure, no
/// namespace or version set).
std::shared_ptr<soap::Client> ClientOf(const Standin& s);

class Standin {
 public:
  static ::platform::errors::Result<std::unique_ptr<Standin>> Start(StandinOptions options = {});
  /// Lets hung calls go (unanswered) and stops the server.
  ~Standin();

  /// The reply to calls of method (the local name of the Body's first element).
  void OnMethod(const std::string& method, Reply reply);
  /// Replies made for each call of method from its request, while the Serving lives: its end
  /// takes the handler off and waits for the calls running it (a call the client gave up on
  /// included), so the handler may capture by reference what was declared before it. It takes
  /// the place of a canned reply. It runs without the stand-in's lock, beside the calls of other
  /// connections, so it may hold its call (a wait for updates) and must guard what it shares
  /// itself. Once withdrawn, the method is not served.
  using Handler = std::function<Reply(const server::HttpRequest& req)>;
  Serving OnMethod(const std::string& method, Handler handler);
  /// Replies made by fn from state for each call of method, as long as the stand-in lives: it
  /// keeps state, and fn captures nothing, so nothing fn reads can go while it runs. For an aid
  /// that serves a method for the stand-in's whole life. Runs as a Handler does.
  template <class S>
  void OnMethod(const std::string& method, std::shared_ptr<S> state,
                std::type_identity_t<Reply (*)(S&, const server::HttpRequest&)> fn) {
    Install(replies_, handlers_, method,
            Handler([state = std::move(state), fn](const server::HttpRequest& req) { return fn(*state, req); }));
  }
  /// Calls of method are read and never answered, until the stand-in stops (a hung server).
  void Hang(const std::string& method);
  /// The document served as "/sdk/<kind>ServiceVersions.xml".
  void ServiceVersions(const std::string& kind, std::string document);
  /// "http://127.0.0.1:<port>/sdk" (https with TLS).
  std::string URL() const;
  int Port() const { return server_->port(); }
  server::HttpServer& Server() { return *server_; }
  std::vector<server::HttpRequest> Requests() const { return server_->Requests(); }
  /// The "host:port" of each request received as a proxy, in order (CONNECT requests and
  /// absolute URLs).
  std::vector<std::string> ProxyTargets() const;
  /// The session value handed out n-th (from 1).
  static std::string SessionValue(int n);

  /// The local name of the first element inside the envelope's Body; empty when none.
  static std::string MethodOf(const std::string& envelope);
  /// The text of the first element of that local name (any prefix) in a request; none when it
  /// has none. Entities are not replaced.
  static std::optional<std::string> ElementText(const std::string& envelope,
                                                const std::string& local);
  /// A reply envelope whose Body holds body (XML text).
  static std::string Envelope(const std::string& body);
  /// A reply envelope with a fault: code, string and detail (XML text inside "detail").
  static std::string FaultEnvelope(const std::string& code, const std::string& string, const std::string& detail = "");

  /// The JSON endpoint's reply to calls of method (the last part of the path).
  void OnJSON(const std::string& method, JSONReply reply);
  /// Replies made for each JSON call of method while the Serving lives, as for OnMethod (and,
  /// as there, without the stand-in's lock).
  using JSONHandler = std::function<JSONReply(const JSONCall& call)>;
  Serving OnJSON(const std::string& method, JSONHandler handler);
  /// Replies made by fn from state for each JSON call of method, as long as the stand-in lives,
  /// as for OnMethod.
  template <class S>
  void OnJSON(const std::string& method, std::shared_ptr<S> state,
              std::type_identity_t<JSONReply (*)(S&, const JSONCall&)> fn) {
    Install(json_replies_, json_handlers_, method,
            JSONHandler([state = std::move(state), fn](const JSONCall& call) { return fn(*state, call); }));
  }
  /// Every JSON call so far, in the order they came.
  std::vector<JSONCall> JSONCalls();
  /// Every session id handed out by JSON replies so far, in order.
  std::vector<std::string> JSONSessions();
  /// The JSON session id handed out n-th (from 1).
  static std::string JSONSessionValue(int n);
  /// A JSON fault reply's body: the fault record of type (its members as JSON text, without
  /// braces) and, when given, the "faultstring".
  static std::string JSONFault(const std::string& type, const std::optional<std::string>& faultstring,
                               const std::string& members = "");

 private:
  Standin() = default;
  server::HttpResponse Handle(const server::HttpRequest& req);
  /// Holds a call of a hung method until the stand-in stops; then its connection is closed.
  server::HttpResponse HoldHung(std::unique_lock<std::mutex>& lock);
  using HandlerSlot = server::HandlerSlot<Reply(const server::HttpRequest&)>;
  using JSONHandlerSlot = server::HandlerSlot<JSONReply(const JSONCall&)>;
  /// Makes fn the handler of method, in place of its canned reply or handler before.
  template <class Canned, class Slot>
  std::shared_ptr<Slot> Install(std::map<std::string, Canned>& replies,
                                std::map<std::string, std::shared_ptr<Slot>>& handlers, const std::string& method,
                                typename Slot::Function fn) {
    auto slot = std::make_shared<Slot>(std::move(fn));
    std::lock_guard lock(mu_);
    replies.erase(method);
    handlers[method] = slot;
    return slot;
  }

  StandinOptions options_;
  std::unique_ptr<server::HttpServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::shared_ptr<HandlerSlot>> handlers_;
  std::map<std::string, std::string> versions_;
  int sessions_ = 0;
  std::vector<std::string> proxy_targets_;
  std::set<std::string> hung_;
  std::condition_variable release_;
  bool stopping_ = false;

  /// The JSON call that req is, when it is one; none for other requests.
  static std::optional<JSONCall> ParseJSONCall(const server::HttpRequest& req);
  /// Answers call, taking it down in the calls; lock is held, but not while a handler runs.
  server::HttpResponse HandleJSON(std::unique_lock<std::mutex>& lock, JSONCall call);
  std::map<std::string, JSONReply> json_replies_;
  std::map<std::string, std::shared_ptr<JSONHandlerSlot>> json_handlers_;
  std::vector<JSONCall> json_calls_;
  std::vector<std::string> json_sessions_;
};

}  // namespace stratolink::oxla25::soap::testing
