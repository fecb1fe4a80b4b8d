// Packs an OVA from an artefacts folder that already holds manifest.json and the VMDK, with a
// property file, as the OVA stage's last step does; for timing against tar and sha256sum.
//
//   bench_ova_pack <artefacts dir> <vmdk name> <property file>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/ova/descriptor.h"
#include "internal/ova/ova.h"
#include "platform/cli/program.h"
#include "platform/gocompat/strconv.h"

namespace {

constexpr std::string_view kUsage =
    "usage: bench_ova_pack [--] <artefacts dir> <vmdk name> <property file>\n";

}  // namespace

int main(int argc, char** argv) {
  auto args = platform::cli::ReadProgramArguments(argc, argv, {});
  if (!args) return platform::cli::RefuseUsage("bench_ova_pack", args.error().Message(), kUsage);
  if (args->help) return platform::cli::AnswerHelpRequest("bench_ova_pack", kUsage);
  if (args->operands.size() != 3) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string& dir = args->operands[0];
  auto st = internal::ova::BuildOVA(platform::context::Context::Background(), "21",
                                    internal::ova::EscapedLicence(), internal::ova::OVFTemplate(),
                                    args->operands[1], args->operands[2], dir + "/manifest.json",
                                    dir, 0, 0);
  if (!st) {
    std::fprintf(stderr, "%s\n", platform::gocompat::QuoteLinesIfUnprintable(st.error().Message()).c_str());
    return 1;
  }
  return 0;
}
