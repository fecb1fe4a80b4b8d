/*
 * Reads the arguments of a program without a command tree and gives its answers to help requests,
 * bad usage and failures. ReadProgramArguments returns either the parsed line, whose help field
 * calls for AnswerHelpRequest, or an error whose message fits RefuseUsage. Those two return an
 * exit status and leave ending the program to the caller.
 */
#include "platform/cli/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/gocompat/strconv.h"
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
  // The printed text may still wait in a buffer, so a full disk can first show here; this result
  // decides the status.
  if (auto written = stdio::FinishStandardOutput(); !written) {
    (void)stdio::Print(stderr, fmt::format("{}: {}\n", program, written.error().Message()));
    return 1;
  }
  return 0;
}

int RefuseUsage(std::string_view program, std::string_view why, std::string_view usage) {
  (void)stdio::Print(stderr, fmt::format("{}: {}\n{}", program, why, usage));
  return 2;
}

errors::Result<ProgramArguments> ReadProgramArguments(int argc, const char* const* argv,
                                                      std::span<const ProgramOption> known) {
  ProgramArguments read;
  std::optional<errors::Error> refused;
  // Only the first refusal is kept, and reading goes on after it, since a later "--help" cancels
  // it.
  auto refuse = [&](std::string why) {
    if (!refused) refused = errors::New(std::move(why));
  };
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      read.operands.emplace_back(arg);
      continue;
    }
    if (IsHelpRequest(arg)) {
      read.help = true;
      continue;
    }
    // A long option may carry its value after "=".
    const size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    // Without "=", equals is npos and the whole argument is the name; "-x=1" is not split and is
    // looked up as it stands.
    const std::string_view name = arg.substr(0, equals);
    const auto option = std::ranges::find(known, name, &ProgramOption::name);
    // An option's name can hold what a terminal would act on: it is shown quoted then.
    const std::string shown = gocompat::QuoteIfUnprintable(arg);
    if (option == known.end()) {
      refuse("unknown option " + shown);
      continue;
    }
    if (!option->takes_value) {
      if (equals != std::string_view::npos) refuse("option " + shown + " takes no value");
      read.options.emplace_back(name, "");
    } else if (equals != std::string_view::npos) {
      read.options.emplace_back(name, arg.substr(equals + 1));
    } else if (i + 1 < argc) {
      // Taking the value here moves past it, so in "--addr --help" the second word is a value and
      // asks for no help.
      read.options.emplace_back(name, argv[++i]);
    } else {
      refuse("option " + shown + " needs a value");
    }
  }
  for (; i < argc; ++i) read.operands.emplace_back(argv[i]);
  if (refused && !read.help) return errors::Fail(*refused);
  return read;
}

}  // namespace platform::cli
