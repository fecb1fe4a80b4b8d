#include "cmd/cli/ozv-plugin/kr/v1alpha3/release.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "apis/run/v1alpha3/types.gen.h"
#include "component/output_writer.h"
#include "pkg/cli/contexthelpers/contexthelpers.h"
#include "pkg/clusterclient/client.h"
#include "platform/curl/preload.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/kube/resource_path.h"

namespace cmd::cli::ozv_plugin::kr::v1alpha3 {

namespace cli = platform::cli;
namespace errors = platform::errors;
namespace clusterclient = pkg::clusterclient;
namespace krv1 = apis::kubernetes::v1alpha1;
namespace runv1alpha3 = apis::run::v1alpha3;
using namespace std::chrono_literals;

std::string OsInfoString(const runv1alpha3::OSInfo& os) {
  return os.name + "-" + os.version + "-" + os.arch;
}

namespace {

// Options shared by the commands (both output options write the same value).
struct Options {
  bool all = false;
  std::string output;
};
Options& Opts() {
  static Options o;
  return o;
}

constexpr const char* kOutputUsage = "Output format (yaml|json|table)";

// How long the commands wait for the cluster to answer while the client is set up.
constexpr auto kGetClientInterval = 2s;
constexpr auto kGetClientTimeout = 5s;

class stringSet {
 public:
  template <typename... T>
  void Add(const T&... values) {
    (items_.insert(values), ...);
  }
  bool Has(const std::string& v) const { return items_.contains(v); }

 private:
  std::set<std::string> items_;
};

// The cluster client of the active context's kubeconfig.
errors::Result<std::unique_ptr<clusterclient::Client>> getClusterClient() {
  // The client will talk to the cluster: libcurl loads while the configuration is read.
  platform::curl::LoadInBackground();
  auto ctx = pkg::cli::contexthelpers::GetActiveContext();
  if (!ctx) return errors::Fail(ctx.error());
  if (!ctx->ClusterOpts)
    return errors::Fail(errors::Errorf("context {} has no cluster options (kubeconfig path and context)",
                                       platform::gocompat::Quote(ctx->Name)));
  return clusterclient::NewClient(ctx->ClusterOpts->Path, ctx->ClusterOpts->Context, nullptr, nullptr, nullptr,
                                  nullptr, kGetClientInterval, kGetClientTimeout, clusterclient::Duration{0},
                                  nullptr);
}

// The releases whose name begins with `prefix`, in list order.
errors::Result<std::vector<krv1::KubernetesRelease>> getKRs(clusterclient::Client& client, const std::string& prefix) {
  krv1::KubernetesReleaseList list;
  if (auto st = client.ListResources(&list, {}); !st) return errors::Fail(errors::Wrap(st.error(), "failed to list Kr's"));
  std::vector<krv1::KubernetesRelease> out;
  if (!list.items) return out;
  if (prefix.empty()) return std::move(*list.items);
  for (auto& kr : *list.items)
    if (kr.metadata.name.starts_with(prefix)) out.push_back(std::move(kr));
  return out;
}

// The listed releases stay until the process ends: taking them apart just before it does would
// only delay its end. They stay reachable, so a leak checker does not count them; a later
// listing in the same process replaces them.
void keepUntilExit(std::vector<krv1::KubernetesRelease>&& krs) {
  static auto& kept = *new std::vector<krv1::KubernetesRelease>;
  kept = std::move(krs);
}

errors::Status runGetKubernetesReleases(clusterclient::Client& client, const std::string& prefix, std::ostream& out) {
  auto krs = getKRs(client, prefix);
  if (!krs) return errors::Fail(krs.error());
  auto writer = component::NewOutputWriter(out, Opts().output, {"NAME", "VERSION", "TYPE", "COMPATIBLE", "ACTIVE"});
  for (auto& kr : *krs) {
    std::string compatible, type;
    if (const auto& conditions = kr.status.conditions)
      for (const auto& c : *conditions) {
        if (c.type == "Compatible") compatible = c.status;
        if (c.type == "Type") type = c.message;
      }
    const auto& labels = kr.metadata.labels;
    std::string active = labels && labels->contains("deactivated") ? "False" : "True";
    if (!Opts().all && !(platform::gocompat::EqualFold(compatible, "true") &&
                         platform::gocompat::EqualFold(active, "true")))
      continue;
    // The row's texts are moved in, not copied through a list of constants.
    std::vector<component::Value> row;
    row.reserve(5);
    for (std::string* text : {&kr.metadata.name, &kr.spec.version, &type, &compatible, &active})
      row.emplace_back(std::move(*text));
    writer->AddRow(std::move(row));
  }
  writer->Render();
  keepUntilExit(std::move(*krs));
  return {};
}

errors::Status getKubernetesReleases(cli::Command& cmd, const cli::Args& args) {
  auto client = getClusterClient();
  if (!client) return errors::Fail(client.error());
  return runGetKubernetesReleases(**client, args.empty() ? std::string() : args[0], cmd.OutOrStdout());
}

errors::Result<std::vector<runv1alpha3::OSImage>> getOSImages(clusterclient::Client& client) {
  runv1alpha3::OSImageList list;
  if (auto st = client.ListResources(&list, {}); !st) return errors::Fail(st.error());
  if (!list.items) return std::vector<runv1alpha3::OSImage>{};
  return std::move(*list.items);
}

// The names of the OS images that the release offers.
errors::Result<stringSet> getOSImageNamesInKR(clusterclient::Client& client, const std::string& kr_name) {
  krv1::KubernetesRelease kr;
  if (auto st = client.GetResource(&kr, kr_name, "", nullptr, std::nullopt); !st)
    return errors::Fail(errors::Wrap(st.error(), "failed to get KR "));
  stringSet names;
  if (kr.spec.os_images)
    for (const auto& ref : *kr.spec.os_images) names.Add(ref.name);
  return names;
}

template <typename Pred>
std::vector<runv1alpha3::OSImage> filterOsImages(std::vector<runv1alpha3::OSImage> images, Pred keep) {
  std::erase_if(images, [&](const runv1alpha3::OSImage& image) { return !keep(image); });
  return images;
}

errors::Result<std::vector<runv1alpha3::OSImage>> osImagesByKR(clusterclient::Client& client,
                                                               const std::string& kr_name) {
  auto images = getOSImages(client);
  if (!images) return errors::Fail(images.error());
  auto names = getOSImageNamesInKR(client, kr_name);
  if (!names) return errors::Fail(names.error());
  return filterOsImages(std::move(*images),
                        [&](const runv1alpha3::OSImage& image) { return names->Has(image.metadata.name); });
}

// One entry per distinct name, version and architecture; a later image replaces an earlier one.
std::map<std::string, runv1alpha3::OSInfo> osInfoOfImages(const std::vector<runv1alpha3::OSImage>& images) {
  std::map<std::string, runv1alpha3::OSInfo> out;
  for (const auto& image : images) out[OsInfoString(image.spec.os)] = image.spec.os;
  return out;
}

errors::Result<std::map<std::string, runv1alpha3::OSInfo>> osInfoByKR(clusterclient::Client& client,
                                                                      const std::string& kr_name) {
  auto images = osImagesByKR(client, kr_name);
  if (!images) return errors::Fail(images.error());
  return osInfoOfImages(*images);
}

errors::Status getOS(cli::Command& cmd, const cli::Args& args) {
  // The release's name goes into the path of a request: one that cannot stand there as a name is
  // refused before the cluster is reached, with the words of the failed read.
  if (auto name = platform::kube::PathSegment("resource name", args.at(0)); !name)
    return errors::Fail(errors::Wrap(name.error(), "failed to get KR "));
  auto client = getClusterClient();
  if (!client) return errors::Fail(client.error());
  auto infos = osInfoByKR(**client, args.at(0));
  if (!infos) return errors::Fail(infos.error());
  auto writer = component::NewOutputWriter(cmd.OutOrStdout(), Opts().output, {"NAME", "VERSION", "ARCH"});
  for (const auto& [_, os] : *infos) writer->AddRow({os.name, os.version, os.arch});
  writer->Render();
  return {};
}

}  // namespace

cli::CommandPtr GetCmd() {
  auto c = cli::Command::New("get KUBERNETES_RELEASE_NAME", "Get available Kubernetes releases");
  c->long_help = c->short_help;
  c->run = getKubernetesReleases;
  c->Flags().BoolVarP(&Opts().all, "all", "a", false,
                      "List all the available Kubernetes Releases including incompatible and deactivated ones");
  c->Flags().StringVarP(&Opts().output, "output", "o", "", kOutputUsage);
  return c;
}

cli::CommandPtr OSCmd() {
  auto os = cli::Command::New("os", "Get the OS information for a Kubernetes Release");
  os->long_help = os->short_help;
  auto get = cli::Command::New("get KUBERNETES_RELEASE_NAME", "Get the OSes that are available for a Kubernetes Release");
  get->long_help = get->short_help;
  get->args = cli::ExactArgs(1);
  get->run = getOS;
  get->Flags().StringVarP(&Opts().output, "output", "o", "", kOutputUsage);
  os->AddCommand(get);
  return os;
}

}  // namespace cmd::cli::ozv_plugin::kr::v1alpha3
