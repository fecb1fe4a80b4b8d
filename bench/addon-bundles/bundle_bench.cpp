// Downloading and checking a large add-on bundle: the body streams to the cache file and the
// digest streams over it, so peak memory stays flat whatever the bundle's size. A server thread
// on 127.0.0.1 sends the bundle (zeros) in pieces without holding it.
//
//   bench_addon_bundles [--benchmark_filter=...]   (OZV_BUNDLE_MIB sets the size, default 1024)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/docker/bundles.h"
#include "platform/oci/digest.h"

namespace {

// The shift turns MiB into bytes, so the default of 1024 gives 1073741824. A text that does not
// start with a number counts as 0.
int64_t BundleBytes() {
  const char* mib = std::getenv("OZV_BUNDLE_MIB");
  return (mib ? std::atoll(mib) : 1024) << 20;
}

/// Serves every connection with size zero bytes, until stopped.
class ZeroServer {
 public:
  // The address leaves the port at zero, so the kernel picks a free one, and getsockname reads it
  // back for Url. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  explicit ZeroServer(int64_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // On Linux the shutdown wakes an accept4 that is waiting, and its error ends Serve. Joining
  // before that would wait forever.
  ~ZeroServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/bundle.tar", port_); }

 private:
  void Serve() {
    // One MiB of zeros is sent again and again, so the server's memory does not grow with the
    // size.
    std::string chunk(1 << 20, '\0');
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);  // the request fits one read
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size_);
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (int64_t left = size_; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        ssize_t w = ::send(c, chunk.data(), n, MSG_NOSIGNAL);
        ok = w > 0;
        // A send may take fewer bytes than offered, so what is left falls by the count it reports.
        // A client that hangs up makes send fail without a signal, which ends this connection but
        // not the server.
        if (ok) left -= w;
      }
      ::close(c);
    }
  }
  int64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Digests the same zeros the server sends. With 1.5 MiB the loop takes 1 MiB, then the remaining
// half, and left ends below zero.
std::string ZeroDigest(int64_t size) {
  platform::oci::Digester d;
  std::string chunk(1 << 20, '\0');
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(chunk.size()))
    d.Update(std::string_view(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size()))));
  return d.Finish().hex;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  const int64_t size = BundleBytes();
  ZeroServer server(size);
  const std::string digest = ZeroDigest(size);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bundle-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // The working directory belongs to the whole process, so it is put back before the temporary one
  // is removed.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (auto _ : state) {
    auto got = internal::docker::resolveThickBundleSource(platform::context::Context::Background(), "bench",
                                                          server.Url(), digest);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      // SkipWithError does not leave the loop by itself; breaking here still reaches the cleanup
      // below.
      break;
    }
    got->remove();
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.SetBytesProcessed(state.iterations() * size);
  // Linux reports ru_maxrss in KiB. It is the peak of the whole process, server thread and digest
  // computation included.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["bundle_MiB"] = static_cast<double>(size >> 20);
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
