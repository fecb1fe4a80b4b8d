#pragma once
// The file a VMDK is written into before it appears under its name. Where the file system
// offers unnamed files, the data goes into one in the target's directory, linked in only once
// complete: no way out of the process leaves anything behind. Elsewhere it is a hidden file
// beside the target, removed on failure and, once RemovePartialOutputOnSignals has run, by the
// terminating signals too (all but SIGKILL).

#include <string>

#include "platform/errors/errors.h"

namespace tools::vmdkconvert {

class OutputFile {
 public:
  /// A new, empty output for the target path dst (which must not exist when published).
  static platform::errors::Result<OutputFile> Create(const std::string& dst);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  /// Discards the data unless published.
  ~OutputFile();

  /// Open for writing, positioned at 0.
  int fd() const { return fd_; }
  /// The hidden name the data is written under, or empty for an unnamed file.
  const std::string& temporary_name() const { return temporary_; }

  /// Flushes the data to the disk, gives it the target's name (refusing an existing target) and
  /// flushes the directory, so that after a crash the target is either absent or complete.
  platform::errors::Status Publish();

 private:
  OutputFile(std::string dst, std::string dir, int fd, std::string temporary, bool armed);
  void Discard();

  std::string dst_;
  std::string dir_;
  int fd_ = -1;
  std::string temporary_;
  bool armed_ = false;  ///< temporary_ is the one a signal removes
};

/// Has the terminating signals remove a hidden output that is being written before the process
/// ends with that signal (the first of several written at once). Keeps signals that are ignored
/// ignored. Call once, before converting.
void RemovePartialOutputOnSignals();

}  // namespace tools::vmdkconvert
