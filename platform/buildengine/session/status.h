#pragma once
// Progress of a solve as a stream of status updates: vertices starting, finishing or coming
// from the cache, and the output lines of their steps.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::buildengine::session {

using Clock = std::chrono::system_clock;

/// The state of one vertex; later updates of the same digest replace earlier ones.
struct VertexStatus {
  std::string digest;
  std::string name;
  std::vector<std::string> inputs;
  bool cached = false;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> completed;
  std::string error;
};

/// Output of a step: stream 1 is standard output, 2 standard error.
struct VertexLog {
  std::string digest;
  int stream = 1;
  std::string data;
  Clock::time_point timestamp;
};

struct SolveStatus {
  std::vector<VertexStatus> vertexes;
  std::vector<VertexLog> logs;
};

/// Receives status updates; Write may be called from several threads.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Write(SolveStatus status) = 0;
};

}  // namespace platform::buildengine::session
