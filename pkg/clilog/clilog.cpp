#include "pkg/clilog/clilog.h"

#include <cstdlib>

#include "platform/gocompat/strconv.h"

namespace pkg::clilog {

namespace {
std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;
}  // namespace

std::ostream& Out() { return *g_out; }
std::ostream& Err() { return *g_err; }
void SetStreams(std::ostream* out, std::ostream* err) {
  g_out = out;
  g_err = err;
}

// The message comes from anywhere (a cluster, a file, a server): a line of it that holds what a
// terminal would act on is shown quoted.
std::string ErrorLine(const std::string& message) {
  return "\x1b[31m\u2715 \x1b[0m" + platform::gocompat::QuoteLinesIfUnprintable(message) + "\n";
}

void Exit1() {
  std::cout.flush();
  std::cerr.flush();
  std::exit(1);
}

}  // namespace pkg::clilog
