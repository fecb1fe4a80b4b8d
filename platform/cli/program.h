#pragma once
// A program without a command tree (a stand-in, a converter, a daemon), which reads its own
// arguments: its answer to a help request, as the framework's commands answer "--help".

#include <string_view>

namespace platform::cli {

/// Whether arg asks for the program's help: "-h" or "--help".
bool IsHelpRequest(std::string_view arg);

/// Answers a help request: the usage text on standard output, then status 0; when it did not
/// all arrive (a full disk, a closed output, a reader gone while SIGPIPE is ignored),
/// "<program>: error writing to standard output: <why>" on standard error, then status 1.
int AnswerHelpRequest(std::string_view program, std::string_view usage);

}  // namespace platform::cli
