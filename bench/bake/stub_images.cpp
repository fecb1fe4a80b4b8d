// Stub images for a bake on this machine, pushed with our OCI client to a registry on
// 127.0.0.1: a Lumora-like OS root (the graph tests' stub root with the Lumora tools and files) and a Kubernetes distribution
// image whose index names its Kubernetes version and whose /metadata holds the release, its OS
// image, the bootstrap template, one add-on package and kubernetes_config.json. The images build and bake; they do
// not boot.
//
//   bake_stub_images push 127.0.0.1:PORT [lumora|ubuntu]
//                                         pushes both (the distribution image of ubuntu as
//                                         stub/kubernetes-distribution-ubuntu, as its metadata
//                                         differs); prints OS_IMAGE=... and K8S_IMAGE=...
//
// The Ubuntu OS image (22.04) carries the Ubuntu stand-ins, the boot-loader tree and what the
// partition images need (the ext4 tools and a source build of xfsprogs).

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/docker/kubernetes.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/testing/yumroots.h"
#include "platform/buildengine/llb/state.h"
#include "platform/oci/digest.h"
#include "platform/oci/registry.h"
#include "platform/oci/testutil.h"

namespace {

namespace errors = platform::errors;
using internal::docker::testing::File;
using internal::docker::testing::LayerEntry;

constexpr char kVersion[] = "v1.36.0+corvan.1";
constexpr char kReleaseName[] = "v1.36.0---corvan.1";
// The release's OS image of the bake: Lumora's immutable layout, or Ubuntu 22.04.
std::string OSImageName(const std::string& os_name) {
  return os_name == "ubuntu" ? "ubuntu-2204-amd64-v1.36.0---corvan.1" : "lumora-immutable-5-amd64-v1.36.0---corvan.1";
}

std::vector<LayerEntry> ReleaseMetadata(const std::string& os_name) {
  const std::string image = OSImageName(os_name);
  const std::string os = os_name == "ubuntu" ? "    name: ubuntu\n    version: \"22.04\"\n    arch: amd64\n"
                                             : "    name: lumora\n    version: \"5\"\n    arch: amd64\n"
                                               "    variant: immutable\n";
  return {
      File("metadata/config/KubernetesRelease.yml",
           fmt::format("apiVersion: kubernetes.corvan.com/v1alpha1\nkind: KubernetesRelease\nmetadata:\n  name: {}\n"
                       "spec:\n  version: {}\n  kubernetes:\n    version: {}\n  osImages:\n  - name: {}\n",
                       kReleaseName, kVersion, kVersion, image)),
      File(os_name == "ubuntu" ? "metadata/config/OSImage-ubuntu.yml" : "metadata/config/OSImage-lumora-immutable.yml",
           fmt::format("apiVersion: run.mirel.corvan.com/v1alpha3\nkind: OSImage\nmetadata:\n  name: {}\n"
                       "spec:\n  kubernetesVersion: {}\n  os:\n    type: linux\n{}"
                       "  image:\n    type: ova\n    ref:\n      name: {}\n",
                       image, kVersion, os, image)),
      File("metadata/config/ClusterBootstrapTemplate.yml",
           fmt::format("apiVersion: run.mirel.corvan.com/v1alpha3\nkind: ClusterBootstrapTemplate\nmetadata:\n"
                       "  name: {}\nspec: {{}}\n",
                       kReleaseName)),
      File("metadata/packages/stub-addon.corvan.com/package.yml",
           "apiVersion: data.packaging.brisco.dev/v1alpha1\nkind: Package\nmetadata:\n"
           "  name: stub-addon.corvan.com.1.0.0\nspec:\n  refName: stub-addon.corvan.com\n  version: 1.0.0\n"),
  };
}

errors::Result<std::string> Push(const std::string& registry, const std::string& name, const std::string& tag,
                                 const std::vector<std::vector<LayerEntry>>& layers,
                                 const std::map<std::string, std::string>& annotations) {
  std::vector<std::string> tars;
  for (const auto& l : layers) tars.push_back(platform::buildengine::source::testing::Tar(l));
  auto image = platform::oci::testing::BuildImageOfTars(platform::oci::DefaultPlatform(), tars,
                                                        {std::string("PATH=") + platform::buildengine::llb::kDefaultPath});
  const std::string ref = registry + "/stub/" + name + ":" + tag;
  auto parsed = platform::oci::ParseReference(ref);
  if (!parsed) return errors::Fail(parsed.error());
  platform::oci::RegistryClient client(platform::oci::ClientOptions{});
  // A tag that already names this very index is left as it is: a bake may be reading it.
  const auto [media_type, index] = platform::oci::testing::IndexOf({image}, annotations);
  const std::string digest = platform::oci::DigestOf(index).String();
  if (auto held = client.Resolve(*parsed); held && held->digest == digest) return ref;
  if (auto pushed = platform::oci::testing::PushIndex(client, *parsed, {image}, annotations); !pushed)
    return errors::Fail(pushed.error());
  return ref;
}

std::vector<std::vector<LayerEntry>> UbuntuLayers() {
  namespace stub = internal::docker::testing;
  std::vector<LayerEntry> partition_tools = stub::HostPrograms({"/usr/sbin/mke2fs", "/usr/sbin/e2fsck"});
  partition_tools.push_back(File("etc/mke2fs.conf", stub::ReadHostFile("/etc/mke2fs.conf")));
  for (auto& e : stub::XfsSourceBuildTools()) partition_tools.push_back(std::move(e));
  return {stub::StubRoot(), stub::UbuntuStubRoot(), stub::GrubRoot(), stub::UbuntuImageFiles("22.04"),
          partition_tools};
}

int Usage() {
  std::fputs("usage: bake_stub_images push 127.0.0.1:PORT [lumora|ubuntu]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  if (verb != "push" || argc < 3 || argc > 4) return Usage();
  const std::string registry = argv[2];
  const std::string os_name = argc == 4 ? argv[3] : "lumora";
  if (os_name != "lumora" && os_name != "ubuntu") return Usage();
  if (!registry.starts_with("127.0.0.1:")) {
    std::fputs("bake_stub_images: the registry must listen on 127.0.0.1\n", stderr);
    return 2;
  }
  if (auto missing = internal::docker::testing::MissingForImages(); !missing.empty()) {
    std::fprintf(stderr, "bake_stub_images: the stub root cannot be made here: %s\n", missing.c_str());
    return 1;
  }
  // The hardening step prints, waits and prints again, so that its output can be seen to come
  // while it runs.
  const std::vector<LayerEntry> slow_step = {internal::docker::testing::StandIn(
      "/usr/bin/ansible-playbook", "echo 'stub hardening: started'; sleep 1; echo 'stub hardening: finished'")};
  auto os = os_name == "lumora"
                ? Push(registry, "lumora", "5",
                       {internal::docker::testing::StubRoot(), internal::docker::testing::LumoraRoot(), slow_step}, {})
                : Push(registry, "ubuntu", "22.04", UbuntuLayers(), {});
  if (!os) {
    std::fprintf(stderr, "bake_stub_images: pushing the OS image: %s\n", os.error().Message().c_str());
    return 1;
  }
  const std::string config = fmt::format(
      R"({{"kubernetes":"{}","cni_plugins":"v1.5.1","containerd":"v2.0.2","crictl":"v1.36.0","etcd":"v3.5.21","coredns":"v1.12.0","pause":"3.10"}})",
      kVersion);
  auto distribution = internal::docker::testing::DistributionRoot(config);
  auto dispatcher = internal::docker::testing::NetworkdDispatcherTree();
  distribution.insert(distribution.end(), dispatcher.begin(), dispatcher.end());
  auto release = ReleaseMetadata(os_name);
  distribution.insert(distribution.end(), release.begin(), release.end());
  // Its metadata names the release's OS image: each OS has a repository of its own, so that a
  // push for one never moves the tag a bake of the other reads.
  const std::string distribution_name =
      os_name == "lumora" ? "kubernetes-distribution" : "kubernetes-distribution-" + os_name;
  auto k8s = Push(registry, distribution_name, "v1.36.0_corvan.1", {distribution},
                  {{internal::docker::kKubernetesVersionAnnotation, kVersion}});
  if (!k8s) {
    std::fprintf(stderr, "bake_stub_images: pushing the distribution image: %s\n", k8s.error().Message().c_str());
    return 1;
  }
  std::printf("OS_IMAGE=%s\nK8S_IMAGE=%s\n", os->c_str(), k8s->c_str());
  return 0;
}
