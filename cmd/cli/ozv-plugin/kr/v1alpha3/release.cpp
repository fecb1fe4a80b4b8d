#include "cmd/cli/ozv-plugin/kr/v1alpha3/release.h"

#include "pkg/cli/contexthelpers/contexthelpers.h"

namespace cmd::cli::ozv_plugin::kr::v1alpha3 {

namespace cli = platform::cli;
namespace errors = platform::errors;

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

errors::Status getKubernetesReleases(cli::Command&, const cli::Args&) {
  auto ctx = pkg::cli::contexthelpers::GetActiveContext();
  if (!ctx) return errors::Fail(ctx.error());
  return errors::Fail(errors::New("listing Kubernetes releases is not available in this build"));
}

errors::Status getOS(cli::Command&, const cli::Args&) {
  auto ctx = pkg::cli::contexthelpers::GetActiveContext();
  if (!ctx) return errors::Fail(ctx.error());
  return errors::Fail(errors::New("listing OS images is not available in this build"));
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
