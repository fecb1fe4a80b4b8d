#pragma once
// Whole-file reads and writes: a bounded read that refuses what is not a regular file before it
// can block on it, and an atomic replacement that never leaves a half-written file behind.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fileio/oserror.h"

namespace platform::fileio {

/// "not a regular file": the path names a FIFO, socket or device.
extern const errors::Error ErrNotRegularFile;
/// "file too large": the file holds more bytes than the reader accepts.
extern const errors::Error ErrFileTooLarge;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

/// The whole content of the regular file at path. Opening fails with the PathError "open <path>:
/// <cause>"; a directory with "read <path>: is a directory"; a FIFO, socket or device with
/// "open <path>: not a regular file" (ErrNotRegularFile), without waiting for a writer; more
/// than max bytes with "read <path>: file too large (more than <max> bytes)" (ErrFileTooLarge).
errors::Result<std::string> ReadFile(const std::string& path, std::size_t max = kNoLimit);

/// Replaces path with data atomically: the bytes go to a new temporary file beside it, are
/// flushed to disk and renamed over path, so a reader sees the old or the new content, never a
/// part. A new file gets mode (less the umask); an existing one keeps nothing of the old file.
/// A link at path is replaced, not followed. Fails with the PathError of the failing call; the
/// temporary file is removed then.
errors::Status WriteFile(const std::string& path, std::string_view data, std::uint32_t mode);

}  // namespace platform::fileio
