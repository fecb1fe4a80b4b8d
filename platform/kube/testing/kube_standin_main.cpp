// kube-standin: the API stand-in as a program, for end-to-end tests and benchmarks that run
// real executables against it.
//
//   kube-standin [--port N] [--plain-http] [--token T]... [--basic USER:PASSWORD]...
//                [--client-cert-auth] [--load DIR] [--kubeconfig FILE] [--namespace NS]
//                [--port-file FILE] [--hang PATH-PREFIX]...
//
// It serves until SIGINT or SIGTERM. --hang takes every request whose path begins with the prefix
// and never answers it (a cluster that stalls). --kubeconfig writes a kubeconfig for the server
// (token authentication when a token is given, else a client certificate when those are accepted,
// else basic authentication when a user is given);
// --port-file is written last, once the server is ready.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/program.h"
#include "platform/gocompat/strconv.h"
#include "platform/kube/testing/api_standin.h"
#include "platform/stdio/stdio.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kube-standin [--port N] [--plain-http] [--token T]... [--basic USER:PASSWORD]...\n"
    "                    [--client-cert-auth] [--load DIR] [--kubeconfig FILE]\n"
    "                    [--namespace NS] [--port-file FILE] [--hang PATH-PREFIX]...\n";

int Usage(const std::string& msg) {
  (void)platform::stdio::Print(
      stderr,
      "kube-standin: " + platform::gocompat::QuoteIfUnprintable(msg) + "\n" + std::string(kUsage));
  return 2;
}

// A failure of the stand-in, its text shown quoted where it holds what a terminal would act on
// (a path given to it, say).
int Failed(const platform::errors::Error& e) {
  (void)platform::stdio::Print(
      stderr, "kube-standin: " + platform::gocompat::QuoteLinesIfUnprintable(e.Message()) + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Its kubeconfig, port file and sockets never take the place of a closed standard descriptor.
  platform::stdio::ReserveStandardDescriptors();
  using platform::kube::testing::ApiStandin;
  using platform::kube::testing::StandinAuth;
  using platform::kube::testing::StandinOptions;

  StandinOptions options;
  std::string load, kubeconfig, ns, port_file;
  std::vector<std::string> hang;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (platform::cli::IsHelpRequest(a)) {
      return platform::cli::AnswerHelpRequest("kube-standin", kUsage);
    } else if (a == "--port") {
      const char* v = value();
      if (!v) return Usage("--port needs a value");
      options.port = std::atoi(v);
    } else if (a == "--plain-http") {
      options.tls = false;
    } else if (a == "--token") {
      const char* v = value();
      if (!v) return Usage("--token needs a value");
      options.tokens.insert(v);
    } else if (a == "--basic") {
      const char* v = value();
      std::string pair = v ? v : "";
      size_t colon = pair.find(':');
      if (colon == std::string::npos || colon == 0)
        return Usage("--basic needs a value USER:PASSWORD");
      options.basic_users[pair.substr(0, colon)] = pair.substr(colon + 1);
    } else if (a == "--hang") {
      const char* v = value();
      if (!v) return Usage("--hang needs a path prefix");
      hang.push_back(v);
    } else if (a == "--client-cert-auth") {
      options.client_cert_auth = true;
    } else if (a == "--load" || a == "--kubeconfig" || a == "--namespace" || a == "--port-file") {
      const char* v = value();
      if (!v) return Usage(a + " needs a value");
      (a == "--load"         ? load
       : a == "--kubeconfig" ? kubeconfig
       : a == "--namespace"  ? ns
                             : port_file) = v;
    } else {
      return Usage("unknown argument " + a);
    }
  }

  // Wait for the stop signals on this thread; every server thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  bool token_auth = !options.tokens.empty();
  bool cert_auth = options.client_cert_auth;
  bool basic_auth = !options.basic_users.empty();
  auto standin = ApiStandin::Start(options);
  if (!standin) return Failed(standin.error());
  for (const auto& prefix : hang)
    (*standin)->AddFailure(
        {.path_prefix = prefix, .times = std::numeric_limits<int>::max(), .hang = true});
  if (!load.empty())
    if (auto st = (*standin)->LoadDirectory(load); !st) return Failed(st.error());
  if (!kubeconfig.empty()) {
    StandinAuth auth = token_auth   ? StandinAuth::kToken
                       : cert_auth  ? StandinAuth::kClientCert
                       : basic_auth ? StandinAuth::kBasic
                                    : StandinAuth::kNone;
    if (auto st = (*standin)->WriteKubeconfig(kubeconfig, auth, ns); !st) return Failed(st.error());
  }
  if (!port_file.empty())
    if (auto st = platform::kube::testing::WriteFile(port_file,
                                                     std::to_string((*standin)->port()) + "\n");
        !st)
      return Failed(st.error());
  std::fprintf(stderr, "kube-standin: serving on %s\n", (*standin)->url().c_str());

  int sig = 0;
  sigwait(&stop, &sig);
  (*standin)->Stop();
  return 0;
}
