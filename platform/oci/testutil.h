#pragma once
// Test helpers: temporary directories, a tiny HTTP server on 127.0.0.1, a real registry process
// and small images built in memory.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"
#include "platform/oci/registry.h"

namespace platform::oci::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, std::string_view content, int mode = 0644) const;

 private:
  std::string path_;
};

struct ServerRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  /// How the answer goes out: whole; not at all (nothing is sent until the client hangs up); the
  /// head and then nothing; or the head and then the body drip_bytes at a time, each piece after
  /// drip_pause, until the body ends or the client hangs up.
  enum class Delivery { kWhole, kSilent, kHeadThenStall, kDrip } delivery = Delivery::kWhole;
  size_t drip_bytes = 1;
  std::chrono::milliseconds drip_pause{50};
};

/// Answers HTTP/1.1 requests on 127.0.0.1 with handler, one connection at a time (a stalled or
/// dripping answer holds the next connections back until its client hangs up).
class FakeServer {
 public:
  explicit FakeServer(std::function<ServerResponse(const ServerRequest&)> handler);
  ~FakeServer();
  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + Host(); }
  std::vector<ServerRequest> Requests();

 private:
  void Serve();
  std::function<ServerResponse(const ServerRequest&)> handler_;
  int listen_fd_ = -1, stop_pipe_[2] = {-1, -1}, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ServerRequest> requests_;
};

int FreePort();

/// The registry program on a free port of 127.0.0.1 with storage in a temporary directory.
class RegistryProcess {
 public:
  struct Options {
    std::string user{}, password{};  ///< htpasswd basic auth when user is set
    std::string tls_cert{}, tls_key{};
  };
  explicit RegistryProcess(Options options);
  ~RegistryProcess();
  /// Empty when the registry came up; otherwise why not.
  const std::string& failure() const { return failure_; }
  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  /// The directory that holds the registry's configuration and its storage ("data").
  const std::string& Dir() const { return dir_.path(); }
  void Stop();

 private:
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
  std::string failure_;
};

/// A tar archive of files (path -> content), compressed as c, built with libarchive.
std::string MakeLayer(const std::map<std::string, std::string>& files, Compression c);

struct BuiltImage {
  Descriptor descriptor;  ///< of the manifest
  std::string manifest_json, config_json;
  std::vector<std::pair<Descriptor, std::string>> blobs;  ///< config and layers with content
  std::vector<std::string> diff_ids;
};

/// An image for platform with one layer per entry of layers (files, compression), in OCI or
/// "vnd.docker" media types; the config carries env and working directory.
BuiltImage BuildImage(
    const Platform& platform,
    const std::vector<std::pair<std::map<std::string, std::string>, Compression>>& layers,
    bool docker_types = false);

/// An image for platform with one uncompressed layer per tar stream given, in order; the config
/// carries env and no working directory or user.
BuiltImage BuildImageOfTars(const Platform& platform, const std::vector<std::string>& tars,
                            const std::vector<std::string>& env);

/// The index of the images with annotations that PushIndex pushes: its media type and JSON.
std::pair<std::string, std::string> IndexOf(const std::vector<BuiltImage>& images,
                                            const std::map<std::string, std::string>& annotations,
                                            bool docker_types = false);

/// Pushes the images' blobs and manifests, then an index of them with annotations under ref.
errors::Result<Descriptor> PushIndex(RegistryClient& client, const Reference& ref,
                                     const std::vector<BuiltImage>& images,
                                     const std::map<std::string, std::string>& annotations,
                                     bool docker_types = false);

/// Runs a program (no shell) and fails the test setup when it does not succeed.
errors::Status Run(const std::vector<std::string>& argv);

/// A CA and a certificate for 127.0.0.1 signed by it: files ca.pem, cert.pem, key.pem in dir.
errors::Status MakeTestCertificates(const std::string& dir);

/// bcrypt hash of password for an htpasswd file.
std::string BcryptHash(const std::string& password);

}  // namespace platform::oci::testing
