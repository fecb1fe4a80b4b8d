#pragma once
// A program without a command tree (a stand-in, a converter, a daemon), which reads its own
// arguments: its answer to a help request, as the framework's commands answer "--help", and its
// options and operands read as other tools read theirs.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

#include "platform/errors/errors.h"

namespace platform::cli {

/// What every front end does with a command's failure before it reports it: from now on the
/// program only reports and ends, so that nothing left of a progress display holds it and its
/// report waits for a slow or stalled reader of standard error only as the program's end does
/// (stdio::Failing); and a program that made a log of its own ends it with an ERROR record whose
/// message is the error's, the text the report shows. Called once for each failure reported.
void CommandFailed(const errors::Error& error);

/// Whether arg asks for the program's help: "-h" or "--help".
bool IsHelpRequest(std::string_view arg);

/// Answers a help request: the usage text on standard output, then status 0; when it did not
/// all arrive (a full disk, a closed output, a reader gone while SIGPIPE is ignored),
/// "<program>: error writing to standard output: <why>" on standard error, then status 1.
int AnswerHelpRequest(std::string_view program, std::string_view usage);

/// Refuses a command line: "<program>: <why>" and the usage on standard error, then status 2.
int RefuseUsage(std::string_view program, std::string_view why, std::string_view usage);

/// An option a program takes, named as it is given ("--addr"), and whether a value follows it:
/// the next argument, whatever it is, or the text after "=" ("--addr=unix:///s").
struct ProgramOption {
  std::string_view name;
  bool takes_value = false;
};

/// A command line as read by ReadProgramArguments.
struct ProgramArguments {
  bool help = false;  // "-h" or "--help" stood among the options
  std::vector<std::pair<std::string, std::string>>
      options;  // name and value ("" for none), in order
  std::vector<std::string> operands;
};

/// Reads argv[1..argc) as other tools read theirs: "--" ends the options, and every argument
/// after it is an operand; before it an argument that begins with "-" (other than "-" alone) is
/// an option, and the others are operands, in any order. "-h" or "--help" among the options asks
/// for help, and then nothing else is refused. Otherwise an option not in `known` is refused by
/// name ("unknown option -x"), as is one that lacks its value ("option --addr needs a value") or
/// has a value it does not take ("option --plain=1 takes no value"); the first refusal is the
/// error.
errors::Result<ProgramArguments> ReadProgramArguments(int argc, const char* const* argv,
                                                      std::span<const ProgramOption> known);

}  // namespace platform::cli
