/*
 * Reads from the environment how the host invoked the plug-in, and finds commands by the words of
 * a path. hierarchyFromPath splits the path into the list that findSubCommandByHierarchy walks
 * down, one level per word. Nothing is cached, so a changed variable shows at the next call.
 */
#include "plugin/invocation.h"

#include <cstdlib>
#include <sstream>

#include "platform/gocompat/strings.h"

namespace plugin {

using platform::gocompat::IsBlank;

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset variable, from which no std::string may be built; unset and
  // empty look alike to callers.
  return v ? v : "";
}
}  // namespace

std::string InvocationContext::CLIInvocationString() const {
  std::string out;
  for (const auto* s : {&invokedGroup, &invokedCommand}) {
    if (IsBlank(*s)) continue;
    if (!out.empty()) out += ' ';
    out += *s;
  }
  return out;
}

std::optional<InvocationContext> GetInvocationContext() {
  InvocationContext ctx{Env("OZV_CLI_INVOKED_GROUP"), Env("OZV_CLI_INVOKED_COMMAND"),
                        Env("OZV_CLI_COMMAND_MAPPED_FROM")};
  if (ctx.invokedGroup.empty() && ctx.invokedCommand.empty()) return std::nullopt;
  return ctx;
}

std::vector<std::string> hierarchyFromPath(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

bool matchOnCommandName(platform::cli::Command& cmd, const std::string& word) { return cmd.Name() == word; }

std::pair<platform::cli::Command*, platform::cli::Command*> findSubCommandByHierarchy(
    platform::cli::Command* start, const std::vector<std::string>& words, CommandMatcher matcher) {
  // No words select start itself, which must not be null.
  if (words.empty()) return {start, start->Parent()};
  if (words.size() == 1) {
    // The matcher judges the last word alone; earlier words must equal a command name. A missing
    // last word still returns start as the parent, a missing earlier one returns two nulls.
    for (const auto& c : start->Commands())
      if (matcher(*c, words[0])) return {c.get(), c->Parent()};
    return {nullptr, start};
  }
  for (const auto& c : start->Commands())
    if (c->Name() == words[0])
      return findSubCommandByHierarchy(c.get(), std::vector<std::string>(words.begin() + 1, words.end()), matcher);
  return {nullptr, nullptr};
}

}  // namespace plugin
