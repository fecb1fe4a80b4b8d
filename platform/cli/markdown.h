#pragma once
// Markdown documentation of a command tree: one file per command.

#include <functional>
#include <ostream>
#include <string>

#include "platform/cli/command.h"

namespace platform::cli {

using FilePrepender = std::function<std::string(const std::string& filename)>;
using LinkHandler = std::function<std::string(const std::string& link)>;

/// Writes the Markdown page of one command.
errors::Status GenMarkdownCustom(Command& cmd, std::ostream& out, const LinkHandler& link_handler);

/// Writes one page per available command of the tree into dir, named after the command path with
/// blanks replaced by "_" and ".md" added; children first.
errors::Status GenMarkdownTreeCustom(Command& cmd, const std::string& dir,
                                     const FilePrepender& prepender, const LinkHandler& link_handler);

}  // namespace platform::cli
