// Uploads and downloads through the SOAP client's transfers, against the stand-in's file service,
// for bench/transfer/run.sh, which times curl against the same service.
//
//   bench_transfer serve [--tls] SIZE   serves SIZE bytes at /get (and /folder/get) and takes uploads; prints
//                                       the base URL, then serves until its standard input ends
//   bench_transfer put URL FILE         Upload of FILE (its size declared) with a progress sink
//   bench_transfer get URL FILE         DownloadFile into FILE with a progress sink
//
// put and get print one line: "<bytes> bytes in <seconds> s, <MiB/s> MiB/s, peak RSS <KiB> KiB,
// <reports> reports". An https URL is trusted by the SHA-256 thumbprint given in
// BENCH_THUMBPRINT.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/wait/task.h"
#include "stratolink/oxla25/progress/progress.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"

namespace {

namespace soap = stratolink::oxla25::soap;
namespace progress = stratolink::oxla25::progress;
namespace errors = platform::errors;
using platform::context::Context;

/// A sink that takes every report and counts them.
class Counting final : public progress::Sinker {
 public:
  progress::Channel Sink() override {
    progress::Channel ch;
    platform::wait::Go([ch, n = n_, done = done_] {
      while (ch.Receive()) n->fetch_add(1);
      done->store(true);
    });
    return ch;
  }
  std::int64_t Reports() const { return n_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> n_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

int Serve(bool tls, std::uint64_t size) {
  auto files = soap::testing::FileService::Start({.tls = tls});
  if (!files) {
    std::cerr << "serve: " << files.error().Message() << "\n";
    return 1;
  }
  // The same bytes for a datastore wrapper's download (bench_datastore).
  for (const char* path : {"/get", "/folder/get"}) (*files)->On(path, {.content = soap::testing::Content{.size = size, .seed = 1}});
  std::cout << (*files)->URL("") << "\n" << std::flush;
  if (tls) {
    // The thumbprint the clients are to trust, on standard error.
    std::cerr << soap::ThumbprintSHA256((*files)->CertificateDER()) << "\n" << std::flush;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Transfer(bool put, const std::string& url_text, const std::string& path) {
  auto url = platform::gourl::Parse(url_text);
  if (!url) {
    std::cerr << platform::gocompat::QuoteLinesIfUnprintable(url.error().Message()) << "\n";
    return 1;
  }
  auto client = soap::Client::New(*url, false);
  if (const char* tp = std::getenv("BENCH_THUMBPRINT")) client->SetThumbprint(url->host, tp);
  auto sink = std::make_shared<Counting>();
  const auto start = std::chrono::steady_clock::now();
  errors::Status st;
  std::uint64_t bytes = 0;
  if (put) {
    soap::Upload params{.Progress = sink};
    st = client->UploadFile(Context::Background(), path, *url, &params);
    bytes = std::uint64_t(params.ContentLength);
  } else {
    soap::Download params{.Progress = sink};
    st = client->DownloadFile(Context::Background(), path, *url, &params);
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) bytes = std::uint64_t(sb.st_size);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::cerr << (put ? "put: " : "get: ") << platform::gocompat::QuoteLinesIfUnprintable(st.error().Message()) << "\n";
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%llu bytes in %.3f s, %.1f MiB/s, peak RSS %ld KiB, %lld reports\n", static_cast<unsigned long long>(bytes), seconds,
              double(bytes) / seconds / (1 << 20), ru.ru_maxrss, static_cast<long long>(sink->Reports()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: bench_transfer serve [--tls] SIZE | put URL FILE | get URL FILE\n";
  if (argc < 2) {
    std::cerr << usage;
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "serve") {
    bool tls = argc > 2 && std::string(argv[2]) == "--tls";
    const int at = tls ? 3 : 2;
    if (argc <= at) {
      std::cerr << usage;
      return 2;
    }
    return Serve(tls, std::strtoull(argv[at], nullptr, 10));
  }
  if ((mode == "put" || mode == "get") && argc == 4) return Transfer(mode == "put", argv[2], argv[3]);
  std::cerr << usage;
  return 2;
}
