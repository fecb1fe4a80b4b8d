#pragma once
// A stand-in for a Kubernetes API server, for tests: serves discovery, /version and
// get/list/create/update/patch/delete of any resources from memory over HTTPS (or HTTP), with
// bearer-token and client-certificate authentication, scripted failures and a request log.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/testing/http_server.h"
#include "platform/kube/testing/pki.h"

namespace platform::kube::testing {

/// A resource the stand-in serves.
struct StandinResource {
  std::string group;  ///< empty for the core group
  std::string version;
  std::string kind;
  std::string resource;  ///< plural; empty: made from the kind
  bool namespaced = true;
  /// The shape of the kind's members beyond the metadata, in the structural subset of OpenAPI
  /// v3 schemas ("type", "properties", "additionalProperties", "items", "format" int32, and
  /// "x-go-type" naming a record's Go type, "v1.ConfigMapSpec"). An object sent to be stored
  /// whose member has another shape is refused as the API server refuses it ("ConfigMap in
  /// version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal array into Go
  /// struct field ConfigMap.data of type map[string]string"). Null: only the metadata is checked.
  nlohmann::json schema = nullptr;
};

struct StandinOptions {
  int port = 0;     ///< zero: any free port
  bool tls = true;  ///< HTTPS with a certificate from a fresh test authority
  /// Bearer tokens that authenticate; with no token, no basic user and no client-certificate
  /// authentication every request is let in.
  std::set<std::string> tokens;
  bool client_cert_auth = false;  ///< client certificates of the stand-in's authority authenticate
  std::vector<std::string> extra_dns_names;  ///< more names in the server certificate
  /// User names and passwords that authenticate with basic authentication.
  std::map<std::string, std::string> basic_users;
};

/// An answer to give instead of serving matching requests.
struct FailureRule {
  std::string method = {};       ///< empty: any
  std::string path_prefix = {};  ///< e.g. "/version"
  int times = 1;                 ///< how many matching requests fail
  int code = 500;
  std::string reason = "InternalError";
  std::string message = "scripted failure";
  bool raw = false;  ///< answer with `message` as a plain-text body instead of a Status
  /// Take the request and never answer it (until the stand-in stops).
  bool hang = false;
  /// Answer with a redirect (`code` 3xx) to this URL.
  std::string location = {};
  /// With raw: send `message` again and again, without end.
  bool endless = false;
  /// With endless: wait this long before each sending of `message` (a server that drips).
  std::chrono::milliseconds drip{0};
};

/// One request as the stand-in saw it.
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  /// "token", the client certificate's name, the basic user's name, or empty when anonymous.
  std::string user;
  std::string content_type;
  std::string user_agent;
  int code = 0;
};

enum class StandinAuth { kNone, kToken, kClientCert, kBasic };

class ApiStandin {
 public:
  static errors::Result<std::unique_ptr<ApiStandin>> Start(StandinOptions options = {});
  ~ApiStandin();

  int port() const;
  /// "https://127.0.0.1:PORT" (or http).
  std::string url() const;
  const TestPki& pki() const { return pki_; }
  /// A client certificate of user "standin-user" (groups "system:masters").
  const KeyPair& client_cert() const { return client_; }

  /// Serves a resource (replacing one of the same group, version and plural).
  void AddResource(StandinResource resource);
  /// Stores an object (or every item of a "List"); a kind not yet served is added, namespaced
  /// when the object has a namespace. Fills uid, resourceVersion and creationTimestamp.
  errors::Status AddObject(nlohmann::json object);
  /// Removes a stored object; false when there was none.
  bool RemoveObject(const std::string& api_version, const std::string& kind,
                    const std::string& namespace_, const std::string& name);
  /// Serves the kinds a management cluster has: the cluster-lifecycle kinds (clusters,
  /// machines, machine deployments, kubeadm control planes, providers), packages and package
  /// installs, secrets, release kinds and virtual-machine classes.
  void AddManagementClusterResources();
  /// AddObject for every *.json file of a directory, in name order.
  errors::Status LoadDirectory(const std::string& dir);
  /// A stored object, if there is one.
  std::optional<nlohmann::json> Object(const std::string& api_version, const std::string& kind,
                                       const std::string& namespace_, const std::string& name);

  void SetTokens(std::set<std::string> tokens);
  void AddFailure(FailureRule rule);
  std::vector<RequestRecord> Requests();
  void ClearRequests();
  /// How many connections clients have opened so far.
  int Connections() const { return server_->accepted(); }

  /// A kubeconfig whose context "standin" (current) reaches this server with `auth`.
  Config Kubeconfig(StandinAuth auth, const std::string& namespace_ = "") const;
  errors::Status WriteKubeconfig(const std::string& path, StandinAuth auth,
                                 const std::string& namespace_ = "") const;

  void Stop();

 private:
  ApiStandin() = default;
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Serve(const HttpRequest& req);
  const StandinResource* FindByKind(const std::string& group, const std::string& version,
                                    const std::string& kind);
  errors::Status AddObjectLocked(nlohmann::json object);

  StandinOptions options_;
  TestPki pki_;
  KeyPair client_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<StandinResource> resources_;
  /// (group, resource, namespace, name) -> object
  std::map<std::tuple<std::string, std::string, std::string, std::string>, nlohmann::json> objects_;
  std::vector<FailureRule> failures_;
  std::vector<RequestRecord> log_;
  std::condition_variable stopped_cv_;  ///< wakes requests held by a hang rule
  bool stopped_ = false;
  uint64_t resource_version_ = 1000;
  uint64_t uid_counter_ = 0;
};

}  // namespace platform::kube::testing
