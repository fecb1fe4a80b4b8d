#include <gtest/gtest.h>

#include "platform/kube/client_config.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/testing/api_standin.h"

namespace platform::kube::testing {
namespace {

using json = nlohmann::json;

class StandinOpenAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ApiStandin::Start({.tls = false});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use standin_ and
    // client_ without checking them.
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    standin_->AddManagementClusterResources();
    auto cc = ClientConfig::FromText(WriteKubeconfig(standin_->Kubeconfig(StandinAuth::kNone)));
    ASSERT_TRUE(cc) << cc.error().Message();
    auto rc = cc->ToRestConfig();
    ASSERT_TRUE(rc) << rc.error().Message();
    auto client = RestClient::New(*rc);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  /// The answer's code and body.
  std::pair<int, json> Get(const std::string& path) {
    auto resp = client_->Send({.method = "GET", .path = path});
    EXPECT_TRUE(resp) << resp.error().Message();
    // Code 0 is no HTTP status, so a request that got no answer also fails the caller's
    // comparison.
    if (!resp) return {0, nullptr};
    // The false turns off parse exceptions: a body that is not JSON becomes a discarded value, and
    // the caller can still check the code.
    return {resp->code, json::parse(resp->body, nullptr, false)};
  }

  std::unique_ptr<ApiStandin> standin_;
  // Declared after standin_, so it is released before the server is.
  std::shared_ptr<RestClient> client_;
};

TEST_F(StandinOpenAPITest, V3IndexAndPatchOperationsOfEachGroupVersion) {
  auto [code, index] = Get("/openapi/v3");
  ASSERT_EQ(code, 200);
  ASSERT_TRUE(index["paths"].contains("api/v1")) << index.dump();
  std::string url = index["paths"]["apis/cluster.x-k8s.io/v1beta2"].value("serverRelativeURL", "");
  ASSERT_TRUE(url.starts_with("/openapi/v3/apis/cluster.x-k8s.io/v1beta2?")) << url;

  // The index's URL carries a query; the path before the '?' must serve the document on its own.
  auto [gv_code, doc] = Get(url.substr(0, url.find('?')));
  ASSERT_EQ(gv_code, 200);
  const json& patch =
      doc["paths"]["/apis/cluster.x-k8s.io/v1beta2/namespaces/{namespace}/clusters/{name}"]
         ["patch"];
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"],
            (json{{"group", "cluster.x-k8s.io"}, {"version", "v1beta2"}, {"kind", "Cluster"}}));
  EXPECT_EQ(patch["parameters"][0]["name"], "fieldValidation");
  EXPECT_EQ(patch["parameters"][0]["in"], "query");
  // Cluster-scoped kinds have no namespace in their path.
  auto [core_code, core] = Get("/openapi/v3/apis/run.mirel.corvan.com/v1alpha1");
  ASSERT_EQ(core_code, 200);
  EXPECT_TRUE(
      core["paths"].contains("/apis/run.mirel.corvan.com/v1alpha1/mirelkubernetesreleases/{name}"));

  for (const char* missing :
       {"/openapi/v2", "/openapi/v3/apis/none.example/v1", "/openapi/v3/..", "/openapi"})
    EXPECT_EQ(Get(missing).first, 404) << missing;
}

TEST_F(StandinOpenAPITest, RemoveObject) {
  ASSERT_TRUE(standin_->AddObject({{"apiVersion", "v1"},
                                   {"kind", "Secret"},
                                   {"metadata", {{"name", "s"}, {"namespace", "ns"}}}}));
  // The wrong namespace must match nothing and leave the object in place, or the next removal
  // would fail.
  EXPECT_FALSE(standin_->RemoveObject("v1", "Secret", "other", "s"));
  EXPECT_TRUE(standin_->RemoveObject("v1", "Secret", "ns", "s"));
  EXPECT_FALSE(standin_->Object("v1", "Secret", "ns", "s"));
  EXPECT_FALSE(standin_->RemoveObject("v1", "Secret", "ns", "s"));
  // A kind that was not registered gives false too, like an object that is not there.
  EXPECT_FALSE(standin_->RemoveObject("example.test/v1", "Nothing", "", "s"));
}

}  // namespace
}  // namespace platform::kube::testing
