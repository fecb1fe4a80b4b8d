#pragma once
// Running one process in a prepared root file system; the runc implementation lives in runc.h.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buildengine/definition/op.h"
#include "platform/buildengine/session/cancel.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::worker {

/// A host directory or file bound into the step.
struct BindMount {
  std::string dest;
  std::string source;
  bool readonly = false;
};

/// A build secret written as a file for the step.
struct SecretFile {
  std::string dest;
  std::string data;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0400;
};

struct RunSpec {
  std::string rootfs;  // host directory of the root file system (writable)
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd = "/";
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<BindMount> mounts;
  std::vector<SecretFile> secrets;
  definition::NetMode network = definition::NetMode::Default;
};

/// Receives the step's output, one line at a time (stream 1 standard output, 2 standard error).
using OutputFn = std::function<void(int stream, std::string_view line)>;

class Executor {
 public:
  virtual ~Executor() = default;
  /// Runs the process to its end and returns its exit status; ErrCancelled when cancelled.
  virtual errors::Result<int> Run(const RunSpec& spec, const session::CancelToken& cancel, const OutputFn& output) = 0;
};

}  // namespace platform::buildengine::worker
