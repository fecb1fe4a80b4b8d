#include "internal/docker/apt_repositories.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/types/validate.h"
#include "platform/armor/armor.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/gourl/url.h"
#include "platform/oci/http.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace llb = platform::buildengine::llb;
using platform::gocompat::Quote;
using platform::gourl::Redacted;
using pkg::types::HasControlCharacter;

namespace {

constexpr char kAptKeyUserAgent[] = "qkd-image-baker";
constexpr auto kAptKeyTimeout = std::chrono::seconds(30);
constexpr char kAptKeyringsDir[] = "/etc/apt/keyrings";

constexpr std::string_view kSourcesPreamble =
    "## Each repository the bake adds is one deb822 stanza below:\n"
    "##   Types:      \"deb\" for binary packages; add \"deb-src\" for source packages.\n"
    "##   URIs:       the base address of the repository.\n"
    "##   Suites:     the releases to use, e.g. \"jammy\", \"jammy-updates\" or \"jammy-backports\".\n"
    "##   Components: the archive areas, e.g. \"main\", \"restricted\", \"universe\" and \"multiverse\".\n"
    "##   Signed-By:  the absolute path of a dearmored (binary) keyring; the bake fetches the\n"
    "##               repository's key and writes it there.\n"
    "##   Snapshot:   \"yes\", \"no\" or a snapshot time the repository is read at.\n"
    "## The fields are described in the sources.list(5) manual page.\n"
    "\n"
    "## The notes above are for reference only and do not change how the repository is used.\n"
    "\n\n\n";

errors::Status CheckDeb(const pkg::types::Deb& deb, const std::string& slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string::npos || HasControlCharacter(slug))
    return errors::Fail(errors::Errorf("deb repo {}: the name gives no usable file name ({})", Quote(deb.Name),
                                       Quote(slug)));
  auto refuse = [&](std::string_view field, std::string_view value) {
    return errors::Fail(errors::Errorf("deb repo {}: {} {} holds a line break or control character", Quote(deb.Name),
                                       field, Quote(field == "URL" ? Redacted(value) : std::string(value))));
  };
  if (HasControlCharacter(deb.URL)) return refuse("URL", deb.URL);
  for (const auto& s : deb.Suites)
    if (HasControlCharacter(s)) return refuse("suite", s);
  for (const auto& c : deb.Components)
    if (HasControlCharacter(c)) return refuse("component", c);
  if (HasControlCharacter(deb.Snapshot)) return refuse("snapshot", deb.Snapshot);
  if (HasControlCharacter(deb.GPGKey)) return refuse("URL", deb.GPGKey);
  return {};
}

nlohmann::ordered_json ListJSON(const pkg::types::List<std::string>& list) {
  if (list.IsNull()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

/// A RUN step of a find argument vector, no shell in between.
State RunFindStep(const State& state, std::vector<std::string> args) {
  llb::RunOptions opts;
  opts.args = std::move(args);
  return state.Run(std::move(opts)).Root();
}

/// A sources text with the password of every URIs line written as "xxxxx", for the log.
std::string RedactSourcesForLog(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (line.starts_with("URIs: ")) {
      bool has_nl = line.ends_with('\n');
      std::string_view url = line.substr(6, line.size() - 6 - (has_nl ? 1 : 0));
      out += "URIs: " + Redacted(url) + (has_nl ? "\n" : "");
    } else {
      out += line;
    }
  }
  return out;
}

std::string Join(const pkg::types::List<std::string>& list, std::string_view sep) {
  return fmt::format("{}", fmt::join(list.Items(), sep));
}

}  // namespace

std::string AptSourcesPath(std::string_view slug) { return fmt::format("/etc/apt/sources.list.d/{}.sources", slug); }
std::string AptKeyringPath(std::string_view slug) { return fmt::format("/etc/apt/keyrings/{}.gpg", slug); }

std::string RenderAptSources(const AptRepositorySpec& spec) {
  std::string out(kSourcesPreamble);
  out += "Types: deb\n";
  out += fmt::format("URIs: {}\n", spec.URL);
  out += fmt::format("Suites: {}\n", Join(spec.Suites, " "));
  out += fmt::format("Components: {}\n", Join(spec.Components, " "));
  if (!spec.SignedByPath.empty()) out += fmt::format("Signed-By: {}\n", spec.SignedByPath);
  if (!spec.Snapshot.empty()) out += fmt::format("Snapshot: {}\n", spec.Snapshot);
  return out;
}

errors::Result<std::string> fetchAndDearmorAptKey(const Context& ctx, const std::string& repo_name,
                                                  const std::string& key_url) {
  const std::string name = Quote(repo_name);
  const std::string shown_url = Redacted(key_url);
  std::string scheme = platform::oci::UrlScheme(key_url);
  if (scheme != "http" && scheme != "https")
    return errors::Fail(errors::Errorf("apt repo {}: build gpg key request: unsupported URL {}", name, Quote(shown_url)));
  if (auto st = ctx.Err(); !st)
    return errors::Fail(errors::Errorf("apt repo {}: fetch gpg key {}: {}", name, shown_url, st.error()));

  platform::oci::TransportOptions opts;
  opts.user_agent = kAptKeyUserAgent;
  opts.connect_timeout = kAptKeyTimeout;
  opts.request_timeout = kAptKeyTimeout;
  platform::oci::CurlTransport transport(opts);
  platform::oci::HttpRequest req;
  req.url = key_url;
  req.stop = [&ctx] { return ctx.Err(); };
  req.headers.emplace_back("User-Agent", kAptKeyUserAgent);

  // One byte past the limit is read so that an oversized key is told from one of exactly the limit.
  std::string body;
  bool too_large = false;
  platform::oci::ByteSink sink = [&](std::string_view piece) -> errors::Status {
    size_t room = kMaxAptKeyBytes + 1 - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    if (body.size() > kMaxAptKeyBytes) {
      too_large = true;
      return errors::Fail(errors::New("gpg key body too large"));
    }
    return {};
  };
  auto resp = transport.Do(req, &sink);
  if (too_large) return errors::Fail(errors::Errorf("apt repo {}: gpg key exceeds {} bytes", name, kMaxAptKeyBytes));
  if (!resp) {
    // The transport names hosts only; its text never carries the URL's credentials.
    return errors::Fail(errors::Errorf("apt repo {}: fetch gpg key {}: {}", name, shown_url, resp.error()));
  }
  if (resp->status != 200)
    return errors::Fail(errors::Errorf("apt repo {}: fetch gpg key {}: http {}", name, shown_url, resp->status));
  if (body.empty()) return errors::Fail(errors::Errorf("apt repo {}: gpg key body is empty", name));

  if (!platform::armor::LooksArmored(body)) return body;
  auto block = platform::armor::Decode(body);
  if (!block) return errors::Fail(errors::Errorf("apt repo {}: decode armored gpg key: {}", name, block.error()));
  if (block->type != platform::armor::kPublicKeyType)
    return errors::Fail(errors::Errorf("apt repo {}: unexpected armor block type {}", name, Quote(block->type)));
  if (block->bytes.empty()) return errors::Fail(errors::Errorf("apt repo {}: dearmored gpg key is empty", name));
  return std::move(block->bytes);
}

errors::Status initCustomDebPackageRepos(AptRepositories& repos, const std::vector<aptRepoWithKey>& keyed) {
  const LinuxRepositoryConfig& cfg = *repos.RepoConfigs;
  nlohmann::ordered_json record;
  record["RemoveCustomRepos"] = cfg.RemoveCustomRepos;
  record["DisableDefaultRepos"] = cfg.DisableDefaultRepos;
  record["ReenableDefaultRepos"] = cfg.ReenableDefaultRepos;
  nlohmann::ordered_json srcs = nullptr;
  for (const auto& src : cfg.PackageSrcs) {
    if (srcs.is_null()) srcs = nlohmann::ordered_json::array();
    const auto* spec = std::any_cast<AptRepositorySpec>(&src);
    if (!spec) {
      srcs.push_back(nlohmann::ordered_json::object());
      continue;
    }
    nlohmann::ordered_json s;
    s["Name"] = spec->Name;
    s["URL"] = Redacted(spec->URL);
    s["Suites"] = ListJSON(spec->Suites);
    s["Components"] = ListJSON(spec->Components);
    s["SignedByPath"] = spec->SignedByPath;
    s["Snapshot"] = spec->Snapshot;
    srcs.push_back(std::move(s));
  }
  record["PackageSrcs"] = std::move(srcs);
  slog::Info(platform::gojson::Marshal(record));

  if (cfg.PackageSrcs.empty()) return {};
  repos.Rendered.clear();
  std::map<std::string, const aptRepoWithKey*> by_slug;
  for (const auto& k : keyed) by_slug[toSlugCase(k.Spec.Name)] = &k;
  for (const auto& src : cfg.PackageSrcs) {
    const auto* spec = std::any_cast<AptRepositorySpec>(&src);
    if (!spec) continue;
    std::string slug = toSlugCase(spec->Name);
    renderedAptRepo rendered{.Source = RenderAptSources(*spec), .KeyBytes = {}, .SignedByPath = spec->SignedByPath};
    if (auto it = by_slug.find(slug); it != by_slug.end()) rendered.KeyBytes = it->second->KeyBytes;
    repos.Rendered[slug] = std::move(rendered);
  }
  return {};
}

errors::Result<std::shared_ptr<AptRepositories>> NewAptRepositories(
    const Context& ctx, const pkg::types::List<pkg::types::Repomd>& repomds,
    const pkg::types::List<pkg::types::Deb>& debs, const pkg::types::List<pkg::types::NuGet>& nugets,
    const pkg::types::RepositoryLifecycle& custom, const pkg::types::RepositoryLifecycle& base) {
  auto repos = std::make_shared<AptRepositories>();
  if (debs.empty()) {
    repos->RepoConfigs = std::make_shared<LinuxRepositoryConfig>();
    return repos;
  }
  std::vector<std::any> srcs;
  std::vector<aptRepoWithKey> keyed;
  for (const auto& deb : debs) {
    std::string slug = toSlugCase(deb.Name);
    if (auto st = CheckDeb(deb, slug); !st) return errors::Fail(st.error());
    AptRepositorySpec spec{.Name = deb.Name,
                           .URL = deb.URL,
                           .Suites = deb.Suites,
                           .Components = deb.Components,
                           .SignedByPath = {},
                           .Snapshot = pkg::types::NormalizeDebSnapshot(deb.Snapshot)};
    std::string key;
    if (!deb.GPGKey.empty()) {
      spec.SignedByPath = AptKeyringPath(slug);
      auto fetched = fetchAndDearmorAptKey(ctx, deb.Name, deb.GPGKey);
      if (!fetched) return errors::Fail(errors::Errorf("deb repo {}: fetch gpg key: {}", Quote(deb.Name), fetched.error()));
      key = std::move(*fetched);
    }
    srcs.emplace_back(spec);
    keyed.push_back({.Spec = std::move(spec), .KeyBytes = std::move(key)});
  }
  auto cfg = generateRepositoryLifecycleFlags(std::move(srcs), repomds, debs, nugets, custom, base);
  if (!cfg) return errors::Fail(cfg.error());
  repos->RepoConfigs = *cfg;
  if (auto st = initCustomDebPackageRepos(*repos, keyed); !st) return errors::Fail(st.error());
  return repos;
}

State AptRepositories::AddCustomRepository(const State& state) {
  State st = state;
  if (RepoConfigs && RepoConfigs->DisableDefaultRepos) {
    st = RunFindStep(st, {"find", "/etc/apt", "-maxdepth", "2", "-type", "f", "(", "-name", "*.list", "-o", "-name",
                      "*.sources", ")", "!", "-name", "*.disabled", "-exec", "mv", "{}", "{}.disabled", ";"});
  }
  bool keyrings_made = false;
  for (const auto& [slug, repo] : Rendered) {
    std::string path = AptSourcesPath(slug);
    slog::Info("creating repo source config file with name - " + path);
    slog::Info(RedactSourcesForLog(repo.Source));
    st = st.Mkfile(path, 0644, repo.Source);
    if (repo.KeyBytes.empty()) continue;
    if (!keyrings_made) {
      llb::MkdirOptions parents;
      parents.make_parents = true;
      st = st.Mkdir(kAptKeyringsDir, 0755, parents);
      keyrings_made = true;
    }
    slog::Info("writing gpg keyring file - " + repo.SignedByPath);
    st = st.Mkfile(repo.SignedByPath, 0644, repo.KeyBytes);
  }
  return st;
}

State AptRepositories::CleanupCustomRepository(const State& state) {
  State st = state;
  if (!RepoConfigs) return st;
  if (RepoConfigs->RemoveCustomRepos) {
    for (const auto& [slug, repo] : Rendered) {
      st = st.Rm(AptSourcesPath(slug));
      if (!repo.SignedByPath.empty()) st = st.Rm(repo.SignedByPath);
    }
  }
  if (RepoConfigs->DisableDefaultRepos && RepoConfigs->ReenableDefaultRepos) {
    st = RunFindStep(st, {"find", "/etc/apt", "-maxdepth", "2", "-type", "f", "-name", "*.disabled", "-exec", "bash", "-c",
                      "mv -- \"$1\" \"${1%.disabled}\"", "bash", "{}", ";"});
  }
  return st;
}

}  // namespace internal::docker
