/*
 * Turns a source, given as a local path or an http or https URL, into a file on disk, and
 * separately maps OS names to OS types. ResolveSourceToPath checks a local path and makes it
 * absolute, or hands a URL to downloadFile, where the transport pushes the body piece by piece
 * through a sink into a DownloadTarget. The flag returned beside the path says whether the file
 * was downloaded; passing both on to CleanupIfDownloaded removes a download and leaves the user's
 * own file alone.
 */
#include "internal/limaops/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gourl/url.h"
#include "platform/oci/http.h"
#include "platform/slog/logger.h"

namespace internal::limaops {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace types = pkg::types;
using errors::Errorf;
using errors::Result;
using errors::Status;

namespace {

// Bounds the search for a free name: the wanted one, then "-1" to "-9999", after which Create
// fails.
constexpr int kMaxNameTries = 10000;

// The file a download goes into, made on the first byte of a successful answer so that a
// failed request leaves nothing behind.
class DownloadTarget {
 public:
  explicit DownloadTarget(std::string wanted) : wanted_(std::move(wanted)) {}
  // Only closes the file; a failed download has to be removed with Discard.
  ~DownloadTarget() { (void)Close(); }
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // Empty until Create succeeds, and kept after Close and Discard. downloadFile relies on this to
  // tell whether a file was ever made.
  const std::string& path() const { return path_; }
  // Failures are kept as well as returned, so that downloadFile can tell a problem with the file
  // from one with the transfer.
  const std::optional<errors::Error>& create_error() const { return create_error_; }
  const std::optional<errors::Error>& write_error() const { return write_error_; }

  // Must not follow Close: fd_ is then -1 again, and another file would be made.
  Status Write(std::string_view data) {
    if (fd_ < 0)
      if (auto made = Create(); !made) return made;
    if (auto written = platform::fileio::WriteAll(fd_, data, path_); !written) {
      write_error_ = written.error();
      return written;
    }
    return {};
  }

  // Creates the file under the wanted name or, when that is taken, the first free
  // "<stem>-N<ext>" beside it. Never opens what is already there.
  Status Create() {
    const std::string dir = pkg::file::Dir(wanted_);
    const std::string base = pkg::file::Base(wanted_);
    // The number goes before the last extension: "a.tar.gz" becomes "a.tar-1.gz". A leading dot
    // does not begin an extension, so ".img" becomes ".img-1".
    size_t dot = base.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
    for (int n = 0; n < kMaxNameTries; ++n) {
      std::string candidate =
          n == 0 ? wanted_ : pkg::file::Join(dir, stem + "-" + std::to_string(n) + ext);
      // O_EXCL checks and creates in one step, so two downloads running at once cannot get the
      // same file, and a link already under that name is refused too.
      int fd =
          ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return {};
      }
      // Only a taken name is worth another try; errors such as a missing directory end the search
      // at once.
      if (errno != EEXIST) {
        create_error_ = pkg::file::NewPathError("open", candidate, errno);
        return errors::Fail(*create_error_);
      }
    }
    create_error_ = Errorf("no free file name beside {}", platform::gocompat::QuoteIfUnprintable(wanted_));
    return errors::Fail(*create_error_);
  }

  Status Close() {
    if (fd_ < 0) return {};
    // Sets fd_ to -1 as it closes, so a second Close, such as the destructor's, cannot hit a
    // descriptor number that has since been reused.
    return platform::fileio::Close(std::exchange(fd_, -1), path_);
  }

  // Closes and removes what was made: a download that failed leaves no part of itself.
  void Discard() {
    (void)Close();
    // path_ is set only for a file made here, so a file that already held the wanted name is never
    // removed.
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string wanted_;
  std::string path_;
  int fd_ = -1;
  std::optional<errors::Error> create_error_;
  std::optional<errors::Error> write_error_;
};

// The file name of a download: the text after the URL path's last "/", unless that names no
// file.
std::string DownloadName(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/images/a.img" gives "a.img", while "/images/" gives the default name. A NUL byte would cut
  // the name short when the file is opened.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return kDefaultDownloadName;
  return name;
}

}  // namespace

Result<std::string> downloadFile(const std::string& url, const std::string& target,
                                 const DownloadLimits& limits) {
  platform::oci::TransportOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.pace.window = limits.stall_timeout;
  options.user_agent = "darivarura-razurer";
  platform::oci::CurlTransport transport(std::move(options));
  platform::oci::HttpRequest request;
  request.url = url;
  request.bulk =
      true;  // an image: its size has no bound the deadline of a small exchange would fit

  DownloadTarget file(target);
  platform::oci::ByteSink sink = [&file](std::string_view data) { return file.Write(data); };
  auto response = transport.Do(request, &sink);
  // The file's own errors are checked before the response, so they are reported as such and not as
  // a failed request. Nothing was created in this case, so there is nothing to discard.
  if (file.create_error())
    return errors::Fail(Errorf("failed to create destination file: {}", *file.create_error()));
  if (file.write_error()) {
    file.Discard();
    return errors::Fail(Errorf("failed to write downloaded content: {}", *file.write_error()));
  }
  if (!response) {
    // Leaves path() set, so the check below still knows whether the body had begun.
    file.Discard();
    // Once the body has begun, a transfer that breaks off is a failed write of the content.
    if (!file.path().empty())
      return errors::Fail(Errorf("failed to write downloaded content: {}", response.error()));
    return errors::Fail(Errorf("http get failed: {}", response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    file.Discard();
    return errors::Fail(Errorf("unexpected http status {} for {}", response->status,
                               platform::gocompat::QuoteIfUnprintable(platform::gourl::Redacted(url))));
  }
  // A successful answer with an empty body never calls the sink; the file is made here and stays
  // empty.
  if (file.path().empty())
    if (auto made = file.Create(); !made)
      return errors::Fail(Errorf("failed to create destination file: {}", made.error()));
  // The last writes may be refused only here (a file system that reserves room late).
  if (auto closed = file.Close(); !closed) {
    file.Discard();
    return errors::Fail(Errorf("failed to write downloaded content: {}", closed.error()));
  }
  // May differ from target when that name was taken, so callers must use this path.
  return file.path();
}

Result<std::pair<std::string, bool>> ResolveSourceToPath(const std::string& source,
                                                         const std::string& download_dir,
                                                         const DownloadLimits& limits) {
  auto url = platform::gourl::Parse(source);
  // A URL refused here still shows without its password.
  if (!url)
    return errors::Fail(Errorf("{} is not a valid local path or URL: {}",
                               platform::gocompat::InQuotes(platform::gourl::Redacted(source), '\''),
                               url.error()));
  if (url->scheme.empty() && url->host.empty() && !url->path.empty()) {
    struct stat st;
    // Uses the source as given, not the parsed path, so "%20" is not decoded. Only a missing file
    // is refused here; other stat errors, such as a denied directory, are left to whoever opens
    // the file.
    if (::stat(source.c_str(), &st) != 0 && errno == ENOENT)
      return errors::Fail(Errorf("local source file does not exist: {}",
                                 platform::gocompat::QuoteIfUnprintable(source)));
    if (source.starts_with('/')) return std::pair{pkg::file::Clean(source), false};
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
      return errors::Fail(Errorf("failed to convert path to absolute: {}",
                                 pkg::file::NewPathError("getwd", ".", errno)));
    return std::pair{pkg::file::Join(cwd, source), false};
  }
  if (url->scheme == "http" || url->scheme == "https") {
    auto made =
        downloadFile(source, pkg::file::Join(download_dir, DownloadName(url->path)), limits);
    if (!made) return errors::Fail(Errorf("failed to download source file: {}", made.error()));
    return std::pair{std::move(*made), true};
  }
  return errors::Fail(
      Errorf("{} is not a valid local path or URL",
             platform::gocompat::InQuotes(platform::gourl::Redacted(source), '\'')));
}

Status CleanupIfDownloaded(const std::string& path, bool downloaded) {
  if (!downloaded) return {};
  if (auto removed = pkg::file::Remove(path); !removed)
    return errors::Fail(Errorf("failed to clean up downloaded file {}: {}",
                               platform::gocompat::QuoteIfUnprintable(path), removed.error()));
  return {};
}

Result<types::OSType> MapOSTypeFromString(const std::string& name) {
  // Spaces around the name and its case do not matter: " Ubuntu-22.04 " is looked up as
  // "ubuntu-22.04".
  const std::string key = platform::gocompat::ToLower(platform::gocompat::TrimSpace(name));
  // Holds addresses of the OS types, so a value is copied only when its name matches.
  static const std::pair<std::string_view, const types::OSType*> kNames[] = {
      {"ubuntu2204", &types::OSTypeUbuntu2204},
      {"ubuntu-2204", &types::OSTypeUbuntu2204},
      {"ubuntu-22.04", &types::OSTypeUbuntu2204},
      {"ubuntu2404", &types::OSTypeUbuntu2404},
      {"ubuntu-2404", &types::OSTypeUbuntu2404},
      {"ubuntu-24.04", &types::OSTypeUbuntu2404},
      {"rhel9", &types::OSTypeRHEL9},
      {"rhel-9", &types::OSTypeRHEL9},
      {"lumora5", &types::OSTypeLumora5},
      {"lumora-5", &types::OSTypeLumora5},
      {"lumora-immutable5", &types::OSTypeLumoraImmutable5},
      {"lumora-immutable-5", &types::OSTypeLumoraImmutable5},
      {"windows2022", &types::OSTypeWindows2022},
      {"windows-2022", &types::OSTypeWindows2022},
  };
  for (const auto& [n, os] : kNames)
    if (n == key) return *os;
  return errors::Fail(
      Errorf("unknown OS type {}: must be one of ubuntu-2204, ubuntu-2404, rhel-9, lumora-5, "
             "lumora-immutable-5, "
             "windows-2022",
             platform::gocompat::Quote(name)));
}

}  // namespace internal::limaops
