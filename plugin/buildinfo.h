#pragma once
// Values stamped into the executable when it is built.

#include <string>

namespace plugin::buildinfo {

/// The plug-in's version text ("v3.8.0").
extern const std::string Version;
/// The source revision the executable was built from.
extern const std::string SHA;
/// The version of this plug-in runtime library.
extern const std::string RuntimeVersion;

}  // namespace plugin::buildinfo
