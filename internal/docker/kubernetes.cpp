#include "internal/docker/kubernetes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/docker/solve.h"
#include "internal/ova/yaml/yaml.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/spec/kubernetes_version.h"
#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/oci/http.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"
#include "platform/semver/semver.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace llb = platform::buildengine::llb;
namespace oci = platform::oci;
using pkg::versiongate::KubernetesVersion;

namespace {

constexpr char kMetadataDir[] = "metadata";
constexpr char kMetadataCache[] = "cache/metadata";
constexpr char kKubernetesConfig[] = "cache/metadata/kubernetes_config.json";

/// Sends each request with what is left of one deadline as its time limit, so that a registry
/// that accepts connections and never answers holds the whole lookup no longer than the deadline.
class DeadlineTransport final : public oci::Transport {
 public:
  DeadlineTransport(const platform::context::Context& ctx, std::chrono::steady_clock::time_point deadline,
                    std::vector<std::string> ca_files, std::vector<std::string> insecure)
      : ctx_(ctx), deadline_(deadline), ca_files_(std::move(ca_files)), insecure_(std::move(insecure)) {}

  errors::Result<oci::HttpResponse> Do(const oci::HttpRequest& request, const oci::ByteSink* sink) override {
    if (auto err = ctx_.Err(); !err) return errors::Fail(errors::Errorf("{}: {}", oci::ErrTransport, err.error()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Fail(errors::Errorf("{}: context deadline exceeded", oci::ErrTransport));
    oci::TransportOptions t;
    t.ca_files = ca_files_;
    t.connect_timeout = left;
    t.request_timeout = left;
    t.plain_http_allowed = [this](std::string_view host) {
      return oci::IsLoopbackHost(host) || std::find(insecure_.begin(), insecure_.end(), host) != insecure_.end();
    };
    oci::CurlTransport once(std::move(t));
    oci::HttpRequest req = request;
    req.stop = [ctx = ctx_] { return ctx.Err(); };
    return once.Do(req, sink);
  }

 private:
  platform::context::Context ctx_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::string> ca_files_, insecure_;
};

/// credentials bounded by the deadline: a credential program that hangs is left to its own
/// time limit while the lookup goes on without it.
oci::CredentialFunc BoundedCredentials(oci::CredentialFunc credentials, std::chrono::steady_clock::time_point deadline) {
  return [credentials = std::move(credentials), deadline](std::string_view registry) -> errors::Result<oci::Credential> {
    auto task = std::make_shared<std::packaged_task<errors::Result<oci::Credential>()>>(
        [credentials, r = std::string(registry)] { return credentials(r); });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_until(deadline) != std::future_status::ready)
      return errors::Fail(errors::Errorf("credentials for {}: context deadline exceeded", registry));
    return result.get();
  };
}

}  // namespace

errors::Result<llb::State> CopyFromKubernetesDistribution(const platform::context::Context& ctx, const std::string& name,
                                                          const std::string& dest, const llb::State& state) {
  const std::string dir = "tmp-dir-" + name;
  const std::string archive = "tmp-local-state-" + name + ".tar";
  if (auto s = pkg::file::RemoveAll(dir); !s)
    return errors::Fail(errors::Errorf("error clearing stale tmp directory for {}: {}", name, s.error()));
  // A left-over archive name may be a link: writing through it would overwrite its target.
  if (unlink(archive.c_str()) != 0 && errno != ENOENT)
    return errors::Fail(errors::Errorf("error clearing stale tmp archive for {}: {}", name,
                                       pkg::file::NewPathError("remove", archive, errno)));
  if (mkdir(dir.c_str(), 0755) != 0)
    return errors::Fail(
        errors::Errorf("error creating tmp directory for {}: {}", name, pkg::file::NewPathError("mkdir", dir, errno)));

  struct Cleanup {
    const std::string &dir, &archive;
    ~Cleanup() {
      if (auto s = pkg::file::RemoveAll(dir); !s)
        slog::Warn("could not remove scratch directory", "dir", dir, "error", s.error());
      if (unlink(archive.c_str()) != 0 && errno != ENOENT)
        slog::Warn("could not remove scratch tarball", "file", archive,
                   "error", pkg::file::NewPathError("remove", archive, errno));
    }
  } cleanup{dir, archive};

  if (auto s = CopyFromllb2Local(ctx, dir, name, archive, state); !s)
    return errors::Fail(
        errors::Errorf("error copying {} from kubernetes distribution to local filesystem: {}", name, s.error()));
  // A bake killed after this step leaves its copy at dest, which a rename cannot replace: the
  // fresh copy is swapped in and the old one, now inside the scratch directory, goes with it.
  const std::string copied = dir + "/" + dir + "/" + name;
  if (renameat2(AT_FDCWD, copied.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    if (auto s = pkg::file::Move(copied, dest); !s)
      return errors::Fail(errors::Errorf("error moving {} to {}: {}", name, dest, s.error()));
  }
  return state.Rm("/" + name);
}

errors::Result<llb::State> GetRawK8sState(const platform::context::Context& ctx, const std::string& image,
                                          std::shared_ptr<const pkg::types::FeatureFlags> flags) {
  if (!flags) flags = pkg::types::NewFeatureFlags();
  llb::ImageOptions opts;
  if (pkg::types::IsEnabled(flags.get(), pkg::types::FFResolveModePreferLocal))
    opts.resolve_mode = llb::ResolveMode::PreferLocal;
  auto layer = CopyFromKubernetesDistribution(ctx, kMetadataDir, kMetadataCache, llb::Image(image, opts));
  if (!layer) {
    // The engine's own words come first; what they mean for the bake follows: a tag that serves
    // another image (an OS image, say) has no release metadata to copy.
    if (layer.error().Message().ends_with("copy /" + std::string(kMetadataDir) +
                                          ": No such file or directory"))
      return errors::Fail(
          errors::Errorf("error copying metadata from Kubernetes Distribution state: {}: the image "
                         "{} holds no /{}, so it is not a "
                         "Kubernetes distribution image",
                         layer.error(), platform::gourl::Redacted(image), kMetadataDir));
    return errors::Fail(errors::Errorf("error copying metadata from Kubernetes Distribution state: {}", layer.error()));
  }
  return layer;
}

errors::Result<KubernetesImage> BakeKubernetesImage(const platform::context::Context& ctx, const std::string& image,
                                                    std::shared_ptr<const pkg::types::FeatureFlags> flags) {
  auto layer = GetRawK8sState(ctx, image, std::move(flags));
  if (!layer)
    return errors::Fail(
        errors::Errorf("error creating raw kubernetes state from kubernetes distribution: {}", layer.error()));
  auto config = ReadKubernetesConfig(kKubernetesConfig);
  if (!config) return errors::Fail(config.error());
  return KubernetesImage{std::move(*config), std::move(*layer)};
}

errors::Result<std::map<std::string, std::string>> ReadKubernetesConfig(const std::string& path) {
  auto text = internal::ova::yaml::ReadMetadataFile(path);
  if (!text) return errors::Fail(errors::Errorf("error parsing kubernetes config: {}", text.error()));
  auto fail = [](const errors::Error& why) {
    return errors::Fail(errors::Errorf("error unmarshaling kubernetes_config.json in map: {}", why));
  };
  auto j = internal::ova::yaml::ParseMetadataJSON(*text);
  if (!j) return fail(j.error());
  std::map<std::string, std::string> out;
  if (j->is_null()) return out;
  if (!j->is_object()) return fail(errors::Errorf("json: cannot unmarshal {} into a map of texts", j->type_name()));
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string())
      return fail(errors::Errorf("json: cannot unmarshal {} into the text value of {}", v.type_name(),
                                 platform::gocompat::Quote(k)));
    out[k] = v.get<std::string>();
  }
  return out;
}

errors::Result<std::pair<std::string, std::string>> credsFromKeychain(const std::string& host) {
  // A registry name is what may stand before the first "/" of a reference.
  auto ref = host.empty() || host.find('/') != std::string::npos
                 ? errors::Result<oci::Reference>(errors::Fail(errors::New("not a registry name")))
                 : oci::ParseReference(host + "/probe");
  if (!ref)
    return errors::Fail(errors::Errorf("parsing registry host {}: {}", platform::gocompat::Quote(host), ref.error()));
  auto keychain = oci::Keychain::Load();
  if (!keychain)
    return errors::Fail(
        errors::Errorf("resolving keychain credentials for {}: {}", platform::gocompat::Quote(host), keychain.error()));
  auto cred = keychain->Resolve(host);
  if (!cred)
    return errors::Fail(
        errors::Errorf("reading authorization for {}: {}", platform::gocompat::Quote(host), cred.error()));
  return std::make_pair(cred->username, cred->password);
}

std::pair<std::string, bool> resolveFromAnnotation(const platform::context::Context& ctx,
                                                   const oci::ClientOptions& resolver, const std::string& image,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A URL written in place of the reference shows without its password.
  const std::string shown = platform::gourl::Redacted(image);
  auto ref = oci::ParseReference(image);
  if (!ref) {
    slog::Debug("kubernetes-distribution index resolve failed, falling back", "image", shown, "error", ref.error());
    return {"", false};
  }
  oci::ClientOptions opts = resolver;
  opts.transport = std::make_shared<DeadlineTransport>(ctx, deadline, opts.ca_files, opts.insecure_registries);
  if (opts.credentials) opts.credentials = BoundedCredentials(std::move(opts.credentials), deadline);
  oci::RegistryClient client(std::move(opts));

  auto desc = client.Resolve(*ref);
  if (!desc) {
    slog::Debug("kubernetes-distribution index resolve failed, falling back", "image", shown, "error", desc.error());
    return {"", false};
  }
  auto content = client.FetchManifest(*ref, *desc);
  if (!content) {
    slog::Warn("kubernetes-distribution index fetch failed, falling back", "image", shown, "error", content.error());
    return {"", false};
  }
  auto index = oci::ParseIndex(*content);
  if (!index) {
    slog::Warn("kubernetes-distribution index unmarshal failed, falling back", "image", shown, "error", index.error());
    return {"", false};
  }
  auto it = index->annotations.find(kKubernetesVersionAnnotation);
  if (it == index->annotations.end() || it->second.empty()) {
    slog::Debug("kubernetes-distribution image has no kubernetes-version annotation, falling back", "image", shown);
    return {"", false};
  }
  if (auto v = platform::semver::Parse(it->second, platform::semver::Prefix::kOptional); !v) {
    slog::Warn("kubernetes-distribution kubernetes-version annotation is not a parseable version, falling back",
               "image", shown, "value", it->second, "error", v.error());
    return {"", false};
  }
  return {it->second, true};
}

KubernetesVersion resolveKubernetesVersion(const platform::context::Context& ctx, const oci::ClientOptions& resolver,
                                           const std::string& image, const std::string& name,
                                           std::chrono::milliseconds timeout) {
  if (auto [version, found] = resolveFromAnnotation(ctx, resolver, image, timeout); found)
    return {version, pkg::versiongate::SourceAnnotation};
  // The fallback reads the version out of the text: of a URL in place of the reference it would
  // take the password, which is then logged as the version.
  const std::string shown = platform::gourl::Redacted(image);
  auto parsed = pkg::spec::ParseKubernetesVersion(shown, name);
  if (parsed) return {*parsed, pkg::versiongate::SourceFallback};
  slog::Warn("could not determine kubernetes version by any method — version gates will default to disabled", "image",
             shown, "error", parsed.error());
  return {"", pkg::versiongate::SourceUnknown};
}

KubernetesVersion ResolveKubernetesVersion(const platform::context::Context& ctx, const std::string& image,
                                           const std::string& name) {
  oci::ClientOptions resolver;
  resolver.credentials = [](std::string_view registry) -> errors::Result<oci::Credential> {
    auto creds = credsFromKeychain(std::string(registry));
    if (!creds) return errors::Fail(creds.error());
    oci::Credential c;
    c.username = creds->first;
    c.password = creds->second;
    return c;
  };
  return resolveKubernetesVersion(ctx, resolver, image, name);
}

}  // namespace internal::docker
