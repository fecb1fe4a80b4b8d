// The darivarura-razurer plug-in of the ozv command line.

#include <map>
#include <string>
#include <vector>

#include "cmd/cli/ozv-plugin/kr/root.h"
#include "config/config.h"
#include "log/log.h"
#include "pkg/clilog/clilog.h"
#include "platform/cli/program.h"
#include "platform/stdio/stdio.h"

namespace {

const std::map<std::string, bool> kDefaultFeatureFlags = {{"features.global.mkr-version-v1alpha3-beta", true}};

}  // namespace

int main(int argc, char** argv) {
  namespace kr = cmd::cli::ozv_plugin::kr;
  // The configuration's lock, a log file and the engine's state never take the place of a
  // closed standard descriptor (and with it the command's output).
  platform::stdio::ReserveStandardDescriptors();
  // Standard error's writers share one order and pace; standard output keeps the reason of a
  // write that failed.
  platform::stdio::TakeStandardStreams();
  // The runtime logger comes first: it reads its threshold from the environment once. The
  // cluster client's type registry is filled when the first client is made, so that commands
  // that reach no cluster do not pay for it.
  runtimelog::GetLogger();
  auto descriptor = kr::Descriptor();
  auto p = kr::New(descriptor);
  if (!p) pkg::clilog::Fatal(p.error());

  if (auto st = config::ConfigureDefaultFeatureFlagsIfMissing(descriptor->Name, kDefaultFeatureFlags); !st)
    pkg::clilog::Fatal(st.error());

  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = (*p)->Execute(args);
  if (!st) pkg::clilog::Error(st.error());
  // A command's output that did not all arrive (a full disk, a reader gone while SIGPIPE is
  // ignored) is its failure, as for any Unix tool.
  if (auto written = platform::stdio::FinishStandardOutput(); !written) {
    platform::cli::CommandFailed(written.error());
    pkg::clilog::Error(written.error());
    return 1;
  }
  return st ? 0 : 1;
}
