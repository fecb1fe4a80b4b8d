#pragma once
// A REST client of the Kubernetes API over HTTP(S): resource paths, the usual verbs on JSON
// objects, Status errors, client-side rate limiting and exec-plug-in credentials.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/curl/easy.h"
#include "platform/errors/errors.h"
#include "platform/kube/rate_limiter.h"
#include "platform/kube/resource_path.h"
#include "platform/kube/rest_config.h"

namespace platform::kube {

/// `url` with the password of its user information masked ("https://admin:***@host"): the
/// form in which a server URL appears in any message or log line.
std::string RedactURL(std::string_view url);

/// "GET" -> "Get": the method as errors about a request name it.
std::string MethodName(std::string_view method);

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;  ///< page size; zero asks for everything at once
  std::string continue_token;
  std::string resource_version;
};

enum class PatchType { kJsonPatch, kMergePatch, kStrategicMergePatch, kApplyPatch };

/// The content type that names the patch type ("application/merge-patch+json", ...).
std::string_view PatchContentType(PatchType type);

struct PatchOptions {
  std::string field_manager;  ///< required by apply patches
  bool force = false;         ///< apply patches: take over conflicting fields
};

struct CreateOptions {
  std::string field_manager;
};

struct DeleteOptions {
  std::string propagation_policy;  ///< Orphan, Background or Foreground; empty: the server's
  std::optional<int64_t> grace_period_seconds;
};

/// One HTTP request to the API server.
struct Request {
  std::string method = "GET";
  std::string path;  ///< absolute path under the host
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string content_type;  ///< of the body
};

/// A request of `method` for the object or collection `ref` (its path by ResourcePath).
errors::Result<Request> NewRequest(std::string method, const ResourceRef& ref,
                                   std::string body = "", std::string content_type = "");

/// Most bytes of one answer's body (after decompression) a client takes; a server that sends
/// more fails the request instead of growing memory until the time-out.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{64} << 20;

struct Response {
  int code = 0;
  std::string body;
  std::string content_type;
};

/// How long one request may take, the whole exchange with its body included, when neither the
/// configuration nor an open RequestDeadlineScope says otherwise.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};

/// The most pages ListAll takes: past it, a server that keeps handing out continue tokens ends
/// the list with an error.
inline constexpr std::size_t kMaxListPages = 10000;

class RestClient {
 public:
  /// Checks the configuration (TLS files readable, insecure mode not mixed with a CA).
  static errors::Result<std::shared_ptr<RestClient>> New(RestConfig config);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  /// Sends one request after waiting for the rate limiter. Any HTTP answer is a Response; a
  /// failure to get one (connection, TLS, time-out, credentials) is an error. A 401 answer
  /// with a plug-in credential runs the plug-in again and resends once. The whole exchange, the
  /// plug-in and a resend included, ends by the configuration's time-out (kDefaultRequestTimeout
  /// when it is zero) or the deadline of the open RequestDeadlineScope, whichever comes first.
  errors::Result<Response> Send(const Request& request);

  /// Send; a 2xx answer's body is parsed as JSON, any other answer is a StatusError.
  errors::Result<nlohmann::json> Do(const Request& request);

  /// GET of a path such as "/version" or "/apis".
  errors::Result<nlohmann::json> GetPath(const std::string& path);

  /// Get, Update, Patch and Delete are about one object: an empty name is refused.
  errors::Result<nlohmann::json> Get(const ResourceRef& object);
  /// One page of a collection.
  errors::Result<nlohmann::json> List(const ResourceRef& collection,
                                      const ListOptions& options = {});
  /// Every page of a collection (following "continue" tokens) as one list object. A token the
  /// server handed out before, and one more token on page kMaxListPages, end it with an error.
  errors::Result<nlohmann::json> ListAll(const ResourceRef& collection,
                                         const ListOptions& options = {});
  errors::Result<nlohmann::json> Create(const ResourceRef& collection, const nlohmann::json& object,
                                        const CreateOptions& options = {});
  errors::Result<nlohmann::json> Update(const ResourceRef& object, const nlohmann::json& body);
  errors::Result<nlohmann::json> Patch(const ResourceRef& object, PatchType type,
                                       std::string_view patch, const PatchOptions& options = {});
  errors::Result<nlohmann::json> Delete(const ResourceRef& object,
                                        const DeleteOptions& options = {});

  const RestConfig& config() const { return config_; }
  /// The configured host as messages show it, without a password.
  const std::string& display_host() const { return display_host_; }
  /// The limiter in front of every request; none when limiting is off.
  TokenBucket* rate_limiter() const { return limiter_.get(); }

 private:
  explicit RestClient(RestConfig config);
  errors::Result<Response> SendOnce(const Request& request,
                                    std::chrono::steady_clock::time_point deadline);

  RestConfig config_;
  std::unique_ptr<TokenBucket> limiter_;
  curl::HandlePool handles_;
  std::string no_proxy_;
  std::string connect_to_;  ///< "name:port:host:port" when a TLS server name is set
  std::string base_url_;    ///< host, with the server name in place of the host when one is set
  std::string display_host_;
};

}  // namespace platform::kube
