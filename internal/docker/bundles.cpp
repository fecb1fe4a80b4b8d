/*
 * Fetches one bundle archive per add-on into a cache folder and describes a build step that pushes
 * them all into a registry running inside that step. Each source is downloaded or copied to a
 * fresh file, checked against its SHA256 if one is given, and paired with a function that removes
 * it. The step's script starts the registry, waits for its port and then copies the bundles in
 * input order. The result is the registry's storage directory as a state, together with a cleanup
 * for the cached files.
 */
#include "internal/docker/bundles.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "pkg/types/validate.h"
#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/oci/digest.h"
#include "platform/oci/http.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace llb = platform::buildengine::llb;
namespace oci = platform::oci;
using pkg::types::BriscoPackageLayerSpec;
using platform::gocompat::Quote;

// The root directory must stay equal to the mount point in BuildBriscoPackageLayer, because that
// mount is what is returned. Port 5000 is repeated in the readiness probe and in
// BundleCopyCommand.
const std::string_view kRegistryConfig =
    "version: 0.1\n"
    "log:\n"
    "  level: info\n"
    "storage:\n"
    "  filesystem:\n"
    "    rootdirectory: /var/lib/registry\n"
    "  delete:\n"
    "    enabled: true\n"
    "http:\n"
    "  addr: 0.0.0.0:5000\n"
    "  headers:\n"
    "    X-Content-Type-Options:\n"
    "      - nosniff\n";

// Leaves the registry running in the background of the same shell, so the copy commands have to
// follow in the same script. The probe tries 100 times with 0.1 s between, about 10 seconds in
// all. A successful connection breaks out with i below 100, so i reaching 100 means a timeout;
// kill -0 notices a registry that has already exited, without waiting for that.
const std::string_view kRegistryStart =
    "/usr/bin/registry serve /etc/docker/registry/config.yaml >/tmp/registry.log 2>&1 & "
    "REG_PID=$!; i=0; "
    "while [ $i -lt 100 ]; do   if (echo >/dev/tcp/127.0.0.1/5000) 2>/dev/null; then echo "
    "\"registry ready "
    "(i=$i)\"; break; fi;   if ! kill -0 $REG_PID 2>/dev/null; then echo \"registry died:\"; cat "
    "/tmp/registry.log; exit 1; fi;   sleep 0.1; i=$((i+1)); done; if [ $i -ge 100 ]; then echo "
    "\"registry "
    "timed out:\"; cat /tmp/registry.log; exit 1; fi";

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(600);

/// Runs the script (its one argument) with bash where the image has it: the readiness probe's
/// /dev/tcp redirection is bash's, and many images' /bin/sh lacks it. With -e: a failed push's
/// "exit 1" only leaves its own subshell, and the step must still end there.
constexpr char kPreferBash[] =
    "if [ -x /bin/bash ]; then exec /bin/bash -e -c \"$1\"; fi; exec /bin/sh -e -c \"$1\"";

errors::Error Errno(const char* op, const std::string& path, int err) {
  return pkg::file::NewPathError(op, path, err);
}

/// A new bundle file in the cache, named after the add-on, open for writing.
struct TempBundle {
  int fd = -1;
  std::string path;
};

// The name "a/b" gives a file such as a_b-XXXXXX.tar with the six X replaced, so two add-ons of
// the same name still get separate files. The caller owns both the descriptor and the file.
errors::Result<TempBundle> CreateBundleFile(std::string_view name) {
  // A name may hold "/"; the file stays directly in the bundle folder.
  std::string stem(name);
  std::replace(stem.begin(), stem.end(), '/', '_');
  std::string pattern = fmt::format("{}/{}-XXXXXX.tar", pkg::cache::kBriscoPackageBundles, stem);
  // mkostemps writes the chosen name back into its argument, hence a writable, null-terminated
  // buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The 4 is the length of ".tar", the part after the X characters that stays as it is.
  int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0)
    return errors::Fail(
        errors::Errorf("create temp file for {}: {}", Quote(name), Errno("open", pattern, errno)));
  return TempBundle{fd, std::string(buf.data())};
}

// Captures the path by value, so the function can outlive the TempBundle. A failed unlink is
// ignored, which makes a second call harmless as long as the name has not been reused.
std::function<void()> Remover(const std::string& path) {
  return [path] { ::unlink(path.c_str()); };
}

// Also works after CloseBundle, which leaves fd at -1, so that only the unlink remains.
void Discard(TempBundle& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  ::unlink(t.path.c_str());
}

using platform::fileio::WriteAll;

/// "close PATH: cause" as Go's File.Close reports it.
errors::Status CloseBundle(TempBundle& t) {
  // fd becomes -1 before the close is tried, so a Discard after a failed close does not close the
  // same number again.
  return platform::fileio::Close(std::exchange(t.fd, -1), t.path);
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// The arguments go into the shell line unquoted, so the caller must have checked name and
// repo_path first. The bundle folder's name appears under /cache because the step mounts the local
// "cache" source there. On failure the registry's log is printed before the non-zero exit.
std::string BundleCopyCommand(std::string_view name, std::string_view file_name,
                              std::string_view repo_path) {
  return fmt::format(
      "echo \"tibsel: copying {0}\" && /usr/bin/tibsel copy --tar /cache/{1}/{2} --to-repo "
      "127.0.0.1:5000/{3} "
      "--registry-insecure || (echo \"tibsel copy failed for {0}\" && cat /tmp/registry.log && "
      "exit 1)",
      name, pkg::cache::kBriscoPackageBundles, file_name, repo_path);
}

// Hashes the file in pieces of 1 MiB (1 << 20 bytes), so memory use does not grow with the bundle.
errors::Status verifyBundleSHA256(const std::string& path, std::string_view expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errors::Fail(
        errors::Errorf("open {} for checksum verification: {}", path, Errno("open", path, errno)));
  oci::Digester digester("sha256");
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errors::Fail(errors::Errorf("hash {}: {}", path, Errno("read", path, err)));
    }
    if (n == 0) break;
    digester.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string got = digester.Finish().hex;
  // Only the expected value is folded to lower case, so one given in capitals can match; the
  // message shows it as it was given.
  if (got != Lower(std::string(expected)))
    return errors::Fail(errors::New(
        fmt::format("SHA256 mismatch for {}: expected {}, got {}", path, expected, got)));
  return {};
}

// The cache file exists before the request starts, so each failure after that point discards it.
// On success the caller takes over the file and its remove function.
errors::Result<FetchedBundle> downloadThickBundle(const platform::context::Context& ctx,
                                                  std::string_view name, const std::string& url) {
  auto tmp = CreateBundleFile(name);
  if (!tmp) return errors::Fail(tmp.error());
  // Logs and errors use this redacted form; only the request itself gets the full URL.
  const std::string shown = platform::gourl::Redacted(url);
  slog::Info("Downloading thick bundle", "addon", std::string(name), "url", shown, "path",
             tmp->path);

  if (auto st = ctx.Err(); !st) {
    Discard(*tmp);
    return errors::Fail(errors::Errorf("GET {}: {}", shown, st.error()));
  }
  oci::TransportOptions options;
  options.request_timeout = kDownloadTimeout;
  options.user_agent = "ozv-bakery";
  options.plain_http_allowed = [](std::string_view) { return true; };
  oci::CurlTransport client(std::move(options));

  // Keeps the sink's own failure, a cancelled context or a failed write, apart from the
  // transport's. It is looked at before resp, so a full disk is reported as a stream error with
  // the file's path and not as a failed GET.
  std::optional<errors::Error> stream_error;
  oci::ByteSink sink = [&](std::string_view piece) -> errors::Status {
    if (auto st = ctx.Err(); !st) {
      stream_error = st.error();
      return st;
    }
    if (auto st = WriteAll(tmp->fd, piece, tmp->path); !st) {
      stream_error = st.error();
      return st;
    }
    return {};
  };
  oci::HttpRequest req;
  req.url = url;
  req.stop = [&ctx] { return ctx.Err(); };
  auto resp = client.Do(req, &sink);
  if (stream_error) {
    Discard(*tmp);
    return errors::Fail(errors::Errorf("stream {} → {}: {}", shown, tmp->path, *stream_error));
  }
  if (!resp) {
    Discard(*tmp);
    return errors::Fail(errors::Errorf("GET {}: {}", shown, resp.error()));
  }
  // Other success codes are refused too, for example 204 or 206, as they do not stand for a
  // complete body.
  if (resp->status != 200) {
    Discard(*tmp);
    return errors::Fail(
        errors::Errorf("GET {}: unexpected status {}", shown, oci::StatusLine(resp->status)));
  }
  // A write error may only show up at close, so the file does not count as complete until this
  // succeeds.
  if (auto st = CloseBundle(*tmp); !st) {
    Discard(*tmp);
    return errors::Fail(errors::Errorf("close {}: {}", tmp->path, st.error()));
  }
  slog::Info("Thick bundle downloaded", "addon", std::string(name), "path", tmp->path);
  return FetchedBundle{tmp->path, Remover(tmp->path)};
}

errors::Result<FetchedBundle> copyThickBundle(std::string_view name, const std::string& path) {
  std::string abs;
  if (path.starts_with("/")) {
    abs = pkg::file::Clean(path);
  } else {
    // With a null buffer getcwd allocates the result itself, so it has to be freed below.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
      return errors::Fail(
          errors::Errorf("resolve source path {}: {}", Quote(path), Errno("getwd", "", errno)));
    abs = pkg::file::Join(cwd, path);
    std::free(cwd);
  }
  // Not blocking on a FIFO; anything but a regular file is refused before a byte is copied, so
  // that a device or a pipe cannot fill the cache without end.
  int src = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (src < 0) return errors::Fail(errors::Errorf("open {}: {}", abs, Errno("open", abs, errno)));
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file that was examined is the one that
  // gets read.
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return errors::Fail(errors::New(fmt::format("open {}: not a regular file", abs)));
  }
  ::fcntl(src, F_SETFL, ::fcntl(src, F_GETFL) & ~O_NONBLOCK);

  // Created after the source has passed its checks, so a missing or refused source leaves nothing
  // in the cache.
  auto tmp = CreateBundleFile(name);
  if (!tmp) {
    ::close(src);
    return errors::Fail(tmp.error());
  }
  slog::Info("Copying thick bundle into cache", "addon", std::string(name), "src", abs, "dest",
             tmp->path);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Read and write errors meet here to share one cleanup. At end of file n is 0, fail stays
    // empty and the loop ends below.
    std::optional<errors::Error> fail;
    if (n < 0)
      fail = Errno("read", abs, errno);
    else if (n > 0)
      if (auto w =
              WriteAll(tmp->fd, std::string_view(buf.data(), static_cast<size_t>(n)), tmp->path);
          !w)
        fail = w.error();
    if (fail) {
      ::close(src);
      Discard(*tmp);
      return errors::Fail(errors::Errorf("copy {} → {}: {}", abs, tmp->path, *fail));
    }
    if (n == 0) break;
  }
  ::close(src);
  if (auto c = CloseBundle(*tmp); !c) {
    Discard(*tmp);
    return errors::Fail(errors::Errorf("close {}: {}", tmp->path, c.error()));
  }
  return FetchedBundle{tmp->path, Remover(tmp->path)};
}

errors::Result<FetchedBundle> resolveThickBundleSource(const platform::context::Context& ctx,
                                                       std::string_view name,
                                                       const std::string& source,
                                                       std::string_view sha256) {
  // Must come before the fetch: mkostemps does not create missing folders.
  if (auto st = pkg::file::MkdirAll(pkg::cache::kBriscoPackageBundles, 0755,
                                    platform::fileio::FinalLink::kRefuse);
      !st)
    return errors::Fail(errors::Errorf("create brisco bundles cache dir: {}", st.error()));
  auto fetched = pkg::types::IsURLSource(source) ? downloadThickBundle(ctx, name, source)
                                                 : copyThickBundle(name, source);
  if (!fetched) return fetched;
  // An empty sha256 skips the check, and the bundle is used as fetched.
  if (!sha256.empty()) {
    if (auto st = verifyBundleSHA256(fetched->path, sha256); !st) {
      // The caller gets only an error and no remove function, so the file has to go here.
      fetched->remove();
      return errors::Fail(st.error());
    }
  }
  return fetched;
}

// Prepares every bundle first and only then describes the step. The graph refers to the bundles in
// the cache without holding their bytes, so the caller must keep the files until it has been
// solved and call cleanup afterwards. On an error the files fetched so far are removed here.
errors::Result<BriscoLayer> BuildBriscoPackageLayer(
    const platform::context::Context& ctx, const pkg::types::List<BriscoPackageLayerSpec>& addons,
    const std::string& os_image, const llb::State& k8s_layer) {
  // Shared with the returned cleanup, which outlives this function and also sees removals added
  // after it was created.
  auto removals = std::make_shared<std::vector<std::function<void()>>>();
  auto cleanup = [removals] {
    for (auto& remove : *removals) remove();
  };
  struct Resolved {
    // Points into addons, which outlives this list.
    const BriscoPackageLayerSpec* spec;
    std::string file_name;
  };
  std::vector<Resolved> resolved;
  std::vector<std::string> includes;
  for (const BriscoPackageLayerSpec& addon : addons) {
    slog::Info("Processing Brisco package layer", "name", addon.Name);
    // Both reach a shell line below: only names the validation lets through may get there.
    for (const auto& [field, value] :
         {std::pair{"Name", &addon.Name}, std::pair{"RepoPath", &addon.RepoPath}}) {
      // Checked before the fetch, so a refused name costs no download; cleanup then removes the
      // bundles of earlier add-ons.
      if (!pkg::types::IsSafeAddonIdentifier(*value)) {
        cleanup();
        return errors::Fail(errors::Errorf("{}: {}: {} {}", Quote(addon.Name),
                                           pkg::types::ErrAddonUnsafeName, field, Quote(*value)));
      }
    }
    auto fetched = resolveThickBundleSource(ctx, addon.Name, addon.ThickBundleSource, addon.SHA256);
    if (!fetched) {
      cleanup();
      return errors::Fail(
          errors::Errorf("{}: resolve thick bundle: {}", Quote(addon.Name), fetched.error()));
    }
    removals->push_back(fetched->remove);
    // Takes the part after the last slash, so "dir/a-Ab12Cd.tar" gives "a-Ab12Cd.tar".
    std::string file_name = fetched->path.substr(fetched->path.rfind('/') + 1);
    includes.push_back(fmt::format("{}/{}", pkg::cache::kBriscoPackageBundles, file_name));
    resolved.push_back({&addon, std::move(file_name)});
  }

  llb::MkdirOptions parents;
  parents.make_parents = true;
  llb::State base =
      llb::Image(os_image)
          .Copy(k8s_layer, "/usr/bin/tibsel", "/usr/bin/tibsel")
          .Copy(k8s_layer, "/usr/bin/registry", "/usr/bin/registry")
          .Mkdir("/etc/docker/registry", 0755, parents)
          .Mkfile("/etc/docker/registry/config.yaml", 0644, std::string(kRegistryConfig));

  // One script for everything, since the registry lives only as long as the step. Two add-ons give
  // the start sequence, then the first copy, then the second, joined by "; ".
  std::string script(kRegistryStart);
  for (const Resolved& r : resolved) {
    script += "; " + BundleCopyCommand(r.spec->Name, r.file_name, r.spec->RepoPath);
    slog::Info("Brisco package layer queued", "name", r.spec->Name, "repo_path", r.spec->RepoPath);
  }

  llb::LocalOptions local;
  // Names just this call's bundles, so that other files in the cache are not part of the step's
  // input.
  local.include_patterns = includes;
  llb::RunOptions run;
  // The second "sh" fills $0 of the inline script, which makes the real script its $1, as
  // kPreferBash expects.
  run.args = {"/bin/sh", "-c", kPreferBash, "sh", script};
  run.mounts.push_back({"/var/lib/registry", llb::Scratch(), false, ""});
  run.mounts.push_back({"/cache", llb::Local("cache", local), true, ""});
  // A network of its own: the registry's port is the step's, whatever listens on the host.
  run.network = llb::NetMode::None;
  auto exec = base.Run(std::move(run));
  slog::Info("Brisco package layer built", "count", addons.size());
  // Returns the contents of the storage mount and not the step's root, so the OS image, the two
  // binaries and the registry's configuration stay out of the layer.
  return BriscoLayer{cleanup, exec.GetMount("/var/lib/registry")};
}

}  // namespace internal::docker
