#pragma once
// The program's standard streams. A write to one of them fails like any other write (a terminal
// that closed, a full disk, a reader gone while SIGPIPE is ignored); nothing here throws or
// aborts. A command's data that did not arrive is the command's failure; a side output (a
// progress display, a log the program goes on without) goes quiet instead.
//
//   int main(int argc, char** argv) {
//     platform::stdio::ReserveStandardDescriptors();
//     ... the command prints its data to std::cout ...
//     if (auto st = platform::stdio::FinishStandardOutput(); !st) { report st; return 1; }
//   }

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::stdio {

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
/// program opens later takes its number (and with it the program's output, or a child's). It is
/// opened in the other direction (standard input for writing, output and error for reading), so
/// that using the descriptor still fails as using a closed one does.
void ReserveStandardDescriptors();

/// How a write to a side output went.
enum class Outcome {
  kWritten,  ///< all of it
  kLost,     ///< it failed, and the stream goes quiet from now on
  kQuiet,    ///< nothing written: the stream was lost before
};

/// A stream that is not the program's data, on a descriptor it does not own: after its first
/// failed write it goes quiet, and every later write is skipped. Thread-safe; never throws.
class SideOutput {
 public:
  /// name says what the descriptor is in Lost()'s text ("standard error", a file's path).
  SideOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  SideOutput(const SideOutput&) = delete;
  SideOutput& operator=(const SideOutput&) = delete;

  /// Writes all of data, unless the stream is lost.
  Outcome Write(std::string_view data);
  /// "<name>: <why>" once the stream has gone quiet.
  std::optional<std::string> Lost() const;

  /// The program's standard output and standard error, each shared by every writer of the
  /// process that writes there as a side output.
  static SideOutput& StandardOutput();
  static SideOutput& StandardError();

 private:
  mutable std::mutex mu_;
  const int fd_;
  const std::string name_;
  std::optional<std::string> lost_;
};

/// Writes data whole to the C stream f and flushes it, without throwing (fmt::print throws on a
/// failed write); false when it failed.
bool Print(std::FILE* f, std::string_view data);

/// Flushes standard output, the C++ and the C streams alike, and tells whether everything
/// written to it arrived: "error writing to standard output: No space left on device" when not.
errors::Status FinishStandardOutput();

/// Flushes standard output as FinishStandardOutput does, for a program whose standard output is
/// a side output: what failed ("standard output: Broken pipe"), if anything did, with the
/// failure forgotten so that the program's end does not count it as its data lost.
std::optional<std::string> FlushSideStandardOutput();

}  // namespace platform::stdio
