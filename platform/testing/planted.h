#pragma once
// What a damaged or hostile folder may hold where a regular file of ours belongs, for the rows of
// an opener that must refuse it at once: it never waits on a FIFO and never follows a link.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace platform::testing {

enum class Planted { kFifo, kLinkToAFile, kDanglingLink };

/// A node, its name for the row, and the cause an opener that refuses it gives after
/// "open <path>: ".
struct PlantedNode {
  Planted kind;
  const char* name;
  const char* cause;
};

inline constexpr PlantedNode kPlantedNodes[] = {
    {Planted::kFifo, "fifo", "not a regular file"},
    {Planted::kLinkToAFile, "link to a file elsewhere", "is a symbolic link"},
    {Planted::kDanglingLink, "dangling link", "is a symbolic link"},
};

/// Makes kind at path. Its link points at elsewhere: a file holding "kept" for kLinkToAFile,
/// nothing for kDanglingLink. False when it could not be made.
inline bool Plant(Planted kind, const std::string& path, const std::string& elsewhere) {
  std::error_code ec;
  switch (kind) {
    case Planted::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Planted::kLinkToAFile:
      if (!(std::ofstream(elsewhere) << "kept")) return false;
      break;
    case Planted::kDanglingLink:
      break;
  }
  std::filesystem::create_symlink(elsewhere, path, ec);
  return !ec;
}

/// What of elsewhere is not as Plant left it ("" when all is): a file made at a dangling link's
/// target, or the file a link points at changed.
inline std::string Disturbed(Planted kind, const std::string& elsewhere) {
  if (kind == Planted::kDanglingLink && std::filesystem::exists(elsewhere))
    return "a file was made through the link";
  if (kind == Planted::kLinkToAFile) {
    std::ifstream in(elsewhere);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != "kept")
      return "the file the link points at changed";
  }
  return "";
}

}  // namespace platform::testing
