#pragma once
// Errors of file-system calls, with the texts Go's os package gives them ("open /x: no such file
// or directory") and the errno kept, so callers can ask whether a path was missing.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::fileio {

/// The failure of one call on one path: "<op> <path>: <errno text>".
class PathError : public errors::ErrorImpl {
 public:
  PathError(std::string op, std::string path, int err);
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

/// The failure of a call on two paths: "<op> <from> <to>: <errno text>".
class LinkError : public errors::ErrorImpl {
 public:
  LinkError(std::string op, std::string from, std::string to, int err);
  std::string Message() const override;
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string from_;
  std::string to_;
  int errno_;
};

/// The text of an errno value as Go writes it ("no such file or directory").
std::string ErrnoText(int err);

errors::Error NewPathError(std::string op, std::string path, int err);

/// The text of err, a failure of a call on path, without the call and the path it begins with:
/// "no such file or directory" for "open /x: no such file or directory", for a message that
/// names the path itself. err's whole text when it does not begin with one word and path.
std::string TextWithoutPath(const errors::Error& err, std::string_view path);
errors::Error NewLinkError(std::string op, std::string from, std::string to, int err);

/// "file does not exist": the error of a missing file that no single call on a path reports (a
/// remote file the server says is not there, say).
const errors::Error& ErrNotExist();

/// Whether err, or anything it wraps, is ErrNotExist or a PathError or LinkError for a missing
/// path.
bool IsNotExist(const errors::Error& err);

}  // namespace platform::fileio
