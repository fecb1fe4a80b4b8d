#pragma once
// The program's standard streams. A write to one of them fails like any other write (a terminal
// that closed, a full disk, a reader gone while SIGPIPE is ignored); nothing here throws or
// aborts. A command's data that did not arrive is the command's failure; a side output (a
// progress display, a log the program goes on without) goes quiet instead.
//
// A side output's reader may also stall: alive, but taking nothing (a pager not paged, a stopped
// ssh or tee, a terminal held with Ctrl-S, a network file system that hangs). A side output is
// written by a thread of its own, so that its writers can wait for that reader as long as they
// choose: a log waits for it, as any program's output does; a progress display does not. Once
// StopWaiting() was called (a bake's first interrupt), nothing waits for it any more. Once the
// command has failed (Failing()), what a progress display still had queued is dropped, and the
// lines that report the failure wait for the reader only as the program's end does.
//
//   int main(int argc, char** argv) {
//     platform::stdio::ReserveStandardDescriptors();
//     platform::stdio::TakeStandardStreams();
//     ... the command prints its data to std::cout ...
//     if (auto st = platform::stdio::FinishStandardOutput(); !st) { report st; return 1; }
//   }

#include <chrono>
#include <cstdio>
#include <memory>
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

/// From now on std::cout writes to descriptor 1 keeping the reason of its first failed write
/// for FinishStandardOutput, and std::cerr writes through SideOutput::StandardError(), in order
/// with every other writer of standard error and at its pace (it waits for its reader until
/// StopWaiting). Called once at the start of main, before anything is printed.
void TakeStandardStreams();

/// How long a write that may not hold the program gives a reader that takes nothing, and how
/// long the program's end gives such a reader for what is still on its way to it.
inline constexpr std::chrono::milliseconds kStallGrace{250};

/// What a side output holds for a reader that is behind before a write that may not wait for it
/// is dropped.
inline constexpr std::size_t kMaxBehind = 256 << 10;

/// How a write to a side output waits for its reader.
enum class Pace {
  kWait,  ///< until the reader took all of it, however long (until StopWaiting: then as kDrop;
          ///< once Failing: as Settle waits)
  kDrop,  ///< at most kStallGrace, and not at all while the reader is behind on earlier writes;
          ///< what is still queued once Failing is dropped
};

/// How a write to a side output went.
enum class Outcome {
  kWritten,  ///< all of it
  kQueued,   ///< not taken yet: it goes out in order once the reader takes what came before it
  kDropped,  ///< not written: the reader is more than kMaxBehind behind
  kLost,     ///< it failed (or an earlier write did), and the stream goes quiet from now on
  kQuiet,    ///< nothing written: the stream was lost before
};

/// A stream that is not the program's data, on a descriptor: after its first failed write it goes
/// quiet, and every later write is skipped. Thread-safe; never throws. The writes go out in the
/// order they came, in pieces of at most PIPE_BUF bytes (each whole on a pipe another writer
/// shares) that hold whole writes, or a longer write's lines, from a thread that nothing joins:
/// one a stalled reader holds in write() never holds the program's end. A write of at most
/// PIPE_BUF bytes to a pipe thus reaches the reader whole or not at all.
class SideOutput {
 public:
  enum class Descriptor {
    kBorrowed,  ///< the caller's, left open
    kOwned,     ///< closed once nothing writes to it any more
  };
  /// name says what the descriptor is in Lost()'s text ("standard error", a file's path).
  SideOutput(int fd, std::string name, Descriptor descriptor = Descriptor::kBorrowed);
  /// Settles, then lets the writing thread go (it ends once it is out of write()).
  ~SideOutput();
  SideOutput(const SideOutput&) = delete;
  SideOutput& operator=(const SideOutput&) = delete;

  /// Writes data whole, at pace, unless the stream is lost.
  Outcome Write(std::string_view data, Pace pace = Pace::kWait);
  /// "<name>: <why>" once the stream has gone quiet.
  std::optional<std::string> Lost() const;
  /// Waits until everything written has gone out, while the reader takes it: not after the
  /// reader took nothing for kStallGrace, nor once the stream is lost.
  void Settle();

  /// The program's standard output and standard error, each shared by every writer of the
  /// process that writes there as a side output. Never destroyed.
  static SideOutput& StandardOutput();
  static SideOutput& StandardError();

  struct Stream;

 private:
  std::shared_ptr<Stream> stream_;
};

/// From now on, for the rest of the process, no write to a side output waits for its reader
/// (Pace::kWait becomes Pace::kDrop), and the writes waiting now return (kQueued). For a program
/// that is told to stop: its clean-ups and last lines must not wait on a stalled reader.
void StopWaiting();

/// From now on, for the rest of the process, the command has failed and only its report is left:
/// what every side output still holds of writes at Pace::kDrop (a progress display) is dropped,
/// and a write at Pace::kWait (the failure's report, a log's last record) waits for its reader as
/// Settle does: while the reader takes something at least every kStallGrace, for at most
/// 4 kStallGrace, and not at all once StopWaiting was called. What it did not wait for stays
/// queued, in order, for the program's end to settle.
void Failing();

/// Settles every side output of the process; the program's end does so by itself (at exit), and
/// an end that comes another way (by a signal raised at exit) calls it first.
void SettleSideOutputs();

/// Writes data whole to the C stream f and flushes it, without throwing (fmt::print throws on a
/// failed write); false when it failed.
bool Print(std::FILE* f, std::string_view data);

/// Flushes standard output, the C++ and the C streams alike, and tells whether everything
/// written to it arrived: "error writing to standard output: No space left on device" when not,
/// with the reason of the first write that failed.
errors::Status FinishStandardOutput();

/// Flushes standard output as FinishStandardOutput does, for a program whose standard output is
/// a side output: what failed ("standard output: Broken pipe"), if anything did, with the
/// failure forgotten so that the program's end does not count it as its data lost.
std::optional<std::string> FlushSideStandardOutput();

}  // namespace platform::stdio
