// Packs an OVA from an artefacts folder that already holds manifest.json and the VMDK, with a
// property file, as the OVA stage's last step does; for timing against tar and sha256sum.
//
//   bench_ova_pack <artefacts dir> <vmdk name> <property file>

#include <cstdio>
#include <string>

#include "internal/ova/descriptor.h"
#include "internal/ova/ova.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <artefacts dir> <vmdk name> <property file>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto st = internal::ova::BuildOVA(platform::context::Context::Background(), "21",
                                    internal::ova::EscapedLicence(), internal::ova::OVFTemplate(),
                                    argv[2], argv[3], dir + "/manifest.json", dir, 0, 0);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
