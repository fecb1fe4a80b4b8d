/*
 * Builds the errors of failed file-system calls and takes them apart again. The makers keep the
 * errno beside the operation and its paths, and the text is put together when Message is called.
 * IsNotExist goes by that errno, not by the wording, while TextWithoutPath works on the finished
 * text.
 */
#include "platform/fileio/oserror.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/gocompat/strconv.h"

namespace platform::fileio {

namespace errors = platform::errors;

// For path "/x", "open /x: no such file or directory" has its first blank at 4 and " /x: " matches
// there, so the text from 9 on is returned. The path must be quoted as in PathError::Message, or
// an unprintable one would not match.
std::string TextWithoutPath(const errors::Error& err, std::string_view path) {
  std::string text = err.Message();
  const size_t blank = text.find(' ');
  if (blank == std::string::npos || blank == 0 || path.empty()) return text;
  const std::string named = fmt::format(" {}: ", gocompat::QuoteIfUnprintable(path));
  if (text.compare(blank, named.size(), named) != 0) return text;
  return text.substr(blank + named.size());
}

PathError::PathError(std::string op, std::string path, int err)
    : op_(std::move(op)), path_(std::move(path)), errno_(err) {}

std::string PathError::Message() const {
  return fmt::format("{} {}: {}", op_, gocompat::QuoteIfUnprintable(path_), ErrnoText(errno_));
}

LinkError::LinkError(std::string op, std::string from, std::string to, int err)
    : op_(std::move(op)), from_(std::move(from)), to_(std::move(to)), errno_(err) {}

std::string LinkError::Message() const {
  return fmt::format("{} {} {}: {}", op_, gocompat::QuoteIfUnprintable(from_),
                     gocompat::QuoteIfUnprintable(to_), ErrnoText(errno_));
}

std::string ErrnoText(int err) {
  // The C library's texts are Go's with a capital first letter.
  std::string text = std::strerror(err);
  // Without the cast to unsigned char, a byte above 127 could reach tolower as a negative number,
  // which is undefined.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

errors::Error NewPathError(std::string op, std::string path, int err) {
  return errors::Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

errors::Error NewLinkError(std::string op, std::string from, std::string to, int err) {
  return errors::Error(
      std::make_shared<LinkError>(std::move(op), std::move(from), std::move(to), err));
}

const errors::Error& ErrNotExist() {
  static const errors::Error e = errors::New("file does not exist");
  return e;
}

bool IsNotExist(const errors::Error& err) {
  if (errors::Is(err, ErrNotExist())) return true;
  // A PathError found in err settles the answer: with another errno, such as EACCES, no LinkError
  // is looked for.
  if (auto* p = errors::As<PathError>(err)) return p->Errno() == ENOENT;
  if (auto* l = errors::As<LinkError>(err)) return l->Errno() == ENOENT;
  return false;
}

}  // namespace platform::fileio
