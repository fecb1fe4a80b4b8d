#include "platform/cli/program.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/slog/logger.h"
#include "platform/stdio/stdio.h"

namespace platform::cli {

void CommandFailed(const errors::Error& error) {
  stdio::Failing();
  if (slog::HasDefault()) slog::Error(error.Message());
}

bool IsHelpRequest(std::string_view arg) { return arg == "-h" || arg == "--help"; }

int AnswerHelpRequest(std::string_view program, std::string_view usage) {
  (void)stdio::Print(stdout, usage);
  if (auto written = stdio::FinishStandardOutput(); !written) {
    (void)stdio::Print(stderr, fmt::format("{}: {}\n", program, written.error().Message()));
    return 1;
  }
  return 0;
}

}  // namespace platform::cli
