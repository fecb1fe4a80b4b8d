/*
 * Converts between a command text and its words in both directions. Splitting is one pass over the
 * text that gathers characters into a current word and ends it at an unquoted blank; joining
 * quotes words so that splitting the result gives them back.
 */
#include "platform/buildengine/llb/shellwords.h"

namespace platform::buildengine::llb {

errors::Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur being empty, because '' and "" start a word that has no characters;
  // testing cur alone would lose it.
  bool in_word = false;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    char c = text[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(cur)), cur.clear(), in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return errors::Fail(errors::New("invalid command line string: trailing backslash"));
      // An escaped line end neither adds a character nor starts a word, so text on both sides of
      // it joins up.
      if (text[i + 1] != '\n') cur += text[i + 1], in_word = true;
      i += 2;
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos)
        return errors::Fail(errors::New("invalid command line string: unterminated single quote"));
      cur.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before any other character the backslash falls through and is kept, so "\n" written as
        // two characters stays two.
        if (d == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          if (n == '$' || n == '`' || n == '"' || n == '\\') {
            cur += n;
            i += 2;
            continue;
          }
          if (n == '\n') {
            i += 2;
            continue;
          }
        }
        cur += d;
        ++i;
      }
      if (!closed) return errors::Fail(errors::New("invalid command line string: unterminated double quote"));
      in_word = true;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::string JoinShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const auto& w = words[i];
    // An empty word is not plain: it has to appear as '' or it would vanish between the spaces.
    bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                   "0123456789-_./=:,+@%") == std::string::npos;
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      // No escape works inside single quotes, so the quote is closed, an escaped one added and a
      // new one opened: it's becomes 'it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace platform::buildengine::llb
