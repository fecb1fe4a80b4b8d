#include <gtest/gtest.h>

#include "pkg/clusterclient/cluster_fixture_test.h"
#include "pkg/clusterclient/generic_objects.h"

namespace pkg::clusterclient {
namespace {

using test_support::ClusterTest;
using test_support::Cond;
using test_support::json;
using namespace std::chrono_literals;

using test_support::ErrorText;

class QueriesTest : public ClusterTest {};

TEST_F(QueriesTest, KubernetesReleasesByPrefix) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // The prefix is compared as plain text, not as a version: "v1.2" matches both v1.27.11 and
  // v1.28.8. The test puts no releases of its own, so these two come from the fixture.
  const Case cases[] = {
      {"", {"v1.27.11---mkr.1-fips.1", "v1.28.8---mkr.2-fips.1"}},
      {"v1.28", {"v1.28.8---mkr.2-fips.1"}},
      {"v1.2", {"v1.27.11---mkr.1-fips.1", "v1.28.8---mkr.2-fips.1"}},
      {"v9", {}},
  };
  for (const auto& c : cases) {
    auto releases = client->GetKubernetesReleases(c.prefix);
    ASSERT_TRUE(releases) << releases.error().Message();
    std::vector<std::string> names;
    for (const auto& r : *releases) names.push_back(r.GetName());
    EXPECT_EQ(names, c.want) << c.prefix;
  }

  // A list that keeps failing is retried every 5 s for 10 s.
  standin_->AddFailure({.method = "GET",
                        .path_prefix = "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases",
                        .times = 10});
  // Waits from connecting or from the queries above must not count towards the 10 s checked below.
  hook_ = {};
  // The ten injected failures outnumber the attempts that fit into 10 s at a 5 s interval, so the
  // poll can't run into a success.
  auto failed = client->GetKubernetesReleases("");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "failed to list current Kr's: failed to list *v1alpha1.KubernetesReleaseList: "))
      << failed.error().Message();
  EXPECT_EQ(hook_.Elapsed(), 10s);
}

TEST_F(QueriesTest, ReleaseActivationTogglesTheInactiveLabel) {
  Put({{"apiVersion", "run.mirel.corvan.com/v1alpha1"},
       {"kind", "MirelKubernetesRelease"},
       {"metadata", {{"name", "v1.30.1---mkr.1"}, {"labels", {{"keep", "1"}}}}}});
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // Reads the labels from the server afresh at each call. A missing object gives null and an
  // object without labels gives {}, so the two can be told apart.
  auto labels = [&] {
    auto obj = standin_->Object("run.mirel.corvan.com/v1alpha1", "MirelKubernetesRelease", "",
                                "v1.30.1---mkr.1");
    return obj ? obj->at("metadata").value("labels", json::object()) : json();
  };
  ASSERT_TRUE(client->DeactivateMirelKubernetesReleases("v1.30.1---mkr.1"));
  // "keep" must survive: the merge patch changes only the label it names.
  EXPECT_EQ(labels(), (json{{"keep", "1"}, {"inactive", ""}}));
  ASSERT_TRUE(client->ActivateMirelKubernetesReleases("v1.30.1---mkr.1"));
  EXPECT_EQ(labels(), (json{{"keep", "1"}}));
  for (const auto& r : standin_->Requests()) {
    if (r.method == "PATCH") {
      EXPECT_EQ(r.content_type, "application/merge-patch+json");
    }
  }

  hook_ = {};
  // The read that comes before the patch fails for a missing release, and that failure is retried
  // until the 10 s are over.
  auto st = client->DeactivateMirelKubernetesReleases("v0-missing");
  EXPECT_TRUE(ErrorText(st).starts_with("unable to patch the MKr object with inactive label: "))
      << ErrorText(st);
  EXPECT_EQ(hook_.Elapsed(), 10s);
}

TEST_F(QueriesTest, ManagementClusterNeedsEveryProviderType) {
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // Providers land in different namespaces, so a pass shows that the check looks across all of
  // them.
  auto provider = [&](const std::string& name, const std::string& ns, const std::string& type) {
    Put({{"apiVersion", "clusterctl.cluster.x-k8s.io/v1alpha3"},
         {"kind", "Provider"},
         {"metadata", {{"name", name}, {"namespace", ns}}},
         {"providerName", name},
         {"type", type},
         {"version", "v1.8.0"}});
  };
  EXPECT_EQ(ErrorText(client->IsRegionalCluster()),
            "not a valid management cluster, missing provider: CoreProvider");
  provider("kubeadm-bootstrap", "capi-kubeadm-bootstrap-system", "BootstrapProvider");
  provider("kubeadm-control-plane", "capi-kubeadm-control-plane-system", "ControlPlaneProvider");
  // Two types are missing now; CoreProvider is reported because it comes first in the required
  // list.
  EXPECT_EQ(ErrorText(client->IsRegionalCluster()),
            "not a valid management cluster, missing provider: CoreProvider");
  provider("cluster-api", "capi-system", "CoreProvider");
  EXPECT_EQ(ErrorText(client->IsRegionalCluster()),
            "not a valid management cluster, missing provider: InfrastructureProvider");
  provider("nimbara", "capn-system", "InfrastructureProvider");
  EXPECT_TRUE(client->IsRegionalCluster());
}

TEST_F(QueriesTest, SecretsAndKubeconfigs) {
  Put({{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata", {{"name", "c1-kubeconfig"}, {"namespace", "default"}}},
       {"data", {{"value", "YXBpVmVyc2lvbjogdjEK"}, {"bad", "!!!"}}}});
  auto client = MustConnectFast();
  ASSERT_TRUE(client);
  // Neither a namespace nor poll options are given, so the context's namespace and the default
  // retry are used. The request path checked below shows the former.
  auto kubeconfig = client->GetKubeConfigForCluster("c1", "", std::nullopt);
  ASSERT_TRUE(kubeconfig) << kubeconfig.error().Message();
  EXPECT_EQ(*kubeconfig, "apiVersion: v1\n");
  EXPECT_EQ(RequestLines().back(), "GET /api/v1/namespaces/default/secrets/c1-kubeconfig");

  struct Case {
    std::string name, key;
    std::string want;
  };
  const Case cases[] = {
      // The message names the field "value" whatever key was asked for.
      {"c1-kubeconfig", "ca.crt", "Unable to obtain value field from secret's data"},
      {"c1-kubeconfig", "bad", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // Both errors arise after the secret has been fetched, so they come back without a retry even
    // though the default poll is in force.
    auto v = client->GetSecretValue(c.name, c.key, "default", std::nullopt);
    EXPECT_EQ(ErrorText(v), c.want) << c.key;
  }
  // A missing secret is retried every 5 s until the operation time-out.
  hook_ = {};
  auto missing = client->GetKubeConfigForCluster("c9", "default", std::nullopt);
  EXPECT_EQ(ErrorText(missing), "secrets \"c9-kubeconfig\" not found");
  // The whole operation time-out passes, 1800 s in this fixture, because not-found is retried like
  // other failures.
  EXPECT_EQ(hook_.Elapsed(), 1800s);
  hook_ = {};
  missing = client->GetSecretValue("c9-kubeconfig", "value", "default", PollOptions{1s, 3s});
  EXPECT_EQ(hook_.Elapsed(), 3s);
}

TEST_F(QueriesTest, ClusterQueries) {
  SetCluster({Cond("Available", "True")},
             {{"topology", {{"classRef", {{"name", "builtin-generic"}}}, {"version", "v1.30.1"}}}});
  Put({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
       {"kind", "Cluster"},
       {"metadata", {{"name", "legacy"}, {"namespace", "default"}}},
       {"spec", {{"controlPlaneRef", {{"name", "legacy-kcp"}}}}}});
  Put({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
       {"kind", "Cluster"},
       {"metadata", {{"name", "other"}, {"namespace", "team-a"}}},
       {"spec", {{"topology", {{"classRef", {{"name", ""}}}}}}}});
  auto client = MustConnectFast();
  ASSERT_TRUE(client);

  // An empty namespace means all namespaces for a list, though for a single object it means the
  // context's. The three are c1, legacy and other.
  auto all = client->ListClusters("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto team = client->ListClusters("team-a");
  ASSERT_TRUE(team);
  ASSERT_EQ(team->size(), 1u);
  EXPECT_EQ(team->front().metadata.name, "other");

  struct Case {
    std::string name, ns;
    std::string class_based;  ///< "true", "false" or the error
    std::string exists;
  };
  // legacy has no topology and other has one with an empty class name, so both exist without being
  // class-based. For c9 the first query gives an error and the second plain false.
  const Case cases[] = {
      {"c1", "default", "true", "true"},
      {"c1", "", "true", "true"},
      {"legacy", "default", "false", "true"},
      {"other", "team-a", "false", "true"},
      {"c9", "default", "clusters.cluster.x-k8s.io \"c9\" not found", "false"},
  };
  for (const auto& c : cases) {
    auto cb = client->IsClusterClassBased(c.name, c.ns);
    // Folds the three outcomes, true, false and error, into one text so that a table column can
    // hold them.
    EXPECT_EQ(cb ? (*cb ? "true" : "false") : cb.error().Message(), c.class_based) << c.name;
    auto exists = client->IsClusterExist(c.name, c.ns);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(*exists ? "true" : "false", c.exists) << c.name;
  }
  standin_->AddFailure(
      {.method = "GET",
       .path_prefix = "/apis/cluster.x-k8s.io/v1beta2/namespaces/default/clusters/c1",
       .code = 403,
       .reason = "Forbidden",
       .message = "forbidden"});
  auto exists = client->IsClusterExist("c1", "default");
  // Being refused must not look like absence, so the error comes through instead of false.
  EXPECT_EQ(ErrorText(exists), "forbidden");

  // Cleared so that the count below sees only requests made by the rejected deletion.
  standin_->ClearRequests();
  EXPECT_EQ(ErrorText(client->DeleteCluster("legacy", "default")), "unsupported cluster type");
  EXPECT_EQ(CountRequests("DELETE"), 0);
  EXPECT_TRUE(ErrorText(client->DeleteCluster("c9", "default"))
                  .starts_with("unable to determine cluster type: "));
  // An empty namespace is the context's, for the read and the delete alike.
  ASSERT_TRUE(client->DeleteCluster("c1", ""));
  EXPECT_FALSE(standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c1"));
}

TEST_F(QueriesTest, PackagesClassesAndVersion) {
  Put({{"apiVersion", "data.packaging.brisco.dev/v1alpha1"},
       {"kind", "Package"},
       {"metadata", {{"name", "cni.corvan.com.1.2.3"}, {"namespace", "pkgs"}}},
       {"spec", {{"refName", "cni.corvan.com"}, {"version", "1.2.3"}}}});
  Put({{"apiVersion", "gantrix.corvan.com/v1alpha2"},
       {"kind", "VirtualMachineClass"},
       {"metadata", {{"name", "best-effort-small"}, {"namespace", "ns1"}}}});
  auto client = MustConnectFast();
  ASSERT_TRUE(client);

  metav1::Unstructured package;
  ASSERT_TRUE(client->GetPackage("cni.corvan.com.1.2.3", "pkgs", package));
  EXPECT_EQ(TextAt(package, {"spec", "version"}), "1.2.3");
  hook_ = {};
  auto st = client->GetPackage("none", "pkgs", package);
  EXPECT_EQ(ErrorText(st),
            "unable to get the package: 'none' in namespace: 'pkgs': "
            "packages.data.packaging.brisco.dev \"none\" not found");
  // GetPackage takes no poll options, so a missing package costs the whole operation time-out.
  EXPECT_EQ(hook_.Elapsed(), 1800s);

  auto classes = client->GetVirtualMachineClasses("ns1");
  ASSERT_TRUE(classes);
  ASSERT_EQ(classes->size(), 1u);
  EXPECT_EQ((*classes)[0].GetName(), "best-effort-small");
  // A namespace without classes is an empty result, not an error.
  auto none = client->GetVirtualMachineClasses("ns2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto version = client->GetKubernetesVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "v1.31.0");
}

}  // namespace
}  // namespace pkg::clusterclient
