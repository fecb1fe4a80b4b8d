/*
 * Defines the build's strings: two from macros, one fixed here.
 */
#include "plugin/buildinfo.h"

namespace plugin::buildinfo {

const std::string Version = OZV_VERSION;
const std::string SHA = OZV_BUILD_SHA;
const std::string RuntimeVersion = "v1.1.4";

}  // namespace plugin::buildinfo
