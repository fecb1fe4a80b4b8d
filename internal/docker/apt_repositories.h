#pragma once
// The apt repositories of an Ubuntu bake: each configured repository becomes a deb822 sources
// file and, when it names a signing key, a binary keyring, both written into the image by graph
// steps; the distribution's own sources are disabled, removed or restored by the lifecycles.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docker/baker.h"
#include "internal/docker/packages.h"
#include "pkg/types/records.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// One repository as the image will know it.
struct AptRepositorySpec {
  std::string Name;
  std::string URL;
  pkg::types::List<std::string> Suites;
  pkg::types::List<std::string> Components;
  std::string SignedByPath;  ///< keyring path inside the image; empty without a key
  std::string Snapshot;      ///< normalised; empty for none
};

struct aptRepoWithKey {
  AptRepositorySpec Spec;
  std::string KeyBytes;  ///< binary keyring; empty without a key
};

struct renderedAptRepo {
  std::string Source;  ///< the whole sources file
  std::string KeyBytes;
  std::string SignedByPath;
};

/// The sources file and keyring paths of a slug.
std::string AptSourcesPath(std::string_view slug);
std::string AptKeyringPath(std::string_view slug);

/// The deb822 sources file of one repository.
std::string RenderAptSources(const AptRepositorySpec& spec);

class AptRepositories final : public LinuxRepository {
 public:
  State AddCustomRepository(const State& state) override;
  State CleanupCustomRepository(const State& state) override;

  /// The lifecycle flags and the repository specs, in the order of the specification.
  std::shared_ptr<LinuxRepositoryConfig> RepoConfigs;
  /// The rendered repositories by slug (a later repository with an equal slug replaced an earlier one).
  std::map<std::string, renderedAptRepo> Rendered;
};

/// Builds the repositories of a bake: fetches every named key (see fetchAndDearmorAptKey),
/// judges the lifecycles and renders the sources files. Without deb repositories nothing is read
/// and nothing changes in the image. A repository whose name gives no usable file name, or whose
/// URL, suites, components or snapshot hold a line break or control character, is refused.
platform::errors::Result<std::shared_ptr<AptRepositories>> NewAptRepositories(
    const Context& ctx, const pkg::types::List<pkg::types::Repomd>& repomds,
    const pkg::types::List<pkg::types::Deb>& debs, const pkg::types::List<pkg::types::NuGet>& nugets,
    const pkg::types::RepositoryLifecycle& custom, const pkg::types::RepositoryLifecycle& base);

/// Logs the configuration and fills repos->Rendered from it and the fetched keys.
platform::errors::Status initCustomDebPackageRepos(AptRepositories& repos, const std::vector<aptRepoWithKey>& keyed);

/// The most key bytes accepted from a key server.
inline constexpr size_t kMaxAptKeyBytes = 1 << 20;

/// Fetches a signing key (30 s at most) and returns it as a binary keyring: an ASCII-armored
/// public-key block is decoded, any other body is taken as binary already.
platform::errors::Result<std::string> fetchAndDearmorAptKey(const Context& ctx, const std::string& repo_name,
                                                            const std::string& key_url);

}  // namespace internal::docker
