// Uploads and downloads of datastore files through the datastore wrapper (file-service URL,
// ticket step, the SOAP client's transfers), for bench/datastore/run.sh, which times curl against
// the same stand-in file service (bench_transfer serve).
//
//   bench_datastore put URL FILE   UploadFile of FILE to the datastore path named by URL's path
//   bench_datastore get URL FILE   DownloadFile of that path into FILE
//
// The wrapper's endpoint is URL's scheme and host with the path "/sdk"; the transfer goes to
// "/folder/<URL's path>?dcPath=%2Fdc1&dsName=ds1". Each prints one line: "<bytes> bytes in
// <seconds> s, <MiB/s> MiB/s, peak RSS <KiB> KiB". An https URL is trusted by the SHA-256
// thumbprint given in BENCH_THUMBPRINT.

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "stratolink/object/datastore.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"

namespace {

namespace soap = stratolink::oxla25::soap;
namespace errors = platform::errors;
using platform::context::Context;

int Transfer(bool put, const std::string& url_text, const std::string& path) {
  auto url = platform::gourl::Parse(url_text);
  if (!url) {
    std::cerr << platform::gocompat::QuoteLinesIfUnprintable(url.error().Message()) << "\n";
    return 1;
  }
  auto endpoint = *url;
  const std::string file = url->path.empty() ? std::string("x") : url->path.substr(1);
  endpoint.path = "/sdk";
  endpoint.raw_path.clear();
  auto c = std::make_shared<stratolink::oxla25::Client>();
  c->Soap = soap::Client::New(endpoint, false);
  if (const char* tp = std::getenv("BENCH_THUMBPRINT")) c->Soap->SetThumbprint(url->host, tp);
  stratolink::oxla25::types::ManagedObjectReference ref;
  ref.Type = "Datastore";
  ref.Value = "datastore-1";
  auto ds = stratolink::object::NewDatastore(c, ref);
  ds->InventoryPath = "/dc1/datastore/ds1";
  ds->DatacenterPath = "/dc1";

  const auto start = std::chrono::steady_clock::now();
  errors::Status st;
  if (put) {
    st = ds->UploadFile(Context::Background(), path, file);
  } else {
    st = ds->DownloadFile(Context::Background(), file, path);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::cerr << (put ? "put: " : "get: ") << platform::gocompat::QuoteLinesIfUnprintable(st.error().Message()) << "\n";
    return 1;
  }
  std::uint64_t bytes = 0;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) bytes = std::uint64_t(sb.st_size);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%llu bytes in %.3f s, %.1f MiB/s, peak RSS %ld KiB\n", static_cast<unsigned long long>(bytes), seconds,
              double(bytes) / seconds / (1 << 20), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "put" || std::string(argv[1]) == "get"))
    return Transfer(std::string(argv[1]) == "put", argv[2], argv[3]);
  std::cerr << "usage: bench_datastore put URL FILE | get URL FILE\n";
  return 2;
}
