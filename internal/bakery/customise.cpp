/*
 * Adds the services and files of a bake specification to a build graph. Both Customise functions
 * take a state and return a new one with their steps chained on, hand the state back as it was for
 * an empty list, and return an error instead of a partial graph. Services become systemctl
 * commands, all worked out before the first step is added. File contents are read or downloaded
 * while the graph is being built and are embedded in it, so a source must be reachable at that
 * moment, not when the graph runs.
 */
#include "internal/bakery/customise.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/types/file_mode.h"
#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/oci/http.h"
#include "platform/slog/logger.h"

namespace internal::bakery {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;
namespace oci = platform::oci;
namespace slog = platform::slog;
using pkg::types::FileSpec;
using pkg::types::List;
using pkg::types::ServiceSpec;

namespace {

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".device", ".mount", ".automount", ".swap",
    ".target",  ".path",   ".timer",  ".slice", ".scope",
};

// Entries must be lower case, because isSystemdOS lowers the name before searching here.
constexpr std::array<std::string_view, 3> kSystemdOSes = {"ubuntu", "lumora", "rhel"};

const errors::Error kErrEnableMasked =
    errors::New("cannot enable and mask a service simultaneously - masked services cannot be enabled");

/// The one client every fetched file goes through.
oci::CurlTransport& FileClient() {
  // Built on the first call and then shared; C++ makes this initialisation happen once even with
  // several threads.
  static oci::CurlTransport client([] {
    oci::TransportOptions t;
    t.request_timeout = std::chrono::seconds(300);
    t.user_agent = "ozv-bakery";
    t.plain_http_allowed = [](std::string_view) { return true; };
    return t;
  }());
  return client;
}

}  // namespace

bool isSystemdOS(std::string_view os_name) {
  std::string lower(os_name);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(kSystemdOSes.begin(), kSystemdOSes.end(), lower) != kSystemdOSes.end();
}

bool hasValidSystemdSuffix(std::string_view name) {
  // "ssh.service" passes and "ssh" does not.
  return std::any_of(kUnitSuffixes.begin(), kUnitSuffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

errors::Status validateServiceConfig(std::string_view name, std::string_view status, std::string_view mask,
                                     bool /*override_*/) {
  // Enabled with masked is the only pair refused; disabled with masked is a valid request.
  if (status == pkg::types::ServiceStatusEnabled && mask == pkg::types::ServiceMaskMasked)
    return errors::Fail(errors::Errorf("invalid service configuration for {}: {}", name, kErrEnableMasked));
  return {};
}

namespace {

// One systemctl call on a unit. A name starting with a dash ("-.mount", the root mount) would be
// read as an option, so "--" ends the options before it; other names keep the plain form.
std::vector<std::string> systemctlOn(const char* verb, const std::string& unit, bool force = false) {
  // With force, "a.service" gives "systemctl enable a.service --force", while "-.mount" gives
  // "systemctl enable --force -- -.mount".
  std::vector<std::string> args{"systemctl", verb};
  if (unit.starts_with('-')) {
    // Must come before "--", after which it would be taken for a unit name.
    if (force) args.push_back("--force");
    args.push_back("--");
    args.push_back(unit);
    return args;
  }
  args.push_back(unit);
  if (force) args.push_back("--force");
  return args;
}

}  // namespace

// Gives up to three commands for each service, in list order: unmask, then enable or disable, then
// mask. A status or mask with no matching value adds no command. The first invalid service fails
// the whole call, and the commands gathered so far are dropped.
errors::Result<std::vector<std::vector<std::string>>> serviceCommands(const List<ServiceSpec>& services) {
  std::vector<std::vector<std::string>> out;
  for (const ServiceSpec& s : services) {
    // A missing suffix only warns; the name is still passed to systemctl as written.
    if (!hasValidSystemdSuffix(s.Name)) slog::Warn("Service name should have a systemd unit suffix", "service", s.Name);
    if (auto st = validateServiceConfig(s.Name, s.Status, s.Mask, s.Override); !st) return errors::Fail(st.error());
    // Unmasking has to precede enabling, since systemctl refuses to enable a masked unit.
    if (s.Mask == pkg::types::ServiceMaskUnmasked) {
      slog::Debug("Unmasking service", "service", s.Name);
      out.push_back(systemctlOn("unmask", s.Name));
    }
    if (s.Status == pkg::types::ServiceStatusEnabled) {
      slog::Debug("Enabling service", "service", s.Name, "override", s.Override);
      out.push_back(systemctlOn("enable", s.Name, s.Override));
    } else if (s.Status == pkg::types::ServiceStatusDisabled) {
      slog::Debug("Disabling service", "service", s.Name);
      out.push_back(systemctlOn("disable", s.Name));
    }
    // Masking goes last: a service both disabled and masked gets "disable" first and "mask" after
    // it.
    if (s.Mask == pkg::types::ServiceMaskMasked) {
      slog::Debug("Masking service", "service", s.Name);
      out.push_back(systemctlOn("mask", s.Name));
    }
  }
  return out;
}

errors::Result<llb::State> CustomiseServices(const List<ServiceSpec>& services, std::string_view os_name,
                                             const llb::State& state) {
  // Tested before the OS, so a system without systemd is accepted as long as it asks for no
  // services.
  if (services.empty()) return state;
  if (!isSystemdOS(os_name)) return errors::Fail(errors::Errorf("os {} does not support systemd services", os_name));
  slog::Debug("Customising systemd services", "os", std::string(os_name), "count", services.size());
  auto commands = serviceCommands(services);
  if (!commands) return errors::Fail(commands.error());
  llb::State s = state;
  for (auto& args : *commands) {
    llb::RunOptions run;
    run.args = std::move(args);
    // Each command runs on the root file system left by the one before, which is what makes their
    // order count and their changes add up.
    s = s.Run(std::move(run)).Root();
  }
  return s;
}

errors::Result<std::string> fetchURL(const std::string& url) {
  // The redacted form is for error texts only; the request itself uses the full URL.
  const std::string shown = platform::gourl::Redacted(url);
  std::string body;
  bool too_large = false;
  oci::ByteSink sink = [&](std::string_view piece) -> errors::Status {
    // Checked before appending, so body never grows past kMaxFetchedFile; a body of exactly that
    // size is accepted.
    if (static_cast<int64_t>(body.size() + piece.size()) > kMaxFetchedFile) {
      too_large = true;
      return errors::Fail(errors::New(fmt::format("body exceeds {} bytes", kMaxFetchedFile)));
    }
    body.append(piece);
    return {};
  };
  oci::HttpRequest req;
  req.url = url;
  auto resp = FileClient().Do(req, &sink);
  // Looked at before resp, so that going over the limit gives this same message however the client
  // reports the sink's failure.
  if (too_large)
    return errors::Fail(errors::Errorf("GET {}: reading body: {}", shown,
                                       errors::New(fmt::format("body exceeds {} bytes", kMaxFetchedFile))));
  if (!resp) return errors::Fail(errors::Errorf("GET {}: {}", shown, resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return errors::Fail(errors::Errorf("GET {}: unexpected status {}", shown, oci::StatusLine(resp->status)));
  return body;
}

errors::Result<std::string> resolveFileContent(const std::string& source) {
  if (pkg::types::IsURLSource(source)) return fetchURL(source);
  // A pipe would block the bake and a device would never end: only regular files are read.
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. If stat itself fails,
  // for instance on a missing file, ReadFile below reports the error.
  if (::stat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return errors::Fail(errors::New(fmt::format("open {}: not a regular file", platform::gocompat::QuoteIfUnprintable(source))));
  // Held in memory and put into the build graph whole, as a fetched body is: the same bound.
  return pkg::file::ReadFile(source, static_cast<std::size_t>(kMaxFetchedFile));
}

errors::Result<llb::State> CustomiseFiles(const List<FileSpec>& files, const llb::State& state) {
  if (files.empty()) return state;
  slog::Info("CustomiseFiles called", "count", files.size());
  llb::State s = state;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    // One unreadable source ends the call, and its index in the error tells which list entry it
    // was.
    auto content = resolveFileContent(f.Source);
    if (!content)
      return errors::Fail(errors::Errorf("files[{}]: cannot read source {}: {}", i,
                                         platform::gocompat::Quote(platform::gourl::Redacted(f.Source)),
                                         content.error()));
    std::string parent = pkg::file::Dir(f.Destination);
    // A file directly under the root, such as "/motd", needs no directory step; "/etc/app/a.conf"
    // first gets "/etc/app" with its parents.
    if (parent != "/" && parent != ".") {
      llb::MkdirOptions parents;
      parents.make_parents = true;
      s = s.Mkdir(parent, 0755, parents);
    }
    // Mode 0 counts as not given and becomes 0644; from other values only the bits in ModePerm are
    // kept.
    uint32_t mode = f.Mode == 0 ? 0644 : (f.Mode & pkg::types::ModePerm);
    // Taken now because the content is moved into the graph on the next line, and the log entry
    // still needs its size.
    size_t size = content->size();
    s = s.Mkfile(f.Destination, mode, std::move(*content));
    slog::Debug("Injected file into image", "destination", f.Destination, "source",
                platform::gourl::Redacted(f.Source), "size", size);
  }
  return s;
}

}  // namespace internal::bakery
