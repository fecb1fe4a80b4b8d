// vmdk-convert [--] SRC DST: writes the raw disk image SRC as a new stream-optimised VMDK at DST.
// VMDK_CONVERT_THREADS sets the number of compressing threads (default: one per usable CPU).

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cli/program.h"
#include "platform/gocompat/strconv.h"
#include "platform/stdio/stdio.h"
#include "tools/vmdkconvert/converter.h"
#include "tools/vmdkconvert/output_file.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vmdk-convert [--] SRC DST\n"
    "Writes the raw disk image SRC (a regular file or a block device) as a new\n"
    "stream-optimised VMDK at DST. The VMDK names its own file, so its bytes depend\n"
    "on the base name of DST, which must be valid UTF-8 without double quotes or\n"
    "control characters.\n"
    "VMDK_CONVERT_THREADS sets the number of compressing threads (default: one per CPU).\n"
    "-h or --help shows this text; \"--\" before SRC lets SRC and DST begin with \"-\".\n";

}  // namespace

int main(int argc, char** argv) {
  namespace vmdk = tools::vmdkconvert;
  platform::stdio::ReserveStandardDescriptors();
  auto args = platform::cli::ReadProgramArguments(argc, argv, {});
  if (!args) return platform::cli::RefuseUsage("vmdk-convert", args.error().Message(), kUsage);
  if (args->help) return platform::cli::AnswerHelpRequest("vmdk-convert", kUsage);
  if (args->operands.size() != 2) {
    (void)platform::stdio::Print(stderr, kUsage);
    return 2;
  }
  const std::string& source = args->operands[0];
  const std::string& target = args->operands[1];

  vmdk::ConvertOptions options{.threads = vmdk::AvailableCpus()};
  if (const char* env = std::getenv("VMDK_CONVERT_THREADS"); env != nullptr && *env != '\0') {
    auto n = platform::gocompat::ParseUint(env, 10, 32);
    if (!n || *n < 1 || *n > 1024) {
      platform::stdio::Print(stderr, fmt::format("vmdk-convert: VMDK_CONVERT_THREADS={}: want a number from 1 to 1024\n",
                                                 platform::gocompat::Quote(env)));
      return 2;
    }
    options.threads = static_cast<unsigned>(*n);
  }

  vmdk::RemovePartialOutputOnSignals();
  if (auto st = vmdk::Convert(source, target, options); !st) {
    // The message names the files as given: a line of it that holds what a terminal would act on
    // is shown quoted.
    (void)platform::stdio::Print(
        stderr, fmt::format("vmdk-convert: {}\n",
                            platform::gocompat::QuoteLinesIfUnprintable(st.error().Message())));
    return 1;
  }
  return 0;
}
