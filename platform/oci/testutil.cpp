/*
 * Gives registry tests scratch directories, an HTTP server whose answers come from a handler, a
 * docker-registry child process and images held in memory. The server works on one thread that
 * polls its listening socket beside a pipe; a byte on the pipe tells it to stop, and a mutex
 * guards the request log it shares with callers. Images are hashed from the bottom up, layers into
 * config and config into manifest, because each level records digests of the one below. PushIndex
 * uploads in the same direction, ending with the index.
 */
#include "platform/oci/testutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/oci/digest.h"
#include "platform/process/process.h"
#include "platform/testing/loopback.h"

namespace platform::oci::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "oci-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the writable string, and creates the directory for
  // its owner alone.
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; the other overload would throw out of a
  // destructor and end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content, int mode) const {
  std::string p = path_ + "/" + name;
  // The name may contain slashes; ofstream creates no directories.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before chmod and before the caller gets the path.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  // Sets the exact bits, whatever the umask, also on a file that existed before.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// ---- FakeServer ----

FakeServer::FakeServer(std::function<ServerResponse(const ServerRequest&)> handler)
    : handler_(std::move(handler)) {
  auto sock = ::platform::testing::BindLoopback();
  listen_fd_ = sock.fd;
  port_ = sock.port;
  (void)!pipe(stop_pipe_);
  // Started in the body, not the initializer list: mu_ and requests_ are declared after thread_
  // and must exist before Serve runs.
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() {
  (void)!write(stop_pipe_[1], "x", 1);
  // The stop byte is never read, so the pipe stays readable for both Gone and the poll in Serve.
  // Joining comes before the closes, or the thread could poll a descriptor number already reused.
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

// Returns a copy, so the caller can walk it while the server thread appends.
std::vector<ServerRequest> FakeServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

namespace {

// False means the client hung up, failed or spoke TLS before a full request arrived; Serve then
// closes the connection with no answer and no log entry.
bool ReadRequest(int fd, ServerRequest& req) {
  std::string buf;
  char chunk[8192];
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    // A TLS handshake: this server speaks plain HTTP only, so hang up as a real one would.
    if (buf.empty() && chunk[0] == 0x16) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, header_end);
  // A read may run past the head. If it ended in "\r\n\r\nhel" with Content-Length 5, body starts
  // as "hel" and the last loop fetches the other two bytes.
  std::string body = buf.substr(header_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /v2/ HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
  // position 4, "/v2/".
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header has no line end of its own, as head was cut before the blank line; pos then
    // passes the end and the loop stops.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower case lets the lookups here and in Header match however the client spelled the name.
      // The unsigned char cast matters because tolower is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    want = std::stoul(it->second);
  while (body.size() < want) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    body.append(chunk, static_cast<size_t>(n));
  }
  req.body = body;
  return true;
}

// send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into an
// error instead of a SIGPIPE that would kill the test process; the rest is then dropped without
// report.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Waits up to `wait` (for ever when negative) for the client to hang up or the server to stop;
// true when either did.
bool Gone(int fd, int stop_fd, int wait_ms) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the timeout, with the client still there (false); a poll error counts as gone
    // (true).
    if (n <= 0) return n < 0;
    if (fds[1].revents) return true;
    char buf[4096];
    // Bytes from the client are read and dropped, otherwise poll would return at once on every
    // pass. The wait then starts again in full.
    if (read(fd, buf, sizeof buf) <= 0) return true;
  }
}

}  // namespace

void FakeServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accept, so a stop wins over a connection that is already pending.
    if (fds[1].revents) return;
    // Close-on-exec keeps the connection out of programs started meanwhile, such as the registry;
    // a copy there would hold it open after close below.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServerRequest req;
    if (ReadRequest(fd, req)) {
      {
        // Logged before the answer goes out, so a client that has its answer finds the request in
        // Requests(). The lock ends before the handler runs, which may therefore call Requests()
        // itself.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      ServerResponse resp = handler_(req);
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
      bool has_length = false;
      for (const auto& [k, v] : resp.headers) {
        out += k + ": " + v + "\r\n";
        // A length given by the handler wins, in any letter case, so an answer can announce a size
        // other than that of its body.
        has_length |= strcasecmp(k.c_str(), "content-length") == 0;
      }
      if (!has_length) out += fmt::format("Content-Length: {}\r\n", resp.body.size());
      out += "Connection: close\r\n\r\n";
      using Delivery = ServerResponse::Delivery;
      // A HEAD answer still carries the Content-Length of the body it leaves out.
      if (req.method != "HEAD" && resp.delivery == Delivery::kWhole) out += resp.body;
      if (resp.delivery != Delivery::kSilent) WriteAll(fd, out);
      // The answer to a HEAD request ends with its head, however the body would go.
      if (resp.delivery == Delivery::kDrip && req.method != "HEAD") {
        std::string_view rest = resp.body;
        // Gone doubles as the pause: it returns false once drip_pause passes quietly. A 5-byte
        // body with drip_bytes 2 goes out as 2, 2 and 1 bytes, with a pause before each piece.
        while (!rest.empty() && !Gone(fd, stop_pipe_[0], static_cast<int>(resp.drip_pause.count()))) {
          const size_t n = std::min(resp.drip_bytes, rest.size());
          WriteAll(fd, rest.substr(0, n));
          rest.remove_prefix(n);
        }
      }
      if (resp.delivery == Delivery::kSilent || resp.delivery == Delivery::kHeadThenStall) Gone(fd, stop_pipe_[0], -1);
    }
    close(fd);
  }
}

int FreePort() { return ::platform::testing::FreeLoopbackPort(); }

// ---- RegistryProcess ----

RegistryProcess::RegistryProcess(Options options) {
  std::string htpasswd;
  // Without a user htpasswd stays empty, and the auth section is left out of the configuration.
  if (!options.user.empty())
    htpasswd = dir_.Write("htpasswd", options.user + ":" + BcryptHash(options.password) + "\n");
  std::string log_path = dir_.path() + "/registry.log";
  // The port was free when picked; a registry that finds it taken by then exits, and starts
  // again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::string config = fmt::format(R"(version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: {}/data
  delete:
    enabled: true
http:
  addr: 127.0.0.1:{}
  secret: oci-test-secret
)",
                                     dir_.path(), port_);
    if (!options.tls_cert.empty())
      config += fmt::format("  tls:\n    certificate: {}\n    key: {}\n", options.tls_cert,
                            options.tls_key);
    if (!htpasswd.empty())
      config += fmt::format("auth:\n  htpasswd:\n    realm: oci-test\n    path: {}\n", htpasswd);
    // Written again on each attempt, because the port changes.
    std::string config_path = dir_.Write("config.yml", config);

    pid_t pid = fork();
    if (pid == 0) {
      // Output goes to a log that each attempt truncates, so failure_ quotes the latest run alone.
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      execl("/usr/bin/docker-registry", "docker-registry", "serve", config_path.c_str(), nullptr);
      // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
      // the parent.
      _exit(127);
    }
    pid_ = pid;
    switch (::platform::testing::WaitUntilListening(pid_, port_, std::chrono::seconds(60))) {
      case ::platform::testing::ServerStart::kListening:
        // Drops the message of an earlier attempt that exited.
        failure_.clear();
        return;
      case ::platform::testing::ServerStart::kExited: {
        // Keeps Stop from signalling a process that has ended. The continue below goes on with the
        // for loop; after the fifth exit failure_ stays set.
        pid_ = -1;
        std::ifstream f(log_path);
        std::string log((std::istreambuf_iterator<char>(f)), {});
        failure_ = "registry exited: " + log;
        continue;
      }
      case ::platform::testing::ServerStart::kTimedOut:
        failure_ = "registry did not start listening";
        Stop();
        return;
    }
  }
}

// Runs before dir_ is destroyed, so the registry has ended when its storage is removed.
RegistryProcess::~RegistryProcess() { Stop(); }

void RegistryProcess::Stop() {
  // Makes repeated calls harmless and covers a failed fork: kill with -1 would signal every
  // process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---- images ----

std::string MakeLayer(const std::map<std::string, std::string>& files, Compression c) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (c == Compression::kGzip) archive_write_add_filter_gzip(a);
  if (c == Compression::kZstd) archive_write_add_filter_zstd(a);
  // Leaves the end of the output unpadded.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // libarchive hands over finished output piece by piece; returning n says all of it was
        // taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [path, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    // A fixed time, with the sorted order of the map, gives the same files the same bytes and so
    // the same digest.
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor through the callback; until
  // then out is incomplete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

BuiltImage BuildImage(
    const Platform& platform,
    const std::vector<std::pair<std::map<std::string, std::string>, Compression>>& layers,
    bool docker_types) {
  BuiltImage img;
  Manifest m;
  m.media_type = std::string(docker_types ? media::kDockerManifest : media::kOCIManifest);
  for (const auto& [files, compression] : layers) {
    std::string blob = MakeLayer(files, compression);
    // A diff_id names the uncompressed tar, the descriptor below the blob as stored, so the files
    // are packed twice. With kNone both digests are equal.
    img.diff_ids.push_back(DigestOf(MakeLayer(files, Compression::kNone)).String());
    // docker_types changes the gzip type alone; zstd and uncompressed layers keep their OCI types.
    std::string_view mt = compression == Compression::kGzip
                              ? (docker_types ? media::kDockerLayerGzip : media::kOCILayerGzip)
                          : compression == Compression::kZstd ? media::kOCILayerZstd
                                                              : media::kOCILayer;
    Descriptor d{std::string(mt),
                 DigestOf(blob).String(),
                 static_cast<int64_t>(blob.size()),
                 {},
                 {},
                 {},
                 {}};
    m.layers.push_back(d);
    img.blobs.emplace_back(d, blob);
  }
  nlohmann::json config = {
      {"architecture", platform.architecture},
      {"os", platform.os},
      {"config",
       {{"Env", {"PATH=/usr/bin:/bin", "PLATFORM=" + PlatformString(platform)}},
        {"WorkingDir", "/work"},
        {"User", "0"}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", img.diff_ids}}}};
  // The serialized text is kept, since digest and size hold for exactly these bytes.
  img.config_json = config.dump();
  m.config = {std::string(docker_types ? media::kDockerConfig : media::kOCIConfig),
              DigestOf(img.config_json).String(),
              static_cast<int64_t>(img.config_json.size()),
              {},
              {},
              {},
              {}};
  // The config goes in front, so blobs[0] is the config and the layers follow in order.
  img.blobs.insert(img.blobs.begin(), {m.config, img.config_json});
  img.manifest_json = ToJSON(m);
  img.descriptor = {m.media_type,
                    DigestOf(img.manifest_json).String(),
                    static_cast<int64_t>(img.manifest_json.size()),
                    {},
                    {},
                    platform,
                    {}};
  return img;
}

BuiltImage BuildImageOfTars(const Platform& platform, const std::vector<std::string>& tars,
                            const std::vector<std::string>& env) {
  BuiltImage img;
  Manifest m;
  m.media_type = std::string(media::kOCIManifest);
  for (const auto& tar : tars) {
    // An uncompressed layer has one digest, serving as both diff_id and blob digest.
    img.diff_ids.push_back(DigestOf(tar).String());
    Descriptor d{std::string(media::kOCILayer), DigestOf(tar).String(), static_cast<int64_t>(tar.size()), {}, {}, {}, {}};
    m.layers.push_back(d);
    img.blobs.emplace_back(d, tar);
  }
  nlohmann::json config = {{"architecture", platform.architecture},
                           {"os", platform.os},
                           {"config", {{"Env", env}}},
                           {"rootfs", {{"type", "layers"}, {"diff_ids", img.diff_ids}}}};
  img.config_json = config.dump();
  m.config = {std::string(media::kOCIConfig), DigestOf(img.config_json).String(),
              static_cast<int64_t>(img.config_json.size()), {}, {}, {}, {}};
  img.blobs.insert(img.blobs.begin(), {m.config, img.config_json});
  img.manifest_json = ToJSON(m);
  img.descriptor = {m.media_type, DigestOf(img.manifest_json).String(),
                    static_cast<int64_t>(img.manifest_json.size()), {}, {}, platform, {}};
  return img;
}

std::pair<std::string, std::string> IndexOf(const std::vector<BuiltImage>& images,
                                            const std::map<std::string, std::string>& annotations,
                                            bool docker_types) {
  Index idx;
  idx.media_type = std::string(docker_types ? media::kDockerManifestList : media::kOCIIndex);
  idx.annotations = annotations;
  // Entries keep the order of images, and each descriptor brings its platform along.
  for (const auto& img : images) idx.manifests.push_back(img.descriptor);
  return {idx.media_type, ToJSON(idx)};
}

errors::Result<Descriptor> PushIndex(RegistryClient& client, const Reference& ref,
                                     const std::vector<BuiltImage>& images,
                                     const std::map<std::string, std::string>& annotations,
                                     bool docker_types) {
  for (const auto& img : images) {
    // Blobs go first, as a registry may refuse a manifest that names blobs it lacks. The first
    // failure ends the push, and what was uploaded stays.
    for (const auto& [d, data] : img.blobs)
      if (auto s = client.PushBlob(ref, d, data); !s) return errors::Fail(s.error());
    // Pushed by digest, leaving the name in ref to the index.
    auto pushed = client.PushManifest(ref.WithDigest(img.descriptor.digest),
                                      img.descriptor.media_type, img.manifest_json);
    if (!pushed) return errors::Fail(pushed.error());
  }
  const auto [media_type, json] = IndexOf(images, annotations, docker_types);
  return client.PushManifest(ref, media_type, json);
}

errors::Status Run(const std::vector<std::string>& argv) {
  auto r = process::RunProcess(argv, "", std::chrono::seconds(60));
  if (!r) return errors::Fail(r.error());
  // A program that ran but failed is reported with its exit code and error output; argv must not
  // be empty, as argv[0] names it.
  if (r->exit_code != 0)
    return errors::Fail(errors::Errorf("{} failed ({}): {}", argv[0], r->exit_code, r->err));
  return {};
}

errors::Status MakeTestCertificates(const std::string& dir) {
  // Clients that connect by address look for it among the IP entries of subjectAltName, not in the
  // common name.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
  // The order matters: the CA first, then the server key and its request, then the signing that
  // needs both.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
       "/CN=oci test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/key.pem", "-out", dir + "/cert.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir + "/cert.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/cert.pem", "-days", "2", "-extfile",
       dir + "/ext.cnf"},
  };
  for (const auto& argv : steps)
    if (auto s = Run(argv); !s) return s;
  return {};
}

std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 5 means 2^5 = 32 rounds, which keeps tests quick. The null source makes the library draw
  // a random salt, so equal passwords give different hashes.
  crypt_gensalt_rn("$2y$", 5, nullptr, 0, salt, sizeof salt);
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  // h points into data, so the text is copied into the returned string before data goes away.
  return h ? h : "";
}

}  // namespace platform::oci::testing
