// Both passes over a final root-file-system archive: the configuration tree (etc/ only) and the
// preparation metadata. Prints the time of each pass and the process's peak resident memory,
// which must not grow with the archive: the passes stream it and seek over what they skip.
//
//   bench_final_archive ARCHIVE WORKDIR
//   -> config_tree_s=0.41 metadata_s=0.02 peak_rss_kib=9812

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/docker/sysprep.h"
#include "platform/cli/program.h"
#include "platform/gocompat/strconv.h"

namespace {

constexpr std::string_view kUsage = "usage: bench_final_archive [--] ARCHIVE WORKDIR\n";

}  // namespace

int main(int argc, char** argv) {
  auto args = platform::cli::ReadProgramArguments(argc, argv, {});
  if (!args)
    return platform::cli::RefuseUsage("bench_final_archive", args.error().Message(), kUsage);
  if (args->help) return platform::cli::AnswerHelpRequest("bench_final_archive", kUsage);
  if (args->operands.size() != 2) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string archive = args->operands[0], work = args->operands[1];
  std::filesystem::create_directories(work + "/out");
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s\n", platform::gocompat::QuoteIfUnprintable(archive).c_str(), std::strerror(errno));
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  if (auto st = internal::docker::extractConfigTree(fd, work + "/mount"); !st) {
    std::fprintf(stderr, "config tree: %s\n",
                 platform::gocompat::QuoteLinesIfUnprintable(st.error().Message()).c_str());
    return 1;
  }
  auto t1 = Clock::now();
  if (auto st = internal::docker::ExtractSysPrepMetadata(archive, work + "/out"); !st) {
    std::fprintf(stderr, "metadata: %s\n",
                 platform::gocompat::QuoteLinesIfUnprintable(st.error().Message()).c_str());
    return 1;
  }
  auto t2 = Clock::now();
  close(fd);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("config_tree_s=%.3f metadata_s=%.3f peak_rss_kib=%ld\n",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              ru.ru_maxrss);
  return 0;
}
