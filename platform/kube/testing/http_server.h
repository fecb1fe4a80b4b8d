#pragma once
// The shared test server, under the names the cluster tests use.

#include "platform/kube/testing/pki.h"
#include "platform/testing/server/http_server.h"

namespace platform::kube::testing {

using ::platform::testing::server::HttpHandler;
using ::platform::testing::server::HttpRequest;
using ::platform::testing::server::HttpResponse;
using ::platform::testing::server::HttpServer;
using ::platform::testing::server::HttpServerOptions;
using ::platform::testing::server::UrlDecode;

}  // namespace platform::kube::testing
