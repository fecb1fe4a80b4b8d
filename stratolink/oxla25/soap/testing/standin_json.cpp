// The stand-in's JSON endpoint.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "stratolink/oxla25/soap/testing/standin.h"

namespace stratolink::oxla25::soap::testing {

namespace {

constexpr std::string_view kJSONSessionHeader = "corvan-api-session-id";

/// The path of the request line as it was sent (an absolute URL's path for a proxy request).
std::string RawTarget(const server::HttpRequest& req) {
  std::string_view head = req.head;
  head = head.substr(0, head.find("\r\n"));
  const size_t first = head.find(' '), last = head.rfind(' ');
  // Fewer than two spaces means there is no target between method and protocol version; the empty
  // result then fails the prefix check in ParseJSONCall.
  if (first == std::string_view::npos || last <= first) return "";
  std::string_view target = head.substr(first + 1, last - first - 1);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// dump adds the quotes and escapes what JSON requires; it throws for text that is not valid UTF-8.
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::optional<JSONCall> Standin::ParseJSONCall(const server::HttpRequest& req) {
  if (req.method != "POST") return std::nullopt;
  const std::string raw = RawTarget(req);
  constexpr std::string_view kPrefix = "/sdk/";
  if (!std::string_view(raw).starts_with(kPrefix)) return std::nullopt;
  std::vector<std::string> parts;
  // The path is split before it is decoded, so an escaped slash ("%2F") stays inside its segment.
  // On the last segment slash is npos and the count wraps, which takes the rest. A trailing slash
  // adds an empty sixth part, so that path is no JSON call.
  for (size_t at = kPrefix.size();;) {
    const size_t slash = raw.find('/', at);
    parts.push_back(server::UrlDecode(std::string_view(raw).substr(at, slash - at), false));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  JSONCall call;
  call.raw_path = raw;
  call.body = req.body;
  call.session = req.Header(std::string(kJSONSessionHeader));
  // Another number of segments is the path of no call: the SOAP endpoint answers it (404).
  if (parts.size() != 5) return std::nullopt;
  call.ns = parts[0];
  call.version = parts[1];
  call.type = parts[2];
  call.id = parts[3];
  call.method = parts[4];
  return call;
}

server::HttpResponse Standin::HandleJSON(std::unique_lock<std::mutex>& lock, JSONCall call) {
  // Recorded before the handler runs, so a handler that asks for JSONCalls finds its own call
  // there. That works only because the lock is released below: mu_ is not recursive.
  json_calls_.push_back(call);
  std::optional<JSONReply> made;
  if (auto h = json_handlers_.find(call.method); h != json_handlers_.end()) {
    std::shared_ptr<JSONHandlerSlot> slot = h->second;
    lock.unlock();
    // None once the test withdrew it: then the method is not served.
    made = slot->Call(call);
    // Taken again because json_sessions_ is shared and changed below.
    lock.lock();
  } else if (auto r = json_replies_.find(call.method); r != json_replies_.end()) {
    made = r->second;
  }
  JSONReply reply;
  if (made) {
    reply = std::move(*made);
  } else {
    // The fault names the object and method that were asked for, built from the decoded path
    // segments.
    reply = JSONReply{.status = 500,
                      .body = JSONFault("MethodNotFound", "Method " + call.method + " is not served",
                                        R"("receiver":{"_typeName":"ManagedObjectReference","type":)" +
                                            Quoted(call.type) + R"(,"value":)" + Quoted(call.id) + R"(},"method":)" +
                                            Quoted(call.method))};
  }
  server::HttpResponse resp{.code = reply.status, .content_type = reply.content_type, .body = reply.body};
  resp.headers = reply.headers;
  if (reply.new_session) {
    // The number comes from the list's length, so the first id is "standin-json-session-0001". Ids
    // are given after the handler returns, so with calls running side by side they follow the
    // order of finishing, not of arrival.
    json_sessions_.push_back(JSONSessionValue(static_cast<int>(json_sessions_.size()) + 1));
    resp.headers.emplace_back(std::string(kJSONSessionHeader), json_sessions_.back());
  }
  return resp;
}

void Standin::OnJSON(const std::string& method, JSONReply reply) {
  std::lock_guard lock(mu_);
  // A handler would win over the canned reply in HandleJSON, so it is taken out first.
  json_handlers_.erase(method);
  json_replies_[method] = std::move(reply);
}

Serving Standin::OnJSON(const std::string& method, JSONHandler handler) {
  return Serving(Install(json_replies_, json_handlers_, method, std::move(handler)));
}

std::vector<JSONCall> Standin::JSONCalls() {
  // The result is a copy made under the lock, so calls that come later do not change it.
  std::lock_guard lock(mu_);
  return json_calls_;
}

std::vector<std::string> Standin::JSONSessions() {
  std::lock_guard lock(mu_);
  return json_sessions_;
}

std::string Standin::JSONSessionValue(int n) { return fmt::format("standin-json-session-{:04}", n); }

std::string Standin::JSONFault(const std::string& type, const std::optional<std::string>& faultstring,
                               const std::string& members) {
  std::string out = R"({"_typeName":)" + Quoted(type);
  // The members go in as they are, so they must be valid JSON without a leading comma. Type
  // "NotFound" with members "\"n\":1" and faultstring "gone" gives
  // {"_typeName":"NotFound","n":1,"faultstring":"gone"}.
  if (!members.empty()) out += "," + members;
  if (faultstring) out += R"(,"faultstring":)" + Quoted(*faultstring);
  return out + "}";
}

}  // namespace stratolink::oxla25::soap::testing
