/*
 * Talks to a registry over HTTP to resolve references, download manifests and blobs, and upload
 * them. Public methods build a request and hand it to Impl, whose Send chooses scheme and
 * credentials and whose Expect turns unwanted statuses into errors. Downloads run through a
 * VerifyingSink, which counts and hashes bytes before passing them on, so its Finish has to
 * succeed before the data counts as good. ResolveImage chains the read steps from reference to
 * config. Uploads first ask whether the blob exists, then open a session and follow the locations
 * the registry returns.
 */
#include "platform/oci/registry.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/curl/easy.h"
#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"
#include "platform/oci/auth.h"
#include "platform/oci/digest.h"
#include "platform/slog/logger.h"

namespace platform::oci {

// StatusError puts this into the error of a 404. BlobExists lets a 404 through as an answer
// instead, so it reports false there.
const errors::Error ErrNotFound = errors::New("not found");

namespace {

// 4 MiB. Bounds manifests and indexes, which are held whole in memory while they are parsed.
constexpr size_t kMaxManifestSize = 4 << 20;
// 16 MiB. Bounds blobs read by FetchBlobBytes, such as image configs; FetchBlob itself streams and
// sets no limit beyond the descriptor's size.
constexpr size_t kMaxConfigSize = 16 << 20;

// For the path team/app this gives "repository:team/app:pull".
std::string PullScope(const Reference& ref) { return "repository:" + ref.path + ":pull"; }
std::string PushScope(const Reference& ref) { return "repository:" + ref.path + ":pull,push"; }

// The path of a URL without its query, which may carry upload state or signatures.
std::string SafePath(std::string_view url) {
  // The host goes too, since StatusError puts the registry's host in front. A location such as
  // "/v2/a/blobs/uploads/1?state=x" becomes "/v2/a/blobs/uploads/1", and an absolute URL with
  // nothing after its host becomes empty.
  size_t p = url.find("://");
  if (p != std::string_view::npos) {
    url = url.substr(p + 3);
    size_t slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return std::string(url.substr(0, url.find('?')));
}

// "code: message" of the registry's error document, or the status alone; the credentials the
// client sent (secrets) are masked wherever the registry echoes them.
std::string RegistryErrorText(const HttpResponse& resp, std::vector<std::string> secrets) {
  // The status comes first so that there is something to show when the body is not JSON, or has
  // entries of another shape: the exception is swallowed and the text built so far is returned. A
  // typical result is "status 404: NAME_UNKNOWN (no such repository)".
  std::string text = fmt::format("status {}", resp.status);
  std::size_t shown = 0;
  try {
    auto j = nlohmann::json::parse(resp.body);
    if (auto it = j.find("errors"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        // Tested before each entry, so the text may pass the limit by one entry but is never cut
        // within one. With 50 errors and 3 shown, it ends in "; 47 more errors".
        if (text.size() > kMaxShownText) {
          // A document of many errors shows its first ones.
          text += fmt::format("; {} more errors", it->size() - shown);
          break;
        }
        std::string code = e.value("code", ""), msg = e.value("message", "");
        // Masking comes before ShownText, so that secrets are looked for in the registry's own
        // text and not in an altered form of it.
        text += ": " + ShownText(curl::MaskSecrets(std::move(code), secrets));
        if (!msg.empty())
          text += " (" + ShownText(curl::MaskSecrets(std::move(msg), secrets)) + ")";
        ++shown;
      }
    }
  } catch (const std::exception&) {
  }
  return text;
}

// Checks size and digest of content as it passes to the next sink.
class VerifyingSink {
 public:
  // Keeps references to desc and next, so both must outlive the sink; callers hold them as locals
  // or parameters of the same call.
  VerifyingSink(const Descriptor& desc, const Digest& want, const ByteSink& next)
      : desc_(desc), want_(want), digester_(want.algorithm), next_(next) {}

  /// The bytes written so far.
  int64_t Seen() const { return seen_; }

  errors::Status Write(std::string_view data) {
    // Counted before the check, so the chunk that exceeds the announced size never reaches the
    // next sink, not even in part. With size 10 and 8 bytes seen, a chunk of 3 fails as a whole.
    seen_ += static_cast<int64_t>(data.size());
    if (seen_ > desc_.size)
      return errors::Fail(errors::Errorf("blob {}: {}: more than the {} bytes announced",
                                         desc_.digest, ErrDigestMismatch, desc_.size));
    digester_.Update(data);
    return next_(data);
  }

  // To be called after the last Write. Only here does a body that is too short or has the wrong
  // content show up, because Write can reject only an excess; until then the next sink has
  // received unverified bytes.
  errors::Status Finish() {
    if (seen_ != desc_.size)
      return errors::Fail(errors::Errorf("blob {}: {}: got {} bytes, want {}", desc_.digest,
                                         ErrDigestMismatch, seen_, desc_.size));
    Digest got = digester_.Finish();
    if (!(got == want_))
      return errors::Fail(
          errors::Errorf("blob {}: {} (got {})", desc_.digest, ErrDigestMismatch, got.String()));
    return {};
  }

 private:
  const Descriptor& desc_;
  Digest want_;
  Digester digester_;
  const ByteSink& next_;
  // Survives a broken transfer: FetchBlob reads it through Seen to know where to resume.
  int64_t seen_ = 0;
};

std::string MediaTypeOf(std::string content_type, std::string_view body) {
  // Parameters would defeat the comparison with the known types: "application/json; charset=utf-8"
  // is reduced to "application/json".
  if (size_t semi = content_type.find(';'); semi != std::string::npos) content_type.resize(semi);
  while (!content_type.empty() && content_type.back() == ' ') content_type.pop_back();
  if (media::IsIndex(content_type) || media::IsManifest(content_type)) return content_type;
  // Registries that answer with a generic type: read the document itself.
  std::string declared = DocumentMediaType(body);
  // If the document declares nothing, the generic type stays, and ResolveImage then refuses it as
  // unsupported.
  return declared.empty() ? content_type : declared;
}

}  // namespace

std::string ManifestAcceptHeader() {
  return fmt::format("{}, {}, {}, {}", media::kOCIIndex, media::kOCIManifest,
                     media::kDockerManifestList, media::kDockerManifest);
}

namespace {

// Hands every request the client's stop, unless the request has one of its own.
class StoppingTransport final : public Transport {
 public:
  StoppingTransport(std::shared_ptr<Transport> inner, std::function<errors::Status()> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  errors::Result<HttpResponse> Do(const HttpRequest& request, const ByteSink* sink) override {
    if (request.stop) return inner_->Do(request, sink);
    // The caller's request is const, so the stop goes into a copy.
    HttpRequest r = request;
    r.stop = stop_;
    return inner_->Do(r, sink);
  }

 private:
  std::shared_ptr<Transport> inner_;
  std::function<errors::Status()> stop_;
};

}  // namespace

// State behind the client. It lives on the heap and keeps its address when the RegistryClient is
// moved, which the callbacks holding a raw Impl pointer depend on.
struct RegistryClient::Impl {
  ClientOptions options;
  // Declared before auth, which is built on a reference to it, so that it is destroyed after auth.
  std::shared_ptr<Transport> transport;
  std::unique_ptr<Authorizer> auth;
  // Guards schemes, and is released before a request goes out.
  std::mutex mu;
  std::map<std::string, std::string> schemes;  // host -> "https" / "http" once settled
  std::once_flag keychain_once;
  // Filled once under keychain_once. A failed load is kept as well, so later calls get the same
  // error without reading the configuration again.
  std::optional<errors::Result<Keychain>> keychain;

  bool Insecure(std::string_view host) const {
    return std::find(options.insecure_registries.begin(), options.insecure_registries.end(),
                     host) != options.insecure_registries.end();
  }
  // Whether a host may be spoken to without TLS. Send asks this before falling back, and the
  // client's own CurlTransport is given the same rule.
  bool PlainAllowed(std::string_view host) const { return IsLoopbackHost(host) || Insecure(host); }

  // A credentials function in the options takes full precedence: the keychain is then not even
  // loaded.
  errors::Result<Credential> Credentials(std::string_view registry) {
    if (options.credentials) return options.credentials(registry);
    std::call_once(keychain_once, [&] { keychain = Keychain::Load(options.config_dir); });
    if (!*keychain) return errors::Fail(keychain->error());
    return (*keychain)->Resolve(registry);
  }

  // Sends a request for ref's registry. target is a path ("/v2/...") or an absolute URL that
  // the registry gave (upload locations); the registry's credentials go only to its own host.
  errors::Result<HttpResponse> Send(const Reference& ref, HttpRequest req, std::string target,
                                    const std::vector<std::string>& scopes, const ByteSink* sink) {
    const std::string host = ref.RegistryHost();
    // The list may name a registry as the reference writes it or by the host that is contacted,
    // which can differ.
    const bool insecure = Insecure(ref.domain) || Insecure(host);
    req.insecure_tls = insecure;
    // Set once the caller's sink has been given bytes. From then on Send must not start over on
    // plain HTTP, or the sink would receive the beginning twice.
    bool delivered = false;
    ByteSink counting;
    if (sink)
      counting = [&](std::string_view d) {
        delivered = true;
        return (*sink)(d);
      };
    // Passes repeat for two reasons, the step down to plain HTTP and a renewed authorization after
    // a 401. Both use up attempts, so at most four requests are sent.
    for (int attempt = 0;; ++attempt) {
      std::string scheme;
      bool settled;
      {
        std::lock_guard lock(mu);
        auto it = schemes.find(host);
        settled = it != schemes.end();
        // An unknown host is tried over HTTPS first, even when it is listed as insecure.
        scheme = settled ? it->second : "https";
      }
      bool absolute = !target.empty() && target.front() != '/';
      // A fresh copy for each pass, so that an Authorization header from an earlier pass is not
      // sent beside the new one.
      HttpRequest r = req;
      r.url = absolute ? target : scheme + "://" + host + target;
      // False when an upload location points to another host. That request goes out without the
      // registry's credentials, and a 401 from there is returned as it is.
      bool own_host = UrlHost(r.url) == UrlHost(scheme + "://" + host);
      if (own_host) {
        auto h = auth->Header(host, ref.domain, scopes, insecure);
        if (!h) return errors::Fail(h.error());
        // An empty header value means there is nothing to present, and the request goes out
        // anonymously.
        if (!h->empty()) r.headers.emplace_back("Authorization", *h);
      }
      auto resp = transport->Do(r, sink ? &counting : nullptr);
      if (!resp) {
        // Plain HTTP is tried only for a relative target on a host whose scheme is still open,
        // that may be spoken to in plain, and where the connection itself failed before any
        // content arrived. A certificate failure is excluded: that server does speak TLS, and
        // stepping down would hide the problem.
        bool fallback = !settled && !absolute && scheme == "https" && !delivered &&
                        PlainAllowed(host) && errors::Is(resp.error(), ErrTransport) &&
                        !errors::Is(resp.error(), ErrCertificate);
        if (fallback) {
          std::lock_guard lock(mu);
          schemes[host] = "http";
          continue;
        }
        return errors::Fail(resp.error());
      }
      // Any HTTP answer settles the scheme, even a 401 or 500, since it proves that the host
      // speaks it. Absolute URLs bring their own scheme and prove nothing about this choice.
      if (!settled && !absolute) {
        std::lock_guard lock(mu);
        // emplace leaves an existing entry alone, so a concurrent request that has already settled
        // on "http" is not overruled.
        schemes.emplace(host, scheme);
      }
      // OnUnauthorized decides from the challenge whether another try makes sense. When it
      // declines or the attempts are used up, the 401 is returned as an ordinary response, so
      // callers have to look at the status.
      if (resp->status == 401 && own_host && attempt < 3) {
        if (auth->OnUnauthorized(host, *resp, scopes)) continue;
      }
      return resp;
    }
  }

  errors::Error StatusError(const std::string& method, const Reference& ref,
                            const std::string& target, const HttpResponse& resp) {
    // The target may be a location the registry handed out.
    std::string where =
        fmt::format("{} {}", method, ShownText(ref.RegistryHost() + SafePath(target)));
    // A proxy of the environment may stand between, and answer for the registry.
    std::vector<std::string> secrets = auth->SentSecrets();
    std::ranges::move(curl::EnvironmentProxySecrets(), std::back_inserter(secrets));
    std::string text = RegistryErrorText(resp, std::move(secrets));
    // The sentinels are formatted into the error so that callers can match the kind of failure
    // with errors::Is instead of reading the text.
    if (resp.status == 404) return errors::Errorf("{}: {}: {}", where, ErrNotFound, text);
    if (resp.status == 401 || resp.status == 403)
      return errors::Errorf("{}: {}: {}", where, ErrUnauthorized, text);
    return errors::Errorf("{}: {}", where, text);
  }

  // Send plus a check of the status: one that is not in ok becomes a StatusError. Callers list the
  // statuses that mean success for their step.
  errors::Result<HttpResponse> Expect(const Reference& ref, HttpRequest req, std::string target,
                                      const std::vector<std::string>& scopes,
                                      std::initializer_list<long> ok,
                                      const ByteSink* sink = nullptr) {
    // Saved because req is moved into Send, while StatusError still needs the method afterwards.
    std::string method = req.method;
    auto resp = Send(ref, std::move(req), target, scopes, sink);
    if (!resp) return resp;
    if (std::find(ok.begin(), ok.end(), resp->status) == ok.end())
      return errors::Fail(StatusError(method, ref, target, *resp));
    return resp;
  }

  std::string Base(const Reference& ref) { return "/v2/" + ref.path; }

  // Opens a blob upload session and returns the location to send the content to.
  errors::Result<std::string> StartUpload(const Reference& ref,
                                          const std::vector<std::string>& scopes) {
    HttpRequest post;
    post.method = "POST";
    auto start = Expect(ref, post, Base(ref) + "/blobs/uploads/", scopes, {202});
    if (!start) return errors::Fail(start.error());
    // May be a path or an absolute URL; Send accepts both. Without it there is nowhere to send the
    // content, so an empty one is an error.
    std::string location = start->Header("location");
    if (location.empty()) return errors::Fail(errors::New("upload without a location"));
    return location;
  }
};

// The order matters: choose the transport, wrap it with the stop, then build the authorizer on the
// result, so that token requests can be stopped too.
RegistryClient::RegistryClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->transport = impl_->options.transport;
  // The CA files and both timeouts apply only to the transport built here; one passed in the
  // options is used as configured.
  if (!impl_->transport) {
    TransportOptions t;
    t.ca_files = impl_->options.ca_files;
    t.connect_timeout = impl_->options.connect_timeout;
    t.request_timeout = impl_->options.request_timeout;
    // The raw pointer, not this, is captured, because a move of the client changes this but not
    // the address of Impl.
    Impl* impl = impl_.get();
    t.plain_http_allowed = [impl](std::string_view host) { return impl->PlainAllowed(host); };
    impl_->transport = std::make_shared<CurlTransport>(std::move(t));
  }
  if (impl_->options.stop)
    impl_->transport = std::make_shared<StoppingTransport>(std::move(impl_->transport), impl_->options.stop);
  Impl* impl = impl_.get();
  impl_->auth = std::make_unique<Authorizer>(
      *impl_->transport, [impl](std::string_view registry) { return impl->Credentials(registry); });
}

// Defined here, like the moves below, because unique_ptr needs the complete Impl to destroy it and
// the header only declares it.
RegistryClient::~RegistryClient() = default;
RegistryClient::RegistryClient(RegistryClient&&) noexcept = default;
RegistryClient& RegistryClient::operator=(RegistryClient&&) noexcept = default;

// Asks with HEAD to avoid the body, and uses GET when the answer is incomplete. Only the GET path
// hashes the content; after a HEAD, it is FetchManifest that checks the bytes against the digest
// returned here.
errors::Result<Descriptor> RegistryClient::Resolve(const Reference& ref) {
  std::string target = impl_->Base(ref) + "/manifests/" + ref.Object();
  std::vector<std::string> scopes{PullScope(ref)};
  HttpRequest head;
  head.method = "HEAD";
  head.headers.emplace_back("Accept", ManifestAcceptHeader());
  // Send rather than Expect, because a status such as 405 is no failure here but leads on to the
  // GET.
  auto resp = impl_->Send(ref, head, target, scopes, nullptr);
  if (!resp) return errors::Fail(errors::Errorf("resolving {}: {}", ref.String(), resp.error()));
  // A missing manifest or refused access would not change with GET, so these end the call.
  if (resp->status == 404 || resp->status == 401 || resp->status == 403)
    return errors::Fail(errors::Errorf("resolving {}: {}", ref.String(),
                                       impl_->StatusError("HEAD", ref, target, *resp)));
  if (resp->status == 200) {
    Descriptor d;
    // A digest in the reference takes precedence over the one the registry reports.
    d.digest = ref.digest.empty() ? resp->Header("docker-content-digest") : ref.digest;
    std::string ct = resp->Header("content-type");
    if (size_t semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
    d.media_type = ct;
    auto len = gocompat::ParseInt(resp->Header("content-length"), 10, 64);
    // A missing or unreadable length becomes 0, which the condition below rejects, so the GET
    // follows.
    d.size = len ? *len : 0;
    if (!d.digest.empty() && d.size > 0 &&
        (media::IsIndex(d.media_type) || media::IsManifest(d.media_type)))
      return d;
  }
  // No usable answer to HEAD: fetch the document and describe it ourselves.
  HttpRequest get;
  get.headers.emplace_back("Accept", ManifestAcceptHeader());
  auto body = impl_->Expect(ref, get, target, scopes, {200});
  if (!body) return errors::Fail(errors::Errorf("resolving {}: {}", ref.String(), body.error()));
  if (body->body.size() >= kMaxManifestSize)
    return errors::Fail(errors::Errorf("resolving {}: manifest larger than {} bytes", ref.String(),
                                       kMaxManifestSize));
  Descriptor d;
  d.media_type = MediaTypeOf(body->Header("content-type"), body->body);
  d.size = static_cast<int64_t>(body->body.size());
  // The expected digest is the reference's, else the registry's header. With neither, there is
  // nothing to compare and the computed sha256 becomes the descriptor's digest.
  std::string want = ref.digest.empty() ? body->Header("docker-content-digest") : ref.digest;
  std::string algorithm = "sha256";
  if (!want.empty()) {
    auto parsed = ParseDigest(want);
    if (!parsed)
      return errors::Fail(errors::Errorf("resolving {}: {}", ref.String(), parsed.error()));
    // Hashing must use the algorithm of the expected digest: a sha512 reference could never equal
    // a sha256 result.
    algorithm = parsed->algorithm;
  }
  d.digest = DigestOf(body->body, algorithm).String();
  if (!want.empty() && want != d.digest)
    return errors::Fail(errors::Errorf("resolving {}: manifest {}: {} (got {})", ref.String(), want,
                                       ErrDigestMismatch, d.digest));
  return d;
}

errors::Result<std::string> RegistryClient::FetchManifest(const Reference& ref,
                                                          const Descriptor& desc) {
  // Refused by the announced size before any request is made.
  if (desc.size > static_cast<int64_t>(kMaxManifestSize))
    return errors::Fail(errors::Errorf("manifest {}: {} bytes is more than the {} allowed",
                                       desc.digest, desc.size, kMaxManifestSize));
  auto want = ParseDigest(desc.digest);
  if (!want) return errors::Fail(errors::Errorf("manifest of {}: {}", ref.String(), want.error()));
  std::string data;
  ByteSink collect = [&](std::string_view d) -> errors::Status {
    if (data.size() + d.size() > kMaxManifestSize)
      return errors::Fail(
          errors::Errorf("manifest {}: larger than {} bytes", desc.digest, kMaxManifestSize));
    data.append(d);
    return {};
  };
  // Bytes run from the transport through verify into collect, so data is complete and checked only
  // once Finish has succeeded.
  VerifyingSink verify(desc, *want, collect);
  ByteSink sink = [&](std::string_view d) { return verify.Write(d); };
  HttpRequest get;
  get.headers.emplace_back("Accept", ManifestAcceptHeader());
  // Asks by digest, not by ref's tag, so a tag moved since Resolve cannot change which document is
  // fetched.
  auto resp = impl_->Expect(ref, get, impl_->Base(ref) + "/manifests/" + desc.digest,
                            {PullScope(ref)}, {200}, &sink);
  if (!resp) return errors::Fail(resp.error());
  if (auto s = verify.Finish(); !s) return errors::Fail(s.error());
  return data;
}

errors::Status RegistryClient::FetchBlob(const Reference& ref, const Descriptor& desc,
                                         const ByteSink& out) {
  auto want = ParseDigest(desc.digest);
  if (!want) return errors::Fail(errors::Errorf("blob of {}: {}", ref.String(), want.error()));
  // One verifier serves both attempts. Its count and hash carry over, so the second attempt must
  // deliver exactly the bytes that follow those already seen.
  VerifyingSink verify(desc, *want, out);
  const std::string target = impl_->Base(ref) + "/blobs/" + desc.digest;
  std::optional<errors::Error> dropped;
  for (int attempt = 0;; ++attempt) {
    const int64_t have = verify.Seen();
    int64_t skip = 0;  // bytes of this answer the sink has already had
    HttpRequest get;
    get.bulk = true;
    // If 600 of 1000 bytes arrived, the second request asks for "bytes=600-". If nothing arrived,
    // a plain request is repeated.
    if (have > 0) {
      get.headers.emplace_back("Range", fmt::format("bytes={}-", have));
      get.on_head = [&](const HttpResponse& head) -> errors::Status {
        if (head.status == 200) {  // the whole blob again
          // The registry ignored the range. The first have bytes are dropped before verify, which
          // has already hashed them; skip has to be set before the body reaches the sink.
          skip = have;
          return {};
        }
        // "bytes <first>-<last>/<size>": the rest from where the first answer stopped.
        std::string range = head.Header("content-range");
        // The dash belongs to the comparison: without it, an answer starting at 6000 would pass
        // for one starting at 600. A range starting elsewhere would feed the verifier the wrong
        // bytes.
        if (head.status != 206 || !range.starts_with(fmt::format("bytes {}-", have)))
          return errors::Fail(errors::Errorf(
              "blob {}: asked for bytes from {}, the registry answered {} {}", desc.digest, have,
              head.status, gocompat::Quote(range, kMaxShownText)));
        return {};
      };
    }
    ByteSink sink = [&](std::string_view d) -> errors::Status {
      if (skip > 0) {
        // With skip at 600 and chunks of 500, the first chunk is dropped whole, and the second
        // loses 100 bytes and passes on 400.
        const auto n = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(d.size())));
        skip -= static_cast<int64_t>(n);
        d.remove_prefix(n);
        if (d.empty()) return {};
      }
      return verify.Write(d);
    };
    auto resp = impl_->Expect(
        ref, get, target, {PullScope(ref)},
        have > 0 ? std::initializer_list<long>{200, 206} : std::initializer_list<long>{200}, &sink);
    // What broke off is tried once more; the registry's answers and the sink's own failures
    // are not.
    std::optional<errors::Error> broke;
    // Two cases count as broken off: a transport error, and an accepted answer whose body ended
    // early. A skip still above 0 means a repeated blob ended before reaching the point where the
    // first attempt stopped.
    if (!resp && errors::Is(resp.error(), ErrTransport))
      broke = resp.error();
    else if (resp && (skip > 0 || verify.Seen() < desc.size))
      broke = errors::Errorf("the body ended after {} of {} bytes", verify.Seen(), desc.size);
    if (!broke) {
      if (!resp) return errors::Fail(resp.error());
      // Reached with all bytes seen. A wrong digest is returned at once, not retried.
      return verify.Finish();
    }
    // This is the second attempt, so dropped holds the reason of the first and both can be
    // reported.
    if (attempt > 0)
      return errors::Fail(errors::Errorf("blob {}: {} (tried twice; the first time: {})",
                                         desc.digest, *broke, *dropped));
    dropped = broke;
    slog::Warn("registry: a blob transfer broke off; trying once more", "blob", desc.digest,
               "received", verify.Seen(), "size", desc.size, "error", *broke);
    std::this_thread::sleep_for(impl_->options.blob_retry_backoff);
  }
}

errors::Result<std::string> RegistryClient::FetchBlobBytes(const Reference& ref,
                                                           const Descriptor& desc) {
  // Checked before the request, so an oversized blob costs no transfer.
  if (desc.size > static_cast<int64_t>(kMaxConfigSize))
    return errors::Fail(
        errors::Errorf("blob {}: {} bytes is too large to hold in memory", desc.digest, desc.size));
  std::string data;
  auto s = FetchBlob(ref, desc, [&](std::string_view d) -> errors::Status {
    if (data.size() + d.size() > kMaxConfigSize)
      return errors::Fail(errors::Errorf("blob {}: too large to hold in memory", desc.digest));
    data.append(d);
    return {};
  });
  // Whatever was collected so far is discarded; data is returned only after FetchBlob has verified
  // it.
  if (!s) return errors::Fail(s.error());
  return data;
}

errors::Status RegistryClient::FetchBlobToFile(const Reference& ref, const Descriptor& desc,
                                               const std::string& path) {
  auto file = fileio::CreateReplacement(path, fileio::FileMode::KeepExisting(0666));
  if (!file) return errors::Fail(file.error());
  auto s = FetchBlob(ref, desc, [&](std::string_view d) { return file->Write(d); });
  // Leaving without Commit is what keeps the old content of path. FetchBlob succeeds only after
  // its digest check, so Commit never sees unverified data.
  if (!s) return s;
  return file->Commit();
}

// Walks from the reference to one manifest and its config. Each document below the root is fetched
// by a digest taken from a parent that was itself checked, so the root's digest covers the whole
// chain.
errors::Result<ResolvedImage> RegistryClient::ResolveImage(const Reference& ref,
                                                           const Platform& platform) {
  ResolvedImage img;
  img.reference = ref;
  auto root = Resolve(ref);
  if (!root) return errors::Fail(root.error());
  img.root = *root;
  Descriptor current = *root;
  // An index may name further indexes; follow a few levels down to a manifest.
  for (int depth = 0;; ++depth) {
    auto bytes = FetchManifest(ref, current);
    if (!bytes) return errors::Fail(errors::Errorf("{}: {}", ref.String(), bytes.error()));
    if (media::IsIndex(current.media_type)) {
      // Indexes at depths 0 to 3 are followed and a fifth one is refused, which also ends the loop
      // for indexes that keep naming further ones.
      if (depth >= 4)
        return errors::Fail(errors::Errorf("{}: indexes nested too deep", ref.String()));
      auto index = ParseIndex(*bytes);
      if (!index) return errors::Fail(errors::Errorf("{}: {}", ref.String(), index.error()));
      auto chosen = SelectManifest(*index, platform);
      if (!chosen) return errors::Fail(errors::Errorf("{}: {}", ref.String(), chosen.error()));
      // Only the root index is kept; nested ones serve just to reach the manifest.
      if (depth == 0) {
        img.index = *index;
        img.index_json = *bytes;
      }
      current = *chosen;
      continue;
    }
    if (!media::IsManifest(current.media_type))
      return errors::Fail(errors::Errorf("{}: unsupported manifest media type {}", ref.String(),
                                         gocompat::Quote(current.media_type, kMaxShownText)));
    auto manifest = ParseManifest(*bytes);
    if (!manifest) return errors::Fail(errors::Errorf("{}: {}", ref.String(), manifest.error()));
    img.manifest_descriptor = current;
    img.manifest = *manifest;
    img.manifest_json = *bytes;
    break;
  }
  auto config_bytes = FetchBlobBytes(ref, img.manifest.config);
  if (!config_bytes)
    return errors::Fail(errors::Errorf("{}: image config: {}", ref.String(), config_bytes.error()));
  auto config = ParseImageConfig(*config_bytes);
  if (!config) return errors::Fail(errors::Errorf("{}: {}", ref.String(), config.error()));
  img.config = *config;
  // With an index, SelectManifest has already chosen by platform. A bare manifest has only its
  // config to go by: one for linux/arm64 fails when linux/amd64 is wanted, while a config without
  // an os is accepted.
  if (!img.index && !img.config.os.empty() &&
      (img.config.os != platform.os || img.config.architecture != platform.architecture))
    return errors::Fail(errors::Errorf("{}: image is for {}, not {}", ref.String(),
                                       ShownText(img.config.os + "/" + img.config.architecture),
                                       PlatformString(platform)));
  return img;
}

// Uses the push scope because PushBlob and PushBlobFile call it just before uploading with that
// same scope.
errors::Result<bool> RegistryClient::BlobExists(const Reference& ref, std::string_view digest) {
  HttpRequest head;
  head.method = "HEAD";
  std::string target = impl_->Base(ref) + "/blobs/" + std::string(digest);
  // 404 is listed as expected because it is the answer "no" here; other statuses become errors.
  auto resp = impl_->Expect(ref, head, target, {PushScope(ref)}, {200, 404});
  if (!resp) return errors::Fail(resp.error());
  return resp->status == 200;
}

namespace {

// The location may already carry upload state in its query, which must be kept: "/u/1?state=x" is
// extended with "&digest=", and "/u/1" with "?digest=".
std::string WithDigestParam(const std::string& location, const std::string& digest) {
  return location + (location.find('?') == std::string::npos ? "?" : "&") +
         "digest=" + QueryEscape(digest);
}

}  // namespace

// Sends the blob in two steps, a POST that opens a session and a PUT with the content and its
// digest. The data is not hashed here, so desc.digest must already be that of data.
errors::Status RegistryClient::PushBlob(const Reference& ref, const Descriptor& desc,
                                        std::string_view data) {
  auto exists = BlobExists(ref, desc.digest);
  if (!exists)
    return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, exists.error()));
  if (*exists) return {};
  std::vector<std::string> scopes{PushScope(ref)};
  auto started = impl_->StartUpload(ref, scopes);
  if (!started)
    return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, started.error()));
  std::string location = std::move(*started);
  HttpRequest put;
  put.method = "PUT";
  put.bulk = true;
  put.body = std::string(data);
  put.headers.emplace_back("Content-Type", "application/octet-stream");
  auto done = impl_->Expect(ref, put, WithDigestParam(location, desc.digest), scopes, {201});
  if (!done) return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, done.error()));
  return {};
}

errors::Status RegistryClient::PushBlobFile(const Reference& ref, const Descriptor& desc,
                                            const std::string& path, int64_t chunk_size) {
  auto exists = BlobExists(ref, desc.digest);
  if (!exists)
    return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, exists.error()));
  if (*exists) return {};
  std::error_code ec;
  // The length sent comes from the file itself, not from desc.size.
  auto total = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec)
    return errors::Fail(errors::Errorf("pushing blob {}: {}: {}", desc.digest,
                                       gocompat::Quote(path), ec.message()));
  std::vector<std::string> scopes{PushScope(ref)};
  auto started = impl_->StartUpload(ref, scopes);
  if (!started)
    return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, started.error()));
  std::string location = std::move(*started);
  int64_t offset = 0;
  if (chunk_size > 0) {
    // Chunks go in order, each continuing the last. For 10 bytes in chunks of 4 the offsets are 0,
    // 4 and 8 with lengths 4, 4 and 2, and offset ends at 12.
    for (; offset < total; offset += chunk_size) {
      int64_t len = std::min(chunk_size, total - offset);
      HttpRequest patch;
      patch.method = "PATCH";
      patch.bulk = true;
      patch.body_file = path;
      patch.body_offset = offset;
      patch.body_length = len;
      patch.headers.emplace_back("Content-Type", "application/octet-stream");
      // The end is inclusive, hence the minus one: the chunks of that example are 0-3, 4-7 and
      // 8-9.
      patch.headers.emplace_back("Content-Range", fmt::format("{}-{}", offset, offset + len - 1));
      auto r = impl_->Expect(ref, patch, location, scopes, {202});
      if (!r) return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, r.error()));
      // The registry may give a new location with each chunk, and the next request, including the
      // closing PUT, has to use the latest. If none is given, the current one stays in use.
      if (auto next = r->Header("location"); !next.empty()) location = next;
    }
  }
  HttpRequest put;
  put.method = "PUT";
  put.headers.emplace_back("Content-Type", "application/octet-stream");
  // True only when no chunks were sent and the file is not empty: the PUT then carries the whole
  // file. After chunks, or for an empty file, it has no body and just closes the session with the
  // digest.
  if (offset < total) {
    put.bulk = true;
    put.body_file = path;
    put.body_offset = 0;
    put.body_length = total;
  }
  auto done = impl_->Expect(ref, put, WithDigestParam(location, desc.digest), scopes, {201});
  if (!done) return errors::Fail(errors::Errorf("pushing blob {}: {}", desc.digest, done.error()));
  return {};
}

errors::Result<Descriptor> RegistryClient::PushManifest(const Reference& ref,
                                                        std::string_view media_type,
                                                        std::string_view bytes) {
  Descriptor d;
  d.media_type = std::string(media_type);
  // Computed from the exact bytes that are sent; a document serialized again could differ in
  // spacing and so in digest.
  d.digest = DigestOf(bytes).String();
  d.size = static_cast<int64_t>(bytes.size());
  HttpRequest put;
  put.method = "PUT";
  put.body = std::string(bytes);
  put.headers.emplace_back("Content-Type", d.media_type);
  auto resp = impl_->Expect(ref, put, impl_->Base(ref) + "/manifests/" + ref.Object(),
                            {PushScope(ref)}, {200, 201});
  if (!resp)
    return errors::Fail(errors::Errorf("pushing manifest {}: {}", ref.String(), resp.error()));
  // The header is optional, so its absence is accepted. A different digest means the registry
  // holds something other than these bytes, and the returned descriptor would not describe it.
  if (auto got = resp->Header("docker-content-digest"); !got.empty() && got != d.digest)
    return errors::Fail(errors::Errorf("pushing manifest {}: registry stored {}, expected {}",
                                       ref.String(), ShownText(got), d.digest));
  return d;
}

}  // namespace platform::oci
