// qkrctl: the image baker's standalone command line (bake, config, goss).

#include <string>
#include <vector>

#include "cmd/root.h"
#include "platform/cli/program.h"
#include "platform/stdio/stdio.h"

int main(int argc, char** argv) {
  // A log file and the engine's state never take the place of a closed standard descriptor (and
  // with it the command's output).
  platform::stdio::ReserveStandardDescriptors();
  // Standard error's writers share one order and pace; standard output keeps the reason of a
  // write that failed.
  platform::stdio::TakeStandardStreams();
  auto root = cmd::New();
  root->SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  auto [ran, failed] = root->ExecuteC();
  // A failed command whose log is part of what it was asked for reports the log it lost too,
  // unless that was its failure (its end found the log lost).
  if (failed)
    if (auto kept = cmd::LogKept(*ran); !kept && kept.error().Message() != failed->Message())
      (void)platform::stdio::SideOutput::StandardError().Write("Error: " + kept.error().Message() +
                                                               "\n");
  // A command's output that did not all arrive (a full disk, a reader gone while SIGPIPE is
  // ignored) is its failure, as for any Unix tool.
  if (auto written = platform::stdio::FinishStandardOutput(); !written) {
    platform::cli::CommandFailed(written.error());
    (void)platform::stdio::SideOutput::StandardError().Write("Error: " + written.error().Message() + "\n");
    return 1;
  }
  return failed ? 1 : 0;
}
