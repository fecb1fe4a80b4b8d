#pragma once
// Exports of a solve's result: "tar" (one archive stream) and "local" (a host directory).

#include <map>
#include <string>

#include "platform/errors/errors.h"

namespace platform::buildengine::exporter {

struct Entry {
  std::string type;  // "tar" or "local"
  /// "dest": the archive path (tar) or directory (local) when no output below is given.
  std::map<std::string, std::string> attrs;
  /// tar: the open file the archive is written to (not closed by the export).
  int output_fd = -1;
  /// local: the directory the tree is written into.
  std::string output_dir;
};

/// Writes the tree at root as one uncompressed tar stream (pax) to fd: entries sorted by path,
/// every directory before its contents, names relative to the root without a leading "/"
/// (directories with a trailing "/"); owners, modes, times, symbolic and hard links, device
/// nodes, fifos and extended attributes kept.
errors::Status WriteTar(const std::string& root, int fd);

/// Copies the contents of the tree at root into dir (created when missing; its own owner and
/// mode stay as they are).
errors::Status WriteLocal(const std::string& root, const std::string& dir);

/// Runs the export an entry describes; returns the exporter's response entries.
errors::Result<std::map<std::string, std::string>> Export(const std::string& root, const Entry& entry);

}  // namespace platform::buildengine::exporter
