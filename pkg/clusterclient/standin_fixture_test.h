#pragma once
// Test fixture: an API stand-in with release, OS image, cluster and secret objects, a kubeconfig
// that reaches it with a token, standard error captured for the client's log lines, and a
// poller on a fake clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/clusterclient/client.h"
#include "pkg/log/log.h"
#include "platform/kube/testing/api_standin.h"
#include "platform/kube/testing/fake_clock.h"

namespace pkg::clusterclient::test_support {

namespace fs = std::filesystem;
namespace kt = ::platform::kube::testing;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "s3cr3t-t0ken-value";

/// A file of the repository.
inline fs::path RepoFile(const std::string& rel) { return fs::path(OZV_SOURCE_DIR) / rel; }

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("clusterclient_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = kt::ApiStandin::Start(Options());
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    for (const char* f : {"apis/kubernetes/v1alpha1/testdata/kubernetesreleases.json",
                          "apis/run/v1alpha3/testdata/osimages.json"}) {
      std::ifstream in(RepoFile(f));
      ASSERT_TRUE(in) << f;
      auto st = standin_->AddObject(nlohmann::json::parse(in));
      ASSERT_TRUE(st) << st.error().Message();
    }
    standin_->AddResource({"cluster.x-k8s.io", "v1beta2", "Cluster", "clusters", true});
    standin_->AddResource({"", "v1", "Secret", "secrets", true});
    kubeconfig_ = (dir_ / "kubeconfig").string();
    ASSERT_TRUE(standin_->WriteKubeconfig(kubeconfig_, kt::StandinAuth::kToken));
    old_err_ = std::cerr.rdbuf(err_.rdbuf());
  }

  void TearDown() override {
    std::cerr.rdbuf(old_err_);
    standin_->Stop();
    fs::remove_all(dir_);
  }

  /// How the stand-in is started: token authentication with kToken.
  virtual kt::StandinOptions Options() const {
    kt::StandinOptions options;
    options.tokens = {kToken};
    return options;
  }

  /// A client of the stand-in's kubeconfig (or `path`) on the fake clock.
  errors::Result<std::unique_ptr<Client>> Connect(const std::string& context = "",
                                                  const std::string& path = "") {
    return NewClient(path.empty() ? kubeconfig_ : path, context, poller_, nullptr, nullptr, nullptr,
                     2s, 5s, 0s, nullptr);
  }

  std::unique_ptr<Client> MustConnect() {
    auto c = Connect();
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    standin_->ClearRequests();
    Logged();
    return std::move(*c);
  }

  /// The log lines written since the last call.
  std::string Logged() {
    std::string s = err_.str();
    err_.str("");
    return s;
  }

  /// The stand-in's requests, as "METHOD path?query".
  std::vector<std::string> RequestLines() {
    std::vector<std::string> out;
    for (const auto& r : standin_->Requests())
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<kt::ApiStandin> standin_;
  std::string kubeconfig_;
  kt::FakeClock clock_;
  std::shared_ptr<Poller> poller_ = std::make_shared<PollerProxy>(clock_);
  std::stringstream err_;
  std::streambuf* old_err_ = nullptr;
};

}  // namespace pkg::clusterclient::test_support
