// A small program for the rootless partition test, run as an unprivileged user:
//   partitions_probe WORK    re-executes in a user namespace, starts the embedded engine under
//                            WORK/state and exports the partition images of the root tree
//                            WORK/cache/rootfs (which holds the ext4 tools) to WORK/cache/partitions
// Lines starting with "probe:" tell the test what happened.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/buildkit/buildkit.h"
#include "internal/buildkit/rootless.h"
#include "internal/docker/partitions.h"

namespace {

namespace bk = internal::buildkit;
namespace llb = platform::buildengine::llb;

int Fail(const std::string& what, const platform::errors::Error& err) {
  std::printf("probe: %s: %s\n", what.c_str(), err.Message().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: partitions_probe WORK\n");
    return 2;
  }
  std::string work = argv[1];
  if (auto st = bk::EnsureRootless(); !st) return Fail("ensure", st.error());
  std::printf("probe: uid=%d userns=%d\n", static_cast<int>(getuid()), bk::RunningInUserNS() ? 1 : 0);
  if (chdir(work.c_str()) != 0) return Fail("chdir", platform::errors::New(work));

  auto ctx = platform::context::Context::Background();
  auto embedded = bk::NewEmbedded(ctx, work + "/state");
  if (!embedded) return Fail("start", embedded.error());
  ctx = bk::WithBuildKitClientProvider(ctx, (*embedded)->Provider());

  internal::docker::PartitionBuildSpec spec;
  spec.BootSizeBytes = 8 << 20;
  spec.RootSizeBytes = 32 << 20;
  spec.BootUUID = "0f0e0d0c-0b0a-4908-8706-050403020100";
  spec.RootUUID = "1f1e1d1c-1b1a-4918-9716-151413121110";
  spec.RootFilesystem = "Ext4";
  spec.OSName = "lumora";
  spec.SourceDateEpoch = 1700000000;

  llb::CopyOptions contents;
  contents.dir_contents_only = true;
  contents.create_dest_path = true;
  llb::State root = llb::Scratch().Copy(llb::Local("cache"), "/cache/rootfs", "/", contents);
  if (auto st = internal::docker::exportInGraphPartitions(ctx, &spec, work + "/cache/partitions", root); !st)
    return Fail("export", st.error());
  if (auto st = (*embedded)->Close(); !st) return Fail("close", st.error());
  std::printf("probe: exported\n");
  return 0;
}
