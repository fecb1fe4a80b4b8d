#pragma once
// The user's own additions to an image: systemd units to enable, disable, mask or unmask, and
// extra files. Both only add steps to the build graph; they run when the graph is solved.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/types/nullable.h"
#include "pkg/types/records.h"
#include "platform/buildengine/llb/state.h"
#include "platform/errors/errors.h"

namespace internal::bakery {

/// Largest body a fetched file (or a local source file) may have; a longer one fails instead of
/// being cut.
inline constexpr int64_t kMaxFetchedFile = 104857600;

/// Adds one systemctl step per service action, in list order. An empty list returns state as it
/// is; a non-empty one fails for an OS without systemd.
platform::errors::Result<platform::buildengine::llb::State> CustomiseServices(
    const pkg::types::List<pkg::types::ServiceSpec>& services, std::string_view os_name,
    const platform::buildengine::llb::State& state);

/// Writes each file's content (read or fetched now) to its destination, making the parent
/// directory first where it is not "/".
platform::errors::Result<platform::buildengine::llb::State> CustomiseFiles(
    const pkg::types::List<pkg::types::FileSpec>& files, const platform::buildengine::llb::State& state);

/// Whether the OS (any case) is one of the systemd distributions.
bool isSystemdOS(std::string_view os_name);

/// Whether name ends with a systemd unit-type suffix (".service", ".timer", ...).
bool hasValidSystemdSuffix(std::string_view name);

/// Refuses the one impossible combination: enabled and masked.
platform::errors::Status validateServiceConfig(std::string_view name, std::string_view status, std::string_view mask,
                                               bool override_);

/// The systemctl argument vectors the services ask for, in the order they run.
platform::errors::Result<std::vector<std::vector<std::string>>> serviceCommands(
    const pkg::types::List<pkg::types::ServiceSpec>& services);

/// The bytes of a file source: an http(s) URL is fetched, anything else is read from the host.
platform::errors::Result<std::string> resolveFileContent(const std::string& source);

/// GET of url through the process's shared client (300 s per request, proxies from the
/// environment, the host's certificate roots); any 2xx status is accepted.
platform::errors::Result<std::string> fetchURL(const std::string& url);

}  // namespace internal::bakery
