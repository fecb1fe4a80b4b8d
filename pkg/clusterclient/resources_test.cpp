#include <gtest/gtest.h>

#include <regex>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "apis/run/v1alpha3/types.gen.h"
#include "pkg/clusterclient/client.h"
#include "pkg/clusterclient/scheme.h"
#include "pkg/clusterclient/standin_fixture_test.h"
#include "platform/kube/status_error.h"

namespace pkg::clusterclient {
namespace {

using test_support::StandinTest;
namespace kube = ::platform::kube;
namespace kt = ::platform::kube::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace kr = ::apis::kubernetes::v1alpha1;
namespace run3 = ::apis::run::v1alpha3;

// Builds an empty object through the scheme and hands ownership to the caller. The kind must be
// one the scheme makes as Unstructured, such as Secret or Cluster here, because the result of the
// dynamic_cast is what the caller receives.
std::unique_ptr<metav1::Unstructured> NewGeneric(const std::string& group,
                                                 const std::string& version,
                                                 const std::string& kind) {
  auto obj = GetScheme().New({group, version, kind});
  EXPECT_TRUE(obj) << obj.error().Message();
  return std::unique_ptr<metav1::Unstructured>(dynamic_cast<metav1::Unstructured*>(obj->release()));
}

// Seeds objects whose answers can be told apart: equal names in two namespaces, and clusters that
// differ in their cluster-name label. Tests rely on these exact names and counts, so another
// object here can change what they expect.
class ResourcesTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // Both Secrets are called creds and hold the same data, so only the namespace in the answer
    // shows which one was read.
    for (const char* ns : {"default", "team-a"})
      ASSERT_TRUE(standin_->AddObject({{"apiVersion", "v1"},
                                       {"kind", "Secret"},
                                       {"metadata", {{"name", "creds"}, {"namespace", ns}}},
                                       {"data", {{"value", "c2VjcmV0"}}}}));
    // Two objects carry the label value c1 and one carries c2. A list for c1 must therefore return
    // c1-cp and c1-md, and c2-cp would reveal a lost selector.
    for (auto [name, cluster] : {std::pair{"c1-cp", "c1"}, {"c1-md", "c1"}, {"c2-cp", "c2"}})
      ASSERT_TRUE(
          standin_->AddObject({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                               {"kind", "Cluster"},
                               {"metadata",
                                {{"name", name},
                                 {"namespace", "default"},
                                 {"labels", {{"cluster.x-k8s.io/cluster-name", cluster}}}}}}));
  }
};

// Lists two typed kinds and one filtered list, then compares the whole request log to pin down
// when discovery happens.
TEST_F(ResourcesTest, ListResources) {
  auto client = MustConnect();
  ASSERT_TRUE(client);

  kr::KubernetesReleaseList releases;
  ASSERT_TRUE(client->ListResources(&releases, {}));
  ASSERT_TRUE(releases.items);
  // In the server's order (the stand-in's is by name).
  ASSERT_EQ(releases.items->size(), 2u);
  EXPECT_EQ(releases.items->at(0).GetName(), "v1.27.11---mkr.1-fips.1");
  EXPECT_EQ(releases.items->at(1).GetName(), "v1.28.8---mkr.2-fips.1");
  EXPECT_EQ(releases.items->at(1).spec.version, "v1.28.8+mkr.2-fips.1");

  run3::OSImageList images;
  ASSERT_TRUE(client->ListResources(&images, {}));
  ASSERT_TRUE(images.items);
  EXPECT_EQ(images.items->size(), 2u);

  // A bare key as label selector matches objects that have the label, whatever its value.
  ListOptions deactivated;
  deactivated.label_selector = "deactivated";
  kr::KubernetesReleaseList filtered;
  ASSERT_TRUE(client->ListResources(&filtered, deactivated));
  // items is optional, so value_or turns an absent list into a size of 0. That fails the assertion
  // here instead of dereferencing an empty optional on the next line.
  ASSERT_EQ(filtered.items.value_or(std::vector<kr::KubernetesRelease>{}).size(), 1u);
  EXPECT_EQ(filtered.items->at(0).GetName(), "v1.27.11---mkr.1-fips.1");

  // The group-version document is fetched once ahead of the first list of each group. The third
  // list uses kubernetes.corvan.com again and so adds only its own GET, which makes five lines for
  // three lists.
  EXPECT_EQ(
      RequestLines(),
      (std::vector<std::string>{
          "GET /apis/kubernetes.corvan.com/v1alpha1",
          "GET /apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases",
          "GET /apis/run.mirel.corvan.com/v1alpha3",
          "GET /apis/run.mirel.corvan.com/v1alpha3/osimages",
          "GET /apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases?labelSelector=deactivated",
      }));
}

TEST_F(ResourcesTest, ListResourcesRejectsWhatIsNotAListBeforeAnyRequest) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  kr::KubernetesRelease one;
  // The casts give both entries one pointer type, which the braced list needs. One is null, the
  // other a real API object that is no list, and both must give the same error.
  for (runtime::Object* value :
       {static_cast<runtime::Object*>(nullptr), static_cast<runtime::Object*>(&one)}) {
    auto st = client->ListResources(value, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid object type");
  }
  // An empty log rules out discovery as well, so the type check has to come before the client
  // looks up the resource path.
  EXPECT_TRUE(RequestLines().empty());
}

TEST_F(ResourcesTest, ListResourcesFailure) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  // The rule fails one GET whose path begins with this text. Discovery asks for the shorter
  // group-version path, so it still succeeds and the 500 lands on the list itself.
  standin_->AddFailure({"GET", "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases", 1, 500,
                        "InternalError", "etcd is down"});
  kr::KubernetesReleaseList releases;
  auto st = client->ListResources(&releases, {});
  ASSERT_FALSE(st);
  // The list adds its own prefix with the Go-style type name, yet the wrapped error must still be
  // recognised by its status kind, as the next check shows.
  EXPECT_EQ(st.error().Message(), "failed to list *v1alpha1.KubernetesReleaseList: etcd is down");
  EXPECT_TRUE(kube::IsInternalError(st.error()));
}

// Runs each kind of bad answer through a list and a get. The list puts its prefix before the
// error, the get returns the error bare, and both must keep the error's classification.
TEST_F(ResourcesTest, ReadsOfTheReleaseCommandsReportTheServersAnswer) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  kr::KubernetesReleaseList warm;
  ASSERT_TRUE(client->ListResources(&warm, {}));  // discovery is kept from here on
  const std::string kPath = "/apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases";
  struct Case {
    const char* name;
    kt::FailureRule rule;
    std::function<bool(const errors::Error&)> is;
    std::string want_list;  // after "failed to list *v1alpha1.KubernetesReleaseList: "
    std::string want_get;
  };
  // The '<' is the first byte of the HTML body used below, where the JSON decoder stops.
  const std::string not_json = ": invalid character '<' looking for beginning of value";
  const std::string get_path = kPath + "/v1.28.8---mkr.2-fips.1";
  // Empty records by the million: as a list, items that would take gigabytes; as one release,
  // conditions that would.
  const std::size_t n =
      ((std::size_t{64} << 20) + 1024) /
          (std::min(sizeof(kr::KubernetesRelease), sizeof(kr::KubernetesReleaseStatus::conditions->front())) - 96) +
      1;
  // n is rounded up so that n times (record size less 96) exceeds 64 MiB plus 1 KiB, using the
  // smaller of the two record types so that both arrays are long enough. That type must be larger
  // than 96 bytes, or the unsigned subtraction breaks. The first record has no comma, so the text
  // is 3n - 1 bytes long: n = 3 would give {},{},{} with 8.
  std::string empties = "{}";
  for (std::size_t i = 1; i < n; ++i) empties += ",{}";
  // One body serves both reads: the list decodes items, while the single release decodes
  // status.conditions. Each read thus meets its own oversized array.
  const std::string amplifying = R"({"items":[)" + empties + R"(],"status":{"conditions":[)" + empties + "]}}";
  // The limit depends on the length of the body, so the expected text is worked out from the
  // finished string and not written as a constant.
  const std::string too_much = fmt::format(": decoded value exceeds {} bytes", runtime::DecodeBudget(amplifying.size()));
  // The raw cases send message as the whole body instead of a Status object. The client then
  // writes its own text: a raw 404 loses its body, a raw 500 quotes it, and both name the verb and
  // resource. The last two cases answer 200 and fail in decoding, so their errors carry no status
  // code and CodeForError gives 0.
  const Case cases[] = {
      {"401",
       {.code = 401, .reason = "Unauthorized", .message = "Unauthorized"},
       kube::IsUnauthorized,
       "Unauthorized",
       "Unauthorized"},
      {"403",
       {.code = 403,
        .reason = "Forbidden",
        .message = "kubernetesreleases is forbidden: User \"u\" cannot list"},
       kube::IsForbidden,
       "kubernetesreleases is forbidden: User \"u\" cannot list",
       "kubernetesreleases is forbidden: User \"u\" cannot list"},
      {"404 without a Status",
       {.code = 404, .message = "404 page not found", .raw = true},
       kube::IsNotFound,
       "the server could not find the requested resource (list kubernetesreleases)",
       "the server could not find the requested resource (get kubernetesreleases)"},
      {"500",
       {.code = 500, .reason = "InternalError", .message = "etcd is down"},
       kube::IsInternalError,
       "etcd is down",
       "etcd is down"},
      {"500 without a Status",
       {.code = 500, .message = "upstream exploded", .raw = true},
       kube::IsInternalError,
       "an error on the server (\"upstream exploded\") has prevented the request from succeeding "
       "(list kubernetesreleases)",
       "an error on the server (\"upstream exploded\") has prevented the request from succeeding "
       "(get kubernetesreleases)"},
      {"an answer that is not JSON",
       {.code = 200, .message = "<html>hi</html>", .raw = true},
       [](const errors::Error& e) { return kube::CodeForError(e) == 0; },
       "Get \"" + standin_->url() + kPath +
           "\": the answer is not a valid *v1alpha1.KubernetesReleaseList" + not_json,
       "Get \"" + standin_->url() + get_path +
           "\": the answer is not a valid *v1alpha1.KubernetesRelease" + not_json},
      {"an answer that would take far more memory than its size",
       {.code = 200, .message = amplifying, .raw = true},
       [](const errors::Error& e) { return kube::CodeForError(e) == 0; },
       "Get \"" + standin_->url() + kPath +
           "\": the answer is not a valid *v1alpha1.KubernetesReleaseList: json: cannot unmarshal array into Go "
           "struct field KubernetesReleaseList.items of type []v1alpha1.KubernetesRelease" + too_much,
       "Get \"" + standin_->url() + get_path +
           "\": the answer is not a valid *v1alpha1.KubernetesRelease: json: cannot unmarshal array into Go struct "
           "field KubernetesReleaseStatus.status.conditions of type []v1beta1.Condition" + too_much},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and leaves out the path and the count, so a copy is completed for each
    // case.
    kt::FailureRule rule = c.rule;
    // The release's own path begins with the list path, so this one prefix covers the list and the
    // get.
    rule.path_prefix = kPath;
    // One use is for the list and one for the get. With both spent, no rule is left over to answer
    // the next case.
    rule.times = 2;
    standin_->AddFailure(rule);
    kr::KubernetesReleaseList list;
    auto listed = client->ListResources(&list, {});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(),
              "failed to list *v1alpha1.KubernetesReleaseList: " + c.want_list);
    EXPECT_TRUE(c.is(listed.error()));
    kr::KubernetesRelease one;
    auto got = client->GetResource(&one, "v1.28.8---mkr.2-fips.1", "", nullptr, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want_get);
    EXPECT_TRUE(c.is(got.error()));
    // Neither read was given poll options, so nothing may be logged, not even for the failures.
    EXPECT_EQ(Logged(), "");
  }
}

// Shows how the namespace is chosen: a given one wins, then the one of the kubeconfig's context,
// then default.
TEST_F(ResourcesTest, GetResourceNamespace) {
  const std::string with_ns = (dir_ / "with-ns").string();
  ASSERT_TRUE(standin_->WriteKubeconfig(with_ns, kt::StandinAuth::kToken, "team-a"));
  struct Case {
    const char* name;
    std::string kubeconfig;
    std::string ns;
    std::string want_ns;
  };
  // In the second case the empty namespace meets a context that names team-a, so the request goes
  // to /api/v1/namespaces/team-a/secrets/creds. The third uses the same file but passes default,
  // which must win over team-a.
  const Case cases[] = {
      {"empty namespace, context without one: default", kubeconfig_, "", "default"},
      {"empty namespace: the context's", with_ns, "", "team-a"},
      {"a namespace given stays", with_ns, "default", "default"},
  };
  for (const auto& c : cases) {
    auto client = Connect("", c.kubeconfig);
    ASSERT_TRUE(client) << c.name;
    standin_->ClearRequests();
    // Secret is a namespaced kind, so the chosen namespace shows up in the request path as well as
    // in the object.
    auto secret = NewGeneric("", "v1", "Secret");
    auto st = (*client)->GetResource(secret.get(), "creds", c.ns, nullptr, std::nullopt);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(secret->GetNamespace(), c.want_ns) << c.name;
    EXPECT_EQ(RequestLines().back(), "GET /api/v1/namespaces/" + c.want_ns + "/secrets/creds")
        << c.name;
  }
}

TEST_F(ResourcesTest, GetResourceReadsTypedObjects) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  kr::KubernetesRelease release;
  ASSERT_TRUE(client->GetResource(&release, "v1.28.8---mkr.2-fips.1", "", nullptr, std::nullopt));
  EXPECT_EQ(release.spec.kubernetes.version, "v1.28.8+corvan.1");
  ASSERT_TRUE(release.spec.os_images);
  EXPECT_EQ(release.spec.os_images->size(), 2u);
  // A cluster-scoped kind is read without the namespace.
  EXPECT_EQ(RequestLines().back(),
            "GET /apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases/v1.28.8---mkr.2-fips.1");
}

TEST_F(ResourcesTest, GetResourceMissingObject) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  const std::string not_found = "kubernetesreleases.kubernetes.corvan.com \"nope\" not found";
  struct Case {
    const char* name;
    std::optional<PollOptions> poll;
    size_t want_reads;
    std::string want_log;
  };
  // PollOptions holds the interval and then the time limit: every 2 s within 5 s comes to three
  // reads. Each failed read logs a retrying line, the last one included, and the caller gets the
  // last read's error instead of a time-out error.
  const Case cases[] = {
      {"no poll options: one read, the server's error unchanged", std::nullopt, 1, ""},
      {"poll options: retried until the time-out, the last error", PollOptions{2s, 5s}, 3,
       "waiting for resource nope of type *v1alpha1.KubernetesRelease to be up and running\n" +
           not_found + ", retrying\n" + not_found + ", retrying\n" + not_found + ", retrying\n"},
  };
  for (const auto& c : cases) {
    standin_->ClearRequests();
    // Called for its side effect: it drops earlier log text so that the exact comparison below
    // sees this case alone.
    Logged();
    kr::KubernetesRelease release;
    auto st = client->GetResource(&release, "nope", "", nullptr, c.poll);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), not_found) << c.name;
    EXPECT_TRUE(kube::IsNotFound(st.error())) << c.name;
    size_t reads = 0;
    // Adds 1 for each line that ends in the object's path. Discovery requests end differently and
    // are not counted.
    for (const auto& line : RequestLines()) reads += line.ends_with("/kubernetesreleases/nope");
    EXPECT_EQ(reads, c.want_reads) << c.name;
    EXPECT_EQ(Logged(), c.want_log) << c.name;
  }
}

// Drives GetResource with a scripted check to show that a check's failure is treated like a failed
// read: retried when poll options are given, returned at once when not.
TEST_F(ResourcesTest, GetResourceChecks) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::vector<std::string> check_errors;  // per read; empty text: passes
    std::optional<PollOptions> poll;
    std::string want_error;
    int want_reads;
    std::string want_log;
  };
  // The one-read cases still hold a second, passing entry. A wrong retry would then end in success
  // with two reads, which the expectations catch, and would not run past the end of the script.
  // All check errors are made from text alone, so it is the text that sets the denied one apart
  // from those retried.
  const Case cases[] = {
      {"fails twice then passes with poll options",
       {"not compatible yet", "not compatible yet", ""},
       PollOptions{2s, 5s},
       "",
       3,
       "waiting for resource v1.28.8---mkr.2-fips.1 of type *v1alpha1.KubernetesRelease to be up "
       "and running\nnot compatible yet, retrying\nnot compatible yet, retrying\n"},
      {"a denied check ends the retries",
       {"admission webhook denied the request", ""},
       PollOptions{2s, 5s},
       "admission webhook denied the request",
       1,
       "waiting for resource v1.28.8---mkr.2-fips.1 of type *v1alpha1.KubernetesRelease to be up "
       "and running\n"},
      {"without poll options the check's error is the result",
       {"bad release", ""},
       std::nullopt,
       "bad release",
       1,
       ""},
  };
  for (const auto& c : cases) {
    Logged();
    int reads = 0;
    std::string seen_version;
    // Runs once per successful read, after the answer has been decoded, so reads counts the
    // checks. Saving spec.version proves that the object was already filled in when the check saw
    // it.
    PostVerifyrFunc check = [&](runtime::Object& obj) -> errors::Status {
      seen_version = dynamic_cast<kr::KubernetesRelease&>(obj).spec.version;
      // Takes the next scripted result. The vector needs an entry for each read that can happen,
      // since the index is not checked.
      const std::string& e = c.check_errors[size_t(reads++)];
      if (e.empty()) return {};
      return errors::Fail(errors::New(e));
    };
    kr::KubernetesRelease release;
    auto st = client->GetResource(&release, "v1.28.8---mkr.2-fips.1", "", check, c.poll);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want_error) << c.name;
    EXPECT_EQ(reads, c.want_reads) << c.name;
    EXPECT_EQ(seen_version, "v1.28.8+mkr.2-fips.1") << c.name;
    EXPECT_EQ(Logged(), c.want_log) << c.name;
  }
}

TEST_F(ResourcesTest, GetResourceList) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  auto obj = GetScheme().New({"cluster.x-k8s.io", "v1beta2", "ClusterList"});
  ASSERT_TRUE(obj);
  // The empty namespace becomes the context's, here default, and the name c1 becomes a label
  // selector, so the server does the filtering.
  auto st = client->GetResourceList(obj->get(), "c1", "", nullptr, PollOptions{2s, 5s});
  ASSERT_TRUE(st) << st.error().Message();
  // The first star opens the result and the second the owning pointer, leaving the object that the
  // client filled in.
  auto& items = dynamic_cast<metav1::UnstructuredList&>(**obj).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].GetName(), "c1-cp");
  EXPECT_EQ(items[1].GetName(), "c1-md");
  EXPECT_EQ(Logged(), "waiting for resources type *v1beta2.ClusterList to be up and running\n");
  EXPECT_TRUE(RequestLines().back().starts_with(
      "GET /apis/cluster.x-k8s.io/v1beta2/namespaces/default/clusters?labelSelector="))
      << RequestLines().back();

  kr::KubernetesRelease not_a_list;
  auto bad = client->GetResourceList(&not_a_list, "c1", "default", nullptr, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid object type");
}

// A label value or key that would read as more selector terms is refused; valid ones are joined
// in key order ahead of the selector text.
TEST(SelectorText, RefusesWhatWouldAddTerms) {
  // The map sorts its keys, so {b:2, a:1} with selector c!=3 gives a=1,b=2,c!=3. With no labels or
  // no selector text, no stray comma may appear. An empty value is valid and gives empty=, while
  // an empty key is refused. The run of 64 letters is one over the limit of 63.
  struct Case {
    std::map<std::string, std::string> labels;
    std::string selector;
    std::string want;  ///< the text, or the error's beginning
    bool ok;
  } cases[] = {
      {{{"b", "2"}, {"a", "1"}}, "c!=3", "a=1,b=2,c!=3", true},
      {{{"cluster.x-k8s.io/cluster-name", "c1"}, {"empty", ""}}, "", "cluster.x-k8s.io/cluster-name=c1,empty=", true},
      {{}, "x in (a,b)", "x in (a,b)", true},
      {{{"k", "c1,other!=x"}}, "", R"(invalid label value "c1,other!=x" of label "k": a valid label must be)", false},
      {{{"k", "c1=c2"}}, "", R"(invalid label value "c1=c2" of label "k": )", false},
      {{{"k", "a b"}}, "", R"(invalid label value "a b" of label "k": )", false},
      {{{"k", "-a"}}, "", R"(invalid label value "-a" of label "k": )", false},
      {{{"k", std::string(64, 'a')}}, "", "invalid label value \"" + std::string(64, 'a') + "\" of label \"k\": must be no more than 63", false},
      {{{"k,j", "v"}}, "", R"(invalid label key "k,j": )", false},
      {{{"", "v"}}, "", R"(invalid label key "": )", false},
  };
  for (const auto& c : cases) {
    auto got = SelectorText(c.labels, c.selector);
    if (c.ok) {
      // The streamed part is evaluated only when the assertion fails, so error() here and *got in
      // the other branch are read just when they exist.
      ASSERT_TRUE(got) << c.want << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.want << ": " << *got;
      // Only the start is compared, since the table leaves out the rest of the explanation in most
      // cases.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

// Through a list by cluster name: a name that is no label value ends the list before a request.
TEST_F(ResourcesTest, GetResourceListRefusesAClusterNameThatIsNoLabelValue) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  auto obj = GetScheme().New({"cluster.x-k8s.io", "v1beta2", "ClusterList"});
  ASSERT_TRUE(obj);
  // Counted before the call so that the comparison at the end covers discovery as well as the list
  // itself.
  const size_t before = RequestLines().size();
  // Joined unchecked, this name would read as two terms, cluster-name=c1 and cluster-name!=c1,
  // which no object can satisfy together. The list would come back empty instead of failing.
  auto st = client->GetResourceList(obj->get(), "c1,cluster.x-k8s.io/cluster-name!=c1", "default", nullptr, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      R"(invalid label value "c1,cluster.x-k8s.io/cluster-name!=c1" of label "cluster.x-k8s.io/cluster-name": )"))
      << st.error().Message();
  EXPECT_EQ(RequestLines().size(), before);
}

// Follows one object through its life: created, refused as a duplicate, updated, deleted, and then
// missing. Each step needs the server state left by the one before.
TEST_F(ResourcesTest, CreateUpdateDelete) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  auto cluster = NewGeneric("cluster.x-k8s.io", "v1beta2", "Cluster");
  cluster->SetName("c9");
  cluster->SetNamespace("default");
  cluster->content["spec"] = {{"paused", true}};
  ASSERT_TRUE(client->CreateResource(cluster.get(), "c9", "default", {}));
  // The UID was not set above, so a value here shows that the server's answer was read back into
  // the caller's object.
  EXPECT_FALSE(cluster->GetUID().empty());
  auto stored = standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c9");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"]["paused"], true);

  const std::string kind = R"({"Cluster" "cluster.x-k8s.io/v1beta2"})";
  // Sends the same object again. The error gains a prefix with kind and namespace/name, but must
  // still count as AlreadyExists.
  auto again = client->CreateResource(cluster.get(), "c9", "default", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "error while creating object for " + kind +
                " default/c9: clusters.cluster.x-k8s.io \"c9\" already exists");
  EXPECT_TRUE(kube::IsAlreadyExists(again.error()));

  cluster->SetLabels(std::map<std::string, std::string>{{"tier", "gold"}});
  // Uses the object as the create call filled it in, now with a label; the refused second create
  // must not have spoiled it.
  ASSERT_TRUE(client->UpdateResource(cluster.get(), "c9", "default", {}));
  stored = standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c9");
  EXPECT_EQ((*stored)["metadata"]["labels"]["tier"], "gold");

  // An update failure reads as a create failure.
  auto ghost = NewGeneric("cluster.x-k8s.io", "v1beta2", "Cluster");
  ghost->SetName("ghost");
  ghost->SetNamespace("default");
  // No object called ghost was created, so the server answers not found.
  auto upd = client->UpdateResource(ghost.get(), "ghost", "default", {});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().Message(),
            "error while creating object for " + kind +
                " default/ghost: clusters.cluster.x-k8s.io \"ghost\" not found");

  // Delete takes no name or namespace arguments; both come from the object itself.
  ASSERT_TRUE(client->DeleteResource(cluster.get()));
  EXPECT_FALSE(standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c9"));
  auto del = client->DeleteResource(cluster.get());
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(),
            "failed to delete *v1beta2.Cluster: clusters.cluster.x-k8s.io \"c9\" not found");
  EXPECT_TRUE(kube::IsNotFound(del.error()));

  auto list = GetScheme().New({"cluster.x-k8s.io", "v1beta2", "ClusterList"});
  // Each write refuses what is not a single object, be it a list or null. The braced list makes
  // all three calls before the loop body first runs.
  for (auto st :
       {client->CreateResource(list->get(), "", "", {}),
        client->UpdateResource(nullptr, "", "", {}), client->DeleteResource(list->get())}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid object type");
  }
}

TEST_F(ResourcesTest, PatchResource) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  kr::KubernetesRelease release;
  // In a merge patch null removes a key and other values are set, so the labels go from having
  // deactivated to just {x: y}.
  ASSERT_TRUE(client->PatchResource(&release, "v1.27.11---mkr.1-fips.1", "",
                                    R"({"metadata":{"labels":{"deactivated":null,"x":"y"}}})",
                                    kube::PatchType::kMergePatch, std::nullopt));
  auto stored = standin_->Object("kubernetes.corvan.com/v1alpha1", "KubernetesRelease", "",
                                 "v1.27.11---mkr.1-fips.1");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["metadata"]["labels"], nlohmann::json({{"x", "y"}}));
  // The answer is read into the object as it was read before.
  ASSERT_TRUE(release.GetLabels());
  EXPECT_EQ(release.GetLabels()->at("x"), "y");
  // A patch reads the object first and then sends the PATCH. The lines are counted from the end
  // because discovery requests may stand before them.
  auto lines = RequestLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "GET /apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases/v1.27.11---mkr.1-fips.1");
  EXPECT_EQ(
      lines.back(),
      "PATCH /apis/kubernetes.corvan.com/v1alpha1/kubernetesreleases/v1.27.11---mkr.1-fips.1");
  EXPECT_EQ(standin_->Requests().back().content_type, "application/merge-patch+json");

  // The namespace is not defaulted: a namespaced kind is read without one, and that fails.
  standin_->ClearRequests();
  Logged();
  auto cluster = NewGeneric("cluster.x-k8s.io", "v1beta2", "Cluster");
  // Without a namespace the path is /clusters/c1-cp, where nothing is found although c1-cp exists
  // in default. The error shows the gap as an empty part before the slash.
  auto st = client->PatchResource(cluster.get(), "c1-cp", "", "{}", kube::PatchType::kMergePatch,
                                  PollOptions{2s, 5s});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      R"(error reading {"Cluster" "cluster.x-k8s.io/v1beta2"} /c1-cp: )"))
      << st.error().Message();
  EXPECT_TRUE(kube::IsNotFound(st.error()));
  std::vector<std::string> reads;
  for (const auto& line : RequestLines())
    if (line.ends_with("/c1-cp")) reads.push_back(line);
  // Three GETs at 2 s within 5 s and no PATCH: the patch is not sent while the first read keeps
  // failing.
  EXPECT_EQ(reads,
            std::vector<std::string>(3, "GET /apis/cluster.x-k8s.io/v1beta2/clusters/c1-cp"));
  EXPECT_TRUE(Logged().starts_with(
      "Applying patch to resource c1-cp of type *v1beta2.Cluster ...\nerror reading "));
}

TEST_F(ResourcesTest, PatchClusterObject) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PatchClusterObject("c1-cp", "default", R"({"spec":{"paused":true}})"));
  auto stored = standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c1-cp");
  EXPECT_EQ((*stored)["spec"]["paused"], true);

  // The timestamp method is called on the concrete class, so the client interface is cast down
  // first.
  auto& record = dynamic_cast<ClusterClient&>(*client);
  // Discards the log of the patch above, so the exact comparison below covers only the timestamp
  // patch.
  Logged();
  record.PatchClusterWithOperationObservedTimestamp("c2-cp", "default");
  stored = standin_->Object("cluster.x-k8s.io/v1beta2", "Cluster", "default", "c2-cp");
  std::string stamp = (*stored)["metadata"]["annotations"]["MKGOperationLastObservedTimestamp"];
  // The fraction is optional and has one to nine digits, of which the last is not zero: .5 matches
  // and .50 does not. A whole second has no dot at all.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? \+0000 UTC)")))
      << stamp;
  EXPECT_EQ(Logged(), "Applying patch to resource c2-cp of type *v1beta2.Cluster ...\n");

  // A failure is logged, never returned; PatchClusterObject polls every 30 s for 300 s.
  auto start = clock_.Elapsed();
  record.PatchClusterWithOperationObservedTimestamp("gone", "default");
  // The comparison is exact, so clock_ has to move by the waits alone. An elapsed 300 s means the
  // call used up its whole time limit before giving up.
  EXPECT_EQ(clock_.Elapsed() - start, 300s);
  std::string log = Logged();
  // Searched for and not compared whole, because the retries log lines of their own ahead of this
  // one.
  EXPECT_NE(log.find("unable to patch cluster object with operation status, unable to patch the "
                     "cluster object: error reading {\"Cluster\" \"cluster.x-k8s.io/v1beta2\"} "
                     "default/gone: clusters.cluster.x-k8s.io \"gone\" not found\n"),
            std::string::npos)
      << log;
}

TEST(ObservedTimestampText, GoTimeForm) {
  using std::chrono::system_clock;
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::string want;
  };
  // Trailing zeros of the fraction are cut but leading ones stay: 500000000 ns gives .5 and 100 ns
  // gives .0000001. Zero nanoseconds give no fraction.
  const Case cases[] = {
      {0ns, "1970-01-01 00:00:00 +0000 UTC"},
      {1715677961123456789ns, "2024-05-14 09:12:41.123456789 +0000 UTC"},
      {1715677961500000000ns, "2024-05-14 09:12:41.5 +0000 UTC"},
      {1715677961000000100ns, "2024-05-14 09:12:41.0000001 +0000 UTC"},
  };
  // The cast fits the value to the clock's own tick. The nine-digit case needs a system_clock that
  // counts nanoseconds, as a coarser one would cut digits off.
  for (const auto& c : cases)
    EXPECT_EQ(ObservedTimestampText(system_clock::time_point(
                  std::chrono::duration_cast<system_clock::duration>(c.since_epoch))),
              c.want);
}

// Adds a second context to the kubeconfig and leaves the current one as it was, so that answers
// for the named context and for the current one differ.
class KubeconfigQueriesTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    kube::Config c = standin_->Kubeconfig(kt::StandinAuth::kToken);
    // east is a copy of the standin entry, so a client for the other context reaches the same
    // server and only the cluster's name differs.
    c.clusters["east"] = c.clusters["standin"];
    c.contexts["other"] = kube::Context{"east", "standin-user", "team-a", ""};
    // Written before a test connects, since clients are built from this file.
    ASSERT_TRUE(kt::WriteFile(kubeconfig_, kube::WriteKubeconfig(c)));
  }
};

TEST_F(KubeconfigQueriesTest, NamespaceContextAndClusterName) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  auto other = Connect("other");
  ASSERT_TRUE(other);
  standin_->ClearRequests();

  struct NsCase {
    Client* client;
    std::string in;
    std::string want;
  };
  // The last client was opened for the context other, so its empty namespace becomes team-a,
  // although the file's current context would give default.
  for (const auto& c : std::vector<NsCase>{{client.get(), "given", "given"},
                                           {client.get(), "", "default"},
                                           {other->get(), "", "team-a"}}) {
    // SetNamespace works in place: it fills an empty string and leaves any other value alone.
    std::string ns = c.in;
    ASSERT_TRUE(c.client->SetNamespace(ns));
    EXPECT_EQ(ns, c.want);
  }

  struct NameCase {
    std::string context;
    std::string want;  // empty: the error
  };
  const std::string missing =
      "unable to find cluster name from kubeconfig file: \"" + kubeconfig_ + "\"";
  // An empty context stands for the client's own, here the current one with cluster standin. An
  // unknown context gives the error that names the file.
  for (const auto& c : std::vector<NameCase>{{"", "standin"}, {"other", "east"}, {"nope", ""}}) {
    auto got = client->GetCurrentClusterName(c.context);
    if (c.want.empty())
      EXPECT_EQ(got ? "" : got.error().Message(), missing);
    else
      EXPECT_EQ(got.value_or("?"), c.want);
  }
  // This client was opened for other, yet the answer is the current context written in the file,
  // not the one it was opened with.
  EXPECT_EQ(other->get()->GetCurrentKubeContext().value_or("?"), "standin");
  // All of these queries are answered from the kubeconfig, without asking the server.
  EXPECT_TRUE(RequestLines().empty());
}

// Shows that the kubeconfig is read again at each query, so a client that is already connected
// notices when the file changes or disappears.
TEST_F(KubeconfigQueriesTest, FileChangedOrGoneAfterConstruction) {
  auto client = MustConnect();
  ASSERT_TRUE(client);
  kube::Config c = standin_->Kubeconfig(kt::StandinAuth::kToken);
  // No context of this name is in the file, so it still parses and the failure comes from the
  // lookup.
  c.current_context = "gone";
  ASSERT_TRUE(kt::WriteFile(kubeconfig_, kube::WriteKubeconfig(c)));
  auto ns = client->GetCurrentNamespace();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Message(), "failed to get context \"gone\" from \"" + kubeconfig_ + "\"");
  std::string set;
  // Passes on the failure of GetCurrentNamespace with a prefix of its own, because an empty string
  // has to be filled from the file.
  auto st = client->SetNamespace(set);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to get current namespace: failed to get context \"gone\" from \"" +
                kubeconfig_ + "\"");

  // From here on loading fails, not the lookup. The wrapping text differs between the namespace
  // query and the other two.
  fs::remove(kubeconfig_);
  const std::string open_error = "open " + kubeconfig_ + ": no such file or directory";
  EXPECT_EQ(client->GetCurrentNamespace().error().Message(),
            "failed to load Kubeconfig: " + open_error);
  EXPECT_EQ(client->GetCurrentKubeContext().error().Message(),
            "failed to load kubeconfig file from \"" + kubeconfig_ + "\": " + open_error);
  EXPECT_EQ(client->GetCurrentClusterName("").error().Message(),
            "failed to load kubeconfig file from \"" + kubeconfig_ + "\": " + open_error);
  // Reads with an empty namespace need the file too.
  kr::KubernetesRelease release;
  EXPECT_FALSE(client->GetResource(&release, "v1.28.8---mkr.2-fips.1", "", nullptr, std::nullopt));
  // With a namespace given the file is not needed, and the read works over the connection set up
  // earlier. The value any has no effect on the path, as releases are cluster-scoped.
  EXPECT_TRUE(
      client->GetResource(&release, "v1.28.8---mkr.2-fips.1", "any", nullptr, std::nullopt));
}

}  // namespace
}  // namespace pkg::clusterclient
