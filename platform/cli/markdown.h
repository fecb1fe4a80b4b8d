#pragma once
// Markdown documentation of a command tree: one file per command.

#include <functional>
#include <string>

#include "platform/cli/command.h"

namespace platform::cli {

using FilePrepender = std::function<std::string(const std::string& filename)>;
using LinkHandler = std::function<std::string(const std::string& link)>;

/// The Markdown page of one command.
std::string MarkdownPage(Command& cmd, const LinkHandler& link_handler);

/// Writes one page per available command of the tree into dir, named after the command path with
/// blanks replaced by "_" and ".md" added; children first. Each page replaces its file whole
/// (fileio::WriteFile); the first that cannot be written stops the tree with its error ("write
/// <file>: no space left on device"), and no page is left empty or cut.
errors::Status GenMarkdownTreeCustom(Command& cmd, const std::string& dir,
                                     const FilePrepender& prepender,
                                     const LinkHandler& link_handler);

}  // namespace platform::cli
