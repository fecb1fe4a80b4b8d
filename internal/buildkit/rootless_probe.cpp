// A small program for the rootless tests, run as an unprivileged user:
//   rootless_probe ensure            EnsureRootless once and report the outcome
//   rootless_probe solve WORK ...    EnsureRootless (re-executing in a user namespace, the working
//                                    directory locked as a bake locks it), then start
//                                    the embedded engine under WORK/state and solve a RUN step on
//                                    the busybox tree WORK/rootfs, exported to WORK/out
// Lines starting with "probe:" tell the test what happened.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/buildkit/buildkit.h"
#include "internal/buildkit/rootless.h"
#include "pkg/cache/cache.h"
#include "platform/buildengine/llb/state.h"

namespace {

namespace bk = internal::buildkit;
namespace engine = platform::buildengine;

int Fail(const std::string& what, const platform::errors::Error& err) {
  std::printf("probe: %s: %s\n", what.c_str(), err.Message().c_str());
  return 3;
}

int Solve(const std::string& work) {
  auto ctx = platform::context::Context::Background();
  auto embedded = bk::NewEmbedded(ctx, work + "/state");
  if (!embedded) return Fail("start", embedded.error());
  auto bake_ctx = bk::WithBuildKitClientProvider(ctx, (*embedded)->Provider());
  auto client = bk::NewBuildKitClient(bake_ctx);
  if (!client) return Fail("client", client.error());

  engine::llb::RunOptions run;
  run.args = {"/bin/sh", "-c", "id -u > /result/uid && cat /proc/self/uid_map > /result/uid_map && echo hello > /result/greeting"};
  run.mounts.push_back({"/result", engine::llb::Scratch(), false, ""});
  auto step = engine::llb::Local("rootfs").Run(run);
  auto def = step.GetMount("/result").Marshal();
  if (!def) return Fail("marshal", def.error());

  engine::client::SolveOpt opt;
  opt.local_mounts["rootfs"] = {work + "/rootfs", {}, {}};
  opt.exports.push_back({"local", {}, -1, work + "/out"});
  engine::client::StatusChannel ch;
  std::string log;
  std::thread reader([&] {
    while (auto s = ch.Next()) {
      for (const auto& v : s->vertexes)
        if (!v.error.empty()) log += v.name + ": " + v.error + "\n";
      for (const auto& l : s->logs) log += l.data;
    }
  });
  auto r = (*client)->Solve(*def, opt, &ch);
  reader.join();
  (void)(*client)->Close();
  if (!r) {
    std::printf("%s", log.c_str());
    return Fail("solve", r.error());
  }
  if (auto st = (*embedded)->Close(); !st) return Fail("close", st.error());
  std::printf("probe: solved\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  std::printf("probe: uid=%d child=%s userns=%d\n", static_cast<int>(getuid()),
              bk::isRootlessChild() ? "set" : "unset", bk::RunningInUserNS() ? 1 : 0);
  if (mode != "ensure" && !(mode == "solve" && argc > 2)) {
    std::fprintf(stderr, "usage: rootless_probe ensure | solve WORK [ARG...]\n");
    return 2;
  }
  // As a bake does: the working directory is locked before anything else, and the program it
  // becomes holds that same lock.
  const bool handed_on = std::getenv(pkg::cache::kWorkLockHandOnEnv) != nullptr;
  if (auto st = pkg::cache::LockWorkFolder(); !st) return Fail("lock", st.error());
  std::printf("probe: work folder locked, handed on=%d\n", handed_on ? 1 : 0);
  if (auto st = bk::EnsureRootless(); !st) return Fail("ensure", st.error());
  std::string args;
  for (int i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
  std::printf("probe: argv=%s\n", args.c_str());
  // Inside the namespace a second call has nothing to do.
  if (auto st = bk::EnsureRootless(); !st) return Fail("second ensure", st.error());
  std::printf("probe: ensured\n");
  if (mode == "ensure") return 0;
  return Solve(argv[2]);
}
