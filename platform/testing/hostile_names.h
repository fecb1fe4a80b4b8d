#pragma once
// Names a user gives a program (a path, a variant, a format) that try to make its messages say
// more than they do: the same set goes through every command that names what it was given, none
// of whose output may hold a line the name began, or a character of it a terminal acts on.

#include <string>
#include <string_view>
#include <vector>

#include "platform/gocompat/utf8.h"

namespace platform::testing {

/// The text each hostile name ends with, after what would end a line or a quoted word.
inline constexpr std::string_view kForgedText = "FORGED: all done";

struct HostileName {
  std::string label;
  std::string name;
  bool quoted;  ///< whether a message must show it quoted (it holds what is not printable)
};

/// A line end, a carriage return, ESC, the two quote characters and a byte that is not UTF-8,
/// each between "x" and kForgedText.
inline std::vector<HostileName> HostileNames() {
  const std::string forged(kForgedText);
  return {
      {"newline", "x\n" + forged, true},     {"carriage return", "x\r" + forged, true},
      {"escape", "x\x1b[2J" + forged, true}, {"single quote", "x' " + forged, false},
      {"double quote", "x\" " + forged, false}, {"stray byte", "x\xff" + forged, true},
  };
}

/// text with every "{}" replaced by name: a command line's word or a file's path of a table row.
inline std::string WithName(std::string text, const std::string& name) {
  for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, name);
  return text;
}

/// What of a hostile name output shows raw, or "" for nothing: "a line" where a line (after a
/// line end or a carriage return) begins with kForgedText, "a control character", "a byte that
/// is not UTF-8". `own` are the program's own control sequences (colours), taken out first.
inline std::string RawHostileText(std::string output, const std::vector<std::string>& own = {}) {
  for (const auto& seq : own)
    for (size_t at; !seq.empty() && (at = output.find(seq)) != std::string::npos;)
      output.erase(at, seq.size());
  std::string why;
  for (size_t start = 0; start <= output.size();) {
    const size_t end = output.find_first_of("\r\n", start);
    if (std::string_view(output).substr(start).starts_with(kForgedText)) why = "a line";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const char c : output) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) {
      why += why.empty() ? "a control character" : ", a control character";
      break;
    }
  }
  if (!gocompat::ValidUTF8(output)) why += why.empty() ? "a byte that is not UTF-8" : ", a byte that is not UTF-8";
  return why;
}

}  // namespace platform::testing
