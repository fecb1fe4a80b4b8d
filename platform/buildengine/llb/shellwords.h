#pragma once
// Splitting of a command text into words by shell rules, without running a shell.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::buildengine::llb {

/// Splits text at unquoted blanks (space, tab, line end). Single quotes keep everything literally;
/// double quotes group and let a backslash escape only $, `, ", \ and a line end; an unquoted
/// backslash escapes the next character (a backslash-newline pair disappears). No expansion of
/// variables, globs or other shell syntax takes place. Unterminated quotes are an error.
errors::Result<std::vector<std::string>> SplitShellWords(std::string_view text);

/// Joins words for display: words with blanks or shell syntax are single-quoted.
std::string JoinShellWords(const std::vector<std::string>& words);

}  // namespace platform::buildengine::llb
