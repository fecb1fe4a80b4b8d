#pragma once
// The test certificates of the shared test server, under the names the cluster tests use.

#include "platform/testing/server/pki.h"

namespace platform::kube::testing {

using ::platform::testing::server::KeyPair;
using ::platform::testing::server::SslError;
using ::platform::testing::server::TestPki;
using ::platform::testing::server::WriteFile;

}  // namespace platform::kube::testing
