#pragma once
// The yum-style repository handling of the Lumora and RHEL flavours: the specification's repomd
// entries rendered into /etc/yum.repos.d/<slug>.repo files, and the steps that disable the
// distribution's own repositories, add ours, and clean up at the end of the bake by the
// repositories' lifecycles. Lumora renames the distribution's files to *.disabled; RHEL uses the
// subscription manager.

#include <map>
#include <string>

#include "internal/docker/baker.h"
#include "internal/docker/packages.h"
#include "pkg/types/records.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// The directory the repository files live in.
inline constexpr char kYumReposDir[] = "/etc/yum.repos.d";

/// The .repo text of one repository: the section, name, base URL, gpgcheck=0, enabled, sslverify
/// and priority lines, then snapshot and skip_md_filelists when set; no line end after the last
/// line.
std::string RenderCustomRepo(const pkg::types::Repomd& repo);

/// One rendered repository file.
struct RenderedRepo {
  std::string text;    ///< what the file holds
  std::string logged;  ///< the same text with URL passwords redacted, for the log
};

/// What both yum types share: the lifecycle configuration and the files rendered at construction.
/// The table belongs to the record, keyed by slug, so graphs list the files in one order and a
/// record never writes another construction's files.
class YumRepositoryFiles : public LinuxRepository {
 public:
  LinuxRepositoryConfig RepoConfigs;
  std::map<std::string, RenderedRepo> Rendered;  ///< slug → file

  /// /etc/yum.repos.d/<slug>.repo
  static std::string PathOf(const std::string& slug);

 protected:
  State WriteCustomRepos(const State& state) const;
  State RemoveCustomRepos(const State& state) const;
};

/// Lumora: default repositories are renamed to *.disabled and, with "reenableAfterBake", back.
class YumRepositories final : public YumRepositoryFiles {
 public:
  State AddCustomRepository(const State& state) override;
  State CleanupCustomRepository(const State& state) override;
};

/// RHEL: default repositories are the subscription's; they are disabled with the subscription
/// manager and never enabled again.
class RhelYumRepositories final : public YumRepositoryFiles {
 public:
  State AddCustomRepository(const State& state) override;
  State CleanupCustomRepository(const State& state) override;
};

/// Builds the records from the specification's repository lists and lifecycles. Fails on a
/// lifecycle value outside its table, and on a repository whose name, base URL or snapshot holds
/// a line break or whose slug is not one file name; the error names the repository. Debs and
/// NuGets are accepted and not read.
platform::errors::Result<YumRepositories> NewYumRepositories(const pkg::types::List<pkg::types::Repomd>& repomds,
                                                             const pkg::types::List<pkg::types::Deb>& debs,
                                                             const pkg::types::List<pkg::types::NuGet>& nugets,
                                                             const pkg::types::RepositoryLifecycle& custom,
                                                             const pkg::types::RepositoryLifecycle& base);
platform::errors::Result<RhelYumRepositories> NewRhelYumRepositories(
    const pkg::types::List<pkg::types::Repomd>& repomds, const pkg::types::List<pkg::types::Deb>& debs,
    const pkg::types::List<pkg::types::NuGet>& nugets, const pkg::types::RepositoryLifecycle& custom,
    const pkg::types::RepositoryLifecycle& base);

}  // namespace internal::docker
