#pragma once
// Where the image check's inputs come from: a local path or an http(s) URL, downloaded into a
// fresh file that is later removed; and the guest operating system a user names.

#include <chrono>
#include <string>
#include <utility>

#include "pkg/types/vm_specs.h"
#include "platform/errors/errors.h"

namespace internal::limaops {

/// How long a download may take to connect and may stall; the whole transfer has no limit.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30000};
  /// Moving less than the transport's least pace (1 KiB a second) over this long fails.
  std::chrono::seconds stall_timeout{60};
};

/// The name a download takes when the URL's path gives none.
inline constexpr const char* kDefaultDownloadName = "downloaded-file";

/// Turns source into a local file: an existing local path comes back absolute with false; an
/// http(s) URL is downloaded into download_dir under the last element of its path (a free
/// variant of it when the name is taken) and comes back with true.
platform::errors::Result<std::pair<std::string, bool>> ResolveSourceToPath(const std::string& source,
                                                                           const std::string& download_dir,
                                                                           const DownloadLimits& limits = {});

/// Downloads url into a new file at target or, when that name is taken, at the first free
/// "<stem>-N<ext>" beside it; returns the file made. Never replaces an existing file.
platform::errors::Result<std::string> downloadFile(const std::string& url, const std::string& target,
                                                   const DownloadLimits& limits = {});

/// Removes path when downloaded is true.
platform::errors::Status CleanupIfDownloaded(const std::string& path, bool downloaded);

/// The OS type a user's name stands for (blanks around it and case ignored).
platform::errors::Result<pkg::types::OSType> MapOSTypeFromString(const std::string& name);

}  // namespace internal::limaops
