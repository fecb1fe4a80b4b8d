// buildengined: the build engine served on a Unix socket.
//   buildengined [--addr unix:///run/buildkit/buildkitd.sock] [--root /var/lib/buildengine]
//                [--snapshotter auto|overlayfs|fuse-overlayfs|native] [--runc runc]
// Stops cleanly on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/daemon/server.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/cli/program.h"
#include "platform/gocompat/strconv.h"
#include "platform/stdio/stdio.h"

namespace {

constexpr std::string_view kUsage =
    "usage: buildengined [--addr ADDRESS] [--root DIR] [--snapshotter NAME] [--runc PROGRAM]\n";

// A failure names the state folder or the address as given: a line of it that holds what a
// terminal would act on is shown quoted.
int Failed(const platform::errors::Error& e) {
  (void)platform::stdio::Print(
      stderr, "buildengined: " + platform::gocompat::QuoteLinesIfUnprintable(e.Message()) + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Its state's databases and its socket never take the place of a closed standard descriptor.
  platform::stdio::ReserveStandardDescriptors();
  using namespace platform::buildengine;
  std::string address = client::kDefaultAddress;
  control::Options opts;
  opts.state_dir = "/var/lib/buildengine";
  opts.snapshotter = "auto";
  static constexpr platform::cli::ProgramOption kOptions[] = {
      {"--addr", true}, {"--root", true}, {"--snapshotter", true}, {"--runc", true}};
  auto args = platform::cli::ReadProgramArguments(argc, argv, kOptions);
  if (!args) return platform::cli::RefuseUsage("buildengined", args.error().Message(), kUsage);
  if (args->help) return platform::cli::AnswerHelpRequest("buildengined", kUsage);
  if (!args->operands.empty())
    return platform::cli::RefuseUsage(
        "buildengined",
        "unexpected argument " + platform::gocompat::QuoteIfUnprintable(args->operands.front()),
        kUsage);
  for (const auto& [name, value] : args->options) {
    if (name == "--addr")
      address = value;
    else if (name == "--root")
      opts.state_dir = value;
    else if (name == "--snapshotter")
      opts.snapshotter = value;
    else
      opts.runc = value;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread leaves them to the waiter below

  auto controller = control::Controller::Open(opts);
  if (!controller) return Failed(controller.error());
  if (auto path = platform::buildengine::wire::SocketPath(address); path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  }
  auto server = daemon::Server::Listen(**controller, address);
  if (!server) return Failed(server.error());
  std::thread waiter([&] {
    int sig;
    sigwait(&set, &sig);
    (*server)->Stop();
  });
  (void)platform::stdio::Print(
      stderr, "buildengined: serving on " + platform::gocompat::QuoteIfUnprintable(address) + "\n");
  (*server)->Serve();
  waiter.join();
  return 0;
}
