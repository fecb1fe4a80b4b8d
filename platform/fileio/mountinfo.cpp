#include "platform/fileio/mountinfo.h"

#include "platform/fileio/fileio.h"

namespace platform::fileio {

namespace {

// The kernel writes blanks, tabs, newlines and backslashes of a path as "\ooo".
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The next blank-separated word of line at or after *at, moving *at past it.
std::string_view Word(std::string_view line, std::size_t* at) {
  while (*at < line.size() && line[*at] == ' ') ++*at;
  const std::size_t start = *at;
  while (*at < line.size() && line[*at] != ' ') ++*at;
  return line.substr(start, *at - start);
}

}  // namespace

std::vector<MountInfoEntry> ParseMountInfo(std::string_view table) {
  std::vector<MountInfoEntry> out;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // "id parent major:minor root mount-point options [optional fields...] - type source options"
    std::size_t at = 0;
    for (int field = 0; field < 4; ++field) Word(line, &at);
    const std::string_view point = Word(line, &at);
    const std::size_t dash = line.find(" - ", at);
    if (point.empty() || dash == std::string_view::npos) continue;
    at = dash + 3;
    const std::string_view type = Word(line, &at);
    const std::string_view source = Word(line, &at);
    if (type.empty()) continue;
    out.push_back({Unescape(point), std::string(type), Unescape(source)});
  }
  return out;
}

errors::Result<std::vector<MountInfoEntry>> ReadMountInfo(const std::string& path) {
  auto table = ReadFile(path, 64u << 20);
  if (!table) return errors::Fail(table.error());
  return ParseMountInfo(*table);
}

}  // namespace platform::fileio
