#pragma once
// What a REST client needs to reach one API server as one user.

#include <chrono>
#include <memory>
#include <string>

#include "platform/kube/exec_credential.h"

namespace platform::kube {

struct TlsConfig {
  bool insecure = false;    ///< skip verification of the server's certificate
  std::string server_name;  ///< name to verify the server's certificate against (and send as SNI)
  std::string ca_file;      ///< PEM file of trusted authorities
  std::string ca_data;      ///< PEM; wins over ca_file
  std::string cert_file;    ///< client certificate
  std::string cert_data;
  std::string key_file;  ///< client key
  std::string key_data;
};

struct RestConfig {
  /// Scheme, host and port, with an optional path prefix ("https://10.0.0.1:6443").
  std::string host;
  TlsConfig tls;
  std::string bearer_token;
  std::string bearer_token_file;  ///< read on every request; wins over bearer_token
  std::string username;           ///< basic authentication
  std::string password;
  /// Plug-in that supplies a token or client certificate; shared by the clients of one config.
  std::shared_ptr<ExecCredentialProvider> exec_provider;
  std::string proxy_url;
  /// Client-side rate limit: requests per second and burst. Zero QPS takes 5 per second with a
  /// burst of 10; a negative QPS turns limiting off.
  double qps = 0;
  int burst = 0;
  /// Limit of one request, connection and body included; zero means kDefaultRequestTimeout.
  std::chrono::milliseconds timeout{0};
  std::string user_agent;  ///< empty: "darivarura-razurer"
};

}  // namespace platform::kube
