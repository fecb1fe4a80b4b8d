#pragma once
// The plain progress display: one line per event, each vertex numbered in order of appearance.
//   #3 RUN sh -c 'make all'
//   #3 0.512 compiling...
//   #3 DONE 1.3s
// Vertices from the cache end with "#N CACHED", failed ones with "#N ERROR: <error>". Each line
// of a name, an error or a log that holds a character that is not printable is shown quoted.
// The display is a side output: once a write to it fails (a terminal closed, a full disk, a
// reader gone) it goes quiet, says so once in the log, and the build goes on. It never holds the
// build: what a reader that stalls does not take is dropped (stdio::Pace::kDrop).

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/buildengine/client/client.h"
#include "platform/stdio/stdio.h"

namespace platform::buildengine::client {

/// Formats status updates in the plain mode.
class PlainPrinter {
 public:
  explicit PlainPrinter(stdio::SideOutput& out) : out_(out) {}
  void Print(const session::SolveStatus& st);

 private:
  struct Seen {
    int number = 0;
    std::optional<session::Clock::time_point> started;
    bool done = false;
  };
  Seen& Vertex(const std::string& digest, const std::string& name);
  template <typename... Args>
  void Add(fmt::format_string<Args...> line, Args&&... args) {
    fmt::format_to(std::back_inserter(text_), line, std::forward<Args>(args)...);
  }

  stdio::SideOutput& out_;
  std::string text_;  // what one update prints, written at once
  std::map<std::string, Seen> vertices_;
  int next_ = 1;
};

/// A task that prints a solve's status channel until the channel is closed.
class ProgressWriter {
 public:
  /// mode "plain" or "quiet" (prints nothing); desc names the display, console the output.
  static errors::Result<std::unique_ptr<ProgressWriter>> New(stdio::SideOutput& out,
                                                             const std::string& mode,
                                                             const std::string& desc = "",
                                                             const std::string& console = "");
  ~ProgressWriter();

  StatusChannel& Channel() { return channel_; }
  /// Waits until every update of the closed channel has been printed, as far as the display's
  /// reader takes it (stdio::SideOutput::Settle).
  void Wait();

 private:
  ProgressWriter() = default;
  StatusChannel channel_;
  stdio::SideOutput* out_ = nullptr;
  std::unique_ptr<PlainPrinter> printer_;
  std::thread thread_;
};

}  // namespace platform::buildengine::client
