#pragma once
// A program without a command tree (a stand-in, a converter, a daemon), which reads its own
// arguments: its answer to a help request, as the framework's commands answer "--help".

#include <string_view>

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

}  // namespace platform::cli
