/*
 * Turns repository descriptions into yum .repo files and adds the graph steps that install them
 * before a bake and clean up after it. The factories share one template, which settles the
 * lifecycle flags, refuses unsuitable entries and renders each repository twice: once for the file
 * and once with its URL and snapshot redacted for the log. AddCustomRepository and
 * CleanupCustomRepository then read only the stored flags and rendered texts. The plain yum
 * variant switches default repositories off by renaming their files, the RHEL one through
 * subscription-manager.
 */
#include "internal/docker/yum_repositories.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/gourl/url.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
using pkg::types::Repomd;
using platform::gourl::Redacted;

// Values go into the text unescaped, so CheckYumRepomd must have refused line breaks beforehand.
// The base text has no final line end, which is why each optional line brings its own leading one.
std::string RenderCustomRepo(const Repomd& repo) {
  std::string out = fmt::format("[{}]\nname={}\nbaseurl={}\ngpgcheck=0\nenabled={}\n\nsslverify={}\n\npriority={}",
                                toSlugCase(repo.Name), repo.Name, repo.BaseURL, repo.Enabled ? 1 : 0,
                                repo.SSLVerify ? 1 : 0, repo.Priority);
  if (!repo.Snapshot.empty()) out += "\nsnapshot=" + repo.Snapshot;
  if (repo.SkipMdFilelists) out += "\nskip_md_filelists=1";
  return out;
}

std::string YumRepositoryFiles::PathOf(const std::string& slug) {
  return std::string(kYumReposDir) + "/" + slug + ".repo";
}

// Logs the redacted rendering and writes the real one; swapping the two would put the unredacted
// URL in the log or a redacted one in the file.
State YumRepositoryFiles::WriteCustomRepos(const State& state) const {
  State s = state;
  for (const auto& [slug, repo] : Rendered) {
    const std::string path = PathOf(slug);
    slog::Info("creating repo source config file with name - " + path);
    slog::Info(repo.logged);
    s = s.Mkfile(path, 0644, repo.text);
  }
  return s;
}

// Builds the paths from the same slugs as WriteCustomRepos, so it removes just the files written
// there.
State YumRepositoryFiles::RemoveCustomRepos(const State& state) const {
  State s = state;
  for (const auto& [slug, repo] : Rendered) s = s.Rm(PathOf(slug));
  return s;
}

// The renaming has to come before the custom files are written, because find would otherwise match
// them and disable them too. A file a.repo becomes a.repo.disabled, a name the *.repo pattern no
// longer matches. The path reaches bash as $0 and is quoted there, so spaces in a name do no harm.
State YumRepositories::AddCustomRepository(const State& state) {
  State s = state;
  if (RepoConfigs.DisableDefaultRepos) {
    s = s.Run("find /etc/yum.repos.d -maxdepth 1 -type f -name \"*.repo\" ! -name \"*.disabled\" "
              "-exec bash -c 'mv \"$0\" \"$0.disabled\"' {} \\;")
            .Root();
  }
  return WriteCustomRepos(s);
}

State YumRepositories::CleanupCustomRepository(const State& state) {
  State s = state;
  if (RepoConfigs.RemoveCustomRepos) s = RemoveCustomRepos(s);
  // Default repositories come back only if this object was also told to disable them; the
  // re-enable flag alone does nothing.
  if (RepoConfigs.DisableDefaultRepos && RepoConfigs.ReenableDefaultRepos) {
    s = s.Run("find /etc/yum.repos.d -maxdepth 2 -type f -name \"*.disabled\" "
              "-exec bash -c 'mv \"$0\" \"${0/.disabled/}\"' {} \\;")
            .Root();
  }
  return s;
}

namespace {

// The single quotes hand the asterisk to subscription-manager instead of letting the shell expand
// it.
constexpr char kRhelDisableAllRepos[] = "subscription-manager repos --disable='*'";

}  // namespace

// Only the way of disabling differs from the yum variant: no file is renamed, so cleanup has no
// names to restore.
State RhelYumRepositories::AddCustomRepository(const State& state) {
  State s = state;
  if (RepoConfigs.DisableDefaultRepos) {
    slog::Debug("disabling default repos using subscription manager");
    s = s.Run(kRhelDisableAllRepos).Root();
  }
  return WriteCustomRepos(s);
}

// ReenableDefaultRepos plays no part here, and the disable command is in the graph once for either
// value of DisableDefaultRepos, at the start or at the end.
State RhelYumRepositories::CleanupCustomRepository(const State& state) {
  State s = state;
  if (RepoConfigs.RemoveCustomRepos) s = RemoveCustomRepos(s);
  // Disabled at the start stays disabled; otherwise the bake used them and they go now.
  if (!RepoConfigs.DisableDefaultRepos) s = s.Run(kRhelDisableAllRepos).Root();
  return s;
}

namespace {

bool YumHasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

/// A repository whose text would add lines to its file, or whose file would not be one name
/// directly in the repository directory, is refused.
errors::Status CheckYumRepomd(const Repomd& repo) {
  const std::string name = platform::gocompat::Quote(repo.Name);
  if (YumHasLineBreak(repo.Name)) return errors::Fail(errors::Errorf("custom repository {}: the name holds a line break", name));
  if (YumHasLineBreak(repo.BaseURL))
    return errors::Fail(errors::Errorf("custom repository {}: the base URL holds a line break", name));
  if (YumHasLineBreak(repo.Snapshot))
    return errors::Fail(errors::Errorf("custom repository {}: the snapshot holds a line break", name));
  const std::string slug = toSlugCase(repo.Name);
  // The length is given explicitly because the NUL would otherwise end the literal, and only the
  // slash would be searched for.
  if (slug.find_first_of(std::string_view("/\0", 2)) != std::string::npos || slug == "." || slug == "..")
    return errors::Fail(errors::Errorf("custom repository {}: the name does not make a file name of its own", name));
  return {};
}

nlohmann::ordered_json YumConfigForLog(const LinuxRepositoryConfig& cfg, const pkg::types::List<Repomd>& repomds) {
  // push_back turns the null into an array, so an empty repository list is logged as null and not
  // as [].
  nlohmann::ordered_json srcs = nullptr;
  for (const Repomd& r : repomds) {
    srcs.push_back(nlohmann::ordered_json{{"Name", r.Name},
                                          {"BaseURL", Redacted(r.BaseURL)},
                                          {"Enabled", r.Enabled},
                                          {"SSLVerify", r.SSLVerify},
                                          {"Priority", r.Priority},
                                          {"Snapshot", Redacted(r.Snapshot)},
                                          {"SkipMdFilelists", r.SkipMdFilelists}});
  }
  return nlohmann::ordered_json{{"RemoveCustomRepos", cfg.RemoveCustomRepos},
                                {"DisableDefaultRepos", cfg.DisableDefaultRepos},
                                {"ReenableDefaultRepos", cfg.ReenableDefaultRepos},
                                {"PackageSrcs", srcs}};
}

// Shared by both factories; Repos must offer the RepoConfigs and Rendered members that are filled
// in here. Lifecycle errors are reported before errors in a single repository.
template <class Repos>
errors::Result<Repos> NewYumStyleRepositories(const pkg::types::List<Repomd>& repomds, const pkg::types::List<pkg::types::Deb>& debs,
                                  const pkg::types::List<pkg::types::NuGet>& nugets,
                                  const pkg::types::RepositoryLifecycle& custom,
                                  const pkg::types::RepositoryLifecycle& base) {
  std::vector<std::any> srcs;
  // Each std::any holds its own copy, so the caller's list stays intact.
  for (const Repomd& r : repomds) srcs.emplace_back(r);
  auto cfg = generateRepositoryLifecycleFlags(std::move(srcs), repomds, debs, nugets, custom, base);
  if (!cfg) return errors::Fail(cfg.error());
  // Runs over the whole list before anything is logged or rendered, so one refused repository
  // means no result at all.
  for (const Repomd& r : repomds) {
    if (auto s = CheckYumRepomd(r); !s) return errors::Fail(s.error());
  }
  slog::Info(platform::gojson::Marshal(YumConfigForLog(**cfg, repomds)));

  Repos repos;
  // The first * opens the result and the second follows the pointer, so the object stores a copy
  // of the flags.
  repos.RepoConfigs = **cfg;
  for (const Repomd& r : repomds) {
    // Redaction is done on a copy, as r must keep the real URL for the file text.
    Repomd logged = r;
    logged.BaseURL = Redacted(r.BaseURL);
    logged.Snapshot = Redacted(r.Snapshot);
    // A later repository with the same slug replaces the earlier one.
    repos.Rendered[toSlugCase(r.Name)] = RenderedRepo{RenderCustomRepo(r), RenderCustomRepo(logged)};
  }
  return repos;
}

}  // namespace

errors::Result<YumRepositories> NewYumRepositories(const pkg::types::List<Repomd>& repomds,
                                                   const pkg::types::List<pkg::types::Deb>& debs,
                                                   const pkg::types::List<pkg::types::NuGet>& nugets,
                                                   const pkg::types::RepositoryLifecycle& custom,
                                                   const pkg::types::RepositoryLifecycle& base) {
  return NewYumStyleRepositories<YumRepositories>(repomds, debs, nugets, custom, base);
}

errors::Result<RhelYumRepositories> NewRhelYumRepositories(const pkg::types::List<Repomd>& repomds,
                                                           const pkg::types::List<pkg::types::Deb>& debs,
                                                           const pkg::types::List<pkg::types::NuGet>& nugets,
                                                           const pkg::types::RepositoryLifecycle& custom,
                                                           const pkg::types::RepositoryLifecycle& base) {
  return NewYumStyleRepositories<RhelYumRepositories>(repomds, debs, nugets, custom, base);
}

}  // namespace internal::docker
